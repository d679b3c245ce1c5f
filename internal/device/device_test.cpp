/*
 * Drives the manager inside the test process through a Harness, which supplies an in-memory
 * network, a hub engine, and recorders for the OS calls, the exit engine and the peer-to-peer
 * client. A test changes the harness's configuration or options, calls Manager() and Start, then
 * checks the recorded calls, the log lines and the engine's state. Options such as the clock or
 * the port mapper are set before the first Manager() call. The dispatch and sending tests share a
 * fixture that starts the tunnel, joins the hub and adds a second peer, so the same message can be
 * sent from the hub and from someone else.
 */
#include "internal/device/device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/base/log_testing.hpp"
#include "internal/base/socket_testing.hpp"
#include "internal/device/manager_testing.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/p2p_client.hpp"

namespace rodiravo::device::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Follows one manager through start, repeated start, stop, repeated stop and a new start, and
// checks at each stage what reached the OS recorder and the log.
TEST(ManagerStart, BringsTheTunnelUpAndStopTakesItDown) {
  Harness h;
  h.cfg->Server.AllowedIPs = std::vector<std::string>{"0.0.0.0/0", "::/0", "10.1.2.3/16", "100.64.0.0/24"};
  base::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(h.StartAndJoinHub());
  Device& m = h.Manager();
  EXPECT_TRUE(m.IsRunning());
  EXPECT_EQ(m.GetTUNName(), "memtun");
  EXPECT_FALSE(m.HealthCheck());
  // A 1400-byte IPv4 link to the hub: 1340, written back into the record.
  EXPECT_EQ(h.cfg->Interface.MTU, 1340);
  EXPECT_TRUE(base::testing::LoggedExactly(log, "Tunnel MTU 1420 -> 1340 to fit the 1400-byte link to the hub"));
  EXPECT_EQ(*h.LastTUN()->MTU(), 1340);
  // Addresses, MTU, then OS routes for the non-default prefixes only.
  EXPECT_EQ(h.ctl->Calls(), (std::vector<std::string>{"AddrAdd memtun 100.64.0.2/24", "LinkSetMTU memtun 1340",
                                                      "RouteReplace memtun 10.1.0.0/16",
                                                      "RouteReplace memtun 100.64.0.0/24", "TenantFirewallSet"}));
  // The manager remembers the routes it installed; the same two are deleted again by Stop.
  EXPECT_EQ(m.systemRoutes(), (std::vector<std::string>{"10.1.0.0/16", "100.64.0.0/24"}));
  ASSERT_EQ(h.ctl->firewallSets.size(), 1u);
  // The firewall rule names the bare tunnel address, without the /24 of the interface.
  EXPECT_EQ(h.ctl->firewallSets[0][0].Local, IP("100.64.0.2"));
  EXPECT_TRUE(base::testing::LoggedExactly(log, "[TUN] Configured tenant firewall access on memtun for 1 tunnel address(es)"));
  // The missing stack costs only a warning: the start goes on and brings the device up.
  EXPECT_TRUE(base::testing::LoggedExactly(log, "Warning: hybrid virtstack creation failed: could not create virtstack: no stack in unit tests"));
  EXPECT_TRUE(base::testing::LoggedExactly(log, "WireGuard device up. Peer endpoint: 198.18.0.1:51820, Listen port: 0"));
  EXPECT_EQ(h.exit->stops, 0);
  // Handshake and data to the hub.
  EXPECT_TRUE(h.MemberToHub());

  // A second Start changes nothing.
  EXPECT_FALSE(m.Start());
  // One TUN in total shows that the second call returned before it built anything.
  EXPECT_EQ(h.tuns.size(), 1u);

  ASSERT_FALSE(m.Stop());
  EXPECT_FALSE(m.IsRunning());
  EXPECT_EQ(m.HealthCheck().Text(), "off");
  EXPECT_THAT(h.ctl->Calls(), Contains("RouteDel memtun 10.1.0.0/16"));
  EXPECT_THAT(h.ctl->Calls(), Contains("RouteDel memtun 100.64.0.0/24"));
  EXPECT_THAT(h.ctl->Calls(), Contains("TenantFirewallClear"));
  EXPECT_TRUE(m.systemRoutes().empty());
  // At least one close is required, and more than one is accepted.
  EXPECT_GE(h.LastTUN()->closes.load(), 1);
  // Stop closes the engine but keeps it reachable through engine(), so callers after a stop meet a
  // closed engine and not a null one.
  EXPECT_TRUE(m.engine()->IsClosed());
  EXPECT_EQ(h.exit->stops, 1);
  EXPECT_TRUE(base::testing::LoggedExactly(log, "Stopped device"));

  // Stop when stopped: quiet.
  const size_t lines = log.Messages().size();
  EXPECT_FALSE(m.Stop());
  EXPECT_EQ(log.Messages().size(), lines);

  // A new start builds a new TUN and engine; the fitted MTU is the ceiling.
  h.link = {1500, false};
  ASSERT_FALSE(m.Start());
  EXPECT_EQ(h.tuns.size(), 2u);
  // A 1500-byte link would fit 1500 - 60 = 1440, but the first start stored 1340 in the
  // configuration and a later start does not raise it.
  EXPECT_EQ(h.cfg->Interface.MTU, 1340);
  EXPECT_FALSE(m.engine()->IsClosed());
  EXPECT_FALSE(m.Stop());
}

