/*
 * Measures internet speed about once a day, keeps the last valid result and the schedule in a
 * cache file, and adds both to the agent's telemetry. The monitor loop asks due(), lets measure()
 * claim, run and record a test, then hands the new telemetry to the patch callback. The backend
 * wrapper reads the same manager whenever telemetry is collected. Manager state is guarded by mu_,
 * except in load(), which takes no lock and so has to finish before other threads use the manager.
 */
#include "internal/agent/speedtest.hpp"

#include <algorithm>
#include <mutex>

#include "internal/agent/backend.hpp"
#include "internal/agent/cache_file.hpp"
#include "internal/agent/signal.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {
namespace {

using json = nlohmann::ordered_json;
constexpr const char* kPrefix = "Device.NUSP_NetworkTelemetry.SpeedTest.";

bool isZero(base::TimePoint t) { return t == base::kZeroTime; }
// Zero means "not set" in the schedule, so it stays zero instead of turning into a real date. The
// saturating add keeps a far-off time from overflowing.
base::TimePoint plus(base::TimePoint t, std::chrono::nanoseconds d) {
  return isZero(t) ? t : base::TimePoint(base::SaturatingAdd(std::chrono::system_clock::time_point(t.time_since_epoch()), d).time_since_epoch());
}

json resultJSON(const networkSpeedResult& r) {
  json j;
  j["download_bps"] = r.DownloadBPS;
  j["upload_bps"] = r.UploadBPS;
  j["latency_ms"] = r.LatencyMS;
  j["jitter_ms"] = r.JitterMS;
  j["server_id"] = r.ServerID;
  j["server_name"] = r.ServerName;
  j["server_sponsor"] = r.ServerSponsor;
  j["source"] = r.Source;
  j["observed_at"] = base::FormatRFC3339Nano(r.ObservedAt);
  return j;
}

// Null succeeds and leaves out untouched, so the caller's default stands. A non-string or an
// unparsable time fails.
template <class J>
bool readTime(const J& v, base::TimePoint& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  auto t = base::ParseRFC3339(v.template get<std::string>());
  if (!t) return false;
  out = *t;
  return true;
}
// Callers use r only when this returns true.
template <class J>
bool readResult(const J& v, networkSpeedResult& r) {
  base::BasicFieldReader<J> f(v, "networkSpeedResult");
  f.Uint("download_bps", r.DownloadBPS);
  f.Uint("upload_bps", r.UploadBPS);
  f.Uint("latency_ms", r.LatencyMS);
  f.Uint("jitter_ms", r.JitterMS);
  f.String("server_id", r.ServerID);
  f.String("server_name", r.ServerName);
  f.String("server_sponsor", r.ServerSponsor);
  f.String("source", r.Source);
  f.Custom("observed_at", "time.Time", [&](const J& x) { return readTime(x, r.ObservedAt); });
  return !f.Err();
}

// The defaults matter: a bare result has no version key, so version stays 0 and load() can tell
// the two forms apart.
struct cacheFile {
  int64_t version = 0;
  networkSpeedResult result;
  base::TimePoint lastTry = base::kZeroTime, nextTry = base::kZeroTime;
  bool lastFailed = false;
};

bool decodeCache(const nlohmann::json& j, cacheFile& c) {
  base::FieldReader f(j, "cacheFile");
  f.Int("version", c.version);
  f.Custom("result", "networkSpeedResult", [&](const nlohmann::json& x) { return readResult(x, c.result); });
  f.Custom("last_attempt_at", "time.Time", [&](const nlohmann::json& x) { return readTime(x, c.lastTry); });
  f.Custom("next_attempt_at", "time.Time", [&](const nlohmann::json& x) { return readTime(x, c.nextTry); });
  f.Bool("last_attempt_failed", c.lastFailed);
  return !f.Err();
}

std::chrono::nanoseconds since(base::TimePoint now, base::TimePoint t) { return now - t; }

}  // namespace

// The failure flag is written only when true; a reader finds it absent and keeps its default of
// false.
std::string encodeNetworkSpeedCache(int version, const networkSpeedResult& r, base::TimePoint lastTry,
                                    base::TimePoint nextTry, bool lastFailed) {
  json j;
  j["version"] = version;
  j["result"] = resultJSON(r);
  j["last_attempt_at"] = base::FormatRFC3339Nano(lastTry);
  j["next_attempt_at"] = base::FormatRFC3339Nano(nextTry);
  if (lastFailed) j["last_attempt_failed"] = true;
  return base::DumpOrdered(j);
}

// Checks shape only: a well-formed result that fails Valid() is still returned.
base::Result<networkSpeedResult> decodeNetworkSpeedResult(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return j.error();
  networkSpeedResult r;
  if (!j->is_object() || !readResult(*j, r)) return base::Error::New("json: not a speed-test result");
  return r;
}

