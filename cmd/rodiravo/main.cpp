// rodiravo: the agent of the overlay network. main() hands the command word
// to its handler and ends the process with the handler's status.
#include <malloc.h>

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
  rodiravo::cli::InstallSelfUpdater();
  std::vector<std::string> args(argv, argv + argc);
  int status = rodiravo::cli::Dispatch(args);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return status;
}
