// status, peers and ping, and the formatters the exit-node words share.
#include <cmath>

#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/commands.hpp"
#include "internal/base/columns.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::cli {

using namespace std::chrono_literals;

namespace {

// Whitespace alone counts as blank, so a hostname of only spaces is treated like a missing one.
bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }
// A value that is not blank comes back unchanged, with its surrounding spaces.
std::string orDash(const std::string& s) { return blank(s) ? "-" : s; }
// The peer rows; none while the daemon's engine is not running.
const std::vector<PeerInfo>& peerRows(const StatusResponse& s) {
  // Static because the function returns a reference: a local vector would be gone before the
  // caller could loop over it.
  static const std::vector<PeerInfo> none;
  return s.peers ? *s.peers : none;
}

// A flag set whose errors print the message and flag list, then exit 2.
base::FlagSet exitingFlags(const std::string& name) { return base::FlagSet(name, base::FlagSet::OnError::Exit); }

}  // namespace

// Picks the largest 1024-based unit that leaves at least 1 in front: q finds the unit by whole
// division while div keeps the matching divisor, so the fraction comes from the full n. 1536 gives
// q=1, div=1024 and "1.5 KiB"; 1048576 goes round the loop once and gives "1.0 MiB". The largest
// uint64_t stops at exp 5, so the index stays inside the six unit letters.
std::string humanBytes(uint64_t n) {
  if (n < 1024) return base::Sprintf("%d B", n);
  uint64_t div = 1024, q = n / 1024;
  int exp = 0;
  while (q >= 1024) {
    q /= 1024;
    div *= 1024;
    ++exp;
  }
  return base::Sprintf("%.1f %siB", static_cast<double>(n) / static_cast<double>(div), std::string(1, "KMGTPE"[exp]));
}

// Shows at most the two largest units and drops the rest without rounding: 3725 seconds give
// "1h02m" and 90061 give "1d01h". Negative durations count as zero.
std::string humanDuration(base::Duration d) {
  if (d < base::Duration::zero()) d = base::Duration::zero();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return base::Sprintf("%ds", s);
  if (s < 3600) return base::Sprintf("%dm%02ds", s / 60, s % 60);
  if (s < 86400) return base::Sprintf("%dh%02dm", s / 3600, (s % 3600) / 60);
  return base::Sprintf("%dd%02dh", s / 86400, (s % 86400) / 3600);
}

// Takes t as seconds since the epoch of base::TimePoint, with zero or less meaning no handshake
// yet. A time later than now reads "0s ago", because humanDuration clamps negative values.
std::string handshakeAge(int64_t t, base::TimePoint now) {
  if (t <= 0) return "never";
  base::TimePoint at{std::chrono::seconds(t)};
  return humanDuration(now - at) + " ago";
}

// A key that decodes from hex to exactly 32 bytes is turned into base64 first; other text is kept
// as it is. Up to 12 characters are shown whole, longer ones as their first 8 and an ellipsis, so
// a hex key and its base64 form display the same.
std::string displayKey(const std::string& key) {
  std::string k = key;
  if (auto raw = base::HexDecode(key); raw && raw->size() == 32) k = base::Base64Encode(*raw);
  if (k.size() <= 12) return k;
  return k.substr(0, 8) + "…";
}

// An established state without an endpoint still counts as relay. The peer counts in printStatus
// compare against these exact words, so a change here must be made there too.
std::string peerPath(const PeerInfo& p) {
  if (!p.IsP2P) return "server";
  return p.P2PState == "established" && !p.Endpoint.empty() ? "direct" : "relay";
}

std::string peerName(const PeerInfo& p) {
  if (!p.IsP2P) return "(server)";
  if (!blank(p.Hostname)) return p.Hostname;
  return displayKey(p.PublicKey);
}

// The order of the checks decides what is shown: a running offer wins over the unsupported flag
// and over an old error, and the error is only reached when the platform supports offering. No
// status at all gives "unknown", which differs from "off".
std::string exitOfferLine(const std::optional<ExitNodeStatus>& s) {
  if (!s) return "unknown";
  if (s->offering) {
    std::string line = "on (" + orDash(s->backend) + ")";
    if (!s->users.empty()) line += base::Sprintf(", used by %d peer(s)", s->users.size());
    return line;
  }
  if (!s->supported) return "unsupported: " + s->unsupported_reason;
  if (!s->offer_error.empty()) return "off (error: " + s->offer_error + ")";
  return "off";
}

