// Test-only: the manager against an in-memory hub. The hub is a bare engine
// on an in-memory bind at 198.18.0.1:51820 owning 100.64.0.1; the manager's
// TUN, bind, stack, hub-link measurement, resolver and network controller
// are fakes, so no test needs root.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/encoding.hpp"
#include "internal/base/log.hpp"
#include "internal/device/device.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::device::testing {

namespace wgd = wg::device;
namespace wgt = wg::device::testing;
using wgt::Eventually;

// Both helpers dereference the parse result unchecked, so give them only literals that parse.
inline base::netip::Addr IP(std::string_view s) { return *base::netip::ParseAddr(s); }
inline base::netip::Prefix Pfx(std::string_view s) { return *base::netip::ParsePrefix(s); }

// Records every call; a call whose text starts with a failing prefix fails.
class FakeController : public netctl::Controller {
 public:
  // Hands out a copy made under the lock, so a test can walk the list while other threads go on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The rules passed to the two tenant firewall calls, one entry per call. An entry is added
  // before the outcome is decided, so failed calls show up here too.
  std::vector<std::vector<netctl::TenantFirewallRule>> firewallSets, firewallClears;
  // Prefixes add up and stay in force for the life of the fake. They are matched against the
  // recorded text, arguments included: "LinkSetMTU tun0 14" fails a call recorded as "LinkSetMTU
  // tun0 1420" but not one with 1280.
  void FailOn(std::string prefix) {
    std::lock_guard l(mu_);
    failing_.push_back(std::move(prefix));
  }

  base::Error AddrAdd(const std::string& n, const base::netip::Prefix& p) override { return rec("AddrAdd " + n + " " + p.String()); }
  base::Error AddrDel(const std::string& n, const base::netip::Prefix& p) override { return rec("AddrDel " + n + " " + p.String()); }
  // Skips rec, so a close leaves no entry in Calls() and FailOn cannot make it fail.
  base::Error Close() override { return {}; }
  // The firewall rule calls record the bare method name; a test can see that they happened and in
  // what order, not with which rule.
  base::Error FirewallDeleteRule(const netctl::FirewallRule&) override { return rec("FirewallDeleteRule"); }
  base::Error FirewallEnsureRule(const netctl::FirewallRule&) override { return rec("FirewallEnsureRule"); }
  base::Error IPForwardingSet(bool) override { return rec("IPForwardingSet"); }
  base::Error LinkSetDown(const std::string& n) override { return rec("LinkSetDown " + n); }
  base::Error LinkSetMTU(const std::string& n, int mtu) override { return rec("LinkSetMTU " + n + " " + std::to_string(mtu)); }
  base::Error LinkSetUp(const std::string& n) override { return rec("LinkSetUp " + n); }
  base::Error RouteDel(const std::string& n, const base::netip::Prefix& p) override { return rec("RouteDel " + n + " " + p.String()); }
  base::Result<netctl::DefaultRoute> RouteGetDefault() override { return base::Error::New("none"); }
  base::Error RouteReplace(const std::string& n, const base::netip::Prefix& p) override {
    return rec("RouteReplace " + n + " " + p.String());
  }
  base::Error TenantFirewallClear(const std::vector<netctl::TenantFirewallRule>& r) override {
    {
      std::lock_guard l(mu_);
      firewallClears.push_back(r);
    }
    // The block above must end first: rec locks the same mutex, which is not recursive.
    return rec("TenantFirewallClear");
  }
  // Runs inside TenantFirewallSet: between the engine's start and the client's.
  std::function<void()> onTenantFirewallSet;
  base::Error TenantFirewallSet(const std::vector<netctl::TenantFirewallRule>& r) override {
    {
      std::lock_guard l(mu_);
      firewallSets.push_back(r);
    }
    // Called with mu_ released, so the hook may use Calls() or FailOn(). A prefix added by the
    // hook still applies to this very call, because rec checks the list afterwards.
    if (onTenantFirewallSet) onTenantFirewallSet();
    return rec("TenantFirewallSet");
  }
  base::Result<netctl::WiFiCapabilities> WiFiGetCapabilities(const std::string&) override { return base::Error::New("none"); }
  base::Result<std::vector<netctl::WiFiStationInfo>> WiFiGetStations(const std::string&) override {
    return base::Error::New("none");
  }

