/*
 * Builds the OpenWrt router backend from its options and carries out its collect, set, delete and
 * warm-up calls. The constructor resolves paths and timings, then makes the ubus policy, the UCI
 * writer and the reload coalescer, and last lets the install and wire functions add collectors and
 * setters. A collection reads one snapshot, writes the base fields and runs the plan's steps in
 * order into the same message. A set tries the fixed paths first and then the families in order.
 * Teardown cancels and joins the budgeted runs before the state they read is destroyed.
 */
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"

#include "internal/auth/state_dir.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/host_commands.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"

namespace rodiravo::nusp::platforms {

using namespace std::chrono_literals;

base::Result<base::CommandOutput> defaultOpenWrtCommandRunner(const base::Context& ctx, const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const base::CommandOptions& options) {
  base::CommandOptions o = options;
  // A negative timeout counts as unset, like zero; a positive one is kept even when it is longer
  // than the default.
  if (o.timeout <= std::chrono::nanoseconds::zero()) o.timeout = kOpenWrtCommandTimeout;
  return defaultCommandRunner(ctx, program, args, o);
}

// ---- Wi-Fi reload coalescer ----

namespace {

// Timer tasks of every coalescer; joined when the process ends.
base::TaskGroup& coalescerTasks() {
  static base::TaskGroup group("wifi reload");
  return group;
}

}  // namespace

// A request meets one of three states: during a run it asks for another run, while a timer waits
// it only moves the deadline, and otherwise it arms the timer. With a delay of 800 ms, requests at
// 0 and 500 ms give one run at about 1300 ms.
void wifiReloadCoalescer::request(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (running_) {
    // This is a flag and not a count, so five requests during a run cause one more run. The job
    // passed here is dropped; the repeat uses the job that armed the timer.
    again_ = true;
    return;
  }
  deadline_ = base::SaturatingAdd(clock_->SteadyNow(), delay_);
  if (timer_) return;
  timer_ = true;
  // The task keeps the coalescer alive through shared_from_this, which requires that it was
  // created under a shared_ptr.
  coalescerTasks().Go([self = shared_from_this(), job = std::move(job)] {
    {
      std::unique_lock lock(self->mu_);
      // Waking up does not prove that the burst is over. If the deadline moved from 800 to 1300 ms
      // during the sleep, the task wakes at 800, reads the new deadline and sleeps again.
      for (;;) {
        const auto deadline = self->deadline_;  // a request moves it later
        if (self->clock_->SteadyNow() >= deadline) break;
        // The mutex is free during the sleep, so request and busy do not block for the length of
        // the delay.
        lock.unlock();
        (void)self->clock_->SleepUntil(base::Background(), deadline);
        lock.lock();
      }
      // Armed -> running in one step, so no request falls between the two.
      self->timer_ = false;
      self->running_ = true;
    }
    // The lock's block has ended by now, so the job runs unlocked and requests made meanwhile can
    // set again_.
    self->fire(job);
  });
}

// Repeats the job until a run ends with no request made during it. The repeat starts at once,
// without a new delay, and busy stays true in between.
void wifiReloadCoalescer::fire(const std::function<void()>& job) {
  for (;;) {
    try {
      job();
    } catch (...) {
      // A fault ends this run only; the coalescer must not stay running.
    }
    // Checking again_ and clearing running_ under one lock loses no request: it either sets the
    // flag before this check, or finds running_ false and arms a new timer.
    std::lock_guard lock(mu_);
    if (!again_) {
      running_ = false;
      return;
    }
    again_ = false;
  }
}

// ---- ubus call policy ----

base::Result<std::string> openWrtUbusPolicy::call(const base::Context& ctx, const std::string& object,
                                                  const std::string& method, const nlohmann::json& args,
                                                  std::chrono::nanoseconds limit) const {
  if (limit <= std::chrono::nanoseconds::zero()) limit = timeout;
  // The routes have a fixed order: the caller that takes parameters, then the plain caller, then
  // the client. The first that applies gives the answer, and its failure is not retried on the
  // next.
  if (paramCaller) {
    // This caller has no limit parameter, so the limit travels in the context; the cancel
    // afterwards releases it.
    auto [callCtx, cancel] = base::WithTimeout(ctx, limit);
    auto r = paramCaller(callCtx, object, method, args);
    cancel();
    return r;
  }
  const bool noArgs = args.is_null() || args.empty();
  // The built-in plain caller cannot carry arguments, so a call with arguments passes it by and
  // goes to the client. Null, {} and [] all count as no arguments.
  if (caller && (noArgs || callerInjected)) {
    auto r = caller(object, method, limit);
    if (!r) return base::Unexpected(r.error());
    return std::string(r->begin(), r->end());
  }
  if (client) return client->Call(ctx, object, method, args, limit);
  return base::Unexpected(base::Error::New("ubus unavailable"));
}

base::Result<std::string> callUbusWithTimeout(const openWrtRouter* b, const base::Context& ctx,
                                              const std::string& object, const std::string& method,
                                              const nlohmann::json& args, std::chrono::nanoseconds timeout) {
  // A null backend or one without a policy gives an error here, so callers need no check of their
  // own.
  if (b == nullptr || !b->ubus) return base::Unexpected(base::Error::New("nil OpenWrt backend"));
  return b->ubus->call(ctx, object, method, args, timeout);
}

base::Result<std::string> openWrtRouter::callUbusWithTimeout(const base::Context& ctx, const std::string& object,
                                                             const std::string& method, const nlohmann::json& args,
                                                             std::chrono::nanoseconds timeout) const {
  // The namespace qualifier is needed: the bare name would find this member function and not the
  // free one.
  return platforms::callUbusWithTimeout(this, ctx, object, method, args, timeout);
}

// ---- construction ----

namespace {

// Negative values take the default as well, unlike the Wi-Fi reload delay, where a negative value
// has a meaning.
std::chrono::nanoseconds positiveOr(std::chrono::nanoseconds v, std::chrono::nanoseconds def) {
  return v > std::chrono::nanoseconds::zero() ? v : def;
}

// Returns the bare sentinel. As a family this passes the path on to the next one, but as a fixed
// setter it ends the Set.
base::Error unsupported(const base::Context&, const std::string&, const Value&) { return ErrPathUnsupported; }

}  // namespace

// The snapshot, the base fields and the fixed setters (openwrt_system.cpp).
void installOpenWrtSystemHandlers(OpenWrtBackend& b);

// The body follows the dependencies: the clock comes before the coalescer, the command runner and
// ubus policy before the writer, and the setter slots before the install functions that receive
// the backend.
OpenWrtBackend::OpenWrtBackend(const OpenWrtBackendOptions& o)
    : uciConfigDir(optionPath(o.UCIConfigDir, "/etc/config")),
      statePath(base::TrimSpace(o.StatePath).empty() ? auth::PersistentPath("usp-openwrt.json") : o.StatePath),
      etcHostnamePath(optionPath(o.EtcHostnamePath, "/etc/hostname")),
      tzPath(optionPath(o.TZPath, "/etc/TZ")),
      zoneInfoDir(optionPath(o.ZoneInfoDir, "/usr/share/zoneinfo")),
      uptimePath(optionPath(o.UptimePath, "/proc/uptime")),
      memInfoPath(optionPath(o.MemInfoPath, "/proc/meminfo")),
      ipv6DisablePath(optionPath(o.IPv6DisablePath, "/proc/sys/net/ipv6/conf/all/disable_ipv6")),
      tcpImplementationPath(optionPath(o.TCPImplementationPath, "/proc/sys/net/ipv4/tcp_congestion_control")),
      openWrtReleasePath(optionPath(o.OpenWrtReleasePath, "/etc/openwrt_release")),
      osReleasePath(optionPath(o.OSReleasePath, "/etc/os-release")),
      serialNumberPath(optionPath(o.SerialNumberPath, "/proc/device-tree/serial-number")),
      arpPath(optionPath(o.ARPPath, "/proc/net/arp")) {
  hostnamePath = optionPath(o.HostnamePath, "/proc/sys/kernel/hostname");
  netClassDir = optionPath(o.NetClassDir, "/sys/class/net");
  dhcpLeasesPath = optionPath(o.DHCPLeasesPath, "/tmp/dhcp.leases");
  easyMeshTopologyPath = optionPath(o.EasyMeshTopologyPath, "/etc/topo-ezmesh.json");
  easyMeshVerifyInterval = positiveOr(o.EasyMeshVerifyInterval, 2s);
  easyMeshStableDuration = positiveOr(o.EasyMeshStableDuration, 10s);
  easyMeshCommandTimeout = positiveOr(o.EasyMeshCommandTimeout, 30s);
  commandRunner = o.CommandRunner ? o.CommandRunner : base::CommandRunner(defaultOpenWrtCommandRunner);
  now = o.Now ? o.Now : &base::SystemClock();
  // Zero takes the default; a negative delay stays and means "at once".
  const auto delay = o.WiFiReloadDelay == std::chrono::nanoseconds::zero()
                         ? std::chrono::nanoseconds(800ms)
                         : o.WiFiReloadDelay;
  wifiReload = std::make_shared<wifiReloadCoalescer>(delay, *now);
  wireOpenWrtMeshState(*this);

  auto policy = std::make_shared<openWrtUbusPolicy>();
  policy->timeout = positiveOr(o.UbusTimeout, 3s);
  if (o.UbusClient) {
    policy->client = o.UbusClient;
  } else {
    ubus::ClientOptions co;
    co.URL = o.UbusURL;
    co.SessionID = o.UbusSessionID;
    policy->client = ubus::NewClient(co);
  }
  policy->paramCaller = o.UbusParamCaller;
  // Must be recorded before the default caller is filled in below; after that a set caller no
  // longer shows whether it came from the options.
  policy->callerInjected = static_cast<bool>(o.UbusCaller);
  policy->caller = o.UbusCaller;
  if (!policy->caller) {
    // Without the caller's context: bounded by the limit alone.
    policy->caller = [client = policy->client](const std::string& object, const std::string& method,
                                               std::chrono::nanoseconds limit)
        -> base::Result<std::vector<uint8_t>> {
      auto r = client->Call(base::Background(), object, method, nullptr, limit);
      if (!r) return base::Unexpected(r.error());
      return std::vector<uint8_t>(r->begin(), r->end());
    };
  }
  ubus = policy;

  openWrtUCIWriter w;
  w.reader = {uciConfigDir, commandRunner};
  w.ubusClient = policy->client;
  // Captures the policy by shared ownership and not the backend, because the copy of this writer
  // held by the reload job may be used after the backend is gone.
  w.callUbus = [policy](const base::Context& ctx, const std::string& object, const std::string& method,
                        const nlohmann::json& args, std::chrono::nanoseconds timeout) {
    return policy->call(ctx, object, method, args, timeout);
  };
  w.ubusTimeout = policy->timeout;
  w.hostnamePath = hostnamePath;
  w.etcHostnamePath = etcHostnamePath;
  w.tzPath = tzPath;
  w.zoneInfoDir = zoneInfoDir;
  uci = std::make_shared<openWrtUCIWriter>(w);
  // A negative delay skips this block, so no hook leads from the writer to the coalescer.
  if (delay > std::chrono::nanoseconds::zero()) {
    // The job owns a writer of its own, so a pending reload outlives us.
    auto jobWriter = std::make_shared<const openWrtUCIWriter>(w);
    // The hook is set on uci alone. The job's writer is a separate copy made from w, and it
    // performs the reload itself.
    uci->requestWiFiReload = [coalescer = wifiReload, jobWriter] {
      coalescer->request([jobWriter] {
        // The context starts from the background one because the request that led to the reload
        // may have ended long before. Each run, a repeat included, gets 90 s of its own.
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 90s);
        if (auto err = jobWriter->reloadWiFiNow(ctx)) base::Logf("[USP] wifi reload failed: %v", err);
        cancel();
      });
    };
  }

