// The engine under Windows with the Linux test hub as its peer: the bind
// asked for is the ring bind (the standard Winsock one where the system has
// no Registered I/O), the device is the user-space stack. The peer's side
// is set up by scripts/test-windows-overlay, which passes it here:
//   RODIRAVO_TEST_HUB          the hub's endpoint, "127.0.0.1:port"
//   RODIRAVO_TEST_HUB_KEY      its public key (hex)
//   RODIRAVO_TEST_PRIVATE_KEY  this side's private key (hex)
//   RODIRAVO_TEST_ADDRESS      this side's overlay address, the hub's
//   RODIRAVO_TEST_HUB_ADDRESS  and the overlay's prefix
//   RODIRAVO_TEST_OVERLAY
// Without them the test is skipped. It pings the hub across the tunnel
// (this side's data out, the hub's back), then answers what the hub sends
// to UDP port 7000 until the hub has had its echoes (the hub's data in).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/win_ring_bind.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/tun/netstack/netstack.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

TEST(HubOverlayWindows, HandshakeAndDataBothWaysWithTheLinuxHub) {
  const std::string hub = base::Getenv("RODIRAVO_TEST_HUB");
  if (hub.empty()) GTEST_SKIP() << "needs the Linux hub: scripts/test-windows-overlay";
  const auto self = base::netip::ParseAddr(base::Getenv("RODIRAVO_TEST_ADDRESS"));
  const auto hubAddr = base::netip::ParseAddr(base::Getenv("RODIRAVO_TEST_HUB_ADDRESS"));
  ASSERT_TRUE(self && hubAddr);

  conn::winrio::SetPlatform(conn::winrio::SystemPlatform());
  auto bind = conn::NewWinRingBind();
  conn::winrio::SetPlatform(nullptr);
  const bool plain = dynamic_cast<conn::StdNetBind*>(bind.get()) != nullptr;
  say(plain ? "bind: standard (Registered I/O unavailable)" : "bind: Registered I/O");

  const base::netip::Addr local[] = {*self};
  auto nt = tun::netstack::CreateNetTUN(local, {}, 1420);
  ASSERT_TRUE(nt) << nt.error().Text();
  Logger log;
  log.error = [](const std::string& l) { say("engine: " + l); };
  auto dev = NewDevice(nt->device, bind, log);
  const std::string config = "private_key=" + base::Getenv("RODIRAVO_TEST_PRIVATE_KEY") +
                             "\nlisten_port=0\npublic_key=" + base::Getenv("RODIRAVO_TEST_HUB_KEY") +
                             "\nendpoint=" + hub + "\npersistent_keepalive_interval=1\nallowed_ip=" +
                             base::Getenv("RODIRAVO_TEST_OVERLAY") + "\n";
  ASSERT_FALSE(dev->IpcSet(config));
  ASSERT_FALSE(dev->Up());

  // Out and back: an echo request to the hub's overlay address, answered
  // by the hub's kernel. The first ones go while the handshake runs.
  auto ping = nt->net->DialPingAddr(*self, *hubAddr);
  ASSERT_TRUE(ping) << ping.error().Text();
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (uint16_t seq = 1; !answered && std::chrono::steady_clock::now() < until; ++seq) {
    std::vector<uint8_t> req = {8, 0, 0, 0, 0x52, 0x44, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    const std::string text = "from wine";
    req.insert(req.end(), text.begin(), text.end());
    ASSERT_TRUE((*ping)->Write(req));
    (void)(*ping)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    std::vector<uint8_t> buf(1500);
    auto got = (*ping)->ReadFrom(buf);
    if (got && got->first >= req.size() && buf[0] == 0 && buf[6] == req[6] && buf[7] == req[7]) {
      answered = std::string(buf.begin() + 8, buf.begin() + static_cast<long>(got->first)) == text;
    }
  }
  ASSERT_TRUE(answered) << "no echo reply from the hub";
  say(base::Sprintf("ping %v: answered", *hubAddr));
  auto state = dev->IpcGet();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("last_handshake_time_sec="), std::string::npos);
  EXPECT_EQ(state->find("last_handshake_time_sec=0\n"), std::string::npos) << *state;

  // In and back: the hub sends datagrams to port 7000; each is answered
  // with "echo " and its text, until the hub says "done".
  auto udp = nt->net->DialUDPAddrPort(base::netip::AddrPort(*self, 7000), {});
  ASSERT_TRUE(udp) << udp.error().Text();
  say("echo: ready on 7000");
  int echoed = 0;
  for (;;) {
    (void)(*udp)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    std::vector<uint8_t> buf(1500);
    auto got = (*udp)->ReadFrom(buf);
    ASSERT_TRUE(got) << got.error().Text() << " after " << echoed << " echoes";
    const std::string text(buf.begin(), buf.begin() + static_cast<long>(got->first));
    if (base::TrimSpace(text) == "done") break;
    const std::string reply = "echo " + text;
    ASSERT_TRUE((*udp)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), got->second));
    ++echoed;
  }
  EXPECT_GT(echoed, 0);
  say(base::Sprintf("echo: %d datagrams answered", echoed));
  (void)(*udp)->Close();
  (void)(*ping)->Close();
  dev->Close();
  // The last owner joins the device's tasks (a lost wake-up showed here).
  dev.reset();
  say("device closed and released");
}

}  // namespace
}  // namespace rodiravo::wg::device
