// The NUSP runtime end to end: a controller's Get of a 50,000-field cached
// data model, from the request leaving the controller's engine to the whole
// answer reassembled there, over two in-process engines on the in-memory
// bind. The reference is encoding the same answer alone.
//   ratio nusp_get_tunnel_vs_encode = encode time / end-to-end time
// An in-tunnel Download of 8 MiB over the same engines, the controller
// acknowledging each chunk as it arrives, against the bound its window sets:
// 8 chunks of 1120 bytes per round trip, the round trip measured as the
// median of stream frames answered by the same runtime (upload starts).
//   ratio tunnel_transfer_vs_window_bound = throughput / (8960 bytes / round trip)
// The local control API on loopback (in a network namespace of its own):
// guarded POSTs, with the caller identified through the kernel, against
// open status GETs, while 5,000 idle loopback connections exist elsewhere
// on the machine (the sockets the caller lookup must not scan).
//   ratio api_guarded_vs_open = status GET time / guarded POST time
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/ratio_reporter.hpp"
#include "internal/agent/api_server.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/agent/runtime.hpp"
#include "internal/base/format.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_result.hpp"
#include "internal/nusp/stream_frame.hpp"

namespace {

namespace wgd = rodiravo::wg::device;
namespace agent = rodiravo::agent;
namespace base = rodiravo::base;
namespace nusp = rodiravo::nusp;
using namespace std::chrono_literals;

// One count entry plus the host names numbered 1 to 49,999 make up the 50,000 fields.
constexpr int kFields = 50000;

// Collect ignores the path list and returns a copy of the model built once in the constructor, so
// the narrowing to the requested paths is left to the agent that calls it.
class modelBackend : public nusp::DataBackend {
 public:
  modelBackend() {
    model_.SetUint("Device.Hosts.HostNumberOfEntries", kFields);
    for (int i = 1; i < kFields; ++i) {
      model_.SetString(base::Sprintf("Device.Hosts.Host.%d.HostName", i), base::Sprintf("host-%05d.example.lan", i));
    }
  }
  base::Result<nusp::Message> Collect(const base::Context&, nusp::PathList) override { return model_; }
  // Writes are refused, which keeps the model the same for all the benchmarks that share it.
  base::Error Set(const base::Context&, std::string_view, const nusp::Value&) override { return nusp::ErrPathUnsupported; }
  base::Error Delete(const base::Context&, nusp::PathList) override { return nusp::ErrPathUnsupported; }

 private:
  nusp::Message model_;
};

// The runtime's way out: what it sends goes through the member engine to its peer for the
// controller, split into pieces of at most MaxNUSPDatagramSize.
class engineTransport : public agent::uspTransport {
 public:
  explicit engineTransport(wgd::PeerPtr hub) : hub_(std::move(hub)) {}
  // A handshake time of zero means none has completed yet, so the runtime sees the server as
  // disconnected until the first one.
  bool IsServerConnected() override { return hub_->lastHandshakeNano.load() != 0; }
  base::Error SendNUSPToServer(std::span<const uint8_t> p) override {
    return hub_->SendNUSPFragmented(p, static_cast<int64_t>(wgd::MaxNUSPDatagramSize));
  }

 private:
  wgd::PeerPtr hub_;
};

// Two engines and a runtime, shared by the tunnel benchmarks. The binds hold a pointer to net, so
// net is declared first: members are destroyed in reverse order, and it has to outlive the binds
// and devices.
struct Setup {
  wgd::testing::MemNet net;
  std::vector<std::shared_ptr<wgd::testing::MemBind>> binds;
  std::shared_ptr<wgd::Device> ctrl, member;
  wgd::PeerPtr toMember, toCtrl;
  std::shared_ptr<agent::uspRuntime> rt;
  std::string stateDir;
  // Guards answered, answerBytes, last and onStream, which the controller's handler uses on engine
  // tasks while the benchmark thread waits. nextID is outside it and belongs to the thread that
  // makes the calls.
  std::mutex mu;
  std::condition_variable cv;
  // Zero means no answer yet; request IDs start at 1, so it cannot match a waiting call.
  uint64_t answered = 0;
  size_t answerBytes = 0;
  nusp::USPAgentResponse last;
  uint64_t nextID = 1;
  // Stream frames the controller receives go here when set (engine tasks).
  std::function<void(const nusp::USPTransferStreamFrame&)> onStream;