  stateFile = std::make_shared<hostStateFile>(statePath);
  wireOpenWrtCollectors(*this);
  // Set stops at the first entry with an equal path, so a real handler for one of these paths must
  // replace its entry; one appended behind it would not be reached.
  for (const char* p : {"Device.Time.Enable", "Device.IP.ULAPrefix", "Device.Firewall.Enable",
                        "Device.Time.LocalTimeZone", "Device.DeviceInfo.HostName", "Device.DeviceInfo.FriendlyName",
                        "Device.DeviceInfo.ProvisioningCode"}) {
    fixedSetters.emplace_back(p, unsupported);
  }
  // These two hold the first places in the order, ahead of the mesh and service families added
  // below.
  for (const char* f : {"wifi", "cellular"}) setFamilies.emplace_back(f, unsupported);
  setFamilies.emplace_back("mesh", openWrtMeshSetter(*this));
  setFamilies.emplace_back("norvalemesh", [this](const base::Context& ctx, const std::string& path, const Value& v) {
    return setOpenWrtNorvaleMeshParam(ctx, path, v);
  });
  setFamilies.emplace_back("services", [this](const base::Context& ctx, const std::string& path, const Value& v) {
    return setOpenWrtServiceParam(ctx, path, v);
  });
  installOpenWrtSystemHandlers(*this);
  installOpenWrtWiFiHandlers(*this);
  installOpenWrtCellularHandlers(*this);
  cellular = newBackendCellularMonitor(now);
  // The first discovery runs to its end before the periodic one starts, so whoever calls this
  // waits for it. Warmup therefore calls it from a task.
  startCellularMonitor = [this] {
    cellular->refresh();
    cellular->start();
  };
  startLinkDiscovery = [] { linkdiscovery::StartDefault(); };
}

