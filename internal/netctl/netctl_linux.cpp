// The Linux controller: `ip` for addresses, links and routes, `iptables`
// for generic rules, `sysctl` for forwarding.
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/netctl/netctl.hpp"

namespace rodiravo::netctl {

namespace {

class linuxController : public Controller {
 public:
  linuxController(base::CommandRunner runner, std::chrono::nanoseconds timeout)
      : run_(std::move(runner)), timeout_(timeout) {}

  base::Error AddrAdd(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return ip({"addr", "add", prefix.String(), "dev", ifname});
  }
  base::Error AddrDel(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return ip({"addr", "del", prefix.String(), "dev", ifname});
  }
  base::Error Close() override { return {}; }
  base::Error FirewallDeleteRule(const FirewallRule& rule) override {
    if (!exec("iptables", ruleArgs("-C", rule))) return {};  // not there
    return exec("iptables", ruleArgs("-D", rule)).error();
  }
  base::Error FirewallEnsureRule(const FirewallRule& rule) override {
    if (exec("iptables", ruleArgs("-C", rule))) return {};
    return exec("iptables", ruleArgs("-A", rule)).error();
  }
  base::Error IPForwardingSet(bool on) override {
    return exec("sysctl", {"-w", std::string("net.ipv4.ip_forward=") + (on ? "1" : "0")}).error();
  }
  base::Error LinkSetDown(const std::string& ifname) override { return ip({"link", "set", "dev", ifname, "down"}); }
  base::Error LinkSetMTU(const std::string& ifname, int mtu) override {
    return ip({"link", "set", "dev", ifname, "mtu", std::to_string(mtu)});
  }
  base::Error LinkSetUp(const std::string& ifname) override { return ip({"link", "set", "dev", ifname, "up"}); }
  base::Error RouteDel(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return ip({family(prefix), "route", "del", prefix.String(), "dev", ifname});
  }
  base::Result<DefaultRoute> RouteGetDefault() override {
    auto r = exec("ip", {"-4", "route", "show", "default"});
    if (!r) return r.error();
    for (const auto& line : base::Split(r->stdout_text, "\n")) {
      auto f = base::Fields(line);
      DefaultRoute d;
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == "via") {
          if (auto a = base::netip::ParseAddr(f[i + 1])) d.Gateway = *a;
        } else if (f[i] == "dev") {
          d.Interface = f[i + 1];
        }
      }
      if (!f.empty() && f[0] == "default" && !d.Interface.empty()) return d;
    }
    return base::Error::New("no default route");
  }
  base::Error RouteReplace(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return ip({family(prefix), "route", "replace", prefix.String(), "dev", ifname});
  }
  base::Error TenantFirewallClear(const std::vector<TenantFirewallRule>&) override { return {}; }
  base::Error TenantFirewallSet(const std::vector<TenantFirewallRule>&) override { return {}; }
  base::Result<WiFiCapabilities> WiFiGetCapabilities(const std::string&) override {
    return base::Error::New("Wi-Fi capabilities are not implemented on linux");
  }
  base::Result<std::vector<WiFiStationInfo>> WiFiGetStations(const std::string&) override {
    return base::Error::New("Wi-Fi stations are not implemented on linux");
  }

 private:
  static std::string family(const base::netip::Prefix& p) { return p.Addr().Is6() ? "-6" : "-4"; }
  static std::vector<std::string> ruleArgs(const char* op, const FirewallRule& r) {
    std::vector<std::string> a = {"-w", "5", "-t", r.Table, op, r.Chain};
    a.insert(a.end(), r.Args.begin(), r.Args.end());
    return a;
  }
  base::Result<base::CommandOutput> exec(const std::string& program, const std::vector<std::string>& args) {
    base::CommandOptions o;
    o.timeout = timeout_;
    o.merge_stderr = true;
    return run_(base::Background(), program, args, o);
  }
  base::Error ip(const std::vector<std::string>& args) { return exec("ip", args).error(); }

  base::CommandRunner run_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

std::shared_ptr<Controller> NewLinuxController(base::CommandRunner runner, std::chrono::nanoseconds timeout) {
  return std::make_shared<linuxController>(std::move(runner), timeout);
}

std::shared_ptr<Controller> NewController() { return NewLinuxController(); }

}  // namespace rodiravo::netctl
