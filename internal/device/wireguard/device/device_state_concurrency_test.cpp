/*
 * Drives a single device over an in-memory network, a fake TUN and captured log lines to check
 * state changes, peer limits, roaming, MTU events, the load window and buffer reuse. Most cases
 * build a StateFixture, act on its device, then compare returned values, device fields and log
 * lines together. Lines logged by background tasks are polled for with short sleeps, while those
 * logged by the calling thread are checked at once. Each case has its own device, but steps within
 * a case build on the state left by earlier ones.
 */
#include "internal/device/wireguard/device/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::MemBind;
using testing::MemNet;
using testing::MemTUN;

using testing::Lines;

struct StateFixture {
  Lines lines;  // outlives the device: its tasks log until joined
  MemNet net;
  // The device gets this by address, so it must be declared before dev and outlive it.
  base::FakeClock clock;
  std::shared_ptr<MemTUN> tun = std::make_shared<MemTUN>();
  std::shared_ptr<MemBind> bind = std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.1"));
  std::shared_ptr<Device> dev;
  StateFixture() { dev = NewDevice(tun, bind, lines.logger(), &clock); }
  ~StateFixture() { dev.reset(); }
};

TEST(Device, StateTable) {
  struct Row {
    const char* name;
    std::function<base::Error(Device&)> op;
    deviceState want;
    const char* line;  // expected log line, or "" for none
  };
  // One device runs through all the rows, so their order matters: each row starts in the state the
  // row before it left, and nothing leaves Closed.
  StateFixture f;
  const Row rows[] = {
      {"down on down", [](Device& d) { return d.Down(); }, deviceState::Down, ""},
      {"up on down", [](Device& d) { return d.Up(); }, deviceState::Up, "Interface state was down, requested up, now up"},
      {"up on up", [](Device& d) { return d.Up(); }, deviceState::Up, ""},
      {"down on up", [](Device& d) { return d.Down(); }, deviceState::Down, "Interface state was up, requested down, now down"},
      {"close", [](Device& d) { d.Close(); return base::Error{}; }, deviceState::Closed, "Device closed"},
      {"up on closed", [](Device& d) { return d.Up(); }, deviceState::Closed, "Interface closed, ignored requested state up"},
      {"close again", [](Device& d) { d.Close(); return base::Error{}; }, deviceState::Closed, ""},
  };
  for (const auto& r : rows) {
    // Without this, a line logged by an earlier row could satisfy or break the check of the
    // current one.
    f.lines.clear();
    // No row returns an error, not even up on a closed device: that request is ignored and only
    // logged.
    EXPECT_FALSE(r.op(*f.dev)) << r.name;
    EXPECT_EQ(f.dev->deviceStateNow(), r.want) << r.name;
    if (*r.line) {
      EXPECT_TRUE(f.lines.has(r.line)) << r.name;
    } else {
      EXPECT_EQ(f.lines.countPrefix("Interface"), 0u) << r.name;
      EXPECT_EQ(f.lines.countPrefix("Device clos"), 0u) << r.name;
    }
  }
  EXPECT_EQ(DeviceStateString(7), "deviceState(7)");
  NoisePublicKey k;
  k.b[0] = 1;
  EXPECT_EQ(f.dev->NewPeer(k).error().Text(), "device closed");
  EXPECT_EQ(f.dev->LookupPeer(k), nullptr);
}

TEST(Device, UpOnBusyPortStaysDown) {
  StateFixture f;
  // Shares the fixture's network and address, so holding port 51820 here makes the device's own
  // bind fail in Up.
  MemBind other(&f.net, *base::netip::ParseAddr("192.0.2.1"));
  ASSERT_TRUE(other.Open(51820));
  f.dev->SetListenPort(51820);
  NoisePublicKey k;
  k.b[0] = 1;
  auto p = *f.dev->NewPeer(k);
  base::Error err = f.dev->Up();
  ASSERT_TRUE(err);
  EXPECT_TRUE(f.lines.has("ERROR Unable to update bind: " + err.Text()));
  EXPECT_EQ(f.dev->deviceStateNow(), deviceState::Down);
  EXPECT_EQ(f.dev->ListenPort(), 0);
  // A failed Up must leave no peer running, as the device stays down.
  EXPECT_FALSE(p->isRunning.load());
  other.Close();
  // The failed Up left the listen port at 0, so it has to be set again before the retry.
  f.dev->SetListenPort(51820);
  ASSERT_FALSE(f.dev->Up());
  EXPECT_EQ(f.dev->ListenPort(), 51820);
  EXPECT_TRUE(p->isRunning.load());
  EXPECT_TRUE(f.lines.has("UDP bind has been updated"));
}

