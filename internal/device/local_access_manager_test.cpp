// The manager's local access against the in-memory hub: sharing this LAN
// through the forwarder layer, and other members' LANs as the hub peer's
// allowed IPs and OS routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/base/encoding.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/log.hpp"
#include "internal/base/log_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/manager_testing.hpp"

namespace rodiravo::device::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

// ---- frames as the hub sends them ----------------------------------------------

void appendRoutes(std::vector<uint8_t>& out, const Strings& routes) {
  for (const auto& r : routes) {
    const auto p = Pfx(r);
    out.push_back(static_cast<uint8_t>(p.Bits()));
    const auto a = p.Addr().As4();
    out.insert(out.end(), a.begin(), a.end());
  }
}

std::vector<uint8_t> update(uint8_t owner, const Strings& routes) {
  std::vector<uint8_t> p{7};
  p.insert(p.end(), 32, owner);
  p.push_back(static_cast<uint8_t>(routes.size()));
  appendRoutes(p, routes);
  return p;
}

std::vector<uint8_t> removal(uint8_t owner) {
  std::vector<uint8_t> p(33, owner);
  p[0] = 8;
  return p;
}

std::vector<uint8_t> snapshot(const std::vector<std::pair<uint8_t, Strings>>& owners) {
  std::vector<uint8_t> p{9, static_cast<uint8_t>(owners.size())};
  for (const auto& [owner, routes] : owners) {
    p.insert(p.end(), 32, owner);
    p.push_back(static_cast<uint8_t>(routes.size()));
    appendRoutes(p, routes);
  }
  return p;
}

// A manager joined to the hub, with a fixed host LAN and a recording forwarder.
class LocalAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    h.opts.discoverLAN = [this](const std::string&) -> base::Result<Strings> {
      std::lock_guard l(lanMu);
      if (lanError) return lanError;
      return lan;
    };
    h.opts.localAccessForwarder = [this](Device&) { return fwd; };
  }
  void start() {
    ASSERT_NO_FATAL_FAILURE(h.StartAndJoinHub());
    hubPeer = h.HubPeerInManager();
    ASSERT_TRUE(hubPeer);
  }
  void TearDown() override {
    hubPeer.reset();
    h.mgr.reset();
  }
  void fromHub(const std::vector<uint8_t>& payload) { h.Manager().handleTUNControl(hubPeer, payload); }
  // The hub peer's allowed IPs in the manager's engine, sorted.
  Strings hubAllowed() { return allowedOf(h.hub->dev->PublicKey().Hex()); }
  // Those of the peer with that key; "(no peer)" when the engine has none.
  Strings allowedOf(const std::string& keyHex) {
    auto text = h.Manager().engine()->IpcGet();
    EXPECT_TRUE(text);
    Strings out;
    bool in = false, seen = false;
    for (const auto& line : base::Split(text ? *text : "", "\n")) {
      if (base::HasPrefix(line, "public_key=")) {
        in = line == "public_key=" + keyHex;
        seen |= in;
      } else if (in && base::HasPrefix(line, "allowed_ip=")) {
        out.push_back(line.substr(11));
      }
    }
    std::sort(out.begin(), out.end());
    return seen ? out : Strings{"(no peer)"};
  }
  // The route commands since `from`.
  Strings routeCalls(size_t from = 0) {
    Strings out;
    auto calls = h.ctl->Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (base::HasPrefix(calls[i], "Route")) out.push_back(calls[i]);
    }
    return out;
  }

  Harness h;
  std::shared_ptr<recordingLocalAccessForwarder> fwd = std::make_shared<recordingLocalAccessForwarder>();
  std::mutex lanMu;
  Strings lan{"192.168.1.0/24"};
  base::Error lanError;
  wgd::PeerPtr hubPeer;
};

// ---- sharing this host's LAN -------------------------------------------------------

