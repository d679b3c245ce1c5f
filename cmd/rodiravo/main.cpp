// rodiravo: the agent of the overlay network. main() hands the command word
// to its handler and ends the process with the handler's status.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/rodiravo/dispatch.hpp"
#include "cmd/rodiravo/update.hpp"

int main(int argc, char** argv) {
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
  rodiravo::cli::InstallSelfUpdater();
  std::vector<std::string> args(argv, argv + argc);
  int status = rodiravo::cli::Dispatch(args);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return status;
}
