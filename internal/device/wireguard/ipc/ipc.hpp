// Errors of the engine's configuration text: a code (the negated errno
// value a configuration client would see) and the cause. Callers tell the
// failures apart with ErrorCode; Is() and As() see through to the cause.
#pragma once

#include <cstdint>

#include "internal/base/errors.hpp"

namespace rodiravo::wg::ipc {

inline constexpr int64_t IpcErrorIO = -5;          // reading input or writing output failed
inline constexpr int64_t IpcErrorInvalid = -22;    // a bad key or value, or a peer not created
inline constexpr int64_t IpcErrorProtocol = -71;   // a line without "="
inline constexpr int64_t IpcErrorPortInUse = -98;  // the bind could not be reopened or marked

// The payload of an error made by NewIPCError.
struct IPCError {
  int64_t code = 0;
  int64_t ErrorCode() const { return code; }
};

// An error whose text is "IPC error %d: %v" (code, cause) and that wraps
// the cause.
base::Error NewIPCError(int64_t code, const base::Error& cause);

// The code of the IPCError inside err, or 0 when there is none.
int64_t ErrorCode(const base::Error& err);

}  // namespace rodiravo::wg::ipc