// The mesh interfaces.
base::Error OpenWrtBackend::RestartNorvaleMesh(const base::Context& ctx) {
  // The class qualifier here and in the forwarders below selects the router's implementation;
  // without it each override would call itself.
  return openWrtRouter::RestartNorvaleMesh(ctx);
}
base::Result<std::pair<std::string, std::string>> OpenWrtBackend::SetNorvaleMeshChannel(
    const base::Context& ctx, const NorvaleMeshRadioChange& c) {
  return openWrtRouter::SetNorvaleMeshChannel(ctx, c);
}
base::Result<std::pair<std::string, std::string>> OpenWrtBackend::SetNorvaleMeshTxPower(
    const base::Context& ctx, const NorvaleMeshRadioChange& c) {
  return openWrtRouter::SetNorvaleMeshTxPower(ctx, c);
}
base::Error OpenWrtBackend::StartApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON) {
  return openWrtRouter::StartApplyEasyMeshTopology(ctx, topologyJSON);
}
base::Error OpenWrtBackend::ApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON) {
  return openWrtRouter::ApplyEasyMeshTopology(ctx, topologyJSON);
}
void OpenWrtBackend::SetEasyMeshObserver(std::function<void(const Message&)> observer) {
  openWrtRouter::SetEasyMeshObserver(std::move(observer));
}
base::Error OpenWrtBackend::SetEasyMeshMode(const base::Context& ctx, const std::string& mode) {
  return openWrtRouter::SetEasyMeshMode(ctx, mode);
}
base::Error OpenWrtBackend::RemoveEasyMeshStation(const base::Context& ctx, const std::string& station,
                                                  const std::string& user) {
  return openWrtRouter::RemoveEasyMeshStation(ctx, station, user);
}
base::Result<std::string> OpenWrtBackend::RunEasyMeshConsoleAction(const base::Context& ctx,
                                                                   const std::string& action) {
  return openWrtRouter::RunEasyMeshConsoleAction(ctx, action);
}

