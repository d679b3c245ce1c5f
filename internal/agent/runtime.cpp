/*
 * Builds the agent's NUSP runtime, announces it to the controller and pushes data model changes
 * until it is closed. Reads pass from the agent through a persistent cache and the telemetry
 * wrappers down to the raw backend, while events go from the agent through a weak sender back to
 * the runtime and out over the transport. A background warm-up fills the cache first, and runInit
 * then announces again and again, with a growing delay after failures. Close ends these parts in a
 * fixed order, since each step depends on others still running.
 */
#include "internal/agent/runtime.hpp"
#include "internal/agent/exit_backend.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/agent/task_pool.hpp"
#include "internal/auth/identity.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/memory.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/registry.hpp"

namespace rodiravo::agent {

using namespace std::chrono_literals;
using nusp::Message;

namespace {

// The clock belongs to base, so the shared pointer gets a deleter that does nothing.
std::shared_ptr<base::Clock> systemClock() {
  static std::shared_ptr<base::Clock> c(&base::SystemClock(), [](base::Clock*) {});
  return c;
}

// The NUSP agent's event sender: the runtime while it lives.
class notifySender : public nusp::USPEventSender {
 public:
  // The runtime holds the agent, and the agent holds this sender. A strong pointer here would
  // close that circle and the runtime would never be destroyed.
  explicit notifySender(std::weak_ptr<uspRuntime> rt) : rt_(std::move(rt)) {}
  base::Error SendUSPNotify(const base::Context& ctx, base::ByteView frame) override {
    auto rt = rt_.lock();
    if (!rt) return base::Error::New("usp transport unavailable");
    return rt->SendUSPNotify(ctx, frame);
  }

