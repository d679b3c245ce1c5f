// The nmeshd status file: where it is, what makes it acceptable, how old it
// is, and the strict decoding of its document.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/platforms/mesh/openwrt_norvalemesh.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Deep enough for every record of the document (node -> radios -> radio).
constexpr size_t kStatusMaxDepth = 8;

// Only decodeNorvaleMeshStatus catches this, and it turns the name into the error text. It does
// not derive from std::exception, so it needs a catch clause of its own there, and the decoders
// below must run inside that try block.
struct badField {
  std::string name;
};

using json = nlohmann::json;

// The decoders fail only through an exception here, so none of them returns a status. The first
// false check unwinds the whole decode, and the half-filled status is dropped with it.
void need(bool ok, std::string_view name) {
  if (!ok) throw badField{std::string(name)};
}

// A null leaves out at the value it already held, so null and a missing key mean the same to the
// caller. The check looks at the stored number type, so a negative, fractional or quoted value
// fails instead of being converted.
void getU(const json& v, uint64_t& out, std::string_view name) {
  if (v.is_null()) return;
  need(v.is_number_unsigned(), name);
  out = v.get<uint64_t>();
}
void getI(const json& v, int64_t& out, std::string_view name) { need(base::ReadInt(v, out), name); }
// Any JSON number will do, so 3 and 3.5 both decode, unlike in getU. The finite check comes after
// the conversion; out may then hold a bad value, but the throw discards the status it belongs to.
void getF(const json& v, double& out, std::string_view name) {
  if (v.is_null()) return;
  need(v.is_number(), name);
  out = v.get<double>();
  need(std::isfinite(out), name);
}
void getS(const json& v, std::string& out, std::string_view name) { need(base::ReadString(v, out), name); }
void getB(const json& v, bool& out, std::string_view name) { need(base::ReadBool(v, out), name); }

// The callback returns true in all cases because a bad member reports itself by throwing from
// field, with its own dotted name. The name passed here is used only when ReadObjectFields itself
// returns false. Keys that no branch of field matches are ignored, which lets the daemon add
// members without breaking this reader.
template <class F>
void getObj(const json& v, std::string_view name, F&& field) {
  need(base::ReadObjectFields(v, [&](const std::string& k, const json& x) {
         field(k, x);
         return true;
       }),
       name);
}

// Null keeps the list as it was, while an empty array empties it. One bad element fails the whole
// document, because the throw from each is not caught here.
template <class T, class F>
void getList(const json& v, std::vector<T>& out, std::string_view name, F&& each) {
  if (v.is_null()) return;
  need(v.is_array(), name);
  // The array replaces the old contents, so decoding into a filled list does not append to it.
  out.clear();
  out.reserve(v.size());
  for (const auto& x : v) {
    // Each element starts from a fresh value, so a key missing from one entry cannot inherit the
    // value of the entry before it.
    T item{};
    each(x, item);
    out.push_back(std::move(item));
  }
}

// Serves both the top-level radios and those inside a node. The error names are fixed, so a bad
// index inside a node is also reported as radios.index, without the nodes prefix.
void decodeRadio(const json& v, norvaleMeshRadio& r) {
  getObj(v, "radios", [&](const std::string& k, const json& x) {
    if (k == "index") getU(x, r.index, "radios.index");
    else if (k == "band") getS(x, r.band, "radios.band");
    else if (k == "channel") getU(x, r.channel, "radios.channel");
    else if (k == "width_mhz") getU(x, r.width_mhz, "radios.width_mhz");
    else if (k == "tx_power_dbm") getI(x, r.tx_power_dbm, "radios.tx_power_dbm");
    else if (k == "utilization") getU(x, r.utilization, "radios.utilization");
    else if (k == "backhaul") getB(x, r.backhaul, "radios.backhaul");
    else if (k == "mlo") getB(x, r.mlo, "radios.mlo");
    else if (k == "mld_link") getU(x, r.mld_link, "radios.mld_link");
    else if (k == "mac") getS(x, r.mac, "radios.mac");
    else if (k == "iface") getS(x, r.iface, "radios.iface");
  });
}