// The joins come before any member is destroyed, because collector runs and the warm-up task use
// this object. After Close, the first two steps run a second time.
OpenWrtBackend::~OpenWrtBackend() {
  stopCollectorRuns();
  (void)closeEasyMeshOperations(this);
  (void)tasks_.Wait();
}

void OpenWrtBackend::stopCollectorRuns() {
  // Cancelling first keeps the wait short. The context is created once per backend, so it stays
  // cancelled for budgeted runs started later.
  runsStop_.second();
  (void)collectorRuns_.Wait();
}

// ---- data backend ----

Message OpenWrtBackend::collectAll(const base::Context& ctx) {
  // Runs on every collection and also in Warmup, so the start function has to accept repeated
  // calls.
  startLinkDiscovery();
  openWrtSnapshot snap;
  (void)runCollector("openwrt.snapshot", [&] {
    // The snapshot starts with default values, and the base fields are written from whatever it
    // holds after this step.
    snap = collectSnapshot(ctx);
    return base::Error();
  });
  Message msg;
  msg.MutableFields().reserve(32);
  writeBaseFields(msg, snap);
  for (const auto& step : plan) {
    if (step.budget > std::chrono::nanoseconds::zero()) {
      // The closure takes a copy of the function, not a reference to the plan step, since a
      // budgeted run is tracked by the backend's task group and not by this call.
      auto run = step.run;
      BudgetedCollector fn = [run](const base::Context& c, Message& out) { (void)run(c, out); };
      if (step.seesAssembled) {
        // The visible part is copied here, before the run starts, so the run works on its own data
        // and does not read the message being assembled.
        fn = [run, seen = step.seesAssembled(msg)](const base::Context& c, Message& out) {
          out = seen;
          (void)run(c, out);
          // If the run saw A=1 and B=2, set B to 3 and added C, only B and C remain as its result.
          dropUnchangedFields(out, seen);
        };
      }
      runBudgetedCollector(ctx, step.source, step.budget, msg, std::move(fn), *now,
                           CollectorRuns{&collectorRuns_, runsStop_.first});
    } else {
      (void)runCollector(step.source, [&] { return step.run(ctx, msg); });
    }
  }
  return msg;
}

