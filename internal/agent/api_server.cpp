#include "internal/agent/api_server.hpp"

#include <map>
#include <mutex>
#include <set>

#include "internal/agent/api_caller.hpp"
#include "internal/agent/ipc_port.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/wifiprobe/wifiprobe.hpp"

namespace rodiravo::agent {

// Read from the environment at each call; an empty value counts as unset.
std::string operatorGroup() {
  std::string g = base::Getenv("NORVALE_OPERATOR_GROUP");
  return g.empty() ? "rodiravo" : g;
}

const base::Error& ErrForeignDaemon() {
  // A local static is built on first use, so the error is ready even for code that runs during
  // static initialisation.
  static const base::Error& e = base::Error::Sentinel("the control API is held by another user");
  return e;
}

using namespace std::chrono_literals;

namespace {

// Taken during static initialisation, so the uptime counts from the program's load and not from
// the first Start.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();
constexpr const char* kGuardRefused = "forbidden: POST with X-Norvale-Control: 1 required";
constexpr const char* kCallerRefused = "forbidden: not allowed for this user";

// Guards probeSlot(), which tests and the ping route reach through SetPingProbe and
// CurrentPingProbe.
std::mutex probeMu;
// The ICMP latency probe, keyed back by the targets' texts.
base::Result<std::map<std::string, ProbeResult>> icmpProbe(const base::Context& ctx,
                                                           const std::vector<std::string>& addrs,
                                                           const ProbeOptions& opts) {
  // The prober works with parsed addresses, while callers look results up by the text they passed.
  // The map leads back from one to the other; a text that doesn't parse is skipped and has no
  // entry in the result.
  std::vector<base::netip::Addr> targets;
  std::map<base::netip::Addr, std::string> texts;
  for (const auto& a : addrs) {
    auto ip = base::netip::ParseAddr(a);
    if (!ip) continue;
    targets.push_back(*ip);
    texts.emplace(*ip, a);
  }
  auto probed = wifiprobe::Probe(ctx, targets, wifiprobe::Options{opts.Count, opts.Interval, opts.Timeout});
  if (!probed) return base::Unexpected(probed.error());
  std::map<std::string, ProbeResult> out;
  for (const auto& [ip, r] : *probed) {
    auto it = texts.find(ip);
    out[it != texts.end() ? it->second : ip.String()] = ProbeResult{r.Sent, r.Received, r.Min, r.Max, r.Avg, r.Jitter};
  }
  return out;
}
// Returns the slot itself and not a copy, so callers hold probeMu for as long as they use it.
PingProbeFunc& probeSlot() {
  static PingProbeFunc p = icmpProbe;
  return p;
}

// Where the port search starts: the leading decimal integer of NRV_IPC_PORT.
int searchStartPort() {
  // Leading blanks and one sign are accepted, and reading stops at the first other character:
  // "9005abc" gives 9005. Without a digit, as in "abc" or an unset variable, the default port is
  // used.
  std::string v = base::Getenv(kIPCPortEnv);
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r')) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  long long n = 0;
  size_t digits = 0;
  // Stops after twelve digits, which keeps n far from overflowing.
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 12; ++i, ++digits) n = n * 10 + (v[i] - '0');
  if (digits == 0) return kDefaultIPCPort;
  if (neg) n = -n;
  // Brings a large positive number into the range of int. 999999999999 becomes 1000000, still past
  // the last port, so the search then tries nothing.
  if (n > 1000000) n = 1000000;
  return static_cast<int>(n);
}

// Binds the first free port from the search start to 9100; 0 when none.
// When none is free, the line names the users whose listeners hold them.
// quiet: each port's failure is not logged (the retries).
int bindPort(httpServer& http, bool quiet) {
  // A set, so a user holding several ports is named once.
  std::set<uint32_t> holders;
  for (int port = searchStartPort(); port <= kLastIPCPort; ++port) {
    const std::string addr = base::Sprintf("127.0.0.1:%d", port);
    // A port outside 0..65535 counts as a failed attempt without asking the server to listen, and
    // the search moves on to the next.
    base::Error err = port < 0 || port > 65535 ? base::Error::New("address " + std::to_string(port) + ": invalid port")
                                               : http.Listen(port);
    if (!err) return http.Port();
    if (!quiet) {
      base::Logf("IPC API Error binding to %s: %v, trying next port...", addr, base::Wrap(err, "listen tcp " + addr));
    }
    // The cast below would wrap a port outside this range to a different one and blame that port's
    // holder.
    if (port >= 0 && port <= 65535) {
      if (auto ls = loopbackListeners(static_cast<uint16_t>(port))) {
        for (const auto& l : *ls) holders.insert(l.UID);
      }
    }
  }
  std::string who;
  for (uint32_t uid : holders) who += (who.empty() ? "" : ", ") + describeUID(uid);
  base::Logf("IPC API Error: failed to find open port%s", who.empty() ? std::string() : " (held by " + who + ")");
  return 0;
}

// The variable is the one searchStartPort reads, so a later search in this process starts at the
// port bound here. A port file that can't be written is only logged: the API goes on serving.
void publishPort(int port) {
  base::Setenv(kIPCPortEnv, std::to_string(port));
  if (auto e = WriteIPCPortFile(port)) base::Logf("IPC API: could not write port file %s: %v", IPCPortFilePath(), e);
  // A name another user planted there is theirs to keep; clients pass it
  // over and find the API by its listener, but the operator should know.
  if (std::string why = IPCPortFileProblem(); !why.empty()) {
    base::Logf("IPC API: the port file %s is %s; clients find the API by its listener", IPCPortFilePath(), why);
  }
}

// The result says whether the word was understood, v what it means. An unknown or empty word
// returns false and leaves v alone, so callers can refuse it instead of taking it for off.
bool parseBool(std::string_view s, bool& v) {
  std::string t = base::ToLower(base::TrimSpace(s));
  if (t == "1" || t == "on" || t == "yes" || t == "true") {
    v = true;
    return true;
  }
  if (t == "0" || t == "off" || t == "no" || t == "false") {
    v = false;
    return true;
  }
  return false;
}

std::string gatewayOf(const config::Config& cfg) {
  static const auto cgnat = *base::netip::ParsePrefix("100.64.0.0/10");
  for (const auto& d : cfg.Interface.DNS) {
    auto a = base::netip::ParseAddr(base::TrimSpace(d));
    if (!a || !a->Is4()) continue;
    if (a->IsPrivate() || cgnat.Contains(*a)) return a->String();
  }
  return "";
}

std::string serverEndpointOf(const config::Config& cfg) {
  const std::string& ep = cfg.Server.Endpoint;
  if (ep.empty()) return "";
  if (cfg.Server.Port <= 0) return ep;
  // A colon in the host means an IPv6 address, which needs brackets to keep its last group apart
  // from the port: [2001:db8::1]:51820.
  const std::string host = ep.find(':') != std::string::npos ? "[" + ep + "]" : ep;
  return host + ":" + std::to_string(cfg.Server.Port);
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void SetPingProbe(PingProbeFunc probe) {
  std::lock_guard l(probeMu);
  // A null function puts the ICMP probe back, so the slot does not become empty.
  probeSlot() = probe ? std::move(probe) : PingProbeFunc(icmpProbe);
}

// Returns a copy, so the lock is not held while a probe runs and a change affects later pings
// only.
PingProbeFunc CurrentPingProbe() {
  std::lock_guard l(probeMu);
  return probeSlot();
}

// Used when there is no exit control, so that replies still have a state to show.
controlapi::ExitNodeStatus noExitNodeStatus() {
  controlapi::ExitNodeStatus s;
  s.supported = true;
  return s;
}

std::chrono::system_clock::time_point processStartTime() { return kProcessStart; }

std::string PeerPath(const device::PeerInfo& p) {
  if (!p.IsP2P) return "server";
  // An established state without an endpoint is not enough for a direct path; such a peer counts
  // as relayed.
  if (p.P2PState == "established" && !p.Endpoint.empty()) return "direct";
  return "relay";
}

bool controlAllowed(const apiRequest& r) {
  // Browsers add an Origin to the POSTs of web pages, so a page can't steer the agent even if it
  // finds the port. The custom header has to be set on purpose as well.
  return r.Method == "POST" && r.Header("X-Norvale-Control") == "1" && r.Header("Origin").empty();
}

std::unique_ptr<APIServer> APIServer::NewAPIServer(std::shared_ptr<APIBackend> backend, APIServerOptions opts) {
  std::unique_ptr<APIServer> s(new APIServer());
  s->backend_ = std::move(backend);
  s->opts_ = std::move(opts);
  // The system clock is not owned here, so the shared pointer gets a deleter that does nothing.
  if (!s->opts_.Clock) s->opts_.Clock = std::shared_ptr<base::Clock>(&base::SystemClock(), [](base::Clock*) {});
  if (!s->opts_.CallerUID) s->opts_.CallerUID = socketOwnerUID;
  return s;
}

// The request handler and the retry thread both hold this pointer, so they have to end before the
// members go.
APIServer::~APIServer() { (void)Stop(); }

std::unique_ptr<httpServer> APIServer::newHTTP() {
  httpServerOptions ho;
  ho.Handler = [this](const apiRequest& r) { return Handle(r); };
  // Read once when the server is built, so claim_ has to be set before Start.
  ho.AnswerOptions = !claim_.has_value();
  ho.Owner = opts_.CallerUID;
  ho.Privileged = uidPrivileged;
  // Asked at every accept, on the server's one I/O thread: the user and
  // group lookups are remembered for a while.
  struct operatorCache {
    std::mutex mu;
    std::map<uint32_t, std::pair<bool, std::chrono::steady_clock::time_point>> known;
  };
  // The function object may be copied, and a mutex can't be, so the cache sits behind a shared
  // pointer and the copies use the same one.
  ho.Operator = [cache = std::make_shared<operatorCache>()](uint32_t uid) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard l(cache->mu);
    auto it = cache->known.find(uid);
    // An answer is kept for 10 s, so a change of group membership can take that long to show here.
    // guard asks uidAllowed directly and sees it at once. The steady clock keeps the age right
    // when the system time is changed.
    if (it != cache->known.end() && now - it->second.second < 10s) return it->second.first;
    // Limits the memory used: past 1024 users all answers are dropped and looked up anew.
    if (cache->known.size() > 1024) cache->known.clear();
    const bool allowed = uidAllowed(uid, operatorGroup());
    cache->known[uid] = {allowed, now};
    return allowed;
  };
  return std::make_unique<httpServer>(std::move(ho));
}

// Runs on the thread of Start or on the retry thread. http_ is set last and under the lock, so
// Port() and Connections() give 0 until the server is serving.
void APIServer::serve(std::unique_ptr<httpServer> http, int port) {
  publishPort(port);
  base::Logf("Starting local IPC API on %s", base::Sprintf("127.0.0.1:%d", port));
  http->Serve();
  std::lock_guard l(mu_);
  http_ = std::move(http);
}

// Success does not mean that a port is bound: when all are taken the search goes on in the
// background, and Port() stays 0 until it succeeds. A second call does nothing.
base::Error APIServer::Start() {
  if (started_) return {};
  started_ = true;
  auto http = newHTTP();
  if (const int port = bindPort(*http, false); port != 0) {
    serve(std::move(http), port);
    return {};
  }
  // Every port taken (by other users, or a daemon before us still going
  // down): try again with growing pauses rather than run without the API.
  // A search that starts past the range has nothing to try again.
  if (searchStartPort() > kLastIPCPort) return {};
  std::chrono::nanoseconds pause = opts_.RetryPause.count() > 0 ? opts_.RetryPause : std::chrono::nanoseconds(1s);
  base::Logf("IPC API: no port bound; trying again in %v", base::FormatDuration(pause));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  retryCancel_ = cancel;
  // ctx is captured by a copy under its own name because a structured binding can't be captured
  // directly before C++20.
  retry_ = std::thread([this, ctx = ctx, pause]() mutable {
    for (;;) {
      // An error from the sleep means that Stop cancelled it, and the thread ends without another
      // attempt.
      if (base::SleepFor(ctx, pause)) return;
      auto next = newHTTP();
      if (const int port = bindPort(*next, true); port != 0) {
        serve(std::move(next), port);
        return;
      }
      // The pauses double up to a minute: from 1 s on to 2, 4, 8, 16, 32 and then 60 s.
      pause = std::min<std::chrono::nanoseconds>(pause * 2, 60s);
      base::Logf("IPC API: no port bound; trying again in %v", base::FormatDuration(pause));
    }
  });
  return {};
}

base::Error APIServer::Stop() {
  // Cancelled before the join, which would otherwise wait for a thread that keeps retrying. After
  // the join no other thread can set http_ any more.
  retryCancel_();
  if (retry_.joinable()) retry_.join();
  httpServer* http = nullptr;
  {
    std::lock_guard l(mu_);
    // Only the pointer is read under the lock. Shutdown runs outside it, so Port() and
    // Connections() don't have to wait while it takes its time.
    http = http_.get();
  }
  if (!http) return {};
  return http->Shutdown(2s);
}

int APIServer::Port() const {
  std::lock_guard l(mu_);
  return http_ ? http_->Port() : 0;
}

size_t APIServer::Connections() const {
  std::lock_guard l(mu_);
  return http_ ? http_->Connections() : 0;
}

apiReply APIServer::Handle(const apiRequest& r) {
  // In claim mode backend_ is null, so no request may get as far as route. The path is checked
  // before the method, which makes any other path 404 whatever the method.
  if (claim_) {
    if (r.Path != "/api/status") return textReply(404, "404 page not found");
    if (r.Method != "GET") return textReply(405, "Method not allowed");
    return handleClaimStatus(r);
  }
  return route(r);
}

// Returns the refusal, or nothing when the request may go on. The headers are checked first, so a
// request without them costs no lookup of its owner.
std::optional<apiReply> APIServer::guard(const apiRequest& r) {
  if (!controlAllowed(r)) return textReply(403, kGuardRefused);
  // Requests from the server carry the owner found at accept.
  auto uid = r.Caller ? *r.Caller : opts_.CallerUID(r.Conn);
  // A caller whose owner can't be found is refused like one without rights.
  if (!uid || !uidAllowed(*uid, operatorGroup())) return textReply(403, kCallerRefused);
  return std::nullopt;
}

apiReply APIServer::route(const apiRequest& r) {
  const std::string& p = r.Path;
  if (p == "/api/status" || p == "/api/exitnode" || p == "/api/accounts") {
    if (r.Method != "GET") return textReply(405, "Method not allowed");
    if (p == "/api/status") return handleStatus(r);
    if (p == "/api/exitnode") return exitReply(200, {}, "");
    return handleAccounts(r);
  }
  // The ping route handles the method itself, because its 405 is JSON in the shape of its other
  // replies.
  if (p == "/api/ping") return handlePing(r);
  static const char* const guarded[] = {"/api/state/toggle",      "/api/connect",          "/api/disconnect",
                                        "/api/exitnode/offer",    "/api/exitnode/jumpto",  "/api/exitnode/comeback",
                                        "/api/exitnode/toggle",   "/api/exitnode/use",     "/api/localaccess",
                                        "/api/accounts/add",      "/api/accounts/use",     "/api/accounts/remove",
                                        "/api/accounts/rename"};
  bool known = false;
  // Looked up before the guard, so an unknown path answers 404 and not 403. A new guarded route
  // has to be listed here as well as handled below.
  for (const char* g : guarded) known = known || p == g;
  if (!known) return textReply(404, "404 page not found");
  // No method check follows, since the guard accepts nothing but POST.
  if (auto refused = guard(r)) return *refused;
  if (p == "/api/connect") return connectionReply(backend_->Connect());
  if (p == "/api/disconnect") return connectionReply(backend_->Disconnect());
  if (p == "/api/state/toggle") {
    return connectionReply(backend_->DeviceRunning() ? backend_->Disconnect() : backend_->Connect());
  }
  if (base::HasPrefix(p, "/api/accounts/")) return handleAccounts(r);
  // What is left are the exit-node routes and /api/localaccess, which shares their reply.
  return handleExitNode(r);
}

apiReply APIServer::handleStatus(const apiRequest&) {
  // One snapshot serves the whole reply, so its fields can't come from two different
  // configurations.
  const config::Config cfg = backend_->ConfigSnapshot();
  const auto now = opts_.Clock->Now();
  controlapi::StatusResponse st;
  st.device_running = backend_->DeviceRunning();
  if (auto tr = backend_->TransferStats()) std::tie(st.rx_bytes, st.tx_bytes) = *tr;
  st.peers = backend_->Peers();
  // Fetched once and used for exit_node too, so the flag and the state agree.
  st.exit_node_state = exitStatus();
  st.tun_mode = cfg.Interface.TUNMode;
  st.tun_name = cfg.Interface.TUNName;
  st.running = backend_->IsRunning();
  st.exit_node = st.exit_node_state->offering;
  st.local_access = cfg.AllowLocalAccess;
  for (const auto& a : cfg.Interface.Addresses) st.ips.push_back(a.String());
  st.pubkey = backend_->PublicKey();
  st.version = opts_.Version;
  st.commit = opts_.Commit;
  st.server_endpoint = serverEndpointOf(cfg);
  st.gateway = gatewayOf(cfg);
  st.started_at = unixSeconds(processStartTime());
  st.uptime_sec = std::chrono::duration_cast<std::chrono::seconds>(now - processStartTime()).count();
  st.auto_update = cfg.AutoUpdate;
  if (st.device_running) {
    // -1 means that no handshake is known. It stays when there is no peer list, no hub row, or a
    // hub that has not shaken hands yet.
    st.hub_handshake_age_sec = -1;
    st.hub_reachable = false;
    if (st.peers) {
      for (const auto& p : *st.peers) {
        if (p.IsP2P) continue;
        if (p.LastHandshake > 0) {
          st.hub_last_handshake = p.LastHandshake;
          auto d = now - std::chrono::system_clock::time_point(std::chrono::seconds(p.LastHandshake));
          // A handshake later than the clock's time, as after the clock was set back, counts as
          // just made instead of giving a negative age.
          if (d < std::chrono::nanoseconds(0)) d = std::chrono::nanoseconds(0);
          st.hub_handshake_age_sec = std::chrono::duration_cast<std::chrono::seconds>(d).count();
          // Compares the full duration and not the whole seconds sent in the reply; exactly 180 s
          // is already too old.
          st.hub_reachable = d < 180s;
        }
        // The first row that is not peer-to-peer is the hub, and the search ends there with or
        // without a handshake.
        break;
      }
    }
    // The handshake age notices a dead hub only after minutes; unanswered
    // data tells within the engine's keepalive and rekey timeouts.
    if (auto link = backend_->HubLink()) {
      st.hub_transport = link->Transport;
      st.hub_answering = link->Answering;
      st.hub_silent_sec = link->SilentSec;
    }
  }
  st.nusp_requests = backend_->NUSPRequests();
  return jsonReply(200, controlapi::Encode(st));
}

// Fills only what is known without a backend: version, times and the claim itself.
apiReply APIServer::handleClaimStatus(const apiRequest&) {
  const auto now = opts_.Clock->Now();
  controlapi::StatusResponse st;
  st.version = opts_.Version;
  st.commit = opts_.Commit;
  st.started_at = unixSeconds(processStartTime());
  st.uptime_sec = std::chrono::duration_cast<std::chrono::seconds>(now - processStartTime()).count();
  st.claim = controlapi::ClaimStatus{claim_->URL, claim_->PublicKey};
  return jsonReply(200, controlapi::Encode(st));
}

apiReply APIServer::connectionReply(const base::Error& err) {
  controlapi::ConnectionResponse c;
  c.ok = !err;
  if (err) c.error = err.Text();
  // Asked again after the action, so the reply shows the state the device is really in, also after
  // a failure.
  c.connected = backend_->DeviceRunning();
  return jsonReply(err ? 409 : 200, controlapi::Encode(c));
}

// Copes with a missing backend and with a backend that has no exit control.
controlapi::ExitNodeStatus APIServer::exitStatus() {
  auto ctl = backend_ ? backend_->Exit() : nullptr;
  return ctl ? ctl->ExitStatus() : noExitNodeStatus();
}

// Callers run the action in the argument, so by the time the state is read it includes the result.
// They pass 200 and let the error decide: any error turns that into 409, while another status is
// kept.
apiReply APIServer::exitReply(int status, const base::Error& err, const std::string& notice) {
  controlapi::ExitNodeResponse r;
  r.ok = !err;
  if (err) r.error = err.Text();
  r.notice = notice;
  r.state = exitStatus();
  return jsonReply(err ? (status == 200 ? 409 : status) : status, controlapi::Encode(r));
}

apiReply APIServer::handleExitNode(const apiRequest& r) {
  const std::string& p = r.Path;
  // May be null. The branches then answer with the notRunning error, which exitReply turns into
  // 409.
  auto ctl = backend_->Exit();
  auto notRunning = [] { return base::Error::New("tunnel is not running"); };
  auto comeback = [&] {
    base::Logf("[API] Exit node release requested via IPC");
    return exitReply(200, ctl ? ctl->ClearExitNode() : notRunning(), "");
  };
  if (p == "/api/exitnode/offer" || p == "/api/localaccess") {
    bool on = false;
    if (!parseBool(r.Param("enabled"), on)) return textReply(400, "enabled=on|off required");
    if (p == "/api/localaccess") {
      base::Logf("[API] Local access %v requested via IPC", on);
      return exitReply(200, backend_->SetLocalAccess(on), "");
    }
    base::Logf("[API] Exit-node sharing %v requested via IPC", on);
    return exitReply(200, ctl ? ctl->SetExitOffer(on) : notRunning(), "");
  }
  if (p == "/api/exitnode/jumpto") {
    const std::string ip = r.Param("ip");
    const std::string waitText = r.Param("wait");
    std::chrono::nanoseconds wait = 12s;
    if (!waitText.empty()) {
      // At most six characters, sign included, which keeps stol within range. "+500" gives 500 ms;
      // 45000 is a number but over the limit, and -1 is below it, so both leave the 12 s in place.
      bool digits = waitText.size() <= 6;
      size_t start = (waitText[0] == '+' || waitText[0] == '-') ? 1 : 0;
      // A lone sign has no digits, and stol would throw on it.
      if (start == waitText.size()) digits = false;
      for (size_t i = start; i < waitText.size() && digits; ++i) digits = waitText[i] >= '0' && waitText[i] <= '9';
      if (digits) {
        long v = std::stol(waitText);
        if (v >= 0 && v <= 30000) wait = std::chrono::milliseconds(v);
      }
    }
    base::Logf("[API] Exit node %q requested via IPC", ip);
    if (!ctl) return exitReply(200, notRunning(), "");
    auto use = ctl->UseExitNode(ip, wait);
    if (!use) return exitReply(200, use.error(), "");
    std::string notice;
    // The result may be empty. Its reason is passed on only while the exit node is not active yet.
    if (*use && (*use)->State != "active") notice = (*use)->Reason;
    return exitReply(200, {}, notice);
  }
  if (p == "/api/exitnode/comeback") return comeback();
  if (p == "/api/exitnode/toggle") {
    const bool offering = exitStatus().offering;
    return exitReply(200, ctl ? ctl->SetExitOffer(!offering) : notRunning(), "");
  }
  // /api/exitnode/use
  const std::string peer(base::TrimSpace(r.Param("peer")));
  // Choosing no peer is the same as comeback, down to the log line.
  if (peer.empty() || base::EqualFold(peer, "none")) return comeback();
  std::string ip;
  bool found = false;
  for (const auto& c : exitStatus().candidates) {
    if (base::EqualFold(c.public_key, peer)) {
      ip = c.ip;
      found = true;
      break;
    }
  }
  if (!found) return textReply(404, "unknown peer");
  if (!ctl) return exitReply(200, notRunning(), "");
  // A wait of zero, and the result's reason is not reported: the reply tells success or error
  // together with the state.
  auto use = ctl->UseExitNode(ip, std::chrono::nanoseconds(0));
  return exitReply(200, use ? base::Error() : use.error(), "");
}

// Serves the status route alone while the device is unclaimed. The returned function stops the
// server and also keeps it alive: once its last copy is gone the server is destroyed, which stops
// it too.
std::function<base::Error()> StartClaimAPI(const std::string& claimURL, const std::string& claimPublicKey,
                                           APIServerOptions opts) {
  std::shared_ptr<APIServer> s(APIServer::NewAPIServer(nullptr, std::move(opts)).release());
  // Set before Start, because newHTTP and Handle both read it and the server has no backend to
  // fall back on.
  s->claim_ = APIServer::claimInfo{claimURL, claimPublicKey};
  (void)s->Start();
  return [s] { return s->Stop(); };
}

}  // namespace rodiravo::agent
