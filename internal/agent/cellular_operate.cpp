// The cellular commands: each runs in the background on the modem
// controller's control interface; the request waits a bounded time and
// otherwise answers at once, the result following as ValueChange events.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/cache.hpp"
#include "internal/agent/operate.hpp"
#include "internal/agent/task_pool.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/platforms/cellular/cellular.hpp"

namespace rodiravo::agent {

namespace {

constexpr std::string_view kPrefix = "Device.NUSP_CellularControl.Interface.";
constexpr size_t kMessageLimit = 4096;
constexpr int64_t kInboxLimit = 16384;
constexpr auto kMaxWait = std::chrono::milliseconds(3500);
constexpr auto kDeadlineReserve = std::chrono::milliseconds(750);
constexpr auto kEmitLimit = std::chrono::seconds(2);

struct cellularOperateFlight {
  bool done = false;
  int waiters = 0;
  nusp::MessagePtr result;
  std::condition_variable cv;
};

// Process-wide: ListSMS and RefreshGNSS runs are joined across requests.
struct cellularOperateFlights {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<cellularOperateFlight>> byKey;
};

cellularOperateFlights& flights() {
  static cellularOperateFlights f;
  return f;
}

using runResult = std::tuple<std::string, std::string, std::string>;

runResult failed(std::string text) { return {"Error", std::move(text), ""}; }

// The UTF-8 prefix of at most n bytes, never splitting a character.
std::string cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string dumpCompact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string cachedString(const std::shared_ptr<persistentDataModelCache>& cache, const std::string& path) {
  if (!cache) return {};
  auto v = cache->Value(path);
  if (!v) return {};
  return std::string(base::TrimSpace(nusp::ValueToString(*v)));
}

void emitCellularOperateValueChanges(const CellularEmitter& emit, const nusp::Message& msg) {
  if (!emit || msg.Fields().empty()) return;
  auto fields = std::make_shared<nusp::Message>(msg);
  const bool queued = backgroundTasks().TrySubmit([emit, fields] {
    auto [ctx, cancel] = base::WithTimeout(backgroundTasks().Context(), kEmitLimit);
    for (const auto& f : fields->Fields()) {
      if (!base::HasPrefix(f.Path, kPrefix)) continue;
      nusp::USPEvent ev;
      ev.Type = nusp::USPEventType::ValueChange;
      ev.ObjPath = f.Path;
      ev.ParamValue = nusp::ValueToString(f.Val);
      if (auto e = emit(ctx, ev)) {
        base::Logf("[USP] Cellular operate notify warning: continue_on_error=true path=%q err=%v", f.Path, e);
        break;
      }
    }
    cancel();
  });
  if (!queued) base::Logf("[USP] Cellular operate notify warning: continue_on_error=true path=%q err=%v",
                          fields->Fields().front().Path, "background task queue is full");
}

nusp::Message cachedCellularOperateStatus(const std::shared_ptr<persistentDataModelCache>& cache,
                                          const CellularEmitter& emit, int index, std::string_view status,
                                          std::string_view message, std::string_view output) {
  nusp::Message m = cellularOperateStatus(index, status, message, output);
  if (!cache) return m;
  if (auto e = cache->Patch(&m)) {
    base::Logf("[USP] DataModel cache operation patch warning: continue_on_error=true err=%v", e);
  }
  emitCellularOperateValueChanges(emit, m);
  return m;
}

// Keeps the last rows that fit in limit bytes inside wrap (the array, or
// the object whose member key holds it).
std::string marshalCappedRows(const std::vector<nlohmann::json>& rows, int64_t limit, const nlohmann::json* wrap,
                              const std::string& key) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  int64_t estimate = 2;
  for (const auto& r : rows) {
    texts.push_back(dumpCompact(r));
    estimate += static_cast<int64_t>(texts.back().size()) + 1;
  }
  size_t first = 0;
  while (first < rows.size() && estimate > limit) estimate -= static_cast<int64_t>(texts[first++].size()) + 1;
  for (;; ++first) {
    nlohmann::json kept = nlohmann::json::array();
    for (size_t i = first; i < rows.size(); ++i) kept.push_back(rows[i]);
    std::string text;
    if (wrap) {
      nlohmann::json w = *wrap;
      w[key] = std::move(kept);
      text = dumpCompact(w);
    } else {
      text = dumpCompact(kept);
    }
    if (static_cast<int64_t>(text.size()) <= limit) return text;
    if (first >= rows.size()) return "[]";
  }
}

}  // namespace

