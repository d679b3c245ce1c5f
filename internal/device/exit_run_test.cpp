// The exit engine's offer, exit-control messages, use and status against
// the manager on an in-memory hub with two more members (B and C) as real
// engines; the host's commands go to a fake host and the loop's clock is a
// fake one.
#include "internal/device/exit_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/device/manager_testing.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/exitnode/fake_host_test.hpp"

namespace rodiravo::device::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A hub member with its own WireGuard engine. Its control handler appends to controls from the
// engine's side while the test reads, so both go through mu. As e is declared first it would be
// destroyed last, after the fields its handler writes to; TearDown therefore resets e itself.
struct Member {
  std::unique_ptr<wgt::Engine> e;
  std::string ip;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> controls;  // TUN-control payloads from the manager
  // Hands out a copy taken under mu, so a caller can count and compare while further payloads
  // arrive.
  std::vector<std::vector<uint8_t>> got() {
    std::lock_guard l(mu);
    return controls;
  }
};

// The host and the clock are fake, the engines are real. Tests drive the exit engine with pass(),
// but its own loop may run a pass as well, so engine state is read under engine->mu and results
// that cross the tunnel are awaited with Eventually.
class ExitRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("rdv-exitrun-");
    ASSERT_TRUE(d) << d.error().Text();
    dir_ = *d;
    fh.files["/proc/net/route"] =
        "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    fh.paths.insert("/usr/sbin/iptables");
    exit::ExitEngineOptions o;
    o.clock = &clock;
    o.host = fh.host();
    o.statePath = dir_ + "/exitnode.json";
    h.opts.exitEngine = NewExitEngineFactory(o);
    // Can be asked from the engine's loop while a test changes the set, hence the lock. The list
    // in h.p2p holds the path state a second time; setDirect changes both.
    h.opts.hasDirectPath = [this](const wgd::NoisePublicKey& k) {
      std::lock_guard l(directMu);
      return direct.count(k.Hex()) > 0;
    };
    h.opts.exitProbeTargets = {"127.0.0.1:1"};  // refused at once
    // The options above have to be complete by now: the start builds the exit engine from them.
    // The macro is needed because a fatal failure inside the helper only returns from the helper.
    ASSERT_NO_FATAL_FAILURE(h.StartAndJoinHub());
    run = std::dynamic_pointer_cast<exitRun>(h.Manager().exitEngine());
    ASSERT_TRUE(run);
    engine = run->engine();
    ASSERT_TRUE(engine);
    addMember(b, "198.18.0.3", "100.64.0.9", 9, "bee");
    addMember(c, "198.18.0.4", "100.64.0.10", 10, "sea");
  }
  // Runs even when SetUp failed, hence the check of h.mgr. run goes first because it holds a
  // reference to the manager. The manager stops before the members it talks to, and the folder is
  // removed last, since a stop still saves the state file there.
  void TearDown() override {
    run.reset();
    engine.reset();
    if (h.mgr) (void)h.mgr->Stop();
    b.e.reset();
    c.e.reset();
    fs::remove_all(dir_);
  }
  void addMember(Member& m, const char* under, const char* overlay, uint32_t id, const char* name) {
    m.ip = overlay;
    m.e = std::make_unique<wgt::Engine>(std::make_shared<wgt::MemBind>(&h.net, IP(under)), nullptr);
    m.e->dev->tunControlHandler = [&m](const wgd::PeerPtr&, std::span<const uint8_t> p) {
      std::lock_guard l(m.mu);
      m.controls.emplace_back(p.begin(), p.end());
    };
    ASSERT_FALSE(m.e->dev->Up());
    auto peer = m.e->dev->NewPeer(h.memberKey.PublicKey());
    ASSERT_TRUE(peer);
    m.e->peer = *peer;
    m.e->peer->Start();
    wgt::Pair::allow(*m.e, "100.64.0.2/32");
    wgt::Pair::point(*m.e, "198.18.0.2", h.Manager().engine()->ListenPort());
    const std::string hex = m.e->dev->PublicKey().Hex();
    // The single /32 is what the manager's peer entry has to return to once an exit use ends;
    // later tests compare against it.
    ASSERT_FALSE(h.Manager().engine()->IpcSet("public_key=" + hex + "\nendpoint=" + under + ":" +
                                              std::to_string(m.e->dev->ListenPort()) + "\nallowed_ip=" + overlay +
                                              "/32\n"));
    wgd::DiscoveredPeer d;
    // The connection attempts are recorded under this ID, so B's show up as 9 in h.p2p->tries.
    d.ID = id;
    d.PublicKey = m.e->dev->PublicKey();
    d.AssignedIP = IP(overlay);
    d.State = wgd::P2PState::Discovered;
    d.LastSeen = clock.Now();
    std::lock_guard l(h.p2p->mu);
    h.p2p->discovered.push_back(d);
    h.p2p->names[hex] = name;
  }
  // Changes both places the manager learns a direct path from: the listed state with its endpoint,
  // and the set behind hasDirectPath. The two locks are taken one after the other and not nested,
  // so no lock order arises between them.
  void setDirect(Member& m, bool on) {
    {
      std::lock_guard l(h.p2p->mu);
      for (auto& d : h.p2p->discovered) {
        if (d.PublicKey == m.e->dev->PublicKey()) {
          d.State = on ? wgd::P2PState::Established : wgd::P2PState::Discovered;
          d.Endpoint = on ? std::make_shared<wg::conn::StdNetEndpoint>(base::netip::AddrPort(IP("198.18.0.3"), 51820))
                         : nullptr;
        }
      }
    }
    std::lock_guard l(directMu);
    if (on) {
      direct.insert(m.e->dev->PublicKey().Hex());
    } else {
      direct.erase(m.e->dev->PublicKey().Hex());
    }
  }
  // The manager's own peer object for m, which the control handlers take as the sender of a
  // message.
  wgd::PeerPtr inManager(Member& m) { return h.Manager().engine()->LookupPeer(m.e->dev->PublicKey()); }
  // The payload m last got from the manager, waiting for it.
  bool gets(Member& m, std::vector<uint8_t> want, size_t count = 1) {
    // Counts equal payloads in everything recorded so far, so other messages in between do no
    // harm. count is a minimum; a test that needs an exact number counts again afterwards.
    return Eventually([&] {
      auto g = m.got();
      return std::count(g.begin(), g.end(), want) >= static_cast<std::ptrdiff_t>(count);
    });
  }
  // Passes run host commands while they hold the engine mutex, so the same mutex keeps the command
  // list still during the copy.
  std::vector<std::string> ran() {
    std::lock_guard lk(engine->mu);
    return fh.texts();
  }
  // One pass on the test's own thread, without waiting for the loop. Callers let go of engine->mu
  // first.
  void pass() { run->reconcileClient(*engine); }
  exitnode::ClientPhase phase() {
    std::lock_guard lk(engine->mu);
    return engine->phase;
  }
  // Writes the offer straight into the state, with a matching NAT record, so no host command runs
  // and no announcement is sent to members.
  void setOffer(bool on) {
    std::lock_guard lk(engine->mu);
    engine->st.Offer = on;
    if (on) {
      engine->st.NAT = exitnode::NATState{{"nft", "exit", "memtun", "eth0", {}, {}}, "", ""};
    } else {
      engine->st.NAT.reset();
    }
  }

  // The order of these fields matters: clock and fh come before h and outlive the manager that
  // points to them. directMu and direct come after h and die before it, although the hasDirectPath
  // hook uses them, which is one more reason for TearDown to stop the manager itself.
  std::string dir_;
  // Starts at the real time because handshake times reported by the running engines are compared
  // with it. From there it moves only by Advance.
  base::FakeClock clock{std::chrono::time_point_cast<base::Clock::WallTime::duration>(std::chrono::system_clock::now())};
  exitnode::FakeHost fh;
  Harness h;
  Member b, c;
  std::mutex directMu;
  std::set<std::string> direct;
  std::shared_ptr<exitRun> run;
  std::shared_ptr<exit::exitEngine> engine;
};