// Breaks the start at successive steps and checks that the step's error comes back without key
// text, and that whatever had been opened by then is closed.
TEST(ManagerStart, FailuresLeaveNothingOpen) {
  // error is null where only the failure itself is checked, not its wording. engineBuilt says
  // whether the start got far enough to have an engine that needs closing.
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    const char* error;
    bool engineBuilt;
  };
  // Binds that occupy a port for the length of one case. They live outside the setup function,
  // because the port must still be taken when Start runs.
  std::vector<std::shared_ptr<wgt::MemBind>> blockers;
  // Only the TUN failure comes before the engine exists. The key and endpoint errors appear while
  // the engine is being configured, and the last case fails when it opens its port.
  const std::vector<Case> cases = {
      {"tun", [](Harness& h) { h.tunFailure = base::Error::New("no tun"); },
       "create tun: create native TUN device: no tun", false},
      {"private key", [](Harness& h) { h.cfg->PrivateKey = "!!"; },
       "invalid private key: illegal base64 data at input byte 0", true},
      {"short private key",
       [](Harness& h) { h.cfg->PrivateKey = base::Base64Encode(std::string(31, 'k')); }, nullptr, true},
      {"hub name", [](Harness& h) { h.cfg->Server.Endpoint = "nowhere.test"; },
       "resolve endpoint \"nowhere.test\": no such host", true},
      {"hub key", [](Harness& h) { h.cfg->Server.PublicKey = "%%"; },
       "invalid public key: illegal base64 data at input byte 0", true},
      {"engine up",
       [&](Harness& h) {
         // The port is taken on the in-memory network, not on the host.
         uint16_t port = 0;
         // The host picks a free port number and the socket is closed at once, so the number is
         // free on the host but about to be taken on the in-memory network.
         base::CloseSocket(base::testing::BindAnyUDP(port));
         auto b = std::make_shared<wgt::MemBind>(&h.net, IP("198.18.0.2"));
         ASSERT_TRUE(b->Open(port));
         blockers.push_back(b);
         h.cfg->Interface.ListenPort = port;
       },
       "device up: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    const std::string privateKey = h.cfg->PrivateKey;
    auto err = h.Manager().Start();
    ASSERT_TRUE(err);
    if (c.error) {
      EXPECT_THAT(err.Text(), HasSubstr(c.error));
    }
    // No key text in any error.
    EXPECT_THAT(err.Text(), Not(HasSubstr(privateKey)));
    // The hex form is checked only if the key decodes: "!!" does not, while the 31-byte key does.
    // An empty string is left out because it is a substring of any text.
    if (auto hex = wgd::base64ToHex(privateKey); hex && !hex->empty()) {
      EXPECT_THAT(err.Text(), Not(HasSubstr(*hex)));
    }
    EXPECT_FALSE(h.Manager().IsRunning());
    if (c.engineBuilt) {
      // Engine closed (its tasks joined), TUN closed, bind off the network.
      EXPECT_TRUE(h.Manager().engine()->IsClosed());
      EXPECT_GE(h.LastTUN()->closes.load(), 1);
      // The engines register in this table under its mutex, so it is read under the same one.
      std::lock_guard l(h.net.mu_);
      // The bind made last belongs to this manager; if it were still registered, its port would
      // stay taken.
      for (const auto& [addr, b] : h.net.binds_) EXPECT_NE(b, h.binds.back().get()) << addr;
    } else {
      EXPECT_EQ(h.Manager().engine(), nullptr);
    }
    base::LogCapture log;
    // Stop after a failed start finds nothing running, returns no error and logs nothing.
    EXPECT_FALSE(h.Manager().Stop());
    EXPECT_TRUE(log.Messages().empty());
    // The blockers sit on this case's network, so they are closed before the harness goes out of
    // scope.
    for (auto& b : blockers) b->Close();
    blockers.clear();
  }
}

// Checks the settings that reach the engine by reading them back with IpcGet after a start.
TEST(ManagerStart, EngineText) {
  // has and hasNot are substrings of the engine's text; each entry of logs must match a whole log
  // line.
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::vector<std::string> has, hasNot;
    std::vector<std::string> logs;
  };
  // An empty prefix list stands for everything, in both address families. An IPv6 endpoint gets
  // brackets so that its port can be told apart, and a hub given by name reaches the engine as an
  // address.
  const std::vector<Case> cases = {
      {"no allowed IPs", [](Harness& h) { h.cfg->Server.AllowedIPs = std::vector<std::string>{}; },
       {"allowed_ip=0.0.0.0/0", "allowed_ip=::/0", "persistent_keepalive_interval=20"}, {}, {}},
      {"IPv6 hub", [](Harness& h) { h.cfg->Server.Endpoint = "fd00::1"; }, {"endpoint=[fd00::1]:51820"}, {}, {}},
      {"hub by name", [](Harness& h) { h.cfg->Server.Endpoint = "hub.test"; }, {"endpoint=198.18.0.1:51820"}, {},
       {"Resolved endpoint hub.test -> 198.18.0.1"}},
      {"no hub key", [](Harness& h) { h.cfg->Server.PublicKey.clear(); }, {}, {"public_key="},
       {"WARNING: No peers configured in WireGuard device!"}},
      // Blanks around the hub key pass the configuration's check, so the
      // tunnel reads the key the same way.
      {"hub key in blanks", [](Harness& h) { h.cfg->Server.PublicKey = " \t" + h.cfg->Server.PublicKey + " "; },
       {"public_key=", "persistent_keepalive_interval=20"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    // The engine's state is logged only in verbose mode, and that is the line the key checks below
    // are about.
    h.cfg->Verbose = true;
    base::LogCapture log;
    ASSERT_FALSE(h.Manager().Start());
    auto text = h.Manager().engine()->IpcGet();
    ASSERT_TRUE(text);
    for (const auto& s : c.has) EXPECT_THAT(*text, HasSubstr(s));
    // The engine holds the configuration's key.
    EXPECT_THAT(*text, HasSubstr("private_key=" + h.memberKey.Hex() + "\n"));
    for (const auto& s : c.hasNot) EXPECT_THAT(*text, Not(HasSubstr(s)));
    for (const auto& s : c.logs) EXPECT_TRUE(base::testing::LoggedExactly(log, s)) << s;
    // The verbose state line leaves the keys out.
    for (const auto& line : log.Messages()) {
      EXPECT_THAT(line, Not(HasSubstr("private_key=")));
      EXPECT_THAT(line, Not(HasSubstr("preshared_key=")));
      EXPECT_THAT(line, Not(HasSubstr(h.cfg->PrivateKey)));
    }
    // Proves that the state line was written; without it the checks for absent keys would pass on
    // a log that never held the state.
    EXPECT_TRUE(log.Contains("IPC state:\n"));
  }
}

TEST(ManagerStart, BusyListenPortFallsBackToAnyPort) {
  Harness h;
  uint16_t port = 0;
  // A real socket on the host, held to the end of the test, because the probe for a free port
  // looks at the host and not at the in-memory network.
  const base::OwnedSocket s(base::testing::BindAnyUDP(port));
  ASSERT_TRUE(s.ok());
  h.cfg->Interface.ListenPort = port;
  base::LogCapture log;
  ASSERT_FALSE(h.Manager().Start());
  // The fallback is written back to the configuration as 0, so the port that was asked for is no
  // longer in it.
  EXPECT_EQ(h.cfg->Interface.ListenPort, 0);
  EXPECT_TRUE(base::testing::LoggedExactly(log, "Port " + std::to_string(port) + " in use, using random port"));
  EXPECT_TRUE(base::testing::LoggedExactly(log, "WireGuard device up. Peer endpoint: 198.18.0.1:51820, Listen port: 0"));
}

// Checks that a mapped address travels from the mapper to the peer-to-peer client, that Stop ends
// the mapper, and that no mapper is built when mapping is switched off.
TEST(ManagerStart, PortMapperFeedsTheClientAndStopsWithTheTunnel) {
  Harness h;
  // Reports one mapping, holds on until its context is cancelled, then reports an empty address to
  // withdraw it.
  struct Mapper : PortMapper {
    std::function<void(const base::netip::AddrPort&)> cb;
    void Run(const base::Context& ctx) override {
      cb(*base::netip::ParseAddrPort("203.0.113.7:40000"));
      ctx.Done().Wait();  // until Stop cancels
      cb(base::netip::AddrPort());
    }
  };
  std::atomic<int> built{0};
  h.opts.portMapper = [&](uint16_t port, std::function<void(const base::netip::AddrPort&)> cb) {
    // The configured port may be 0 for any port, but the mapper needs the number the engine really
    // listens on.
    EXPECT_NE(port, 0);
    ++built;
    auto m = std::make_unique<Mapper>();
    m->cb = std::move(cb);
    return std::unique_ptr<PortMapper>(std::move(m));
  };
  ASSERT_FALSE(h.Manager().Start());
  // The mapper runs beside Start, so its report may arrive after Start has returned.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(h.p2p->mu);
    return !h.p2p->extra.empty();
  }));
  // Run waits for its context, so Stop has to cancel it before the mapper can end.
  EXPECT_FALSE(h.Manager().Stop());
  std::lock_guard l(h.p2p->mu);
  // The first entry is the mapping alone; what the mapper reports on its way out comes as a later
  // call.
  EXPECT_EQ(h.p2p->extra[0], std::vector<base::netip::AddrPort>{*base::netip::ParseAddrPort("203.0.113.7:40000")});
  EXPECT_EQ(built.load(), 1);

  Harness off;
  off.cfg->DisablePortMapping = true;
  // The same factory is used again, so a mapper built in spite of the switch would raise the
  // shared counter to 2.
  off.opts.portMapper = h.opts.portMapper;
  ASSERT_FALSE(off.Manager().Start());
  EXPECT_FALSE(off.Manager().Stop());
  EXPECT_EQ(built.load(), 1);
}