base::Result<Message> OpenWrtBackend::Collect(const base::Context& ctx, PathList paths) {
  // The paths do not shorten the work: everything is collected and then filtered. An empty list
  // returns the whole message.
  Message full = collectAll(ctx);
  if (paths.empty()) return full;
  std::vector<std::string> trimmed;
  trimmed.reserve(paths.size());
  for (const auto& p : paths) trimmed.emplace_back(base::TrimSpace(p));
  return subsetPlatformMessageByPaths(&full, trimmed);
}

base::Error OpenWrtBackend::Set(const base::Context& ctx, std::string_view pathIn, const Value& value) {
  const std::string path(base::TrimSpace(pathIn));
  for (const auto& [fixed, handler] : fixedSetters) {
    // The handler's answer is final, even when it is the unsupported sentinel; the families are
    // not asked about a fixed path.
    if (path == fixed) return handler(ctx, path, value);
  }
  for (const auto& [name, family] : setFamilies) {
    // Success is an answer too, so the first family that succeeds or fails with an error of its
    // own ends the search.
    base::Error err = family(ctx, path, value);
    // Only the bare sentinel passes the path on; a wrapped one is the family's answer.
    if (!err.SameAs(ErrPathUnsupported)) return err;
  }
  return ErrPathUnsupported;
}

