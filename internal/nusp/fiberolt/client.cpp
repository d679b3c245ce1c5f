#include "internal/nusp/fiberolt/client.hpp"

#include <algorithm>
#include <map>

#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::fiberolt {

namespace {

std::mutex defaultsMu;
Credentials& defaults() {
  static Credentials c;
  return c;
}

constexpr size_t kMaxReply = 4u << 20;

// The member of obj named name without regard to letter case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// A text member: missing or null gives "", another JSON type fails.
base::Error textMember(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const auto* m = member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return base::Errorf("cannot decode %s: not a string", std::string(name));
  out = m->get<std::string>();
  return {};
}

}  // namespace

Credentials DefaultCredentials() {
  std::lock_guard lock(defaultsMu);
  return defaults();
}

void SetDefaultCredentials(Credentials c) {
  std::lock_guard lock(defaultsMu);
  defaults() = std::move(c);
}

std::string encodeBody(const nlohmann::json& body) {
  // nlohmann::json keeps object members sorted by name already.
  return base::EscapeJSONLikeGo(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Client::Client(std::string url, std::string user, std::string password)
    : http_([] {
        base::HttpClientOptions o;
        o.timeout = std::chrono::seconds(8);
        o.max_body_bytes = kMaxReply;
        o.truncate_body = true;
        o.max_redirects = 10;
        return o;
      }()) {
  baseURL_ = base::TrimSpace(url).empty() ? "http://127.0.0.1" : url;
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  Credentials d = DefaultCredentials();
  user_ = user.empty() ? d.user : user;
  password_ = password.empty() ? d.password : password;
}

std::string Client::cookie() const {
  std::lock_guard lock(mu_);
  return cookie_;
}

base::Error Client::post(const base::Context& ctx, const std::string& path, const nlohmann::json* body,
                         nlohmann::json* result) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + path;
  if (body) req.body = encodeBody(*body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (std::string c = cookie(); !c.empty()) req.headers.emplace_back("Cookie", c);
  auto resp = http_.Do(ctx, req);
  if (!resp) return resp.error();
  for (const auto& [k, v] : resp->headers) {
    if (!base::EqualFold(k, "Set-Cookie")) continue;
    if (!v.empty()) {
      std::lock_guard lock(mu_);
      cookie_ = v;
    }
    break;
  }
  if (resp->status != 200) {
    std::string text = resp->body.size() <= 128 ? resp->body : resp->body.substr(0, 128) + "...";
    return base::Errorf("olt api %s: http %d: %s", path, resp->status, text);
  }
  if (!result) return {};
  try {
    *result = nlohmann::json::parse(resp->body);
  } catch (const std::exception& e) {
    return base::Errorf("olt api %s: %v", path, base::Error::New(e.what()));
  }
  return {};
}

base::Error Client::EnsureLogin(const base::Context& ctx) {
  nlohmann::json body = {{"userName", user_}, {"password", base::Base64Encode(password_)}};
  nlohmann::json reply;
  if (auto err = post(ctx, "/login/Auth", &body, &reply)) return err;
  std::string code;
  if (!reply.is_object()) return base::Errorf("olt api %s: %v", "/login/Auth", base::Error::New("not an object"));
  if (auto err = textMember(reply, "errCode", code)) return base::Errorf("olt api %s: %v", "/login/Auth", err);
  if (code != "success") return base::Errorf("olt api login: errCode=%s", code);
  return {};
}

base::Result<std::vector<ProvisionedONU>> Client::OntAuthList(const base::Context& ctx) {
  static const std::string path = "/goform/getOntListConfig";
  nlohmann::json body = nlohmann::json::object();
  nlohmann::json reply;
  if (auto err = post(ctx, path, &body, &reply)) return base::Unexpected(err);
  auto bad = [&](const std::string& why) { return base::Unexpected(base::Errorf("olt api %s: %v", path, base::Error::New(why))); };
  if (!reply.is_object()) return bad("not an object");
  std::vector<ProvisionedONU> out;
  const auto* list = member(reply, "list");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return bad("list is not an array");
  for (const auto& row : *list) {
    if (!row.is_object()) return bad("row is not an object");
    ProvisionedONU p;
    for (auto [name, field] : {std::pair{"onuid", &p.OnuID}, {"mode", &p.Mode}, {"info", &p.Info},
                               {"lineid", &p.LineID}, {"desc", &p.Desc}}) {
      if (auto err = textMember(row, name, *field)) return base::Unexpected(base::Errorf("olt api %s: %v", path, err));
    }
    out.push_back(std::move(p));
  }
  return out;
}

base::Error Client::ProvisionONU(const base::Context& ctx, const std::string& onuID, const std::string& mode,
                                 const std::string& info, const std::string& lineID, const std::string& desc) {
  nlohmann::json body = {{"onuid", onuID}, {"mode", mode}, {"info", info}, {"lineid", lineID}, {"desc", desc}};
  return post(ctx, "/goform/setOntListConfig", &body, nullptr);
}

base::Error Client::DeleteProvisionedONU(const base::Context& ctx, const std::string& onuID) {
  nlohmann::json body = {{"onuid", onuID}};
  return post(ctx, "/goform/delOntListConfig", &body, nullptr);
}

std::shared_ptr<Client> NewClient(const std::string& url, const std::string& user, const std::string& password) {
  return std::make_shared<Client>(url, user, password);
}

std::string ProvisionedONUByIndex(const base::Context& ctx, Client& c, uint64_t n) {
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  struct canceller {
    base::CancelFunc f;
    ~canceller() { f(); }
  } done{cancel};
  if (c.EnsureLogin(tctx)) return {};
  auto list = c.OntAuthList(tctx);
  if (!list || n < 1 || n > list->size()) return {};
  return (*list)[n - 1].OnuID;
}

}  // namespace rodiravo::nusp::fiberolt