TEST_F(ExitRunTest, OverlaySources) {
  struct Case {
    std::vector<std::string> hub;
    std::vector<std::string> addrs;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"0.0.0.0/0", "10.8.0.0/16"}, {"10.8.3.7/32"}, {"10.8.0.0/16"}},
      {{"0.0.0.0/0"}, {"10.8.3.7/32"}, {"10.8.3.0/24"}},
      {{"  10.8.0.0/16  "}, {"10.8.3.7/16"}, {"10.8.0.0/16"}},
      {{"fd00::/64", "10.9.0.0/16", "10.9.1.0/24"}, {"10.9.1.2/24", "fd00::2/64"}, {"10.9.0.0/16", "10.9.1.0/24"}},
  };
  for (const auto& c : cases) {
    {
      // The configuration is changed in place under a running engine. That works because
      // overlaySources reads it anew on each call.
      h.cfg->Server.AllowedIPs = c.hub;
      std::vector<base::netip::Prefix> a;
      for (const auto& s : c.addrs) a.push_back(Pfx(s));
      h.cfg->Interface.Addresses = a;
    }
    std::vector<std::string> got;
    for (const auto& p : run->overlaySources()) got.push_back(p.String());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ExitRunTest, ExitRequestsAreAnsweredByTheOffer) {
  base::LogCapture log;
  auto peer = inManager(b);
  ASSERT_TRUE(peer);
  struct Case {
    bool offering;
    std::vector<uint8_t> in;
    std::vector<uint8_t> answer;
    const char* line;  // nullptr: none of the three lines
  };
  // An answer is 11 and a flag byte: bit 0 says this device offers, bit 1 that the request is
  // granted. So a request while offering gets 1 + 2 = 3, and a stop gets 1. A byte after the
  // second is ignored, and an unknown request value (2 or 9) is answered with the offer state
  // alone and not logged.
  const std::vector<Case> cases = {
      {true, {10, 1}, {11, 3}, "requested this device as exit node: granted"},
      {false, {10, 1}, {11, 0}, "requested this device as exit node: refused (exit-node is off here)"},
      {true, {10, 0}, {11, 1}, "stopped using this device as exit node"},
      {false, {10, 0, 7}, {11, 0}, "stopped using this device as exit node"},
      {true, {10, 2}, {11, 1}, nullptr},
      {false, {10, 9}, {11, 0}, nullptr},
  };
  // Answers seen so far. They come back through the tunnel with a delay, so each round waits for
  // more than n before it looks at the last one.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    setOffer(c.offering);
    // Marks the end of the log before the message, so that added holds only the lines this message
    // caused.
    const size_t lines = log.Messages().size();
    h.Manager().handleTUNControl(peer, c.in);
    ASSERT_TRUE(Eventually([&] { return b.got().size() > n; }));
    n = b.got().size();
    EXPECT_EQ(b.got().back(), c.answer);
    auto m = log.Messages();
    std::vector<std::string> added(m.begin() + static_cast<std::ptrdiff_t>(lines), m.end());
    if (c.line) {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0], base::Sprintf("[EXIT] Peer %s (bee) %s", peer->String(), c.line));
    } else {
      EXPECT_TRUE(added.empty());
    }
  }
  // One byte, or anything from the hub: no answer and nothing recorded.
  h.Manager().handleTUNControl(peer, std::vector<uint8_t>{10});
  h.Manager().handleTUNControl(peer, std::vector<uint8_t>{11});
  // These go to handleControl directly, which takes the whole payload: the action is both an
  // argument and the payload's first byte.
  run->handleControl(h.HubPeerInManager(), 10, std::vector<uint8_t>{10, 1});
  run->handleControl(h.HubPeerInManager(), 11, std::vector<uint8_t>{11, 1});
  h.Manager().handleTUNControl(peer, std::vector<uint8_t>{10, 2});  // a marker behind them
  ASSERT_TRUE(Eventually([&] { return b.got().size() == n + 1; }));
  std::lock_guard lk(engine->mu);
  EXPECT_TRUE(engine->offered.empty());
}

