/*
 * Drives the OLT through its web interface: it posts JSON, keeps the session cookie and turns the
 * answers into typed values. A typed call runs through postDecoded, post and exchange, and the
 * reply then goes to a decode function that reads its members with base::FieldReader. Logging in
 * hands nothing back to the caller: post stores the cookie the answer sets, and later requests
 * send it. Calls such as GetSysStatus, OntAction or RestoreConfig do not log in themselves and
 * count on an earlier EnsureLogin. Configuration download and upload skip post and call exchange
 * with HTTP clients of their own. mu_ guards the cookie, defaultsMu the process-wide default
 * credentials.
 */
#include "internal/nusp/fiberolt/client.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "internal/base/cancel_guard.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::fiberolt {

namespace {

using J = nlohmann::json;

// Guards the optional returned by defaults(). That function hands out a bare reference, so its
// callers hold this lock for as long as they use it.
std::mutex defaultsMu;
// A static inside a function is built on first use, so the defaults can be set or read during the
// start-up of other files too.
std::optional<Credentials>& defaults() {
  static std::optional<Credentials> c;
  return c;
}

// The OLT's answers are read with names matched without regard to case,
// as its web pages read them (KeyMatch::FoldCase).
using Reader = base::FieldReader;
constexpr base::KeyMatch kFold = base::KeyMatch::FoldCase;

// Pairs a member's name in the JSON with the string it is read into. The string belongs to the
// caller and must outlive the textMembers call.
struct textField {
  const char* name;
  std::string* out;
};

// Text members: missing or null gives "", another JSON type fails.
base::Error textMembers(const J& obj, std::initializer_list<textField> fields) {
  // The error is asked for once, after all fields were tried. On failure some outputs may already
  // be filled, so callers drop the whole value.
  Reader r(obj, "object", kFold);
  for (const auto& f : fields) r.String(f.name, *f.out);
  return r.Err();
}

// The array member name, each element through row; missing or null: empty.
base::Error listMember(const J& obj, std::string_view name, const std::function<base::Error(const J&)>& row) {
  Reader r(obj, "object", kFold);
  r.Custom(name, "array", [&](const J& m) {
    // False is returned only for a value of the wrong type. A failing row is reported through Fail
    // with its own error and still returns true.
    if (!m.is_array()) return false;
    for (const auto& e : m) {
      if (auto err = row(e)) {
        r.Fail(std::move(err));
        // The first bad row ends the walk; rows already handed to the callback stay there, and the
        // decoders discard them along with the error.
        break;
      }
    }
    return true;
  });
  return r.Err();
}

// An element that must be an object (null reads as an empty one).
base::Error objectRow(const J& e, std::string_view what) {
  if (e.is_null() || e.is_object()) return {};
  return Reader::Mismatch(e, what, "object");
}

// The answer's JSON text as an object; null reads as an empty object.
base::Result<J> parseObject(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Unexpected(j.error());
  if (j->is_null()) return J::object();
  if (!j->is_object()) {
    return base::Unexpected(base::Errorf("json: cannot unmarshal %s into an object", std::string(j->type_name())));
  }
  return std::move(*j);
}

// Shared by the decoders whose answer is an object with a "list" array. One bad element fails the
// whole answer, so a caller never gets a shortened list that looks complete. The argument what
// names the element in a type mismatch.
template <typename T>
base::Result<std::vector<T>> decodeList(std::string_view text, const char* what,
                                        const std::function<base::Error(const J&, T&)>& fill) {
  auto obj = parseObject(text);
  if (!obj) return base::Unexpected(obj.error());
  std::vector<T> out;
  auto err = listMember(*obj, "list", [&](const J& e) {
    if (auto err = objectRow(e, what)) return err;
    // A fresh row for each element, so that a member missing here reads as empty instead of
    // keeping the value of the row before.
    T row;
    if (auto err = fill(e, row)) return err;
    out.push_back(std::move(row));
    return base::Error();
  });
  if (err) return base::Unexpected(err);
  return out;
}

// The answer text for an error: at most 128 bytes, "..." when cut.
std::string answerText(const std::string& body) {
  return body.size() <= 128 ? body : body.substr(0, 128) + "...";
}

// Shared settings of the three HTTP clients, which differ only in the size cap.
base::HttpClientOptions httpOptions(size_t cap, std::chrono::milliseconds timeout) {
  base::HttpClientOptions o;
  o.timeout = timeout;
  o.max_body_bytes = cap;
  // An answer past the cap comes back cut instead of as an error. DownloadConfig depends on the
  // truncated flag that goes with it.
  o.truncate_body = true;
  o.max_redirects = 0;  // followed by exchange, within the OLT's origin only
  return o;
}

// The parts of a URL that decide whether a redirect stays on the same server, plus the rest of it
// from the path on. Scheme and host are held in lower case so that they compare directly.
struct origin {
  std::string scheme, host, port, path;
};

// Scheme, host and port of an absolute URL (the port defaulted by scheme),
// and the rest as the path; nullopt when it is not absolute.
std::optional<origin> parseOrigin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  origin o;
  o.scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  o.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  // User information before the last '@' is not part of the host and must not take part in the
  // comparison.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  size_t colon = authority.rfind(':');
  // A colon with a ']' after it lies inside an IPv6 literal and separates no port. "[::1]" is
  // therefore all host, while "[::1]:8080" splits into "[::1]" and "8080".
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    o.host = base::ToLower(authority.substr(0, colon));
    o.port = std::string(authority.substr(colon + 1));
  } else {
    o.host = base::ToLower(authority);
  }
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// The redirect target of location seen from url.
std::string resolveLocation(const std::string& url, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto o = parseOrigin(url);
  if (!o) return location;
  std::string base = url.substr(0, url.size() - o->path.size());
  // A location that starts with two slashes names its own host and takes over only the scheme.
  // This has to be tested before the single slash, which would match it too.
  if (base::HasPrefix(location, "//")) return o->scheme + ":" + location;
  if (base::HasPrefix(location, "/")) return base + location;
  // The query goes first, so that a slash inside it is not taken for a directory. From "/a/b?x=/c"
  // the path "/a/b" remains, its directory is "/a/", and the location "d" leads to "/a/d".
  std::string dir = o->path.substr(0, o->path.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return base + dir + location;
}

// Paths are ignored. A URL that does not parse has no origin and so equals nothing, not even
// itself, which makes exchange refuse to follow it.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto x = parseOrigin(a), y = parseOrigin(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

// Backslash before every double quote and backslash.
std::string escapeQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Values set with SetDefaultCredentials replace the environment as a pair; until then the
// environment is read anew on every call. The result is a copy, so the lock need not outlive the
// call.
Credentials DefaultCredentials() {
  std::lock_guard lock(defaultsMu);
  if (defaults()) return *defaults();
  return {base::Getenv("NORVALE_OLT_DEFAULT_USER"), base::Getenv("NORVALE_OLT_DEFAULT_PASSWORD")};
}

// Affects clients created afterwards. An existing Client copied its credentials in the constructor
// and keeps them.
void SetDefaultCredentials(Credentials c) {
  std::lock_guard lock(defaultsMu);
  defaults() = std::move(c);
}

// Compact output without line breaks. The replace handler puts U+FFFD in place of invalid UTF-8,
// on which dump would otherwise throw, for instance for a description typed in another encoding.
std::string encodeBody(const nlohmann::json& body) {
  // nlohmann::json keeps object members sorted by name already.
  return base::EscapeJSONLikeGo(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<SysStatus> decodeSysStatus(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj) return base::Unexpected(obj.error());
  SysStatus s;
  auto err = textMembers(*obj, {{"runTime", &s.RunTime},
                                {"cpuPercent", &s.CPUPercent},
                                {"memoryPercent", &s.MemoryPercent},
                                {"temp1value", &s.Temp1Value},
                                {"temp2value", &s.Temp2Value},
                                {"fan1", &s.Fan1},
                                {"fan2", &s.Fan2},
                                {"fan3", &s.Fan3},
                                {"softwareVersion", &s.SoftwareVer},
                                {"hardwareVersion", &s.HardwareVer},
                                {"deviceName", &s.DeviceName},
                                {"mac", &s.MAC},
                                {"sn", &s.SN}});
  // Ports are read only when the plain members were fine, so the error returned is the first one
  // met. Either failure discards the whole status.
  if (!err) {
    err = listMember(*obj, "port", [&](const J& e) {
      if (auto err = objectRow(e, "port")) return err;
      Port p;
      if (auto err = textMembers(e, {{"portNum", &p.PortNum},
                                     {"portName", &p.PortName},
                                     {"portDesc", &p.PortDesc},
                                     {"portSpeed", &p.PortSpeed},
                                     {"portStatus", &p.PortStatus},
                                     {"online", &p.Online},
                                     {"offline", &p.Offline}})) {
        return err;
      }
      s.Ports.push_back(std::move(p));
      return base::Error();
    });
  }
  if (err) return base::Unexpected(err);
  return s;
}

// Keeps each row as the JSON object it arrived as, with no choice of members. A null row becomes
// an empty object, so the entries handed out are always objects.
base::Result<std::vector<OntEntry>> decodeOntRows(std::string_view text) {
  return decodeList<OntEntry>(text, "list", [](const J& e, OntEntry& row) {
    row = e.is_null() ? J::object() : e;
    return base::Error();
  });
}

base::Result<OntList> decodeOntList(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj) return base::Unexpected(obj.error());
  OntList l;
  auto err = listMember(*obj, "list", [&](const J& e) {
    if (auto err = objectRow(e, "list")) return err;
    l.List.push_back(e.is_null() ? J::object() : e);
    return base::Error();
  });
  if (!err) {
    err = listMember(*obj, "ponPortList", [&](const J& e) {
      // A null name is kept as an empty string rather than skipped, so the names keep their
      // positions and their count.
      if (e.is_null()) {
        l.PONPortList.emplace_back();
        return base::Error();
      }
      if (!e.is_string()) return Reader::Mismatch(e, "ponPortList", "string");
      l.PONPortList.push_back(e.get<std::string>());
      return base::Error();
    });
  }
  if (err) return base::Unexpected(err);
  return l;
}

base::Result<std::vector<SystemLogEntry>> decodeSystemLog(std::string_view text) {
  return decodeList<SystemLogEntry>(text, "list", [](const J& e, SystemLogEntry& r) {
    return textMembers(e, {{"index", &r.Index}, {"logTime", &r.LogTime}, {"logType", &r.LogType},
                           {"logTips", &r.LogTips}});
  });
}

base::Result<std::vector<LineProfile>> decodeLineProfiles(std::string_view text) {
  return decodeList<LineProfile>(text, "list", [](const J& e, LineProfile& r) {
    return textMembers(e, {{"profileid", &r.ProfileID},
                           {"profilename", &r.ProfileName},
                           {"onttype", &r.ONTType},
                           {"mapping_mode", &r.MappingMode},
                           {"traffic_mode", &r.TrafficMode},
                           {"bind", &r.Bind},
                           {"refMultProfileId", &r.RefMultProfID}});
  });
}

base::Result<std::vector<ProvisionedONU>> decodeOntAuthList(std::string_view text) {
  return decodeList<ProvisionedONU>(text, "list", [](const J& e, ProvisionedONU& p) {
    return textMembers(e, {{"onuid", &p.OnuID}, {"mode", &p.Mode}, {"info", &p.Info}, {"lineid", &p.LineID},
                           {"desc", &p.Desc}});
  });
}

// Gives the errCode of a login answer, or an empty string when the member is missing. Judging the
// code is left to EnsureLogin.
base::Result<std::string> decodeLoginCode(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj) return base::Unexpected(obj.error());
  std::string code;
  if (auto err = textMembers(*obj, {{"errCode", &code}})) return base::Unexpected(err);
  return code;
}