 private:
  base::Error rec(const std::string& c) {
    std::lock_guard l(mu_);
    // Recorded before the failure check, so Calls() lists attempts, not successes.
    calls_.push_back(c);
    for (const auto& f : failing_) {
      // With start position 0, rfind can match only at the beginning, which makes this a prefix
      // test.
      if (c.rfind(f, 0) == 0) return base::Error::New("fake failure");
    }
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> failing_;
};

// A MemTUN that counts its closes.
class CountingTUN : public wgt::MemTUN {
 public:
  using MemTUN::MemTUN;
  base::Error Close() override {
    // Counted before the base class closes, so the count holds whatever MemTUN returns. It is
    // atomic because the closing thread need not be the one that reads it.
    ++closes;
    return MemTUN::Close();
  }
  std::atomic<int> closes{0};
};

// A peer-to-peer client that records what the manager asks of it.
class FakeP2P : public wgd::P2PClient {
 public:
  void Start() override {}
  void Close() override {}
  bool isCoordinatorPeer(const wgd::PeerPtr&) const override { return false; }
  // Reports the message as queued and drops it; nothing is sent or recorded.
  bool EnqueueMessage(std::unique_ptr<wgd::P2PMessage>) override { return true; }
  bool EnqueuePunch(std::span<const uint8_t>, const base::netip::AddrPort&) override { return true; }
  void ObserveDestination(std::span<const uint8_t>) override {}

  std::vector<wgd::DiscoveredPeer> GetDiscoveredPeers() const override {
    std::lock_guard l(mu);
    return discovered;
  }
  std::string PeerName(const wgd::NoisePublicKey& key) const override {
    std::lock_guard l(mu);
    auto it = names.find(key.Hex());
    return it == names.end() ? "" : it->second;
  }
  void SetExtraCandidates(std::vector<base::netip::AddrPort> c) override {
    std::lock_guard l(mu);
    extra.push_back(std::move(c));
  }
  // Records the set and returns the list the test put in tornDown; the answer is not worked out
  // from the set. ApplyRelayOnly does the same with pinned and pinnedDown.
  std::vector<base::netip::Addr> TearDownDeniedDirectPeers(const AddrKeySet& s) override {
    std::lock_guard l(mu);
    denied.push_back(s);
    return tornDown;
  }
  std::vector<base::netip::Addr> ApplyRelayOnly(const AddrKeySet& s) override {
    std::lock_guard l(mu);
    pinned.push_back(s);
    return pinnedDown;
  }

  bool tryP2PByID(uint32_t id) override {
    std::lock_guard l(mu);
    tries.push_back(id);
    return true;
  }
  bool HasDirectPath(const wgd::NoisePublicKey& key) const override {
    std::lock_guard l(mu);
    return direct.count(key.Hex()) > 0;
  }
  void SetDirectPathHandler(std::function<void()> onChange) override {
    std::lock_guard l(mu);
    directHandler = std::move(onChange);
  }
  // The members (keys in hex) with a direct path from now on, reported as the client does.
  void SetDirect(std::set<std::string> keys) {
    std::function<void()> h;
    {
      std::lock_guard l(mu);
      direct = std::move(keys);
      h = directHandler;
    }
    // Called after mu is released, since a handler that asks HasDirectPath would otherwise lock it
    // twice. The new set is already in place by then.
    if (h) h();
  }

