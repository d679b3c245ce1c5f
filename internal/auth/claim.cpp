/*
 * Builds and checks the URLs of the device claim, polls the console for a claim's settings and
 * holds the process-wide HTTP client used for that. A poll runs from FetchClaimConfig, which signs
 * the request, through DoEnrolmentRequest, which checks the URL and sends it, to limitDecode and
 * DecodeClaimConfig, which turn the reply into a ClaimConfig. NormalizeServerURL, claimWaitURL and
 * DoEnrolmentRequest rest on the same parseURL, so they agree on what a valid URL is. The mutable
 * shared state is one EnrolmentState, reached through enrolment() and guarded by its mutex.
 */
#include "internal/auth/claim.hpp"

#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/auth/signing.hpp"

#ifndef RODIRAVO_DEFAULT_CONSOLE_URL
#define RODIRAVO_DEFAULT_CONSOLE_URL "https://console.norvale.io"
#endif

namespace rodiravo::auth {

namespace {

using base::Error;
using base::Errorf;
using nlohmann::json;

// Objects and arrays count together: 256 nested levels pass and the 257th is refused.
constexpr std::size_t kMaxJSONDepth = 256;

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked c with isHex, since a byte outside 0-9 and a-f is taken for A-F
// without a test.
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters a host may hold unescaped.
bool hostCharOK(unsigned char c) {
  if (isAlnum(c)) return true;
  // Brackets and colon are in the set so that an IPv6 literal with its port, such as
  // [2001:db8::1]:443, passes whole. The percent sign is not, so escapeHost writes it as %25.
  static constexpr std::string_view kOK = "!$&'()*+,;=:[]<>\"-_.~";
  return kOK.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string trimRightSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Only Host changes what unescape accepts; Path and Fragment take any well-formed escape and any
// raw byte.
enum class Mode { Path, Host, Fragment };

// Percent-decoding as a URL parser checks it; errors name the bad piece.
base::Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        return Error::New("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte, which a host must not hold in escaped form: %2F
      // fails while %C3 passes. %25 is the one exception and gives a literal percent sign.
      if (mode == Mode::Host && unhex(static_cast<unsigned char>(s[i + 1])) < 8 && s.substr(i, 3) != "%25") {
        return Error::New("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(unhex(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      unhex(static_cast<unsigned char>(s[i + 2]))));
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up pass, so a UTF-8 host name is accepted here and percent-encoded later
    // by escapeHost.
    if (mode == Mode::Host && c < 0x80 && !hostCharOK(c)) {
      return Error::New("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// The colon belongs to the argument: an empty string, ":" and ":8443" pass, ":abc" fails.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only the text after the closing bracket or, without brackets, from the last colon is checked as
// a port, so the colons inside [::1]:81 are not mistaken for one. The port stays part of the
// returned host.
base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error::New("invalid port " + base::Quote(colonPort) + " after host");
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error::New("invalid port " + base::Quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::Host);
}

// Works on the text before decoding, hence the percent sign in the set. parseURL splits at the
// last @, so an earlier one can be part of s and is allowed too.
bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kOK = "-._:~!$&'()*+,;=%@";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && kOK.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// The reverse of unescape in Host mode: the byte C3 becomes %C3, so a decoded host can be put back
// into a URL.
std::string escapeHost(std::string_view host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && hostCharOK(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// A JSON reader that refuses nesting deeper than kMaxJSONDepth.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  // The false turns exceptions off in the base parser, so a syntax error is recorded and shows in
  // is_errored instead of being thrown.
  explicit BoundedSax(json& root) : Base(root, false) {}
  bool start_object(std::size_t n) {
    // Counting comes before the base class adds the value, so input that is too deep stops before
    // the tree grows further; returning false ends the parse.
    if (++depth_ > kMaxJSONDepth) return tooDeep();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxJSONDepth) return tooDeep();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& ex) {
    // The first message wins. The library's bracketed prefix, such as
    // [json.exception.parse_error.101], is cut so that callers see just the explanation.
    if (message_.empty()) {
      std::string what = ex.what();
      if (const auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
        what.erase(0, p + 2);
      }
      message_ = what;
    }
    return Base::parse_error(pos, tok, ex);
  }
  const std::string& message() const { return message_; }

 private:
  bool tooDeep() {
    message_ = "exceeded max depth";
    return false;
  }
  std::size_t depth_ = 0;
  std::string message_;
};

}  // namespace

std::string DefaultConsoleURL() { return RODIRAVO_DEFAULT_CONSOLE_URL; }

void to_json(nlohmann::ordered_json& j, const ClaimConfig& c) {
  j = nlohmann::ordered_json::object();
  j["claimed"] = c.Claimed;
  j["public_key"] = c.PublicKey;
  j["assigned_ip"] = c.AssignedIP;
  j["server_key"] = c.ServerKey;
  j["endpoint"] = c.Endpoint;
  j["allowed_ips"] = c.AllowedIPs;
  j["dns_servers"] = c.DNSServers;
  j["persistent_keepalive"] = c.PersistentKeepalive;
  j["mtu"] = c.MTU;
  j["listen_port"] = c.ListenPort;
}

// Fills a local record and moves it to out only when the reader reports no error, so a failed
// decode leaves out untouched. JSON null succeeds and leaves out as it was, so pass a fresh record
// to get the defaults.
Error DecodeClaimConfig(const json& j, ClaimConfig& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Errorf("json: cannot unmarshal %s into a claim config", base::JSONKindName(j));
  }
  ClaimConfig c;
  base::FieldReader r(j, "ClaimConfig", base::KeyMatch::FoldCase);
  r.Bool("claimed", c.Claimed);
  r.String("public_key", c.PublicKey);
  r.String("assigned_ip", c.AssignedIP);
  r.String("server_key", c.ServerKey);
  r.String("endpoint", c.Endpoint);
  r.Strings("allowed_ips", c.AllowedIPs);
  r.Strings("dns_servers", c.DNSServers);
  r.Int("persistent_keepalive", c.PersistentKeepalive);
  r.Int("mtu", c.MTU);
  r.Int("listen_port", c.ListenPort);
  if (r.Err()) return r.Err();
  out = std::move(c);
  return {};
}

base::Result<ParsedURL> parseURL(std::string_view raw) {
  const auto fail = [&](const Error& e) {
    // Passwords never reach an error text.
    return Error::WithCauses("parse " + base::Quote(base::RedactURL(raw)) + ": " + e.Text(), {e});
  };
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return fail(Error::New("net/url: invalid control character in URL"));
  }
  ParsedURL u;
  std::string_view rest = raw;
  std::string_view frag;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error::New("missing protocol scheme"));
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!base::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) return u;  // opaque form ("mailto:x"): no host
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !base::HasPrefix(rest, "///")) && base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return fail(Error::New("net/url: invalid userinfo"));
      u.hasUser = true;
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return fail(host.error());
    u.host = std::move(*host);
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  // Decoded only to refuse a bad escape; ParsedURL has no field for the fragment.
  if (auto f = unescape(frag, Mode::Fragment); !f) return fail(f.error());
  return u;
}

std::string NormalizeServerURL(std::string_view server) {
  const std::string s = trimRightSlash(base::TrimSpace(server));
  if (s.empty()) return DefaultConsoleURL();
  std::string withScheme = s;
  if (!base::HasPrefixFold(s, "http://") && !base::HasPrefixFold(s, "https://")) {
    withScheme = "https://" + s;
  }
  auto u = parseURL(withScheme);
  if (u && !u->scheme.empty() && !u->host.empty()) return u->scheme + "://" + u->host;
  return withScheme;
}

// At most one suffix is removed, so box.local.lan gives box.local. Generic names are tested after
// that, so OpenWrt.lan gives an empty string.
std::string ClaimHostname(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  for (std::string_view sfx : {".local", ".lan", ".home", ".localdomain"}) {
    if (n.size() >= sfx.size() && base::EqualFold(n.substr(n.size() - sfx.size()), sfx)) {
      n.remove_suffix(sfx.size());
      break;
    }
  }
  if (n.empty() || base::EqualFold(n, "localhost") || base::EqualFold(n, "openwrt")) return {};
  if (n.size() > 64) {
    const std::string_view cut = n.substr(0, 64);
    std::string out;
    for (std::size_t i = 0; i < cut.size();) {
      const auto r = base::DecodeRune(cut.substr(i));
      // The limit counts bytes and can split a character, whose leftover bytes decode as U+FFFD
      // with width 1 and are dropped. A genuine U+FFFD takes three bytes in UTF-8, so the width
      // test keeps it.
      const bool bad = r.rune == U'\uFFFD' && r.width == 1;
      if (!bad) out.append(cut.substr(i, r.width));
      i += r.width;
    }
    return out;
  }
  return std::string(n);
}

// The normalised server is used twice, as the base of the link and, escaped, as a parameter, so
// both name the same server. The hostname parameter is left out when ClaimHostname returns
// nothing.
std::string BuildClaimURL(std::string_view server, std::string_view publicKey,
                          std::string_view hostname) {
  const std::string s = NormalizeServerURL(server);
  std::string link = s + "/#desktop?claim_public_key=" +
                     base::QueryEscape(base::TrimSpace(publicKey)) +
                     "&norvale_server=" + base::QueryEscape(s);
  if (const std::string h = ClaimHostname(hostname); !h.empty()) {
    link += "&hostname=" + base::QueryEscape(h);
  }
  return link;
}

// A missing scheme, as in //c.example, counts as https and so becomes wss. Only scheme and host
// are kept, so a base path such as /base/ is dropped. The host is escaped again because parseURL
// decoded it.
base::Result<std::string> claimWaitURL(std::string_view server, std::string_view publicKey) {
  auto u = parseURL(trimRightSlash(server));
  if (!u) return Errorf("parse portal url: %w", u.error());
  std::string scheme = u->scheme.empty() ? "https" : u->scheme;
  if (scheme == "http") {
    scheme = "ws";
  } else if (scheme == "https") {
    scheme = "wss";
  } else if (scheme != "ws" && scheme != "wss") {
    return Errorf("unsupported portal scheme for claim wait: %s", scheme);
  }
  return scheme + "://" + escapeHost(u->host) + "/api/agent/claim-wait?public_key=" +
         base::QueryEscape(base::TrimSpace(publicKey));
}

base::Result<json> limitDecode(std::string_view body) {
  // Cutting comes before parsing, so a string or object that runs past the limit loses its end and
  // fails as a syntax error.
  if (body.size() > kMaxReplyBytes) body = body.substr(0, kMaxReplyBytes);
  if (base::TrimSpace(body).empty()) return Error::New("EOF");
  json root;
  BoundedSax sax(root);
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  // Refused depth makes sax_parse return false without marking the parser as errored, and its text
  // is in message(), so both are consulted.
  if (!ok || sax.is_errored()) {
    return Error::New(sax.message().empty() ? "invalid JSON" : sax.message());
  }
  return root;
}

namespace {

// mu guards the other two members. client is null until first needed; once set, it was built from
// the settings beside it.
struct EnrolmentState {
  std::mutex mu;
  EnrolmentSettings settings;
  std::shared_ptr<const base::HttpClient> client;
};

// Being never destroyed, the mutex stays valid for threads still in a call while the process
// exits. The language makes the first initialisation thread-safe.
EnrolmentState& enrolment() {
  static EnrolmentState* s = new EnrolmentState();  // lives for the process
  return *s;
}

std::shared_ptr<const base::HttpClient> makeClient(const EnrolmentSettings& s) {
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(15);
  o.max_body_bytes = kMaxReplyBytes;
  o.truncate_body = true;
  o.max_redirects = 10;
  o.ca_file = s.ca_file;
  return std::make_shared<const base::HttpClient>(o);
}

}  // namespace

// The client is built before the lock is taken, so other callers do not wait for that. Both
// members change under one lock, so no caller sees new settings with the old client.
void SetEnrolmentSettings(EnrolmentSettings s) {
  auto client = makeClient(s);
  auto& st = enrolment();
  std::lock_guard lk(st.mu);
  st.settings = std::move(s);
  st.client = std::move(client);
}

EnrolmentSettings CurrentEnrolmentSettings() {
  auto& st = enrolment();
  std::lock_guard lk(st.mu);
  return st.settings;
}

// Returns a shared owner, so a client replaced by SetEnrolmentSettings lives on until the last
// request using it is done.
std::shared_ptr<const base::HttpClient> EnrolmentHTTPClient() {
  auto& st = enrolment();
  std::lock_guard lk(st.mu);
  if (!st.client) st.client = makeClient(st.settings);
  return st.client;
}

// The settings hold a plain pointer, so whoever supplied a clock must keep it alive as long as
// callers may use the returned reference.
base::Clock& EnrolmentClock() {
  auto& st = enrolment();
  std::lock_guard lk(st.mu);
  return st.settings.clock ? *st.settings.clock : base::SystemClock();
}

// The parsed URL is discarded; parsing only ensures that a malformed one fails under buildCtx
// before anything is sent.
base::Result<base::HttpResponse> DoEnrolmentRequest(const base::Context& ctx, const base::HttpRequest& req,
                                                    std::string_view buildCtx, std::string_view sendCtx) {
  if (auto u = parseURL(req.url); !u) return Errorf("%s: %w", buildCtx, u.error());
  auto resp = EnrolmentHTTPClient()->Do(ctx, req);
  if (!resp) return Errorf("%s: %w", sendCtx, resp.error());
  return resp;
}

// Headers are made first, so a signing failure ends the poll without network traffic. Statuses
// other than 200 become errors. A 200 reply holding JSON null gives a default record, which reads
// as not yet claimed.
base::Result<ClaimConfig> FetchClaimConfig(const base::Context& ctx, std::string_view serverURL,
                                           std::string_view deviceID, std::string_view publicKey) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = trimRightSlash(serverURL) + "/api/agent/claim-config?public_key=" +
            base::QueryEscape(base::TrimSpace(publicKey));
  auto headers = signedAgentHeaders(deviceID);
  if (!headers) return Errorf("build claim config request: %w", headers.error());
  req.headers = std::move(*headers);
  auto resp = DoEnrolmentRequest(ctx, req, "build claim config request", "fetch claim config");
  if (!resp) return resp.error();
  switch (resp->status) {
    case 200: {
      auto j = limitDecode(resp->body);
      if (!j) return Errorf("decode claim config response: %w", j.error());
      ClaimConfig c;
      if (Error e = DecodeClaimConfig(*j, c)) return Errorf("decode claim config response: %w", e);
      return c;
    }
    case 401:
      return Error::New("claim config rejected (401): invalid signature or timestamp out of window");
    case 503:
      return Error::New("claim config unavailable (503)");
    default:
      return Errorf("unexpected status from claim config endpoint: %d", resp->status);
  }
}

}  // namespace rodiravo::auth