// The result has one entry per name, in the order of names. A member that is missing leaves an
// empty string in its place, so callers can go by index.
base::Result<std::vector<std::string>> decodeTexts(std::string_view text, const std::vector<std::string>& names) {
  auto obj = parseObject(text);
  if (!obj) return base::Unexpected(obj.error());
  std::vector<std::string> out(names.size());
  Reader r(*obj, "object", kFold);
  for (size_t i = 0; i < names.size(); ++i) r.String(names[i], out[i]);
  if (r.Err()) return base::Unexpected(r.Err());
  return out;
}

// The list counterpart of decodeTexts: each row has exactly names.size() columns in the order of
// names, whatever the element contains.
base::Result<std::vector<std::vector<std::string>>> decodeRows(std::string_view text,
                                                               const std::vector<std::string>& names) {
  return decodeList<std::vector<std::string>>(text, "list", [&](const J& e, std::vector<std::string>& row) {
    row.resize(names.size());
    Reader r(e, "object", kFold);
    for (size_t i = 0; i < names.size(); ++i) r.String(names[i], row[i]);
    return r.Err();
  });
}

// The three HTTP clients share the timeout but have separate size caps, so a large configuration
// can be fetched without raising the limit for ordinary API answers.
Client::Client(std::string url, std::string user, std::string password, std::chrono::milliseconds httpTimeout)
    : api_(httpOptions(kMaxAPIAnswer, httpTimeout)),
      download_(httpOptions(kMaxConfigDownload, httpTimeout)),
      upload_(httpOptions(kMaxUploadAnswer, httpTimeout)) {
  baseURL_ = base::TrimSpace(url).empty() ? "http://127.0.0.1" : url;
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  Credentials d = DefaultCredentials();
  // User and password fall back separately: a given user with an empty password is paired with the
  // default password.
  user_ = user.empty() ? d.user : user;
  password_ = password.empty() ? d.password : password;
}