TEST_F(LocalAccess, SharingStartsOnceAndEndsWithDisableOrStop) {
  h.cfg->Server.AllowedIPs = Strings{"10.200.0.0/16"};
  ASSERT_NO_FATAL_FAILURE(start());
  Device& m = h.Manager();
  base::LogCapture log;
  auto routes = m.EnableLocalAccess();
  ASSERT_TRUE(routes) << routes.error().Text();
  EXPECT_EQ(*routes, Strings{"192.168.1.0/24"});
  EXPECT_TRUE(base::testing::LoggedExactly(log, "[LAN] Sharing [192.168.1.0/24] with the network through this host's sockets"));
  ASSERT_EQ(fwd->Calls().size(), 1u);
  const auto first = fwd->Calls()[0];
  EXPECT_TRUE(first.enable);
  EXPECT_EQ(first.tunName, "memtun");
  EXPECT_THAT(first.lan, ElementsAre(Pfx("192.168.1.0/24")));
  EXPECT_THAT(first.sources, ElementsAre(Pfx("10.200.0.0/16")));
  // Again while on: the same list, no second forwarder, and a changed LAN is not seen.
  lan = {"192.168.9.0/24"};
  EXPECT_EQ(*m.EnableLocalAccess(), Strings{"192.168.1.0/24"});
  EXPECT_EQ(fwd->Calls().size(), 1u);

  EXPECT_FALSE(m.DisableLocalAccess());
  EXPECT_FALSE(fwd->Running());
  EXPECT_FALSE(m.DisableLocalAccess());  // off already: nothing
  ASSERT_EQ(fwd->Calls().size(), 2u);
  EXPECT_THAT(fwd->Calls()[1].lan, ElementsAre(Pfx("192.168.1.0/24")));

  // Stop ends sharing; after Start a new enable builds a new forwarder.
  EXPECT_EQ(*m.EnableLocalAccess(), Strings{"192.168.9.0/24"});
  ASSERT_FALSE(m.Stop());
  ASSERT_EQ(fwd->Calls().size(), 4u);
  EXPECT_FALSE(fwd->Calls()[3].enable);
  EXPECT_THAT(fwd->Calls()[3].lan, ElementsAre(Pfx("192.168.9.0/24")));
  ASSERT_FALSE(m.Start());
  EXPECT_EQ(*m.EnableLocalAccess(), Strings{"192.168.9.0/24"});
  EXPECT_EQ(fwd->Calls().size(), 5u);
  EXPECT_TRUE(fwd->Running());
}

