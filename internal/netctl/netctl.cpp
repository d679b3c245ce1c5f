/*
 * Builds the PowerShell text that sets or clears tenant firewall rules; it returns the script and
 * runs nothing. The set script removes the rule of the same name before adding it, so a second run
 * replaces rather than duplicates, and the clear script finds the rule by recomputing that name.
 */
#include "internal/netctl/netctl.hpp"

#include <openssl/evp.h>

#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::netctl {

const base::Error& ErrTenantFirewallNotNeeded =
    base::Error::Sentinel("the host's input path drops nothing; no tenant firewall rule needed");

// Inside single quotes PowerShell takes an apostrophe only when doubled: O'Brien becomes
// 'O''Brien'.
std::string PowerShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Derived from interface and local address only, so changing Remote keeps the name. The zero byte
// keeps the two parts apart: ab with c hashes differently from a with bc. Eight digest bytes give
// 16 hex digits.
std::string TenantFirewallRuleName(const TenantFirewallRule& rule) {
  std::string data = rule.Interface;
  data.push_back('\0');
  data += rule.Local.String();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return "NorvaleTenant_" + base::HexEncode(base::ByteView(md, 8));
}

namespace {

// A rule that does not exist is passed over, since SilentlyContinue overrides the script's Stop
// preference for the lookup.
std::string removeLine(const TenantFirewallRule& r) {
  return base::Sprintf(
      "$old = Get-NetFirewallRule -Name %s -ErrorAction SilentlyContinue; if ($old) { $old | Remove-NetFirewallRule };\n",
      PowerShellQuote(TenantFirewallRuleName(r)));
}

}  // namespace

std::string TenantFirewallSetScript(const std::vector<TenantFirewallRule>& rules) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  for (const auto& r : rules) {
    s += removeLine(r);
    std::string remote;
    for (size_t i = 0; i < r.Remote.size(); ++i) {
      if (i) remote += ",";
      remote += PowerShellQuote(r.Remote[i].String());
    }
    const std::string local = r.Local.String();
    s += base::Sprintf(
        "New-NetFirewallRule -Name %s -DisplayName %s -Group 'Norvale Agent' -Direction Inbound -Action Allow "
        "-Enabled True -Profile Any -Protocol Any -LocalAddress %s -RemoteAddress @(%s) -InterfaceAlias %s | "
        "Out-Null\n",
        PowerShellQuote(TenantFirewallRuleName(r)), PowerShellQuote("Norvale tenant access " + local),
        PowerShellQuote(local), remote, PowerShellQuote(r.Interface));
  }
  return s;
}

std::string TenantFirewallClearScript(const std::vector<TenantFirewallRule>& rules) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  for (const auto& r : rules) s += removeLine(r);
  return s;
}

std::string_view NetshFamily(const base::netip::Addr& a) { return a.Is6() ? "ipv6" : "ipv4"; }

}  // namespace rodiravo::netctl