// Shared by the top-level links and each node's links, with the same fixed error names in both
// places.
void decodeLink(const json& v, norvaleMeshLink& l) {
  getObj(v, "links", [&](const std::string& k, const json& x) {
    if (k == "peer_mac") getS(x, l.peer_mac, "links.peer_mac");
    else if (k == "radio") getU(x, l.radio, "links.radio");
    else if (k == "rssi_dbm") getI(x, l.rssi_dbm, "links.rssi_dbm");
    else if (k == "age_ms") getU(x, l.age_ms, "links.age_ms");
    else if (k == "confidence") getU(x, l.confidence, "links.confidence");
    else if (k == "backhaul") getB(x, l.backhaul, "links.backhaul");
    else if (k == "bidirectional") getB(x, l.bidirectional, "links.bidirectional");
    else if (k == "mlo") getB(x, l.mlo, "links.mlo");
    else if (k == "approximate") getB(x, l.approximate, "links.approximate");
  });
}

// Used for the top-level list alone: decodeNode has no branch for link_telemetry, so that key is
// ignored inside a node.
void decodeTelemetry(const json& v, norvaleMeshLinkTelemetry& t) {
  getObj(v, "link_telemetry", [&](const std::string& k, const json& x) {
    if (k == "peer_mac") getS(x, t.peer_mac, "link_telemetry.peer_mac");
    else if (k == "radio") getU(x, t.radio, "link_telemetry.radio");
    else if (k == "tx_mbps") getF(x, t.tx_mbps, "link_telemetry.tx_mbps");
    else if (k == "rx_mbps") getF(x, t.rx_mbps, "link_telemetry.rx_mbps");
    else if (k == "tx_bytes") getU(x, t.tx_bytes, "link_telemetry.tx_bytes");
    else if (k == "rx_bytes") getU(x, t.rx_bytes, "link_telemetry.rx_bytes");
    else if (k == "tx_retries") getU(x, t.tx_retries, "link_telemetry.tx_retries");
    else if (k == "tx_failed") getU(x, t.tx_failed, "link_telemetry.tx_failed");
    else if (k == "inactive_ms") getU(x, t.inactive_ms, "link_telemetry.inactive_ms");
  });
}

// Fills the position of the device's own status and of each node in the list. Members are decoded
// independently, so coordinates are stored whatever fix says and whichever key comes first.
void decodePosition(const json& v, norvaleMeshPosition& p) {
  getObj(v, "position", [&](const std::string& k, const json& x) {
    if (k == "fix") getB(x, p.fix, "position.fix");
    else if (k == "lat") getF(x, p.lat, "position.lat");
    else if (k == "lon") getF(x, p.lon, "position.lon");
    else if (k == "alt_m") getI(x, p.alt_m, "position.alt_m");
  });
}

// Nested radios and links go through the same decoders as the top level, so a change to a radio or
// link field applies in both places.
void decodeNode(const json& v, norvaleMeshNode& n) {
  getObj(v, "nodes", [&](const std::string& k, const json& x) {
    if (k == "id") getS(x, n.id, "nodes.id");
    else if (k == "stale") getB(x, n.stale, "nodes.stale");
    else if (k == "telemetry_stale") getB(x, n.telemetry_stale, "nodes.telemetry_stale");
    else if (k == "age_s") getU(x, n.age_s, "nodes.age_s");
    else if (k == "reports") getU(x, n.reports, "nodes.reports");
    else if (k == "report_age_s") getU(x, n.report_age_s, "nodes.report_age_s");
    else if (k == "radios") getList(x, n.radios, "nodes.radios", decodeRadio);
    else if (k == "links") getList(x, n.links, "nodes.links", decodeLink);
    else if (k == "position") decodePosition(x, n.position);
    else if (k == "rtt_us") getU(x, n.rtt_us, "nodes.rtt_us");
    else if (k == "rtt_ns") {
      // Null clears the optional, so "no measurement" stays distinct from a measured zero. The
      // return leaves only this callback; the node's other keys are still decoded.
      if (x.is_null()) {
        n.rtt_ns.reset();
        return;
      }
      // Built aside and assigned whole, so {"p50": 1200} yields an engaged value with p50 = 1200
      // and p95 at its default, with nothing left over from an earlier one.
      norvaleMeshRTT r;
      getObj(x, "nodes.rtt_ns", [&](const std::string& rk, const json& rx) {
        if (rk == "p50") getU(rx, r.p50, "nodes.rtt_ns.p50");
        else if (rk == "p95") getU(rx, r.p95, "nodes.rtt_ns.p95");
      });
      n.rtt_ns = r;
    }
  });
}

