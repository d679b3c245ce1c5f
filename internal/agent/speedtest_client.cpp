/*
 * Runs one internet speed test over HTTP and turns it into a networkSpeedResult. runSpeedTestWith
 * drives the steps in order: fetch and parse the server list, pick the best entry, then time small
 * requests, downloads and uploads against it. A single speedTestServer copy passes through the
 * three measuring steps, each filling its own numbers, and speedResultFromServer converts them at
 * the end. Both transfer tests share the workers helper, which repeats a request on several
 * threads until it is stopped. The first failing step ends the run, its error wrapped with the
 * step's name.
 */
#include "internal/agent/speedtest_client.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {
namespace {

using Steady = std::chrono::steady_clock;
constexpr const char* kDefaultServersURL =
    "https://www.speedtest.net/api/js/servers?engine=js&https_functional=true&limit=10";
constexpr const char* kUserAgent = "rodiravo-network-capacity/1";
// Counts kept entries only; skipped ones do not use up the limit.
constexpr size_t kMaxServers = 1000;

// The endpoint beside the upload URL ("…/upload.php" -> "…/<name>").
std::string beside(const std::string& url, std::string_view name) {
  std::string base = url.substr(0, url.find('?'));
  auto slash = base.rfind('/');
  if (slash == std::string::npos || slash < base.find("://") + 3) return base + "/" + std::string(name);
  return base.substr(0, slash + 1) + std::string(name);
}

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Accepts an id given as 4711 as well as "4711". Null counts as readable and leaves out unchanged;
// other types return false, which makes the parser drop the entry.
template <class J>
bool readText(const J& v, std::string& out) {
  if (v.is_string()) {
    out = v.template get<std::string>();
    return true;
  }
  if (v.is_number_integer()) {
    out = std::to_string(v.template get<int64_t>());
    return true;
  }
  return v.is_null();
}

// Runs work on n threads until stop() says so or the context ends; the
// first error that is not our own stop is kept.
class workers {
 public:
  workers(const base::Context& ctx, int n, std::function<base::Error(const base::Context&, int)> work)
      : work_(std::move(work)) {
    // The derived context lets Stop end the workers without ending the caller's context, while a
    // cancelled caller still ends them. It is set before the first thread starts, since the
    // threads read it.
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        while (!ctx_.IsDone()) {
          base::Error err = work_(ctx_, i);
          // An error seen after the context is done is normally just the aborted request, so it is
          // dropped. An earlier one is stored and cancels the other workers too.
          if (err && !ctx_.IsDone()) {
            std::lock_guard l(mu_);
            if (!err_) err_ = err;
            cancel_();
          }
        }
      });
    }
  }
  // The join has to happen here: mu_ and err_ are declared after threads_ and would otherwise be
  // destroyed while threads still use them.
  ~workers() { Stop(); }
  void Stop() {
    cancel_();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Call it after Stop to get the final answer; before that a worker may still store an error.
  base::Error Err() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  std::function<base::Error(const base::Context&, int)> work_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::jthread> threads_;
  std::mutex mu_;
  base::Error err_;
};

}  // namespace

std::string speedTestServersURL() {
  // A variable holding only blanks counts as unset.
  std::string v(base::TrimSpace(base::Getenv("NORVALE_SPEEDTEST_SERVERS_URL")));
  return v.empty() ? kDefaultServersURL : v;
}

