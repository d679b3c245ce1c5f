#include "internal/controlapi/records.hpp"

#include <cmath>

#include "internal/base/format.hpp"

namespace rodiravo::controlapi {

namespace {

using Json = nlohmann::json;

struct decodeError {
  std::string text;
};

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

[[noreturn]] void mismatch(const Json& v, const char* key, const char* want) {
  throw decodeError{base::Sprintf("json: cannot unmarshal %s into field %s of type %s", kindName(v), key, want)};
}

// Reads the members of one object; null or missing members are skipped.
class reader {
 public:
  reader(const Json& j, const char* what) : j_(j) {
    if (!j.is_object() && !j.is_null()) {
      throw decodeError{base::Sprintf("json: cannot unmarshal %s into a value of type %s", kindName(j), what)};
    }
  }
  const Json* get(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void str(const char* key, std::string& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_string()) mismatch(*v, key, "string");
      out = v->get<std::string>();
    }
  }
  void boolean(const char* key, bool& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_boolean()) mismatch(*v, key, "bool");
      out = v->get<bool>();
    }
  }
  void optBool(const char* key, std::optional<bool>& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_boolean()) mismatch(*v, key, "bool");
      out = v->get<bool>();
    }
  }
  void i64(const char* key, int64_t& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) mismatch(*v, key, "int64");
      out = v->get<int64_t>();
    }
  }
  void u64(const char* key, uint64_t& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_number_unsigned()) mismatch(*v, key, "uint64");
      out = v->get<uint64_t>();
    }
  }
  void f64(const char* key, double& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_number()) mismatch(*v, key, "float64");
      out = v->get<double>();
    }
  }
  void strs(const char* key, std::vector<std::string>& out) const {
    if (const Json* v = get(key)) {
      if (!v->is_array()) mismatch(*v, key, "[]string");
      out.clear();
      for (const Json& e : *v) {
        if (!e.is_string()) mismatch(e, key, "string");
        out.push_back(e.get<std::string>());
      }
    }
  }
  template <class T, class F>
  void list(const char* key, std::vector<T>& out, F decode) const {
    if (const Json* v = get(key)) {
      if (!v->is_array()) mismatch(*v, key, "list");
      out.clear();
      for (const Json& e : *v) {
        T t{};
        decode(e, t);
        out.push_back(std::move(t));
      }
    }
  }
  template <class T, class F>
  void opt(const char* key, std::optional<T>& out, F decode) const {
    if (const Json* v = get(key)) {
      T t{};
      decode(*v, t);
      out = std::move(t);
    }
  }

 private:
  const Json& j_;
};

void decodePeer(const Json& j, PeerInfo& p) {
  reader r(j, "PeerInfo");
  r.str("public_key", p.PublicKey);
  r.str("assigned_ip", p.AssignedIP);
  r.str("hostname", p.Hostname);
  r.str("endpoint", p.Endpoint);
  r.u64("rx_bytes", p.RxBytes);
  r.u64("tx_bytes", p.TxBytes);
  r.boolean("is_p2p", p.IsP2P);
  r.str("p2p_state", p.P2PState);
  r.i64("last_handshake", p.LastHandshake);
}

void decodeUse(const Json& j, ExitUse& u) {
  reader r(j, "ExitUse");
  r.str("ip", u.ip);
  r.str("hostname", u.hostname);
  r.str("public_key", u.public_key);
  r.str("state", u.state);
  r.str("path", u.path);
  r.str("endpoint", u.endpoint);
  r.str("reason", u.reason);
  r.i64("since", u.since);
}

void decodeExit(const Json& j, ExitNodeStatus& s) {
  reader r(j, "ExitNodeStatus");
  s.client_supported = false;
  r.boolean("supported", s.supported);
  r.str("unsupported_reason", s.unsupported_reason);
  r.boolean("offering", s.offering);
  r.str("backend", s.backend);
  r.str("offer_error", s.offer_error);
  r.list("users", s.users, [](const Json& e, ExitUser& u) {
    reader q(e, "ExitUser");
    q.str("ip", u.ip);
    q.str("hostname", u.hostname);
    q.i64("last_seen", u.last_seen);
  });
  r.u64("refused_packets", s.refused_packets);
  r.boolean("client_supported", s.client_supported);
  r.opt("using", s.using_, decodeUse);
  r.list("candidates", s.candidates, [](const Json& e, ExitCandidate& c) {
    reader q(e, "ExitCandidate");
    q.str("ip", c.ip);
    q.str("hostname", c.hostname);
    q.str("public_key", c.public_key);
    q.str("path", c.path);
    q.str("offers", c.offers);
    q.boolean("online", c.online);
  });
}

