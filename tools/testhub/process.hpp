// A child program the test talks to line by line: its standard input and
// output are pipes held here, its standard error goes to a file. The child
// runs in a process group of its own; the destructor ends the group and
// reaps it. Not thread-safe: one owner drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::tools::testhub {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is looked up in $PATH unless it has a slash. An empty
  // stderrPath sends the child's standard error to ours.
  static base::Result<ChildProcess> Start(const std::vector<std::string>& argv, const std::string& stderrPath = {});

  // Writes text and a line feed to the child's standard input.
  base::Error WriteLine(const std::string& line);
  // The next line of the child's standard output, without its line feed.
  // "timed out waiting for output" after timeout; "end of output" when the
  // child closed it.
  base::Result<std::string> ReadLine(std::chrono::milliseconds timeout);

  // Sends sig to the child's process group.
  void Signal(int sig);
  // Closes the child's standard input (a well-behaved child then exits).
  void CloseInput();
  // Waits up to grace for the child to exit, then kills its group. Returns
  // the exit code (-1 when ended by a signal). Idempotent.
  int Stop(std::chrono::milliseconds grace);
  // How the child ended, once stopped: "exit status 1", "killed by signal 11
  // (Segmentation fault)", or that it outlived its grace.
  const std::string& EndText() const { return endText_; }
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  void reset();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  int exitCode_ = 0;
  std::string endText_;
};

}  // namespace rodiravo::tools::testhub