TEST(Device, PeerLimitsAndLifecycle) {
  StateFixture f;
  NoisePublicKey k;
  k.b[0] = 7;
  auto p = f.dev->NewPeer(k);
  ASSERT_TRUE(p);
  EXPECT_EQ(f.dev->NewPeer(k).error().Text(), "adding existing peer");
  EXPECT_EQ(f.dev->LookupPeer(k), *p);

  // Start twice starts one sender and receiver; stop twice erases once.
  ASSERT_FALSE(f.dev->Up());
  (*p)->Start();
  const std::string sender = (*p)->String() + " - Routine: sequential sender - started";
  const std::string receiver = (*p)->String() + " - Routine: sequential receiver - started";
  // Polls for up to 400 x 5 ms, about 2 s, and returns the count reached, so a failure shows the
  // real number.
  auto waitCount = [&](const std::string& l, size_t n) {
    for (int i = 0; i < 400 && f.lines.countPrefix(l) < n; ++i) std::this_thread::sleep_for(5ms);
    return f.lines.countPrefix(l);
  };
  EXPECT_EQ(f.lines.countPrefix((*p)->String() + " - Starting"), 1u);
  EXPECT_EQ(waitCount(sender, 1), 1u);
  (*p)->Stop();
  (*p)->Stop();
  EXPECT_EQ(f.lines.countPrefix((*p)->String() + " - Stopping"), 1u);
  (*p)->Start();  // after a stop: new tasks
  // The log is not cleared between runs, so the count is cumulative: one line from the first start
  // and one from the restart.
  EXPECT_EQ(waitCount(receiver, 2), 2u);
  EXPECT_EQ(waitCount(sender, 2), 2u);
  EXPECT_TRUE((*p)->isRunning.load());

  f.dev->RemovePeer(k);
  EXPECT_FALSE((*p)->isRunning.load());
  EXPECT_EQ(f.dev->LookupPeer(k), nullptr);
  f.dev->RemoveAllPeers();
  EXPECT_EQ(f.dev->PeerCount(), 0u);
}

TEST(Device, TooManyPeersBeforeDuplicateCheck) {
  StateFixture f;
  NoisePublicKey first;
  for (uint32_t i = 0; i < kMaxPeers; ++i) {
    NoisePublicKey k;
    // The loop index fills the first four key bytes, which makes every key distinct.
    std::memcpy(k.b.data(), &i, 4);
    k.b[31] = 0x55;
    if (i == 0) first = k;
    auto p = f.dev->NewPeer(k);
    ASSERT_TRUE(p) << i;
  }
  EXPECT_EQ(f.dev->PeerCount(), kMaxPeers);
  NoisePublicKey extra;
  extra.b.fill(0xee);
  EXPECT_EQ(f.dev->NewPeer(extra).error().Text(), "too many peers");
  // This key is already registered, yet the answer is the limit error and not "adding existing
  // peer": the count is checked first.
  EXPECT_EQ(f.dev->NewPeer(first).error().Text(), "too many peers");
}

TEST(Device, SendBuffersAndRoaming) {
  StateFixture f;
  NoisePublicKey k;
  k.b[0] = 9;
  auto p = *f.dev->NewPeer(k);
  ASSERT_FALSE(f.dev->Up());
  const std::vector<uint8_t> d(32, 1);
  const std::span<const uint8_t> bufs[] = {d};
  EXPECT_EQ(p->SendBuffers(bufs).Text(), "no known endpoint for peer");
  EXPECT_EQ(p->txBytes.load(), 0u);

  auto e1 = *f.bind->ParseEndpoint("192.0.2.50:1000");
  auto e2 = *f.bind->ParseEndpoint("192.0.2.51:1000");
  p->SetEndpointFromPacket(e1);
  EXPECT_FALSE(p->SendBuffers(bufs));
  EXPECT_EQ(p->txBytes.load(), 32u);

  // From here a packet from e2 no longer moves the peer off e1, until EnableRoaming lifts the
  // block for this peer.
  f.dev->DisableSomeRoamingForBrokenMobileSemantics();
  p->SetEndpointFromPacket(e2);
  EXPECT_EQ(p->endpoint.val, e1);
  p->EnableRoaming();
  p->SetEndpointFromPacket(e2);
  EXPECT_EQ(p->endpoint.val, e2);

  f.dev->Close();
  // Sending on a closed device reports success but sends nothing: the counter stays at the 32
  // bytes of the one earlier send.
  EXPECT_FALSE(p->SendBuffers(bufs));
  EXPECT_EQ(p->txBytes.load(), 32u);
}

