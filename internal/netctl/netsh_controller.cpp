// The Windows controller: every operation runs netsh or powershell.exe.
// Built on every platform so its command lines and scripts are tested with
// a fake runner; only NewController picks the platform's own.
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/netctl/netctl.hpp"

namespace rodiravo::netctl {

namespace {

base::Error unsupported(const char* op) { return base::Errorf("%s is not supported on Windows", op); }

class windowsController : public Controller {
 public:
  windowsController(base::CommandRunner runner, std::chrono::nanoseconds timeout)
      : run_(std::move(runner)), timeout_(timeout) {}

  base::Error AddrAdd(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return netsh({"interface", fam(prefix), "add", "address", ifname, prefix.String()}).error();
  }
  base::Error AddrDel(const std::string&, const base::netip::Prefix&) override { return unsupported("AddrDel"); }
  base::Error Close() override { return {}; }
  base::Error FirewallDeleteRule(const FirewallRule&) override { return unsupported("FirewallDeleteRule"); }
  base::Error FirewallEnsureRule(const FirewallRule&) override { return unsupported("FirewallEnsureRule"); }
  base::Error IPForwardingSet(bool) override { return unsupported("IPForwardingSet"); }
  base::Error LinkSetDown(const std::string& ifname) override {
    return netsh({"interface", "set", "interface", ifname, "admin=disable"}).error();
  }
  base::Error LinkSetMTU(const std::string& ifname, int mtu) override {
    const std::string m = base::Sprintf("mtu=%d", mtu);
    auto r = netsh({"interface", "ipv4", "set", "subinterface", ifname, m, "store=active"});
    if (!r) return base::Errorf("netsh ipv4 mtu=%d: %w: %s", mtu, r.error(), output(r.error()));
    // A host without IPv6 on the interface still succeeds.
    (void)netsh({"interface", "ipv6", "set", "subinterface", ifname, m, "store=active"});
    return {};
  }
  base::Error LinkSetUp(const std::string& ifname) override {
    return netsh({"interface", "set", "interface", ifname, "admin=enable"}).error();
  }
  base::Error RouteDel(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return netsh({"interface", fam(prefix), "delete", "route", prefix.String(), ifname}).error();
  }
  base::Result<DefaultRoute> RouteGetDefault() override { return unsupported("RouteGetDefault"); }
  base::Error RouteReplace(const std::string& ifname, const base::netip::Prefix& prefix) override {
    // Delete first so an existing route on the interface is replaced, not doubled.
    (void)netsh({"interface", fam(prefix), "delete", "route", prefix.String(), ifname});
    return netsh({"interface", fam(prefix), "add", "route", prefix.String(), ifname}).error();
  }
  base::Error TenantFirewallClear(const std::vector<TenantFirewallRule>& rules) override {
    auto r = powershell(TenantFirewallClearScript(rules));
    if (!r) return base::Errorf("remove Windows Defender Firewall rules: %w: %s", r.error(), output(r.error()));
    return {};
  }
  base::Error TenantFirewallSet(const std::vector<TenantFirewallRule>& rules) override {
    auto r = powershell(TenantFirewallSetScript(rules));
    if (!r) return base::Errorf("configure Windows Defender Firewall: %w: %s", r.error(), output(r.error()));
    return {};
  }
  base::Result<WiFiCapabilities> WiFiGetCapabilities(const std::string&) override {
    return base::Error::New("Wi-Fi capabilities are not implemented on Windows");
  }
  base::Result<std::vector<WiFiStationInfo>> WiFiGetStations(const std::string&) override {
    return unsupported("WiFiGetStations");
  }

 private:
  static std::string fam(const base::netip::Prefix& p) { return std::string(NetshFamily(p.Addr())); }
  static std::string output(const base::Error& e) {
    const auto* out = base::As<base::CommandOutput>(e);
    return out ? std::string(base::TrimSpace(out->stdout_text)) : std::string();
  }
  base::Result<base::CommandOutput> exec(const std::string& program, const std::vector<std::string>& args) {
    base::CommandOptions o;
    o.timeout = timeout_;
    o.merge_stderr = true;
    return run_(base::Background(), program, args, o);
  }
  base::Result<base::CommandOutput> netsh(const std::vector<std::string>& args) { return exec("netsh", args); }
  base::Result<base::CommandOutput> powershell(const std::string& script) {
    return exec("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script});
  }

  base::CommandRunner run_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

std::shared_ptr<Controller> NewWindowsController(base::CommandRunner runner, std::chrono::nanoseconds timeout) {
  return std::make_shared<windowsController>(std::move(runner), timeout);
}

}  // namespace rodiravo::netctl