TEST_F(ExitRunTest, ExitStatusesSetTheGrantOfTheExitInUse) {
  // A direct path: the loop's own passes, which each status starts, clear
  // the grant of an exit reached only through the hub.
  setDirect(b, true);
  auto r = h.Manager().UseExitNode("100.64.0.9", 0ns);
  ASSERT_TRUE(r) << r.error().Text();
  auto peerB = inManager(b), peerC = inManager(c);
  auto status = [&](const wgd::PeerPtr& p, uint8_t flags) {
    // Delivers a status as if p had sent it and returns the grant read under the engine mutex
    // right after.
    run->handleControl(p, 11, std::vector<uint8_t>{11, flags});
    std::lock_guard lk(engine->mu);
    return engine->granted;
  };
  EXPECT_TRUE(status(peerB, 3));
  EXPECT_TRUE(status(peerB, 1));   // offers, no grant bit: unchanged
  EXPECT_FALSE(status(peerB, 0));  // no longer offers
  // Bit 1 alone restores the grant although bit 0 is clear: 2 & 2 is set, 2 & 1 is not. That is
  // why B ends up granted and yet recorded as not offering.
  EXPECT_TRUE(status(peerB, 2));
  EXPECT_TRUE(status(peerC, 0));  // another peer: only its flag
  std::lock_guard lk(engine->mu);
  // at() throws for an absent key, so this also shows that the offer flag is recorded for a peer
  // that is not the exit in use.
  EXPECT_EQ(engine->offered.at(c.e->dev->PublicKey().b), false);
  EXPECT_EQ(engine->offered.at(b.e->dev->PublicKey().b), false);  // bit 0 of [11][2]
}

