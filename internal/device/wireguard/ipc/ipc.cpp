/*
 * Attaches a numeric code to an error and reads it back; a result of 0 can also be a stored code
 * of 0.
 */
#include "internal/device/wireguard/ipc/ipc.hpp"

#include "internal/base/format.hpp"

namespace rodiravo::wg::ipc {

base::Error NewIPCError(int64_t code, const base::Error& cause) {
  return base::Error::WithPayload(base::Sprintf("IPC error %d: %v", code, cause), IPCError{code}, {cause});
}

int64_t ErrorCode(const base::Error& err) {
  const IPCError* e = base::As<IPCError>(err);
  return e ? e->ErrorCode() : 0;
}

}  // namespace rodiravo::wg::ipc
