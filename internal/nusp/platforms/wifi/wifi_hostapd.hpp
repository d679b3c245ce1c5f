// hostapd's control socket: the station walk (STA-FIRST, STA-NEXT) of one
// access-point interface and the parser of its per-station replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"

namespace rodiravo::nusp::platforms {

// hostapd's control directory; fixed, never taken from a request.
inline constexpr const char* kHostapdControlDir = "/var/run/hostapd";
// Larger replies are refused rather than cut.
inline constexpr size_t kHostapdMaxReply = 32 * 1024;
// The walk ends here even if hostapd keeps answering.
inline constexpr size_t kHostapdMaxStations = 1024;

struct hostapdClientOptions {
  std::string controlDir = kHostapdControlDir;
  std::chrono::milliseconds timeout{2000};  // per request
};

// One STA reply: the station's MAC on the first line, then key=value lines.
// A malformed value drops that field only; no MAC line fails the reply.
base::Result<AssocEntry> parseHostapdStation(std::string_view reply);

// The stations of ifName (a name already checked) through its control socket.
base::Result<std::vector<AssocEntry>> readHostapdStations(const std::string& ifName,
                                                          const hostapdClientOptions& o = {});

}  // namespace rodiravo::nusp::platforms