base::TimePoint networkSpeedManager::clockNow() const {
  if (now) return now();
  return base::TimePoint(std::chrono::system_clock::now().time_since_epoch());
}

// An unreadable file, one over 1 MiB or bad JSON leaves the manager as it was, so it starts with
// no history.
void networkSpeedManager::load() {
  auto text = base::ReadFile(path, {.max_size = 1 << 20});
  if (!text) return;
  auto j = base::ParseJSON(*text);
  if (!j) return;
  cacheFile c;
  if (!j->is_object() || !decodeCache(*j, c) || c.version <= 0) {
    // The earlier form: a bare result.
    networkSpeedResult r;
    if (!j->is_object() || !readResult(*j, r) || !r.Valid()) return;
    result_ = r;
    lastTryAt_ = r.ObservedAt;
    nextTryAt_ = plus(r.ObservedAt, kSpeedTestInterval);
    return;
  }
  // An invalid result is dropped but its schedule is kept, so a pending retry survives a restart.
  if (c.result.Valid()) result_ = c.result;
  lastTryAt_ = c.lastTry;
  nextTryAt_ = c.nextTry;
  lastFailed_ = c.lastFailed;
  // Without a stored next attempt, the schedule is rebuilt from the age of the result.
  if (isZero(nextTryAt_) && c.result.Valid()) nextTryAt_ = plus(c.result.ObservedAt, kSpeedTestInterval);
}

// A blank path turns persistence off and counts as success. Call it without holding mu_, since it
// takes the lock itself.
base::Error networkSpeedManager::persist() const {
  if (base::TrimSpace(path).empty()) return {};
  std::string data;
  {
    // Only the encoding happens under the lock, so a slow disk does not hold up readers or
    // measure().
    std::shared_lock l(mu_);
    data = encodeNetworkSpeedCache(1, result_, lastTryAt_, nextTryAt_, lastFailed_);
  }
  return writeCacheAtomically(path, base::AsBytes(data));
}

std::pair<networkSpeedResult, bool> networkSpeedManager::snapshot() const {
  std::shared_lock l(mu_);
  return {result_, result_.Valid()};
}

networkSpeedTelemetry networkSpeedManager::telemetry() const {
  std::shared_lock l(mu_);
  networkSpeedTelemetry t;
  t.Result = result_;
  t.Valid = result_.Valid();
  t.LastTryAt = lastTryAt_;
  t.NextTryAt = nextTryAt_;
  // Order decides: a running test hides an earlier failure, and a failure shows as RetryScheduled
  // even while an older valid result is still reported.
  t.Status = running_ ? "Running" : lastFailed_ ? "RetryScheduled" : t.Valid ? "Ready" : "Scheduled";
  return t;
}

networkSpeedTelemetry telemetryOf(const networkSpeedManager* m) {
  if (!m) {
    networkSpeedTelemetry t;
    t.Status = "Unavailable";
    return t;
  }
  return m->telemetry();
}

// Both conditions must hold: the next attempt time has come, and the last result is at least one
// interval old. This is only a hint, because measure() repeats the test under the exclusive lock.
bool networkSpeedManager::due() const {
  auto n = clockNow();
  std::shared_lock l(mu_);
  if (running_) return false;
  if (!isZero(nextTryAt_) && n < nextTryAt_) return false;
  return isZero(result_.ObservedAt) || since(n, result_.ObservedAt) >= kSpeedTestInterval;
}

// Returns zero when the attempt is overdue or nothing is scheduled, so callers that loop need
// their own lower bound.
std::chrono::nanoseconds networkSpeedManager::nextCheckDelay() const {
  auto n = clockNow();
  std::shared_lock l(mu_);
  if (running_) return kSpeedTestMinCheck;
  base::TimePoint target = nextTryAt_;
  if (isZero(target) && !isZero(result_.ObservedAt)) target = plus(result_.ObservedAt, kSpeedTestInterval);
  if (isZero(target) || target <= n) return std::chrono::nanoseconds(0);
  return target - n;
}

std::chrono::nanoseconds nextCheckDelayOf(const networkSpeedManager* m) {
  return m ? m->nextCheckDelay() : std::chrono::nanoseconds(kSpeedTestInterval);
}

// Fills an empty schedule only; a time restored by load() wins over t.
void networkSpeedManager::scheduleInitialAttempt(base::TimePoint t) {
  if (isZero(t)) return;
  std::unique_lock l(mu_);
  if (isZero(nextTryAt_)) nextTryAt_ = t;
}

