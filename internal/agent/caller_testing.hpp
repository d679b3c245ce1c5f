// A caller host for tests on a Windows whose TCP owner table names no
// process (wine keeps none): the system's table and tokens, with the rows of
// the test's own loopback ports that lack a process given to this process.
// Everything else (the rows' ends, the token's user and groups) is the
// system's answer.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <mutex>
#include <set>

#include "internal/agent/api_caller_tokens.hpp"

namespace rodiravo::agent::testing {

class ownPortsHost : public callerHost {
 public:
  explicit ownPortsHost(callerHost& system) : system_(system) {}
  void Own(uint16_t port) {
    std::lock_guard l(mu_);
    ports_.insert(port);
  }
  base::Result<std::vector<tcpOwnerRow>> TCPOwnerTable() override {
    auto rows = system_.TCPOwnerTable();
    if (!rows) return rows;
    std::lock_guard l(mu_);
    for (auto& r : *rows) {
      const bool loop = r.LocalAddr == 0x7f000001 && (r.RemoteAddr == 0x7f000001 || r.State == kTCPStateListen);
      if (r.PID == 0 && loop && (ports_.count(r.LocalPort) || ports_.count(r.RemotePort))) {
        r.PID = ::GetCurrentProcessId();
      }
    }
    return rows;
  }
  base::Result<callerIdentity> TokenIdentity(uint32_t pid) override { return system_.TokenIdentity(pid); }
  base::Result<std::string> GroupSID(const std::string& name) override { return system_.GroupSID(name); }
  base::Result<std::string> SelfUserSID() override { return system_.SelfUserSID(); }
  std::string AccountName(const std::string& sid) override { return system_.AccountName(sid); }

 private:
  callerHost& system_;
  std::mutex mu_;
  std::set<uint16_t> ports_;
};

// Puts an ownPortsHost in place for the life of a test.
class ownPortsScope {
 public:
  ownPortsScope() : host_(CurrentCallerHost()) { SetCallerHostForTesting(&host_); }
  ~ownPortsScope() { SetCallerHostForTesting(nullptr); }
  void Own(uint16_t port) { host_.Own(port); }

 private:
  ownPortsHost host_;
};

}  // namespace rodiravo::agent::testing
#endif
