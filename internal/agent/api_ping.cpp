// GET /api/ping: ICMP round trips to members, one ping at a time.
#include <algorithm>

#include "internal/agent/agent.hpp"
#include "internal/agent/api_server.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

using namespace std::chrono_literals;

namespace {

// Bounds the addresses handed to one probe, both for named targets and for the default of all
// peers.
constexpr size_t kMaxPingTargets = 256;

// Failures use the same JSON shape as a successful ping, with the error field filled in.
apiReply pingFailure(int status, const std::string& error) {
  controlapi::PingResponse p;
  p.error = error;
  return jsonReply(status, controlapi::Encode(p));
}

// A non-negative decimal integer (Go's strconv.Atoi range), none otherwise.
std::optional<int64_t> parseInt(const std::string& s, bool& negative) {
  negative = false;
  // At most 18 characters, a sign included, keeps v below 10^18, so the multiplication below can't
  // overflow an int64_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  // A sign without digits is no number.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // Despite the name of the flag's purpose above, "-5" is returned as -5; callers test the value
  // to refuse it.
  return negative ? -v : v;
}

// A missing or empty parameter gives def. Numbers outside lo to hi are clamped and not refused:
// with limits 50 and 5000, "10" becomes 50 and "9000" becomes 5000, while "-1" or "abc" is an
// error.
base::Result<std::chrono::milliseconds> durationParam(const apiRequest& r, const std::string& name,
                                                      int64_t def, int64_t lo, int64_t hi) {
  const std::string v = r.Param(name);
  if (v.empty()) return std::chrono::milliseconds(def);
  bool neg = false;
  auto n = parseInt(v, neg);
  if (!n || *n < 0) return base::Unexpected(base::Errorf("%s must be milliseconds", name));
  return std::chrono::milliseconds(std::clamp<int64_t>(*n, lo, hi));
}

std::optional<base::netip::Addr> ipv4Of(const std::string& text) {
  auto a = base::netip::ParseAddr(text);
  if (!a || !a->Is4()) return std::nullopt;
  return *a;
}

// Tries the text as an address first, so a peer whose hostname looks like one can't be reached by
// that name. An address needs no matching peer; any other text must match exactly one.
base::Result<pingTarget> resolvePingTarget(const std::string& text, const std::vector<device::PeerInfo>& peers) {
  if (auto a = base::netip::ParseAddr(text)) {
    base::netip::Addr ip = a->Unmap();
    if (!ip.Is4()) return base::Unexpected(base::Errorf("%s: only IPv4 targets are supported", text));
    pingTarget t{text, ip.String(), std::nullopt};
    for (const auto& p : peers) {
      if (p.AssignedIP == t.IP) {
        t.Peer = p;
        break;
      }
    }
    return t;
  }
  const device::PeerInfo* hit = nullptr;
  for (const auto& p : peers) {
    if (!peerMatches(text, p)) continue;
    // A short key prefix can fit several peers. A second match is an error, so the choice never
    // depends on the order of the list.
    if (hit) return base::Unexpected(base::Errorf("%s: matches more than one peer", text));
    hit = &p;
  }
  if (!hit) return base::Unexpected(base::Errorf("%s: no peer with that IP, hostname or public key", text));
  auto ip = ipv4Of(hit->AssignedIP);
  if (!ip) return base::Unexpected(base::Errorf("%s: peer has no VPN IP yet", text));
  return pingTarget{text, ip->String(), *hit};
}

// Milliseconds with microsecond resolution (the rest below a microsecond is
// dropped); whole numbers are written without a fraction, as the clients'
// JSON encoder writes them.
// Milliseconds with three decimals (whole microseconds).
double toMillis(std::chrono::nanoseconds d) { return static_cast<double>(d.count() / 1000) / 1000.0; }

}  // namespace

// Matches the whole hostname without regard to case, or the start of the public key in hex or
// base64.
bool peerMatches(const std::string& text, const device::PeerInfo& p) {
  if (!p.Hostname.empty() && base::EqualFold(p.Hostname, text)) return true;
  // A key prefix needs at least 4 characters; a hostname of any length has already been tried.
  if (text.size() <= 3 || p.PublicKey.empty()) return false;
  if (base::HasPrefix(base::ToLower(p.PublicKey), base::ToLower(text))) return true;
  auto raw = base::HexDecode(p.PublicKey);
  if (!raw) return false;
  // Base64 tells upper from lower case, so this comparison is exact, unlike the hex one.
  return base::HasPrefix(base::Base64Encode(*raw), text);
}

