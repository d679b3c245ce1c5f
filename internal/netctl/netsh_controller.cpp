// The Windows controller: addresses, routes, MTU and forwarding over the IP
// Helper's calls, the rest through netsh or powershell.exe. Built on every
// platform so its decisions, command lines and scripts are tested with a
// fake IP Helper and runner; only NewController picks the platform's own.
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/netctl/netctl.hpp"

namespace rodiravo::netctl {

namespace {

base::Error unsupported(const char* op) { return base::Errorf("%s is not supported on Windows", op); }

// Holds no state between calls beyond its runner, timeout and IP Helper table. An empty entry in
// that table selects the netsh command where a method has one, and otherwise an unsupported error.
class windowsController : public Controller {
 public:
  windowsController(base::CommandRunner runner, std::chrono::nanoseconds timeout, IPHelper ip)
      : run_(std::move(runner)), timeout_(timeout), ip_(std::move(ip)) {}

  // With the IP Helper the name is first resolved to a LUID; netsh takes the name itself. The
  // prefix goes through unmasked, since its host bits are the address being added.
  base::Error AddrAdd(const std::string& ifname, const base::netip::Prefix& prefix) override {
    if (ip_.addAddress) {
      return onInterface(ifname, "add address " + prefix.String(), "CreateUnicastIpAddressEntry",
                         [&](uint64_t luid) { return ip_.addAddress(luid, prefix); });
    }
    return netsh({"interface", fam(prefix), "add", "address", ifname, prefix.String()}).error();
  }
  base::Error AddrDel(const std::string& ifname, const base::netip::Prefix& prefix) override {
    if (!ip_.deleteAddress) return unsupported("AddrDel");
    return onInterface(ifname, "delete address " + prefix.String(), "DeleteUnicastIpAddressEntry",
                       [&](uint64_t luid) { return ip_.deleteAddress(luid, prefix); });
  }
  base::Error Close() override { return {}; }
  base::Error FirewallDeleteRule(const FirewallRule&) override { return unsupported("FirewallDeleteRule"); }
  base::Error FirewallEnsureRule(const FirewallRule&) override { return unsupported("FirewallEnsureRule"); }
  base::Error IPForwardingSet(bool on) override {
    if (!ip_.setForwarding) return unsupported("IPForwardingSet");
    // Any nonzero code is a failure, as Windows uses 0 for success.
    if (uint32_t rc = ip_.setForwarding(on)) {
      return base::Errorf("IPv4 forwarding %s: SetIpInterfaceEntry: %s", on ? "on" : "off", errorText(rc));
    }
    return {};
  }
  base::Error LinkSetDown(const std::string& ifname) override {
    return netsh({"interface", "set", "interface", ifname, "admin=disable"}).error();
  }
  // IPv4 decides the result and IPv6 is attempted only after it succeeds, on both the IP Helper
  // and the netsh path.
  base::Error LinkSetMTU(const std::string& ifname, int mtu) override {
    if (ip_.setMTU) {
      // Checked before the cast to unsigned, where -1 would turn into 4294967295. It also comes
      // before the name lookup, so a bad size is reported without touching the interface.
      if (mtu < 68) return base::Errorf("ipv4 mtu=%d on %s: below the 68 bytes IPv4 needs", mtu, ifname);
      uint64_t luid = 0;
      if (auto err = luidOf(ifname, luid)) return err;
      if (uint32_t rc = ip_.setMTU(luid, false, static_cast<uint32_t>(mtu))) {
        return base::Errorf("ipv4 mtu=%d on %s: SetIpInterfaceEntry: %s", mtu, ifname, errorText(rc));
      }
      // A host without IPv6 on the interface still succeeds.
      (void)ip_.setMTU(luid, true, static_cast<uint32_t>(mtu));
      return {};
    }
    const std::string m = base::Sprintf("mtu=%d", mtu);
    // store=active changes the running configuration only, so the setting is not kept across a
    // restart.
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
    if (ip_.deleteRoute) {
      return onInterface(ifname, "delete route " + prefix.Masked().String(), "DeleteIpForwardEntry2",
                         [&](uint64_t luid) { return ip_.deleteRoute(luid, prefix.Masked()); });
    }
    return netsh({"interface", fam(prefix), "delete", "route", prefix.String(), ifname}).error();
  }
  // Picks the lowest metric among the rows, then turns that row's LUID into the interface name.
  // Both lookups must be set, since a gateway without its interface would be of no use to the
  // caller.
  base::Result<DefaultRoute> RouteGetDefault() override {
    if (!ip_.defaultRoutes || !ip_.aliasOfLuid) return unsupported("RouteGetDefault");
    std::vector<DefaultRouteRow> rows;
    if (uint32_t rc = ip_.defaultRoutes(rows)) return base::Errorf("default route: GetIpForwardTable2: %s", errorText(rc));
    const DefaultRouteRow* best = nullptr;
    for (const auto& r : rows) {
      // The strict comparison keeps the earlier row on a tie: metrics 35, 25, 25 choose the second
      // row. best points into rows, which must not grow after this loop.
      if (!best || r.Metric < best->Metric) best = &r;
    }
    if (!best) return base::Error::New("no IPv4 default route");
    DefaultRoute d;
    if (uint32_t rc = ip_.aliasOfLuid(best->Luid, d.Interface)) {
      return base::Errorf("default route: ConvertInterfaceLuidToAlias: %s", errorText(rc));
    }
    d.Gateway = best->NextHop;
    return d;
  }
  base::Error RouteReplace(const std::string& ifname, const base::netip::Prefix& prefix) override {
    // Both calls are required, because replacing is a delete followed by an add; with only one of
    // them the netsh pair is used instead.
    if (ip_.addRoute && ip_.deleteRoute) {
      const base::netip::Prefix p = prefix.Masked();
      return onInterface(ifname, "add route " + p.String(), "CreateIpForwardEntry2", [&](uint64_t luid) {
        // Delete first so an existing route on the interface is replaced, not doubled.
        (void)ip_.deleteRoute(luid, p);
        // The delete's result is dropped because a missing route is the normal case. If this add
        // then fails, its error is returned and the earlier route is already gone.
        return ip_.addRoute(luid, p, kRouteMetric);
      });
    }
    // Delete first so an existing route on the interface is replaced, not doubled.
    (void)netsh({"interface", fam(prefix), "delete", "route", prefix.String(), ifname});
    return netsh({"interface", fam(prefix), "add", "route", prefix.String(), ifname}).error();
  }
  base::Error TenantFirewallClear(const std::vector<TenantFirewallRule>& rules) override {
    // The rules become one script, so a single powershell.exe run covers the whole list. On
    // failure the error carries both the wrapped cause and what the script printed.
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
  // Without a text lookup the bare number is shown, so code 5 reads "Windows error 5".
  std::string errorText(uint32_t rc) const {
    return ip_.errorText ? ip_.errorText(rc) : base::Sprintf("Windows error %d", rc);
  }
  // Sets luid for the caller, who may use it only when the returned error is empty.
  base::Error luidOf(const std::string& ifname, uint64_t& luid) {
    if (!ip_.luidOfAlias) return base::Errorf("interface %s: no interface lookup", ifname);
    if (uint32_t rc = ip_.luidOfAlias(ifname, luid)) {
      return base::Errorf("interface %s: ConvertInterfaceAliasToLuid: %s", ifname, errorText(rc));
    }
    return {};
  }
  // One IP Helper write on the interface named ifname: "<what> on <name>: <call>: <why>".
  template <class F>
  base::Error onInterface(const std::string& ifname, const std::string& what, const char* call, F&& f) {
    uint64_t luid = 0;
    // The write f is not called unless the name resolved, so an unknown interface changes nothing.
    if (auto err = luidOf(ifname, luid)) return err;
    // f returns a Windows code; what and call only serve the message, which names the failed API
    // function.
    if (uint32_t rc = f(luid)) return base::Errorf("%s on %s: %s: %s", what, ifname, call, errorText(rc));
    return {};
  }
  static std::string fam(const base::netip::Prefix& p) { return std::string(NetshFamily(p.Addr())); }
  // A failed command's output travels inside its error and is dug out here for the message. An
  // error that carries none, from a command that never started for example, gives an empty string.
  static std::string output(const base::Error& e) {
    const auto* out = base::As<base::CommandOutput>(e);
    return out ? std::string(base::TrimSpace(out->stdout_text)) : std::string();
  }
  // The single way out to external programs, for netsh and PowerShell alike. The arguments stay a
  // list, so an interface name with spaces remains one argument.
  base::Result<base::CommandOutput> exec(const std::string& program, const std::vector<std::string>& args) {
    base::CommandOptions o;
    o.timeout = timeout_;
    // Merged so that output() finds error text in stdout_text too, whichever stream the program
    // wrote to.
    o.merge_stderr = true;
    // The Controller methods take no context, so a background one is passed and the timeout is the
    // limit set on the run.
    return run_(base::Background(), program, args, o);
  }
  base::Result<base::CommandOutput> netsh(const std::vector<std::string>& args) { return exec("netsh", args); }
  base::Result<base::CommandOutput> powershell(const std::string& script) {
    // No profile keeps a user's startup scripts from altering the run, and non-interactive makes a
    // prompt fail instead of waiting for an answer nobody can give. The script is the last
    // argument because -Command takes everything after it.
    return exec("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script});
  }

  base::CommandRunner run_;
  std::chrono::nanoseconds timeout_;
  // Fixed at construction, so the choice between IP Helper and netsh stays the same for the
  // controller's life.
  IPHelper ip_;
};

}  // namespace

// The class is local to this file, so callers reach it only through the Controller interface. The
// runner and table are moved in, which lets a test pass fakes, or leave table entries empty to
// exercise the netsh paths.
std::shared_ptr<Controller> NewWindowsController(base::CommandRunner runner, std::chrono::nanoseconds timeout,
                                                 IPHelper ipHelper) {
  return std::make_shared<windowsController>(std::move(runner), timeout, std::move(ipHelper));
}

}  // namespace rodiravo::netctl