  // The order counts: keys before peers, handlers before the engines come up, the endpoint once
  // the member has a port, and the runtime last because its transport needs toCtrl. The closing
  // Get moves the handshake and the first collection out of the timed runs.
  Setup() {
    auto mk = [&](const char* ip) {
      auto bind = std::make_shared<wgd::testing::MemBind>(&net, *base::netip::ParseAddr(ip));
      binds.push_back(bind);
      auto d = wgd::NewDevice(std::make_shared<wgd::testing::MemTUN>(), bind, wgd::Logger{}, nullptr);
      (void)d->SetPrivateKey(*wgd::newPrivateKey());
      return d;
    };
    ctrl = mk("192.0.2.1");
    member = mk("192.0.2.2");
    toMember = *ctrl->NewPeer(member->PublicKey());
    toCtrl = *member->NewPeer(ctrl->PublicKey());
    // A payload is tried as a stream frame first and as an agent response only if that fails; one
    // that is neither is dropped without waking anybody.
    ctrl->nuspHandler = [this](const wgd::PeerPtr&, std::span<const uint8_t> payload) {
      if (auto f = nusp::DecodeUSPTransferStreamFrame(payload); !f.Err) {
        std::function<void(const nusp::USPTransferStreamFrame&)> fn;
        {
          // The callback is copied under the lock and called after it is released, so it can send
          // frames and take its own mutex without holding up Call.
          std::lock_guard l(mu);
          fn = onStream;
        }
        if (fn) fn(f.Frame);
        return;
      }
      auto r = nusp::DecodeUSPAgentResponse(payload);
      if (r.Err) return;
      std::lock_guard l(mu);
      answered = r.Response.ID;
      answerBytes = payload.size();
      last = std::move(r.Response);
      cv.notify_all();
    };
    // Packets that arrive while rt is still empty are dropped; the runtime is created further
    // down, after both engines are up.
    member->nuspHandler = [this](const wgd::PeerPtr& peer, std::span<const uint8_t> payload) {
      if (auto r = rt) r->HandlePeerPacket(peer, payload);
    };
    (void)ctrl->Up();
    (void)member->Up();
    // Only the controller is given an address. The member learns where to reply from the packets
    // it receives, so the controller has to send first, as the warm-up Get does.
    toMember->SetEndpointFromPacket(*binds[0]->ParseEndpoint("192.0.2.2:" + std::to_string(member->ListenPort())));

    char tmpl[] = "/tmp/rdv-bench-agent-XXXXXX";
    stateDir = mkdtemp(tmpl);
    rodiravo::config::Config cfg;
    cfg.DeviceID = "bench";
    cfg.Server.PublicKey = ctrl->PublicKey().Base64();
    agent::RuntimeOptions o;
    o.Backend = std::make_shared<modelBackend>();
    // The lambda keeps its own copy of the path and so does not depend on this object or on the
    // constructor's locals.
    const std::string root = stateDir;
    o.StatePath = [root](const std::string& n) { return root + "/" + n; };
    o.SerialNumber = [] { return base::Result<std::string>(std::string("NORVALE-BENCH")); };
    o.RequestTimeout = 60s;
    o.TransferDir = stateDir + "/transfers";
    rt = *agent::uspRuntime::newUSPRuntime(&cfg, std::make_shared<engineTransport>(toCtrl), "bench", o);
    while (!rt->WarmupDone()) std::this_thread::sleep_for(1ms);
    (void)Get();  // the handshake, and the first copy of everything
  }
  // The runtime is closed before the engines it sends through, and the folder is removed last,
  // once nothing is left to write to it. The error_code form keeps a failed removal from throwing
  // out of the destructor.
  ~Setup() {
    rt->Close();
    rt.reset();
    ctrl->Close();
    member->Close();
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
  }
  // The ID matters only to callers that hand the request straight to the agent; Call replaces it
  // with the next number.
  nusp::USPAgentRequest Request(uint64_t id) {
    nusp::USPAgentRequest r;
    r.ID = id;
    r.Method = nusp::USPAgentMethod::Get;
    r.Paths = {"Device.Hosts."};
    return r;
  }
  bool Get() { return Call(Request(nextID)).has_value(); }
  // Sends one request and blocks until the handler records an answer with the same ID. It gives
  // nullopt when encoding or sending fails, or after 60 seconds. Only the latest answer is kept,
  // so calls have to be made one at a time.
  std::optional<nusp::USPAgentResponse> Call(nusp::USPAgentRequest req) {
    req.ID = nextID++;
    auto frame = nusp::EncodeUSPAgentRequest(req);
    if (!frame || toMember->SendNUSPFragmented(*frame, 1200)) return std::nullopt;
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 60s, [&] { return answered == req.ID; })) return std::nullopt;
    return last;
  }
  bool SendStream(const nusp::USPTransferStreamFrame& f) {
    auto b = nusp::EncodeUSPTransferStreamFrame(f);
    return b && !toMember->SendNUSPFragmented(*b, 1200);
  }
};