// The hub sends its relay-only set as soon as the engine is up, which can be
// before the peer-to-peer client exists: the set is in force from the
// client's first attempt, and the pinned member is never asked for.
TEST(ManagerStart, RelayOnlySetOfTheStartWindowHoldsForTheClient) {
  Harness h;
  std::mutex mu;
  std::vector<uint32_t> punchTargets;
  std::shared_ptr<wgd::P2PClientImpl> client;
  // Uses the real client with its outside contacts replaced: control messages are decoded and
  // recorded, UDP is discarded, and there are no local interfaces or source addresses. What it
  // decides to ask for is then all there is to see.
  h.opts.p2pClient = [&](wgd::Device& d, const std::optional<wgd::NoisePublicKey>& key) {
    wgd::P2PClientOptions o;
    o.sendControl = [&](const wgd::PeerPtr&, const std::vector<uint8_t>& b) {
      auto m = wgd::DecodeP2PMessage(b);
      std::lock_guard l(mu);
      if (m && m->Subtype == wgd::P2PSubtypePunchRequest) punchTargets.push_back(m->TargetID);
    };
    o.sendUDP = [](const wg::conn::EndpointPtr&, std::span<const uint8_t>) {};
    o.interfaces = [] { return std::vector<wgd::p2pLocalInterface>{}; };
    o.routeSource = [](bool) { return base::netip::Addr(); };
    client = std::make_shared<wgd::P2PClientImpl>(d, key, o);
    return std::shared_ptr<wgd::P2PClient>(client);
  };
  // One chunk, no deny entries, one relay-only entry: 100.64.0.9.
  const std::vector<uint8_t> pin = {12, 1, 3, 1, 0, 0, 1, 0, 4, 100, 64, 0, 9};
  // Records whether the hook really ran between the engine coming up and the client being
  // attached. If the order of steps in Start changed, the test would stop at the check below and
  // not pass for the wrong reason.
  bool inWindow = false;
  // The firewall call serves as the foothold inside Start: by then the engine is up and the client
  // is not yet there, so the hub's message is handed to the dispatch at exactly that moment.
  h.ctl->onTenantFirewallSet = [&] {
    auto engine = h.Manager().engine();
    inWindow = engine && engine->IsUp() && engine->P2P() == nullptr;
    h.Manager().handleTUNControl(h.HubPeerInManager(), pin);
  };
  ASSERT_FALSE(h.Manager().Start());
  ASSERT_TRUE(inWindow);
  ASSERT_TRUE(client);
  // Each member gets a new key, a local and an observed address, and is marked as capable of
  // direct links, so nothing but the relay-only set can hold an attempt back.
  auto entry = [](uint32_t id, std::array<uint8_t, 4> ip) {
    wgd::PeerListEntry e;
    e.ID = id;
    e.PublicKey = wgd::newPrivateKey()->PublicKey();
    e.LocalAddr = *base::netip::ParseAddrPort("192.168.7.2:51820");
    e.ObservedAddr = *base::netip::ParseAddrPort("203.0.113.9:40000");
    e.P2PCapable = 1;
    e.AssignedIP = ip;
    return e;
  };
  wgd::P2PMessage list;
  list.Subtype = wgd::P2PSubtypePeerList;
  const std::vector<wgd::PeerListEntry> members = {entry(5, {100, 64, 0, 9}), entry(6, {100, 64, 0, 10})};
  list.Payload = wgd::EncodeP2PPeerList(members);
  client->HandleMessage(list);
  // Traffic to both: the unpinned member is asked for, the pinned one never.
  EXPECT_FALSE(client->tryP2PByID(5));
  // The pinned address is observed first, so a request for it would have been started before the
  // one the test waits for.
  for (std::array<uint8_t, 4> dst : {std::array<uint8_t, 4>{100, 64, 0, 9}, std::array<uint8_t, 4>{100, 64, 0, 10}}) {
    client->ObserveDestination(dst);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !punchTargets.empty();
  }));
  // Stop comes before the final look, so that no further request is added. The mutex is taken only
  // afterwards, because the client's send function takes it too.
  EXPECT_FALSE(h.Manager().Stop());
  std::lock_guard l(mu);
  EXPECT_EQ(punchTargets, std::vector<uint32_t>{6});
}

