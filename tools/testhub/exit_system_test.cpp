// An exit member and a client member (both manager members) on the hub's
// segment; only the exit's namespace reaches an "internet" namespace on
// 198.51.100.0/24. The exit offers with kernel NAT, the client uses it once
// the direct path stands, and the client's TCP traffic reaches the server
// there with the exit's address as its source. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;

constexpr int kExit = 0, kClient = 1;
const std::string kServer = "198.51.100.2";
const std::string kExitWAN = "198.51.100.1";

class ExitNodeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    if (!base::LookPath("socat")) GTEST_SKIP() << "no socat program";
    if (!base::LookPath("iptables") && !base::LookPath("nft")) GTEST_SKIP() << "no iptables or nft program";
    char dir[] = "/tmp/rdvexit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    auto net = Topology::Create(2);
    ASSERT_TRUE(net) << net.error().Text();
    net_ = std::move(*net);
    program_ = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    // The internet: a namespace behind the exit only; its one route points back at the exit.
    inet_ = base::Sprintf("%s%d-exit-inet", kNamespacePrefix, getpid());
    const std::string ex = net_->MemberNamespace(kExit);
    ASSERT_TRUE(host({"ip", "netns", "add", inet_}));
    ASSERT_TRUE(host({"ip", "link", "add", "wan0", "netns", ex, "type", "veth", "peer", "name", "eth0", "netns", inet_}));
    for (const auto& argv : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                                   {"ip", "addr", "add", kServer + "/24", "dev", "eth0"},
                                                                   {"ip", "link", "set", "eth0", "up"}}) {
      auto ok = net_->Exec(inet_, argv);
      ASSERT_TRUE(ok) << ok.error().Text();
    }
    for (const auto& argv : std::vector<std::vector<std::string>>{{"ip", "addr", "add", kExitWAN + "/24", "dev", "wan0"},
                                                                   {"ip", "link", "set", "wan0", "up"},
                                                                   {"ip", "route", "add", "default", "via", kServer},
                                                                   {"sysctl", "-qw", "net.ipv4.ip_forward=1"}}) {
      auto ok = net_->Exec(ex, argv);
      ASSERT_TRUE(ok) << ok.error().Text();
    }
    // The client's physical default route points into the hub's namespace,
    // which has no way out: the bypass pins need a gateway, and anything
    // sent past the tunnel goes nowhere. The hub forwards on its own segment only.
    ASSERT_TRUE(net_->Exec(net_->MemberNamespace(kClient),
                           {"ip", "route", "add", "default", "via", Topology::HubUnderlay()}));
    ASSERT_TRUE(net_->Exec(net_->HubNamespace(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    auto srv = net_->Spawn(inet_, {"socat", "-d", "-d", "TCP-LISTEN:8080,bind=" + kServer + ",fork,reuseaddr",
                                   "SYSTEM:echo hello-from-internet"},
                           dir_ + "/server.log");
    ASSERT_TRUE(srv) << srv.error().Text();
    server_ = std::make_unique<ChildProcess>(std::move(*srv));
  }
  void TearDown() override {
    for (auto& m : members_) {
      if (m) {
        if (HasFailure()) std::cerr << "member log:\n" << m->Log();
        m->Stop();
      }
    }
    if (hub_) {
      if (HasFailure()) std::cerr << "hub log:\n" << hub_->Log();
      hub_->Stop();
    }
    members_.clear();
    hub_.reset();
    server_.reset();
    if (!inet_.empty()) (void)host({"ip", "netns", "del", inet_});
    net_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static base::Result<base::CommandOutput> host(const std::vector<std::string>& argv) {
    base::CommandOptions o;
    o.timeout = 10s;
    o.merge_stderr = true;
    return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
  }
  void startHub() {
    auto child = net_->Spawn(net_->HubNamespace(),
                             {program_, "hub", "--name", "hub", "--address", "100.64.0.1/24", "--port", "51820"},
                             dir_ + "/hub.log");
    ASSERT_TRUE(child) << child.error().Text();
    auto c = NodeClient::Start(std::move(*child), dir_ + "/hub.log");
    ASSERT_TRUE(c) << c.error().Text();
    hub_ = std::move(*c);
  }
  void startMember(int i) {
    config::Config c;
    c.DeviceID = base::Sprintf("member-%d", i);
    c.PrivateKey = base::Base64Encode(keys_[i].b);
    c.Server.Endpoint = Topology::HubUnderlay();
    c.Server.Port = 51820;
    c.Server.PublicKey = base::Base64Encode(hub_->PublicKey().b);
    c.Server.AllowedIPs = std::vector<std::string>{"100.64.0.0/24"};
    c.Interface.Addresses = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix(Topology::MemberOverlay(i) + "/24")};
    c.Interface.MTU = 1420;
    c.Interface.TUNName = "rdv0";
    c.Interface.ListenPort = 51900;
    c.DisablePortMapping = true;
    c.Verbose = true;
    const std::string path = base::Sprintf("%s/member%d.json", dir_, i);
    ASSERT_FALSE(c.SaveToFile(path));
    const std::string state = base::Sprintf("%s/state%d", dir_, i);
    std::filesystem::create_directories(state);
    const std::string log = base::Sprintf("%s/member%d.log", dir_, i);
    // Each member keeps its NAT and route records apart from the machine's own.
    auto child = net_->Spawn(net_->MemberNamespace(i),
                             {"env", "NORVALE_STATE_DIR=" + state, program_, "manager", "--config", path, "--exit-probe",
                              kServer + ":8080"},
                             log);
    ASSERT_TRUE(child) << child.error().Text();
    auto m = NodeClient::Start(std::move(*child), log);
    ASSERT_TRUE(m) << m.error().Text();
    members_.push_back(std::move(*m));
    ASSERT_TRUE(hub_->Call(base::Sprintf("peer %s allowed=%s/32", keys_[i].PublicKey().Hex(), Topology::MemberOverlay(i))));
    auto r = members_.back()->Call("start", 30s);
    ASSERT_TRUE(r) << r.error().Text();
  }
  nlohmann::json row(int i, int other) {
    auto r = members_[static_cast<size_t>(i)]->Call("peers");
    if (!r) return {};
    for (const auto& l : r->lines) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("public_key", "") == keys_[other].PublicKey().Hex()) return j;
    }
    return {};
  }
  nlohmann::json exitStatus(int i) {
    auto r = members_[static_cast<size_t>(i)]->Call("exit-status");
    if (!r) return {};
    return nlohmann::json::parse(r->value, nullptr, false);
  }
  std::string useState() {
    auto s = exitStatus(kClient);
    if (!s.is_object() || !s.contains("using") || !s["using"].is_object()) return {};
    return s["using"].value("state", "");
  }
  bool ping(int from, const std::string& to, int count = 2) {
    auto r = net_->Exec(net_->MemberNamespace(from), {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to},
                        30s);
    return r && r->stdout_text.find(std::to_string(count) + " received") != std::string::npos;
  }
  // One TCP exchange with the internet server from the client's namespace.
  base::Result<std::string> fetch() {
    auto r = net_->Exec(net_->MemberNamespace(kClient),
                        {"socat", "-T", "3", "-", "TCP:" + kServer + ":8080,connect-timeout=3"}, 15s);
    if (!r) return r.error();
    return r->stdout_text;
  }
  std::string serverLog() {
    std::ifstream f(dir_ + "/server.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) { return WaitFor(done, limit); }

  std::string dir_, program_, inet_;
  std::unique_ptr<Topology> net_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<NodeClient> hub_;
  std::vector<std::unique_ptr<NodeClient>> members_;
  wg::device::NoisePrivateKey keys_[2] = {*wg::device::newPrivateKey(), *wg::device::newPrivateKey()};
};

TEST_F(ExitNodeSystem, ClientTrafficLeavesThroughTheExit) {
  startHub();
  startMember(kExit);
  startMember(kClient);
  // Without an exit the internet is out of the client's reach.
  EXPECT_FALSE(fetch()) << "the client reaches the internet namespace on its own";

  auto offer = members_[kExit]->Call("exit-offer on");
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_TRUE(waitFor([&] { return exitStatus(kExit).value("offering", false); }, 30s)) << exitStatus(kExit).dump();

  // The pair finds its direct path on the shared segment.
  ASSERT_TRUE(waitFor(
      [&] {
        (void)ping(kClient, Topology::MemberOverlay(kExit));
        return row(kClient, kExit).value("p2p_state", "") == "established" &&
               row(kExit, kClient).value("p2p_state", "") == "established";
      },
      120s))
      << row(kClient, kExit).dump() << " / " << row(kExit, kClient).dump();

  auto use = members_[kClient]->Call("exit-use " + Topology::MemberOverlay(kExit));
  ASSERT_TRUE(use) << use.error().Text();
  ASSERT_TRUE(waitFor([&] { return useState() == "active"; }, 90s)) << exitStatus(kClient).dump();

  auto route = net_->Exec(net_->MemberNamespace(kClient), {"ip", "route", "get", kServer});
  ASSERT_TRUE(route);
  EXPECT_NE(route->stdout_text.find("dev rdv0"), std::string::npos) << route->stdout_text;

  base::Result<std::string> got = base::Error::New("not tried");
  EXPECT_TRUE(waitFor(
      [&] {
        got = fetch();
        return got && got->find("hello-from-internet") != std::string::npos;
      },
      30s))
      << (got ? *got : got.error().Text());
  // The server saw the exit's address, never the client's overlay or segment address.
  const std::string log = serverLog();
  EXPECT_NE(log.find(kExitWAN + ":"), std::string::npos) << log;
  EXPECT_EQ(log.find(Topology::MemberOverlay(kClient) + ":"), std::string::npos) << log;
  EXPECT_EQ(log.find(Topology::MemberUnderlay(kClient) + ":"), std::string::npos) << log;

  EXPECT_TRUE(waitFor(
      [&] {
        return members_[kClient]->Log().find("internet reachable through the exit") != std::string::npos;
      },
      30s));
  // The exit lists the client among its users.
  EXPECT_NE(exitStatus(kExit).dump().find(Topology::MemberOverlay(kClient)), std::string::npos)
      << exitStatus(kExit).dump();
}

}  // namespace
}  // namespace rodiravo::tools::testhub