void decodeAccount(const Json& j, Account& a) {
  reader r(j, "Account");
  r.str("id", a.id);
  r.str("name", a.name);
  r.boolean("active", a.active);
  r.str("address", a.address);
  r.boolean("pending", a.pending);
  r.str("claim_url", a.claim_url);
}

template <class F>
base::Error guarded(F f) {
  try {
    f();
  } catch (const decodeError& e) {
    return base::Error::New(e.text);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("json: ") + e.what());
  }
  return {};
}

void putStr(OJson& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}

// A whole number without a fraction ("100", not "100.0"), as the daemon
// has always written its measurements.
OJson number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

OJson encodeAccount(const Account& a) {
  OJson j;
  j["id"] = a.id;
  j["name"] = a.name;
  j["active"] = a.active;
  putStr(j, "address", a.address);
  if (a.pending) j["pending"] = true;
  putStr(j, "claim_url", a.claim_url);
  return j;
}

}  // namespace

base::Error Decode(const Json& j, PeerInfo& p) {
  return guarded([&] { decodePeer(j, p); });
}

base::Error Decode(const Json& j, ExitNodeStatus& s) {
  return guarded([&] { decodeExit(j, s); });
}

base::Error Decode(const Json& j, StatusResponse& s) {
  return guarded([&] {
    reader r(j, "StatusResponse");
    r.boolean("tun_mode", s.tun_mode);
    r.str("tun_name", s.tun_name);
    r.boolean("running", s.running);
    r.boolean("device_running", s.device_running);
    r.boolean("exit_node", s.exit_node);
    r.boolean("local_access", s.local_access);
    r.strs("ips", s.ips);
    r.str("pubkey", s.pubkey);
    r.u64("rx_bytes", s.rx_bytes);
    r.u64("tx_bytes", s.tx_bytes);
    r.opt("peers", s.peers, [](const Json& e, std::vector<PeerInfo>& peers) {
      if (!e.is_array()) mismatch(e, "peers", "list");
      for (const Json& row : e) {
        PeerInfo p;
        decodePeer(row, p);
        peers.push_back(std::move(p));
      }
    });
    r.opt("exit_node_state", s.exit_node_state, decodeExit);
    r.str("version", s.version);
    r.str("commit", s.commit);
    r.str("server_endpoint", s.server_endpoint);
    r.str("gateway", s.gateway);
    r.i64("started_at", s.started_at);
    r.i64("uptime_sec", s.uptime_sec);
    r.boolean("auto_update", s.auto_update);
    r.opt("claim", s.claim, [](const Json& e, ClaimStatus& c) {
      reader q(e, "ClaimStatus");
      q.str("url", c.url);
      q.str("public_key", c.public_key);
    });
    r.i64("hub_last_handshake", s.hub_last_handshake);
    r.i64("hub_handshake_age_sec", s.hub_handshake_age_sec);
    r.optBool("hub_reachable", s.hub_reachable);
    r.str("hub_transport", s.hub_transport);
    r.optBool("hub_answering", s.hub_answering);
    r.i64("hub_silent_sec", s.hub_silent_sec);
    r.opt("nusp_requests", s.nusp_requests, [](const Json& e, NUSPRequestCounts& n) {
      reader q(e, "NUSPRequestCounts");
      q.u64("received", n.received);
      q.u64("run", n.run);
      q.u64("dropped", n.dropped);
      q.u64("unauthorized", n.unauthorized);
    });
  });
}

base::Error Decode(const Json& j, ConnectionResponse& c) {
  return guarded([&] {
    reader r(j, "ConnectionResponse");
    r.boolean("ok", c.ok);
    r.str("error", c.error);
    r.boolean("connected", c.connected);
  });
}