TEST_F(ExitRunTest, SelectionErrors) {
  {
    std::lock_guard l(h.p2p->mu);
    // C now shares B's name except for case. Names are compared without regard to case, so "bee"
    // below finds two peers.
    h.p2p->names[c.e->dev->PublicKey().Hex()] = "BEE";
  }
  struct Case {
    const char* target;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"  ", "missing exit node VPN IP"},
      {"100.64.0.2", "a device cannot be its own exit node"},
      {"bee", "\"bee\" matches 2 peers; use the VPN IP"},
      {"100.64.0.99", "no peer 100.64.0.99 in this network (see `rodiravo peers`)"},
  };
  for (const auto& c : cases) {
    auto r = h.Manager().UseExitNode(c.target, 0ns);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  auto r = h.Manager().UseExitNode(" 100.64.0.9 ", 0ns);
  ASSERT_TRUE(r) << r.error().Text();
  // Success can come with an empty optional, so the use itself is checked before it is read.
  ASSERT_TRUE(*r);
  // Without a wait the first pass may already have run: no direct path, standby.
  EXPECT_TRUE((*r)->state == "pending" || (*r)->state == "standby") << (*r)->state;
  EXPECT_EQ((*r)->ip, "100.64.0.9");
}

// NextPhase-driven passes on the fake clock: relay-only standby, pending
// with exit requests every 5 s, activation with routes, stale handshake.
TEST_F(ExitRunTest, PassesFromStandbyToActiveAndBack) {
  base::LogCapture log;
  ASSERT_TRUE(h.Manager().UseExitNode("100.64.0.9", 0ns));
  pass();
  EXPECT_EQ(phase(), "standby");  // only through the hub
  clock.Advance(10s);
  pass();
  clock.Advance(1s);
  pass();
  // Attempts run on tasks of their own: at 0 s and 11 s, not at 10 s.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(h.p2p->mu);
    return h.p2p->tries == std::vector<uint32_t>{9, 9};
  }));
  EXPECT_TRUE(b.got().empty());  // no exit request without a direct path

  setDirect(b, true);
  pass();  // sends the request; no handshake yet, so stale
  ASSERT_TRUE(gets(b, {10, 1}));
  // Sending the request starts the handshake. Passes repeat until the engine reports it; the path
  // then counts as fresh, and the phase is pending because the grant is still missing.
  ASSERT_TRUE(Eventually([&] {
    pass();
    return phase() == "pending";
  }));
  // 4 s after the first request is too early for another, 4 + 1 = 5 s is due. The exact count of 2
  // below shows that neither the repeated passes above nor the one at 4 s sent any.
  clock.Advance(4s);
  pass();
  clock.Advance(1s);
  pass();
  ASSERT_TRUE(gets(b, {10, 1}, 2));
  auto sent = b.got();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), std::vector<uint8_t>{10, 1}), 2);

  // B grants through the tunnel.
  b.e->peer->SendTUNControl(std::vector<uint8_t>{11, 3});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(engine->mu);
    return engine->granted;
  }));
  pass();
  ASSERT_EQ(phase(), "active");
  {
    std::lock_guard lk(engine->mu);
    std::vector<std::string> routes;
    for (const auto& r : engine->st.Routes) routes.push_back(r.Key());
    // Bypasses come first, so the encrypted packets to the hub, B and C keep using the real
    // gateway once the tunnel routes are in. The two /1 halves cover all of IPv4 and win over the
    // default route by being more specific, without replacing it. The two IPv6 halves are rejected
    // so that IPv6 does not go around the exit.
    EXPECT_EQ(routes, (std::vector<std::string>{"bypass 198.18.0.1/32", "bypass 198.18.0.3/32", "bypass 198.18.0.4/32",
                                                "tunnel 0.0.0.0/1", "tunnel 128.0.0.0/1", "reject ::/1",
                                                "reject 8000::/1"}));
    EXPECT_TRUE(engine->allowedSet);
    EXPECT_TRUE(engine->st.ClientNAT);
  }
  auto ipc = h.Manager().engine()->IpcGet();
  ASSERT_TRUE(ipc);
  auto peers = parseIPCPeers(*ipc);
  auto& bAllowed = peers.at(b.e->dev->PublicKey().Hex()).allowedIPs;
  EXPECT_NE(std::find(bAllowed.begin(), bAllowed.end(), "0.0.0.0/0"), bAllowed.end());
  EXPECT_TRUE(log.Contains("[EXIT] Internet traffic now goes through exit node 100.64.0.9 (endpoint 198.18.0.3:"));
  EXPECT_TRUE(log.Contains("routes 2 tunnel, 3 bypass, 2 ipv6-block)"));
  // The probe's target refuses: a warning, routing stays.
  ASSERT_TRUE(Eventually([&] { return log.Contains("[EXIT] Warning: exit node 100.64.0.9: routes are in but"); }));
  auto st = h.Manager().ExitStatus();
  ASSERT_TRUE(st.using_);
  EXPECT_EQ(st.using_->state, "active");
  EXPECT_EQ(st.using_->path, "direct");
  EXPECT_NE(st.using_->reason.find("check NAT/forwarding on the exit device"), std::string::npos);

  // A handshake older than 200 s: back to standby, routing removed in order.
  const size_t before = ran().size();
  clock.Advance(201s);
  pass();
  EXPECT_EQ(phase(), "standby");
  auto cmds = ran();
  std::vector<std::string> removed(cmds.begin() + static_cast<std::ptrdiff_t>(before), cmds.end());
  // Removal runs in reverse order of installation. The tunnel halves have to go before the
  // bypasses, or packets to the hub and the members would for a moment be routed into the tunnel
  // that carries them. More commands may follow the seven routes, hence "at least".
  ASSERT_GE(removed.size(), 7u);
  EXPECT_EQ(removed[0], "ip -6 route del unreachable 8000::/1");
  EXPECT_EQ(removed[1], "ip -6 route del unreachable ::/1");
  EXPECT_EQ(removed[2], "ip route del 128.0.0.0/1 dev memtun");
  EXPECT_EQ(removed[3], "ip route del 0.0.0.0/1 dev memtun");
  EXPECT_EQ(removed[4], "ip route del 198.18.0.4/32 via 192.0.2.1 dev eth0");
  EXPECT_EQ(removed[6], "ip route del 198.18.0.1/32 via 192.0.2.1 dev eth0");
  {
    std::lock_guard lk(engine->mu);
    EXPECT_TRUE(engine->st.Routes.empty());
    EXPECT_FALSE(engine->allowedSet || engine->st.ClientNAT);
  }
  auto after = parseIPCPeers(*h.Manager().engine()->IpcGet());
  EXPECT_EQ(after.at(b.e->dev->PublicKey().Hex()).allowedIPs, std::vector<std::string>{"100.64.0.9/32"});
  EXPECT_TRUE(log.Contains("[EXIT] Normal routing restored (direct path to the exit peer is stale; routing normally)"));
}

