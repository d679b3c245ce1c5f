// The launcher's process settings on Linux: stop signals taken by one task,
// SIGPIPE ignored, the allocator's arenas and thread stacks sized.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "cmd/rodiravo/launcher.hpp"

namespace rodiravo::cli {

namespace {

void signalLoop(std::stop_token st) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const timespec tick{0, 200 * 1000 * 1000};
  while (!st.stop_requested()) {
    int sig = ::sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) continue;
    if (deliverStopSignal(sig)) continue;
    // No agent runs (the claim wait): the platform's default, the process ends.
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }
}

}  // namespace

void BlockStopSignals() {
  static std::once_flag once;
  static std::jthread task;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Before any other thread: every thread inherits the mask, so only
    // the signal task takes these two.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    task = std::jthread(signalLoop);
  });
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void TuneProcess() {
  // The daemon runs some dozens of mostly idle tasks: an allocation arena
  // each (glibc's default on a multi-core machine) pins memory for nothing,
  // and the data path reuses its buffers from pools anyway.
  mallopt(M_ARENA_MAX, 4);
  // Thread stacks of 512 KiB instead of the 8 MiB resource limit: no task
  // goes deep (outside input is parsed iteratively, within router-sized
  // stacks), and where memory is not overcommitted every stack's whole
  // size is charged, some seventy of them.
  constexpr size_t kThreadStack = size_t(512) << 10;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > kThreadStack &&
        pthread_attr_setstacksize(&attr, kThreadStack) == 0) {
      (void)pthread_setattr_default_np(&attr);
    }
    pthread_attr_destroy(&attr);
  }
}

}  // namespace rodiravo::cli
