// The user-space exit on Windows: its loop (libslirp over WSAPoll) is not
// written yet, so no forwarder is made and the exit answers that it is not
// available; the host echo it will use is IcmpSendEcho's. The members below exist for
// the callers' code; no object of the class is ever made here.
#include "internal/base/format.hpp"
#include "internal/device/exit/userspace_exit.hpp"
#include "internal/device/exit/windows_echoer.hpp"

namespace rodiravo::device::exit {

struct userspaceExit::impl {};

std::unique_ptr<icmpEchoer> newICMPEchoer() {
  auto api = hostIcmpAPI();
  if (!api) return nullptr;
  return std::make_unique<windowsEchoer>(std::move(*api));
}

base::Result<std::unique_ptr<userspaceExit>> newUserspaceExit(int, SendFunc, userspaceExitLimits) {
  return base::Unexpected(base::Error::New("the user-space exit: not available in this Windows build yet"));
}

userspaceExit::~userspaceExit() = default;
void userspaceExit::inject(std::span<const uint8_t>) {}
void userspaceExit::close() {}
void userspaceExit::setEchoerForTest(std::unique_ptr<icmpEchoer>) {}
void userspaceExit::setOwnForTest(std::function<bool(const base::netip::Addr&)>) {}
size_t userspaceExit::udpFlowCount() { return 0; }

}  // namespace rodiravo::device::exit