TEST_F(ExitRunTest, FailedActivationWaits30Seconds) {
  ASSERT_TRUE(h.Manager().UseExitNode("100.64.0.9", 0ns));
  setDirect(b, true);
  {
    std::lock_guard lk(engine->mu);
    engine->granted = true;
    // Before the grant arrives: the grant itself may start the activation.
    fh.fail("ip route replace 0.0.0.0/1", "RTNETLINK answers: Operation not permitted");
  }
  b.e->peer->SendTUNControl(std::vector<uint8_t>{11, 3});  // a handshake, and the grant again
  ASSERT_TRUE(Eventually([&] {
    auto p = parseIPCPeers(*h.Manager().engine()->IpcGet());
    return p.at(b.e->dev->PublicKey().Hex()).lastHandshake > 0;
  }));
  pass();
  EXPECT_EQ(phase(), "standby");
  const size_t after = ran().size();
  // The fake clock stood still since the failure, so this is 29 s after it, whichever pass made
  // the attempt. The further second reaches 30 s, which is already enough for a new attempt.
  clock.Advance(29s);
  pass();
  EXPECT_EQ(ran().size(), after);  // no attempt within 30 s
  {
    std::lock_guard lk(engine->mu);
    EXPECT_NE(engine->reason.find("install 0.0.0.0/1 via memtun: "), std::string::npos);
    EXPECT_TRUE(engine->st.Routes.empty());
    // Lets the route command succeed again, while the mutex keeps passes away from the fake host.
    fh.handlers.clear();
  }
  clock.Advance(1s);
  pass();
  EXPECT_EQ(phase(), "active");
}

