// The tray command and the in-process tray of connect.

#include <iostream>
#include <thread>

#include "cmd/rodiravo/build_info.hpp"
#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/commands.hpp"
#include "cmd/rodiravo/launcher.hpp"
#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "pkg/runner/runner.hpp"
#include "pkg/runner/tray.hpp"

namespace rodiravo::cli {

base::Error runTrayUntil(const base::Context& ctx, std::function<void()> stop) {
  base::Result<std::unique_ptr<pkg::trayicon::Backend>> backend = pkg::trayicon::NewPlatformBackend();
  if (!backend) return backend.error();
  pkg::trayicon::Tray tray(std::move(*backend));
  pkg::runner::TrayOptions o;
  o.tray = &tray;
  o.baseURL = [] { return ControlBaseURL(); };
  o.checkConnection = [](const base::HttpConnection& c) { return CheckControlConnection(c, kOwnerWait); };
  o.openURL = [](const std::string& link) { return OpenURL(link); };
  o.buildVersion = kVersion;
  o.serviceLogPath = pkg::runner::ServiceLogPath();
  return pkg::runner::RunSystray(ctx, std::move(stop), o);
}

int runTray(const Args& args) {
  // A tray started by the self-restart names the old one and waits for its lock.
  bool afterRestart = false;
  for (const std::string& a : args)
    if (base::HasPrefix(a, "--after-pid=")) afterRestart = true;
  if (pkg::runner::TrayAlreadyRunning(afterRestart)) {
    base::LogLine("The tray app is already running");
    return 0;
  }
  base::LogLine("Starting Norvale system tray client...");
  // Whoever started us may be gone with the reading end of our output: a
  // log line then fails instead of ending the tray.
  IgnoreBrokenPipe();
  BlockStopSignals();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Channel<int> signals(1);
  StopSignalSubscription sub(&signals);
  std::jthread signalTask([ctx = ctx, cancel = cancel, &signals] {
    base::Result<int> sig = signals.Recv(ctx);
    if (!sig) return;
    base::LogLine("Received shutdown signal (Interrupt)");
    cancel();
  });
  if (base::Error e = runTrayUntil(ctx, cancel)) std::cerr << base::Sprintf("rodiravo tray: %v\n", e);
  base::LogLine("Tray app exiting");
  cancel();
  signalTask.join();
  return 0;
}

}  // namespace rodiravo::cli
