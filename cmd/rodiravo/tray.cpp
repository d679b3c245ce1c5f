// The tray command and the in-process tray of connect.
#include <iostream>

#include "cmd/rodiravo/build_info.hpp"
#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/commands.hpp"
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
  auto [ctx, cancel] = base::WithCancel(base::Background());
  if (base::Error e = runTrayUntil(ctx, cancel)) {
    std::cerr << base::Sprintf("rodiravo tray: %v\n", e);
    return 1;
  }
  return 0;
}

}  // namespace rodiravo::cli