// Paths are handled one by one and nothing is rolled back. With the friendly name first and an
// unknown path second, the name is already cleared when the call returns unsupported. An empty
// list succeeds.
base::Error OpenWrtBackend::Delete(const base::Context& ctx, PathList paths) {
  for (const auto& raw : paths) {
    const std::string path(base::TrimSpace(raw));
    base::Error err;
    if (path == "Device.IP.ULAPrefix") {
      err = uci->deleteUCIOption(ctx, "network", "globals", "ula_prefix", true, "/etc/init.d/network");
    } else if (path == "Device.DeviceInfo.FriendlyName") {
      err = clearStateField("friendly_name");
    } else if (path == "Device.DeviceInfo.ProvisioningCode") {
      err = clearStateField("provisioning_code");
    } else {
      return ErrPathUnsupported;
    }
    if (err) return err;
  }
  return {};
}

base::Error OpenWrtBackend::Warmup(const base::Context& ctx) {
  startLinkDiscovery();
  if (!startCellularMonitor) return {};
  // The task, the cancel callback and the waiter share this box. Shared ownership is needed
  // because Warmup can return on cancellation while the task is still running and will write to it
  // later.
  struct doneBox {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto box = std::make_shared<doneBox>();
  // Cancelling ctx ends only the wait below, not this task, which the destructor joins.
  tasks_.Go([box, start = startCellularMonitor] {
    start();
    std::lock_guard lock(box->mu);
    box->done = true;
    box->cv.notify_all();
  });
  auto reg = ctx.OnDone([box] {
    // Taking the mutex before the notify matters: otherwise a cancellation between the waiter's
    // check and its sleep would go unnoticed.
    std::lock_guard lock(box->mu);
    box->cv.notify_all();
  });
  std::unique_lock lock(box->mu);
  box->cv.wait(lock, [&] { return box->done || ctx.IsDone(); });
  const bool done = box->done;
  // Unlocked before Stop because the callback takes the same mutex; holding it could deadlock if
  // Stop waits for a running callback.
  lock.unlock();
  reg.Stop();
  // When discovery and cancellation both happened, the finished discovery wins and the call
  // succeeds.
  if (!done) return ctx.Err();
  return {};
}

base::Error OpenWrtBackend::Close() {
  // Only the collector runs are joined here; a warm-up task still going is left to the destructor.
  stopCollectorRuns();
  return closeEasyMeshOperations(this);
}

// ---- entry from the platform options ----

std::shared_ptr<DataBackend> newOpenWrtBackendFromOptions(const Options& opts) {
  // Options not copied here, such as the time zone path, the DHCP lease path and the EasyMesh
  // timings, stay empty or zero and get their defaults in the constructor. The Wi-Fi reload delay
  // thus becomes 800 ms, and no caller with parameters is set.
  OpenWrtBackendOptions o;
  o.UCIConfigDir = opts.UCIConfigDir;
  o.StatePath = opts.StatePath;
  o.HostnamePath = opts.HostnamePath;
  o.UptimePath = opts.UptimePath;
  o.MemInfoPath = opts.MemInfoPath;
  o.IPv6DisablePath = opts.IPv6DisablePath;
  o.TCPImplementationPath = opts.TCPImplementationPath;
  o.OpenWrtReleasePath = opts.OpenWrtReleasePath;
  o.OSReleasePath = opts.OSReleasePath;
  o.SerialNumberPath = opts.SerialNumberPath;
  o.NetClassDir = opts.NetClassDir;
  o.UbusURL = opts.UbusURL;
  o.UbusSessionID = opts.UbusSessionID;
  o.UbusTimeout = opts.UbusTimeout;
  o.UbusCaller = opts.UbusCaller;
  o.UbusClient = opts.UbusClient;
  o.CommandRunner = opts.CommandRunner;
  o.Now = opts.Now;
  return NewOpenWrtBackend(o);
}

std::shared_ptr<OpenWrtBackend> NewOpenWrtBackend(const OpenWrtBackendOptions& opts) {
  return std::make_shared<OpenWrtBackend>(opts);
}

}  // namespace rodiravo::nusp::platforms