// Walks the top-level keys and hands each known one to the getter for its type. Missing keys keep
// the defaults of the status struct and unknown keys are skipped, so neither is an error; only a
// known key with a wrong type is.
void decodeTop(const json& doc, norvaleMeshStatus& s) {
  // Iterators over arrays and scalars have no key, so without this check it.key() would throw a
  // library error instead of naming the document as the bad part.
  need(doc.is_object(), "document");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const json& x = it.value();
    // The number is only stored here. Whether it is a supported schema is decided by
    // decodeNorvaleMeshStatus after the loop.
    if (k == "schema") getI(x, s.schema, "schema");
    else if (k == "role") getS(x, s.role, "role");
    else if (k == "node_id") getS(x, s.node_id, "node_id");
    else if (k == "network_id") getS(x, s.network_id, "network_id");
    else if (k == "at") getS(x, s.at, "at");
    else if (k == "uptime_s") getU(x, s.uptime_s, "uptime_s");
    else if (k == "agents_configured") getU(x, s.agents_configured, "agents_configured");
    else if (k == "controller") {
      getObj(x, "controller", [&](const std::string& ck, const json& cx) {
        if (ck == "id") getS(cx, s.controller.id, "controller.id");
        else if (ck == "alive") getB(cx, s.controller.alive, "controller.alive");
      });
    } else if (k == "backhaul") {
      getObj(x, "backhaul", [&](const std::string& bk, const json& bx) {
        if (bk == "managed") getB(bx, s.backhaul.managed, "backhaul.managed");
        else if (bk == "up") getB(bx, s.backhaul.up, "backhaul.up");
        else if (bk == "ssid") getS(bx, s.backhaul.ssid, "backhaul.ssid");
        else if (bk == "interface") getS(bx, s.backhaul.interface, "backhaul.interface");
      });
    } else if (k == "radios") getList(x, s.radios, "radios", decodeRadio);
    else if (k == "links") getList(x, s.links, "links", decodeLink);
    else if (k == "link_telemetry") getList(x, s.link_telemetry, "link_telemetry", decodeTelemetry);
    else if (k == "surveys") {
      getList(x, s.surveys, "surveys", [](const json& v, norvaleMeshSurvey& sv) {
        getObj(v, "surveys", [&](const std::string& sk, const json& sx) {
          if (sk == "freq_mhz") getU(sx, sv.freq_mhz, "surveys.freq_mhz");
          else if (sk == "noise_dbm") getI(sx, sv.noise_dbm, "surveys.noise_dbm");
          else if (sk == "utilization_pct") {
            // An explicit null clears the optional, which keeps "not reported" apart from a
            // utilization of 0.
            if (sx.is_null()) {
              sv.utilization_pct.reset();
              return;
            }
            // getF needs a plain double, so the optional is set only once the value has passed its
            // checks.
            double d = 0;
            getF(sx, d, "surveys.utilization_pct");
            sv.utilization_pct = d;
          }
        });
      });
    } else if (k == "position") decodePosition(x, s.position);
    else if (k == "transport") {
      getObj(x, "transport", [&](const std::string& tk, const json& tx) {
        if (tk == "type") getS(tx, s.transport.type, "transport.type");
        else if (tk == "interfaces") getU(tx, s.transport.interfaces, "transport.interfaces");
      });
    } else if (k == "metrics") {
      auto& m = s.metrics;
      getObj(x, "metrics", [&](const std::string& mk, const json& mx) {
        if (mk == "tx_frames") getU(mx, m.tx_frames, "metrics.tx_frames");
        else if (mk == "rx_frames") getU(mx, m.rx_frames, "metrics.rx_frames");
        else if (mk == "tx_bytes") getU(mx, m.tx_bytes, "metrics.tx_bytes");
        else if (mk == "rx_bytes") getU(mx, m.rx_bytes, "metrics.rx_bytes");
        else if (mk == "frames_per_sec") getF(mx, m.frames_per_sec, "metrics.frames_per_sec");
        else if (mk == "exchanges_started") getU(mx, m.exchanges_started, "metrics.exchanges_started");
        else if (mk == "exchanges_complete") getU(mx, m.exchanges_complete, "metrics.exchanges_complete");
        else if (mk == "exchange_success_pct") getF(mx, m.exchange_success_pct, "metrics.exchange_success_pct");
        else if (mk == "auth_failures") getU(mx, m.auth_failures, "metrics.auth_failures");
        else if (mk == "decode_errors") getU(mx, m.decode_errors, "metrics.decode_errors");
        else if (mk == "latency_ns") {
          // Unlike the other metrics this is an open map: the daemon chooses the keys, and each is
          // kept as it stands. Null leaves the existing map alone, while an object replaces it
          // entirely.
          if (mx.is_null()) return;
          need(mx.is_object(), "metrics.latency_ns");
          m.latency_ns.clear();
          for (auto lt = mx.begin(); lt != mx.end(); ++lt) {
            // Starting from zero for each entry matters because getU does not write on null: {"x":
            // null} is stored as x = 0, not as the previous entry's number.
            uint64_t u = 0;
            getU(lt.value(), u, "metrics.latency_ns");
            m.latency_ns[lt.key()] = u;
          }
        }
      });
    } else if (k == "kernel_stack") {
      auto& ks = s.kernel_stack;
      getObj(x, "kernel_stack", [&](const std::string& kk, const json& kx) {
        if (kk == "steering") {
          getObj(kx, "kernel_stack.steering", [&](const std::string& sk, const json& sx) {
            if (sk == "available") getB(sx, ks.steering.available, "kernel_stack.steering.available");
            else if (sk == "enabled") getB(sx, ks.steering.enabled, "kernel_stack.steering.enabled");
            else if (sk == "sent") getU(sx, ks.steering.sent, "kernel_stack.steering.sent");
          });
        } else if (kk == "vendor_ie") {
          getObj(kx, "kernel_stack.vendor_ie", [&](const std::string& vk, const json& vx) {
            if (vk == "injected") getU(vx, ks.vendor_ie.injected, "kernel_stack.vendor_ie.injected");
          });
        }
      });
    } else if (k == "active_nodes") getU(x, s.active_nodes, "active_nodes");
    else if (k == "stale_nodes") getU(x, s.stale_nodes, "stale_nodes");
    else if (k == "backhaul_links") getU(x, s.backhaul_links, "backhaul_links");
    else if (k == "mlo_radios") getU(x, s.mlo_radios, "mlo_radios");
    else if (k == "topology") {
      getObj(x, "topology", [&](const std::string& tk, const json& tx) {
        if (tk == "mesh_connected") getB(tx, s.topology.mesh_connected, "topology.mesh_connected");
      });
    } else if (k == "environment") {
      getObj(x, "environment", [&](const std::string& ek, const json& ex) {
        if (ek == "channel_conflicts") getU(ex, s.environment.channel_conflicts, "environment.channel_conflicts");
      });
    } else if (k == "nodes") getList(x, s.nodes, "nodes", decodeNode);
    else if (k == "distances") {
      getList(x, s.distances, "distances", [](const json& v, norvaleMeshDistance& d) {
        getObj(v, "distances", [&](const std::string& dk, const json& dx) {
          if (dk == "a") getS(dx, d.a, "distances.a");
          else if (dk == "b") getS(dx, d.b, "distances.b");
          else if (dk == "meters") getF(dx, d.meters, "distances.meters");
        });
      });
    } else if (k == "plan") {
      // The error names carry the path but no element position, so a bad target in any channel
      // entry is reported as plan.channels.to.
      getObj(x, "plan", [&](const std::string& pk, const json& px) {
        if (pk == "channels") {
          getList(px, s.plan.channels, "plan.channels", [](const json& v, norvaleMeshPlanChannel& c) {
            getObj(v, "plan.channels", [&](const std::string& ck, const json& cx) {
              if (ck == "node") getS(cx, c.node, "plan.channels.node");
              else if (ck == "radio") getU(cx, c.radio, "plan.channels.radio");
              else if (ck == "band_code") getU(cx, c.band_code, "plan.channels.band_code");
              else if (ck == "from") getU(cx, c.from, "plan.channels.from");
              else if (ck == "to") getU(cx, c.to, "plan.channels.to");
            });
          });
        } else if (pk == "heals") {
          getList(px, s.plan.heals, "plan.heals", [](const json& v, norvaleMeshPlanHeal& h) {
            getObj(v, "plan.heals", [&](const std::string& hk, const json& hx) {
              if (hk == "node") getS(hx, h.node, "plan.heals.node");
              else if (hk == "kind") getS(hx, h.kind, "plan.heals.kind");
              else if (hk == "reason") getS(hx, h.reason, "plan.heals.reason");
            });
          });
        }
      });
    }
  }
}