TEST(ManagerKeys, PublicKeyAndKeyTexts) {
  Harness h;
  EXPECT_EQ(h.Manager().GetPublicKey(), B64(h.memberKey.PublicKey()));
  h.cfg->PrivateKey.clear();
  std::array<uint8_t, 32> zero{}, pk{};
  wg::crypto::X25519Base(pk, zero);
  EXPECT_EQ(h.Manager().GetPublicKey(), base::Base64Encode(pk));
  // Each byte becomes two lower-case digits, so the leading zero byte is kept as 00.
  EXPECT_EQ(*wgd::base64ToHex("AAEC/w=="), "000102ff");
}

// The function returns the MTU of the interface that leads to the address, and whether the address
// is IPv6. A pair with 0 means that no link was found.
TEST(HubLink, MTUOfTheInterfaceTowardsTheHub) {
  // The expected value is read from the running system, since the loopback MTU is a setting and
  // can differ between machines.
  auto lo = base::ReadFile("/sys/class/net/lo/mtu");
  ASSERT_TRUE(lo);
  const int mtu = std::atoi(lo->c_str());
  EXPECT_EQ(hubLinkMTU("127.0.0.1", 0), (std::pair<int, bool>{mtu, false}));
  EXPECT_EQ(hubLinkMTU("127.0.0.1:7000", 51820), (std::pair<int, bool>{mtu, false}));
  EXPECT_EQ(hubLinkMTU("", 51820), (std::pair<int, bool>{0, false}));
  // A port above 65535 makes the whole endpoint unusable.
  EXPECT_EQ(hubLinkMTU("127.0.0.1:99999", 0), (std::pair<int, bool>{0, false}));
  // A host without IPv6 has no route to ::1, so the bracketed form is checked only where the plain
  // one works.
  if (hubLinkMTU("::1", 51820).first > 0) {
    EXPECT_EQ(hubLinkMTU("[::1]:51820", 0), (std::pair<int, bool>{mtu, true}));
  }
}

// A rule pairs one local tunnel address with the allowed prefixes of the same family.
TEST(TenantRules, FromAddressesAndAllowedIPs) {
  const auto two = std::vector<base::netip::Prefix>{Pfx("10.200.0.5/16"), Pfx("fd00:1::5/64")};
  // The IPv6 address gets no rule here, because no IPv6 prefix is allowed.
  auto r = tenantFirewallRules("norvale0", two, {"10.200.0.0/16"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Local, IP("10.200.0.5"));
  EXPECT_EQ(r[0].Remote, std::vector<base::netip::Prefix>{Pfx("10.200.0.0/16")});
  // Default prefixes would open the interface to everyone, so they yield no rule at all.
  EXPECT_TRUE(tenantFirewallRules("norvale0", two, {"0.0.0.0/0", "::/0"}).empty());
  r = tenantFirewallRules("norvale0", two, {"224.0.0.0/4", "0.0.0.0/8", " 10.200.7.9/16 ", "fd00:1::/64", "junk"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Remote, std::vector<base::netip::Prefix>{Pfx("10.200.0.0/16")});
  EXPECT_EQ(r[1].Local, IP("fd00:1::5"));
}

// ---- Dispatch --------------------------------------------------------------

struct DispatchFixture : ::testing::Test {
  Harness h;
  std::unique_ptr<wgt::Engine> other;  // a second engine peer, not the hub
  wgd::PeerPtr hubPeer, otherPeer;

  // Both directions have to be set up by hand for the second peer: the manager's engine learns its
  // key, address and port, and the peer's engine learns the member's.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(h.StartAndJoinHub());
    other = std::make_unique<wgt::Engine>(std::make_shared<wgt::MemBind>(&h.net, IP("198.18.0.3")), nullptr);
    ASSERT_FALSE(other->dev->Up());
    // WireGuard accepts a packet from a peer only if its inner source lies in that peer's allowed
    // prefixes, so later test packets from this peer carry 100.64.0.9.
    ASSERT_FALSE(h.Manager().engine()->IpcSet("public_key=" + other->dev->PublicKey().Hex() +
                                              "\nallowed_ip=100.64.0.9/32\nendpoint=198.18.0.3:" +
                                              std::to_string(other->dev->ListenPort()) + "\n"));
    other->peer = *other->dev->NewPeer(h.memberKey.PublicKey());
    other->peer->Start();
    wgt::Pair::allow(*other, "100.64.0.0/24");
    wgt::Pair::point(*other, "198.18.0.2", h.Manager().engine()->ListenPort());
    hubPeer = h.HubPeerInManager();
    otherPeer = h.Manager().engine()->LookupPeer(other->dev->PublicKey());
    ASSERT_TRUE(hubPeer && otherPeer);
  }
  // The peer references are dropped before the manager whose engine they belong to, and the
  // manager goes before the second engine it talks to.
  void TearDown() override {
    hubPeer.reset();
    otherPeer.reset();
    h.mgr.reset();
    other.reset();
  }
};

// Sends each payload twice, first as the hub and then as the second peer, and compares the exact
// log lines.
TEST_F(DispatchFixture, HubOnlyRuleForEveryAction) {
  wgd::NoisePublicKey exitKey;
  exitKey.b.fill(0x42);
  // Makes the key of 0x42 bytes a known exit peer; a key of 0x43 bytes stays unknown.
  h.exit->byKey[exitKey.Hex()] = "100.64.0.7";
  const std::string hubName = hubPeer->String(), otherName = otherPeer->String();
  // Builds an action byte followed by keyLen equal bytes, so a key that is one byte short is easy
  // to make.
  auto withKey = [](uint8_t a, uint8_t fill, size_t keyLen) {
    std::vector<uint8_t> p{a};
    p.insert(p.end(), keyLen, fill);
    return p;
  };
  struct Case {
    std::vector<uint8_t> payload;
    std::string fromHub;  // line logged for the hub's message ("" = none)
  };
  // Actions 10 and 11 are missing because they follow another rule and are sent separately below.
  // The length of 1 reported for action 8 counts the action byte itself, and an unknown exit peer
  // is logged by the first four bytes of its key.
  const std::vector<Case> cases = {
      {{0}, "[TUN] Coordinator revoked exit-node routing"},
      {withKey(1, 0x42, 32), ""},
      {withKey(1, 0x43, 32), "[TUN] Coordinator assigned unknown exit peer 43434343"},
      {withKey(1, 0x42, 31),
       "[TUN] Invalid use-exit-node-routing message from " + hubName + ": payload too short for peer-targeted action"},
      {{2}, "[TUN] Ignoring coordinator enable-exit-node-sharing: exit-node sharing is controlled locally"},
      {{3}, "[TUN] Ignoring unsupported TUN control action 3 (request-exit-node-routing) from " + hubName},
      {{4, 1}, "[TUN] Ignoring unsupported TUN control action 4 (set-exit-node-offer) from " + hubName},
      {{5}, "[TUN] Ignoring coordinator disable-exit-node-sharing: exit-node sharing is controlled locally"},
      {{6}, "[TUN] Ignoring unsupported TUN control action 6 (set-local-access-routes) from " + hubName},
      {{7}, "[TUN] Invalid local-access route update: local-access update payload too short"},
      {{8}, "[TUN] Invalid local-access route removal: invalid local-access removal length: 1"},
      {{9}, "[TUN] Invalid local-access route snapshot: invalid local-access snapshot header"},
      {{12, 1, 3, 0, 0, 0}, ""},
      {{13}, "[TUN] Ignoring unsupported TUN control action 13 (unknown(13)) from " + hubName},
      {{255}, "[TUN] Ignoring unsupported TUN control action 255 (unknown(255)) from " + hubName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.payload[0]));
    const uint8_t a = c.payload[0];
    // The actions that only the hub may send. The rest get the "unsupported" line whoever sends
    // them, so a new hub-only action has to be added here as well.
    const bool hubOnly = a == 0 || a == 1 || a == 2 || a == 5 || a == 7 || a == 8 || a == 9 || a == 12;
    {
      base::LogCapture log;
      h.Manager().handleTUNControl(hubPeer, c.payload);
      if (c.fromHub.empty()) {
        EXPECT_TRUE(log.Messages().empty()) << log.Messages()[0];
      } else {
        EXPECT_THAT(log.Messages(), ElementsAre(c.fromHub));
      }
    }
    {
      base::LogCapture log;
      h.Manager().handleTUNControl(otherPeer, c.payload);
      // The sender is checked before the payload: a bare 7, which is malformed when the hub sends
      // it, yields just the refusal here.
      if (hubOnly) {
        EXPECT_THAT(log.Messages(), ElementsAre("[TUN] Ignoring unauthorized " + TUNControlActionString(a) +
                                                " message from " + otherName));
      } else {
        EXPECT_THAT(log.Messages(),
                    ElementsAre(base::Sprintf("[TUN] Ignoring unsupported TUN control action %d (%s) from %s", a,
                                              TUNControlActionString(a), otherName)));
      }
    }
  }
  // Only the hub's messages acted: one clear, one use of the known exit peer.
  EXPECT_EQ(h.exit->clears, 1);
  // Of the three messages with action 1 from the hub, only the one with the full, known key led to
  // a use, and none from the other peer did.
  EXPECT_EQ(h.exit->used, std::vector<std::string>{"100.64.0.7"});
  // Member-to-member exit messages reach the exit engine from anyone.
  h.Manager().handleTUNControl(otherPeer, std::vector<uint8_t>{10, 1});
  h.Manager().handleTUNControl(hubPeer, std::vector<uint8_t>{11, 3});
  ASSERT_EQ(h.exit->controls.size(), 2u);
  EXPECT_EQ(h.exit->controls[0].first, 10);
  // The exit engine receives the whole payload, action byte included, next to the action as a
  // separate value.
  EXPECT_EQ(h.exit->controls[1].second, (std::vector<uint8_t>{11, 3}));
  // Empty payloads and a hub key that does not decode.
  base::LogCapture log;
  h.Manager().handleTUNControl(hubPeer, {});
  EXPECT_TRUE(log.Messages().empty());
  h.cfg->Server.PublicKey = "bm90IGEga2V5";
  // Without a usable hub key no peer passes as the hub, so even the real hub's message is refused.
  h.Manager().handleTUNControl(hubPeer, std::vector<uint8_t>{0});
  EXPECT_THAT(log.Messages(), ElementsAre("[TUN] Ignoring unauthorized revoke-exit-node-routing message from " + hubName));
}

