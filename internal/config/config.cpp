/*
 * Writes a configuration record as JSON, reads it back from JSON or the older INI form, checks it
 * and saves it. LoadFromFile ties these together: it tries JSON first, stops with a position if
 * text that opens with a brace has broken syntax, and otherwise falls back to the INI reader.
 * Validate then checks the keys, resolves the endpoint and fills in defaults. The path is stored
 * in the record after that, and Save needs it, while SaveToFile is given its own.
 */
#include "internal/config/config.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/endpoint.hpp"

namespace rodiravo::config {

namespace {

using Json = nlohmann::ordered_json;

// ---- writing ----

template <class T, class F>
Json listJSON(const List<T>& l, F&& item) {
  // Null and empty stay apart in the file: a null list is written as null, an empty one that is
  // not null as []. The readers below keep the difference, as they mark a list set for [] and
  // leave the record alone for null.
  if (l.IsNull()) return Json(nullptr);
  Json arr = Json::array();
  for (const T& v : l) arr.push_back(item(v));
  return arr;
}

Json stringList(const List<std::string>& l) {
  return listJSON(l, [](const std::string& s) { return Json(s); });
}

std::string prefixText(const base::netip::Prefix& p) {
  // A zero prefix is written as empty text, as it is read.
  if (!p.IsValid()) return "";
  return p.String();
}

// The ordered JSON type keeps members in the order they are assigned, so the order of these lines
// is the order in the file. Each key must match the one its reader below asks for, or a saved
// value would not come back.
Json toJSON(const Config& c) {
  Json server = Json::object();
  server["endpoint"] = c.Server.Endpoint;
  server["port"] = c.Server.Port;
  server["public_key"] = c.Server.PublicKey;
  server["allowed_ips"] = stringList(c.Server.AllowedIPs);
  server["persistent_keepalive"] = c.Server.PersistentKeepalive;

  Json iface = Json::object();
  iface["addresses"] =
      listJSON(c.Interface.Addresses, [](const base::netip::Prefix& p) { return Json(prefixText(p)); });
  iface["listen_port"] = c.Interface.ListenPort;
  iface["mtu"] = c.Interface.MTU;
  iface["dns"] = stringList(c.Interface.DNS);
  iface["tun_mode"] = c.Interface.TUNMode;
  iface["tun_name"] = c.Interface.TUNName;

  Json auth = Json::object();
  // The two addresses are left out when empty, unlike the other texts, which are written as "".
  if (!c.Auth.PortalURL.empty()) auth["portal_url"] = c.Auth.PortalURL;
  if (!c.Auth.ServerURL.empty()) auth["server_url"] = c.Auth.ServerURL;
  auth["token"] = c.Auth.Token;
  // A bare count of the Duration's own unit, which readAuth turns back with the same type. A
  // change of that unit would change the meaning of files already saved.
  auth["refresh_time"] = static_cast<int64_t>(c.Auth.RefreshTime.count());

  Json exit = Json::object();
  exit["enabled"] = c.ExitNode.Enabled;
  exit["exit_routes"] = stringList(c.ExitNode.ExitRoutes);
  exit["exit_dns"] = stringList(c.ExitNode.ExitDNS);
  exit["allow_lan"] = c.ExitNode.AllowLAN;

  Json olt = Json::object();
  olt["enable"] = c.OLT.Enable;
  olt["url"] = c.OLT.URL;
  olt["user"] = c.OLT.User;
  olt["password"] = c.OLT.Password;

  Json j = Json::object();
  j["device_id"] = c.DeviceID;
  j["tenant_id"] = c.TenantID;
  j["private_key"] = c.PrivateKey;
  j["public_key"] = c.PublicKey;
  j["server"] = std::move(server);
  j["interface"] = std::move(iface);
  j["auth"] = std::move(auth);
  j["exit_node"] = std::move(exit);
  j["olt"] = std::move(olt);
  j["allow_local_access"] = c.AllowLocalAccess;
  // Written only when set; a file without it leaves the record's own value in place on reading.
  if (c.DisablePortMapping) j["disable_port_mapping"] = true;
  j["verbose"] = c.Verbose;
  j["auto_update"] = c.AutoUpdate;
  j["HandoffURL"] = c.HandoffURL;
  return j;
}

}  // namespace

namespace {

// ---- reading ----

// The file is read as the Go-era reader read it (KeyMatch::FoldCase).
// Reading stops at the first value of the wrong type; the caller then
// falls back to the INI reader, so no detail is kept.
using Reader = base::OrderedFieldReader;
constexpr base::KeyMatch kFold = base::KeyMatch::FoldCase;

// False means a value of the wrong type. The list is built aside and moved in at the end, so a bad
// element halfway, as in ["a", 5], leaves out as it was.
bool readStringList(const Json& v, List<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  List<std::string> l;
  l.MarkSet();
  for (const Json& e : v) {
    std::string s;
    if (!base::ReadString(e, s)) return false;
    l.push_back(std::move(s));
  }
  out = std::move(l);
  return true;
}

bool readPrefixList(const Json& v, List<base::netip::Prefix>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  List<base::netip::Prefix> l;
  l.MarkSet();
  for (const Json& e : v) {
    std::string s;
    if (!base::ReadString(e, s)) return false;
    // The counterpart of prefixText: empty text stands for a zero prefix and keeps its place in
    // the list, where ParsePrefix would be asked to read nothing.
    if (s.empty()) {
      l.push_back(base::netip::Prefix{});
      continue;
    }
    auto p = base::netip::ParsePrefix(s);
    if (!p) return false;
    l.push_back(*p);
  }
  out = std::move(l);
  return true;
}

void readStrings(Reader& r, std::string_view key, List<std::string>& out) {
  r.Custom(key, "[]string", [&](const Json& v) { return readStringList(v, out); });
}

// An object member read into the existing record by read(value, record).
template <class T, class F>
void readInto(Reader& r, std::string_view key, T& out, F read) {
  // The two sides signal in opposite ways: read returns an Error, which is true on failure, and
  // Custom wants true for success. Without the negation a good object would be refused.
  r.Custom(key, "object", [&](const Json& v) { return !read(v, out); });
}

base::Error readServer(const Json& v, Server& s) {
  Reader r(v, "Server", kFold);
  r.String("endpoint", s.Endpoint);
  r.Int("port", s.Port);
  r.String("public_key", s.PublicKey);
  readStrings(r, "allowed_ips", s.AllowedIPs);
  r.Int("persistent_keepalive", s.PersistentKeepalive);
  return r.Err();
}

base::Error readInterface(const Json& v, Interface& i) {
  Reader r(v, "Interface", kFold);
  r.Custom("addresses", "[]netip.Prefix", [&](const Json& x) { return readPrefixList(x, i.Addresses); });
  r.Int("listen_port", i.ListenPort);
  r.Int("mtu", i.MTU);
  readStrings(r, "dns", i.DNS);
  r.Bool("tun_mode", i.TUNMode);
  r.String("tun_name", i.TUNName);
  return r.Err();
}

base::Error readAuth(const Json& v, Auth& a) {
  Reader r(v, "Auth", kFold);
  r.String("portal_url", a.PortalURL);
  r.String("server_url", a.ServerURL);
  r.String("token", a.Token);
  // Starts from the present value, so the write-back below keeps the old time when Int stores
  // nothing.
  int64_t ns = a.RefreshTime.count();
  r.Int("refresh_time", ns);
  a.RefreshTime = Duration(ns);
  return r.Err();
}

base::Error readExitNode(const Json& v, ExitNode& x) {
  Reader r(v, "ExitNode", kFold);
  r.Bool("enabled", x.Enabled);
  readStrings(r, "exit_routes", x.ExitRoutes);
  readStrings(r, "exit_dns", x.ExitDNS);
  r.Bool("allow_lan", x.AllowLAN);
  return r.Err();
}

base::Error readOLT(const Json& v, OLT& o) {
  Reader r(v, "OLT", kFold);
  r.Bool("enable", o.Enable);
  r.String("url", o.URL);
  r.String("user", o.User);
  r.String("password", o.Password);
  return r.Err();
}

base::Error readConfig(const Json& v, Config& c) {
  Reader r(v, "Config", kFold);
  r.String("device_id", c.DeviceID);
  r.String("tenant_id", c.TenantID);
  r.String("private_key", c.PrivateKey);
  r.String("public_key", c.PublicKey);
  // Each nested object is read into the record's own member, not into a fresh one, so what the
  // file leaves out keeps its default. A failure inside one fails the whole record.
  readInto(r, "server", c.Server, readServer);
  readInto(r, "interface", c.Interface, readInterface);
  readInto(r, "auth", c.Auth, readAuth);
  readInto(r, "exit_node", c.ExitNode, readExitNode);
  readInto(r, "olt", c.OLT, readOLT);
  r.Bool("allow_local_access", c.AllowLocalAccess);
  r.Bool("disable_port_mapping", c.DisablePortMapping);
  r.Bool("verbose", c.Verbose);
  r.Bool("auto_update", c.AutoUpdate);
  r.String("HandoffURL", c.HandoffURL);
  return r.Err();
}

// Invalid UTF-8 turns into U+FFFD, as the Go-era reader did, instead of
// making the whole file unreadable as JSON.
std::string toValidUTF8(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // Width tells a bad byte from a real U+FFFD in the text, which takes three bytes and is copied
    // as it stands. The bytes 61 FF 62 thus become 61 EF BF BD 62: only the middle one is
    // replaced, and reading goes on right after it.
    if (r.rune == 0xFFFD && r.width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

base::Result<std::string> MarshalJSON(const Config& cfg) {
  try {
    // Indents by two blanks and leaves non-ASCII text unescaped. The replace handler puts U+FFFD
    // for invalid UTF-8 in a value, where the library's default would throw and the record could
    // not be saved.
    return base::EscapeJSONLikeGo(toJSON(cfg).dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

base::Result<Config> UnmarshalJSON(std::string_view text) {
  auto j = base::ParseOrderedJSON(toValidUTF8(text));
  if (!j) return j.error();
  Config c;
  // An Error is true when something failed. The half-filled record is thrown away with it, so
  // callers get a complete read or none.
  if (readConfig(*j, c)) return base::Error::New("json: value of the wrong type");
  return c;
}

base::Result<base::WireGuardKey> Config::PrivateKeyValue(size_t* decodedLength) const {
  return base::WireGuardKey::FromBase64(PrivateKey, decodedLength);
}

// The server's key is trimmed before decoding, while PrivateKeyValue passes its text as it stands:
// a blank around the private key makes it fail.
base::Result<base::WireGuardKey> Config::ServerKeyValue(size_t* decodedLength) const {
  return base::WireGuardKey::FromBase64(base::TrimSpace(Server.PublicKey), decodedLength);
}

// The checks that need no network come first, so a bad key is reported without waiting for a name
// lookup. On failure the record is as it was.
base::Error Config::Validate() {
  if (PrivateKey.empty()) return base::Error::New("private key required");
  // Checked as the tunnel reads them, so a bad key fails here and not after
  // the interface is up.
  if (!PrivateKeyValue()) return base::Error::New("private key must be a base64-encoded 32-byte WireGuard key");
  // This key is optional: empty passes, but text that is there must decode to 32 bytes.
  if (!PublicKey.empty() && !base::WireGuardKey::FromBase64(base::TrimSpace(PublicKey))) {
    return base::Error::New("public key must be a base64-encoded 32-byte WireGuard key");
  }
  // Trimmed first, so a key of blanks alone is reported as missing and not as malformed.
  if (base::TrimSpace(Server.PublicKey).empty()) return base::Error::New("server public key required");
  if (!ServerKeyValue()) return base::Error::New("server public key must be a base64-encoded 32-byte WireGuard key");
  if (Server.Endpoint.empty()) return base::Error::New("server endpoint required");

  std::string endpoint = Server.Endpoint;
  // An endpoint that is already an IP address needs no lookup. For a name, the resolved text
  // replaces it in the record below, so a Save after Validate writes that text and not the name.
  if (!base::netip::ParseAddr(endpoint)) {
    auto resolved = resolveEndpointWithRetry(endpoint);
    if (!resolved) return base::Errorf("failed to resolve endpoint %s: %w", Server.Endpoint, resolved.error());
    endpoint = *resolved;
  }

  // Every check passed: only now is the record changed.
  Server.Endpoint = endpoint;
  // Zero or empty stands for "not set" in these fields, so a file that says "mtu": 0 gets the
  // default too.
  if (Server.Port == 0) Server.Port = kDefaultServerPort;
  if (Interface.MTU == 0) Interface.MTU = kDefaultMTU;
  if (Interface.TUNName.empty()) Interface.TUNName = std::string(kDefaultTUNName);
  if (Auth.RefreshTime.count() == 0) Auth.RefreshTime = kDefaultRefreshTime;
  return {};
}

base::Error Config::Save() const {
  if (filePath_.empty()) return base::Error::New("config has no file path; use SaveToFile(path) instead");
  // Checked before anything is written, so a refused folder sees no temporary file either.
  if (base::Error err = CheckConfigFolder(filePath_)) return err;
  auto data = MarshalJSON(*this);
  if (!data) return base::Errorf("marshal config: %w", data.error());
  // A new temporary file made exclusively, synced, renamed over the file.
  base::Error err = base::WriteFileAtomic(filePath_, *data, 0600);
  // Success and a failed rename go back unchanged; the other failures concern the temporary file
  // and are worded so.
  if (!err || base::Is(err, base::ErrRename)) return err;
  return base::Errorf("write temp config: %w", err);
}

// Does not touch filePath_, so a later Save still goes to the path the record was loaded from.
base::Error Config::SaveToFile(const std::string& path) const {
  auto data = MarshalJSON(*this);
  if (!data) return base::Errorf("marshal config: %w", data.error());
  if (base::Error err = base::WritePrivateFile(path, *data, 0600)) return base::Errorf("write config file: %w", err);
  return {};
}

namespace {

// A file that opens with '{' is meant as JSON: the INI reader would take
// anything and report a missing key instead of the broken syntax.
bool looksLikeJSON(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return !t.empty() && t.front() == '{';
}

// "unexpected end of input at line 3, column 1" for bad syntax; empty when
// the text parses (the fault is then a value, which the INI fallback gets).
std::string jsonSyntaxError(std::string_view text) {
  // This parser decides whether the syntax is bad; the second parse below runs only to learn
  // where. Should the second accept what the first refused, the first one's own text is returned
  // at the end.
  auto depthChecked = base::ParseJSON(text);
  if (depthChecked) return "";
  try {
    Json parsed = Json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const Json::parse_error& e) {
    // The library's text: "[json.exception.parse_error.101] parse error at
    // line 3, column 1: syntax error while parsing object key - unexpected
    // end of input; expected string literal".
    std::string_view w = e.what();
    std::string where;
    if (size_t at = w.find("parse error at "); at != std::string_view::npos) {
      std::string_view rest = w.substr(at + 15);
      if (size_t colon = rest.find(": "); colon != std::string_view::npos) where = std::string(rest.substr(0, colon));
    }
    // A message without a line and column falls back to the byte offset the exception carries.
    if (where.empty() || where.rfind("line ", 0) != 0) where = "byte " + std::to_string(e.byte);
    std::string_view what = w;
    if (size_t dash = w.rfind(" - "); dash != std::string_view::npos) what = w.substr(dash + 3);
    if (size_t semi = what.find(';'); semi != std::string_view::npos) what = what.substr(0, semi);
    return std::string(what) + " at " + where;
  } catch (const std::exception&) {
  }
  return depthChecked.error().Text();
}

}  // namespace

base::Error CheckConfigFolder(const std::string& path) {
  const std::string dir = base::DirName(path);
  if (base::Error err = base::CheckPrivateFolder(dir)) return base::Errorf("refusing config file %s: %w", path, err);
  return {};
}

base::Error RemoveStaleSaveTemp(const std::string& path) {
  // The name earlier saves wrote through: whatever stands there now is a
  // left-over or planted, and goes without being followed.
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  // Looks at the name itself and not at what a link points to: a link to a folder is no directory
  // here and goes through RemoveFile, which leaves the folder alone. A missing name matches
  // neither branch.
  const auto st = std::filesystem::symlink_status(base::FsPath(tmp), ec);
  if (std::filesystem::is_directory(st)) {
    // A folder only this user can change goes whole (links inside are not
    // followed); another's, which could change while it goes, only when empty.
    const bool own = !base::CheckPrivateFolder(tmp);
    if (own) std::filesystem::remove_all(base::FsPath(tmp), ec);
    if (!own) std::filesystem::remove(base::FsPath(tmp), ec);
    if (ec) return base::PathError("remove", tmp, ec.value());
  } else if (std::filesystem::exists(st)) {
    if (base::Error err = base::RemoveFile(tmp)) return err;
  }
  return base::RemoveAtomicTemps(path);
}

base::Result<Config> LoadFromFile(const std::string& path) {
  base::ReadFileOptions opts;
  opts.regular_only = true;
  auto data = base::ReadFile(path, opts);
  if (!data) return base::Errorf("read config file: %w", data.error());
  auto decoded = UnmarshalJSON(*data);
  // JSON with sound syntax but a wrong value, such as {"device_id": 5}, gives no syntax text and
  // goes on to the INI reader, as does text that does not open with a brace.
  if (!decoded && looksLikeJSON(*data)) {
    if (std::string syntax = jsonSyntaxError(*data); !syntax.empty()) {
      return base::Errorf("read config file: %s: %s", path, syntax);
    }
  }
  Config cfg = decoded ? std::move(*decoded) : parseTraditionalWireGuardConfig(*data);
  // Both forms pass the same checks and get the same defaults. A record that fails is not
  // returned.
  if (base::Error err = cfg.Validate()) return base::Errorf("validate config: %w", err);
  // Set last, on a record that passed, so that Save writes back to the file it came from.
  cfg.filePath_ = path;
  return cfg;
}

}  // namespace rodiravo::config
