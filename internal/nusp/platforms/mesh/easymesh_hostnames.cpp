/*
 * Gives names to mesh nodes that lack a usable one. Each source feeds a shared set of hints
 * through add, and a single pass over the forest then fills in nodes, by MAC first and by address
 * second. Sources must be added from most to least trusted because the first name for a MAC stays.
 * The daemon's detailed list forms a separate pass with its own hints, run only while some node is
 * still unnamed.
 */
#include "internal/nusp/platforms/mesh/easymesh_hostnames.hpp"

#include <re2/re2.h>

#include <optional>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/platforms/mesh/easymesh_policy.hpp"
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"

namespace rodiravo::nusp::platforms {

namespace {

std::optional<std::string> canonicalIP(std::string_view text) {
  auto a = base::netip::ParseAddr(base::TrimSpace(text));
  if (!a) return std::nullopt;
  return a->Unmap().String();
}

bool named(const meshNode* n) { return !normalizedEasyMeshHostname(n->name).empty(); }

}  // namespace

void easyMeshHostnameHints::add(std::string_view mac, std::string_view address, std::string_view name) {
  const std::string n = normalizedEasyMeshHostname(name);
  if (n.empty()) return;
  // emplace leaves an existing entry alone, which is what makes the earlier source win.
  if (auto m = normalizeEasyMeshMAC(mac)) byMAC.emplace(*m, n);
  auto ip = canonicalIP(address);
  // Once disputed, an address stays out, so a third claim cannot bring it back.
  if (!ip || ambiguousIP.count(*ip)) return;
  auto it = byIP.find(*ip);
  // "AP-1" and "ap-1" agree, and the later spelling is kept. "ap-1" against "ap-2" removes the
  // address; the names stored by MAC are not affected.
  if (it == byIP.end() || base::EqualFold(it->second, n)) {
    byIP[*ip] = n;
  } else {
    byIP.erase(it);
    ambiguousIP.insert(*ip);
  }
}

void applyEasyMeshHostnameHints(const meshNodeRef& root, const easyMeshHostnameHints& hints) {
  for (meshNode* n : flattenMeshForest(normalizedMeshRoots(root))) {
    if (named(n)) continue;
    std::string_view id = base::TrimSpace(n->mac);
    if (id.empty()) id = base::TrimSpace(n->id);
    if (auto m = normalizeEasyMeshMAC(id)) {
      if (auto it = hints.byMAC.find(*m); it != hints.byMAC.end()) {
        n->name = it->second;
        continue;
      }
    }
    if (auto ip = canonicalIP(n->ip)) {
      auto it = hints.byIP.find(*ip);
      // A valid address without a hint clears the unusable name. A node without a valid address
      // keeps its text.
      n->name = it == hints.byIP.end() ? "" : it->second;
    }
  }
}

bool easyMeshTopologyHasUnnamedNodes(const meshNodeRef& root) {
  for (const meshNode* n : flattenMeshForest(normalizedMeshRoots(root))) {
    if (!named(n)) return true;
  }
  return false;
}

void forEachEasyMeshDetailLine(std::string_view detail, const easyMeshDetailLineFunc& fn) {
  static const RE2 line(R"((?i)^\s*@?\s*=*\s*([0-9a-f]{2}(?::[0-9a-f]{2}){5})\s+-\s+(\S+)\s+-\s+(\S+)\s+-\s+(.+?)\s*$)");
  for (const auto& l : base::Split(easyMeshConsoleLF(detail), "\n")) {
    std::string mac, address, unused, name;
    if (RE2::FullMatch(l, line, &mac, &address, &unused, &name)) fn(mac, address, name);
  }
}

easyMeshHostnameHints parseEasyMeshConsoleTopologyHostnames(std::string_view detail) {
  easyMeshHostnameHints h;
  forEachEasyMeshDetailLine(detail, [&](const std::string& mac, const std::string& address, const std::string& name) {
    h.add(mac, address, name);
  });
  return h;
}

void enrichEasyMeshConsoleHostnames(openWrtRouter& b, const meshNodeRef& root,
                                    const std::vector<linkdiscovery::MNDPNeighbor>& mndp) {
  if (!root) return;
  easyMeshHostnameHints h;
  // A missing or undecodable source is skipped, and the others still count.
  if (auto file = base::ReadFile(b.easyMeshTopologyPath); file && !file->empty()) {
    if (auto policy = extractEasyMeshTopologyPolicy(*file)) {
      if (auto t = decodeEasyMeshTopology(*policy)) {
        for (const auto& n : t->deviceArray) h.add(n.alId, "", n.apName);
      }
    }
  }
  if (auto leases = base::ReadFile(b.dhcpLeasesPath)) {
    for (const auto& l : base::Split(*leases, "\n")) {
      auto w = base::Fields(l);
      // Fields 1, 2 and 3 are MAC, address and name, so a shorter line is ignored.
      if (w.size() > 3) h.add(w[1], w[2], w[3]);
    }
  }
  for (const auto& n : mndp) {
    std::string mac;
    for (size_t i = 0; i < n.MAC.size(); ++i) mac += base::Sprintf(i ? ":%02x" : "%02x", n.MAC[i]);
    std::string address;
    // The first announced IPv4 address is preferred to the one the packet came from.
    if (!n.IPv4.empty()) {
      address = base::netip::AddrFromSlice(n.IPv4[0].data(), n.IPv4[0].size()).String();
    } else if (!n.SourceAddress.empty()) {
      address = base::netip::AddrFromSlice(n.SourceAddress.data(), n.SourceAddress.size()).String();
    }
    h.add(mac, address, n.Identity);
  }
  // Applied once all sources are in, since a later one may still turn an address ambiguous.
  applyEasyMeshHostnameHints(root, h);
}

void enrichEasyMeshConsoleTreeHostnames(openWrtRouter& b, const base::Context& ctx, const meshNodeRef& root) {
  if (!root || !b.easyMeshConsoleIO || !easyMeshTopologyHasUnnamedNodes(root)) return;
  auto detail = b.meshConsole->consoleRead(ctx, b.easyMeshConsoleIO.get(), kEasyMeshDetail, std::chrono::minutes(5));
  if (detail) applyEasyMeshHostnameHints(root, parseEasyMeshConsoleTopologyHostnames(*detail));
}

}  // namespace rodiravo::nusp::platforms