// Reads at most cap+1 bytes of an already open descriptor.
std::string readCapped(int fd, size_t cap) {
  std::string out;
  // The extra byte lets a caller tell "exactly full" from "too long": with a cap of 256, a result
  // of 256 bytes is complete, while 257 means there was more. Callers compare the size with their
  // cap for this reason.
  out.resize(cap + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A signal may interrupt read before it delivers anything; that is neither an end nor an
    // error, so the same position is tried again.
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop the loop, and the caller gets the bytes that arrived
    // before. Short reads do not stop it, which matters for /proc files that may arrive in pieces.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes that the first resize filled in, so size() is the number of bytes
  // read.
  out.resize(got);
  return out;
}

// A small file's bytes, at most cap+1 of them; nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path, size_t cap) {
  int fd = base::OpenPlainFd(path, true);
  if (fd < 0) return std::nullopt;
  // Only a failed open gives nullopt. A read that fails at once gives an empty string, so callers
  // that need content test for that too.
  std::string s = readCapped(fd, cap);
  ::close(fd);
  return s;
}

// Selects the process directories of /proc. The whole name must be consumed: "12a" stops at the
// letter and fails, as do "self", "-1" and "4294967296", which is one past the 32-bit range.
bool isUint32Name(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// Absolute and already in the form that cleaning it lexically gives.
bool isCleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // The root alone is accepted here because the loop would see an empty element after its slash
  // and refuse it.
  if (p == "/") return true;
  size_t i = 1;
  // The bound includes p.size() so that a trailing slash is noticed: for "/run/" the last round
  // starts at 5, finds an empty element and refuses the path. "/run//a" fails the same way in the
  // middle.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

// now - then, saturating: "at" comes from the daemon and may lie centuries
// away, where a plain difference of nanosecond counts wraps around.
std::chrono::nanoseconds ageSince(std::chrono::system_clock::time_point now, std::chrono::nanoseconds then) {
  const int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t d = 0;
  // With now at about 1.7e18 ns (2023) and a date in 1700 at about -8.5e18, the difference is
  // about 1.02e19, beyond the int64 limit of about 9.22e18. The sign of then tells the direction:
  // a far past gives the maximum age, a far future the minimum.
  if (__builtin_sub_overflow(n, then.count(), &d)) {
    return then.count() < 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(d);
}

// The date's year lies before the first whole year of nanosecond time
// (1678), where the parser refuses an otherwise valid date.
bool yearBeforeNanosecondRange(std::string_view at) {
  if (at.size() < 5 || at[4] != '-') return false;
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (at[i] < '0' || at[i] > '9') return false;
    year = year * 10 + (at[i] - '0');
  }
  // From 1678 on, a failed parse has some other cause than the range, so the date is not treated
  // as very old.
  if (year >= 1678) return false;
  std::string probe(at);
  // 2000 is a leap year, so 29 February of an early leap year such as 1600 stays a valid day after
  // the swap.
  probe.replace(0, 4, "2000");  // the rest must still be a valid date-time
  return base::ParseRFC3339(probe).has_value();
}

}  // namespace

