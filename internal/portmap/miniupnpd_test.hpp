// A miniupnpd gateway for system tests: Debian's miniupnpd-nftables,
// unpacked with apt-get download and dpkg-deb -x into a cache (never
// installed), run by hand in a router namespace with a configuration and
// nftables chains of the test's own. Header-only; one owner drives it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::portmap::testing {

inline base::Result<base::CommandOutput> RunQuiet(const std::vector<std::string>& argv,
                                                  std::chrono::seconds limit = std::chrono::seconds(30)) {
  base::CommandOptions o;
  o.timeout = limit;
  o.merge_stderr = true;
  return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
}

inline base::Result<base::CommandOutput> InNamespace(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return RunQuiet(argv);
}

// The daemon's path (RODIRAVO_MINIUPNPD, or fetched once); empty when it cannot be had.
inline std::string FindMiniupnpd() {
  if (std::string given = base::Getenv("RODIRAVO_MINIUPNPD"); !given.empty()) return given;
  const std::string bin =
      base::testing::UnpackedDebianProgram("/tmp/rodiravo-test-miniupnpd", "miniupnpd-nftables", "usr/sbin/miniupnpd");
  if (bin.empty()) return "";
  auto v = RunQuiet({bin, "--version"});
  return v && v->stdout_text.find("miniupnpd") != std::string::npos ? bin : "";
}

struct GatewaySetup {
  std::string router;    // namespace
  std::string lan;       // interface miniupnpd serves
  std::string lanAddr;   // its address (no length)
  std::string wan;       // outside interface
  std::string external;  // the external address announced
  std::string allow;     // clients allowed to map, as a prefix
  std::string work;      // folder for configuration, log and leases
  bool natpmp = true, upnp = true;
};

class MiniUPnPd {
 public:
  MiniUPnPd() = default;
  MiniUPnPd(const MiniUPnPd&) = delete;
  MiniUPnPd& operator=(const MiniUPnPd&) = delete;
  ~MiniUPnPd() { Stop(); }

  // Looks at a gateway another process started (its files and rules).
  void Attach(const GatewaySetup& s) { s_ = s; }
  // Creates the chains and starts the daemon; an error text, empty when it runs.
  std::string Start(const std::string& daemon, const GatewaySetup& s) {
    s_ = s;
    const std::string nft = s.work + "/chains.nft";
    if (auto e = base::WriteFile(nft, std::string_view(R"(table inet rdv {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)"), 0644)) {
      return e.Text();
    }
    if (auto r = InNamespace(s.router, {"nft", "-f", nft}); !r) return r.error().Text();
    const std::string conf = s.work + "/miniupnpd.conf";
    const std::string text = "ext_ifname=" + s.wan + "\next_ip=" + s.external + "\nlistening_ip=" + s.lan +
                             "\nhttp_port=0\nenable_natpmp=" + (s.natpmp ? "yes" : "no") +
                             "\nenable_upnp=" + (s.upnp ? "yes" : "no") + "\nsecure_mode=yes\nlease_file=" + Leases() +
                             "\nupnp_table_name=rdv\nupnp_nat_table_name=rdv\nupnp_forward_chain=miniupnpd"
                             "\nupnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd"
                             "\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nallow 1024-65535 " + s.allow +
                             " 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    if (auto e = base::WriteFile(conf, std::string_view(text), 0644)) return e.Text();
    const std::string cmd = "exec ip netns exec " + s.router + " " + daemon + " -d -4 -f " + conf + " -P " + s.work +
                            "/miniupnpd.pid >" + Log() + " 2>&1";
    pid_ = ::fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!s.natpmp && !s.upnp) return "";  // nothing to listen on
    // Ready once it listens on each port it serves and, for UPnP, has joined
    // SSDP's group on the LAN side: a bound socket outside the group misses
    // a search (the client then finds no gateway and backs off a minute).
    const auto ready = [&] {
      auto ss = InNamespace(s.router, {"ss", "-lun"});
      if (!ss) return false;
      if (s.natpmp && ss->stdout_text.find(":5351") == std::string::npos) return false;
      if (!s.upnp) return true;
      if (ss->stdout_text.find(":1900") == std::string::npos) return false;
      auto groups = InNamespace(s.router, {"ip", "maddr", "show", "dev", s.lan});
      return groups && groups->stdout_text.find("239.255.255.250") != std::string::npos;
    };
    for (int i = 0; i < 400; ++i) {
      if (ready()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "miniupnpd did not start:\n" + base::ReadFile(Log()).value_or("");
  }

  // SIGSTOP makes a gateway that answers late; SIGCONT lets it go on.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  std::string Leases() const { return s_.work + "/leases"; }
  std::string Log() const { return s_.work + "/miniupnpd.log"; }
  std::string Rules() const {
    auto r = InNamespace(s_.router, {"nft", "list", "table", "inet", "rdv"});
    return r ? r->stdout_text : "(" + r.error().Text() + ")";
  }
  // The UDP mapping of port to client, in the lease file and as a DNAT rule.
  bool HasLease(uint16_t port, const std::string& client) const {
    const std::string p = std::to_string(port);
    return base::ReadFile(Leases()).value_or("").find("UDP:" + p + ":" + client + ":" + p + ":") != std::string::npos;
  }
  bool HasDNAT(uint16_t port, const std::string& client) const {
    const std::string rules = Rules();
    return rules.find("dnat") != std::string::npos && rules.find(client) != std::string::npos &&
           rules.find(std::to_string(port)) != std::string::npos;
  }

 private:
  GatewaySetup s_;
  pid_t pid_ = -1;
};

}  // namespace rodiravo::portmap::testing
