// The NUSP runtime end to end: a controller's Get of a 50,000-field cached
// data model, from the request leaving the controller's engine to the whole
// answer reassembled there, over two in-process engines on the in-memory
// bind. The reference is encoding the same answer alone.
//   ratio nusp_get_tunnel_vs_encode = encode time / end-to-end time
// The local control API on loopback (in a network namespace of its own):
// guarded POSTs, with the caller identified through the kernel, against
// open status GETs, while 5,000 idle loopback connections exist elsewhere
// on the machine (the sockets the caller lookup must not scan).
//   ratio api_guarded_vs_open = status GET time / guarded POST time
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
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
#include "internal/agent/runtime.hpp"
#include "internal/base/format.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_result.hpp"

namespace {

namespace wgd = rodiravo::wg::device;
namespace agent = rodiravo::agent;
namespace base = rodiravo::base;
namespace nusp = rodiravo::nusp;
using namespace std::chrono_literals;

constexpr int kFields = 50000;

class modelBackend : public nusp::DataBackend {
 public:
  modelBackend() {
    model_.SetUint("Device.Hosts.HostNumberOfEntries", kFields);
    for (int i = 1; i < kFields; ++i) {
      model_.SetString(base::Sprintf("Device.Hosts.Host.%d.HostName", i), base::Sprintf("host-%05d.example.lan", i));
    }
  }
  base::Result<nusp::Message> Collect(const base::Context&, nusp::PathList) override { return model_; }
  base::Error Set(const base::Context&, std::string_view, const nusp::Value&) override { return nusp::ErrPathUnsupported; }
  base::Error Delete(const base::Context&, nusp::PathList) override { return nusp::ErrPathUnsupported; }

 private:
  nusp::Message model_;
};

class engineTransport : public agent::uspTransport {
 public:
  explicit engineTransport(wgd::PeerPtr hub) : hub_(std::move(hub)) {}
  bool IsServerConnected() override { return hub_->lastHandshakeNano.load() != 0; }
  base::Error SendNUSPToServer(std::span<const uint8_t> p) override {
    return hub_->SendNUSPFragmented(p, static_cast<int64_t>(wgd::MaxNUSPDatagramSize));
  }

 private:
  wgd::PeerPtr hub_;
};

struct Setup {
  wgd::testing::MemNet net;
  std::vector<std::shared_ptr<wgd::testing::MemBind>> binds;
  std::shared_ptr<wgd::Device> ctrl, member;
  wgd::PeerPtr toMember, toCtrl;
  std::shared_ptr<agent::uspRuntime> rt;
  std::string stateDir;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t answered = 0;
  size_t answerBytes = 0;
  uint64_t nextID = 1;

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
    ctrl->nuspHandler = [this](const wgd::PeerPtr&, std::span<const uint8_t> payload) {
      auto r = nusp::DecodeUSPAgentResponse(payload);
      if (r.Err) return;
      std::lock_guard l(mu);
      answered = r.Response.ID;
      answerBytes = payload.size();
      cv.notify_all();
    };
    member->nuspHandler = [this](const wgd::PeerPtr& peer, std::span<const uint8_t> payload) {
      if (auto r = rt) r->HandlePeerPacket(peer, payload);
    };
    (void)ctrl->Up();
    (void)member->Up();
    toMember->SetEndpointFromPacket(*binds[0]->ParseEndpoint("192.0.2.2:" + std::to_string(member->ListenPort())));

    char tmpl[] = "/tmp/rdv-bench-agent-XXXXXX";
    stateDir = mkdtemp(tmpl);
    rodiravo::config::Config cfg;
    cfg.DeviceID = "bench";
    cfg.Server.PublicKey = ctrl->PublicKey().Base64();
    agent::RuntimeOptions o;
    o.Backend = std::make_shared<modelBackend>();
    const std::string root = stateDir;
    o.StatePath = [root](const std::string& n) { return root + "/" + n; };
    o.SerialNumber = [] { return base::Result<std::string>(std::string("NORVALE-BENCH")); };
    o.RequestTimeout = 60s;
    rt = *agent::uspRuntime::newUSPRuntime(&cfg, std::make_shared<engineTransport>(toCtrl), "bench", o);
    while (!rt->WarmupDone()) std::this_thread::sleep_for(1ms);
    (void)Get();  // the handshake, and the first copy of everything
  }
  ~Setup() {
    rt->Close();
    rt.reset();
    ctrl->Close();
    member->Close();
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
  }
  nusp::USPAgentRequest Request(uint64_t id) {
    nusp::USPAgentRequest r;
    r.ID = id;
    r.Method = nusp::USPAgentMethod::Get;
    r.Paths = {"Device.Hosts."};
    return r;
  }
  bool Get() {
    const uint64_t id = nextID++;
    auto frame = nusp::EncodeUSPAgentRequest(Request(id));
    if (!frame || toMember->SendNUSPFragmented(*frame, 1200)) return false;
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return answered == id; });
  }
};

Setup* gSetup = nullptr;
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
  auto req = gSetup->Request(1 << 30);
  auto resp = gSetup->rt->Agent().HandleRequest(base::Background(), req);
  if (!resp) {
    state.SkipWithError("no response");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    nusp::USPAgentResponse copy = *resp;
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
  rodiravo::base::Error Connect() override { return {}; }
  rodiravo::base::Error Disconnect() override { return {}; }
  rodiravo::base::Error SetLocalAccess(bool) override { return {}; }
  std::shared_ptr<rodiravo::agent::ExitController> Exit() override { return nullptr; }
  rodiravo::config::Config cfg;
};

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

struct apiSetup {
  bool ok = false;
  std::unique_ptr<rodiravo::agent::APIServer> server;
  std::vector<int> idle;
  int listener = -1;
  int conn = -1;
  std::string dir;

  apiSetup() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    ::close(s);
    if (!up) return;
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
    return got.size() >= 12 && std::atoi(got.substr(9, 3).c_str()) == wantStatus;
  }
};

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
  rodiravo::bench::RunWithRatios({{"nusp_get_tunnel_vs_encode", "BM_EncodeResponse/iterations:1/real_time", "BM_NUSPGetTunnel/iterations:1/real_time", 3},
                                  {"api_guarded_vs_open", "BM_APIStatusGet/min_time:1.000/real_time", "BM_APIGuardedPost/min_time:1.000/real_time", 3}}, [] {
    std::printf("ms nusp_get_tunnel %.2f\nms nusp_encode_response %.2f\n", gTunnelNs / 1e6, gEncodeNs / 1e6);
  });
  gSetup = nullptr;
  benchmark::Shutdown();
  return 0;
}
