// Self-update download: a 64 MiB signed release fetched, shown as progress
// and verified (signature over its SHA-256) against a plain streaming
// download of the same archive from a loopback server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/ratio_reporter.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/http_client.hpp"
#include "internal/update/manager.hpp"
#include "internal/update/signature.hpp"

namespace {

using namespace rodiravo;

// Compares fetching and verifying a signed release through update::Manager with merely streaming
// the same archive to a file. Channel makes the archive, signs it with a key pair of its own and
// serves archive and signature over loopback from a background thread. channel() does this once,
// on first use and ahead of the timed loops, and both benchmarks share the result. main then
// relates the two times.
struct Channel {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::string archive, sig, key, dir;
  Channel() {
    // Must come before the other sodium calls. It returns 1 when the library is already set up, so
    // only a negative value is a failure.
    if (sodium_init() < 0) std::abort();
    archive.resize(64u << 20);
    // Random bytes, 67108864 of them, do not compress, so the archive's size is also its size on
    // the wire.
    randombytes_buf(archive.data(), archive.size());
    uint8_t pk[32], sk[64], d[32], s[64];
    crypto_sign_keypair(pk, sk);
    crypto_hash_sha256(d, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
    // The signature covers a message made of version, platform and hex digest, not the archive
    // itself. Version and platform must match what BM_SignedUpdateDownload hands to the manager.
    std::string msg = update::releaseSignedMessage("v9.0.0", "linux-amd64", base::HexEncode(base::ByteView(d, 32)));
    // The length output may be null because a detached signature is always 64 bytes.
    crypto_sign_detached(s, nullptr, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sk);
    sig = base::Base64Encode(base::ByteView(s, 64));
    key = base::Base64Encode(base::ByteView(pk, 32));
    // The route is a regular expression matched against the whole path, so it does not also catch
    // the .sig request. The query string takes no part in the match.
    srv.Get(R"(/ch/v9.0.0/rodiravo-linux-amd64\.tar\.gz)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(archive.size(), "application/octet-stream",
                               [this](size_t off, size_t len, httplib::DataSink& sink) {
                                 // Hands out at most 1 MiB per call straight from the archive; the
                                 // library asks again with a higher offset.
                                 return sink.write(archive.data() + off, std::min<size_t>(len, 1 << 20));
                               });
    });
    srv.Get(R"(/ch/v9.0.0/rodiravo-linux-amd64\.tar\.gz\.sig)",
            [this](const httplib::Request&, httplib::Response& res) { res.set_content(sig, "text/plain"); });
    // Binding before the thread starts means the port is known here and base() can use it.
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dir = std::filesystem::temp_directory_path() / ("bench-update-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  ~Channel() {
    // Lets listen_after_bind return, so the join can finish.
    srv.stop();
    th.join();
    std::filesystem::remove_all(dir);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/ch"; }
};

Channel& channel() {
  static Channel c;
  return c;
}

void BM_PlainStreamingDownload(benchmark::State& state) {
  auto& ch = channel();
  base::HttpClient client;
  std::string path = ch.dir + "/plain";
  for (auto _ : state) {
    // Truncated each time, so every iteration writes the file from empty.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::HttpStream s;
    s.sink = [fd](std::string_view c) {
      (void)!::write(fd, c.data(), c.size());
      return base::Error{};
    };
    auto r = client.Stream(base::Background(), {"GET", ch.base() + "/v9.0.0/rodiravo-linux-amd64.tar.gz?v=v9.0.0", {}, ""}, s);
    ::close(fd);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ch.archive.size()));
}

void BM_SignedUpdateDownload(benchmark::State& state) {
  auto& ch = channel();
  update::Manager m;
  m.httpClient = std::make_shared<base::HttpClient>();
  m.baseURL = ch.base();
  m.ShowProgress = true;
  size_t shown = 0;
  // Only adds up the text's length: producing the progress output is timed, a terminal's speed is
  // not.
  m.Hooks.Progress = [&](std::string_view s) { shown += s.size(); };
  m.Hooks.Platform = "linux-amd64";
  m.Hooks.ReleaseKey = ch.key;
  std::string path = ch.dir + "/pkg.tar.gz";
  for (auto _ : state) {
    std::string digest;
    auto err = m.downloadRelease(base::Background(), "v9.0.0", path, &digest);
    // Verification runs only after a successful download and takes the digest that downloadRelease
    // filled in.
    if (!err) err = m.verifyRelease(base::Background(), "v9.0.0", path, digest);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  benchmark::DoNotOptimize(shown);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ch.archive.size()));
}

// MinTime(2) adds "/min_time:2.000" to the name, so changing the value means changing the names in
// main too.
BENCHMARK(BM_PlainStreamingDownload)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SignedUpdateDownload)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios(
      {{"update_download_vs_plain", "BM_PlainStreamingDownload/min_time:2.000", "BM_SignedUpdateDownload/min_time:2.000"}});
  return 0;
}
