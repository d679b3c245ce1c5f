// A network namespace whose resolver never answers, for tests of time
// limits and cancellation. The namespace has only its loopback and its own
// resolv.conf (/etc/netns/<ns>/resolv.conf) naming 127.0.0.1; inside it the
// test binary runs itself (ip netns exec) with BlackholeDNS::kEnv set, binds
// 127.0.0.1:53 (UDP and TCP) and swallows every query. No query leaves the
// namespace. Needs root and ip.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/threads_testing.hpp"

namespace rodiravo::base::testing {

// The namespace's resolver waits 30 s three times: a call that ends within
// this much of its own limit did not wait for it, however busy the machine.
inline constexpr std::chrono::milliseconds kBlackholeSlack{5000};

class BlackholeDNS {
 public:
  static constexpr char kEnv[] = "RODIRAVO_BLACKHOLE_DNS";

  // True inside the namespace run.
  static bool Inside() { return LookupEnv(kEnv).has_value(); }

  // Inside: binds the silent resolver on 127.0.0.1:53; false on failure.
  static bool Swallow(std::vector<int>& fds) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
      if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return false;
      fds.push_back(fd);
    }
    return true;
  }

  // Threads of this process right now.
  static int Threads() { return ProcessThreads(); }
  // Threads once the count has come to want, or after the slack: a thread
  // left blocked in this resolver lives 30 s.
  static int ThreadsSettledAt(int want) {
    return ProcessThreadsWhen([want](int n) { return n == want; }, kBlackholeSlack);
  }

  // Outside: makes the namespace; Skip() tells why it cannot.
  BlackholeDNS() {
    if (::geteuid() != 0) {
      skip_ = "needs root for network namespaces";
      return;
    }
    auto ip = LookPath("ip");
    if (!ip) {
      skip_ = "ip (iproute2) not found";
      return;
    }
    ip_ = *ip;
    auto ns = nets_.Add("bh");
    if (!ns) {
      skip_ = "ip netns add failed";
      return;
    }
    ns_ = *ns;
    (void)nets_.WriteNetnsEtc(ns_, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  }
  BlackholeDNS(const BlackholeDNS&) = delete;
  BlackholeDNS& operator=(const BlackholeDNS&) = delete;

  const std::string& Skip() const { return skip_; }

  // Runs this test binary's `filter` inside the namespace; its output.
  std::string RunSelf(const std::string& filter) const {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "no self";
    self[n] = 0;
    CommandOptions o;
    o.timeout = std::chrono::seconds(60);
    o.merge_stderr = true;
    auto out = RunCommand(Background(), ip_,
                          {"netns", "exec", ns_, "/usr/bin/env", std::string(kEnv) + "=1", self,
                           "--gtest_filter=" + filter},
                          o);
    return out ? out->stdout_text : "FAILED: " + out.error().Text();
  }

 private:
  bool runOK(const std::vector<std::string>& args) const {
    CommandOptions o;
    o.timeout = std::chrono::seconds(30);
    return RunCommand(Background(), ip_, args, o).has_value();
  }
  std::string ip_, ns_, skip_;
  NetnsFixture nets_;
};

}  // namespace rodiravo::base::testing