namespace {
std::string exitLabel(const std::string& ip, const std::string& hostname) {
  return hostname.empty() ? ip : base::Sprintf("%s (%s)", ip, hostname);
}
}  // namespace

// The endpoint is added only on a direct path, and the reason only while the state is not
// "active", so a leftover reason does not show beside a working exit node.
std::string exitUseLine(const std::optional<ExitNodeStatus>& s) {
  if (!s || !s->using_) return "none";
  const ExitUse& u = *s->using_;
  std::string line = exitLabel(u.ip, u.hostname) + " — " + u.state + ", " + u.path;
  if (!u.endpoint.empty() && u.path == "direct") line += " via " + u.endpoint;
  if (!u.reason.empty() && u.state != "active") line += " (" + u.reason + ")";
  return line;
}

// Unlike humanDuration this keeps every unit down to the second and does not pad: 3725 seconds
// give "1h2m5s" here and "1h02m" there.
std::string waitText(base::Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 3600) return base::Sprintf("%dh%dm%ds", s / 3600, (s % 3600) / 60, s % 60);
  if (s >= 60) return base::Sprintf("%dm%ds", s / 60, s % 60);
  return base::Sprintf("%ds", s);
}

// Exits with 0 after printing a status and 2 when the daemon cannot be asked. The offline line
// goes to out, with or without the json flag.
int runStatus(const Args& args, std::ostream& out, std::ostream&) {
  base::FlagSet fs = exitingFlags("status");
  bool* json = fs.Bool("json", false, "Print the raw daemon status as JSON");
  fs.Parse(args);
  StatusResponse st;
  if (base::Error e = daemonGet("/api/status", 5s, st)) {
    out << base::Sprintf("Status: Offline — %v\n", e);
    return 2;
  }
  if (*json) {
    // The output is built from the decoded StatusResponse, not from the bytes of the reply, so a
    // field has to pass through both decoding and Encode to appear here.
    out << base::JSONOutputForm(Encode(st));
  } else {
    printStatus(out, st);
  }
  return 0;
}

// An unclaimed device gets three hand-aligned lines and nothing else. Otherwise the rows are
// gathered in a ColumnWriter and reach out only at the final flush.
void printStatus(std::ostream& out, const StatusResponse& s) {
  if (s.claim) {
    out << "Status:           Not signed in — waiting to be added to an account\n";
    out << base::Sprintf("Log in:           %s\n", s.claim->url);
    out << base::Sprintf("Version:          %s\n", orDash(s.version));
    return;
  }
  base::ColumnWriter w;
  auto row = [&](const std::string& label, const std::string& value) { w.Write(label + ":\t" + value + "\n"); };
  std::string state = !s.running ? "Stopped" : s.device_running ? "Connected" : "Disconnected (reconnect: rodiravo up)";
  if (s.running && s.device_running) {
    // Both hub fields are optional, and an unset one raises no complaint. A hub reported as not
    // answering takes precedence; the handshake check is reached when hub_answering is unset or
    // true. A negative hub_silent_sec means there is no age to print.
    if (s.hub_answering && !*s.hub_answering) {
      state = s.hub_silent_sec >= 0
                  ? "Connected, but the hub is not answering (last heard " +
                        humanDuration(std::chrono::seconds(s.hub_silent_sec)) + " ago)"
                  : "Connected, but the hub is not answering";
    } else if (s.hub_reachable && !*s.hub_reachable) {
      state = "Connected, but no handshake with the hub for 3 minutes";
    }
  }
  row("Status", state);
  if (!s.version.empty()) row("Version", s.version);
  row("Mode", s.tun_mode ? "TUN (" + orDash(s.tun_name) + ")" : "Userspace");
  std::string ips;
  for (size_t i = 0; i < s.ips.size(); ++i) ips += (i ? ", " : "") + s.ips[i];
  row("VPN IPs", orDash(ips));
  row("Public key", orDash(s.pubkey));
  if (!s.server_endpoint.empty()) row("Server", s.server_endpoint);
  // Any other transport value, the empty one included, leaves the row out.
  if (s.hub_transport == "tcp") {
    row("Hub link", "TCP (TLS fallback: UDP to the hub is blocked)");
  } else if (s.hub_transport == "udp") {
    row("Hub link", "UDP");
  }
  // Without the detailed state only the plain exit_node flag is left to show.
  if (s.exit_node_state) {
    row("Offer exit node", exitOfferLine(s.exit_node_state));
    row("Using exit node", exitUseLine(s.exit_node_state));
  } else {
    row("Exit node", s.exit_node ? "true" : "false");
  }
  row("Local access", s.local_access ? "true" : "false");
  // An empty version marks a daemon that predates the field, so its auto_update value is not shown
  // and a restart hint takes that row's place.
  if (!s.version.empty()) {
    row("Auto update", s.auto_update ? "true" : "false");
  } else {
    row("Daemon", std::string("older build; restart it to load the installed version (") + Texts().restartHint + ")");
  }
  row("Traffic", base::Sprintf("↓ %s  ↑ %s", humanBytes(s.rx_bytes), humanBytes(s.tx_bytes)));
  // Rows with the path "server" enter neither count, so the hub is not part of the total: one
  // server, two direct and one relayed row give "3 (direct 2, relay 1)".
  int direct = 0, relay = 0;
  for (const PeerInfo& p : peerRows(s)) {
    std::string path = peerPath(p);
    direct += path == "direct";
    relay += path == "relay";
  }
  row("Peers", base::Sprintf("%d (direct %d, relay %d)", direct + relay, direct, relay));
  if (s.uptime_sec > 0) row("Uptime", humanDuration(std::chrono::seconds(s.uptime_sec)));
  w.FlushTo(out);
}

