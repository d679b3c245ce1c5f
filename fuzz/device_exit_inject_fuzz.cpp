// Packets from peers into the user-space exit forwarder: short, fragmented
// and foreign packets are dropped or enter the stack, never a crash; an
// echo reply built from a request is well formed. The forwarder runs in a
// network namespace of its own with no interface up (when the process may
// make one), so nothing it dials leaves the machine; without one only the
// echo parsers are exercised.
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "internal/device/exit/userspace_exit.hpp"

namespace {

using namespace rodiravo::device::exit;

struct answerAll : icmpEchoer {
  bool echo(const rodiravo::base::netip::Addr&, std::span<const uint8_t>, std::chrono::milliseconds) override {
    return true;
  }
};

userspaceExit* forwarder() {
  static userspaceExit* ux = [] () -> userspaceExit* {
    if (::unshare(CLONE_NEWNET) != 0) return nullptr;
    auto r = newUserspaceExit(0, [](std::span<const uint8_t> p) {
      // Whole IPv4 or IPv6 headers only (the stack answers neighbour discovery too).
      const bool v4 = p.size() >= 20 && (p[0] >> 4) == 4, v6 = p.size() >= 40 && (p[0] >> 4) == 6;
      if (!v4 && !v6) std::abort();
      return true;
    });
    if (!r) return nullptr;
    (*r)->setEchoerForTest(std::make_unique<answerAll>());
    return r->release();  // lives for the whole run
  }();
  return ux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  EchoTarget t = icmpv4EchoTarget(in);
  std::vector<uint8_t> reply = icmpv4EchoReply(in);
  if (t.valid != !reply.empty()) std::abort();
  if (!reply.empty()) {
    if (reply.size() != 28 + t.data.size() || reply[0] != 0x45 || reply[8] != 64 || reply[20] != 0) std::abort();
  }
  if (userspaceExit* ux = forwarder()) ux->inject(in);
  return 0;
}