// Returns a copy made under the lock, so a request can be built while another thread's post
// replaces the cookie.
std::string Client::cookie() const {
  std::lock_guard lock(mu_);
  return cookie_;
}

// Empty until some answer has set a cookie, so the first login goes out without the header. The
// cookie is read once, so that the test and the value sent agree.
base::HttpHeaders Client::cookieHeader() const {
  if (std::string c = cookie(); !c.empty()) return {{"Cookie", c}};
  return {};
}

// Follows redirects by hand, one request per round, and returns the last answer whatever its
// status. Callers must check the status themselves, since a redirect that is not followed arrives
// here as an ordinary answer.
base::Result<base::HttpResponse> Client::exchange(const base::Context& ctx, const base::HttpClient& http,
                                                  base::HttpRequest req) const {
  // A redirect to another origin is answered with its own status, so neither
  // the cookie nor the login body leaves the OLT.
  for (int hop = 0;; ++hop) {
    auto resp = http.Do(ctx, req);
    if (!resp) return resp;
    const int s = resp->status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return resp;
    std::string location = resp->Header("Location");
    if (location.empty()) return resp;
    // Resolved against the URL of this hop, not the first one, as req.url moves along with each
    // redirect.
    std::string next = resolveLocation(req.url, location);
    // Has to come before req is changed: its cookie header and, after 307 or 308, its body go
    // along unchanged to the next URL.
    if (!sameOrigin(req.url, next)) return resp;
    // hop is 0 for the original request, so ten redirects are followed and the eleventh in a row
    // fails.
    if (hop >= 10) return base::Unexpected(base::Errorf("%s %q: stopped after 10 redirects", req.method, base::RedactURL(req.url)));
    req.url = next;
    // 307 and 308 ask for the same request again, so method and body stay. After 301, 302 or 303 a
    // POST goes on as a GET without its body.
    if (s != 307 && s != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
    }
  }
}