// Only a failed status request ends the command, with exit code 2. A failed ping is reported on
// err, and the peers are still printed without latencies.
int runPeers(const Args& args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs = exitingFlags("peers");
  bool* json = fs.Bool("json", false, "Print peers as JSON");
  bool* ping = fs.Bool("ping", false, "Ping every peer once and add a LATENCY column");
  fs.Parse(args);
  StatusResponse st;
  if (base::Error e = daemonGet("/api/status", 5s, st)) {
    err << e.Text() << "\n";
    return 2;
  }
  // Unset means no ping was asked for or it failed, and the column is left out. A set but empty
  // map means the ping ran, and the column is kept.
  std::optional<std::map<std::string, PingResult>> latency;
  if (*ping) {
    PingResponse pr;
    if (base::Error e = daemonGet("/api/ping?count=1&timeout=1000", 15s, pr)) {
      err << base::Sprintf("ping: %v\n", e);
    } else if (!pr.error.empty()) {
      err << base::Sprintf("ping: %s\n", pr.error);
    } else {
      latency.emplace();
      for (const PingResult& r : pr.results) (*latency)[r.ip] = r;
    }
  }
  if (*json) {
    OJson list = OJson::array();
    for (const PeerInfo& p : peerRows(st)) {
      OJson row = Encode(p);
      row["path"] = peerPath(p);
      // A peer that did not reply has no latency_ms key at all, so a reader cannot mistake silence
      // for a time of zero.
      if (latency) {
        auto it = latency->find(p.AssignedIP);
        if (it != latency->end() && it->second.received > 0) row["latency_ms"] = it->second.avg_ms;
      }
      list.push_back(std::move(row));
    }
    out << base::JSONOutputForm(list);
    return 0;
  }
  // now is counted from the system clock's epoch, the same base handshakeAge uses for its
  // timestamps.
  printPeers(out, peerRows(st), latency, base::TimePoint(std::chrono::system_clock::now().time_since_epoch()));
  const auto& x = st.exit_node_state;
  if (x && (x->using_ || x->offering)) {
    out << base::Sprintf("\nExit node: using %s; offering %s\n", exitUseLine(x), exitOfferLine(x));
  }
  return 0;
}

