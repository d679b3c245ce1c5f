// Shell and network-namespace helpers for system tests.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"

namespace rodiravo::base::testing {

// Runs script with /bin/sh -c and returns its output (stderr merged); a
// failure returns "FAILED: " and what the script printed, so an assertion
// on the output shows why.
inline std::string Sh(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(30)) {
  CommandOptions o;
  o.timeout = limit;
  o.merge_stderr = true;
  auto r = RunCommand(Background(), "/bin/sh", {"-c", script}, o);
  if (!r) {
    const auto* co = As<CommandOutput>(r.error());
    return "FAILED: " + (co ? co->stdout_text : r.error().Text());
  }
  return r->stdout_text;
}

// Runs argv[0] with the rest as its arguments (stderr merged, a minute at
// most), for system tests that drive ip, iptables and the daemons.
inline Result<CommandOutput> RunMerged(const std::vector<std::string>& argv) {
  CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  o.merge_stderr = true;
  return RunCommand(Background(), argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), o);
}

// Moves the calling thread into a named network namespace (ip netns) for
// its scope; sockets made meanwhile stay in that namespace.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNetns() {
    if (self_ >= 0) {
      (void)::setns(self_, CLONE_NEWNET);
      ::close(self_);
    }
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// Runs fn on a thread of its own inside the named namespace and waits for
// it: sockets it opens stay there, and threads and children it starts begin
// there.
template <class F>
void OnThreadInNetns(const std::string& ns, F&& fn) {
  std::thread t([&] {
    InNetns in(ns);
    if (!in.ok()) {
      ADD_FAILURE() << "cannot enter network namespace " << ns;
      return;
    }
    fn();
  });
  t.join();
}

}  // namespace rodiravo::base::testing