int cellularOperateFlightWaiters(const std::string& key) {
  auto& f = flights();
  std::lock_guard l(f.mu);
  auto it = f.byKey.find(key);
  return it == f.byKey.end() ? 0 : it->second->waiters;
}

std::string capSMSInboxJSON(std::string_view text, int64_t limit) {
  if (limit <= 0 || static_cast<int64_t>(text.size()) <= limit) return std::string(text);
  auto j = base::ParseJSON(text);
  if (!j) return "[]";
  if (j->is_array()) {
    std::vector<nlohmann::json> rows(j->begin(), j->end());
    return marshalCappedRows(rows, limit, nullptr, "");
  }
  if (j->is_object()) {
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (!it->is_array()) continue;
      std::vector<nlohmann::json> rows(it->begin(), it->end());
      return marshalCappedRows(rows, limit, &*j, it.key());
    }
  }
  return "[]";
}

std::string cellularGNSSOutput(const modem::GNSSInfo* g) {
  if (!g) return "GNSS status unavailable";
  std::string status(base::TrimSpace(g->Status));
  if (status.empty()) status = "Unknown";
  if (g->Latitude == 0 && g->Longitude == 0) return "GNSS " + status;
  return fmt::format("GNSS {} {:.6f},{:.6f} sats={} hdop={:.1f}", status, g->Latitude, g->Longitude,
                     g->SatellitesUsed, g->HDOP);
}

nusp::Message cellularOperateStatus(int index, std::string_view status, std::string_view message,
                                    std::string_view output) {
  const std::string pre = base::Sprintf("%s%d.", kPrefix, index);
  nusp::Message m;
  m.SetString(pre + "LastCommandStatus", status);
  m.SetString(pre + "LastCommandOutput", cutUTF8(message, kMessageLimit));
  if (!output.empty()) m.SetString(pre + "SMSInboxJSON", output);
  return m;
}

std::chrono::nanoseconds cellularOperateWaitBudget(const base::Context& ctx) {
  std::chrono::nanoseconds budget = kMaxWait;
  if (auto d = ctx.Deadline()) {
    budget = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - std::chrono::steady_clock::now()) -
             kDeadlineReserve;
    budget = std::clamp<std::chrono::nanoseconds>(budget, std::chrono::nanoseconds::zero(), kMaxWait);
  }
  return budget;
}

std::string cellularOperateDevicePath(modem::Controller* c, const nusp::Message* input, int index) {
  if (std::string p = cellularInputString(input, {"ModemPath"}); !p.empty()) return p;
  if (!c) return {};
  auto found = c->Discover();
  if (!found || found->empty()) return {};
  if (index >= 1 && static_cast<size_t>(index) <= found->size()) return (*found)[index - 1];
  return found->front();
}

std::tuple<std::string, std::string, std::string> runCellularOperate(int index, const std::string& command,
                                                                     nusp::MessagePtr input) {
  auto controller = nusp::platforms::makeModemController();
  struct closer {
    modem::Controller* c;
    ~closer() {
      if (c) (void)c->Close();
    }
  } close{controller.get()};
  auto* ctl = dynamic_cast<modem::ControlController*>(controller.get());
  if (!ctl) return failed("cellular control backend is not available");
  const nusp::Message* in = input.get();
  const std::string dev = cellularOperateDevicePath(controller.get(), in, index);
  auto outcome = [](const base::Error& e, std::string ok) { return e ? failed(e.Text()) : runResult{"Success", ok, ""}; };
  if (command == "ListSMS") {
    auto r = ctl->ListSMS(dev);
    if (!r) return failed(r.error().Text());
    std::string inbox(base::TrimSpace(*r));
    if (inbox.empty()) inbox = "[]";
    return {"Success", "SMS inbox refreshed", capSMSInboxJSON(inbox, kInboxLimit)};
  }
  if (command == "SendSMS") {
    return outcome(ctl->SendSMS(dev, cellularInputString(in, {"PhoneNumber", "To"}), cellularInputString(in, {"Message", "Body"})),
                   "SMS sent");
  }
  if (command == "DeleteSMS") {
    return outcome(ctl->DeleteSMS(dev, cellularInputString(in, {"DeleteIndex", "SMSIndex", "Index"})), "SMS deleted");
  }
  if (command == "ApplyAPN") {
    const int64_t profile = cellularInputInt(in, 1, {"APNProfileNumber", "Profile"});
    return outcome(ctl->SetAPNProfile(dev, profile, cellularInputString(in, {"APNPDPType", "PDPType"}),
                                      cellularInputString(in, {"APN"})),
                   "APN profile applied");
  }
  if (command == "SetFunctionality") {
    std::string mode = cellularInputString(in, {"ModemFunctionality", "Mode"});
    if (mode.empty()) mode = "Full";
    return outcome(ctl->SetFunctionality(dev, mode), "modem functionality set to " + mode);
  }
  if (command == "SwitchSIM") {
    const int64_t slot = cellularInputInt(in, 1, {"SIMSlot", "Slot"});
    return outcome(ctl->SetSIMSlot(dev, slot), base::Sprintf("SIM slot switched to %d", slot));
  }
  if (command == "SetIMEI") {
    return outcome(ctl->SetIMEI(dev, cellularInputString(in, {"IMEIOverride", "IMEI"})), "IMEI command accepted");
  }
  if (command == "StartGNSS") return outcome(ctl->SetGNSS(dev, true), "GNSS session started");
  if (command == "StopGNSS") return outcome(ctl->SetGNSS(dev, false), "GNSS session stopped");
  if (command == "RefreshGNSS") {
    auto g = ctl->GetGNSS(dev);
    if (!g) return failed(g.error().Text());
    return {"Success", cellularGNSSOutput(&*g), ""};
  }
  return failed("unsupported cellular operation " + command);
}