  // Mutable so that the const getters can lock it. The fields below are public: hold this lock
  // when touching them while the manager runs.
  mutable std::mutex mu;
  std::set<std::string> direct;
  std::function<void()> directHandler;
  std::vector<uint32_t> tries;
  std::vector<wgd::DiscoveredPeer> discovered;
  std::map<std::string, std::string> names;
  std::vector<std::vector<base::netip::AddrPort>> extra;
  std::vector<AddrKeySet> denied, pinned;
  std::vector<base::netip::Addr> tornDown, pinnedDown;
};

// An exit engine that records the manager's calls.
class FakeExit : public ExitEngine {
 public:
  void handleControl(const wgd::PeerPtr&, uint8_t action, std::span<const uint8_t> payload) override {
    std::lock_guard l(mu);
    // The span only borrows its bytes, so they are copied to outlive the call.
    controls.push_back({action, std::vector<uint8_t>(payload.begin(), payload.end())});
  }
  std::string currentUseIP() override {
    std::lock_guard l(mu);
    return useIP;
  }
  std::string ipForKey(const wgd::NoisePublicKey& key) override {
    std::lock_guard l(mu);
    auto it = byKey.find(key.Hex());
    return it == byKey.end() ? "" : it->second;
  }
  base::Result<std::optional<exitnode::ExitUse>> UseExitNode(const std::string& target,
                                                             std::chrono::nanoseconds) override {
    std::lock_guard l(mu);
    used.push_back(target);
    // Success with no exit in the result. useIP is left alone; a test that wants an exit in use
    // sets it itself.
    return std::optional<exitnode::ExitUse>{};
  }
  base::Error SetExitOffer(bool on) override {
    std::lock_guard l(mu);
    offers.push_back(on);
    return {};
  }
  void fillStatus(exitnode::ExitNodeStatus&) override {}
  // Emptying useIP makes currentUseIP report no exit from here on, so later reads agree with the
  // clear.
  base::Error ClearExitNode() override {
    std::lock_guard l(mu);
    ++clears;
    useIP.clear();
    return {};
  }
  void Stop() override {
    std::lock_guard l(mu);
    ++stops;
  }
  std::mutex mu;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> controls;
  std::map<std::string, std::string> byKey;
  std::vector<std::string> used;
  std::vector<bool> offers;
  std::string useIP;
  int clears = 0, stops = 0;
};

// The config holds keys in base64, while the maps of the fakes above are looked up by hex.
inline std::string B64(const wgd::NoisePublicKey& k) { return base::Base64Encode(k.b); }

// A hub engine and a manager joined by one in-memory network. The constructor brings the hub up
// and fills cfg and opts, but the manager is built on the first Manager() call, so a test can
// still change both before that. The callbacks in opts capture this, so they must not be used
// after the harness is gone.
struct Harness {
  wgt::MemNet net;
  std::unique_ptr<wgt::Engine> hub;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<FakeController> ctl = std::make_shared<FakeController>();
  std::shared_ptr<FakeP2P> p2p = std::make_shared<FakeP2P>();
  std::shared_ptr<FakeExit> exit = std::make_shared<FakeExit>();
  std::mutex mu;
  std::vector<std::shared_ptr<CountingTUN>> tuns;
  std::vector<std::shared_ptr<wgt::MemBind>> binds;
  // While set, createTUN returns this error and makes no TUN; clear it to let a later start get
  // past that step.
  base::Error tunFailure;
  // What hubLinkMTU answers. It is read at the time of the call, so a test can change it between
  // measurements.
  std::pair<int, bool> link{1400, false};
  Options opts;
  std::unique_ptr<Device> mgr;
  wgd::NoisePrivateKey memberKey;