base::Error networkSpeedManager::measure(const base::Context& ctx) {
  auto start = clockNow();
  {
    std::unique_lock l(mu_);
    // Checking and setting running_ under one exclusive lock stops two callers from both starting
    // a test. A skipped call returns no error.
    if (running_ || (!isZero(nextTryAt_) && start < nextTryAt_) ||
        (!isZero(result_.ObservedAt) && since(start, result_.ObservedAt) < kSpeedTestInterval)) {
      return {};
    }
    running_ = true;
    lastTryAt_ = start;
  }
  // Runs without the lock, so telemetry() can answer "Running" during a long test.
  base::Result<networkSpeedResult> r = run ? run(ctx) : base::Result<networkSpeedResult>(base::Error::New("no speed test"));
  auto done = clockNow();
  if (!r) {
    {
      std::unique_lock l(mu_);
      running_ = false;
      lastFailed_ = true;
      // The retry is counted from the end of the failed run. result_ is left alone, so the last
      // good figures stay available.
      nextTryAt_ = plus(done, kSpeedTestRetry);
    }
    if (auto perr = persist()) {
      return base::Join({r.error(), base::Errorf("persist speed-test retry state: %w", perr)});
    }
    return r.error();
  }
  {
    std::unique_lock l(mu_);
    running_ = false;
    networkSpeedResult res = *r;
    // The manager's own completion time and source replace whatever the run reported, as due()
    // relies on this time.
    res.ObservedAt = done;
    res.Source = publicSpeedTestSource;
    result_ = res;
    lastFailed_ = false;
    nextTryAt_ = plus(done, kSpeedTestInterval);
  }
  return persist();
}

// Spreads first tests across devices: a 32-bit FNV-1a hash of the trimmed ID gives a fixed delay
// of 5 to 60 minutes. For the ID "a" the hash is 3826002220, which leaves 12 modulo 56, so the
// delay is 17 minutes.
std::chrono::nanoseconds networkSpeedInitialDelay(std::string_view deviceID) {
  deviceID = base::TrimSpace(deviceID);
  uint32_t h = 0x811C9DC5u;
  // Bytes are read as unsigned; a signed char above 127 would sign-extend and change the upper
  // bits of the hash.
  for (unsigned char c : deviceID) {
    h ^= c;
    h *= 16777619u;
  }
  return std::chrono::minutes(5) + std::chrono::minutes(h % 56);
}

void appendNetworkSpeedTelemetry(nusp::Message* msg, const networkSpeedTelemetry& t) {
  if (!msg) return;
  auto p = [](const char* name) { return std::string(kPrefix) + name; };
  msg->SetString(p("Status"), t.Status);
  // Written separately from kSpeedTestInterval, so a change to one needs a change to the other.
  msg->SetUint(p("IntervalSeconds"), 86400);
  if (!isZero(t.LastTryAt)) msg->SetTime(p("LastAttemptAt"), t.LastTryAt);
  if (!isZero(t.NextTryAt)) msg->SetTime(p("NextRunAt"), t.NextTryAt);
  // Without a valid result only the status and schedule go out, so zeros are not mistaken for
  // measurements.
  if (!t.Valid) return;
  const networkSpeedResult& r = t.Result;
  msg->SetUint(p("DownloadBps"), r.DownloadBPS);
  msg->SetUint(p("UploadBps"), r.UploadBPS);
  msg->SetUint(p("LatencyMilliseconds"), r.LatencyMS);
  msg->SetUint(p("JitterMilliseconds"), r.JitterMS);
  msg->SetString(p("ServerID"), r.ServerID);
  msg->SetString(p("ServerName"), r.ServerName);
  msg->SetString(p("ServerSponsor"), r.ServerSponsor);
  msg->SetString(p("Source"), r.Source);
  msg->SetTime(p("ObservedAt"), r.ObservedAt);
}