TEST_F(LocalAccess, RefusedSharingRecordsNothing) {
  struct Case {
    const char* name;
    Strings allowed, lan;
    base::Error lanError, forwarderError;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"only default routes", {"0.0.0.0/0", "::/0"}, {"192.168.1.0/24"}, {}, {}, "no private IPv4 overlay source range is configured"},
      {"public overlay", {"100.64.0.0/10"}, {"192.168.1.0/24"}, {}, {}, "no private IPv4 overlay source range is configured"},
      {"no LAN", {"10.200.0.0/16"}, {}, {}, {}, "no directly connected private IPv4 LAN subnet found"},
      {"discovery fails", {"10.200.0.0/16"}, {}, base::Error::New("list network interfaces: boom"), {},
       "list network interfaces: boom"},
      // The forwarder's own error, unchanged (its text is the forwarder's business).
      {"forwarder fails", {"10.200.0.0/16"}, {"192.168.1.0/24"}, {}, base::Error::New("no stack"), "no stack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<recordingLocalAccessForwarder>();
    if (c.forwarderError) f->FailEnable(c.forwarderError);
    auto cfg = std::make_shared<config::Config>(*h.cfg);
    cfg->Server.AllowedIPs = c.allowed;
    Options o = h.opts;
    o.discoverLAN = [&c](const std::string&) -> base::Result<Strings> {
      if (c.lanError) return c.lanError;
      return c.lan;
    };
    o.localAccessForwarder = [f](Device&) { return f; };
    Device m(cfg, o);
    base::LogCapture log;
    for (int i = 0; i < 2; ++i) {  // nothing recorded: the second try runs every step again
      auto r = m.EnableLocalAccess();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
    EXPECT_EQ(f->Calls().size(), c.forwarderError ? 2u : 0u);
    EXPECT_FALSE(m.DisableLocalAccess());
    EXPECT_EQ(f->Calls().size(), c.forwarderError ? 2u : 0u);  // never on: no disable
    EXPECT_THAT(log.Messages(), IsEmpty());
  }
}

TEST(LocalAccessHelpers, SourceRoutesAndOverlap) {
  // Wholly inside one private block only: 192.168.0.0/13 reaches into public space.
  EXPECT_EQ(localAccessSourceRoutes({"10.200.0.0/16", " 10.200.1.7/24 ", "192.168.0.0/13", "172.16.0.0/12", "0.0.0.0/0",
                                     "::/0", "100.64.0.0/10", "bogus", "10.200.0.0/16", "::ffff:10.1.0.0/112"}),
            (Strings{"10.200.0.0/16", "10.200.1.0/24", "172.16.0.0/12"}));
  EXPECT_THAT(localAccessSourceRoutes({"0.0.0.0/0"}), IsEmpty());

  struct Case {
    std::string route;
    Strings lans;
    bool overlaps;
  };
  const std::vector<Case> cases = {
      {"192.168.1.0/24", {"192.168.1.0/24"}, true},
      {"192.168.0.0/16", {"192.168.1.0/24"}, true},   // contains the LAN
      {"192.168.1.128/25", {"192.168.1.0/24"}, true},  // inside the LAN
      {"192.168.1.77/24", {"192.168.1.5/24"}, true},   // both sides masked
      {"192.168.2.0/24", {"192.168.1.0/24"}, false},
      {"10.0.0.0/8", {"bogus", "192.168.1.0/24", "10.9.9.0/24"}, true},
      {"bogus", {"192.168.1.0/24"}, false},
      {"192.168.1.0/24", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeOverlapsAny(c.route, c.lans), c.overlaps) << c.route;
  }
  EXPECT_THAT(*parsePrefixes({"192.168.1.7/24", "10.0.0.0/8"}), ElementsAre(Pfx("192.168.1.0/24"), Pfx("10.0.0.0/8")));
  EXPECT_THAT(parsePrefixes({"10.0.0.0/8", " 10.1.0.0/16"}).error().Text(),
              ::testing::StartsWith("local access route \" 10.1.0.0/16\": "));
}

// ---- other members' LANs ------------------------------------------------------------

TEST_F(LocalAccess, RoutesFollowUpdatesRemovalsAndSnapshots) {
  ASSERT_NO_FATAL_FAILURE(start());
  Device& m = h.Manager();
  size_t mark = h.ctl->Calls().size();

  // A's 192.168.1.0/24 is this host's LAN: the hub peer takes it, the OS does not.
  fromHub(update(0xa1, {"192.168.5.0/24", "192.168.1.0/24"}));
  EXPECT_EQ(hubAllowed(), (Strings{"100.64.0.0/24", "192.168.1.0/24", "192.168.5.0/24"}));
  EXPECT_EQ(routeCalls(mark), Strings{"RouteReplace memtun 192.168.5.0/24"});
  EXPECT_EQ(m.localAccessRoutes(), Strings{"192.168.5.0/24"});

  // B shares 192.168.5.0/24 too: one allowed IP, one route. C's /16 holds this LAN: no OS route.
  mark = h.ctl->Calls().size();
  fromHub(update(0xb2, {"192.168.5.0/24", "10.9.0.0/16"}));
  fromHub(update(0xc3, {"192.168.0.0/16"}));
  EXPECT_EQ(hubAllowed(),
            (Strings{"10.9.0.0/16", "100.64.0.0/24", "192.168.0.0/16", "192.168.1.0/24", "192.168.5.0/24"}));
  EXPECT_EQ(routeCalls(mark), Strings{"RouteReplace memtun 10.9.0.0/16"});
  EXPECT_EQ(m.localAccessRoutes(), (Strings{"10.9.0.0/16", "192.168.5.0/24"}));

  // Removing A keeps B's copy of 192.168.5.0/24.
  mark = h.ctl->Calls().size();
  fromHub(removal(0xa1));
  EXPECT_EQ(hubAllowed(), (Strings{"10.9.0.0/16", "100.64.0.0/24", "192.168.0.0/16", "192.168.5.0/24"}));
  EXPECT_THAT(routeCalls(mark), IsEmpty());

  // A snapshot replaces the map: what it leaves out goes.
  mark = h.ctl->Calls().size();
  fromHub(snapshot({{0xb2, {"10.9.0.0/16", "192.168.7.0/24"}}}));
  EXPECT_EQ(hubAllowed(), (Strings{"10.9.0.0/16", "100.64.0.0/24", "192.168.7.0/24"}));
  EXPECT_EQ(routeCalls(mark), (Strings{"RouteDel memtun 192.168.5.0/24", "RouteReplace memtun 192.168.7.0/24"}));

  // The same snapshot again runs no sync: an engine text set meanwhile stays.
  ASSERT_FALSE(m.engine()->IpcSet("public_key=" + h.hub->dev->PublicKey().Hex() +
                                  "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.0/24\n"));
  mark = h.ctl->Calls().size();
  fromHub(snapshot({{0xb2, {"10.9.0.0/16", "192.168.7.0/24"}}}));
  EXPECT_EQ(hubAllowed(), Strings{"100.64.0.0/24"});
  // The same routes in another order are a change.
  fromHub(snapshot({{0xb2, {"192.168.7.0/24", "10.9.0.0/16"}}}));
  EXPECT_EQ(hubAllowed(), (Strings{"10.9.0.0/16", "100.64.0.0/24", "192.168.7.0/24"}));
  EXPECT_THAT(routeCalls(mark), IsEmpty());

  // The last owner gone: only the configured allowed IPs, every route removed.
  mark = h.ctl->Calls().size();
  fromHub(removal(0xb2));
  EXPECT_EQ(hubAllowed(), Strings{"100.64.0.0/24"});
  EXPECT_EQ(routeCalls(mark), (Strings{"RouteDel memtun 10.9.0.0/16", "RouteDel memtun 192.168.7.0/24"}));
  EXPECT_THAT(m.localAccessRoutes(), IsEmpty());
  // The tunnel still carries traffic to the hub.
  EXPECT_TRUE(h.MemberToHub());
}

// While this device has a direct path to an owner, that owner's routes go
// to its direct peer (whose engine takes this device's packets from that
// peer only) and come back to the hub peer when the path goes; a route the
// owner stops sharing leaves the direct peer too.
TEST_F(LocalAccess, RoutesOfADirectOwnerGoToItsDirectPeer) {
  h.cfg->Server.AllowedIPs = Strings{"10.200.0.0/16"};
  h.cfg->Interface.Addresses = std::vector<base::netip::Prefix>{Pfx("10.200.0.2/16")};
  const std::string aKey = base::HexEncode(std::vector<uint8_t>(32, 0xa1));
  const std::string cKey = base::HexEncode(std::vector<uint8_t>(32, 0xc3));
  h.p2p->direct = {aKey, cKey};
  ASSERT_NO_FATAL_FAILURE(start());
  Device& m = h.Manager();
  // A's direct peer, as the peer-to-peer client leaves it; C (0xc3) has none.
  ASSERT_FALSE(m.engine()->IpcSet("public_key=" + aKey + "\nallowed_ip=10.200.0.9/32\n"));
  fromHub(update(0xa1, {"192.168.50.0/24", "192.168.51.0/24"}));
  fromHub(update(0xb2, {"192.168.51.0/24", "192.168.60.0/24"}));
  fromHub(update(0xc3, {"192.168.70.0/24"}));
  EXPECT_EQ(allowedOf(aKey), (Strings{"10.200.0.9/32", "192.168.50.0/24", "192.168.51.0/24"}));
  EXPECT_EQ(hubAllowed(), (Strings{"10.200.0.0/16", "192.168.60.0/24", "192.168.70.0/24"}));
  // A part of the overlay as a "LAN" would take other members' addresses
  // from the hub peer: it stays there.
  fromHub(update(0xa1, {"10.200.7.0/24", "192.168.50.0/24", "192.168.51.0/24"}));
  EXPECT_EQ(allowedOf(aKey), (Strings{"10.200.0.9/32", "192.168.50.0/24", "192.168.51.0/24"}));
  EXPECT_EQ(hubAllowed(), (Strings{"10.200.0.0/16", "10.200.7.0/24", "192.168.60.0/24", "192.168.70.0/24"}));
  fromHub(update(0xa1, {"192.168.50.0/24", "192.168.51.0/24"}));
  EXPECT_EQ(allowedOf(cKey), Strings{"(no peer)"});
  EXPECT_EQ(m.localAccessRoutes(), (Strings{"192.168.50.0/24", "192.168.51.0/24", "192.168.60.0/24", "192.168.70.0/24"}));

  // The path goes back to the relay, and comes again.
  h.p2p->SetDirect({});
  EXPECT_TRUE(base::testing::Eventually([&] { return allowedOf(aKey) == Strings{"10.200.0.9/32"}; }));
  EXPECT_EQ(hubAllowed(), (Strings{"10.200.0.0/16", "192.168.50.0/24", "192.168.51.0/24", "192.168.60.0/24",
                                   "192.168.70.0/24"}));
  h.p2p->SetDirect({aKey});
  EXPECT_TRUE(base::testing::Eventually([&] { return hubAllowed().size() == 3; })) << base::Join(hubAllowed(), " ");
  EXPECT_EQ(allowedOf(aKey), (Strings{"10.200.0.9/32", "192.168.50.0/24", "192.168.51.0/24"}));

  // A stops sharing while direct: 192.168.50.0/24 leaves its peer and the
  // OS; B's 192.168.51.0/24 goes to the hub peer.
  const size_t mark = h.ctl->Calls().size();
  fromHub(removal(0xa1));
  EXPECT_EQ(allowedOf(aKey), Strings{"10.200.0.9/32"});
  EXPECT_EQ(hubAllowed(), (Strings{"10.200.0.0/16", "192.168.51.0/24", "192.168.60.0/24", "192.168.70.0/24"}));
  EXPECT_EQ(routeCalls(mark), Strings{"RouteDel memtun 192.168.50.0/24"});
}

TEST_F(LocalAccess, ThirtyThirdOwnerIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (uint8_t o = 1; o <= 32; ++o) fromHub(update(o, {}));
  base::LogCapture log;
  fromHub(update(33, {"10.33.0.0/16"}));
  EXPECT_THAT(log.Messages(), ElementsAre("[TUN] Failed to apply local-access routes: too many tenant local-access advertisers"));
  EXPECT_EQ(hubAllowed(), Strings{"100.64.0.0/24"});
  // A stored owner still updates; a removal makes room.
  fromHub(update(7, {"10.7.0.0/16"}));
  EXPECT_EQ(h.Manager().localAccessRoutes(), Strings{"10.7.0.0/16"});
  fromHub(removal(1));
  fromHub(update(33, {"10.33.0.0/16"}));
  EXPECT_EQ(h.Manager().localAccessRoutes(), (Strings{"10.33.0.0/16", "10.7.0.0/16"}));
}

TEST_F(LocalAccess, EmptyAllowedIPsKeepTheDefaultRoutesOfTheHubPeer) {
  h.cfg->Server.AllowedIPs = Strings{};
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(hubAllowed(), (Strings{"0.0.0.0/0", "::/0"}));
  fromHub(update(0xa1, {"10.9.0.0/16"}));
  EXPECT_EQ(hubAllowed(), (Strings{"0.0.0.0/0", "10.9.0.0/16", "::/0"}));
  fromHub(removal(0xa1));
  EXPECT_EQ(hubAllowed(), (Strings{"0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(h.MemberToHub());
}

TEST_F(LocalAccess, RouteBeyondItsPrivateBlockIsSkippedAlone) {
  ASSERT_NO_FATAL_FAILURE(start());
  // 192.168.0.0/13 passes the frame's rule (its address is private) but covers public space.
  fromHub(update(0xa1, {"192.168.0.0/13", "192.168.9.0/24"}));
  EXPECT_EQ(hubAllowed(), (Strings{"100.64.0.0/24", "192.168.9.0/24"}));
  EXPECT_EQ(h.Manager().localAccessRoutes(), Strings{"192.168.9.0/24"});
  fromHub(snapshot({{0xb2, {"10.1.0.0/16", "172.16.0.0/11"}}}));  // 172.16.0.0/11 masks to public: the frame fails
  EXPECT_EQ(h.Manager().localAccessRoutes(), Strings{"192.168.9.0/24"});
  fromHub(snapshot({{0xb2, {"10.1.0.0/16", "10.0.0.0/8"}}, {0xc3, {"172.16.0.0/10"}}}));
  // 172.16.0.0/10 masks to 172.0.0.0/10, not private: the whole snapshot is refused.
  EXPECT_EQ(h.Manager().localAccessRoutes(), Strings{"192.168.9.0/24"});
  fromHub(snapshot({{0xb2, {"10.1.0.0/16"}}, {0xc3, {"192.168.0.0/14"}}}));
  EXPECT_EQ(hubAllowed(), (Strings{"10.1.0.0/16", "100.64.0.0/24"}));
  EXPECT_EQ(h.Manager().localAccessRoutes(), Strings{"10.1.0.0/16"});
}

TEST_F(LocalAccess, FrameThatDoesNotDecodeChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  fromHub(update(0xa1, {"10.9.0.0/16"}));
  const Strings allowed = hubAllowed();
  const size_t mark = h.ctl->Calls().size();
  auto longRemoval = removal(0xa1);
  longRemoval.push_back(0);
  auto trailing = snapshot({});
  trailing.push_back(0);
  auto shortUpdate = update(0xa1, {"10.8.0.0/16"});
  shortUpdate.pop_back();
  struct Case {
    std::vector<uint8_t> payload;
    std::string line;
  };
  const std::vector<Case> cases = {
      {shortUpdate, "[TUN] Invalid local-access route update: invalid local-access payload length: got 38 want 39"},
      {update(0xa1, {"8.8.8.0/24"}), "[TUN] Invalid local-access route update: local-access route must be private IPv4: 8.8.8.0/24"},
      {longRemoval, "[TUN] Invalid local-access route removal: invalid local-access removal length: 34"},
      {trailing, "[TUN] Invalid local-access route snapshot: trailing local-access snapshot data: 1 bytes"},
  };
  for (const auto& c : cases) {
    base::LogCapture log;
    fromHub(c.payload);
    EXPECT_THAT(log.Messages(), ElementsAre(c.line));
  }
  EXPECT_EQ(hubAllowed(), allowed);
  EXPECT_EQ(h.ctl->Calls().size(), mark);
  EXPECT_EQ(h.Manager().localAccessRoutes(), Strings{"10.9.0.0/16"});
  // Only the hub may send them.
  base::LogCapture log;
  h.Manager().handleTUNControl(nullptr, removal(0xa1));
  EXPECT_THAT(log.Messages(), ElementsAre("[TUN] Ignoring unauthorized remove-local-access-routes message from <nil>"));
  EXPECT_EQ(h.Manager().localAccessRoutes(), Strings{"10.9.0.0/16"});
}

TEST_F(LocalAccess, FailedSyncsAndStopStart) {
  ASSERT_NO_FATAL_FAILURE(start());
  Device& m = h.Manager();
  // A failing route addition keeps the list as it was; the next sync tries again.
  h.ctl->FailOn("RouteReplace memtun 10.9.");
  base::LogCapture log;
  fromHub(update(0xa1, {"10.9.0.0/16"}));
  EXPECT_TRUE(base::testing::LoggedExactly(log, "[TUN] Failed to apply local-access routes: add local-access route 10.9.0.0/16: fake failure"));
  EXPECT_THAT(m.localAccessRoutes(), IsEmpty());
  EXPECT_EQ(hubAllowed(), (Strings{"10.9.0.0/16", "100.64.0.0/24"}));
  fromHub(update(0xb2, {"10.1.0.0/16"}));
  auto calls = h.ctl->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RouteReplace memtun 10.9.0.0/16"), 2);
  EXPECT_THAT(m.localAccessRoutes(), IsEmpty());  // 10.1.0.0/16 is in the OS, not yet in the list

  // Stop removes what was installed and forgets the owners.
  fromHub(removal(0xa1));
  EXPECT_EQ(m.localAccessRoutes(), Strings{"10.1.0.0/16"});
  size_t mark = h.ctl->Calls().size();
  ASSERT_FALSE(m.Stop());
  EXPECT_THAT(routeCalls(mark), Contains("RouteDel memtun 10.1.0.0/16"));
  EXPECT_THAT(m.localAccessRoutes(), IsEmpty());
  // While down a sync fails after the key conversion.
  fromHub(update(0xb2, {"10.2.0.0/16"}));
  EXPECT_TRUE(base::testing::LoggedExactly(log, "[TUN] Failed to apply local-access routes: device not started"));

  // After Start the hub's next snapshot rebuilds the routes (B's update while down was kept).
  ASSERT_FALSE(m.Start());
  hubPeer = h.HubPeerInManager();
  mark = h.ctl->Calls().size();
  fromHub(snapshot({{0xb2, {"10.1.0.0/16"}}}));
  EXPECT_EQ(m.localAccessRoutes(), Strings{"10.1.0.0/16"});
  EXPECT_EQ(routeCalls(mark), Strings{"RouteReplace memtun 10.1.0.0/16"});
  EXPECT_EQ(hubAllowed(), (Strings{"10.1.0.0/16", "100.64.0.0/24"}));
}

TEST_F(LocalAccess, HubKeyTest) {
  Device& m = h.Manager();
  const std::string hex = h.hub->dev->PublicKey().Hex();
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(m.isServerTUNControlPeer(hex));
  EXPECT_TRUE(m.isServerTUNControlPeer(upper));
  EXPECT_FALSE(m.isServerTUNControlPeer(std::string(64, '0')));
  h.cfg->Server.PublicKey = "  " + h.cfg->Server.PublicKey + " ";  // blanks are trimmed
  EXPECT_TRUE(m.isServerTUNControlPeer(hex));
  h.cfg->Server.PublicKey = "bm90IGEga2V5";  // decodes, but not to 32 bytes
  EXPECT_FALSE(m.isServerTUNControlPeer(hex));
  EXPECT_FALSE(m.isServerTUNControlPeer(""));
}

}  // namespace
}  // namespace rodiravo::device::testing