base::Result<nusp::MessagePtr> uspOperator::handleCellularOperate(const base::Context& ctx, int index,
                                                                   const std::string& name, nusp::MessagePtr input) {
  const bool merged = name == "ListSMS" || name == "RefreshGNSS";
  const std::string key = base::Sprintf("%d.%s", index, name);
  auto& fl = flights();
  std::shared_ptr<cellularOperateFlight> flight;
  bool run = false;
  {
    std::lock_guard l(fl.mu);
    if (auto it = fl.byKey.find(key); merged && it != fl.byKey.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<cellularOperateFlight>();
      if (merged) fl.byKey[key] = flight;
      run = true;
    }
  }
  if (run) {
    CellularRunner runner = o_.cellular ? o_.cellular : CellularRunner(runCellularOperate);
    auto finish = [flight, key](nusp::MessagePtr result) {
      auto& f = flights();
      std::lock_guard l(f.mu);
      if (auto it = f.byKey.find(key); it != f.byKey.end() && it->second == flight) f.byKey.erase(it);
      flight->result = std::move(result);
      flight->done = true;
      flight->cv.notify_all();
    };
    auto cache = o_.cache;
    auto emit = o_.emit;
    const bool queued = backgroundTasks().TrySubmit([=] {
      auto [status, message, output] = runner(index, name, input);
      finish(std::make_shared<nusp::Message>(
          cachedCellularOperateStatus(cache, emit, index, status, message, output)));
    });
    if (!queued) {
      finish(std::make_shared<nusp::Message>(
          cellularOperateStatus(index, "Error", "cellular command not started: background task queue is full", "")));
    }
  }

  const auto budget = cellularOperateWaitBudget(ctx);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The callback takes only the flight lock, never one of the context's.
  auto reg = ctx.OnDone([ended, flight] {
    ended->store(true);
    std::lock_guard l(flights().mu);
    flight->cv.notify_all();
  });
  nusp::MessagePtr result;
  {
    std::unique_lock l(fl.mu);
    ++flight->waiters;
    flight->cv.wait_for(l, budget, [&] { return flight->done || ended->load(); });
    --flight->waiters;
    if (flight->done) result = flight->result;
  }
  reg.Stop();
  if (result) return result;

  const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(budget + std::chrono::microseconds(500));
  base::Logf("[USP] Cellular %s still running after %s; result follows as ValueChange", name,
             base::FormatDuration(shown));
  if (name == "ListSMS") {
    return std::make_shared<nusp::Message>(
        cellularOperateStatus(index, "Success", "SMS inbox is loading; the refreshed inbox is pushed when ready",
                              cachedString(o_.cache, base::Sprintf("%s%d.SMSInboxJSON", kPrefix, index))));
  }
  return std::make_shared<nusp::Message>(cellularOperateStatus(
      index, "Idle", name + " is still running on the modem; the result is pushed when it completes", ""));
}

}  // namespace rodiravo::agent
