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

// Every Signal left a datagram of its own; the socket is non-blocking.
void drainWake(base::PollSocket s) {
  char buf[64];
  while (::recv(s, buf, sizeof buf, 0) > 0) {
  }
}

short urgentPollEvent() { return 0; }

}  // namespace rodiravo::device::exit