Setup* gSetup = nullptr;
// Both hold the time of the last iteration; with one iteration registered for each benchmark, that
// is the whole measurement printed by main.
double gTunnelNs = 0, gEncodeNs = 0;

void BM_NUSPGetTunnel(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!gSetup->Get()) state.SkipWithError("no answer");
    gTunnelNs = static_cast<double>((std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["answer_bytes"] = static_cast<double>(gSetup->answerBytes);
}

void BM_EncodeResponse(benchmark::State& state) {
  // This request goes directly to the agent, so its ID is picked far above those that Call counts
  // up from 1.
  auto req = gSetup->Request(1 << 30);
  auto resp = gSetup->rt->Agent().HandleRequest(base::Background(), req);
  if (!resp) {
    state.SkipWithError("no response");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    nusp::USPAgentResponse copy = *resp;
    // Copying the response copies only the pointer to its message. The message is cloned as well,
    // so that finalizing works on its own data, and the clone is made while the timer is paused to
    // keep it out of the encoding time.
    copy.Message = std::make_shared<nusp::Message>(*resp->Message);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto bytes = nusp::EncodeUSPAgentResponse(nusp::FinalizeAgentResponse(req, std::move(copy)));
    gEncodeNs = static_cast<double>((std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(bytes);
  }
}

// The NUSP agent's part of the road alone (cache copy, subset, Get).
void BM_HandleRequest(benchmark::State& state) {
  auto req = gSetup->Request(1 << 29);
  for (auto _ : state) benchmark::DoNotOptimize(gSetup->rt->Agent().HandleRequest(base::Background(), req));
}

// ---- in-tunnel transfer ----

constexpr size_t kTransferBytes = 8 << 20;
// A ratio of zero means no transfer finished, and main then leaves out the transfer figures.
double gTransferRatio = 0, gTransferRttUs = 0, gTransferMBps = 0;

// Zero stands for no session: no answer, an answer without a transfer, or one with an error text.
// An answer that passes those checks must carry a numeric session_id, since at and stoull throw
// otherwise.
uint64_t sessionOf(const std::optional<nusp::USPAgentResponse>& r) {
  if (!r || !r->Transfer || !r->Error.empty()) return 0;
  return std::stoull(r->Transfer->Metadata.at("session_id"));
}

// An empty source leaves the metadata entry out, as for the upload; the download names the file to
// read. The ID stays unset because Call assigns it.
nusp::USPAgentRequest transferRequest(nusp::USPAgentMethod m, const std::string& source) {
  nusp::USPAgentRequest r;
  r.Method = m;
  nusp::USPTransferRequest t;
  t.Path = "Device.Bench.";
  if (!source.empty()) t.Metadata["source"] = source;
  r.Transfer = t;
  return r;
}

// Median time of a stream frame to the runtime and its answer back: the
// start frame of an open upload, answered by an acknowledgement.
double roundTripNs(Setup& s) {
  // The upload is opened only to have a session that answers start frames; no chunk is ever sent
  // on it. A result of zero tells the caller that no round trip could be measured.
  const uint64_t session = sessionOf(s.Call(transferRequest(nusp::USPAgentMethod::Upload, "")));
  if (session == 0) return 0;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t acks = 0;
  {
    std::lock_guard l(s.mu);
    s.onStream = [&](const nusp::USPTransferStreamFrame& f) {
      // Frames of other sessions and phases are ignored, so the count rises only for
      // acknowledgements of this upload.
      if (f.SessionID != session || f.Phase != nusp::USPTransferStreamPhase::Ack) return;
      std::lock_guard l2(mu);
      ++acks;
      cv.notify_all();
    };
  }
  nusp::USPTransferStreamFrame start;
  start.SessionID = session;
  start.Method = nusp::USPAgentMethod::Upload;
  start.Phase = nusp::USPTransferStreamPhase::Start;
  std::vector<double> ns;
  // Frames go out one at a time, each waiting for its acknowledgement, so no queueing enters the
  // figure. The count is odd to give a true middle value: index 150 has 150 samples on either
  // side.
  for (uint64_t i = 1; i <= 301; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!s.SendStream(start)) break;
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 10s, [&] { return acks >= i; })) break;
    ns.push_back(static_cast<double>((std::chrono::steady_clock::now() - t0).count()));
  }
  // The abort ends the upload session. The hook is then cleared because it refers to locals of
  // this function.
  start.Phase = nusp::USPTransferStreamPhase::Abort;
  (void)s.SendStream(start);
  {
    std::lock_guard l(s.mu);
    s.onStream = nullptr;
  }
  // A failed send or a wait over 10 seconds breaks the loop early, and a short sample is discarded
  // rather than used for a median.
  if (ns.size() < 301) return 0;
  std::nth_element(ns.begin(), ns.begin() + 150, ns.end());
  return ns[150];
}

