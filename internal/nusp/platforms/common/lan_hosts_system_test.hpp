// A router namespace with the bridge br-lan where Debian's dnsmasq
// (unpacked, run by hand) leases addresses to busybox udhcpc clients in
// two namespaces of their own; shared by the LAN-host system tests.
// Needs root and ip(8).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"

extern char** environ;

namespace rodiravo::nusp::platforms::lanhosts {

using namespace std::chrono_literals;
using json = nlohmann::json;

using base::testing::OnThreadInNetns;
using base::testing::RunMerged;

#define MUST(...)                                           \
  do {                                                      \
    auto r_ = RunMerged({__VA_ARGS__});                           \
    ASSERT_TRUE(r_.has_value()) << r_.error().Text();       \
  } while (0)


struct neighbour {
  std::string ip, mac, dev;
  bool operator<(const neighbour& o) const { return std::tie(ip, mac, dev) < std::tie(o.ip, o.mac, o.dev); }
};

// `ip -j neigh` entries with a link-layer address that are neither
// incomplete, failed nor noarp.
inline std::set<neighbour> ipNeigh(const std::string& ns) {
  std::set<neighbour> out;
  auto r = RunMerged({"ip", "-j", "-n", ns, "neigh", "show"});
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  for (const auto& e : json::parse(r->stdout_text)) {
    if (!e.contains("lladdr")) continue;
    bool usable = true;
    for (const auto& s : e.value("state", json::array())) {
      usable = usable && s != "INCOMPLETE" && s != "FAILED" && s != "NOARP";
    }
    if (usable) out.insert({e["dst"], e["lladdr"], e["dev"]});
  }
  return out;
}

class LANHostsSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !base::LookPath("ip")) GTEST_SKIP() << "needs root and ip (iproute2)";
    dnsmasq_ = base::testing::UnpackedDnsmasq();
    busybox_ = base::testing::UnpackedBusybox();
    if (dnsmasq_.empty() || busybox_.empty()) {
      if (base::Getenv("CI") == "true") FAIL() << "dnsmasq-base or busybox-static could not be fetched";
      GTEST_SKIP() << "dnsmasq-base or busybox-static could not be fetched";
    }
    for (const char* role : {"lh-r", "lh-a", "lh-b"}) {
      auto ns = nets_.Add(role);
      ASSERT_TRUE(ns) << ns.error().Text();
      made_.push_back(*ns);
    }
    router_ = made_[0];
    work_ = dir_.path();
  }

  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    nets_.Remove();
  }

  // The router: the interface-number cases first (lo, eth0 with a MAC, wg0
  // and wwan0 without: a tap and two tuns), then the bridge with one port
  // per client.
  void buildRouter() {
    const auto& r = router_;
    MUST("ip", "-n", r, "tuntap", "add", "dev", "eth0", "mode", "tap");
    MUST("ip", "-n", r, "tuntap", "add", "dev", "wg0", "mode", "tun");
    MUST("ip", "-n", r, "tuntap", "add", "dev", "wwan0", "mode", "tun");
    MUST("ip", "-n", r, "link", "add", "br-lan", "type", "bridge");
    MUST("ip", "-n", r, "addr", "add", "198.18.77.1/24", "dev", "br-lan");
    MUST("ip", "-n", r, "addr", "add", "2001:db8:77::1/64", "dev", "br-lan", "nodad");
    MUST("ip", "-n", r, "link", "set", "br-lan", "up");
    for (int i = 1; i <= 2; ++i) {
      const auto port = base::Sprintf("lan%d", i);
      const auto& client = made_[static_cast<size_t>(i)];
      MUST("ip", "-n", r, "link", "add", port, "type", "veth", "peer", "name", "c0", "netns", client);
      MUST("ip", "-n", r, "link", "set", port, "master", "br-lan", "up");
      MUST("ip", "-n", client, "link", "set", "c0", "address", base::Sprintf("02:00:00:77:00:%02d", i), "up");
    }
    // A fixed IPv6 neighbour, and one with a group address that is no client.
    MUST("ip", "-n", r, "neigh", "add", "2001:db8:77::9", "lladdr", "02:00:00:77:00:09", "dev", "br-lan", "nud",
         "permanent");
    MUST("ip", "-n", r, "neigh", "add", "198.18.77.8", "lladdr", "01:00:5e:00:00:08", "dev", "br-lan", "nud",
         "permanent");
  }

  void startDnsmasq() {
    leases_ = work_ + "/dhcp.leases";
    std::vector<std::string> args = {
        "ip", "netns", "exec", router_, "/usr/bin/env", "LD_LIBRARY_PATH=" + base::testing::DnsmasqLibDir(), dnsmasq_,
        "--no-daemon", "--port=0", "--user=root", "--conf-file=/dev/null", "--interface=br-lan", "--bind-interfaces",
        "--dhcp-range=198.18.77.50,198.18.77.99,255.255.255.0,1h",
        // The second client's address never expires.
        "--dhcp-host=02:00:00:77:00:02,198.18.77.60,infinite", "--dhcp-authoritative", "--no-ping",
        "--dhcp-leasefile=" + leases_, "--pid-file", "--log-dhcp", "--log-facility=" + work_ + "/dnsmasq.log"};
    auto ip = base::LookPath("ip");
    ASSERT_TRUE(ip.has_value());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its log goes to the file; what it prints at start to stderr.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (work_ + "/dnsmasq.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&server_, ip->c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
  }

  // One lease for client i (1 or 2); the script puts the address on c0.
  void lease(int i, const std::string& hostname) {
    const auto script = work_ + "/udhcpc.sh";
    dir_.write("udhcpc.sh",
               "#!/bin/sh\ncase \"$1\" in bound|renew) exec " + *base::LookPath("ip") +
                   " addr add \"$ip/24\" dev \"$interface\";; esac\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::vector<std::string> argv = {"ip",     "netns", "exec", made_[static_cast<size_t>(i)], busybox_, "udhcpc",
                                     "-i",     "c0",    "-f",   "-q",                          "-n",     "-t",
                                     "30",     "-T",    "1",    "-s",                          script};
    if (!hostname.empty()) argv.insert(argv.end(), {"-x", "hostname:" + hostname});
    auto r = RunMerged(argv);
    ASSERT_TRUE(r.has_value()) << r.error().Text() << "\n" << base::ReadFile(work_ + "/dnsmasq.log").value_or("");
    // Traffic to the router puts the client into its neighbour table.
    MUST("ip", "netns", "exec", made_[static_cast<size_t>(i)], busybox_, "ping", "-c", "1", "-W", "10",
         "198.18.77.1");
  }

  testing::tempDir dir_;
  std::string dnsmasq_, busybox_, router_, work_, leases_;
  std::vector<std::string> made_;
  base::testing::NetnsFixture nets_;
  pid_t server_ = -1;
};

}  // namespace rodiravo::nusp::platforms::lanhosts