  Harness() {
    hub = std::make_unique<wgt::Engine>(std::make_shared<wgt::MemBind>(&net, IP("198.18.0.1")), nullptr);
    hub->dev->SetListenPort(51820);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that Up
    // succeeded.
    EXPECT_FALSE(hub->dev->Up());
    memberKey = *wgd::newPrivateKey();
    cfg->DeviceID = "dev-1";
    cfg->PrivateKey = base::Base64Encode(memberKey.b);
    cfg->Server.Endpoint = "198.18.0.1";
    cfg->Server.Port = 51820;
    cfg->Server.PublicKey = B64(hub->dev->PublicKey());
    cfg->Server.AllowedIPs = std::vector<std::string>{"100.64.0.0/24"};
    cfg->Interface.Addresses = std::vector<base::netip::Prefix>{Pfx("100.64.0.2/24")};
    cfg->Interface.MTU = 1420;
    opts.createTUN = [this](const std::string&, int mtu) -> base::Result<std::shared_ptr<wg::tun::Device>> {
      std::lock_guard l(mu);
      if (tunFailure) return tunFailure;
      // Each creation adds a new TUN. The list shares ownership, so closes can still be read after
      // the manager has let go of its own pointer.
      tuns.push_back(std::make_shared<CountingTUN>(mtu));
      return std::shared_ptr<wg::tun::Device>(tuns.back());
    };
    opts.newBind = [this] {
      std::lock_guard l(mu);
      binds.push_back(std::make_shared<wgt::MemBind>(&net, IP("198.18.0.2")));
      return std::shared_ptr<wg::conn::Bind>(binds.back());
    };
    opts.createNetstack = [](std::span<const base::netip::Addr>, int) -> base::Result<wg::tun::netstack::NetTUN> {
      return base::Error::New("no stack in unit tests");
    };
    opts.hubLinkMTU = [this](const std::string&, int64_t) { return link; };
    opts.resolve = [](const std::string& host) -> base::Result<std::vector<base::netip::Addr>> {
      // The first address is where the hub listens; the harness itself binds nothing at the
      // second.
      if (host == "hub.test") return std::vector<base::netip::Addr>{IP("198.18.0.1"), IP("198.18.0.9")};
      return base::Error::New("no such host");
    };
    opts.netctl = ctl;
    // The hub link never dials out of the test: TCP to the hub is refused here.
    opts.fallback.dialer = [](const base::Context&, const std::string&, const std::string&)
        -> base::Result<wg::conn::StreamPtr> { return base::Error::New("no TCP in unit tests"); };
    // The same fake goes to every engine the manager creates, so its records add up across
    // restarts.
    opts.p2pClient = [this](wgd::Device&, const std::optional<wgd::NoisePublicKey>&) { return p2p; };
    opts.exitEngine = [this](Device&) { return exit; };
    opts.portMapStopWait = std::chrono::milliseconds(200);
    // Never the real mapper here: it would ask the machine's gateway.
    opts.portMapper = [](uint16_t, std::function<void(const base::netip::AddrPort&)>) {
      struct idle : PortMapper {
        // Blocks until the context is cancelled, as a running mapper would, and never reports a
        // mapped address.
        void Run(const base::Context& ctx) override { ctx.Done().Wait(); }
      };
      return std::unique_ptr<PortMapper>(std::make_unique<idle>());
    };
  }
  ~Harness() {
    // The manager goes first, while the hub, the network and the fakes its callbacks reach are
    // still alive.
    mgr.reset();
    hub.reset();
  }
  Device& Manager() {
    if (!mgr) mgr = std::make_unique<Device>(cfg, opts);
    return *mgr;
  }
  // Null until the manager has created its first TUN; after a restart it is the newest one.
  std::shared_ptr<CountingTUN> LastTUN() {
    std::lock_guard l(mu);
    return tuns.empty() ? nullptr : tuns.back();
  }
  // Starts the manager and lets the hub know it.
  void StartAndJoinHub() {
    // A failed ASSERT leaves only this function. The calling test runs on unless it checks
    // HasFatalFailure.
    ASSERT_FALSE(Manager().Start());
    auto peer = hub->dev->NewPeer(memberKey.PublicKey());
    ASSERT_TRUE(peer);
    hub->peer = *peer;
    hub->peer->Start();
    wgt::Pair::allow(*hub, "100.64.0.2/32");
    // Needs the manager to be started, because the port is read from its running engine. The
    // address is the one newBind gives the manager.
    wgt::Pair::point(*hub, "198.18.0.2", Manager().engine()->ListenPort());
  }
  // An IPv4 packet into the manager's TUN reaches the hub's TUN.
  bool MemberToHub() {
    // Delivery is asynchronous, so the test is for growth over this count within the wait. Another
    // packet arriving at the hub's TUN meanwhile would count as well.
    const size_t before = hub->tun->Written().size();
    LastTUN()->Inject(wgt::IPv4Packet("100.64.0.2", "100.64.0.1", 20));
    const bool ok = Eventually([&] { return hub->tun->Written().size() > before; });
    if (!ok) {
      for (const auto& l : hub->lines.all()) std::cerr << "hub: " << l << "\n";
    }
    return ok;
  }
  wgd::PeerPtr HubPeerInManager() { return Manager().engine()->LookupPeer(hub->dev->PublicKey()); }
};

}  // namespace rodiravo::device::testing