// Common path of the JSON calls. A null body sends an empty request body, and a null result means
// that the caller does not want the answer parsed. The lock is held only while the cookie is
// copied or stored, never during the exchange, so a slow OLT does not block other threads on it.
base::Error Client::post(const base::Context& ctx, const std::string& path, const nlohmann::json* body,
                         nlohmann::json* result) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + path;
  if (body) req.body = encodeBody(*body);
  req.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : cookieHeader()) req.headers.push_back(std::move(h));
  auto resp = exchange(ctx, api_, std::move(req));
  if (!resp) return resp.error();
  // Done before the status check, so a cookie that comes with an error answer is kept as well.
  // Only the first Set-Cookie header counts, and an empty one leaves the stored cookie as it was.
  for (const auto& [k, v] : resp->headers) {
    if (!base::EqualFold(k, "Set-Cookie")) continue;
    if (!v.empty()) {
      std::lock_guard lock(mu_);
      cookie_ = v;
    }
    break;
  }
  // Anything but 200 is an error, including other 2xx codes and a redirect that exchange declined
  // to follow.
  if (resp->status != 200) {
    return base::Errorf("olt api %s: http %d: %s", path, resp->status, answerText(resp->body));
  }
  // Without a result the body is not looked at: for actions such as a reboot, status 200 alone
  // counts as success.
  if (!result) return {};
  auto j = base::ParseJSON(resp->body);
  if (!j) return base::Errorf("olt api %s: %v", path, j.error());
  *result = std::move(*j);
  return {};
}