TEST(Device, MtuAtStartAndEvents) {
  Lines lines;
  MemNet net;
  auto tun = std::make_shared<MemTUN>();
  // Set before the device is built, because the MTU is read during construction; the failure leads
  // to the default of 1420.
  tun->SetMTUError(base::Error::New("no mtu"));
  auto dev = NewDevice(tun, std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")), lines.logger());
  EXPECT_EQ(dev->tun.mtu.load(), 1420);
  EXPECT_TRUE(lines.has("ERROR Trouble determining MTU, assuming default: no mtu"));
  tun->SetMTUError({});

  auto waitFor = [&](const std::string& l) {
    for (int i = 0; i < 200 && !lines.has(l); ++i) std::this_thread::sleep_for(5ms);
    return lines.has(l);
  };
  // One above the cap, so the stored and logged value is 1984, not 1985. The negative value
  // further down is refused and leaves 1984 in place.
  tun->SetMTU(1985);
  ASSERT_TRUE(tun->Events().TrySend(tun::EventMTUUpdate));
  EXPECT_TRUE(waitFor("MTU updated: 1984 (too large, capped at 1984)"));
  EXPECT_EQ(dev->tun.mtu.load(), 1984);
  tun->SetMTU(-1);
  ASSERT_TRUE(tun->Events().TrySend(tun::EventMTUUpdate));
  EXPECT_TRUE(waitFor("ERROR MTU not updated to negative value: -1"));
  EXPECT_EQ(dev->tun.mtu.load(), 1984);
  // Equal to the stored value, so the event logs no MTU line; the up flag sent with it gives the
  // test something to wait for.
  tun->SetMTU(1984);
  lines.clear();
  ASSERT_TRUE(tun->Events().TrySend(tun::EventMTUUpdate | tun::EventUp));
  EXPECT_TRUE(waitFor("Interface up requested"));
  EXPECT_TRUE(waitFor("Interface state was down, requested up, now up"));
  EXPECT_EQ(lines.countPrefix("MTU updated"), 0u);
  dev->Close();
  dev.reset();
}

TEST(Device, UnderLoad) {
  StateFixture f;
  EXPECT_FALSE(f.dev->IsUnderLoad());
  // The handshake workers drain the queue at once here, so the window
  // that a full queue opens is set directly; it lasts one second.
  f.dev->rate.underLoadUntil.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>((f.clock.Now() + 1s).time_since_epoch()).count());
  EXPECT_TRUE(f.dev->IsUnderLoad());
  f.clock.Advance(999ms);
  EXPECT_TRUE(f.dev->IsUnderLoad());
  // The end of the window is exclusive: at 999 ms the device is still under load, at exactly 1000
  // ms it is not.
  f.clock.Advance(1ms);
  EXPECT_FALSE(f.dev->IsUnderLoad());
}

}  // namespace
}  // namespace rodiravo::wg::device

namespace rodiravo::wg::device {
namespace {

TEST(Device, PoolsHandBackWhatWasReturned) {
  StateFixture f;
  f.tun->WaitForReader();  // the TUN reader takes its element first
  auto c = f.dev->GetOutboundElementsContainer();
  auto e = f.dev->NewOutboundElement();
  ASSERT_TRUE(e->buffer);
  // Plain addresses are kept because ownership moves away below; they are only compared, never
  // dereferenced.
  auto* buf = e->buffer.get();
  auto* raw = c.get();
  c->elems.push_back(std::move(e));
  // Returning the container also returns the elements in it, so it comes back empty and the buffer
  // is free for the next element.
  f.dev->PutOutboundElementsContainer(std::move(c));
  auto again = f.dev->GetOutboundElementsContainer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(again->elems.empty());
  auto e2 = f.dev->NewOutboundElement();
  EXPECT_EQ(e2->buffer.get(), buf);
  EXPECT_EQ(e2->packetOffset, MessageTransportHeaderSize);
  f.dev->PutOutboundElement(std::move(e2));
  f.dev->PutOutboundElementsContainer(std::move(again));
}

}  // namespace
}  // namespace rodiravo::wg::device
