// The OLT firmware upgrade against the web client's 8 s limit per exchange:
// a 64 MiB image to a fake OLT on loopback that reads it at 100 Mbit/s, a
// management port's rate, and answers once it has it all. Prints the
// upload's time and, as a ratio, the limit over it (above 1: it fits).
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "internal/nusp/fiberolt/client.hpp"
#include "internal/nusp/fiberolt/control.hpp"

namespace {

using namespace rodiravo;
using namespace std::chrono_literals;

// 64 MiB is 67,108,864 bytes or 536,870,912 bits, which takes about 5.37 s at the rate below.
// Against the 8 s limit the ratio can therefore not exceed about 1.49.
constexpr size_t kImage = 64u << 20;
constexpr double kBitsPerSecond = 100e6;

// Reads the request bodies of /cgi-bin/upgrade at the given rate.
class pacedOLT {
 public:
  pacedOLT() {
    // Any login succeeds, so the client can go on to the upload.
    srv_.Post("/login/Auth", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"errCode":"success"})", "application/json");
    });
    srv_.Post("/cgi-bin/upgrade", [this](const httplib::Request&, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
      const auto t0 = std::chrono::steady_clock::now();
      size_t got = 0;
      reader([](const httplib::MultipartFormData&) { return true; },
             [&](const char*, size_t n) {
               got += n;
               // Sleeps until a time counted from t0, not for a time per chunk, so late wake-ups
               // do not add up. After 1 MiB the target is 8,388,608 / 100e6 s, about 84 ms after
               // t0.
               std::this_thread::sleep_until(
                   t0 + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(got) * 8 / kBitsPerSecond * 1e9)));
               return true;
             });
      // Stored before the answer is sent, so the count is in place once the client's call returns.
      received_ = got;
      res.set_content("{}", "application/json");
    });
    // The port is bound before the thread starts, so url() is valid once the constructor ends.
    // Waiting for is_running keeps the first request from arriving before the server listens.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~pacedOLT() {
    // stop() makes listen_after_bind return; joining first would wait forever, and destroying a
    // joinable thread ends the program.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t received() const { return received_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because a server thread writes it and the benchmark's thread reads it.
  std::atomic<size_t> received_{0};
};

// Carries the last upload's time to main. It stays 0 if the benchmark is filtered out or its
// folder cannot be made, and then no ratio is printed.
double lastSeconds = 0;

void BM_OLTUpgrade64MiBAt100Mbit(benchmark::State& state) {
  std::error_code ec;
  // The process id keeps runs side by side out of each other's folder. One error code serves both
  // calls, and the second runs only if the first succeeded.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(ec) / ("rodiravo-bench-olt-" + std::to_string(::getpid()));
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (ec) {
    state.SkipWithError(("no folder for the image: " + ec.message()).c_str());
    return;
  }
  {
    // The enclosing block closes the file, and so flushes all 64 blocks of 1 MiB, before the
    // upload reads it.
    std::ofstream out(dir / "fw.bin", std::ios::binary);
    const std::string block(1 << 20, '\x5a');
    for (size_t i = 0; i < kImage / block.size(); ++i) out << block;
  }
  pacedOLT olt;
  nusp::fiberolt::Client c(olt.url(), "ops", "pw");
  nusp::Message in;
  in.SetString("FileName", "fw.bin");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    base::Error e = nusp::fiberolt::OperateUpgrade(base::Background(), c, &in, dir.string());
    lastSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (e) state.SkipWithError(e.Text().c_str());
    state.counters["seconds"] = lastSeconds;
    state.counters["received_MiB"] = static_cast<double>(olt.received()) / (1 << 20);
  }
  std::filesystem::remove_all(dir, ec);
}
// One upload takes seconds, so a single iteration is enough. Real time is used because the waiting
// happens mostly in sleeps, which CPU time would not show.
BENCHMARK(BM_OLTUpgrade64MiBAt100Mbit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (lastSeconds > 0) {
    const double limit = std::chrono::duration<double>(nusp::fiberolt::kHTTPTimeout).count();
    std::printf("ratio olt_upgrade_64mib_100mbit_limit_headroom %.3f\n", limit / lastSeconds);
  }
  return 0;
}