void BM_TunnelTransfer(benchmark::State& state) {
  Setup& s = *gSetup;
  const std::string source = s.stateDir + "/download.bin";
  {
    std::string body(kTransferBytes, '\0');
    uint32_t seed = 3;
    // A fixed seed gives the same varied bytes on every run. The first step is 3 * 1103515245 +
    // 12345 = 3310558080, whose top byte is 197; later products wrap at 32 bits, which is well
    // defined for unsigned values.
    for (auto& c : body) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    if (base::WriteFile(source, body, 0600)) return state.SkipWithError("write source");
  }
  // Measured before the download starts, so that the transfer's own load does not lengthen the
  // round trip its bound is computed from.
  const double rtt = roundTripNs(s);
  if (rtt <= 0) return state.SkipWithError("no round trip");
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point t0, t1;
    uint64_t received = 0;
    uint32_t expected = 1;
    // Sizes of the chunks that arrived before their turn, by sequence number. The data itself is
    // not kept, as only the byte count is checked.
    std::map<uint32_t, size_t> ahead;
    bool done = false;
    std::atomic<uint64_t> session{0};
    {
      // The hook is installed before the download is requested, because the first stream frames
      // may arrive before the answer to the request is handled.
      std::lock_guard l(s.mu);
      s.onStream = [&](const nusp::USPTransferStreamFrame& f) {
        std::lock_guard l2(mu);
        if (f.Phase == nusp::USPTransferStreamPhase::Start) {
          t0 = std::chrono::steady_clock::now();
        } else if (f.Phase == nusp::USPTransferStreamPhase::Chunk) {
          // Chunks may come out of turn (several hook tasks): keep those ahead.
          if (f.Sequence >= expected) ahead.emplace(f.Sequence, f.Data.size());
          // Takes out the run of chunks that is now in order. With expected at 4 and arrivals 6,
          // 5, 4, the first two are held and the third releases all three, leaving expected at 7;
          // the acknowledgements are 3, 3 and 6. A repeated chunk counts once: it is below
          // expected, or emplace keeps the entry already held.
          for (auto it = ahead.find(expected); it != ahead.end(); it = ahead.find(expected)) {
            received += it->second;
            ahead.erase(it);
            ++expected;
          }
          nusp::USPTransferStreamFrame ack;
          ack.SessionID = f.SessionID;
          ack.RequestID = f.RequestID;
          ack.Method = nusp::USPAgentMethod::Download;
          ack.Phase = nusp::USPTransferStreamPhase::Ack;
          // The acknowledgement is cumulative: it names the last chunk received without a gap, or
          // 0 while chunk 1 is still outstanding, and Offset is the byte total up to there.
          ack.AckSequence = expected - 1;
          ack.Offset = received;
          (void)s.SendStream(ack);
        } else if (f.Phase == nusp::USPTransferStreamPhase::Complete) {
          t1 = std::chrono::steady_clock::now();
          done = true;
          cv.notify_all();
        }
      };
    }
    session = sessionOf(s.Call(transferRequest(nusp::USPAgentMethod::Download, source)));
    std::unique_lock l(mu);
    // Without a session the wait is skipped, so a refused download fails at once instead of after
    // 300 seconds.
    const bool ok = session != 0 && cv.wait_for(l, 300s, [&] { return done; });
    // Released before s.mu is taken, so this thread does not hold both mutexes together.
    l.unlock();
    {
      std::lock_guard l3(s.mu);
      s.onStream = nullptr;
    }
    if (!ok || received != kTransferBytes) return state.SkipWithError("download incomplete");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    gTransferMBps = static_cast<double>(received) / secs / 1e6;
    gTransferRttUs = rtt / 1e3;
    // For a round trip of 100 us the bound is 8960 bytes / 0.0001 s = 89.6 MB/s; a download at
    // 67.2 MB/s would then give 0.75.
    gTransferRatio = (static_cast<double>(received) / secs) / (8.0 * 1120.0 / (rtt / 1e9));
  }
  state.counters["rtt_us"] = gTransferRttUs;
  state.counters["MBps"] = gTransferMBps;
}

