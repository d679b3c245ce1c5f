/*
 * Turns a State into indented JSON and back, reads and writes that text on disk, and checks a
 * state before it is acted on. Saving runs EncodeState and then an atomic write. Loading reads the
 * file and passes the text to DecodeState, whose callbacks share one decoder holding the first
 * error. Decoding judges syntax, types and address forms, while ValidateState judges meaning:
 * known backends, address families and usable names. LoadState does not call ValidateState, so a
 * caller must do that itself before using a loaded state.
 */
#include "internal/exitnode/state.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"

namespace rodiravo::exitnode {

namespace {

using ojson = nlohmann::ordered_json;

// An invalid Addr stands for "none" and becomes "". decoder::addr turns "" back into Addr(), so
// absence survives a round trip.
std::string addrText(const Addr& a) { return a.IsValid() ? a.String() : ""; }
std::string prefixText(const Prefix& p) { return p.IsValid() ? p.String() : ""; }

// Empty uplink and sources are left out, but "own" is written even when it is "".
ojson planJSON(const NATPlan& p) {
  ojson j;
  j["backend"] = p.Backend;
  j["mode"] = p.Mode;
  j["tun"] = p.Tun;
  if (!p.Uplink.empty()) j["uplink"] = p.Uplink;
  if (!p.Sources.empty()) {
    ojson a = ojson::array();
    for (const auto& s : p.Sources) a.push_back(prefixText(s));
    j["sources"] = a;
  }
  j["own"] = addrText(p.Own);
  return j;
}

ojson natJSON(const NATState& n) {
  ojson j;
  j["plan"] = planJSON(n.Plan);
  if (!n.PFToken.empty()) j["pf_token"] = n.PFToken;
  if (!n.PrevForward.empty()) j["prev_forward"] = n.PrevForward;
  return j;
}

// Decoding fails as a whole at the first bad value; the error names it.
struct decoder {
  // Holds the first failure. Outer levels call fail() again as the error travels up, and the test
  // in fail() keeps them from replacing the precise name, such as "plan.own", with a vaguer
  // "plan".
  base::Error err;

