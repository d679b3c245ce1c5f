// Sentinel errors of the in-tunnel encodings (agent frames, control
// fragments, transfer stream frames). An error that names one of them wraps
// it: its text is the sentinel's text, ": " and the detail, and callers test
// for the sentinel with base::Is through any wrapping.
#pragma once

#include "internal/base/errors.hpp"

namespace rodiravo::nusp {

// "nusp: malformed transport payload": a frame that cannot be parsed.
extern const base::Error& ErrMalformedTransportPayload;
// "nusp: unsupported transport payload": a frame of another version or kind.
extern const base::Error& ErrUnsupportedTransportPayload;
// "nusp: transport method required": returned as it is, never wrapped.
extern const base::Error& ErrTransportMethodRequired;

}  // namespace rodiravo::nusp
