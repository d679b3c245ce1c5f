#include "internal/exitnode/status.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/netip.hpp"

namespace rodiravo::exitnode {

using ojson = nlohmann::ordered_json;

namespace {

void putText(ojson& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}

int rank(const ExitCandidate& c) {
  return (c.offers != "yes" ? 4 : 0) + (!c.online ? 2 : 0) + (c.path != "direct" ? 1 : 0);
}

}  // namespace

ojson ToJSON(const ExitUse& u) {
  ojson j = ojson::object();
  j["ip"] = u.ip;
  putText(j, "hostname", u.hostname);
  putText(j, "public_key", u.public_key);
  j["state"] = u.state;
  j["path"] = u.path;
  putText(j, "endpoint", u.endpoint);
  putText(j, "reason", u.reason);
  j["since"] = u.since;
  return j;
}

ojson ToJSON(const ExitUser& u) {
  ojson j = ojson::object();
  j["ip"] = u.ip;
  putText(j, "hostname", u.hostname);
  j["last_seen"] = u.last_seen;
  return j;
}

ojson ToJSON(const ExitCandidate& c) {
  ojson j = ojson::object();
  j["ip"] = c.ip;
  putText(j, "hostname", c.hostname);
  j["public_key"] = c.public_key;
  j["path"] = c.path;
  j["offers"] = c.offers;
  j["online"] = c.online;
  return j;
}

ojson ToJSON(const ExitNodeStatus& s) {
  ojson j = ojson::object();
  j["supported"] = s.supported;
  putText(j, "unsupported_reason", s.unsupported_reason);
  j["offering"] = s.offering;
  putText(j, "backend", s.backend);
  putText(j, "offer_error", s.offer_error);
  if (!s.users.empty()) {
    ojson a = ojson::array();
    for (const auto& u : s.users) a.push_back(ToJSON(u));
    j["users"] = std::move(a);
  }
  if (s.refused_packets != 0) j["refused_packets"] = s.refused_packets;
  j["client_supported"] = s.client_supported;
  if (s.using_) j["using"] = ToJSON(*s.using_);
  if (!s.candidates.empty()) {
    ojson a = ojson::array();
    for (const auto& c : s.candidates) a.push_back(ToJSON(c));
    j["candidates"] = std::move(a);
  }
  return j;
}

base::Result<ExitNodeStatus> DecodeExitNodeStatus(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error::New("exit status: not an object");
  try {
    ExitNodeStatus s;
    s.supported = j.value("supported", false);
    s.unsupported_reason = j.value("unsupported_reason", "");
    s.offering = j.value("offering", false);
    s.backend = j.value("backend", "");
    s.offer_error = j.value("offer_error", "");
    if (auto it = j.find("users"); it != j.end() && it->is_array()) {
      for (const auto& u : *it) {
        s.users.push_back({u.value("ip", ""), u.value("hostname", ""), u.value("last_seen", int64_t{0})});
      }
    }
    s.refused_packets = j.value("refused_packets", uint64_t{0});
    s.client_supported = j.value("client_supported", false);
    if (auto it = j.find("using"); it != j.end() && it->is_object()) {
      const auto& u = *it;
      s.using_ = ExitUse{u.value("ip", ""),       u.value("hostname", ""), u.value("public_key", ""),
                         u.value("state", ""),    u.value("path", ""),     u.value("endpoint", ""),
                         u.value("reason", ""),   u.value("since", int64_t{0})};
    }
    if (auto it = j.find("candidates"); it != j.end() && it->is_array()) {
      for (const auto& c : *it) {
        s.candidates.push_back({c.value("ip", ""), c.value("hostname", ""), c.value("public_key", ""),
                                c.value("path", ""), c.value("offers", ""), c.value("online", false)});
      }
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("exit status: %s", e.what());
  }
}

void sortCandidates(std::vector<ExitCandidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const ExitCandidate& a, const ExitCandidate& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    auto aa = base::netip::ParseAddr(a.ip), ab = base::netip::ParseAddr(b.ip);
    if (aa && ab) return *aa < *ab;
    return static_cast<bool>(aa) && !static_cast<bool>(ab);
  });
}

}  // namespace rodiravo::exitnode