base::Error Decode(const Json& j, ExitNodeResponse& e) {
  return guarded([&] {
    reader r(j, "ExitNodeResponse");
    r.boolean("ok", e.ok);
    r.str("error", e.error);
    r.str("notice", e.notice);
    r.opt("state", e.state, decodeExit);
  });
}

base::Error Decode(const Json& j, AccountsResponse& a) {
  return guarded([&] {
    reader r(j, "AccountsResponse");
    r.boolean("ok", a.ok);
    r.str("error", a.error);
    r.str("notice", a.notice);
    r.list("accounts", a.accounts, decodeAccount);
    r.opt("added", a.added, decodeAccount);
  });
}

base::Error Decode(const Json& j, PingResponse& p) {
  return guarded([&] {
    reader r(j, "PingResponse");
    r.i64("count", p.count);
    r.i64("interval_ms", p.interval_ms);
    r.i64("timeout_ms", p.timeout_ms);
    r.list("results", p.results, [](const Json& e, PingResult& x) {
      reader q(e, "PingResult");
      q.str("target", x.target);
      q.str("hostname", x.hostname);
      q.str("ip", x.ip);
      q.str("public_key", x.public_key);
      q.str("path", x.path);
      q.str("endpoint", x.endpoint);
      q.str("p2p_state", x.p2p_state);
      q.i64("last_handshake", x.last_handshake);
      q.i64("sent", x.sent);
      q.i64("received", x.received);
      q.f64("loss_pct", x.loss_pct);
      q.f64("min_ms", x.min_ms);
      q.f64("avg_ms", x.avg_ms);
      q.f64("max_ms", x.max_ms);
      q.f64("jitter_ms", x.jitter_ms);
    });
    r.str("error", p.error);
  });
}

OJson Encode(const PeerInfo& p) {
  return OJson{{"public_key", p.PublicKey}, {"assigned_ip", p.AssignedIP}, {"hostname", p.Hostname},
               {"endpoint", p.Endpoint},     {"rx_bytes", p.RxBytes},       {"tx_bytes", p.TxBytes},
               {"is_p2p", p.IsP2P},          {"p2p_state", p.P2PState},     {"last_handshake", p.LastHandshake}};
}

OJson Encode(const ExitUse& u) {
  OJson j = OJson::object();
  j["ip"] = u.ip;
  putStr(j, "hostname", u.hostname);
  putStr(j, "public_key", u.public_key);
  j["state"] = u.state;
  j["path"] = u.path;
  putStr(j, "endpoint", u.endpoint);
  putStr(j, "reason", u.reason);
  j["since"] = u.since;
  return j;
}

OJson Encode(const ExitNodeStatus& s) {
  OJson j = OJson::object();
  j["supported"] = s.supported;
  putStr(j, "unsupported_reason", s.unsupported_reason);
  j["offering"] = s.offering;
  putStr(j, "backend", s.backend);
  putStr(j, "offer_error", s.offer_error);
  if (!s.users.empty()) {
    OJson a = OJson::array();
    for (const ExitUser& u : s.users) {
      OJson e = OJson::object();
      e["ip"] = u.ip;
      putStr(e, "hostname", u.hostname);
      e["last_seen"] = u.last_seen;
      a.push_back(std::move(e));
    }
    j["users"] = std::move(a);
  }
  if (s.refused_packets) j["refused_packets"] = s.refused_packets;
  j["client_supported"] = s.client_supported;
  if (s.using_) j["using"] = Encode(*s.using_);
  if (!s.candidates.empty()) {
    OJson a = OJson::array();
    for (const ExitCandidate& c : s.candidates) {
      OJson e = OJson::object();
      e["ip"] = c.ip;
      putStr(e, "hostname", c.hostname);
      e["public_key"] = c.public_key;
      e["path"] = c.path;
      e["offers"] = c.offers;
      e["online"] = c.online;
      a.push_back(std::move(e));
    }
    j["candidates"] = std::move(a);
  }
  return j;
}

