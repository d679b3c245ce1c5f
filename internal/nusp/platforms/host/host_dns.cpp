#include "internal/nusp/platforms/host/host_dns.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/server_lists.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_uci_writer.hpp"

namespace rodiravo::nusp::platforms {

namespace dns = platform::dns;

std::function<dns::ControlState(const base::Context&)> dnsReadControl = dns::ReadControl;
std::function<base::Error(const base::Context&, const std::vector<std::string>&)> dnsSetServers = dns::SetServers;
base::Clock* dnsControlClock = &base::SystemClock();

namespace {

constexpr auto kDNSCacheLifetime = std::chrono::seconds(60);
constexpr const char* kOpenWrtDNSMethod = "openwrt-dnsmasq";

std::mutex dnsCacheMu;
bool dnsCached = false;
base::Clock::SteadyTime dnsCachedAt;
dns::ControlState dnsCache;
std::atomic<bool> dnsReapplied{false};

Value stringList(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(String(s));
  return List(std::move(out));
}

}  // namespace

dns::ControlState cachedDNSControl(const base::Context& ctx) {
  std::lock_guard lock(dnsCacheMu);
  const auto now = dnsControlClock->SteadyNow();
  if (dnsCached && now - dnsCachedAt < kDNSCacheLifetime) return dnsCache;
  dnsCache = dnsReadControl(ctx);
  dnsCachedAt = now;
  dnsCached = true;
  return dnsCache;
}

void invalidateDNSControl() {
  std::lock_guard lock(dnsCacheMu);
  dnsCached = false;
}

void appendDNSControlFields(Message& m, bool supported, const std::string& method, bool manual,
                            const std::vector<std::string>& servers, const std::vector<std::string>& effective,
                            const std::string& lastError) {
  appendField(m, "Device.NUSP_DNS.Supported", Bool(supported));
  appendField(m, "Device.NUSP_DNS.Method", String(method.empty() ? "unsupported" : method));
  appendField(m, "Device.NUSP_DNS.Mode", String(manual ? "Manual" : "Automatic"));
  appendField(m, "Device.NUSP_DNS.Servers", stringList(servers));
  appendField(m, "Device.NUSP_DNS.EffectiveServers", stringList(effective));
  appendField(m, "Device.NUSP_DNS.LastError", String(std::string_view(lastError).substr(0, 256)));
}

std::vector<std::string> readResolvFileServers(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(readTextFile(path), "\n")) {
    const auto w = base::Fields(line);
    if (w.size() >= 2 && w[0] == "nameserver") out.push_back(w[1]);
  }
  return out;
}

base::Error setHostDNSServers(hostBackend& b, const base::Context& ctx, const Value& value) {
  auto servers = dns::NormalizeServers(valueStringList(value));
  if (!servers) return servers.error();
  if (auto err = dnsSetServers(ctx, *servers)) return err;
  invalidateDNSControl();
  return b.state().updateState([&](hostState& s) { s.DNSServers = *servers; });
}

void reapplyPersistedDNS(hostBackend& b, const base::Context& ctx) {
  if (dnsReapplied.exchange(true)) return;
  auto [st, err] = b.state().readState();
  (void)err;
  if (st.DNSServers.empty()) return;
  const dns::ControlState live = dnsReadControl(ctx);
  if (live.Method != "resolvconf" && live.Method != "resolv.conf") return;
  if (live.Manual && live.Servers == st.DNSServers) return;
  if (auto e = dnsSetServers(ctx, st.DNSServers)) {
    std::fputs(base::Sprintf("[USP] DNS re-apply failed: %v\n", e).c_str(), stderr);
  }
  invalidateDNSControl();
}

void resetDNSReapplyGuard() { dnsReapplied = false; }

// ---- router ----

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
  r.state.Manual = noresolv && !plain.empty();
  if (r.state.Manual) {
    r.state.Servers = plain;
    r.state.Effective = plain;
    return r;
  }
  r.state.Effective = plain;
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
  if (r.err) return r.err;
  std::vector<std::string> list = *servers;
  list.insert(list.end(), r.others.begin(), r.others.end());
  if (auto err = uci->writeUCIListViaFile("dhcp", r.section, "server", list)) return err;
  if (auto err = uci->writeUCIOptionViaFile("dhcp", r.section, "noresolv", servers->empty() ? "" : "1")) return err;
  return uci->reloadScript(ctx, "/etc/init.d/dnsmasq");
}

}  // namespace rodiravo::nusp::platforms