namespace {

// post, then the decoder over the answer re-encoded (the answer is parsed once).
template <typename T>
base::Result<T> postDecoded(Client& c, const base::Context& ctx, const std::string& path, const J& body,
                            const std::function<base::Result<T>(std::string_view)>& decode) {
  J reply;
  if (auto err = c.post(ctx, path, &body, &reply)) return base::Unexpected(err);
  // The decoders take text, so the parsed reply is written out again for them. Invalid UTF-8 in it
  // is replaced, as in encodeBody, so that dump does not throw.
  auto r = decode(reply.dump(-1, ' ', false, J::error_handler_t::replace));
  // Adds the path to a decoding error, which by itself would not tell which call it came from.
  // Errors from post already carry it or come from the transport.
  if (!r) return base::Unexpected(base::Errorf("olt api %s: %v", path, r.error()));
  return r;
}

}  // namespace

// Sends a login request on every call; it does not check whether a session exists. The session
// itself is a side effect of post, which stores the cookie of the answer.
base::Error Client::EnsureLogin(const base::Context& ctx) {
  J body = {{"userName", user_}, {"password", base::Base64Encode(password_)}};
  auto code = postDecoded<std::string>(*this, ctx, "/login/Auth", body, decodeLoginCode);
  if (!code) return code.error();
  // Status 200 does not yet mean that the login was accepted. An answer without errCode decodes to
  // an empty string and is refused here too.
  if (*code != "success") return base::Errorf("olt api login: errCode=%s", *code);
  return {};
}

base::Result<SysStatus> Client::GetSysStatus(const base::Context& ctx) {
  return postDecoded<SysStatus>(*this, ctx, "/goform/getSysStatus", J::object(), decodeSysStatus);
}

base::Result<OntList> Client::OntListBrife(const base::Context& ctx) {
  return postDecoded<OntList>(*this, ctx, "/goform/getOntListBrife", J{{"PonPortName", "all"}}, decodeOntList);
}

// The OLT answers with a list even for a single ONU. The first row is taken, and an empty list is
// an error, so that an unknown ID does not pass for an ONU without data.
base::Result<OntEntry> Client::OntDetail(const base::Context& ctx, const std::string& onuID) {
  auto rows = postDecoded<std::vector<OntEntry>>(*this, ctx, "/goform/getOntDetail", J{{"onuid", onuID}},
                                                 decodeOntRows);
  if (!rows) return base::Unexpected(rows.error());
  if (rows->empty()) return base::Unexpected(base::Errorf("olt api getOntDetail: no row for %s", onuID));
  return std::move(rows->front());
}