  // Returns false in every case, so a reader can be written as "read || fail(name)".
  bool fail(std::string_view what) {
    if (!err) err = base::Errorf("json: cannot decode %s", what);
    return false;
  }
  bool str(const nlohmann::json& v, std::string& out, std::string_view name) {
    return base::ReadString(v, out) || fail(name);
  }
  bool boolean(const nlohmann::json& v, bool& out, std::string_view name) {
    return base::ReadBool(v, out) || fail(name);
  }
  bool addr(const nlohmann::json& v, Addr& out, std::string_view name) {
    std::string s;
    if (!str(v, s, name)) return false;
    if (s.empty()) {
      out = Addr();
      return true;
    }
    auto a = base::netip::ParseAddr(s);
    if (!a) {
      if (!err) err = a.error();
      return false;
    }
    out = *a;
    return true;
  }
  bool prefix(const nlohmann::json& v, Prefix& out, std::string_view name) {
    std::string s;
    if (!str(v, s, name)) return false;
    if (s.empty()) {
      out = Prefix();
      return true;
    }
    auto p = base::netip::ParsePrefix(s);
    if (!p) {
      if (!err) err = p.error();
      return false;
    }
    out = *p;
    return true;
  }
  bool plan(const nlohmann::json& v, NATPlan& p) {
    base::FieldReader r(v, "plan");
    r.Custom("backend", "string", [&](const nlohmann::json& x) { return str(x, p.Backend, "plan.backend"); });
    r.Custom("mode", "string", [&](const nlohmann::json& x) { return str(x, p.Mode, "plan.mode"); });
    r.Custom("tun", "string", [&](const nlohmann::json& x) { return str(x, p.Tun, "plan.tun"); });
    r.Custom("uplink", "string", [&](const nlohmann::json& x) { return str(x, p.Uplink, "plan.uplink"); });
    r.Custom("own", "string", [&](const nlohmann::json& x) { return addr(x, p.Own, "plan.own"); });
    r.Custom("sources", "list", [&](const nlohmann::json& x) {
      if (!x.is_array()) return fail("plan.sources");
      // The decoded list replaces what p held instead of adding to it.
      p.Sources.clear();
      for (const auto& e : x) {
        Prefix pr;
        if (!prefix(e, pr, "plan.sources")) return false;
        p.Sources.push_back(pr);
      }
      return true;
    });
    // A bad field has already recorded its own error, so "plan" shows up in the message only when
    // no field did.
    return !r.Err() || fail("plan");
  }
  // Fields are collected in a local NATState and moved to out at the end, so a failure leaves out
  // as it was. A null also leaves it alone, which for DecodeState means no NAT.
  bool nat(const nlohmann::json& v, std::optional<NATState>& out, std::string_view name) {
    if (v.is_null()) return true;
    NATState n;
    base::FieldReader r(v, "nat");
    r.Custom("plan", "object", [&](const nlohmann::json& x) { return plan(x, n.Plan); });
    r.Custom("pf_token", "string", [&](const nlohmann::json& x) { return str(x, n.PFToken, "pf_token"); });
    r.Custom("prev_forward", "string", [&](const nlohmann::json& x) { return str(x, n.PrevForward, "prev_forward"); });
    if (r.Err()) return fail(name);
    out = std::move(n);
    return true;
  }
  // A route lacking "dst" or "kind" still decodes, with an invalid prefix or an empty kind.
  // ValidateState refuses both later.
  bool routes(const nlohmann::json& v, std::vector<Route>& out) {
    if (v.is_null()) return true;
    if (!v.is_array()) return fail("routes");
    out.clear();
    for (const auto& e : v) {
      Route r;
      base::FieldReader f(e, "route");
      f.Custom("dst", "string", [&](const nlohmann::json& x) { return prefix(x, r.Dst, "routes.dst"); });
      f.Custom("kind", "string", [&](const nlohmann::json& x) { return str(x, r.Kind, "routes.kind"); });
      if (f.Err()) return fail("routes");
      out.push_back(std::move(r));
    }
    return true;
  }
  // Writes straight into g, so a failure can leave it half filled. DecodeState then returns the
  // error and drops the whole State.
  bool gateway(const nlohmann::json& v, Gateway& g) {
    base::FieldReader r(v, "route_gw");
    r.Custom("interface", "string", [&](const nlohmann::json& x) { return str(x, g.Interface, "route_gw.interface"); });
    r.Custom("addr", "string", [&](const nlohmann::json& x) { return addr(x, g.Addr, "route_gw.addr"); });
    // A fraction such as 1.5 fails here; a negative index is left for ValidateState to refuse.
    r.Custom("if_index", "int64", [&](const nlohmann::json& x) { return base::ReadInt(x, g.IfIndex) || fail("route_gw.if_index"); });
    return !r.Err() || fail("route_gw");
  }
};

}  // namespace

std::string EncodeState(const State& st) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of keys
  // in the file.
  ojson j;
  j["offer"] = st.Offer;
  if (!st.Use.empty()) j["use"] = st.Use;
  if (st.NAT) j["nat"] = natJSON(*st.NAT);
  if (st.ClientNAT) j["client_nat"] = natJSON(*st.ClientNAT);
  if (!st.Routes.empty()) {
    ojson a = ojson::array();
    for (const auto& r : st.Routes) {
      ojson e;
      e["dst"] = prefixText(r.Dst);
      e["kind"] = r.Kind;
      a.push_back(e);
    }
    j["routes"] = a;
  }
  if (!st.RouteTun.empty()) j["route_tun"] = st.RouteTun;
  ojson gw;
  gw["interface"] = st.RouteGW.Interface;
  gw["addr"] = addrText(st.RouteGW.Addr);
  // Zero is Gateway's default, so leaving it out decodes to the same value.
  if (st.RouteGW.IfIndex != 0) gw["if_index"] = st.RouteGW.IfIndex;
  j["route_gw"] = gw;
  if (st.ServerHadV4Default) j["server_had_v4_default"] = true;
  return base::DumpOrdered(j, 2) + "\n";
}

base::Result<State> DecodeState(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return parsed.error();
  State st;
  // One decoder serves all the callbacks below, so its error is the first one met anywhere in the
  // tree.
  decoder d;
  base::FieldReader r(*parsed, "State");
  r.Custom("offer", "value", [&](const nlohmann::json& x) { return d.boolean(x, st.Offer, "offer"); });
  r.Custom("use", "value", [&](const nlohmann::json& x) { return d.str(x, st.Use, "use"); });
  r.Custom("nat", "value", [&](const nlohmann::json& x) { return d.nat(x, st.NAT, "nat"); });
  r.Custom("client_nat", "value", [&](const nlohmann::json& x) { return d.nat(x, st.ClientNAT, "client_nat"); });
  r.Custom("routes", "value", [&](const nlohmann::json& x) { return d.routes(x, st.Routes); });
  r.Custom("route_tun", "value", [&](const nlohmann::json& x) { return d.str(x, st.RouteTun, "route_tun"); });
  r.Custom("route_gw", "value", [&](const nlohmann::json& x) { return d.gateway(x, st.RouteGW); });
  r.Custom("server_had_v4_default", "value",
           [&](const nlohmann::json& x) { return d.boolean(x, st.ServerHadV4Default, "server_had_v4_default"); });
  const bool ok = !r.Err();
  if (!ok) {
    // No callback recorded anything, so the top-level value itself was refused, as with [1,2].
    if (!d.err) d.err = base::Error::New("json: cannot decode exit-node state: not an object");
    return d.err;
  }
  return st;
}

