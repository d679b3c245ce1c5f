/*
 * Converts exit-node records to JSON and back, and puts exit candidates in order of preference.
 * The ToJSON overloads nest: the status one calls the others for its users, its candidates and the
 * exit in use, and leaves out several optional values when they are empty. DecodeExitNodeStatus
 * reads the same keys and gives a left-out one its empty default, which is why leaving it out
 * loses nothing. The sort is separate from both conversions, so a caller that wants ordered output
 * must sort before converting.
 */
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

// Lower is better. The weights 4, 2 and 1 let an earlier criterion outweigh all later ones
// together: an offering but offline, non-direct candidate scores 3 and still comes before an
// online, direct one that does not offer, at 4.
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
  // Zero is left out, and the decoder's default of 0 restores it.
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

// Keeps only the first error and goes on reading, so the getters need no early return. The record
// is returned only when no error was kept, so fields filled before or after a failure never reach
// the caller.
base::Result<ExitNodeStatus> DecodeExitNodeStatus(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error::New("exit status: not an object");
  // Every field through the checked getters: a wrong type is an error naming it.
  base::Error err;
  auto text = [&](const nlohmann::json& o, const char* k, std::string& out) {
    if (auto v = base::GetStringOr(o, k, ""); v) out = std::move(*v); else if (!err) err = v.error();
  };
  auto flag = [&](const nlohmann::json& o, const char* k, bool& out) {
    if (auto v = base::GetBoolOr(o, k, false); v) out = *v; else if (!err) err = v.error();
  };
  auto number = [&](const nlohmann::json& o, const char* k, int64_t& out) {
    if (auto v = base::GetIntOr(o, k, 0); v) out = *v; else if (!err) err = v.error();
  };
  // Gives null both for a failed lookup and for no array; only the failure sets err, so callers
  // can simply skip the loop.
  auto list = [&](const char* k) -> const nlohmann::json* {
    auto v = base::FindArrayOr(j, k);
    if (!v && !err) err = v.error();
    return v ? *v : nullptr;
  };
  // A non-object element ends its list's loop. By then err is set, by this element or an earlier
  // fault, so the shortened list is never returned.
  auto member = [&](const nlohmann::json& e, const char* k) {
    if (!e.is_object() && !err) err = base::WrongTypeError(k, "object", e);
    return e.is_object();
  };
  ExitNodeStatus s;
  flag(j, "supported", s.supported);
  text(j, "unsupported_reason", s.unsupported_reason);
  flag(j, "offering", s.offering);
  text(j, "backend", s.backend);
  text(j, "offer_error", s.offer_error);
  if (const auto* users = list("users")) {
    for (const auto& u : *users) {
      if (!member(u, "users")) break;
      ExitUser x;
      text(u, "ip", x.ip), text(u, "hostname", x.hostname), number(u, "last_seen", x.last_seen);
      s.users.push_back(std::move(x));
    }
  }
  if (auto v = base::GetUintOr(j, "refused_packets", 0); v) s.refused_packets = *v; else if (!err) err = v.error();
  flag(j, "client_supported", s.client_supported);
  // Three outcomes: a lookup error, no object, which leaves using_ unset, or an object to decode.
  if (auto u = base::FindObjectOr(j, "using"); !u) {
    if (!err) err = u.error();
  } else if (*u) {
    ExitUse x;
    text(**u, "ip", x.ip), text(**u, "hostname", x.hostname), text(**u, "public_key", x.public_key);
    text(**u, "state", x.state), text(**u, "path", x.path), text(**u, "endpoint", x.endpoint);
    text(**u, "reason", x.reason), number(**u, "since", x.since);
    s.using_ = std::move(x);
  }
  if (const auto* cands = list("candidates")) {
    for (const auto& c : *cands) {
      if (!member(c, "candidates")) break;
      ExitCandidate x;
      text(c, "ip", x.ip), text(c, "hostname", x.hostname), text(c, "public_key", x.public_key);
      text(c, "path", x.path), text(c, "offers", x.offers), flag(c, "online", x.online);
      s.candidates.push_back(std::move(x));
    }
  }
  if (err) return base::Wrap(err, "exit status");
  return s;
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