// One request covers all ids: "0/1/1" and "0/1/2" are sent as
// {"list":[{"onuid":"0/1/1"},{"onuid":"0/1/2"}]}. An empty ids still posts an empty list.
base::Error Client::OntAction(const base::Context& ctx, const std::string& action,
                              const std::vector<std::string>& ids) {
  J list = J::array();
  for (const auto& id : ids) list.push_back({{"onuid", id}});
  static const std::map<std::string, std::string> paths = {{"reboot", "/goform/setOntListReboot"},
                                                           {"reset", "/goform/setOntListReset"},
                                                           {"active", "/goform/setOntListActive"},
                                                           {"deactive", "/goform/setOntListDeactive"}};
  auto it = paths.find(action);
  // The path comes only from the table, so an action unknown to it fails before anything is sent.
  if (it == paths.end()) return base::Errorf("olt api: unknown ONU action %q", action);
  J body = {{"list", list}};
  return post(ctx, it->second, &body, nullptr);
}

// Acts on the OLT as a whole, unlike OntAction. Only the two known actions reach the device.
base::Error Client::SystemAction(const base::Context& ctx, const std::string& action) {
  std::string path;
  if (action == "reboot") {
    path = "/goform/setSystemReboot";
  } else if (action == "restore") {
    path = "/goform/setSystemRestore";
  } else {
    return base::Errorf("olt api: unknown system action %q", action);
  }
  J body = J::object();
  return post(ctx, path, &body, nullptr);
}

base::Result<std::vector<SystemLogEntry>> Client::SystemLog(const base::Context& ctx) {
  return postDecoded<std::vector<SystemLogEntry>>(*this, ctx, "/goform/getSystemLogList", J::object(),
                                                  decodeSystemLog);
}

base::Result<std::vector<LineProfile>> Client::LineProfiles(const base::Context& ctx) {
  return postDecoded<std::vector<LineProfile>>(*this, ctx, "/goform/getLineprofileList", J::object(),
                                               decodeLineProfiles);
}

base::Result<std::vector<ProvisionedONU>> Client::OntAuthList(const base::Context& ctx) {
  return postDecoded<std::vector<ProvisionedONU>>(*this, ctx, "/goform/getOntListConfig", J::object(),
                                                  decodeOntAuthList);
}

// For pages without a struct of their own: the caller names the members it wants and gets their
// texts back in that order.
base::Result<std::vector<std::string>> Client::postTexts(const base::Context& ctx, const std::string& path,
                                                         const std::vector<std::string>& names) {
  return postDecoded<std::vector<std::string>>(*this, ctx, path, J::object(),
                                               [&](std::string_view t) { return decodeTexts(t, names); });
}

// As postTexts, for answers with a "list": one inner vector per element, with its columns in the
// order of names.
base::Result<std::vector<std::vector<std::string>>> Client::postRows(const base::Context& ctx,
                                                                     const std::string& path,
                                                                     const std::vector<std::string>& names) {
  return postDecoded<std::vector<std::vector<std::string>>>(
      *this, ctx, path, J::object(), [&](std::string_view t) { return decodeRows(t, names); });
}

// All five members are sent even when empty. Success means that the OLT answered 200, as the
// answer's text is not read.
base::Error Client::ProvisionONU(const base::Context& ctx, const std::string& onuID, const std::string& mode,
                                 const std::string& info, const std::string& lineID, const std::string& desc) {
  J body = {{"onuid", onuID}, {"mode", mode}, {"info", info}, {"lineid", lineID}, {"desc", desc}};
  return post(ctx, "/goform/setOntListConfig", &body, nullptr);
}

base::Error Client::DeleteProvisionedONU(const base::Context& ctx, const std::string& onuID) {
  J body = {{"onuid", onuID}};
  return post(ctx, "/goform/delOntListConfig", &body, nullptr);
}