// Repeats the deny set with real packets: messages go through the tunnel, and the result is judged
// by what reaches the member's TUN.
TEST_F(DispatchFixture, MessagesThroughTheTunnelAndTheDenySetForReal) {
  ASSERT_TRUE(h.MemberToHub());
  // The other peer's packets arrive until the hub's deny set names it.
  auto fromOther = [&] {
    // Arrival is measured as growth of the list of written packets, so packets from earlier steps
    // do not count.
    const size_t before = h.LastTUN()->Written().size();
    other->tun->Inject(wgt::IPv4Packet("100.64.0.9", "100.64.0.2", 30, 0x99));
    // This wait has its own limit of 2 s, since it is also used where no packet may arrive and
    // then runs to its end.
    return Eventually([&] { return h.LastTUN()->Written().size() > before; }, std::chrono::milliseconds(2000));
  };
  auto fromHub = [&] {
    const size_t before = h.LastTUN()->Written().size();
    h.hub->tun->Inject(wgt::IPv4Packet("100.64.0.1", "100.64.0.2", 30, 0x11));
    return Eventually([&] { return h.LastTUN()->Written().size() > before; });
  };
  ASSERT_TRUE(fromOther());
  ASSERT_TRUE(fromHub());

  // The same deny frame from the other peer is refused; from the hub it applies.
  const std::vector<uint8_t> deny = {12, 1, 3, 1, 1, 0, 4, 100, 64, 0, 9};
  base::LogCapture log;
  other->peer->SendTUNControl(deny);
  // Waiting for the refusal makes sure that the frame was handled before the next packet is sent.
  ASSERT_TRUE(Eventually([&] { return log.Contains("[TUN] Ignoring unauthorized apply-receiver-acl message"); }));
  ASSERT_TRUE(fromOther());
  h.hub->peer->SendTUNControl(deny);
  // The client's record of the set marks the moment at which the deny frame has been applied.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(h.p2p->mu);
    return !h.p2p->denied.empty();
  }));
  EXPECT_FALSE(fromOther());
  EXPECT_TRUE(fromHub());
  // An empty set from the hub lets the other peer in again.
  h.hub->peer->SendTUNControl(std::vector<uint8_t>{12, 1, 3, 2, 0, 0});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(h.p2p->mu);
    return h.p2p->denied.size() == 2;
  }));
  EXPECT_TRUE(fromOther());
}

