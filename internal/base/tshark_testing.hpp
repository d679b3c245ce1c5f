// What tests that capture with tshark wait for before traffic starts.
#pragma once

namespace rodiravo::base::testing {

// tshark writes "Capturing on ..." as it starts its capture process, before
// that process has opened the interface: packets sent then are missed. This
// line comes once the capture is open and writing.
inline constexpr char kTsharkCaptureStarted[] = "Capture started.";

}  // namespace rodiravo::base::testing