// Uses the client with the configuration cap and returns the body byte for byte, without any
// parsing.
base::Result<std::string> Client::DownloadConfig(const base::Context& ctx) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + "/cgi-bin/DownloadCfg/olt_config.txt";
  req.headers = cookieHeader();
  auto resp = exchange(ctx, download_, std::move(req));
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) return base::Unexpected(base::Errorf("download config: http %d", resp->status));
  // A cut configuration must not pass for a backup.
  if (resp->truncated) {
    return base::Unexpected(base::Errorf("download config: answer exceeds %d bytes", kMaxConfigDownload));
  }
  return std::move(resp->body);
}

// Builds a multipart/form-data body with a single file part and sends it through the upload
// client. It adds the stored cookie but, unlike post, takes none from the answer.
base::Error Client::uploadFile(const base::Context& ctx, const std::string& path, const std::string& field,
                               const std::string& fileName, const std::string& bytes) {
  // Thirty random bytes give 60 hex digits, long enough that the content will not contain the
  // boundary by chance. The content is therefore not searched for it.
  std::string boundary = base::HexEncode(base::RandomBytes(30));
  base::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + path;
  // The 256 extra bytes leave room for the boundaries and part headers, so that a large file is
  // not copied again while the body grows.
  req.body.reserve(bytes.size() + 256);
  req.body += "--" + boundary + "\r\n";
  req.body += "Content-Disposition: form-data; name=\"" + escapeQuotes(field) + "\"; filename=\"" +
              escapeQuotes(fileName) + "\"\r\n";
  req.body += "Content-Type: application/octet-stream\r\n\r\n";
  req.body += bytes;
  // The line break before the closing boundary belongs to the delimiter, so the file arrives
  // without added bytes.
  req.body += "\r\n--" + boundary + "--\r\n";
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  for (auto& h : cookieHeader()) req.headers.push_back(std::move(h));
  auto resp = exchange(ctx, upload_, std::move(req));
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return base::Errorf("olt upload %s: http %d: %s", path, resp->status, answerText(resp->body));
  }
  return {};
}

base::Error Client::RestoreConfig(const base::Context& ctx, const std::string& fileName, const std::string& text) {
  return uploadFile(ctx, "/cgi-bin/uploadCfg", "file", fileName, text);
}

// The caller passes the name of the JSON member to change, and only that one is sent. Logs in
// first, so it works on a fresh Client.
base::Error Client::SetLanIP(const base::Context& ctx, const std::string& member, const std::string& value) {
  if (auto err = EnsureLogin(ctx)) return base::Errorf("olt: login: %w", err);
  J body = {{member, value}};
  return post(ctx, "/goform/setQuickCfgNetwork", &body, nullptr);
}

// Works like SetLanIP, including the login, but posts to the page for the system time.
base::Error Client::SetSystemTime(const base::Context& ctx, const std::string& member, const std::string& value) {
  if (auto err = EnsureLogin(ctx)) return base::Errorf("olt: login: %w", err);
  J body = {{member, value}};
  return post(ctx, "/goform/setSystemTimeInfo", &body, nullptr);
}

std::shared_ptr<Client> NewClient(const std::string& url, const std::string& user, const std::string& password) {
  return std::make_shared<Client>(url, user, password);
}

// Counts from 1 in the order the OLT lists its entries: n = 1 gives the first ID and n = size the
// last. A failed login, a failed listing and an n out of range all give an empty string, so the
// caller cannot tell them apart.
std::string ProvisionedONUByIndex(const base::Context& ctx, Client& c, uint64_t n) {
  // The ten seconds cover login and listing together, and ctx can end them sooner.
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  base::CancelOnExit done(cancel);
  if (c.EnsureLogin(tctx)) return {};
  auto list = c.OntAuthList(tctx);
  // n is unsigned, so 0 must be turned away before n - 1 would wrap to a huge index.
  if (!list || n < 1 || n > list->size()) return {};
  return (*list)[n - 1].OnuID;
}

}  // namespace rodiravo::nusp::fiberolt