void runNetworkSpeedMonitor(const base::Context& ctx, oneShotSignal* stop, networkSpeedManager* m,
                            const std::string& deviceID, base::Clock& clock,
                            const std::function<base::Error(const nusp::Message*)>& patch) {
  if (!m) return;
  // The stop signal ends the waits as the context does.
  auto [wctx, cancel] = base::WithCancel(ctx);
  std::jthread watcher;
  if (stop) {
    watcher = std::jthread([stop, wctx = wctx, cancel = cancel] {
      if (stop->Wait(wctx)) cancel();
    });
  }
  // Declared after watcher so that it is destroyed first: cancelling wctx ends the watcher's Wait,
  // which lets the jthread join. In the other order, leaving with wctx still live would block.
  struct Done {
    base::CancelFunc c;
    ~Done() { c(); }
  } done{cancel};
  auto delay = networkSpeedInitialDelay(deviceID);
  m->scheduleInitialAttempt(base::TimePoint(clock.Now().time_since_epoch()) + delay);
  // Waits the full delay even if a restored schedule is already overdue.
  if (clock.SleepFor(wctx, delay)) return;
  for (;;) {
    if (m->due()) {
      // Derived from wctx, so a stop signal ends a running test as well as the deadline does.
      auto [mctx, mcancel] = base::WithTimeout(wctx, kSpeedTestDeadline);
      base::Error err = m->measure(mctx);
      mcancel();
      nusp::Message msg;
      appendNetworkSpeedTelemetry(&msg, m->telemetry());
      // Sent after a failed run too, so the receiver sees the retry time along with the last valid
      // result.
      if (patch) (void)patch(&msg);
      if (err) {
        base::Logf("[USP] daily internet speed measurement failed; retained last valid result: %v", err);
      } else if (auto [r, ok] = m->snapshot(); ok) {
        base::Logf("[USP] daily internet speed measurement complete: down=%d bps up=%d bps", r.DownloadBPS,
                   r.UploadBPS);
      }
    }
    // The floor prevents a busy loop when the delay is zero but due() still says no, for example
    // when the attempt time has passed and the result is younger than one interval.
    auto wait = std::max<std::chrono::nanoseconds>(m->nextCheckDelay(), kSpeedTestMinCheck);
    if (clock.SleepFor(wctx, wait)) return;
  }
}

namespace {

// Wraps another backend, adding the speed-test fields to what it collects and forwarding
// everything else.
class networkTelemetryBackend : public nusp::DataBackend, public nusp::DataAdder, public Warmer {
 public:
  networkTelemetryBackend(std::shared_ptr<nusp::DataBackend> inner, std::shared_ptr<networkSpeedManager> speed)
      : inner_(std::move(inner)), speed_(std::move(speed)) {}

  base::Result<nusp::Message> Collect(const base::Context& ctx, nusp::PathList paths) override {
    // The inner backend is asked for everything, with no paths; the filter below then treats its
    // fields and the added ones alike.
    auto r = inner_->Collect(ctx, {});
    if (!r) return r.error();
    nusp::Message msg = std::move(*r);
    appendNetworkSpeedTelemetry(&msg, telemetryOf(speed_.get()));
    if (paths.empty()) return msg;
    std::vector<std::string_view> want;
    for (const auto& p : paths) want.push_back(base::TrimSpace(p));
    nusp::Message out;
    out.DeviceID = msg.DeviceID;
    out.Timestamp = msg.Timestamp;
    std::vector<nusp::Field> kept;
    for (const auto& f : msg.Fields()) {
      for (std::string_view w : want) {
        // A path ending in a dot selects the whole subtree, any other only an exact match:
        // "Device.NUSP_NetworkTelemetry.SpeedTest." selects all speed-test fields, while
        // "Device.NUSP_NetworkTelemetry.SpeedTest.Status" selects one.
        if (f.Path == w || (!w.empty() && w.back() == '.' && base::HasPrefix(f.Path, w))) {
          kept.push_back(f);
          // Stops at the first match, so overlapping paths do not duplicate a field.
          break;
        }
      }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const nusp::Field& a, const nusp::Field& b) { return a.Path < b.Path; });
    out.MutableFields() = std::move(kept);
    return out;
  }
  base::Error Delete(const base::Context& ctx, nusp::PathList paths) override { return inner_->Delete(ctx, paths); }
  base::Error Set(const base::Context& ctx, std::string_view path, const nusp::Value& v) override {
    return inner_->Set(ctx, path, v);
  }
  base::Result<std::vector<std::string>> Add(const base::Context& ctx, std::string_view objectPath,
                                             const nusp::MessagePtr& message) override {
    // The wrapper itself is always a DataAdder, so a caller's cast succeeds even if inner is not
    // one; the error reports that case.
    if (auto* adder = dynamic_cast<nusp::DataAdder*>(inner_.get())) return adder->Add(ctx, objectPath, message);
    return base::Unexpected(nusp::ErrPathUnsupported);
  }
  base::Error Warmup(const base::Context& ctx) override {
    // Having nothing to warm up counts as success.
    if (auto* w = dynamic_cast<Warmer*>(inner_.get())) return w->Warmup(ctx);
    return {};
  }

 private:
  std::shared_ptr<nusp::DataBackend> inner_;
  std::shared_ptr<networkSpeedManager> speed_;
};

}  // namespace

// inner must not be null, as Collect dereferences it unchecked. A null speed is allowed and
// reports the status "Unavailable".
std::shared_ptr<nusp::DataBackend> newNetworkTelemetryBackend(std::shared_ptr<nusp::DataBackend> inner,
                                                              std::shared_ptr<networkSpeedManager> speed) {
  return std::make_shared<networkTelemetryBackend>(std::move(inner), std::move(speed));
}

}  // namespace rodiravo::agent