// Calls applyReceiverACL directly to follow how chunks are assembled, when a set takes effect, and
// which errors leave the old one in place.
TEST_F(DispatchFixture, ReceiverACLChunkSets) {
  // Asks the engine itself whether it would drop the address: four bytes for IPv4, sixteen for
  // IPv6.
  auto denied = [&](const char* ip) {
    auto a = IP(ip);
    if (a.Is4()) {
      auto b = a.As4();
      return h.Manager().engine()->receiverACLDrop(otherPeer.get(), b);
    }
    return h.Manager().engine()->receiverACLDrop(otherPeer.get(), a.As16());
  };
  // Builds a frame: action 12, version 1, flags, generation, then a two-byte count with the low
  // byte first and the deny entries, and the same again for the relay-only entries. Flag 1 marks
  // the first chunk, 2 the last, and 3 a set that fits into one chunk.
  auto frame = [](uint8_t flags, uint8_t gen, std::vector<std::vector<uint8_t>> deny,
                  std::vector<std::vector<uint8_t>> relay = {}, bool relayCount = true) {
    std::vector<uint8_t> f{12, 1, flags, gen, static_cast<uint8_t>(deny.size()), 0};
    for (auto& e : deny) f.insert(f.end(), e.begin(), e.end());
    if (relayCount) {
      f.push_back(static_cast<uint8_t>(relay.size()));
      f.push_back(0);
      for (auto& e : relay) f.insert(f.end(), e.begin(), e.end());
    }
    return f;
  };
  // An entry is a family byte, 4 here, followed by the address bytes.
  const std::vector<uint8_t> e5 = {4, 10, 0, 0, 5}, e6 = {4, 10, 0, 0, 6}, e7 = {4, 10, 0, 0, 7};

  // One chunk that ends after its deny entries: empty relay-only list.
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(3, 1, {e5}, {}, false)));
  EXPECT_TRUE(denied("10.0.0.5"));
  EXPECT_FALSE(denied("10.0.0.6"));
  {
    std::lock_guard l(h.p2p->mu);
    // The client is given a relay-only list even when the frame has none, so an earlier list
    // cannot linger.
    ASSERT_EQ(h.p2p->pinned.size(), 1u);
    EXPECT_TRUE(h.p2p->pinned[0].empty());
    EXPECT_EQ(h.p2p->denied[0].size(), 1u);
  }

  // Three chunks in order; a stray middle chunk of another generation is ignored.
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(1, 7, {e6})));
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(0, 8, {e5})));
  // Has the generation of the open assembly, so its entry is added to the one from the first
  // chunk.
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(0, 7, {e7})));
  EXPECT_TRUE(denied("10.0.0.5"));  // the set in force until the last chunk
  EXPECT_FALSE(denied("10.0.0.6"));
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(2, 7, {}, {e5})));
  EXPECT_FALSE(denied("10.0.0.5"));
  EXPECT_TRUE(denied("10.0.0.6"));
  EXPECT_TRUE(denied("10.0.0.7"));
  {
    std::lock_guard l(h.p2p->mu);
    EXPECT_EQ(h.p2p->pinned.back().size(), 1u);
  }

  // A second first chunk restarts the assembly; a last chunk without one is dropped quietly.
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(1, 9, {e5})));
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(1, 9, {e7})));
  base::LogCapture log;
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(2, 9, {})));
  EXPECT_TRUE(denied("10.0.0.7"));
  EXPECT_FALSE(denied("10.0.0.5"));
  // The set before this closed the assembly, so a further last chunk of generation 9 has nothing
  // to complete and its entry is not applied.
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(2, 9, {e5})));
  EXPECT_FALSE(denied("10.0.0.5"));
  EXPECT_TRUE(log.Messages().empty());

  // A frame that does not decode keeps the set in force.
  h.Manager().handleTUNControl(hubPeer, frame(3, 1, {{5, 1, 2, 3, 4}}));
  // applyReceiverACL returns the decoding error, and the dispatch turns it into this log line.
  EXPECT_THAT(log.Messages(), ElementsAre("[TUN] Invalid receiver-ACL update (keeping previous set): bad family tag 5"));
  EXPECT_TRUE(denied("10.0.0.7"));

  // The exit node in use is cleared when denied; its IPv4-mapped form does not match.
  h.exit->useIP = "10.0.0.5";
  std::vector<uint8_t> mapped = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(3, 2, {mapped})));
  EXPECT_EQ(h.exit->clears, 0);
  EXPECT_FALSE(denied("10.0.0.5"));
  // Tells the recording client which direct tunnels to report as torn down; the number in the log
  // line comes from this list.
  h.p2p->tornDown = {IP("10.0.0.5")};
  ASSERT_FALSE(h.Manager().applyReceiverACL(frame(3, 3, {e5})));
  // Now the exit node's own address is denied, so the manager gives up the exit route once.
  EXPECT_EQ(h.exit->clears, 1);
  EXPECT_TRUE(log.Contains("[TUN] Receiver ACL: tore down 1 now-denied direct tunnel(s)"));

  // No usable hub key when a set completes: the set in force stays.
  h.cfg->Server.PublicKey = "AAAA";
  // Four base64 characters without padding are three bytes, hence the length in the error.
  auto e = h.Manager().applyReceiverACL(frame(3, 4, {}));
  EXPECT_EQ(e.Text(), "receiver-acl: server key unavailable: server key length 3");
  EXPECT_TRUE(denied("10.0.0.5"));
}

TEST(ReceiverACLFrame, DecodeErrors) {
  struct Case {
    std::vector<uint8_t> frame;
    const char* error;
  };
  // Announces one IPv6 entry but brings 15 address bytes where 16 are needed.
  std::vector<uint8_t> short6 = {12, 1, 3, 0, 1, 0, 6};
  short6.insert(short6.end(), 15, 0);
  // The header of six bytes is checked first, then the action and the version, then the entries. A
  // missing family byte gives "truncated entries", and a family byte with too few bytes behind it
  // gives "truncated address".
  const std::vector<Case> cases = {
      {{12, 1, 3, 0, 0}, "frame too short"},
      {{3, 1, 3, 0, 0, 0}, "wrong action byte 3"},
      {{12, 2, 3, 0, 0, 0}, "unsupported version 2"},
      {{12, 1, 3, 0, 2, 0, 4, 1, 2, 3, 4}, "truncated entries"},
      {{12, 1, 3, 0, 1, 0, 5, 1, 2, 3, 4}, "bad family tag 5"},
      {short6, "truncated address"},
      {{12, 1, 3, 0, 0, 0, 1, 0}, "truncated entries"},  // relay count 1, nothing after
      {{12, 1, 3, 0, 0, 0, 1, 0, 4, 1}, "truncated address"},
  };
  for (const auto& c : cases) {
    auto f = decodeReceiverACLFrame(c.frame);
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(f.error().Text(), c.error);
  }
  // A single byte after the deny entries is not read.
  auto f = decodeReceiverACLFrame(std::vector<uint8_t>{12, 1, 2, 9, 1, 0, 4, 10, 0, 0, 5, 7});
  ASSERT_TRUE(f);
  // The decoded entry holds the address alone; its length tells the family, so the tag is dropped.
  EXPECT_EQ(f->set.deny, (std::vector<std::vector<uint8_t>>{{10, 0, 0, 5}}));
  EXPECT_TRUE(f->set.relay.empty());
  EXPECT_EQ(f->flags, 2);
  EXPECT_EQ(f->generation, 9);
}

