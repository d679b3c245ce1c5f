// The classic WireGuard INI form ("[Interface]" and "[Peer]" sections).
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::config {

namespace {

// Longest line the reader takes; a longer one ends the reading there.
constexpr size_t kMaxLine = 64 * 1024;

// A decimal integer at the start of v (optional sign, digits, anything after
// ignored). Leaves `out` as it was when v does not begin with a number or
// the number does not fit.
void readLeadingInt(std::string_view v, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
    neg = v[i] == '-';
    ++i;
  }
  size_t start = i;
  uint64_t mag = 0;
  // The negative range reaches one further than the positive one, so -9223372036854775808 can
  // still be read.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    uint64_t d = uint64_t(v[i] - '0');
    // Tested before multiplying, since mag * 10 + d could already have wrapped. With mag
    // 922337203685477580 and no minus sign, the digit 7 still fits and 8 returns.
    if (mag > (limit - d) / 10) return;  // overflow
    mag = mag * 10 + d;
  }
  // No digit was read, as for "abc" or a lone "-"; the earlier value stays.
  if (i == start) return;
  // The subtraction is done unsigned, so the lowest int64_t needs no signed negation, which would
  // overflow.
  out = neg ? int64_t(0 - mag) : int64_t(mag);
}

std::vector<std::string> splitTrimmed(std::string_view v) {
  std::vector<std::string> items = base::Split(v, ",");
  for (std::string& s : items) s = std::string(base::TrimSpace(s));
  return items;
}

// Host and port of "[v6]:port" the way a host:port splitter reads it; none
// when the text is not of that form.
std::optional<std::pair<std::string, std::string>> splitBracketed(const std::string& v) {
  if (v.empty() || v[0] != '[') return std::nullopt;
  size_t end = v.find(']');
  size_t lastColon = v.rfind(':');
  if (end == std::string::npos || lastColon == std::string::npos || end + 1 != lastColon) return std::nullopt;
  if (v.find('[', 1) != std::string::npos) return std::nullopt;
  if (v.find(']', end + 1) != std::string::npos) return std::nullopt;
  return std::make_pair(v.substr(1, end - 1), v.substr(lastColon + 1));
}

// Tries the forms from narrow to wide: one colon, bracketed IPv6 with a port, then the whole text
// as a host.
void applyEndpoint(Config& c, const std::string& value) {
  std::vector<std::string> pieces = base::Split(value, ":");
  if (pieces.size() == 2) {
    c.Server.Endpoint = pieces[0];
    // A port that is not a number leaves Port as it was. On a new Config that is 0, which Validate
    // later turns into the default.
    readLeadingInt(pieces[1], c.Server.Port);
    return;
  }
  if (auto hp = splitBracketed(value)) {
    c.Server.Endpoint = hp->first;
    readLeadingInt(hp->second, c.Server.Port);
    return;
  }
  // Reached by a name without a port, a bare IPv6 address and "[2001:db8::1]", which keeps its
  // brackets here.
  c.Server.Endpoint = value;
  c.Server.Port = kDefaultServerPort;
}

}  // namespace

// Reads line by line and has no error result: what it cannot use is skipped. Within a section the
// last line for a key counts, and a section that appears again goes on filling the same fields.
Config parseTraditionalWireGuardConfig(std::string_view text) {
  Config c;
  std::string section;
  std::string peerPublicKey;
  std::string peerEndpoint;
  std::optional<List<std::string>> allowed;

  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = nl == std::string_view::npos ? text : text.substr(0, nl);
    // The text moves on before the line is looked at, so every continue below still makes progress
    // and the loop ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // What was read up to here is kept. The length includes a trailing carriage return and blanks,
    // as it is taken before trimming.
    if (raw.size() >= kMaxLine) break;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      // All brackets at both ends go, so "[[Interface]]" counts as Interface. Blanks inside stay,
      // so "[ Interface ]" matches no section and its keys are ignored.
      size_t b = line.find_first_not_of("[]");
      if (b == std::string_view::npos) {
        section.clear();
      } else {
        size_t e = line.find_last_not_of("[]");
        section = std::string(line.substr(b, e - b + 1));
      }
      continue;
    }
    // Only the first '=' splits, so the padding at the end of a base64 key stays in the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    std::string value(base::TrimSpace(line.substr(eq + 1)));

    if (section == "Interface") {
      if (key == "PrivateKey") {
        c.PrivateKey = value;
      } else if (key == "Address") {
        // A value that is not a single prefix, such as a list with commas, leaves the earlier
        // address in place.
        if (auto p = base::netip::ParsePrefix(value)) c.Interface.Addresses = List<base::netip::Prefix>{*p};
      } else if (key == "ListenPort") {
        readLeadingInt(value, c.Interface.ListenPort);
      } else if (key == "MTU") {
        readLeadingInt(value, c.Interface.MTU);
      } else if (key == "DNS") {
        std::vector<std::string> dns = splitTrimmed(value);
        // Logged before the next line moves the list away.
        base::Logf("Configured DNS servers: %s", "[" + base::Join(dns, " ") + "]");
        c.Interface.DNS = List<std::string>(std::move(dns));
      }
    } else if (section == "Peer") {
      if (key == "PublicKey") {
        peerPublicKey = value;
      } else if (key == "Endpoint") {
        peerEndpoint = value;
      } else if (key == "AllowedIPs") {
        allowed = List<std::string>(splitTrimmed(value));
      } else if (key == "PersistentKeepalive") {
        readLeadingInt(value, c.Server.PersistentKeepalive);
      }
    }
  }

  if (!peerPublicKey.empty()) c.Server.PublicKey = peerPublicKey;
  // Peer values wait until all lines are read, so only the last Endpoint is taken apart. With
  // "a:1" and then "b:x" the port is 0, not the 1 of the earlier line.
  if (!peerEndpoint.empty()) applyEndpoint(c, peerEndpoint);
  if (allowed && !allowed->empty()) c.Server.AllowedIPs = std::move(*allowed);
  c.GenerateDeviceID();
  return c;
}

}  // namespace rodiravo::config