void printPeers(std::ostream& out, const std::vector<PeerInfo>& peers,
                const std::optional<std::map<std::string, PingResult>>& latency, base::TimePoint now) {
  if (peers.empty()) {
    out << "No peers.\n";
    return;
  }
  // Two passes put the server rows first and keep the given order within each group. The pointers
  // refer into peers, which must not change until the table is written.
  std::vector<const PeerInfo*> order;
  for (const PeerInfo& p : peers) {
    if (!p.IsP2P) order.push_back(&p);
  }
  for (const PeerInfo& p : peers) {
    if (p.IsP2P) order.push_back(&p);
  }
  base::ColumnWriter w;
  w.Write("HOSTNAME\tVPN IP\tPATH\tENDPOINT\tHANDSHAKE\tRX\tTX\tSTATE");
  if (latency) w.Write("\tLATENCY");
  w.Write("\n");
  for (const PeerInfo* p : order) {
    w.Write(base::Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s", peerName(*p), orDash(p->AssignedIP), peerPath(*p),
                          orDash(p->Endpoint), handshakeAge(p->LastHandshake, now), humanBytes(p->RxBytes),
                          humanBytes(p->TxBytes), orDash(p->P2PState)));
    if (latency) {
      auto it = latency->find(p->AssignedIP);
      std::string cell = "-";
      // "-" means the ping returned no result for this address, "timeout" that there is a result
      // but no reply was received.
      if (it != latency->end()) cell = it->second.received > 0 ? base::Sprintf("%.1f ms", it->second.avg_ms) : "timeout";
      w.Write("\t" + cell);
    }
    w.Write("\n");
  }
  w.FlushTo(out);
}

// Exits with 0 when at least one target replied, 1 when none did or the daemon reported an error,
// and 2 when the request itself failed.
int runPing(const Args& args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs = exitingFlags("ping");
  int64_t* c = fs.Int("c", 4, "Echo requests per target (1-20)");
  base::Duration* i = fs.DurationFlag("i", 250ms, "Interval between echo rounds");
  base::Duration* W = fs.DurationFlag("W", 1s, "Wait for late replies after the last round");
  bool* json = fs.Bool("json", false, "Print results as JSON");
  fs.SetUsage([&fs] {
    fs.Output() << "Usage: rodiravo ping [flags] [peer-ip|hostname|pubkey-prefix ...]\n"
                << "With no target every peer with a VPN IP is pinged.\n";
    fs.PrintDefaults();
  });
  fs.Parse(reorderFlags(args));
  auto ms = [](base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // A list of pairs instead of a map, because target may repeat and the order is kept. The
  // defaults with one target named nas give count=4&interval=250&target=nas&timeout=1000.
  std::vector<std::pair<std::string, std::string>> q{{"count", std::to_string(*c)},
                                                     {"interval", std::to_string(ms(*i))}};
  for (const std::string& t : fs.Args()) q.emplace_back("target", t);
  q.emplace_back("timeout", std::to_string(ms(*W)));
  std::string query;
  for (const auto& [k, v] : q) query += (query.empty() ? "" : "&") + base::QueryEscape(k) + "=" + base::QueryEscape(v);
  // The client has to wait longer than the ping itself runs: the defaults give 4 * 250ms + 1s +
  // 10s = 12s. Sums above 90s or below zero become 90s.
  base::Duration limit = *c * *i + *W + 10s;
  if (limit > 90s || limit < base::Duration::zero()) limit = 90s;
  PingResponse pr;
  if (base::Error e = daemonGet("/api/ping?" + query, std::chrono::duration_cast<std::chrono::milliseconds>(limit), pr)) {
    err << e.Text() << "\n";
    return 2;
  }
  if (!pr.error.empty()) {
    err << base::Sprintf("ping: %s\n", pr.error);
    return 1;
  }
  if (*json) {
    out << base::JSONOutputForm(Encode(pr));
  } else {
    printPing(out, pr.results);
  }
  for (const PingResult& r : pr.results) {
    if (r.received > 0) return 0;
  }
  return 1;
}

void printPing(std::ostream& out, const std::vector<PingResult>& results) {
  for (const PingResult& r : results) {
    // The hostname is used only when it says more than the address; otherwise the heading repeats
    // the target.
    std::string label = !r.hostname.empty() && r.hostname != r.ip ? r.hostname : r.target;
    std::string path = r.path;
    if (!r.endpoint.empty()) path += " via " + r.endpoint;
    out << base::Sprintf("--- %s (%s) %s ---\n", label, r.ip, path);
    out << base::Sprintf("%d sent, %d received, %.0f%% loss", r.sent, r.received, r.loss_pct);
    if (r.received > 0) {
      out << base::Sprintf(", rtt min/avg/max/jitter = %.2f/%.2f/%.2f/%.2f ms", r.min_ms, r.avg_ms, r.max_ms, r.jitter_ms);
    }
    out << "\n";
    // The p2p state is shown only off the direct path, where it can help explain why the traffic
    // is not direct.
    if (!r.p2p_state.empty() && r.path != "direct") out << base::Sprintf("p2p: %s\n", r.p2p_state);
  }
}

}  // namespace rodiravo::cli
