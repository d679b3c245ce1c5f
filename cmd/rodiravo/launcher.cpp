// connect: the configuration, the claim wait or the agent, port retries,
// account switches and the stop on a signal.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "cmd/rodiravo/build_info.hpp"
#include "cmd/rodiravo/daemon.hpp"
#include "cmd/rodiravo/launcher.hpp"
#include "cmd/rodiravo/service_cmd.hpp"
#include "internal/accounts/accounts.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/self_update.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/memory.hpp"
#include "internal/base/tasks.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/dns/dns.hpp"
#include "internal/platform/firewall/firewall.hpp"
#include "pkg/runner/runner.hpp"
#include "pkg/runner/tray.hpp"

namespace rodiravo::cli {

using namespace std::chrono_literals;

// ---- signals ---------------------------------------------------------

namespace {

// Runs the connect command from its flags to a clean stop. handleConnect settles the configuration
// path and either waits for a claim or calls runAgent, which loads the configuration, starts the
// agent through startAgentWithRetry and then lives until its context is cancelled. Stop signals,
// stop requests and the tray's Quit all end in that one cancel, while account switches replace the
// running agent in place. sigMu guards sigQueue, the link between deliverStopSignal and the
// agent's run.
std::mutex sigMu;
base::Channel<int>* sigQueue = nullptr;  // the running agent's queue, or none

}  // namespace

// Registers q for the lifetime of this object. There is one slot, and the destructor empties it
// whoever filled it, so only one subscription may live at a time. The queue must outlive the
// subscription.
StopSignalSubscription::StopSignalSubscription(base::Channel<int>* q) {
  std::lock_guard lk(sigMu);
  sigQueue = q;
}
StopSignalSubscription::~StopSignalSubscription() {
  std::lock_guard lk(sigMu);
  sigQueue = nullptr;
}

// Returns false when no agent is listening, so the caller can handle the signal itself; true also
// covers a signal dropped because one is already queued. The lock is held during the send, so the
// queue can't be unregistered and destroyed halfway. Because it locks a mutex, this belongs on an
// ordinary thread and not in an asynchronous signal handler.
bool deliverStopSignal(int sig) {
  std::lock_guard lk(sigMu);
  if (!sigQueue) return false;
  (void)sigQueue->TrySend(sig);  // a second signal while one waits is dropped
  return true;
}

// ---- configuration ---------------------------------------------------

base::Error configPresent(const std::string& path) {
  // A blank file is reported as missing, so an empty placeholder leads to the claim path: three
  // newlines give size 3, trim to nothing and return ENOENT. A file of 4096 bytes or more is not
  // read and counts as present, and so does one whose read fails; the later load reports what is
  // wrong with it.
  base::Result<int64_t> size = base::StatSize(path);
  if (!size) return size.error();
  // Only a regular file is read here (the read refuses anything else without
  // waiting: a FIFO would block the start). Anything else counts as present
  // and fails at the load.
  if (*size < 4096) {
    base::ReadFileOptions o;
    o.regular_only = true;
    o.max_size = 4096;
    base::Result<std::string> data = base::ReadFile(path, o);
    if (data && base::TrimSpace(*data).empty()) return base::PathError("read", path, ENOENT);
  }
  return {};
}

// True for anything that exists at the path and is not a directory; links are followed. A blank
// path or a failed lookup gives false. The content is not checked.
bool claimKeyExists(const std::string& path) {
  if (base::TrimSpace(path).empty()) return false;
  std::error_code ec;
  const auto st = std::filesystem::status(base::FsPath(path), ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

// ---- the agent -------------------------------------------------------

namespace {

// A function-local static is built on first use, so hooks can be set even while other static
// objects are still being initialised.
AgentHooks& agentHooks() {
  static AgentHooks h;
  return h;
}

// Checks the text first, since an error may carry only a message, then looks for a wrapped errno.
// startAgentWithRetry moves to another port only when this is true.
bool addressInUse(const base::Error& err) {
  if (err.Text().find("address already in use") != std::string::npos) return true;
  const base::Errno* e = base::As<base::Errno>(err);
  return e && e->code == EADDRINUSE;
}

// Both rules are best effort: a failure is logged and the agent keeps running. If the program's
// own path can't be found, the app rule is skipped and the overlay rule is still tried.
void openFirewall(const config::Config& cfg) {
  auto fw = platform::firewall::Default();
  if (auto exe = base::ExecutablePath()) {
    if (base::Error e = fw->AllowApp(*exe)) base::Logf("Warning: firewall rule for direct peer connections: %v", e);
  }
  std::vector<std::string> prefixes;
  for (const auto& p : cfg.Interface.Addresses) prefixes.push_back(p.String());
  if (base::Error e = fw->AllowOverlay(prefixes)) base::Logf("Warning: firewall rule for traffic from peers: %v", e);
}

// One group shared by all starts, including those after an account switch. Firewall work runs
// there so that a start doesn't wait for it.
std::shared_ptr<base::TaskGroup> firewallTasks() {
  static auto g = std::make_shared<base::TaskGroup>();
  return g;
}

}  // namespace

// Replaces the hooks as a whole. There is no lock, so call it before an agent is started; later
// starts, such as after an account switch, use them too.
void SetAgentHooks(AgentHooks h) { agentHooks() = std::move(h); }

// Tries up to ten consecutive ports: from 5000 it goes to 5009 and then gives up with the last
// error. Only a port in use leads to another try; any other failure returns at once. cfg is taken
// by value, so the raised port stays out of the caller's copy, and an account switch starts again
// from the port in the file.
base::Result<std::unique_ptr<agent::Agent>> startAgentWithRetry(const base::Context& ctx, config::Config cfg) {
  base::Error last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) {
      int64_t prev = cfg.Interface.ListenPort;
      cfg.Interface.ListenPort = prev + 1;
      base::Logf("Port %d in use, retrying with port %d...", prev, cfg.Interface.ListenPort);
    }
    // Options are built anew on each attempt because Agent::New takes them by move. The version is
    // always set here, while a self-updater supplied by the hook is kept.
    agent::AgentOptions opts = agentHooks().options ? agentHooks().options() : agent::AgentOptions{};
    opts.Version = kVersion;
    if (!opts.SelfUpdater) opts.SelfUpdater = agent::NewSelfUpdater(kVersion);
    auto a = agent::Agent::New(cfg, std::move(opts));
    if (!a) return base::Unexpected(base::Errorf("create agent: %w", a.error()));
    base::Error err = (*a)->Start(ctx);
    if (!err) {
      // The task gets its own copy of the configuration because it can still be running after this
      // function has returned.
      config::Config copy = cfg;
      firewallTasks()->Go([copy] { openFirewall(copy); });
      return std::move(*a);
    }
    if (!addressInUse(err)) return base::Unexpected(err);
    (*a)->Stop();
    last = err;
  }
  return base::Unexpected(base::Errorf("failed to start agent after %d attempts: %w", 10, last));
}

namespace {

// Stops the current agent, makes id the active account and returns a newly started agent. If the
// account can't be selected or doesn't start, the previously active one is started again. The
// result is never null: if the last start fails too, the process ends through fatal, which must
// not return.
std::unique_ptr<agent::Agent> switchAccount(const base::Context& ctx, std::unique_ptr<agent::Agent> current,
                                            const std::string& configPath, const std::string& id,
                                            const std::function<void(config::Config&)>& override) {
  accounts::Store store = accounts::Open(configPath);
  std::string previous;
  if (auto list = store.List()) {
    for (const accounts::Account& a : *list) {
      // Remembered before Use changes the active account, as it is the only way back. It stays
      // empty if no account is active or the list can't be read, and then nothing is restored.
      if (a.Active) previous = a.ID;
    }
  }
  base::Logf("Accounts: switching to %s", id);
  current->Stop();
  // The old agent is destroyed before the new one starts, so the two never exist side by side.
  current.reset();
  // Reads the file again on each call, because Use decides which account it holds. The run's
  // overrides are applied again too, or the command-line settings would be lost with the switch.
  auto start = [&]() -> base::Result<std::unique_ptr<agent::Agent>> {
    base::Result<config::Config> cfg = config::LoadFromFile(configPath);
    if (!cfg) return base::Unexpected(cfg.error());
    override(*cfg);
    return startAgentWithRetry(ctx, *cfg);
  };
  if (auto used = store.Use(id); !used) {
    base::Logf("Accounts: switch to %s: %v", id, used.error());
  } else {
    auto a = start();
    if (a) {
      base::Logf("Accounts: now connected with account %s", id);
      return std::move(*a);
    }
    base::Logf("Accounts: account %s did not start (%v); going back to %s", id, a.error(), previous);
    if (!previous.empty()) {
      if (auto back = store.Use(previous); !back) base::Logf("Accounts: restore %s: %v", previous, back.error());
    }
  }
  // Reached when Use failed or the new account didn't start; it runs whatever account the file
  // holds now.
  auto a = start();
  if (!a) fatal(base::Sprintf("Failed to start agent after an account switch: %v", a.error()));
  return std::move(*a);
}

}  // namespace

// Blocks until the run is cancelled and the agent has stopped. Failures before the agent is up end
// the process through fatal.
void runAgent(const base::Context& parent, const RunOptions& opts) {
  auto runPair = base::WithCancel(parent);
  const base::Context runCtx = runPair.first;
  const base::CancelFunc cancel = runPair.second;
  base::Channel<int> signals(1);
  // Declared after signals so that it is destroyed first: the queue is unregistered before it goes
  // away.
  StopSignalSubscription sub(&signals);
  // Others who can change the folder could swap the file the daemon runs with.
  if (base::Error e = config::CheckConfigFolder(opts.configPath)) {
    fatal(base::Sprintf("Failed to load configuration: %v", e));
  }
  if (base::Error e = config::RemoveStaleSaveTemp(opts.configPath)) base::Logf("Warning: %v", e);
  base::Result<config::Config> loaded = config::LoadFromFile(opts.configPath);
  if (!loaded) fatal(base::Sprintf("Failed to load configuration: %v", loaded.error()));
  config::Config cfg = std::move(*loaded);
  if (opts.verbose || base::Getenv("DEBUG_LEVEL") == "debug") cfg.Verbose = true;
  cfg.AutoUpdate = opts.autoUpdate;
  // An absent flag differs from one given as false: absent keeps the value from the file, while a
  // given value replaces it and is saved for later runs.
  const bool localGiven = opts.allowLocalAccess && opts.allowLocalAccess->set;
  if (localGiven) {
    cfg.AllowLocalAccess = opts.allowLocalAccess->value;
    if (base::Error e = cfg.Save()) base::Logf("Warning: could not persist --allow-local-access setting: %v", e);
  }
  platform::dns::EnsureBootstrap(runCtx);
  // Set after the save above, so that save doesn't write this run's TUN settings.
  cfg.Interface.TUNMode = true;
  cfg.Interface.TUNName = opts.tunName;
  auto started = startAgentWithRetry(runCtx, cfg);
  if (!started) fatal(base::Sprintf("Failed to start agent: %v", started.error()));
  std::unique_ptr<agent::Agent> current = std::move(*started);
  base::LogLine("Norvale agent started successfully");
  // The heap and the code pages start-up alone needed (the schema's
  // assembly) are given back; the NUSP runtime does the same once it is ready.
  base::ReleaseStartupMemory();
  pkg::runner::MarkServiceReady();
  // The service's tray runs in the users' sessions, not here.
  std::jthread trayAgent;
  if (!opts.tray) trayAgent = std::jthread([] { EnsureTrayAgent(); });
  base::Logf("Mode: System TUN (%s)", opts.tunName);
  // Guards current once the tasks below run: the switch task replaces it and the shutdown stops
  // it.
  std::mutex switchMu;

  // Ends in one of two ways: a signal arrives and cancels the run, or the run is cancelled
  // elsewhere and Recv returns without a value. The second way is what lets the thread be joined
  // at the end.
  auto awaitSignal = [&, ctx = runCtx, cancel = cancel] {
    base::Result<int> sig = signals.Recv(ctx);
    if (!sig) return;
    base::LogLine("Received shutdown signal (Interrupt)");
    pkg::runner::MarkServiceStopping();
    cancel();
  };
  // Interactive use in a desktop session runs the tray here, and the stop
  // signals are awaited beside it; otherwise this thread awaits them.
  const bool tray = opts.tray && pkg::runner::DesktopSession();
  std::jthread signalTask;
  // The tray loop takes over this thread, so the signals need one of their own.
  if (tray) signalTask = std::jthread(awaitSignal);
  // A reboot, factory reset or installed update asks for the same stop.
  std::jthread stopTask([ctx = runCtx, cancel = cancel] {
    base::Result<int> code = agent::processStopRequests().Recv(ctx);
    if (!code) return;
    pkg::runner::MarkServiceStopping();
    cancel();
  });
  std::jthread switchTask([&, ctx = runCtx] {
    auto override = [&opts](config::Config& c) { applyRunOverrides(c, opts); };
    for (;;) {
      base::Result<std::string> id = agent::accountSwitchRequests().Recv(ctx);
      if (!id) return;
      // Held for the whole switch. current has been moved from and is null until switchAccount
      // returns, and a shutdown must not call Stop on it in that time.
      std::lock_guard lk(switchMu);
      current = switchAccount(ctx, std::move(current), opts.configPath, *id, override);
    }
  });
  // The tray's Quit ends the daemon. Without a session bus (a service, a
  // server) the run waits.
  if (tray) {
    if (base::Error e = runTrayUntil(runCtx, [cancel = cancel] { cancel(); }))
      base::Logf("tray: %v", e);
  } else {
    awaitSignal();
  }
  while (!runCtx.Err()) base::SleepFor(runCtx, 24h);
  {
    // Waits for a switch in progress, so the agent stopped here is the one that switch left
    // running.
    std::lock_guard lk(switchMu);
    current->Stop();
    base::LogLine("Agent stopped successfully");
  }
  // A firmware write the stop left running ends here, not while the
  // process's static objects go.
  (void)agent::CutLeftCommands(3s);
  cancel();
  if (signalTask.joinable()) signalTask.join();
  // The tasks use locals of this function by reference, so they have to end before it returns.
  // Each waits on runCtx, which is cancelled by now.
  stopTask.join();
  switchTask.join();
}

// ---- connect ---------------------------------------------------------

void handleConnect(const Args& args) {
  BlockStopSignals();
  base::FlagSet fs("connect", base::FlagSet::OnError::Exit);
  std::string* configFlag = fs.String("config", "", "Path to configuration file");
  std::string* claimKey = fs.String("claim-key", auth::PersistentPath("device-claim-key.json"), "Path to device claim key JSON");
  std::string* serverURL = fs.String("server-url", "", "Norvale server URL/domain used while waiting for claim");
  std::string* server = fs.String("server", "", "Norvale server domain shorthand for --server-url");
  std::string* portal = fs.String("portal-url", "", "Deprecated alias for --server-url");
  bool* waitClaim = fs.Bool("wait-claim", false, "Wait until the factory claim public key is claimed, then connect");
  bool* wc = fs.Bool("wc", false, "Alias for --wait-claim");
  base::Duration* poll = fs.DurationFlag("claim-poll", 10s, "How often to poll for claim completion");
  bool* verbose = fs.Bool("v", false, "Enable verbose logging and debug output");
  AutoUpdateFlags au =
      registerAutoUpdateFlags(fs, "Enable automatic self-updates (default on)", "Disable automatic self-updates");
  optionalBoolFlag local;
  fs.Var(&local, "allow-local-access", "Expose this device's directly connected private IPv4 LANs to its tenant");
  bool* tray = fs.Bool("tray", true, "Enable system tray GUI");
  fs.Parse(args);
  bool wait = *waitClaim || *wc;

  std::string path = *configFlag;
  // The path comes from --config, then the first plain argument, then the first candidate that
  // exists. If none exists, the first candidate is used, so the claim wait and the messages still
  // have a path to name.
  if (path.empty() && !fs.Args().empty()) path = fs.Args().front();
  if (path.empty()) {
    std::vector<std::string> cands = auth::ConfigPathCandidates();
    for (const std::string& c : cands) {
      if (base::StatSize(c)) {
        path = c;
        break;
      }
    }
    if (path.empty() && !cands.empty()) path = cands.front();
  }
  const std::string url = resolveClaimServerURL(*serverURL, *server, *portal);
  base::Error present = configPresent(path);
  // Only a missing or blank file leads to the claim path. Other errors, such as denied access, go
  // on to the normal start, where the load reports them.
  if (present && base::Is(present, base::ErrNotExist)) {
    if (!claimKeyExists(*claimKey)) {
      auto k = loadOrCreateClaimKey(*claimKey, url, false);
      if (!k) {
        base::Logf("Could not create a claim key at %s: %v", *claimKey, k.error());
      } else {
        base::Logf("No login yet; created claim key %s", *claimKey);
      }
    }
    // Checked again because the key may just have been created. With a key in place the command
    // waits for a claim even without --wait-claim; without one, it goes on only if that flag was
    // given.
    if (claimKeyExists(*claimKey)) {
      base::Logf("Config not found at %s; waiting for claim using %s", path, *claimKey);
      wait = true;
    } else if (!wait) {
      fatal(base::Sprintf("Config not found at %s. Run `rodiravo genkey --out %s` to create a claim key and wait for "
                          "claim, or pass --wait-claim with an existing key.",
                          path, *claimKey));
    }
  }
  RunOptions opts{path, *verbose, au.Value(), tunNameFromEnv(), *tray, std::nullopt};
  // Left unset when the flag is absent, which tells runAgent to keep the value in the file.
  if (local.set) opts.allowLocalAccess = local;
  const std::string keyPath = *claimKey;
  const base::Duration pollEvery = *poll;
  // The callback refers to locals of this function, so it has to finish before RunServiceHook
  // returns.
  pkg::runner::RunServiceHook([&](const base::Context& ctx) {
    if (wait) {
      runWaitClaim(ctx, keyPath, url, pollEvery, opts);
    } else {
      runAgent(ctx, opts);
    }
  });
}

}  // namespace rodiravo::cli
