// The hub link's fallback between real engines on TUN devices in network
// namespaces of the test's own: a hub and one member, each a child process
// of this test binary (the node "test" below runs only in a child). UDP
// from the member to the hub is dropped with nftables, the member switches
// to TLS on TCP 8291 and the hub's overlay address answers ping over it;
// with UDP allowed again, a probe brings the link back to UDP. The member
// probes at a test pace of a few seconds, and the hub starts the handshake
// that carries the probe: the member then only answers, so its response is
// the probe (the case where a member never initiates again).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/tcp_bind.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/tun/native.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/tls_hub_server.hpp"

namespace rodiravo::wg::conn {
namespace {

using namespace std::chrono_literals;
using tools::testhub::Topology;

constexpr const char* kNodeEnv = "RODIRAVO_TCPBIND_NODE";
// The member's probe pace here (300 s in the product); above the engine's
// 5 s handshake retry, so some initiations still go over TCP.
constexpr std::chrono::seconds kProbePace{6};

std::map<std::string, std::string> readConfig(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

void writeConfig(const std::string& path, const std::map<std::string, std::string>& kv) {
  std::ofstream out(path);
  for (const auto& [k, v] : kv) out << k << "=" << v << "\n";
  out.close();
  ::chmod(path.c_str(), 0600);  // holds a private key
}

std::function<void(const std::string&)> toStderr(std::string head) {
  return [head = std::move(head)](const std::string& text) { base::LogLine(head + text); };
}

// One engine of the test: runs until its standard input closes.
TEST(HubLinkFallbackNode, Run) {
  auto path = base::LookupEnv(kNodeEnv);
  if (!path) GTEST_SKIP() << "runs as a child of the system test only";
  auto cfg = readConfig(*path);
  auto tunDev = tun::LinuxTun::Create("rdvtcp0", tun::kDefaultMTU);
  ASSERT_TRUE(tunDev) << tunDev.error().Text();

  std::shared_ptr<Bind> bind;
  if (cfg["role"] == "hub") {
    tools::testhub::TLSHubOptions o;
    o.certFile = cfg["cert"];
    o.keyFile = cfg["key"];
    bind = std::make_shared<tools::testhub::TLSHubBind>(NewStdNetBind(), o);
  } else {
    FallbackOptions o;
    o.caFile = cfg["ca"];
    o.probeInterval = std::chrono::seconds(std::stoi(cfg["probe"]));
    auto fb = NewFallbackBind(NewStdNetBind(), o);
    fb->SetHub(*base::netip::ParseAddrPort(cfg["endpoint"]), cfg["hubname"]);
    bind = fb;
  }
  device::Logger log;
  log.error = toStderr("ERROR: (" + cfg["role"] + ") ");
  auto dev = device::NewDevice(*tunDev, bind, log);
  std::string text = "private_key=" + cfg["private"] + "\nlisten_port=" + cfg["port"] + "\n";
  text += "public_key=" + cfg["peer"] + "\n";
  if (!cfg["endpoint"].empty()) text += "endpoint=" + cfg["endpoint"] + "\n";
  text += "persistent_keepalive_interval=" + cfg["keepalive"] + "\nreplace_allowed_ips=true\nallowed_ip=" +
          cfg["allowed"] + "\n";
  ASSERT_FALSE(dev->IpcSet(text));
  ASSERT_FALSE(dev->Up());
  base::CommandOptions co;
  co.timeout = 10s;
  auto ip = base::RunCommand(base::Background(), "ip", {"addr", "add", cfg["address"], "dev", "rdvtcp0"}, co);
  ASSERT_TRUE(ip) << ip.error().Text();
  std::cout << "ready" << std::endl;
  device::NoisePublicKey peerKey;
  ASSERT_FALSE(peerKey.FromHex(cfg["peer"]));
  std::string line;
  while (std::getline(std::cin, line)) {
    // "handshake": this side starts a handshake with its peer now.
    if (line != "handshake") continue;
    auto peer = dev->LookupPeer(peerKey);
    base::Error err = peer ? peer->SendHandshakeInitiation(false) : base::Error::New("no peer");
    std::cout << (err ? "handshake: " + err.Text() : "handshake sent") << std::endl;
  }
  dev->Close();
}

class HubLinkFallbackSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::LookupEnv(kNodeEnv)) GTEST_SKIP();
    if (auto why = tools::testhub::MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    if (!base::LookPath("nft")) GTEST_SKIP() << "no nft program";
    auto net = Topology::Create(1);
    ASSERT_TRUE(net) << net.error().Text();
    net_ = std::move(*net);
    dir_ = std::filesystem::temp_directory_path() / ("rdv-tcpbind-sys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (auto* c : {&member_, &hub_}) {
      if (c->Running()) {
        c->CloseInput();
        c->Stop(5000ms);
      }
    }
    net_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  tools::testhub::ChildProcess spawn(const std::string& ns, const std::string& role,
                                     const std::map<std::string, std::string>& cfg) {
    const std::string cfgPath = (dir_ / (role + ".conf")).string();
    writeConfig(cfgPath, cfg);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto c = net_->Spawn(ns, {"env", std::string(kNodeEnv) + "=" + cfgPath, self, "--gtest_filter=HubLinkFallbackNode.Run"},
                         (dir_ / (role + ".log")).string());
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return {};
    for (;;) {
      auto line = c->ReadLine(20000ms);
      if (!line) {
        ADD_FAILURE() << role << " did not start: " << line.error().Text() << "\n" << log(role);
        break;
      }
      if (*line == "ready") break;
    }
    return std::move(*c);
  }
  std::string log(const std::string& role) {
    std::ifstream in(dir_ / (role + ".log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool ping(const std::string& ns, const std::string& to) {
    auto r = net_->Exec(ns, {"ping", "-c", "1", "-W", "1", to}, 5s);
    return r.has_value();
  }
  // Pings once a second until one answers or the time is up.
  bool pingWithin(const std::string& ns, const std::string& to, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ping(ns, to)) return true;
      std::this_thread::sleep_for(1s);
    }
    return false;
  }
  base::Error nft(const std::string& ns, const std::string& script) {
    const std::string path = (dir_ / "rules.nft").string();
    std::ofstream(path) << script;
    auto r = net_->Exec(ns, {"nft", "-f", path});
    return r ? base::Error{} : r.error();
  }

  std::unique_ptr<Topology> net_;
  std::filesystem::path dir_;
  tools::testhub::ChildProcess hub_, member_;
};

TEST_F(HubLinkFallbackSystem, BlockedUDPMovesTheHubLinkToTCPAndBack) {
  const std::string hubIP = Topology::HubUnderlay();
  testing::TestAuthority ca(dir_.string(), "overlay-ca");
  // Members are configured with the hub's address: the certificate names it.
  auto cert = ca.Issue("hub", {"hub.test"}, {hubIP});
  auto hubKey = *device::newPrivateKey();
  auto memberKey = *device::newPrivateKey();

  hub_ = spawn(net_->HubNamespace(), "hub",
               {{"role", "hub"},
                {"private", hubKey.Hex()},
                {"peer", memberKey.PublicKey().Hex()},
                {"port", "51820"},
                {"keepalive", "0"},
                {"allowed", Topology::MemberOverlay(0) + "/32"},
                {"address", Topology::HubOverlay() + "/24"},
                {"cert", cert.cert},
                {"key", cert.key}});
  member_ = spawn(net_->MemberNamespace(0), "member",
                  {{"role", "member"},
                   {"private", memberKey.Hex()},
                   {"peer", hubKey.PublicKey().Hex()},
                   {"port", "0"},
                   {"endpoint", hubIP + ":51820"},
                   {"hubname", hubIP},
                   {"keepalive", "25"},
                   {"allowed", Topology::OverlayNetwork()},
                   {"address", Topology::MemberOverlay(0) + "/24"},
                   {"ca", ca.CAFile()},
                   {"probe", std::to_string(kProbePace.count())}});
  ASSERT_TRUE(hub_.Running() && member_.Running());
  const std::string& mns = net_->MemberNamespace(0);

  ASSERT_TRUE(pingWithin(mns, Topology::HubOverlay(), 20s)) << log("member") << log("hub");
  EXPECT_EQ(log("member").find("switching the hub link"), std::string::npos);

  // UDP between the member and the hub is dropped from here on, both ways:
  // the hub's own handshakes must not reach the member either, or the
  // member answers them and never starts one of its own.
  ASSERT_FALSE(nft(mns, "table inet rdvtcp {\n"
                        "  chain out {\n"
                        "    type filter hook output priority 0;\n"
                        "    ip daddr " + hubIP + " udp dport 51820 drop\n"
                        "  }\n"
                        "  chain in {\n"
                        "    type filter hook input priority 0;\n"
                        "    ip saddr " + hubIP + " udp sport 51820 drop\n"
                        "  }\n"
                        "}\n"));
  const auto blocked = std::chrono::steady_clock::now();
  ASSERT_TRUE(pingWithin(mns, Topology::HubOverlay(), 90s)) << log("member");
  std::string mlog = log("member");
  EXPECT_NE(mlog.find("[WG] No handshake answer from the hub over UDP for "), std::string::npos) << mlog;
  EXPECT_NE(mlog.find("; switching the hub link to TCP 8291"), std::string::npos) << mlog;
  EXPECT_NE(mlog.find("[WG] Hub link now runs over TCP " + hubIP + ":8291"), std::string::npos) << mlog;
  auto ss = net_->Exec(mns, {"ss", "-tnH", "state", "established", "dst", hubIP + ":8291"});
  ASSERT_TRUE(ss);
  EXPECT_FALSE(base::TrimSpace(ss->stdout_text).empty()) << "a TLS connection to the hub is up";
  std::cerr << "on TCP after " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - blocked).count()
            << " s\n";