LoadedState LoadState(const std::string& path) {
  // The size limit is 1 << 20, or 1048576 bytes.
  auto data = base::ReadFile(path, {.max_size = 1 << 20});
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return {};
    return {State{}, false, data.error()};
  }
  auto st = DecodeState(*data);
  // present stays true here, so a caller can tell a damaged file from a missing one.
  if (!st) return {State{}, true, st.error()};
  return {std::move(*st), true, {}};
}

base::Error SaveState(const std::string& path, const State& st) {
  std::string text = EncodeState(st);
  const std::string dir = base::DirName(path);
  // The folder must exist first, because the atomic write puts its temporary file beside the
  // target.
  if (base::Error e = base::EnsureDir(dir, 0755)) return e;
  return base::WriteFileAtomic(path, text, 0600);
}

// Accepts 1 to 15 bytes, as Linux keeps a name in 16 with its final NUL. The explicit ASCII ranges
// do not depend on the locale, and blanks, quotes and semicolons are refused.
bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == ':' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// An absent NAT passes. field goes in front of the message to tell "nat" from "client_nat".
base::Error validateNAT(const std::optional<NATState>& n, std::string_view field) {
  if (!n) return {};
  const NATPlan& p = n->Plan;
  // An empty backend is refused too, so {"nat":{}} decodes but fails here.
  if (p.Backend != kBackendUserspace && p.Backend != kBackendNftFW4 && p.Backend != kBackendNft &&
      p.Backend != kBackendIPTables && p.Backend != kBackendPF) {
    return base::Errorf("%s: unknown NAT backend %q", field, p.Backend);
  }
  if (base::Error e = p.validate()) return base::Wrap(e, field);
  // Empty means no token; otherwise only digits pass, so "1;x" is refused.
  if (!n->PFToken.empty() && n->PFToken.find_first_not_of("0123456789") != std::string::npos) {
    return base::Errorf("%s: invalid pf token %q", field, n->PFToken);
  }
  if (!n->PrevForward.empty() && n->PrevForward != "0" && n->PrevForward != "1") {
    return base::Errorf("%s: invalid previous forwarding value %q", field, n->PrevForward);
  }
  return {};
}

}  // namespace

// Stops at the first problem and returns an empty error when there is none.
base::Error ValidateState(const State& st, const std::string& os) {
  if (base::Error e = validateNAT(st.NAT, "nat")) return e;
  if (base::Error e = validateNAT(st.ClientNAT, "client_nat")) return e;
  if (!st.Use.empty()) {
    auto a = base::netip::ParseAddr(st.Use);
    if (!a || !a->Is4()) return base::Errorf("invalid exit node address %q", st.Use);
  }
  for (const auto& r : st.Routes) {
    // Both flags are false for an invalid prefix, so each known kind refuses it. A mapped prefix
    // such as ::ffff:0:0/96 does not count as v6.
    bool v4 = r.Dst.IsValid() && r.Dst.Addr().Is4();
    bool v6 = r.Dst.IsValid() && r.Dst.Addr().Is6() && !r.Dst.Addr().Is4In6();
    if (r.Kind == kRouteBypass || r.Kind == kRouteTunnel) {
      if (!v4) return base::Errorf("invalid %s route prefix %q", r.Kind, r.Dst.IsValid() ? r.Dst.String() : "");
    } else if (r.Kind == kRouteReject) {
      if (!v6) return base::Errorf("invalid %s route prefix %q", r.Kind, r.Dst.IsValid() ? r.Dst.String() : "");
    } else {
      return base::Errorf("unknown route kind %q", r.Kind);
    }
  }
  if (!st.RouteTun.empty() && !ValidInterfaceName(st.RouteTun)) {
    return base::Errorf("invalid tunnel interface %q", st.RouteTun);
  }
  // Windows names the gateway by an alias (blanks allowed) but its
  // commands use the interface index.
  if (os != "windows" && !st.RouteGW.Interface.empty() && !ValidInterfaceName(st.RouteGW.Interface)) {
    return base::Errorf("invalid gateway interface %q", st.RouteGW.Interface);
  }
  // An invalid address means no next hop and passes.
  if (st.RouteGW.Addr.IsValid() && !st.RouteGW.Addr.Is4()) {
    return base::Errorf("invalid gateway address %s", st.RouteGW.Addr.String());
  }
  if (st.RouteGW.IfIndex < 0) return base::Errorf("invalid gateway interface index %d", st.RouteGW.IfIndex);
  return {};
}

}  // namespace rodiravo::exitnode