// Parses, decodes and then checks the schema, and returns either a full status or an error, never
// a partial one. The badField clause handles the checks made here; the second one turns exceptions
// from the JSON and standard libraries into errors as well, so they do not reach the caller.
base::Result<norvaleMeshStatus> decodeNorvaleMeshStatus(std::string_view text) {
  // Unknown keys may nest deeper than any known one: they are dropped, not fatal.
  auto doc = base::ParseJSONPruned(text, kStatusMaxDepth);
  if (!doc) return base::Unexpected(base::Wrap(doc.error(), "status file"));
  norvaleMeshStatus s;
  try {
    decodeTop(*doc, s);
  } catch (const badField& b) {
    return base::Unexpected(base::Error::New("status file: bad value of " + base::Quote(b.name)));
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error::New(std::string("status file: ") + e.what()));
  }
  // This runs after all fields are decoded, so a document of another schema that also has a
  // mistyped known field reports the field, not the schema.
  if (s.schema != 1) return base::Unexpected(base::Errorf("status file: schema %d is not supported", s.schema));
  return s;
}

// Joins by plain text, so abs has to start with a slash. Root "/mnt/" and "/proc" give
// "/mnt/proc", and root "/" gives "/proc" because its only slash is removed first. The result is
// for opening files; the paths handed to callers stay without the root.
std::string norvaleMeshRootPath(const std::string& root, std::string_view abs) {
  if (root.empty()) return std::string(abs);
  std::string out = root;
  if (!out.empty() && out.back() == '/') out.pop_back();
  out += abs;
  return out;
}