// The settings here become part of the benchmark names, such as "/iterations:1/real_time", which
// main uses to look up the ratios; change them together.
BENCHMARK(BM_TunnelTransfer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandleRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NUSPGetTunnel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeResponse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- local control API ----

class apiStandIn : public rodiravo::agent::APIBackend {
 public:
  rodiravo::config::Config ConfigSnapshot() override { return cfg; }
  bool IsRunning() override { return true; }
  bool DeviceRunning() override { return false; }
  std::string PublicKey() override { return "k"; }
  rodiravo::base::Result<std::pair<uint64_t, uint64_t>> TransferStats() override {
    return std::pair<uint64_t, uint64_t>{0, 0};
  }
  std::optional<std::vector<rodiravo::device::PeerInfo>> Peers() override { return std::nullopt; }
  // Connect and Disconnect succeed without doing anything, so the POST's time is that of the API
  // server and not of a tunnel action.
  rodiravo::base::Error Connect() override { return {}; }
  rodiravo::base::Error Disconnect() override { return {}; }
  rodiravo::base::Error SetLocalAccess(bool) override { return {}; }
  std::shared_ptr<rodiravo::agent::ExitController> Exit() override { return nullptr; }
  rodiravo::config::Config cfg;
};

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ok becomes true only at the very end. Each early return leaves it false, and the destructor
// releases whatever was opened by then, with -1 marking descriptors that never were.
struct apiSetup {
  bool ok = false;
  std::unique_ptr<rodiravo::agent::APIServer> server;
  std::vector<int> idle;
  int listener = -1;
  int conn = -1;
  std::string dir;

  apiSetup() {
    // unshare moves only the calling thread, and threads it starts later inherit the namespace.
    // The server therefore has to be started after this, and the connections made from this same
    // thread, or they would not meet on the same loopback.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    // A new namespace starts with its loopback down. The flags are read first so that IFF_UP is
    // added to them rather than replacing them.
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    ::close(s);
    if (!up) return;
    // Both ends of the 5,000 connections live in this process, which takes 10,000 descriptors
    // before the server's own are counted.
    rlimit rl{20000, 20000};
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
    char tmpl[] = "/tmp/rdv-bench-api-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    rodiravo::base::Setenv("TMPDIR", dir);  // the port file stays in the bench's folder
    rodiravo::base::Unsetenv("NRV_IPC_PORT");
    server = rodiravo::agent::APIServer::NewAPIServer(std::make_shared<apiStandIn>());
    (void)server->Start();
    if (server->Port() == 0) return;
    // 5,000 idle loopback connections to a listener of their own.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9500);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 8192) != 0) return;
    // Each connection is accepted before the next is dialled, so the backlog never fills. Both
    // ends go into idle, which keeps them open until the destructor.
    for (int i = 0; i < 5000; ++i) {
      int c = dialLoopback(9500);
      if (c < 0) return;
      idle.push_back(c);
      int a = ::accept(listener, nullptr, nullptr);
      if (a < 0) return;
      idle.push_back(a);
    }
    conn = dialLoopback(server->Port());
    ok = conn >= 0;
  }
  ~apiSetup() {
    if (conn >= 0) ::close(conn);
    for (int fd : idle) ::close(fd);
    if (listener >= 0) ::close(listener);
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // One request on the kept-alive connection; false when the reply is not the expected status.
  bool roundTrip(const std::string& req, int wantStatus) {
    if (::send(conn, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    char buf[8192];
    size_t need = std::string::npos;
    // need stays npos until the blank line after the headers is seen. If that line starts at byte
    // 120 and Content-Length is 35, the reply is complete at 120 + 4 + 35 = 159 bytes; without the
    // header the body counts as empty. Reading the full reply leaves the connection ready for the
    // next request.
    while (need == std::string::npos || got.size() < need) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      if (need == std::string::npos) {
        size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = got.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
        need = end + 4 + len;
      }
    }
    // In "HTTP/1.1 200" the status code is the three characters from index 9, hence the minimum of
    // 12.
    return got.size() >= 12 && std::atoi(got.substr(9, 3).c_str()) == wantStatus;
  }
};

// Built on first use, so the move to another namespace and the thousands of sockets come only when
// an API benchmark runs.
apiSetup& apiBench() {
  static apiSetup s;
  return s;
}

void runAPI(benchmark::State& state, const std::string& method, const std::string& path, const std::string& extra) {
  auto& s = apiBench();
  if (!s.ok) {
    state.SkipWithError("needs root (network namespace) and 10,000 sockets");
    return;
  }
  // The text is built once, outside the timed loop. Every line in extra must bring its own line
  // end, because the blank line that closes the headers follows directly.
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server->Port()) +
                          "\r\n" + extra + "\r\n";
  for (auto _ : state) {
    if (!s.roundTrip(req, 200)) {
      state.SkipWithError("request failed");
      return;
    }
  }
}

void BM_APIStatusGet(benchmark::State& state) { runAPI(state, "GET", "/api/status", ""); }
void BM_APIGuardedPost(benchmark::State& state) {
  runAPI(state, "POST", "/api/disconnect", "X-Norvale-Control: 1\r\n");
}
BENCHMARK(BM_APIStatusGet)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_APIGuardedPost)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  gSetup = &setup;
  // The names must match the registered ones to the letter, including the suffixes for iterations,
  // minimum time and real time.
  rodiravo::bench::RunWithRatios({{"nusp_get_tunnel_vs_encode", "BM_EncodeResponse/iterations:1/real_time", "BM_NUSPGetTunnel/iterations:1/real_time", 3},
                                  {"api_guarded_vs_open", "BM_APIStatusGet/min_time:1.000/real_time", "BM_APIGuardedPost/min_time:1.000/real_time", 3}}, [] {
    std::printf("ms nusp_get_tunnel %.2f\nms nusp_encode_response %.2f\n", gTunnelNs / 1e6, gEncodeNs / 1e6);
    if (gTransferRatio > 0) {
      std::printf("us tunnel_transfer_rtt %.1f\nMBps tunnel_transfer %.2f\nratio tunnel_transfer_vs_window_bound %.3f\n",
                  gTransferRttUs, gTransferMBps, gTransferRatio);
    }
  });
  gSetup = nullptr;
  benchmark::Shutdown();
  return 0;
}