TEST_F(ExitRunTest, ExitLeavingTheListFallsBackToStandbyAndComesBack) {
  ASSERT_TRUE(h.Manager().UseExitNode("100.64.0.9", 0ns));
  setDirect(b, true);
  b.e->peer->SendTUNControl(std::vector<uint8_t>{11, 3});  // a handshake and the grant
  ASSERT_TRUE(Eventually([&] {
    pass();
    return phase() == "active";
  }));
  std::vector<wgd::DiscoveredPeer> listed;
  {
    std::lock_guard l(h.p2p->mu);
    // Keeps the whole list, with B's direct state and endpoint, to put it back unchanged later.
    listed = h.p2p->discovered;
    std::erase_if(h.p2p->discovered, [&](const wgd::DiscoveredPeer& d) { return d.PublicKey == b.e->dev->PublicKey(); });
  }
  pass();
  EXPECT_EQ(phase(), "standby");
  {
    std::lock_guard lk(engine->mu);
    EXPECT_EQ(engine->reason, "exit peer is offline or no longer in this network");
    EXPECT_TRUE(engine->st.Routes.empty());
    EXPECT_FALSE(engine->allowedSet || engine->st.ClientNAT);
    EXPECT_TRUE(engine->granted);  // kept until a pass sees the member without a direct path
  }
  auto st = h.Manager().ExitStatus();
  ASSERT_TRUE(st.using_);
  // A member missing from the list leaves nothing to look its key up by: the selected address
  // stays, the path is offline and the key empty.
  EXPECT_EQ(st.using_->path, "offline");
  EXPECT_EQ(st.using_->public_key, "");
  auto peers = parseIPCPeers(*h.Manager().engine()->IpcGet());
  EXPECT_EQ(peers.at(b.e->dev->PublicKey().Hex()).allowedIPs, std::vector<std::string>{"100.64.0.9/32"});

  // Listed again on its direct path: active with the grant it had.
  {
    std::lock_guard l(h.p2p->mu);
    h.p2p->discovered = listed;
  }
  // No new status was sent and the clock has not moved, so the activation rests on the kept grant
  // and the earlier handshake.
  pass();
  EXPECT_EQ(phase(), "active");
}