// ---- Sending ------------------------------------------------------------------

TEST_F(DispatchFixture, SendingAndTheNUSPHook) {
  // Sets up the session first, so the messages below have a working tunnel.
  ASSERT_TRUE(h.MemberToHub());
  std::mutex mu;
  std::vector<std::string> got;
  // The hub's engine calls the hooks from its own tasks, so the list they share is guarded by the
  // mutex.
  h.hub->dev->tunControlHandler = [&](const wgd::PeerPtr&, std::span<const uint8_t> b) {
    std::lock_guard l(mu);
    got.push_back("tun " + base::HexEncode(b));
  };
  h.hub->dev->nuspHandler = [&](const wgd::PeerPtr&, std::span<const uint8_t> b) {
    std::lock_guard l(mu);
    got.push_back("nusp " + base::HexEncode(b.subspan(0, 3)));
  };
  const std::string hubKey = h.cfg->Server.PublicKey;
  EXPECT_FALSE(h.Manager().SendTUNControl(hubKey, std::vector<uint8_t>{4, 1}));
  EXPECT_FALSE(h.Manager().SendNUSPToServer(std::vector<uint8_t>{0xa, 0xb, 0xc}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return got.size() == 2;
  }));
  // The two messages are separate packets, so either may arrive first.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("tun 0401", "nusp 0a0b0c"));

  // NUSP from the hub reaches the hook set with SetNUSPHandler.
  std::atomic<int> calls{0};
  h.Manager().SetNUSPHandler([&](const wgd::PeerPtr& p, std::span<const uint8_t>) {
    EXPECT_EQ(p->handshake.remoteStatic, h.hub->dev->PublicKey());
    ++calls;
  });
  // 3000 bytes in pieces of at most 1200 need at least three packets, yet the handler must run
  // once, with the message put together again.
  ASSERT_FALSE(h.hub->peer->SendNUSPFragmented(std::vector<uint8_t>(3000, 7), 1200));
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));

  struct Case {
    std::string key;
    std::string error;
  };
  // A key can fail in three ways: it is not base64, it has the wrong length, or it is well formed
  // but belongs to no peer. Both senders must report each of them alike.
  const std::vector<Case> cases = {
      {"%%", "invalid pubkey encoding: illegal base64 data at input byte 0"},
      {base::Base64Encode(std::string(31, 'x')), "invalid pubkey format/length: "},
      {base::Base64Encode(std::string(32, 'x')), "peer not found: " + base::Base64Encode(std::string(32, 'x'))},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(h.Manager().SendTUNControl(c.key, std::vector<uint8_t>{1}).Text(), HasSubstr(c.error));
    EXPECT_THAT(h.Manager().SendNUSP(c.key, std::vector<uint8_t>{1}).Text(), HasSubstr(c.error));
  }
  ASSERT_FALSE(h.Manager().Stop());
  // The engine still exists after Stop but has lost its peers, so the error differs from the
  // "device not started" of a manager that never ran.
  EXPECT_EQ(h.Manager().SendTUNControl(hubKey, std::vector<uint8_t>{1}).Text(), "peer not found: " + hubKey);
  h.cfg->Server.PublicKey.clear();
  EXPECT_EQ(h.Manager().SendNUSPToServer(std::vector<uint8_t>{1}).Text(), "server public key not configured");
}

TEST(ManagerSend, BeforeTheFirstStart) {
  Harness h;
  EXPECT_EQ(h.Manager().SendTUNControl(h.cfg->Server.PublicKey, std::vector<uint8_t>{1}).Text(), "device not started");
  EXPECT_EQ(h.Manager().HealthCheck().Text(), "off");
}

// ---- Peer status -----------------------------------------------------------------

TEST(PeerStatus, BeforeStartAndAfterStop) {
  Harness h;
  {
    base::LogCapture log;
    EXPECT_TRUE(h.Manager().GetDetailedPeers().empty());
    // Before the first start there is no engine to count with, so the statistics are an error and
    // not zeros.
    EXPECT_EQ(h.Manager().GetTransferStats().error().Text(), "device not started");
    EXPECT_FALSE(h.Manager().HasActiveHandshake());
    EXPECT_THAT(log.Messages(), ElementsAre("[WG] HasActiveHandshake: device not started"));
  }
  ASSERT_FALSE(h.Manager().Start());
  ASSERT_FALSE(h.Manager().Stop());
  base::LogCapture log;
  EXPECT_TRUE(h.Manager().GetDetailedPeers().empty());
  auto stats = h.Manager().GetTransferStats();
  // After a stop the closed engine can still be asked and has no peers left, so the totals are
  // zero without an error.
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_FALSE(h.Manager().IsServerConnected());
  // IsServerConnected asks HasActiveHandshake, which is why the line carries that name.
  EXPECT_THAT(log.Messages(), ElementsAre("[WG] HasActiveHandshake: no peers configured in WireGuard device"));
}

