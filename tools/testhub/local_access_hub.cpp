/*
 * Keeps a hub's view of which member advertises which local routes and passes it on to the other
 * members. An advertisement arriving as a tun-control message is decoded, recorded, applied to the
 * sender's allowed IPs and then relayed. A member must be remembered first, because advertisements
 * from unknown keys are dropped. Two text verbs read the same mutex-guarded state: one lists the
 * owners, the other sends them all to one member.
 */
#include "tools/testhub/local_access_hub.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/local_access.hpp"

namespace rodiravo::tools::testhub {

namespace wgd = wg::device;

namespace {

// Both maps are guarded by mu. A key enters owners only after it is found in members, and an owner
// with no routes has no entry.
struct localAccessHubState {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> members;  // key hex -> base allowed IPs
  std::map<std::string, std::vector<base::netip::Prefix>> owners;  // key hex -> advertised routes
};

localAccessHubState& hubShared() {
  static localAccessHubState s;
  return s;
}

// Writes a count byte, then five bytes per route: prefix length and IPv4 address. Two routes take
// 1 + 2 * 5 = 11 bytes.
void appendRoutes(std::vector<uint8_t>& out, const std::vector<base::netip::Prefix>& routes) {
  out.push_back(static_cast<uint8_t>(routes.size()));
  for (const auto& p : routes) {
    out.push_back(static_cast<uint8_t>(p.Bits()));
    const auto a = p.Addr().As4();
    out.insert(out.end(), a.begin(), a.end());
  }
}

void appendKey(std::vector<uint8_t>& out, const std::string& hex) {
  auto raw = base::HexDecode(hex);
  if (raw) out.insert(out.end(), raw->begin(), raw->end());
}

}  // namespace

// A repeated key replaces the base list, which takes effect at that member's next advertisement.
void RememberMember(const wgd::NoisePublicKey& key, const std::vector<std::string>& allowedIPs) {
  std::lock_guard l(hubShared().mu);
  hubShared().members[key.Hex()] = allowedIPs;
}

void ObserveLocalAccess(Node& node, const InboundMessage& m) {
  if (m.kind != "tun-control" || m.payload.empty() || m.payload[0] != 6) return;
  const std::string owner = m.peer.Hex();
  auto routes = device::decodeLocalAccessRoutes(m.payload, 1);
  if (!routes) {
    std::fprintf(stderr, "testhub: bad local-access advertisement from %s: %s\n", owner.c_str(),
                 routes.error().Text().c_str());
    return;
  }
  std::vector<std::string> others;
  // Replacing clears the peer's old list, so withdrawn routes vanish; the base IPs must therefore
  // be added again below, or the member would lose them.
  std::string text = "public_key=" + owner + "\nreplace_allowed_ips=true\n";
  {
    std::lock_guard l(hubShared().mu);
    auto it = hubShared().members.find(owner);
    if (it == hubShared().members.end()) return;  // not a member of this hub
    for (const auto& a : it->second) text += "allowed_ip=" + a + "\n";
    if (routes->empty()) {
      hubShared().owners.erase(owner);
    } else {
      hubShared().owners[owner] = *routes;
    }
    // Recipients are copied under the lock so that configuring and sending run without it.
    for (const auto& [k, _] : hubShared().members) {
      if (k != owner) others.push_back(k);
    }
  }
  for (const auto& r : *routes) text += "allowed_ip=" + r.String() + "\n";
  if (auto e = node.Configure(text)) {
    std::fprintf(stderr, "testhub: owner routes for %s: %s\n", owner.c_str(), e.Text().c_str());
  }
  // Type 7 carries the owner's key and routes; type 8, a withdrawal, carries the key alone.
  std::vector<uint8_t> frame{static_cast<uint8_t>(routes->empty() ? 8 : 7)};
  appendKey(frame, owner);
  if (!routes->empty()) appendRoutes(frame, *routes);
  for (const auto& k : others) {
    if (auto key = ParseKey(k)) (void)node.SendTUNControl(*key, frame);
  }
}

// Returns nullopt for a verb it does not handle, which differs from an error result.
std::optional<base::Result<Reply>> HandleLocalAccessVerb(Node& node, const Request& r) {
  if (r.verb == "local-access-owners") {
    Reply out;
    std::lock_guard l(hubShared().mu);
    for (const auto& [k, routes] : hubShared().owners) {
      std::vector<std::string> texts;
      for (const auto& p : routes) texts.push_back(p.String());
      out.lines.push_back(k + " " + base::Join(texts, ","));
    }
    return out;
  }
  if (r.verb != "local-access-snapshot") return std::nullopt;
  if (r.args.size() != 1) return base::Result<Reply>(base::Unexpected(base::Error::New("usage: local-access-snapshot <key hex>")));
  auto key = ParseKey(r.args[0]);
  if (!key) return base::Result<Reply>(base::Unexpected(key.error()));
  // With no owners the snapshot is just the two bytes 9 and 0.
  std::vector<uint8_t> frame{9};
  {
    std::lock_guard l(hubShared().mu);
    frame.push_back(static_cast<uint8_t>(hubShared().owners.size()));
    for (const auto& [k, routes] : hubShared().owners) {
      appendKey(frame, k);
      appendRoutes(frame, routes);
    }
  }
  if (auto e = node.SendTUNControl(*key, frame)) return base::Result<Reply>(base::Unexpected(e));
  return Reply{};
}

}  // namespace rodiravo::tools::testhub