TEST_F(ExitRunTest, SwitchingExitsReleasesTheFirst) {
  ASSERT_TRUE(h.Manager().UseExitNode("100.64.0.9", 0ns));
  ASSERT_TRUE(h.Manager().UseExitNode("sea", 0ns));
  // Choosing another exit tells the first one that it is no longer used.
  ASSERT_TRUE(gets(b, {10, 0}));
  EXPECT_EQ(run->currentUseIP(), "100.64.0.10");
  // A member that reports it does not offer: the selection is cleared.
  run->handleControl(inManager(c), 11, std::vector<uint8_t>{11, 0});
  auto r = h.Manager().UseExitNode("sea", 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "100.64.0.10 has not enabled exit-node; run `sudo rodiravo exit-node on` on that device");
  // After the refusal no exit is selected at all; the earlier choice of B does not come back.
  EXPECT_EQ(run->currentUseIP(), "");
}

TEST_F(ExitRunTest, SavedUseThatIsNotAnAddressIsDropped) {
  {
    std::lock_guard lk(engine->mu);
    // Put straight into the state, as a value read from a saved file would be. A pass has to clear
    // it instead of looking for such a peer for ever.
    engine->st.Use = "not-an-address";
  }
  pass();
  std::lock_guard lk(engine->mu);
  EXPECT_EQ(engine->st.Use, "");
}

TEST_F(ExitRunTest, StatusJSON) {
  setOffer(true);
  setDirect(b, true);
  run->handleControl(inManager(b), 11, std::vector<uint8_t>{11, 1});
  run->handleControl(inManager(c), 11, std::vector<uint8_t>{11, 1});
  h.Manager().guard()->setSharing(true);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto x9 = wgt::IPv4Packet("100.64.0.9", "8.8.8.8", 20), x10 = wgt::IPv4Packet("100.64.0.10", "8.8.8.8", 20);
  // These calls are also the setup: each accepted packet makes its source a user in the status
  // below.
  EXPECT_TRUE(h.Manager().guard()->forwardable(x9, now));
  EXPECT_TRUE(h.Manager().guard()->forwardable(x10, now));
  auto s = h.Manager().ExitStatus();
  auto j = controlapi::Encode(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys appear in the order they are written, not sorted. Empty parts are left out: no exit
  // is in use and no packet was refused, so neither has a key.
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "offering", "backend", "users", "client_supported",
                                            "candidates"}));
  ASSERT_EQ(s.users.size(), 2u);
  EXPECT_EQ(s.users[0].ip, "100.64.0.10");  // text order
  EXPECT_EQ(s.users[0].hostname, "sea");
  ASSERT_EQ(s.candidates.size(), 2u);
  EXPECT_EQ(s.candidates[0].ip, "100.64.0.9");  // direct before relay
  EXPECT_EQ(j["candidates"][0].dump(),
            "{\"ip\":\"100.64.0.9\",\"hostname\":\"bee\",\"public_key\":\"" + b.e->dev->PublicKey().Hex() +
                "\",\"path\":\"direct\",\"offers\":\"yes\",\"online\":true}");
  // Not offering: users left out; refusals counted.
  setOffer(false);
  h.Manager().guard()->setSharing(false);
  EXPECT_FALSE(h.Manager().guard()->forwardable(x9, now));
  s = h.Manager().ExitStatus();
  EXPECT_TRUE(s.users.empty());
  EXPECT_EQ(s.refused_packets, 1u);
}

