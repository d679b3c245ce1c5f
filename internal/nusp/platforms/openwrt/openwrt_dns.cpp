/*
 * Reads and writes the router's DNS servers through dnsmasq's UCI section. A read sorts the
 * section's "server" entries into plain addresses and everything else, then derives the mode and
 * effective servers. A write starts from that same read, because it needs the section name and the
 * entries it must carry over. It then stores the list and the "noresolv" option before reloading
 * dnsmasq.
 */
#include "internal/nusp/platforms/openwrt/openwrt_dns.hpp"

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/dns_fields.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"
#include "internal/nusp/platforms/common/server_lists.hpp"
#include "internal/nusp/platforms/common/openwrt_uci_writer.hpp"

namespace rodiravo::nusp::platforms {

namespace dns = platform::dns;

namespace {

constexpr const char* kOpenWrtDNSMethod = "openwrt-dnsmasq";

}  // namespace

OpenWrtBackend::dnsControlRead OpenWrtBackend::openWrtDNSControl() const {
  dnsControlRead r;
  r.state.Method = kOpenWrtDNSMethod;
  auto cfg = uci->reader.readUCIConfig("dhcp");
  if (!cfg) {
    r.state.Reason = cfg.error().Text();
    r.err = cfg.error();
    return r;
  }
  const openWrtUCISection* sec = nullptr;
  for (const auto& s : cfg->Sections) {
    if (s.Type == "dnsmasq") {
      sec = &s;
      break;
    }
  }
  if (!sec) {
    r.state.Reason = "dnsmasq is not configured on this device";
    r.err = base::Error::New(r.state.Reason);
    return r;
  }
  // An unnamed section is addressed by position. Index 0 is right because the loop above stops at
  // the first dnsmasq section.
  r.section = sec->Name.empty() ? base::Sprintf("@dnsmasq[%d]", 0) : sec->Name;
  std::vector<std::string> plain;
  if (auto it = sec->Lists.find("server"); it != sec->Lists.end()) {
    for (const auto& e : it->second) {
      const std::string t(base::TrimSpace(e));
      if (isPlainIPAddress(t)) {
        plain.push_back(t);
      } else {
        r.others.push_back(e);
      }
    }
  }
  auto opt = sec->Options.find("noresolv");
  const bool noresolv = opt != sec->Options.end() && parseOpenWrtBool(opt->second, false);
  r.state.Supported = true;
  // Both conditions are needed: noresolv with only domain entries still counts as automatic.
  r.state.Manual = noresolv && !plain.empty();
  if (r.state.Manual) {
    r.state.Servers = plain;
    r.state.Effective = plain;
    return r;
  }
  r.state.Effective = plain;
  // Only the first file that yields servers is used, and its servers follow the plain ones.
  for (const auto& path : resolvAutoPaths) {
    auto upstream = readResolvFileServers(path);
    if (upstream.empty()) continue;
    r.state.Effective.insert(r.state.Effective.end(), upstream.begin(), upstream.end());
    break;
  }
  return r;
}

void OpenWrtBackend::appendOpenWrtDNSControlFields(Message& m) const {
  const auto r = openWrtDNSControl();
  const auto& s = r.state;
  appendDNSControlFields(m, s.Supported, s.Method, s.Manual, s.Servers, s.Effective, s.Reason);
}

base::Error OpenWrtBackend::setOpenWrtDNSServers(const base::Context& ctx, const Value& value) const {
  auto servers = dns::NormalizeServers(valueStringList(value));
  if (!servers) return servers.error();
  const auto r = openWrtDNSControl();
  // Stopping here matters because r.section is empty after a failed read.
  if (r.err) return r.err;
  std::vector<std::string> list = *servers;
  list.insert(list.end(), r.others.begin(), r.others.end());
  // The first failing step returns, so dnsmasq reloads only after both writes succeed.
  if (auto err = uci->writeUCIListViaFile("dhcp", r.section, "server", list)) return err;
  if (auto err = uci->writeUCIOptionViaFile("dhcp", r.section, "noresolv", servers->empty() ? "" : "1")) return err;
  return uci->reloadScript(ctx, "/etc/init.d/dnsmasq");
}

}  // namespace rodiravo::nusp::platforms
