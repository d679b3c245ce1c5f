// Peer status: rows from the engine text and the peer-to-peer client.
#include <algorithm>
#include <map>

#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/device.hpp"
#include "internal/diaglog/diaglog.hpp"

namespace rodiravo::device {

namespace wgd = wg::device;

namespace {

// Empty, non-digit and overflowing text all give 0, the same as a real zero; use parsedU64 where
// the difference matters.
uint64_t parseU64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Checked before multiplying, so v never wraps. With v at 1844674407370955161 a next digit of
    // 5 still fits and gives UINT64_MAX, while a 6 returns 0.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// A magnitude above INT64_MAX gives 0, and so does the text of INT64_MIN, whose magnitude is one
// larger.
int64_t parseI64(std::string_view s) {
  const bool neg = !s.empty() && s[0] == '-';
  const uint64_t v = parseU64(neg ? s.substr(1) : s);
  if (v > static_cast<uint64_t>(INT64_MAX)) return 0;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

bool parsedU64(std::string_view s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = parseU64(s);
  // For digits only, a 0 from parseU64 is either a true zero or an overflow. "000" passes; a
  // number too large for 64 bits has a non-zero digit and is refused.
  return out != 0 || s.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

// Locks mu_ itself, so do not call it with mu_ held. Empty when the configured key cannot be read.
std::string Device::hubKeyHex() {
  std::shared_lock l(mu_);
  auto k = config_->ServerKeyValue();
  return k ? k->Hex() : std::string();
}

std::string Device::getPeerHostname(const std::string& keyHex) {
  if (keyHex.empty()) return "";
  {
    std::shared_lock l(peerHostnamesMu_);
    auto it = peerHostnames_.find(keyHex);
    // An empty stored name counts as missing, so the client is asked next.
    if (it != peerHostnames_.end() && !it->second.empty()) return it->second;
  }
  auto engine = this->engine();
  // Read once: a closing engine clears its client pointer.
  auto* client = engine ? engine->P2P() : nullptr;
  if (!client) return "";
  wgd::NoisePublicKey key;
  // FromHex returns an error, so true means the text was not a key.
  if (key.FromHex(keyHex)) return "";
  return client->PeerName(key);
}

std::optional<HubLinkStatus> Device::HubLink() {
  std::shared_ptr<wgd::Device> engine;
  std::shared_ptr<wg::conn::FallbackBind> bind;
  {
    std::shared_lock l(mu_);
    if (!running_) return std::nullopt;
    // The pointers are copied under the lock and used after it: the engine stays alive through a
    // concurrent stop, and mu_ is not held during the lookups.
    engine = device_;
    bind = bind_;
  }
  if (!engine) return std::nullopt;
  HubLinkStatus s;
  if (bind && bind->UsingTCP()) s.Transport = "tcp";
  auto key = serverNoiseKey();
  auto peer = key ? engine->LookupPeer(*key) : nullptr;
  // With no hub peer in the engine the defaults stand: answering, and -1 for never heard.
  if (!peer) return s;
  s.Answering = !peer->timers.dataUnanswered.load();
  if (const int64_t heard = peer->lastReceivedNano.load(); heard != 0) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(engine->clock().Now().time_since_epoch()).count();
    // Whole seconds, rounded down: 2.9 s of silence reads as 2. The floor at 0 covers a packet
    // that arrives after the clock was read, or a clock set back.
    s.SilentSec = std::max<int64_t>(0, (now - heard) / 1000000000);
  }
  return s;
}

// Merges two sources in a map keyed by the hex public key: first the engine's text, then the
// client's discovered members, which update a row or add one. Without an engine the list is empty;
// if only the text fails, the client's rows still come through.
std::vector<PeerInfo> Device::GetDetailedPeers() {
  std::shared_ptr<wgd::Device> engine;
  {
    std::shared_lock l(mu_);
    engine = device_;
  }
  const std::string hub = hubKeyHex();
  if (!engine) return {};
  std::map<std::string, PeerInfo> rows;
  if (auto text = engine->IpcGet()) {
    std::optional<PeerInfo> cur;
    for (const auto& line : base::Split(*text, "\n")) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      if (key == "public_key") {
        // A public_key line opens a peer's section, so it also closes the one before. The last
        // section has no successor and is stored after the loop.
        if (cur) rows[cur->PublicKey] = *cur;
        cur = PeerInfo{};
        cur->PublicKey = value;
        cur->Hostname = getPeerHostname(value);
        if (value != hub) {
          cur->IsP2P = true;
          cur->P2PState = "established";
        }
        continue;
      }
      // Lines ahead of the first public_key describe the device itself, not a peer.
      if (!cur) continue;
      if (key == "endpoint") {
        cur->Endpoint = value;
      } else if (key == "rx_bytes") {
        cur->RxBytes = parseU64(value);
      } else if (key == "tx_bytes") {
        cur->TxBytes = parseU64(value);
      } else if (key == "allowed_ip") {
        if (cur->IsP2P && cur->AssignedIP.empty() && base::HasSuffix(value, "/32")) {
          cur->AssignedIP = value.substr(0, value.size() - 3);
        }
      } else if (key == "last_handshake_time_sec") {
        cur->LastHandshake = parseI64(value);
      }
    }
    if (cur) rows[cur->PublicKey] = *cur;
  }
  if (auto* client = engine->P2P()) {
    for (const auto& m : client->GetDiscoveredPeers()) {
      const std::string key = m.PublicKey.Hex();
      if (key == hub) continue;
      const std::string state = p2pStateText(m.State);
      const std::string ip = m.AssignedIP.Is4() ? m.AssignedIP.String() : "";
      auto it = rows.find(key);
      if (it != rows.end()) {
        PeerInfo& r = it->second;
        // The client's state replaces the "established" assumed above; the other fields only fill
        // gaps, so the engine's values win.
        r.P2PState = state;
        if (r.AssignedIP.empty()) r.AssignedIP = ip;
        if (r.Endpoint.empty()) r.Endpoint = p2pObservedEndpoint(m);
        if (r.Hostname.empty()) r.Hostname = getPeerHostname(key);
        continue;
      }
      PeerInfo r;
      r.PublicKey = key;
      r.AssignedIP = ip;
      r.Hostname = getPeerHostname(key);
      r.Endpoint = p2pObservedEndpoint(m);
      r.IsP2P = true;
      r.P2PState = state;
      rows[key] = r;
    }
  }
  std::vector<PeerInfo> out;
  for (auto& [_, r] : rows) out.push_back(std::move(r));
  std::sort(out.begin(), out.end(), peerInfoSortLess);
  return out;
}

// Sums the counters of every peer in the engine's text, the hub included.
base::Result<std::pair<uint64_t, uint64_t>> Device::GetTransferStats() {
  std::shared_ptr<wgd::Device> engine;
  {
    std::shared_lock l(mu_);
    engine = device_;
  }
  if (!engine) return base::Error::New("device not started");
  auto text = engine->IpcGet();
  if (!text) return text.error();
  uint64_t rx = 0, tx = 0, v = 0;
  for (const auto& line : base::Split(*text, "\n")) {
    // 9 is the length of "rx_bytes=" and of "tx_bytes=". The sum is touched only after a
    // successful parse, since v may still hold an earlier line's number.
    if (base::HasPrefix(line, "rx_bytes=") && parsedU64(std::string_view(line).substr(9), v)) rx += v;
    if (base::HasPrefix(line, "tx_bytes=") && parsedU64(std::string_view(line).substr(9), v)) tx += v;
  }
  return std::pair<uint64_t, uint64_t>{rx, tx};
}

// One peer with a recent handshake is enough, and the scan stops there. Each peer that falls short
// is logged with its age.
bool Device::HasActiveHandshake() {
  std::shared_ptr<wgd::Device> engine;
  {
    std::shared_lock l(mu_);
    engine = device_;
  }
  if (!engine) {
    base::Logf("[WG] HasActiveHandshake: device not started");
    return false;
  }
  auto text = engine->IpcGet();
  if (!text) {
    base::Logf("[WG] HasActiveHandshake: IpcGet error: %v", text.error());
    return false;
  }
  constexpr auto window = std::chrono::minutes(8);
  bool peers = false;
  const auto now = clock_->Now();
  for (const auto& line : base::Split(*text, "\n")) {
    if (base::HasPrefix(line, "public_key=")) peers = true;
    if (!base::HasPrefix(line, "last_handshake_time_sec=")) continue;
    auto parts = base::Split(line, "=");
    if (parts.size() != 2) continue;
    const int64_t t = parseI64(base::TrimSpace(parts[1]));
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(t));
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at);
    // Rounded for the log lines alone; the window is tested against the exact age.
    const auto rounded = std::chrono::round<std::chrono::seconds>(age);
    // A time of 0 means no handshake yet. An age of 7 min 59 s is active, exactly 8 min is not.
    if (t > 0 && age < window) {
      diaglog::Printf("[WG] HasActiveHandshake: active (last handshake %s ago)", rounded);
      return true;
    }
    base::Logf("[WG] HasActiveHandshake: peer handshake ts=%d age=%s (window=%s)", t, rounded,
               std::chrono::duration_cast<std::chrono::nanoseconds>(window));
  }
  if (!peers) base::Logf("[WG] HasActiveHandshake: no peers configured in WireGuard device");
  return false;
}

}  // namespace rodiravo::device