TEST(ExitStatusRecords, CandidateRanksAndEmptyKeys) {
  std::vector<exitnode::ExitCandidate> c = {
      {"10.0.0.7", "", "k", "relay", "no", false},   {"10.0.0.6", "", "k", "relay", "unknown", true},
      {"10.0.0.5", "", "k", "direct", "no", true},   {"10.0.0.10", "", "k", "relay", "yes", true},
      {"10.0.0.4", "", "k", "relay", "yes", false},  {"10.0.0.9", "", "k", "relay", "yes", true},
      {"10.0.0.3", "", "k", "direct", "yes", true},
  };
  exitnode::sortCandidates(c);
  std::vector<std::string> order;
  for (const auto& x : c) order.push_back(x.ip);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.3", "10.0.0.9", "10.0.0.10", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                                             "10.0.0.7"}));
  exitnode::ExitNodeStatus down;
  down.supported = true;
  EXPECT_EQ(controlapi::Encode(down).dump(), "{\"supported\":true,\"offering\":false,\"client_supported\":true}");
  // An empty ip is still written, as is the state, while the empty name and key are dropped from
  // the output.
  exitnode::ExitUse disabled{"", "", "", "disabled", "offline", "", "exit node disabled after repeated failures", 5};
  EXPECT_EQ(controlapi::Encode(disabled).dump(),
            "{\"ip\":\"\",\"state\":\"disabled\",\"path\":\"offline\",\"reason\":\"exit node disabled after repeated "
            "failures\",\"since\":5}");
  controlapi::ExitNodeStatus back;
  ASSERT_FALSE(controlapi::Decode(nlohmann::json::parse(controlapi::Encode(down).dump()), back));
  // Keys left out on encoding decode to the fields' defaults, which is what makes the round trip
  // equal.
  EXPECT_EQ(back, down);
}

TEST(ExitRunPieces, ParseIPCPeers) {
  // The endpoint before the first public_key is the device's own and must not reach a peer.
  // Unknown keys such as tx_bytes and lines without "=" are skipped, and a time that is not a
  // number (x1) counts as 0 without dropping the peer cd.
  auto p = parseIPCPeers(
      "private_key=aa\nlisten_port=1\nendpoint=9.9.9.9:1\npublic_key=ab\nendpoint=1.2.3.4:5\nallowed_ip=10.0.0.1/32\n"
      "tx_bytes=5\nlast_handshake_time_sec=42\nallowed_ip=0.0.0.0/0\nnoequals\npublic_key=cd\n"
      "last_handshake_time_sec=x1\n");
  // Checked first, because operator[] below would silently add a missing peer.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p["ab"].endpoint, "1.2.3.4:5");
  EXPECT_EQ(p["ab"].lastHandshake, 42);
  EXPECT_EQ(p["ab"].allowedIPs, (std::vector<std::string>{"10.0.0.1/32", "0.0.0.0/0"}));
  EXPECT_EQ(p["cd"].lastHandshake, 0);
  EXPECT_EQ(p["cd"].endpoint, "");
  // Recognised by the text that the ip command prints for a route already present; an empty error
  // is no match.
  EXPECT_TRUE(routeExists(base::Error::New("RTNETLINK answers: File exists")));
  EXPECT_FALSE(routeExists(base::Error()));
}

}  // namespace
}  // namespace rodiravo::device::testing