OJson Encode(const StatusResponse& s) {
  OJson j = OJson::object();
  j["tun_mode"] = s.tun_mode;
  j["tun_name"] = s.tun_name;
  j["running"] = s.running;
  j["device_running"] = s.device_running;
  j["exit_node"] = s.exit_node;
  j["local_access"] = s.local_access;
  j["ips"] = s.ips.empty() ? OJson(nullptr) : OJson(s.ips);
  j["pubkey"] = s.pubkey;
  j["rx_bytes"] = s.rx_bytes;
  j["tx_bytes"] = s.tx_bytes;
  if (s.peers) {
    OJson peers = OJson::array();
    for (const PeerInfo& p : *s.peers) peers.push_back(Encode(p));
    j["peers"] = std::move(peers);
  } else {
    j["peers"] = nullptr;
  }
  if (s.exit_node_state) j["exit_node_state"] = Encode(*s.exit_node_state);
  putStr(j, "version", s.version);
  putStr(j, "commit", s.commit);
  putStr(j, "server_endpoint", s.server_endpoint);
  putStr(j, "gateway", s.gateway);
  if (s.started_at) j["started_at"] = s.started_at;
  if (s.uptime_sec) j["uptime_sec"] = s.uptime_sec;
  j["auto_update"] = s.auto_update;
  if (s.claim) j["claim"] = OJson{{"url", s.claim->url}, {"public_key", s.claim->public_key}};
  if (s.hub_last_handshake) j["hub_last_handshake"] = s.hub_last_handshake;
  if (s.hub_handshake_age_sec) j["hub_handshake_age_sec"] = s.hub_handshake_age_sec;
  if (s.hub_reachable) j["hub_reachable"] = *s.hub_reachable;
  putStr(j, "hub_transport", s.hub_transport);
  if (s.hub_answering) j["hub_answering"] = *s.hub_answering;
  if (s.hub_silent_sec >= 0) j["hub_silent_sec"] = s.hub_silent_sec;
  if (const auto& n = s.nusp_requests) {
    j["nusp_requests"] =
        OJson{{"received", n->received}, {"run", n->run}, {"dropped", n->dropped}, {"unauthorized", n->unauthorized}};
  }
  return j;
}

OJson Encode(const ConnectionResponse& c) {
  OJson j;
  j["ok"] = c.ok;
  putStr(j, "error", c.error);
  j["connected"] = c.connected;
  return j;
}

OJson Encode(const ExitNodeResponse& e) {
  OJson j;
  j["ok"] = e.ok;
  putStr(j, "error", e.error);
  putStr(j, "notice", e.notice);
  j["state"] = e.state ? Encode(*e.state) : OJson(nullptr);
  return j;
}

OJson Encode(const AccountsResponse& a) {
  OJson j;
  j["ok"] = a.ok;
  putStr(j, "error", a.error);
  putStr(j, "notice", a.notice);
  OJson list = OJson::array();
  for (const Account& x : a.accounts) list.push_back(encodeAccount(x));
  j["accounts"] = std::move(list);
  if (a.added) j["added"] = encodeAccount(*a.added);
  return j;
}

OJson Encode(const PingResponse& p) {
  OJson j = OJson::object();
  j["count"] = p.count;
  j["interval_ms"] = p.interval_ms;
  j["timeout_ms"] = p.timeout_ms;
  OJson list = p.results.empty() ? OJson(nullptr) : OJson::array();
  for (const PingResult& x : p.results) {
    OJson e = OJson::object();
    e["target"] = x.target;
    putStr(e, "hostname", x.hostname);
    e["ip"] = x.ip;
    putStr(e, "public_key", x.public_key);
    e["path"] = x.path;
    putStr(e, "endpoint", x.endpoint);
    putStr(e, "p2p_state", x.p2p_state);
    if (x.last_handshake) e["last_handshake"] = x.last_handshake;
    e["sent"] = x.sent;
    e["received"] = x.received;
    e["loss_pct"] = number(x.loss_pct);
    e["min_ms"] = number(x.min_ms);
    e["avg_ms"] = number(x.avg_ms);
    e["max_ms"] = number(x.max_ms);
    e["jitter_ms"] = number(x.jitter_ms);
    list.push_back(std::move(e));
  }
  j["results"] = std::move(list);
  putStr(j, "error", p.error);
  return j;
}

}  // namespace rodiravo::controlapi
