// The router's readers of outside text: bus replies, UCI firewall and
// service options. Never crash or throw; results keep their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_firewall.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_services.hpp"

using namespace rodiravo::nusp::platforms;

// Sends one text through the bus reply, firewall and service readers, then parses it as UCI and
// hands the sections to the rule and DNS converters. Protocol and port numbers are held to their
// ranges, with -1 as the lowest value let through; the other direct readers need only return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)decodeOpenWrtBoardInfo(s);
  (void)decodeOpenWrtSystemInfo(s);
  (void)decodeOpenWrtInterfaceDump(s);
  const int proto = mapFirewallProtocol(s);
  // An IP protocol number is one byte, hence 255.
  if (proto < -1 || proto > 255) std::abort();
  for (int p : {parseFirewallPortLow(s), parseFirewallPortHigh(s)}) {
    if (p < -1 || p > 65535) std::abort();
  }
  (void)splitFirewallCIDR(s);
  (void)parseOpenWrtLeaseSeconds(s);
  (void)valueStringList(rodiravo::nusp::String(s));
  (void)checkNTPServerName(s);
  const auto cfg = parseUCIText(s);
  // Sections of every type go to the rule converter, so it must cope with options meant for
  // others.
  for (const auto& sec : cfg.Sections) {
    auto r = openWrtRuleFromUCISection(sec.Type, sec.Name, sec.Options, sec.Lists);
    if (r.DestPort < -1 || r.DestPort > 65535) std::abort();
  }
  for (const auto& b : openWrtDNSBindings(cfg.Sections, {{"lan", "Device.IP.Interface.1."}})) {
    if (b.servers.empty() || b.sectionRef.empty()) std::abort();
  }
  return 0;
}