base::Result<std::vector<speedTestServer>> parseSpeedTestServers(std::string_view body) {
  auto j = base::ParseJSON(body, 8);
  if (!j) return j.error();
  if (!j->is_array()) return base::Error::New("server list is not a JSON array");
  std::vector<speedTestServer> out;
  for (const auto& e : *j) {
    if (out.size() >= kMaxServers) break;
    if (!e.is_object()) continue;
    speedTestServer s;
    bool ok = true;
    // The loop ends at the first unreadable text field, and the entry is then skipped. Unknown
    // keys are ignored, and a distance that is not a number leaves the -1 default.
    for (auto it = e.begin(); it != e.end() && ok; ++it) {
      const auto& k = it.key();
      const auto& v = it.value();
      if (k == "id") ok = readText(v, s.ID);
      else if (k == "name") ok = readText(v, s.Name);
      else if (k == "sponsor") ok = readText(v, s.Sponsor);
      else if (k == "url") ok = readText(v, s.URL);
      else if (k == "distance" && v.is_number()) s.Distance = v.get<double>();
    }
    if (!ok) continue;
    if (!base::HasPrefix(s.URL, "http://") && !base::HasPrefix(s.URL, "https://")) continue;
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<speedTestServer>> speedTestClient::FetchServers(const base::Context& ctx) const {
  std::string url = o_.ServersURL.empty() ? speedTestServersURL() : o_.ServersURL;
  auto r = o_.HTTP->Do(ctx, {"GET", url, {}, ""});
  if (!r) return r.error();
  if (r->status != 200) return base::Errorf("server list: unexpected status %d", r->status);
  auto list = parseSpeedTestServers(r->body);
  if (!list) return list.error();
  // Also reached when the array had entries but the parser kept none of them.
  if (list->empty()) return base::Error::New("server list is empty");
  return list;
}

base::Result<std::vector<speedTestServer>> speedTestClient::FindServer(
    const std::vector<speedTestServer>& list, const std::vector<std::string>& preferredIDs) const {
  std::vector<speedTestServer> out = list;
  // The rank is the position in preferredIDs, or its size when absent: with {"7", "3"}, server "3"
  // gets 1 and an unlisted one 2. With no preferences all ranks are 0 and distance decides.
  auto rank = [&](const speedTestServer& s) {
    auto it = std::find(preferredIDs.begin(), preferredIDs.end(), s.ID);
    return it == preferredIDs.end() ? preferredIDs.size() : static_cast<size_t>(it - preferredIDs.begin());
  };
  std::stable_sort(out.begin(), out.end(), [&](const speedTestServer& a, const speedTestServer& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    // Unknown (negative) distances become infinity and sort last; the stable sort keeps their list
    // order.
    double da = a.Distance < 0 ? INFINITY : a.Distance, db = b.Distance < 0 ? INFINITY : b.Distance;
    return da < db;
  });
  if (out.empty()) return base::Error::New("no servers available");
  return out;
}

base::Error speedTestClient::PingTest(const base::Context& ctx, speedTestServer& s) const {
  std::string url = beside(s.URL, "latency.txt");
  std::vector<double> ms;
  // At least one request is made, so the division by ms.size() below never sees zero.
  for (int i = 0; i < std::max(1, o_.PingCount); ++i) {
    auto start = Steady::now();
    auto r = o_.HTTP->Do(ctx, {"GET", base::Sprintf("%s?x=%d", url, base::RandomU64() % 1000000000), {}, ""});
    if (!r) return r.error();
    if (r->status != 200) return base::Errorf("latency: unexpected status %d", r->status);
    ms.push_back(seconds(Steady::now() - start) * 1000.0);
  }
  double sum = 0, jit = 0;
  // Latency is the mean, jitter the mean change between neighbouring samples: 10, 14 and 12 ms
  // give 12 ms and (4 + 2) / 2 = 3 ms.
  for (size_t i = 0; i < ms.size(); ++i) {
    sum += ms[i];
    if (i > 0) jit += std::fabs(ms[i] - ms[i - 1]);
  }
  s.LatencyMS = sum / static_cast<double>(ms.size());
  s.JitterMS = ms.size() > 1 ? jit / static_cast<double>(ms.size() - 1) : 0;
  return {};
}

base::Error speedTestClient::DownloadTest(const base::Context& ctx, speedTestServer& s) const {
  std::string url = beside(s.URL, "random4000x4000.jpg");
  std::atomic<uint64_t> received{0};
  auto work = [&](const base::Context& c, int) -> base::Error {
    base::HttpStream st;
    st.timeout = o_.HTTP->Options().timeout;
    base::Error status;
    st.on_reply = [&](const base::HttpResponse& h) -> base::Error {
      // The status error is kept aside as well as returned, so the worker reports this text
      // whatever error Stream itself ends with.
      if (h.status != 200) return status = base::Errorf("download: unexpected status %d", h.status);
      return {};
    };
    st.sink = [&](std::string_view chunk) -> base::Error {
      // Relaxed order is enough: the counter guards no other data.
      received.fetch_add(chunk.size(), std::memory_order_relaxed);
      return {};
    };
    auto r = o_.HTTP->Stream(c, {"GET", base::Sprintf("%s?x=%d", url, base::RandomU64() % 1000000000), {}, ""}, st);
    return status ? status : r.error();
  };
  // The first fifth warms the connections up; the rest is measured.
  auto warm = o_.TestDuration / 5;
  // Declared after received, url and work, so on an early return its destructor joins the threads
  // before the variables they refer to go away.
  workers w(ctx, o_.Connections, work);
  if (auto err = base::SleepFor(ctx, warm)) return err;
  uint64_t b0 = received.load();
  auto t0 = Steady::now();
  (void)base::SleepFor(ctx, o_.TestDuration - warm);
  // Counter and clock are read before Stop, so the time spent joining threads does not lower the
  // rate. With the default 10 s the window is the last 8 s; 40,000,000 bytes in it make 5,000,000
  // bytes per second.
  uint64_t b1 = received.load();
  auto t1 = Steady::now();
  w.Stop();
  // The caller's cancellation is checked first, so it is reported as itself.
  if (auto err = ctx.Err()) return err;
  if (auto err = w.Err()) return err;
  s.DLSpeed = static_cast<double>(b1 - b0) / seconds(t1 - t0);
  return {};
}

base::Error speedTestClient::UploadTest(const base::Context& ctx, speedTestServer& s) const {
  // Counted by completed requests: a request is complete once the server
  // read it, so the time between a connection's first and last completion
  // covers exactly the bytes of the requests after the first.
  struct perConn {
    std::mutex mu;
    int completed = 0;
    uint64_t bytesAfterFirst = 0;
    Steady::time_point first{}, last{};
  };
  // Sized once and never grown, because a mutex cannot be moved. Worker i uses only conns[i].
  std::vector<perConn> conns(static_cast<size_t>(o_.Connections));
  const size_t size = o_.UploadRequestBytes;
  static const std::string filler = [] {
    std::string f(64 * 1024, '\0');
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>('a' + i % 26);
    return f;
  }();
  auto work = [&](const base::Context& c, int i) -> base::Error {
    base::HttpStream st;
    st.timeout = o_.HTTP->Options().timeout;
    size_t left = size;
    // Hands out at most one filler block per call and 0 once left is used up; a 256 KiB body takes
    // at least four calls.
    st.source = [&](char* buf, size_t len) -> base::Result<size_t> {
      size_t n = std::min({len, left, filler.size()});
      std::memcpy(buf, filler.data(), n);
      left -= n;
      return n;
    };
    st.source_size = static_cast<int64_t>(size);
    // The source counts left down once and cannot rewind, so a followed redirect would have no
    // body to send again.
    st.max_redirects = 0;
    auto r = o_.HTTP->Stream(c, {"POST", s.URL, {{"Content-Type", "application/octet-stream"}}, ""}, st);
    if (!r) return r.error();
    if (r->status != 200) return base::Errorf("upload: unexpected status %d", r->status);
    auto now = Steady::now();
    perConn& pc = conns[static_cast<size_t>(i)];
    std::lock_guard l(pc.mu);
    // The first completion only starts the clock. Completions of 262144-byte requests at 1.0, 1.5
    // and 2.0 s count 524288 bytes over 1.0 s.
    if (pc.completed++ == 0) {
      pc.first = now;
    } else {
      pc.bytesAfterFirst += size;
      pc.last = now;
    }
    return {};
  };
  {
    workers w(ctx, o_.Connections, work);
    (void)base::SleepFor(ctx, o_.TestDuration);
    w.Stop();
    if (auto err = ctx.Err()) return err;
    if (auto err = w.Err()) return err;
  }
  double rate = 0;
  for (auto& pc : conns) {
    // The threads are joined by now, so no lock is needed. Connections run side by side, so their
    // rates add up; one with fewer than two completions has no interval and adds nothing.
    if (pc.completed >= 2 && pc.last > pc.first) rate += static_cast<double>(pc.bytesAfterFirst) / seconds(pc.last - pc.first);
  }
  s.ULSpeed = rate;
  return {};
}

base::Result<networkSpeedResult> runSpeedTestWith(const base::Context& ctx, const speedTestClient& c) {
  auto list = c.FetchServers(ctx);
  if (!list) return base::Errorf("discover %s servers: %w", publicSpeedTestSource, list.error());
  auto chosen = c.FindServer(*list, {});
  if (!chosen) return base::Errorf("select %s server: %w", publicSpeedTestSource, chosen.error());
  if (chosen->empty()) return base::Errorf("select %s server: %w", publicSpeedTestSource, base::Error::New("no servers available"));
  speedTestServer s = chosen->front();
  if (auto err = c.PingTest(ctx, s)) return base::Errorf("measure latency: %w", err);
  if (auto err = c.DownloadTest(ctx, s)) return base::Errorf("measure download: %w", err);
  if (auto err = c.UploadTest(ctx, s)) return base::Errorf("measure upload: %w", err);
  // Written as a negated comparison so that NaN is rejected along with zero, as when no connection
  // completed two uploads.
  if (!(s.DLSpeed > 0) || !(s.ULSpeed > 0)) {
    return base::Error::New("public speed test returned an empty throughput result");
  }
  return speedResultFromServer(s);
}

networkSpeedResult speedResultFromServer(const speedTestServer& s) {
  // Converting a negative double to an unsigned integer is undefined, hence the test before the
  // cast.
  auto ms = [](double v) -> uint64_t { return v > 0 ? static_cast<uint64_t>(v) : 0; };
  networkSpeedResult r;
  // Bytes to bits: 5,000,000 bytes per second become 40,000,000.
  r.DownloadBPS = static_cast<uint64_t>(s.DLSpeed * 8);
  r.UploadBPS = static_cast<uint64_t>(s.ULSpeed * 8);
  r.LatencyMS = ms(s.LatencyMS);
  r.JitterMS = ms(s.JitterMS);
  r.ServerID = std::string(base::TrimSpace(s.ID));
  r.ServerName = std::string(base::TrimSpace(s.Name));
  r.ServerSponsor = std::string(base::TrimSpace(s.Sponsor));
  r.ObservedAt = base::TimePoint(std::chrono::system_clock::now().time_since_epoch());
  return r;
}

base::Result<networkSpeedResult> runPublicSpeedTest(const base::Context& ctx) {
  base::HttpClientOptions ho;
  // The transfer tests copy this timeout into each stream through Options(). Settings not named
  // here keep the defaults of speedTestClientOptions.
  ho.timeout = std::chrono::seconds(180);
  ho.user_agent = kUserAgent;
  speedTestClientOptions o;
  o.HTTP = std::make_shared<base::HttpClient>(ho);
  o.Connections = 4;
  return runSpeedTestWith(ctx, speedTestClient(o));
}

}  // namespace rodiravo::agent
