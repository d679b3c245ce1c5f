/*
 * Turns the control API's records into JSON and back, one Decode and one Encode overload per
 * reply. Decoding wraps the value in a field reader that fills the record in place and hands
 * nested objects and lists to small decoders, whose error becomes the error of the whole. Encoding
 * builds an ordered object, so the order of the assignments is the order of the keys on the wire.
 * The two directions have to agree on every key: a member that Encode leaves out must be one whose
 * missing key decodes to the same value, or a reply would not survive the round trip. Nothing is
 * shared between calls.
 */
#include "internal/controlapi/records.hpp"

#include <cmath>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"

namespace rodiravo::controlapi {

namespace {

using Json = nlohmann::json;

// The project's one field reader: missing or null members are skipped,
// unknown ones ignored, the first mismatch is the decoder's error.
using reader = base::FieldReader;

// Used for a lone peer and for the rows of a status reply. Fields are written straight into p, so
// after an error it may be partly filled and should be dropped.
base::Error decodePeer(const Json& j, PeerInfo& p) {
  reader r(j, "PeerInfo");
  r.String("public_key", p.PublicKey);
  r.String("assigned_ip", p.AssignedIP);
  r.String("hostname", p.Hostname);
  r.String("endpoint", p.Endpoint);
  r.Uint("rx_bytes", p.RxBytes);
  r.Uint("tx_bytes", p.TxBytes);
  r.Bool("is_p2p", p.IsP2P);
  r.String("p2p_state", p.P2PState);
  r.Int("last_handshake", p.LastHandshake);
  return r.Err();
}

base::Error decodeUse(const Json& j, ExitUse& u) {
  reader r(j, "ExitUse");
  r.String("ip", u.ip);
  r.String("hostname", u.hostname);
  r.String("public_key", u.public_key);
  r.String("state", u.state);
  r.String("path", u.path);
  r.String("endpoint", u.endpoint);
  r.String("reason", u.reason);
  r.Int("since", u.since);
  return r.Err();
}

base::Error decodeExit(const Json& j, ExitNodeStatus& s) {
  reader r(j, "ExitNodeStatus");
  // The record starts with true here, but a reply without the key has to read as false. The reader
  // skips a missing member, so the value is cleared before the reads.
  s.client_supported = false;
  r.Bool("supported", s.supported);
  r.String("unsupported_reason", s.unsupported_reason);
  r.Bool("offering", s.offering);
  r.String("backend", s.backend);
  r.String("offer_error", s.offer_error);
  // The element decoder has its own reader, so a bad member of one user is reported under that
  // member's name, and its error ends up in r.Err().
  r.List("users", s.users, [](const Json& e, ExitUser& u) {
    reader q(e, "ExitUser");
    q.String("ip", u.ip);
    q.String("hostname", u.hostname);
    q.Int("last_seen", u.last_seen);
    return q.Err();
  });
  r.Uint("refused_packets", s.refused_packets);
  r.Bool("client_supported", s.client_supported);
  // using_ carries an underscore because "using" is a C++ keyword; the JSON key stays plain.
  r.Optional("using", s.using_, decodeUse);
  r.List("candidates", s.candidates, [](const Json& e, ExitCandidate& c) {
    reader q(e, "ExitCandidate");
    q.String("ip", c.ip);
    q.String("hostname", c.hostname);
    q.String("public_key", c.public_key);
    q.String("path", c.path);
    q.String("offers", c.offers);
    q.Bool("online", c.online);
    return q.Err();
  });
  return r.Err();
}

// Serves both the account list and the single "added" account, so the two accept the same members.
base::Error decodeAccount(const Json& j, Account& a) {
  reader r(j, "Account");
  r.String("id", a.id);
  r.String("name", a.name);
  r.Bool("active", a.active);
  r.String("address", a.address);
  r.Bool("pending", a.pending);
  r.String("claim_url", a.claim_url);
  return r.Err();
}

// Leaves the key out for an empty string. Decoding a missing key gives the empty string again, so
// nothing is lost, but a reader of the JSON cannot tell empty from absent.
void putStr(OJson& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}

// A whole number without a fraction ("100", not "100.0"), as the daemon
// has always written its measurements.
OJson number(double v) {
  // 25.0 becomes the integer 25, while 0.31 stays a double. The size limit keeps the cast well
  // inside int64_t, where converting a larger double would be undefined. NaN and infinity fail the
  // first test and go on as doubles, which the JSON library prints as null.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

OJson encodeAccount(const Account& a) {
  // A default OJson is null and turns into an object at the first keyed assignment, which always
  // happens here because id is written unconditionally.
  OJson j;
  j["id"] = a.id;
  j["name"] = a.name;
  j["active"] = a.active;
  putStr(j, "address", a.address);
  // Written only when true, unlike active, which appears with either value.
  if (a.pending) j["pending"] = true;
  putStr(j, "claim_url", a.claim_url);
  return j;
}

}  // namespace

base::Error Decode(const Json& j, PeerInfo& p) {
  return decodePeer(j, p);
}

base::Error Decode(const Json& j, ExitNodeStatus& s) {
  return decodeExit(j, s);
}

base::Error Decode(const Json& j, StatusResponse& s) {
  reader r(j, "StatusResponse");
  r.Bool("tun_mode", s.tun_mode);
  r.String("tun_name", s.tun_name);
  r.Bool("running", s.running);
  r.Bool("device_running", s.device_running);
  r.Bool("exit_node", s.exit_node);
  r.Bool("local_access", s.local_access);
  r.Strings("ips", s.ips);
  r.String("pubkey", s.pubkey);
  r.Uint("rx_bytes", s.rx_bytes);
  r.Uint("tx_bytes", s.tx_bytes);
  // peers is optional because null and [] mean different things: null leaves it unset, while []
  // sets it to an empty vector, and Encode writes each back as it came.
  r.Optional("peers", s.peers, [](const Json& e, std::vector<PeerInfo>& peers) -> base::Error {
    // The array check is done by hand since this decoder walks the rows itself. An object here
    // gives an error that names peers and the type array.
    if (!e.is_array()) return reader::Mismatch(e, "peers", "array");
    for (const Json& row : e) {
      PeerInfo p;
      // The first bad row ends the list, and its error is passed on as it is: a wrong is_p2p is
      // reported as is_p2p, with no mention of peers or the row's index.
      if (base::Error err = decodePeer(row, p)) return err;
      peers.push_back(std::move(p));
    }
    return {};
  });
  r.Optional("exit_node_state", s.exit_node_state, decodeExit);
  r.String("version", s.version);
  r.String("commit", s.commit);
  r.String("server_endpoint", s.server_endpoint);
  r.String("gateway", s.gateway);
  r.Int("started_at", s.started_at);
  r.Int("uptime_sec", s.uptime_sec);
  r.Bool("auto_update", s.auto_update);
  r.Optional("claim", s.claim, [](const Json& e, ClaimStatus& c) {
    reader q(e, "ClaimStatus");
    q.String("url", c.url);
    q.String("public_key", c.public_key);
    return q.Err();
  });
  r.Int("hub_last_handshake", s.hub_last_handshake);
  r.Int("hub_handshake_age_sec", s.hub_handshake_age_sec);
  // Goes into an optional bool, so a reply without the key leaves it unset, which is not the same
  // as false.
  r.Bool("hub_reachable", s.hub_reachable);
  r.String("hub_transport", s.hub_transport);
  r.Bool("hub_answering", s.hub_answering);
  // A missing key leaves the record's initial -1, which Encode takes as the sign to omit it.
  // Starting from 0 would make an absent value look like a real one.
  r.Int("hub_silent_sec", s.hub_silent_sec);
  r.Optional("nusp_requests", s.nusp_requests, [](const Json& e, NUSPRequestCounts& n) {
    reader q(e, "NUSPRequestCounts");
    q.Uint("received", n.received);
    q.Uint("run", n.run);
    q.Uint("dropped", n.dropped);
    q.Uint("unauthorized", n.unauthorized);
    return q.Err();
  });
  return r.Err();
}

base::Error Decode(const Json& j, ConnectionResponse& c) {
  reader r(j, "ConnectionResponse");
  r.Bool("ok", c.ok);
  r.String("error", c.error);
  r.Bool("connected", c.connected);
  return r.Err();
}

base::Error Decode(const Json& j, ExitNodeResponse& e) {
  reader r(j, "ExitNodeResponse");
  r.Bool("ok", e.ok);
  r.String("error", e.error);
  r.String("notice", e.notice);
  r.Optional("state", e.state, decodeExit);
  return r.Err();
}

base::Error Decode(const Json& j, AccountsResponse& a) {
  reader r(j, "AccountsResponse");
  r.Bool("ok", a.ok);
  r.String("error", a.error);
  r.String("notice", a.notice);
  r.List("accounts", a.accounts, decodeAccount);
  r.Optional("added", a.added, decodeAccount);
  return r.Err();
}

// The measurements are read with Number, which takes 25 as well as 0.31, since whole values are
// sent without a fraction.
base::Error Decode(const Json& j, PingResponse& p) {
  reader r(j, "PingResponse");
  r.Int("count", p.count);
  r.Int("interval_ms", p.interval_ms);
  r.Int("timeout_ms", p.timeout_ms);
  r.List("results", p.results, [](const Json& e, PingResult& x) {
    reader q(e, "PingResult");
    q.String("target", x.target);
    q.String("hostname", x.hostname);
    q.String("ip", x.ip);
    q.String("public_key", x.public_key);
    q.String("path", x.path);
    q.String("endpoint", x.endpoint);
    q.String("p2p_state", x.p2p_state);
    q.Int("last_handshake", x.last_handshake);
    q.Int("sent", x.sent);
    q.Int("received", x.received);
    q.Number("loss_pct", x.loss_pct);
    q.Number("min_ms", x.min_ms);
    q.Number("avg_ms", x.avg_ms);
    q.Number("max_ms", x.max_ms);
    q.Number("jitter_ms", x.jitter_ms);
    return q.Err();
  });
  r.String("error", p.error);
  return r.Err();
}

OJson Encode(const PeerInfo& p) {
  // A braced list of pairs that each start with a string becomes an object, with its keys in the
  // order given here. Empty strings and zeros are written too, so a row has the same nine keys
  // whatever it holds.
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
  // An empty list is left out altogether, whereas ips and peers in the status reply are always
  // present and may be null.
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
  // A count of zero is omitted and decodes to zero again.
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
  // No addresses are written as null, not as []. Null is skipped when decoding, so the list stays
  // empty.
  j["ips"] = s.ips.empty() ? OJson(nullptr) : OJson(s.ips);
  j["pubkey"] = s.pubkey;
  j["rx_bytes"] = s.rx_bytes;
  j["tx_bytes"] = s.tx_bytes;
  // Tests whether the list is set, not whether it has rows: a set but empty list gives [], an
  // unset one null.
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
  // Only zero is dropped, so a negative age such as -1 is still written.
  if (s.hub_handshake_age_sec) j["hub_handshake_age_sec"] = s.hub_handshake_age_sec;
  // The condition asks whether a value is present and the star reads it, so a known false is
  // written as false. Testing the value itself would lose it.
  if (s.hub_reachable) j["hub_reachable"] = *s.hub_reachable;
  putStr(j, "hub_transport", s.hub_transport);
  if (s.hub_answering) j["hub_answering"] = *s.hub_answering;
  // Zero is a real value here and is written; only negative numbers count as absent, unlike the
  // fields above that are dropped at 0.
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
  // The key is always there, with null standing for no state.
  j["state"] = e.state ? Encode(*e.state) : OJson(nullptr);
  return j;
}

OJson Encode(const AccountsResponse& a) {
  OJson j;
  j["ok"] = a.ok;
  putStr(j, "error", a.error);
  putStr(j, "notice", a.notice);
  // Starts as an array, so having no accounts gives [] and not null, the reverse of the ping
  // results.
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
  // With no results this stays null and the loop does not run. Otherwise it starts as an empty
  // array that the loop fills.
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
    // A target without a handshake has 0 here and gets no key, while a PeerInfo row writes its 0.
    if (x.last_handshake) e["last_handshake"] = x.last_handshake;
    e["sent"] = x.sent;
    e["received"] = x.received;
    // The measurements go through number so that whole values keep their short form: a loss of
    // 25.0 prints as 25 and an average of 1.5 as 1.5.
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
