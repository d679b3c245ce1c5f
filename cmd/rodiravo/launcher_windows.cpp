// The launcher's process settings on Windows: Ctrl+C and Ctrl+Break, a
// closed console and the system's shutdown reach the agent as SIGINT and
// SIGTERM; a user's logoff does not; nothing else needs setting.
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <mutex>

#include "cmd/rodiravo/launcher.hpp"

namespace rodiravo::cli {

namespace {

BOOL WINAPI onConsoleEvent(DWORD event) {
  const int sig = consoleEventSignal(event);
  if (sig == 0) return TRUE;
  if (deliverStopSignal(sig)) return TRUE;
  // No agent runs (the claim wait): the system's default, the process ends.
  std::fflush(nullptr);
  return FALSE;
}

}  // namespace

// Only services see a logoff, and it is some user's, not the machine's: the
// service stops when its manager says so.
int consoleEventSignal(uint32_t event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_LOGOFF_EVENT:
      return 0;
    default:
      return SIGTERM;
  }
}

void BlockStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

// Windows has no SIGPIPE: a write to a closed pipe fails by itself.
void IgnoreBrokenPipe() {}

// The heap has no per-thread arenas to cap, and thread stacks are committed
// as they grow.
void TuneProcess() {}

}  // namespace rodiravo::cli