// Sets the time of the hub's last handshake by hand and checks both sides of the window's edge.
TEST(PeerStatus, HandshakeWindowOnTheInjectedClock) {
  Harness h;
  base::FakeClock clock;
  h.opts.clock = &clock;
  ASSERT_FALSE(h.Manager().Start());
  auto hub = h.HubPeerInManager();
  ASSERT_TRUE(hub);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  struct Case {
    int64_t age;
    bool active;
  };
  // The window is 8 minutes, or 480 s: an age of 479 s still counts and 480 s no longer does. The
  // -1 stands for a peer that never had a handshake, stored as 0.
  for (const Case c : {Case{479, true}, Case{480, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.age);
    hub->lastHandshakeNano.store(c.age < 0 ? 0 : (now - c.age) * 1'000'000'000);
    base::LogCapture log;
    EXPECT_EQ(h.Manager().HasActiveHandshake(), c.active);
    if (c.age == 480) {
      EXPECT_THAT(log.Messages(),
                  ElementsAre(base::Sprintf("[WG] HasActiveHandshake: peer handshake ts=%d age=8m0s (window=8m0s)", now - 480)));
    }
  }
  // The clock is declared after the harness and so destroyed before it. The peer reference is
  // dropped and the manager stopped here, while the clock still exists.
  hub.reset();
  EXPECT_FALSE(h.Manager().Stop());
}

// Merges two sources into one list: the engine's peers with their counters, and the client's
// discovered peers with their states and addresses.
TEST(PeerStatus, RowsFromEngineAndClient) {
  Harness h;
  ASSERT_FALSE(h.Manager().Start());
  auto engine = h.Manager().engine();
  auto key = [](uint8_t fill) {
    wgd::NoisePublicKey k;
    k.b.fill(fill);
    return k;
  };
  // Direct peers of the engine: 10.0.0.7 (trying), 10.0.0.10, and one without an address.
  ASSERT_FALSE(engine->IpcSet("public_key=" + key(0x70).Hex() + "\nendpoint=192.0.2.7:5000\nallowed_ip=10.0.0.7/32\n" +
                              "public_key=" + key(0xa0).Hex() + "\nallowed_ip=10.0.0.10/32\n" + "public_key=" +
                              key(0xb0).Hex() + "\nallowed_ip=10.9.0.0/16\n"));
  // The counters are written directly into the peers, so the expected numbers do not depend on
  // traffic.
  engine->LookupPeer(key(0x70))->rxBytes.store(50);
  h.HubPeerInManager()->rxBytes.store(100);
  h.HubPeerInManager()->lastHandshakeNano.store(int64_t{1700000000} * 1'000'000'000);
  {
    std::lock_guard l(h.p2p->mu);
    wgd::DiscoveredPeer trying;
    trying.PublicKey = key(0x70);
    trying.State = wgd::P2PState::Trying;
    trying.AssignedIP = IP("10.0.0.7");
    wgd::DiscoveredPeer only;
    only.PublicKey = key(0x90);
    only.State = wgd::P2PState::Failed;
    only.AssignedIP = IP("10.0.0.9");
    only.ObservedAddr = *base::netip::ParseAddrPort("203.0.113.9:41000");
    wgd::DiscoveredPeer noPort = only;
    noPort.PublicKey = key(0x91);
    noPort.AssignedIP = base::netip::Addr();
    noPort.ObservedAddr = *base::netip::ParseAddrPort("203.0.113.9:0");
    wgd::DiscoveredPeer hubToo;
    hubToo.PublicKey = h.hub->dev->PublicKey();
    h.p2p->discovered = {trying, only, noPort, hubToo};
    h.p2p->names[key(0x90).Hex()] = "nine";
  }
  auto rows = h.Manager().GetDetailedPeers();
  // The engine has four peers, the hub and three direct ones. The client lists four, but the hub
  // and 0x70 are in both, so 4 + 4 - 2 = 6 rows remain.
  ASSERT_EQ(rows.size(), 6u);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.AssignedIP + "|" + r.Hostname);
  // Addresses first in numeric order, then names, then by key.
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.7|", "10.0.0.9|nine", "10.0.0.10|", "|", "|", "|"}));
  // For a peer known to both sides the state comes from the client, while the endpoint and the
  // bytes come from the engine.
  EXPECT_EQ(rows[0].P2PState, "trying");
  EXPECT_EQ(rows[0].Endpoint, "192.0.2.7:5000");
  EXPECT_EQ(rows[0].RxBytes, 50u);
  // The engine does not know this peer, so its observed address is shown as the endpoint.
  EXPECT_EQ(rows[1].Endpoint, "203.0.113.9:41000");
  EXPECT_EQ(rows[1].P2PState, "failed");
  EXPECT_EQ(rows[1].LastHandshake, 0);
  // A direct peer of the engine that the client does not list counts as established.
  EXPECT_EQ(rows[2].P2PState, "established");
  // The three rows without an address sort by key: the hub's is random, so find it.
  int hubRows = 0;
  for (const auto& r : rows) {
    if (r.PublicKey == h.hub->dev->PublicKey().Hex()) {
      ++hubRows;
      EXPECT_FALSE(r.IsP2P);
      EXPECT_EQ(r.P2PState, "");
      EXPECT_EQ(r.AssignedIP, "");
      EXPECT_EQ(r.Endpoint, "198.18.0.1:51820");
      EXPECT_EQ(r.RxBytes, 100u);
      EXPECT_EQ(r.LastHandshake, 1700000000);
    }
    if (r.PublicKey == key(0x91).Hex()) {
      // An observed address with port 0 cannot be reached, so no endpoint is shown.
      EXPECT_EQ(r.Endpoint, "");
    }
  }
  EXPECT_EQ(hubRows, 1);
  // The first three rows have an address and the last three have none; a /16 prefix does not count
  // as a peer's address.
  EXPECT_TRUE(std::is_sorted(rows.begin() + 3, rows.end(),
                             [](const PeerInfo& a, const PeerInfo& b) { return a.PublicKey < b.PublicKey; }));
  auto stats = h.Manager().GetTransferStats();
  ASSERT_TRUE(stats);
  // The hub's 100 bytes and the direct peer's 50.
  EXPECT_EQ(stats->first, 150u);

  // The ordered JSON type keeps the fields as they were inserted, so the dump pins down their
  // order as well as their names.
  nlohmann::ordered_json j = controlapi::Encode(rows[0]);
  EXPECT_EQ(j.dump(), "{\"public_key\":\"" + key(0x70).Hex() +
                          "\",\"assigned_ip\":\"10.0.0.7\",\"hostname\":\"\",\"endpoint\":\"192.0.2.7:5000\","
                          "\"rx_bytes\":50,\"tx_bytes\":0,\"is_p2p\":true,\"p2p_state\":\"trying\",\"last_handshake\":0}");
  EXPECT_FALSE(h.Manager().Stop());
}

TEST(PeerStatus, SortOrder) {
  auto row = [](std::string ip, std::string name, std::string key) {
    PeerInfo p;
    p.AssignedIP = std::move(ip);
    p.Hostname = std::move(name);
    p.PublicKey = std::move(key);
    return p;
  };
  std::vector<PeerInfo> rows = {row("", "", "b"), row("fd00::1", "", "x"), row("", "", "a"), row("10.0.0.10", "", "y"),
                                row("", "zed", "c"), row("10.0.0.9", "", "z"), row("junk", "", "d")};
  std::sort(rows.begin(), rows.end(), peerInfoSortLess);
  std::vector<std::string> keys;
  for (auto& r : rows) keys.push_back(r.PublicKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "y", "x", "c", "d", "a", "b"}));
}

}  // namespace
}  // namespace rodiravo::device::testing
