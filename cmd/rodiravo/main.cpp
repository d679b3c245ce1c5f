// rodiravo: the agent of the overlay network. main() hands the command word
// to its handler and ends the process with the handler's status.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/rodiravo/dispatch.hpp"
#include "cmd/rodiravo/launcher.hpp"
#include "cmd/rodiravo/update.hpp"

int main(int argc, char** argv) {
  rodiravo::cli::TuneProcess();
  rodiravo::cli::InstallSelfUpdater();
  std::vector<std::string> args(argv, argv + argc);
  int status = rodiravo::cli::Dispatch(args);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return status;
}