 private:
  std::weak_ptr<uspRuntime> rt_;
};

std::string roundedMillis(std::chrono::nanoseconds d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// Names the counters of the WiFi and Hosts tables. A change in one of them brings the table's rows
// into the notice, and the counters are sent before other fields.
bool isTableCounter(std::string_view path) {
  return base::HasSuffix(path, "NumberOfEntries") &&
         (base::HasPrefix(path, "Device.WiFi.") || base::HasPrefix(path, "Device.Hosts."));
}

// Old and new values both pass through here before they are compared, so a difference in NUL
// characters alone is not a change.
std::string textWithoutNUL(const nusp::Value& v) {
  std::string s = nusp::ValueToString(v);
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

}  // namespace

// Blank text gives an empty string and no error; checkConfig is what turns that into a failure. A
// valid key is 32 bytes and becomes 64 hex digits.
base::Result<std::string> normalizeWGPublicKeyToHex(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string();
  auto raw = base::Base64Decode(t);
  if (!raw) return base::Unexpected(base::Error::New("invalid wireguard public key encoding"));
  if (raw->size() != 32) return base::Unexpected(base::Errorf("invalid wireguard public key length %d", raw->size()));
  return base::HexEncode(*raw);
}

nusp::USPProtocolInfo runtimeProtocolInfo() {
  nusp::USPProtocolInfo p;
  p.Name = "norvale-nusp-over-wireguard";
  p.Version = 1;
  p.Methods = {"Get",    "Set",    "Add",           "Delete",   "GetInstances",          "Operate",
               "Notify", "GetSupportedDM", "GetSupportedProtocol", "Upload", "Download"};
  p.Compression = {"nested-message-lz4", "stream-chunk-lz4"};
  p.ControlTransport = "wireguard-noise-fragmented-datagram+request-replay-v1";
  p.TransferTransport = "wireguard-noise-stream-packets";
  // The same number is published as Device.NUSP.MaxControlPayload in newUSPRuntime, so the two
  // must change together.
  p.MaxControlPayload = 1200;
  p.RecommendedChunkSize = 1120;
  p.TunnelOnly = true;
  p.ReliableTransfer = true;
  return p;
}

base::Error uspRuntime::checkConfig(const config::Config* cfg, const std::shared_ptr<uspTransport>& transport) {
  // No configuration is not an error here, because newUSPRuntime treats it as NUSP being switched
  // off.
  if (!cfg) return {};
  if (!transport) return base::Error::New("usp transport unavailable");
  auto key = normalizeWGPublicKeyToHex(cfg->Server.PublicKey);
  if (!key) return key.error();
  if (key->empty()) return base::Error::New("controller public key is required for NUSP");
  return {};
}

base::Result<std::shared_ptr<uspRuntime>> uspRuntime::newUSPRuntime(const config::Config* cfg,
                                                                    std::shared_ptr<uspTransport> transport,
                                                                    std::string softwareVersion,
                                                                    RuntimeOptions opts) {
  // Success can carry a null pointer, so callers must test the pointer as well as the result.
  if (!cfg) {
    base::Logf("[USP] NUSP disabled: no configuration provided");
    return std::shared_ptr<uspRuntime>();
  }
  if (auto e = checkConfig(cfg, transport)) return base::Unexpected(e);
  // checkConfig has just accepted this key, which is why it is dereferenced below without another
  // test.
  auto key = normalizeWGPublicKeyToHex(cfg->Server.PublicKey);

  auto statePath = opts.StatePath ? opts.StatePath : [](const std::string& n) { return auth::PersistentPath(n); };
  auto serialFn = opts.SerialNumber ? opts.SerialNumber : [] { return auth::PersistentSerialNumber(); };
  // The persistent serial replaces the configured device ID; the configured one stays when the
  // serial cannot be read or is blank.
  std::string identity = cfg->DeviceID;
  auto serial = serialFn();
  if (!serial) {
    base::Logf("[USP] persistent serial unavailable, using config device ID: %v", serial.error());
  } else if (auto s = base::TrimSpace(*serial); !s.empty()) {
    identity = std::string(s);
  }
  base::Logf("[USP] Runtime initializing: deviceID=%q serial=%q controllerKey=%q", cfg->DeviceID, identity, *key);

  // A backend given in the options wins, and the OLT settings are then not consulted.
  std::shared_ptr<nusp::DataBackend> raw = opts.Backend;
  if (!raw) {
    Options bo;
    if (cfg->OLT.Enable) {
      bo.Kind = "olt";
      bo.OLTURL = cfg->OLT.URL;
      bo.OLTUser = cfg->OLT.User;
      bo.OLTPassword = cfg->OLT.Password;
    }
    raw = NewBackend(bo);
  }
  // Only the v2 cache name is used further down. A file under this other name is removed, and a
  // failure to do so is ignored.
  std::error_code ec;
  std::filesystem::remove(statePath("nusp-datamodel.cache"), ec);
  auto clock = opts.Clock ? opts.Clock : systemClock();
  auto speed = std::make_shared<networkSpeedManager>();
  speed->path = statePath("network-speed.json");
  speed->now = [clock] { return base::TimePoint(clock->Now().time_since_epoch()); };
  speed->run = opts.SpeedTest ? opts.SpeedTest : runPublicSpeedTest;
  // Loading comes after path and clock are set.
  speed->load();
  auto head = newNetworkTelemetryBackend(raw, speed);
  // Device.NUSP_ExitNode. is served only when the transport offers the exit controller.
  if (auto td = std::dynamic_pointer_cast<TunnelDevice>(transport)) {
    // Shares ownership with the transport that holds the controller.
    if (auto* ec = td->ExitNodes()) head = newExitNodeBackend(head, std::shared_ptr<exitNodeController>(td, ec));
  }

  // The object must belong to a shared_ptr before weak_from_this and shared_from_this are used
  // below.
  std::shared_ptr<uspRuntime> rt(new uspRuntime());
  rt->cache_ = persistentDataModelCache::New(head, statePath("nusp-datamodel.v2.cache"), opts.RefreshInterval, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  rt->ctx_ = ctx;
  rt->cancel_ = cancel;
  // This context is separate from ctx_ on purpose of meaning: ctx_ being done says the warm-up was
  // asked to stop, while this one being done says it has really ended. Close waits for the second.
  auto [wctx, wcancel] = base::WithCancel(base::Background());
  rt->warmupCtx_ = wctx;
  rt->warmupEnded_ = wcancel;
  rt->transport_ = std::move(transport);
  // The unwrapped backend is kept because Close and the EasyMesh hook look for extra interfaces on
  // it, which the wrappers around it need not offer.
  rt->rawBackend_ = raw;
  rt->speed_ = speed;
  rt->clock_ = clock;
  rt->controllerPublicKeyHex_ = *key;
  rt->deviceID_ = identity;
  rt->softwareVersion_ = std::move(softwareVersion);
  rt->transferDir_ = !opts.TransferDir.empty() ? opts.TransferDir
                                                : (std::filesystem::temp_directory_path(ec) / "norvale-usp").string();
  rt->requestTimeout_ = opts.RequestTimeout;
  // A write a stop left running ends with the process: the request pool
  // cancels its context before it joins its workers at exit.
  rt->long_ = std::make_shared<longCommands>(requestTasks().Context());
  rt->longStop_ = opts.LongCommands;
  rt->initTransfers(opts, cfg->FilePath());

  nusp::USPAgentOptions ao;
  ao.FillProfile = "realistic";
  ao.Collector = rt->cache_;
  ao.Setter = rt->cache_;
  ao.EventSender = std::make_shared<notifySender>(rt->weak_from_this());
  rt->registerTransferHandlers(ao);
  rt->agent_ = nusp::NewUSPAgent(std::move(ao));

  if (auto* setter = dynamic_cast<EasyMeshObserverSetter*>(raw.get())) {
    // The backend may be shared with the caller and outlive the runtime, so the callback holds it
    // weakly.
    std::weak_ptr<uspRuntime> weak = rt;
    setter->SetEasyMeshObserver([weak](const Message& m) {
      if (auto r = weak.lock()) r->handleEasyMeshUpdate(m);
    });
  }
  {
    std::weak_ptr<uspRuntime> weak = rt;
    // The observer hands copies of both snapshots to the background pool, so encoding and sending
    // do not hold up the cache. The task keeps the runtime alive until it has run. If the pool
    // refuses it, that notice is dropped.
    rt->cache_->SetChangeObserver([weak](const Message& prev, const Message& cur) {
      auto r = weak.lock();
      if (!r) return;
      (void)backgroundTasks().TrySubmit([r, prev, cur] { r->emitDataModelChanges(prev, cur); });
    });
  }
  if (auto e = rt->agent_->Bootstrap("realistic", identity, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                                 clock->Now()),
                                     true)) {
    // The destructor calls Close again when rt goes out of scope, so Close has to bear a second
    // call.
    rt->Close();
    return base::Unexpected(e);
  }
  rt->startWarmup();

  const std::vector<std::pair<std::string, nusp::Value>> values = {
      {"Device.NUSP.Enable", nusp::Bool(true)},
      {"Device.NUSP.Status", nusp::String("Active")},
      {"Device.NUSP.ProtocolVersion", nusp::String("1.0.0")},
      {"Device.NUSP.MaxControlPayload", nusp::Uint(1200)},
      {"Device.NUSP.TunnelOnly", nusp::Bool(true)},
      {"Device.NUSP.ReliableControl", nusp::Bool(true)},
      {"Device.NUSP.ControlCompression", nusp::List({nusp::String("nested-message-lz4")})},
      {"Device.NUSP.TransferCompression", nusp::List({nusp::String("stream-chunk-lz4")})},
  };
  for (const auto& [path, v] : values) {
    // A value that cannot be set is logged and the runtime is still returned.
    if (auto e = rt->agent_->Set(path, v)) base::Logf("[USP] WARNING: Set(%s) failed: %v", path, e);
  }
  return rt;
}

uspRuntime::~uspRuntime() { Close(); }

void uspRuntime::Close() {
  // First, while the tunnel is up: every long Operate is ended and answered.
  if (long_) (void)long_->Stop(longStop_);
  // Set only after the long commands have been answered, because sendControlFrames and
  // SendUSPNotify refuse to send from here on.
  closed_ = true;
  cancel_();
  // The warm-up writes the cache file into the state folder; it ends on the
  // cancellation above, and nothing of this runtime may write there once
  // Close has returned. (On the warm-up's own thread it has ended already.)
  if (warmupStarted_) (void)warmupCtx_.Done().WaitFor(std::chrono::seconds(10));
  if (transfers_) transfers_->Close();
  if (cache_) cache_->Shutdown();
  // The backend goes last, after the transfers and the cache that reads through it have been shut
  // down.
  if (auto* c = dynamic_cast<Closer*>(rawBackend_.get())) {
    if (auto e = c->Close()) base::Logf("[USP] backend shutdown warning: %v", e);
  }
}

void uspRuntime::startWarmup() {
  auto self = shared_from_this();
  // Close waits for the warm-up only when this is set. After a failed Bootstrap no warm-up exists,
  // and waiting for its end would cost the full 10 seconds.
  warmupStarted_ = true;
  // The task holds a strong pointer, so the runtime cannot be destroyed while the warm-up uses it.
  const bool started = backgroundTasks().TrySubmit([self] {
    const auto start = self->clock_->SteadyNow();
    auto [wctx, wcancel] = base::WithTimeout(self->ctx_, 120s);
    // A destructor does the closing steps so that the early return after a failed warm-up takes
    // them too. warmupDone_ closes before warmupEnded_ runs, so whoever is woken by the context
    // already sees the signal closed.
    struct finish {
      uspRuntime* rt;
      base::CancelFunc release;
      ~finish() {
        release();
        // The cache is started with the runtime's own context, because the 120 s one has just been
        // released.
        rt->cache_->Start(rt->ctx_);
        rt->warmupDone_.Close();
        rt->warmupEnded_();
      }
    } done{self.get(), wcancel};
    base::Logf("[USP] DataModel warmup: starting live cellular collection");
    // A failed or timed out warm-up is not fatal: the cache still starts with what it has, and the
    // announcement is left to runInit.
    if (auto e = self->cache_->Warmup(wctx)) {
      base::Logf("[USP] DataModel warmup: incomplete after %s: %v; continuing with available values",
                 roundedMillis(self->clock_->SteadyNow() - start), e);
      return;
    }
    base::Logf("[USP] DataModel warmup: complete in %s", roundedMillis(self->clock_->SteadyNow() - start));
    if (self->transport_->IsServerConnected()) {
      // The announcement gets 5 s of its own, however much of the 120 s the collection used up.
      auto [actx, acancel] = base::WithTimeout(base::Background(), 5s);
      if (auto e = self->emitOnBoardRequest(actx)) {
        base::Logf("[USP] DataModel warmup: populated-cache re-announce failed: %v", e);
      } else {
        base::Logf("[USP] DataModel warmup: re-announced OnBoardRequest with populated cache");
      }
      acancel();
    } else {
      base::Logf("[USP] DataModel warmup: cache ready; controller re-announce deferred until tunnel is connected");
    }
  });
  // When the pool refuses the task, the same signals are given here; otherwise initializeOnce
  // would sit out its grace period and Close its 10 seconds.
  if (!started) {
    cache_->Start(ctx_);
    warmupDone_.Close();
    warmupEnded_();
  }
}

// ---- Onboarding ------------------------------------------------------------

std::pair<int, std::chrono::seconds> initBackoff(int attempt) {
  // Attempts count from 1, in groups of three: 1, 2, 4 s, then 8, 16, 32 s, then 60, 120, 240 s,
  // and 300 s from the tenth on.
  const int group = (attempt - 1) / 3;
  const int step = (attempt - 1) % 3;
  static constexpr std::chrono::seconds kBase[] = {1s, 8s, 60s};
  // This return must precede the table lookup, since kBase has just three entries.
  if (group > 2) return {group, 300s};
  return {group, std::min<std::chrono::seconds>(kBase[group] * (1 << step), 300s)};
}

base::Error uspRuntime::emitOnBoardRequest(const base::Context& ctx) {
  nusp::USPOnBoardInfo info;
  info.ProductClass = "rodiravo";
  // Here the serial number is the identity chosen in newUSPRuntime, which may be the configured
  // device ID.
  info.SerialNumber = deviceID_;
  info.Manufacturer = "Norvale";
  info.SoftwareVersion = softwareVersion_;
  info.AgentSupportedProtocolVersions = "1.0.0";
  return agent_->EmitOnBoardRequest(ctx, info);
}

base::Error uspRuntime::initializeOnce(const base::Context& ctx) {
  const bool connected = transport_->IsServerConnected();
  diaglog::Printf("[USP] initializeOnce: server_connected=%v deviceID=%q", connected, deviceID_);
  // The error sends runInit into its backoff, so a missing tunnel is simply tried again later.
  if (!connected) return base::Error::New("nusp: server tunnel not up (no active WireGuard handshake)");
  if (!warmupDone_.Closed()) {
    // The wait lasts 3 s at most and ends early in two ways: the warm-up finishes and its callback
    // cancels w, or the caller's context ends, which ends w as its child.
    auto [w, cancel] = base::WithCancel(ctx);
    auto reg = warmupCtx_.OnDone([c = cancel] { c(); });
    (void)clock_->SleepFor(w, 3s);
    reg.Stop();
    cancel();
    // If the signal is still open, either the caller was cancelled, which is an error, or the 3 s
    // ran out, and then the announcement goes ahead with partial values.
    if (!warmupDone_.Closed()) {
      if (ctx.IsDone()) return base::Errorf("nusp: data model warmup: %w", ctx.Err());
      base::Logf("[USP] DataModel warmup still running after %s; announcing NUSP and serving cached/partial values",
                 std::chrono::nanoseconds(3s));
    }
  }
  diaglog::Printf("[USP] Sending OnBoardRequest to controller");
  if (auto e = emitOnBoardRequest(ctx)) {
    base::Logf("[USP] OnBoardRequest emit failed: %v", e);
    return e;
  }
  return {};
}

void uspRuntime::runInit(const base::Context& ctx) {
  base::Logf("[USP] Starting NUSP initialization");
  int attempt = 0;
  // Loops until the context ends. Success does not leave the loop: the announcement is repeated
  // every 45 s, and a failure is retried after the delay from initBackoff.
  for (;;) {
    if (auto e = initializeOnce(ctx)) {
      ++attempt;
      auto [group, wait] = initBackoff(attempt);
      base::Logf("[USP] Init failed (attempt %d, group %d): %v — retry in %s", attempt, group, e,
                 std::chrono::nanoseconds(wait));
      // SleepFor returns true when the context ended before the time was up.
      if (clock_->SleepFor(ctx, wait)) {
        base::Logf("[USP] Init cancelled: %v", ctx.Err());
        return;
      }
      continue;
    }
    // The ready signal and the release of startup memory belong to the first success; later rounds
    // only write a diagnostic line.
    if (initState_.load() == 1) {
      diaglog::Printf("[USP] NUSP re-announced OnBoardRequest to controller");
    } else {
      initState_.store(1);
      initReady_.Close();
      // attempt counts failures, so a success after two failures is logged as attempt 3.
      base::Logf("[USP] NUSP ready (attempt %d)", attempt + 1);
      base::ReleaseStartupMemory();  // the warmup's and the first announce's
    }
    if (clock_->SleepFor(ctx, 45s)) return;
    // The next failure starts again at a delay of 1 s.
    attempt = 0;
  }
}

base::Error uspRuntime::SendUSPNotify(const base::Context&, base::ByteView frame) {
  if (!transport_ || closed_) return base::Error::New("usp transport unavailable");
  return transport_->SendNUSPToServer(frame);
}

// ---- Change notifications --------------------------------------------------

bool safeDataModelEventPath(std::string_view path) {
  if (!base::HasPrefix(path, "Device.")) return false;
  const std::string lower = base::ToLower(path);
  // The words are sought anywhere in the lower-cased path, so
  // "Device.WiFi.AccessPoint.1.Security.KeyPassphrase" is held back, and so is a harmless field
  // whose name happens to contain one of them.
  for (std::string_view w : {"password", "passphrase", "username", "secret", "privatekey", "token", "credential", "psk",
                             "certificate"}) {
    if (lower.find(w) != std::string::npos) return false;
  }
  return true;
}

std::optional<std::map<std::string, std::string>> changedDataModelParams(const Message* previous,
                                                                         const Message* current) {
  // With no earlier snapshot there is nothing to compare, so the first filling of the cache does
  // not report every field as changed.
  if (!previous || !current || previous->Fields().empty()) return std::nullopt;
  std::unordered_map<std::string, std::string> before;
  before.reserve(previous->Fields().size());
  for (const auto& f : previous->Fields()) before[f.Path] = textWithoutNUL(f.Val);
  std::map<std::string, std::string> changed;
  std::vector<std::pair<std::string, std::string>> filtered;
  // The loop walks the current snapshot, so a path that has disappeared is not reported by itself;
  // a changed counter shows it.
  for (const auto& f : current->Fields()) {
    std::string path(base::TrimSpace(f.Path));
    if (!safeDataModelEventPath(path)) continue;
    std::string text = textWithoutNUL(f.Val);
    filtered.emplace_back(path, text);
    auto it = before.find(path);
    if (it == before.end() || it->second != text) changed[path] = text;
  }
  std::vector<std::string> prefixes;
  for (const auto& [p, _] : changed) {
    // "Device.Hosts.HostNumberOfEntries" loses its ending and gains a dot, giving
    // "Device.Hosts.Host.", the prefix of that table's rows.
    if (isTableCounter(p)) prefixes.push_back(p.substr(0, p.size() - std::string_view("NumberOfEntries").size()) + ".");
  }
  for (const auto& prefix : prefixes) {
    // When a counter changed, the table's rows are sent even if their values did not. They come
    // from the filtered list, so held-back paths stay out.
    for (const auto& [p, text] : filtered) {
      if (base::HasPrefix(p, prefix)) changed[p] = text;
    }
  }
  return changed;
}

void uspRuntime::emitDataModelChanges(const Message& previous, const Message& current) {
  if (!agent_) return;
  auto changed = changedDataModelParams(&previous, &current);
  if (!changed || changed->empty()) return;
  std::unordered_map<std::string, const nusp::Field*> byPath;
  // The map points into current, which must therefore stay unchanged until the last batch is
  // built.
  for (const auto& f : current.Fields()) byPath.emplace(f.Path, &f);
  std::vector<std::string> paths;
  for (const auto& [p, _] : *changed) paths.push_back(p);
  // Counters come first, longer paths before shorter, so the counter of a table nested in a row
  // precedes that of the outer table. The other fields follow in alphabetical order.
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const bool ca = isTableCounter(a), cb = isTableCounter(b);
    if (ca != cb) return ca;
    if (ca && a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  // Changes go out in batches of 96, so 200 of them make events of 96, 96 and 8 fields. All
  // batches share the one 10 s limit.
  for (size_t start = 0; start < paths.size(); start += 96) {
    const size_t end = std::min(paths.size(), start + 96);
    nusp::USPEvent ev;
    ev.Type = nusp::USPEventType::Event;
    // The Notify frame needs an object path; the changes lie under "Device.".
    ev.ObjPath = "Device.";
    auto msg = std::make_shared<Message>();
    for (size_t i = start; i < end; ++i) {
      ev.Params[paths[i]] = (*changed)[paths[i]];
      // Params carries the value as text, while this message keeps its original type and the
      // path's registry id.
      if (auto it = byPath.find(paths[i]); it != byPath.end()) {
        msg->MutableFields().emplace_back(nusp::ProcessRegistry().IDFor(paths[i]), paths[i], it->second->Val);
      }
    }
    ev.ParamMessage = msg;
    // A failed batch ends the push; the batches after it are not sent.
    if (auto e = agent_->Emit(ctx, ev)) {
      base::Logf("[USP] DataModel change notify warning: continue_on_error=true fields=%d err=%v", end - start, e);
      cancel();
      return;
    }
  }
  cancel();
  diaglog::Printf("[USP] DataModel changes pushed: fields=%d", paths.size());
}

void uspRuntime::handleEasyMeshUpdate(const Message& msg) {
  if (!agent_ || msg.Fields().empty()) return;
  if (cache_) {
    // The cache is patched before the event goes out, so a Get prompted by the event can find the
    // new values. A failed patch is logged and the event is still sent.
    if (auto e = cache_->Patch(&msg)) base::Logf("[USP] EasyMesh live cache patch warning: continue_on_error=true err=%v", e);
  }
  nusp::USPEvent ev;
  ev.Type = nusp::USPEventType::Event;
  ev.ObjPath = "Device.";
  for (const auto& f : msg.Fields()) ev.Params[f.Path] = nusp::ValueToString(f.Val);
  ev.ParamMessage = std::make_shared<Message>(msg);
  // This limit hangs on ctx_, so Close cuts the send short, and the resulting cancellation is not
  // logged as a warning.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 3s);
  if (auto e = agent_->Emit(ctx, ev); e && !base::Is(e, base::ErrCanceled)) {
    base::Logf("[USP] EasyMesh live notify warning: continue_on_error=true err=%v", e);
  }
  cancel();
}

void uspRuntime::runNetworkSpeedMonitor(const base::Context& ctx, oneShotSignal* stop) {
  // The callback uses this directly, so the caller must keep the runtime alive until the monitor
  // returns.
  agent::runNetworkSpeedMonitor(ctx, stop, speed_.get(), deviceID_, *clock_,
                                [this](const nusp::Message* m) { return cache_ ? cache_->Patch(m) : base::Error{}; });
}

}  // namespace rodiravo::agent
