// The host's network configuration behind one interface: interface
// addresses, link state and MTU, routes, packet-filter rules, IP
// forwarding, the tenant firewall and Wi-Fi readings. Implementations are
// stateless and may be called from any task; every command they run has a
// time limit. The Linux controller drives `ip`; the netsh/PowerShell
// controller is the Windows one, built here against a CommandRunner so its
// command lines are tested on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::netctl {

// One inbound allow rule per tunnel address.
struct TenantFirewallRule {
  std::string Interface;
  base::netip::Addr Local;
  std::vector<base::netip::Prefix> Remote;
};

// A generic packet-filter rule.
struct FirewallRule {
  std::string Table;
  std::string Chain;
  std::vector<std::string> Args;
};

struct WiFiCapabilities {
  std::string PHYName;
  std::vector<std::string> SupportedHTModes;
  std::vector<std::string> Bands;
  int MaxTxStreams = 0;
  int MaxRxStreams = 0;
  bool HT = false, VHT = false, HE = false, EHT = false;
};

struct WiFiStationInfo {
  std::string MAC;
  int Signal = 0;
  int Noise = 0;
  uint32_t RxRate = 0, TxRate = 0;
  uint64_t RxBytes = 0, TxBytes = 0;
  uint32_t ConnectedSecs = 0;
  uint32_t Inactive = 0;
};

struct DefaultRoute {
  std::string Interface;
  base::netip::Addr Gateway;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual base::Error AddrAdd(const std::string& ifname, const base::netip::Prefix& prefix) = 0;
  virtual base::Error AddrDel(const std::string& ifname, const base::netip::Prefix& prefix) = 0;
  virtual base::Error Close() = 0;
  virtual base::Error FirewallDeleteRule(const FirewallRule& rule) = 0;
  virtual base::Error FirewallEnsureRule(const FirewallRule& rule) = 0;
  virtual base::Error IPForwardingSet(bool on) = 0;
  virtual base::Error LinkSetDown(const std::string& ifname) = 0;
  virtual base::Error LinkSetMTU(const std::string& ifname, int mtu) = 0;
  virtual base::Error LinkSetUp(const std::string& ifname) = 0;
  virtual base::Error RouteDel(const std::string& ifname, const base::netip::Prefix& prefix) = 0;
  virtual base::Result<DefaultRoute> RouteGetDefault() = 0;
  virtual base::Error RouteReplace(const std::string& ifname, const base::netip::Prefix& prefix) = 0;
  virtual base::Error TenantFirewallClear(const std::vector<TenantFirewallRule>& rules) = 0;
  virtual base::Error TenantFirewallSet(const std::vector<TenantFirewallRule>& rules) = 0;
  virtual base::Result<WiFiCapabilities> WiFiGetCapabilities(const std::string& ifname) = 0;
  virtual base::Result<std::vector<WiFiStationInfo>> WiFiGetStations(const std::string& ifname) = 0;
};

// Time limit of every command a controller runs.
inline constexpr std::chrono::seconds kCommandTimeout{20};

// TenantFirewallSet found nothing on the host's input path that drops
// (Linux): no rule was needed and none was added.
extern const base::Error& ErrTenantFirewallNotNeeded;

// The Linux controller over `ip` (and `iptables`, `nft`, `sysctl`). The
// tenant firewall opens the input path only where the host drops: an
// accept in a table of our own cannot open what another table drops, so
// each dropping input chain (nft, which also holds iptables-nft's rules;
// iptables for a legacy host) gets a jump, first in the chain, to a chain
// of ours that accepts the tenant's ranges on the tunnel interface. Clear
// finds and removes both again by name.
std::shared_ptr<Controller> NewLinuxController(base::CommandRunner runner = base::HostCommandRunner(),
                                               std::chrono::nanoseconds timeout = kCommandTimeout);
// One IPv4 default route of the host's table.
struct DefaultRouteRow {
  uint64_t Luid = 0;
  base::netip::Addr NextHop;
  uint32_t Metric = 0;  // the route's metric plus its interface's
};

// The IP Helper calls of the Windows controller. Each answers a Windows
// error code (0: done). An operation whose call is missing runs its netsh
// command instead.
struct IPHelper {
  std::function<uint32_t(const std::string& alias, uint64_t& luid)> luidOfAlias;  // ConvertInterfaceAliasToLuid
  std::function<uint32_t(uint64_t luid, std::string& alias)> aliasOfLuid;         // ConvertInterfaceLuidToAlias
  // CreateUnicastIpAddressEntry / DeleteUnicastIpAddressEntry: the address
  // with the prefix's length as its on-link length.
  std::function<uint32_t(uint64_t luid, const base::netip::Prefix& p)> addAddress;
  std::function<uint32_t(uint64_t luid, const base::netip::Prefix& p)> deleteAddress;
  // CreateIpForwardEntry2 / DeleteIpForwardEntry2: an on-link route.
  std::function<uint32_t(uint64_t luid, const base::netip::Prefix& p, uint32_t metric)> addRoute;
  std::function<uint32_t(uint64_t luid, const base::netip::Prefix& p)> deleteRoute;
  // GetIpInterfaceEntry, then SetIpInterfaceEntry with the new NlMtu.
  std::function<uint32_t(uint64_t luid, bool ipv6, uint32_t mtu)> setMTU;
  // ForwardingEnabled of every IPv4 interface (GetIpInterfaceTable, SetIpInterfaceEntry).
  std::function<uint32_t(bool on)> setForwarding;
  // GetIpForwardTable2: the IPv4 default routes.
  std::function<uint32_t(std::vector<DefaultRouteRow>& rows)> defaultRoutes;
  std::function<std::string(uint32_t code)> errorText;
};
// Route metric of the routes the controller adds (netsh's own default).
inline constexpr uint32_t kRouteMetric = 256;

// The Windows controller: addresses, routes, MTU, forwarding and the
// default route over ipHelper; links and the rest through netsh and
// powershell.exe started by runner.
std::shared_ptr<Controller> NewWindowsController(base::CommandRunner runner,
                                                 std::chrono::nanoseconds timeout = kCommandTimeout,
                                                 IPHelper ipHelper = {});
// The host's IP Helper (Windows); every call missing elsewhere.
IPHelper HostIPHelper();
// The controller of the platform this build runs on.
std::shared_ptr<Controller> NewController();

// PowerShell quoting: single quotes, inner single quotes doubled.
std::string PowerShellQuote(std::string_view s);
// "NorvaleTenant_" + 16 hex digits of SHA-256(interface, 0, local address).
std::string TenantFirewallRuleName(const TenantFirewallRule& rule);
// The scripts TenantFirewallSet and TenantFirewallClear run.
std::string TenantFirewallSetScript(const std::vector<TenantFirewallRule>& rules);
std::string TenantFirewallClearScript(const std::vector<TenantFirewallRule>& rules);
// "ipv6" for an IPv6 (also IPv4-mapped) address, else "ipv4".
std::string_view NetshFamily(const base::netip::Addr& a);

}  // namespace rodiravo::netctl
