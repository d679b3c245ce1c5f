// The user-space exit's Windows parts: the host echo over IcmpSendEcho;
// the stack's task needs no set-up (Winsock raises no signal on a write to
// a closed connection).
#include "internal/device/exit/userspace_exit.hpp"
#include "internal/device/exit/userspace_exit_internal.hpp"
#include "internal/device/exit/windows_echoer.hpp"

namespace rodiravo::device::exit {

std::unique_ptr<icmpEchoer> newICMPEchoer() {
  auto api = hostIcmpAPI();
  if (!api) return nullptr;
  return std::make_unique<windowsEchoer>(std::move(*api));
}

void prepareStackTask() {}

}  // namespace rodiravo::device::exit