  // UDP allowed again. Once the probe pace has passed, the hub starts a
  // handshake (over TCP, where it reaches the member); the member's response
  // is the probe and goes over UDP, the hub confirms it over UDP and the
  // link returns.
  ASSERT_FALSE(nft(mns, "delete table inet rdvtcp\n"));
  std::this_thread::sleep_for(kProbePace + 1s);
  ASSERT_FALSE(hub_.WriteLine("handshake"));
  auto sent = hub_.ReadLine(5000ms);
  ASSERT_TRUE(sent && *sent == "handshake sent") << (sent ? *sent : sent.error().Text());
  const auto end = std::chrono::steady_clock::now() + 20s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < end) {
    (void)ping(mns, Topology::HubOverlay());
    back = log("member").find("[WG] UDP to the hub answers again; leaving the TCP fallback") != std::string::npos;
    if (!back) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(back) << log("member");
  EXPECT_TRUE(pingWithin(mns, Topology::HubOverlay(), 10s));
  ss = net_->Exec(mns, {"ss", "-tnH", "state", "established", "dst", hubIP + ":8291"});
  ASSERT_TRUE(ss);
  EXPECT_TRUE(base::TrimSpace(ss->stdout_text).empty()) << "the TLS connection is closed: " << ss->stdout_text;
}

}  // namespace
}  // namespace rodiravo::wg::conn