// Takes the arguments without the program name and accepts -status X, --status X, -status=X and
// --status=X. The first such option decides: if its path is empty, too long or not clean and
// absolute, the answer is empty even when a later one would do.
std::string norvaleMeshStatusArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A bare double dash ends the options, so a later --status is an ordinary argument.
    if (a == "--") return "";
    std::string_view rest(a);
    if (rest.empty() || rest[0] != '-') continue;
    // Drops one or two dashes and no more: "---status" leaves "-status", which matches neither
    // form below.
    rest.remove_prefix(1);
    if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
    std::optional<std::string> candidate;
    if (rest == "status") {
      // The option is the last argument and has no value, so there is nothing left to look at and
      // the loop ends with an empty result.
      if (i + 1 >= args.size()) continue;
      candidate = args[i + 1];
    } else if (base::HasPrefix(rest, "status=")) {
      // 7 is the length of "status=". With nothing after it the candidate is empty and is refused
      // below.
      candidate = std::string(rest.substr(7));
    } else {
      continue;
    }
    const std::string& c = *candidate;
    if (c.empty() || c.size() > kNorvaleMeshStatusPathMaxBytes || !isCleanAbsolute(c)) return "";
    return c;
  }
  return "";
}

// Prefers the default file and otherwise asks the running daemon's command line. The result is the
// path as the daemon sees it, without root; readNorvaleMeshStatus adds root again when it opens
// the file. Empty means that no candidate was found.
std::string norvaleMeshStatusPath(const std::string& root) {
  const std::string def = "/tmp/nvmesh-status.json";
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a dangling link at the default place counts
  // as present and the process search is not tried. Whether the file is acceptable is settled when
  // it is opened.
  if (std::filesystem::exists(std::filesystem::symlink_status(norvaleMeshRootPath(root, def), ec))) return def;
  const std::string proc = norvaleMeshRootPath(root, "/proc");
  std::filesystem::directory_iterator it(base::FsPath(proc), ec);
  if (ec) return "";
  std::vector<std::string> names;
  // An error while advancing turns the iterator into the end iterator, so the names gathered up to
  // then are still used.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = base::FsUtf8(it->path().filename());
    if (isUint32Name(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified, so sorting makes the choice repeatable when several daemons
  // run. The order is that of text, not numbers: "1042" comes before "977".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string dir = proc + "/" + name;
    auto cmdline = readSmallFile(dir + "/cmdline", kNorvaleMeshCmdlineMaxBytes);
    // Kernel threads have an empty command line, and a process may exit between the listing and
    // the read. An oversized line is skipped rather than split, because a cut argument could pass
    // for a complete but different path.
    if (!cmdline || cmdline->empty() || cmdline->size() > kNorvaleMeshCmdlineMaxBytes) continue;
    std::string_view rest(*cmdline);
    while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
    // The arguments are separated by NUL bytes, and the trailing ones are gone by now, so the last
    // argument is not followed by an empty one. The split adds at least one element even for an
    // empty line, which keeps args.front() and begin() + 1 below valid.
    std::vector<std::string> args;
    size_t i = 0;
    for (;;) {
      size_t j = rest.find('\0', i);
      args.emplace_back(rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    auto comm = readSmallFile(dir + "/comm", 256);
    // The kernel ends comm with a newline, hence the trim. The view points into comm, which
    // therefore has to live as long as commText is used.
    const std::string_view commText = comm ? base::TrimSpace(*comm) : std::string_view();
    const std::string& prog = args.front();
    const size_t slash = prog.rfind('/');
    const std::string_view base = slash == std::string::npos ? std::string_view(prog) : std::string_view(prog).substr(slash + 1);
    // Either name is enough: comm still matches when argv[0] was set to something else, and
    // "/usr/sbin/nmeshd" matches by its last element when comm differs.
    if (commText != "nmeshd" && base != "nmeshd") continue;
    std::string p = norvaleMeshStatusArg(std::vector<std::string>(args.begin() + 1, args.end()));
    // A matching process without a usable path does not end the search; a later one may still name
    // its file.
    if (!p.empty()) return p;
  }
  return "";
}

// Each failed step returns r early with ok not set, but path is filled in as soon as it is known,
// so a caller can see which file was tried. Status and age are set only after the document has
// decoded.
norvaleMeshStatusReading readNorvaleMeshStatus(std::chrono::system_clock::time_point now, const std::string& root) {
  norvaleMeshStatusReading r;
  r.path = norvaleMeshStatusPath(root);
  if (r.path.empty()) return r;
  // No links followed and no waiting on a FIFO; everything is checked on
  // the open handle, so a file swapped after the check cannot slip by.
  int fd = base::OpenPlainFd(norvaleMeshRootPath(root, r.path));
  if (fd < 0) return r;
  base::FdInfo st;
  std::string text;
  // The order of the tests matters: the facts are valid only if FdFacts succeeded, and the size
  // must be known to be positive before the cast, since a negative one would turn into a huge
  // unsigned number.
  bool good = base::FdFacts(fd, st) && st.regular && st.size > 0 &&
              static_cast<uint64_t>(st.size) <= kNorvaleMeshStatusMaxBytes;
  if (good) text = readCapped(fd, kNorvaleMeshStatusMaxBytes);
  ::close(fd);
  // The file may have grown or shrunk since fstat: the bytes read decide.
  if (!good || text.empty() || text.size() > kNorvaleMeshStatusMaxBytes) return r;
  auto doc = decodeNorvaleMeshStatus(text);
  if (!doc) return r;
  // Two clocks are compared, the file's modification time and the document's own "at", and the
  // older one wins. A file written 10 s ago whose "at" is 300 s old has an age of 300 s, so
  // copying or touching an old file does not make it fresh. If "at" is unreadable, the file time
  // stands alone.
  auto age = ageSince(now, st.modified.time_since_epoch());
  if (auto at = base::ParseRFC3339(doc->at)) {
    age = std::max(age, ageSince(now, at->time_since_epoch()));
  } else if (yearBeforeNanosecondRange(doc->at)) {
    // A valid date older than a nanosecond clock reaches: as old as it gets.
    age = std::chrono::nanoseconds::max();
  }
  // Times ahead of now give a negative age, for instance after a clock step; they count as zero.
  r.age = std::max(age, std::chrono::nanoseconds::zero());
  // Moving empties doc, so this has to come after the last use of doc->at.
  r.status = std::move(*doc);
  r.ok = true;
  return r;
}

// Expects twelve hex digits without separators: "A1B2C3D4E5F6" becomes "a1:b2:c3:d4:e5:f6". Any
// other length or character gives an empty string, so an address that already has colons is
// refused too.
std::string formatNorvaleMeshMAC(std::string_view mac) {
  if (mac.size() != 12) return "";
  std::string out;
  out.reserve(17);
  for (size_t i = 0; i < 12; ++i) {
    const char c = mac[i];
    // The cast is needed because passing a negative char to the cctype functions is undefined.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    // A colon goes before positions 2, 4, 6, 8 and 10, which makes five, and with the twelve
    // digits the 17 characters reserved above.
    if (i > 0 && i % 2 == 0) out += ':';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace rodiravo::nusp::platforms