// One text that can't be resolved fails the whole request. Targets with the same IP are pinged
// once, under the first text that named them.
base::Result<std::vector<pingTarget>> resolvePingTargets(const std::vector<std::string>& texts,
                                                         const std::vector<device::PeerInfo>& peers) {
  std::vector<pingTarget> out;
  auto seen = [&](const std::string& ip) {
    for (const auto& t : out) {
      if (t.IP == ip) return true;
    }
    return false;
  };
  if (!texts.empty()) {
    for (const auto& text : texts) {
      auto t = resolvePingTarget(text, peers);
      if (!t) return base::Unexpected(t.error());
      // Texts beyond the 256th target are left out silently, but are still resolved, so a bad one
      // among them is reported.
      if (out.size() < kMaxPingTargets && !seen(t->IP)) out.push_back(std::move(*t));
    }
    return out;
  }
  // With no texts given, each peer with an IPv4 address is a target, and its address stands in as
  // the text.
  for (const auto& p : peers) {
    auto ip = ipv4Of(p.AssignedIP);
    if (!ip || seen(ip->String())) continue;
    if (out.size() >= kMaxPingTargets) break;
    out.push_back(pingTarget{ip->String(), ip->String(), p});
  }
  if (out.empty()) return base::Unexpected(base::Error::New("no peers with a VPN IP to ping"));
  return out;
}

apiReply APIServer::handlePing(const apiRequest& r) {
  if (r.Method != "GET") return pingFailure(405, "method not allowed");
  int64_t count = 4;
  if (const std::string c = r.Param("count"); !c.empty()) {
    bool neg = false;
    auto n = parseInt(c, neg);
    if (!n || *n < 1) return pingFailure(400, "count must be a positive integer");
    // Large counts are lowered to 20, while 0 and negative ones are refused above.
    count = std::min<int64_t>(*n, 20);
  }
  auto interval = durationParam(r, "interval", 250, 50, 5000);
  if (!interval) return pingFailure(400, interval.error().Text());
  auto timeout = durationParam(r, "timeout", 1000, 100, 10000);
  if (!timeout) return pingFailure(400, timeout.error().Text());
  while (count > 1 && *timeout + *interval * (count - 1) > 60s) --count;

  std::vector<std::string> texts;
  // Repeated parameters and comma lists mix: "target=a,b&target=c" gives a, b and c. If only
  // blanks are left, the request means all peers.
  for (const auto& v : r.Params("target")) {
    for (const auto& piece : base::Split(v, ",")) {
      std::string t(base::TrimSpace(piece));
      if (!t.empty()) texts.push_back(std::move(t));
    }
  }
  std::vector<device::PeerInfo> peers;
  if (backend_) {
    // Without a backend, or when it fails, the list stays empty: plain addresses can still be
    // pinged, names can't be resolved.
    if (auto rows = backend_->Peers()) peers = std::move(*rows);
  }
  auto targets = resolvePingTargets(texts, peers);
  if (!targets) return pingFailure(400, targets.error().Text());

  // Taken after all checks, so a malformed request gets its 400 even while another ping runs.
  if (!pingSlot().TrySend(1)) return pingFailure(429, "another ping is already running; try again shortly");
  // Frees the slot on each way out, exceptions included; a slot left taken would answer every
  // later ping with 429.
  struct slotRelease {
    ~slotRelease() { (void)pingSlot().TryRecv(); }
  } release;

  std::vector<std::string> addrs;
  for (const auto& t : *targets) addrs.push_back(t.IP);
  // The loop above keeps timeout + interval * (count - 1) within 60 s, so 65 s leaves 5 s to
  // spare. With 10 s, 5 s and 20 the sum is 105 s, and count drops to 11, where it is 10 + 50 =
  // 60.
  auto [ctx, cancel] = base::WithTimeout(r.Ctx, 65s);
  ProbeOptions po{static_cast<int>(count), *interval, *timeout};
  auto probed = CurrentPingProbe()(ctx, addrs, po);
  cancel();
  if (!probed) return pingFailure(503, "ping failed: " + probed.error().Text());

  controlapi::PingResponse reply;
  reply.count = count;
  reply.interval_ms = interval->count();
  reply.timeout_ms = timeout->count();
  for (const auto& t : *targets) {
    ProbeResult res;
    // An address the probe returned nothing for keeps the default result and still gets its row.
    if (auto it = probed->find(t.IP); it != probed->end()) res = it->second;
    controlapi::PingResult x;
    // With nothing recorded as sent, count is reported. It is at least 1, which keeps the loss
    // division below from dividing by 0.
    x.sent = res.Sent == 0 ? count : res.Sent;
    x.received = res.Received;
    x.target = t.Text;
    x.ip = t.IP;
    x.path = t.Peer ? PeerPath(*t.Peer) : "unknown";
    if (t.Peer) {
      x.hostname = t.Peer->Hostname;
      x.public_key = t.Peer->PublicKey;
      x.endpoint = t.Peer->Endpoint;
      x.p2p_state = t.Peer->P2PState;
      x.last_handshake = t.Peer->LastHandshake;
    }
    // 4 sent and 3 received give (4 - 3) * 100 / 4 = 25. The min holds the loss at 0 if more
    // replies than requests were counted.
    x.loss_pct = static_cast<double>(x.sent - std::min(x.sent, x.received)) * 100.0 / static_cast<double>(x.sent);
    x.min_ms = toMillis(res.Min);
    x.avg_ms = toMillis(res.Avg);
    x.max_ms = toMillis(res.Max);
    x.jitter_ms = toMillis(res.Jitter);
    reply.results.push_back(std::move(x));
  }
  return jsonReply(200, controlapi::Encode(reply));
}

}  // namespace rodiravo::agent
