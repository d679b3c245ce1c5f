// Test helpers for the host backend: a Linux backend whose commands go to
// the test's runner, and the firewall fields a runner's listing gives.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/command.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/host/host_firewall.hpp"

namespace rodiravo::nusp::platforms::testing {

// Its state file lives in state.
inline std::shared_ptr<hostBackend> linuxBackendOn(const tempDir& state, base::CommandRunner run) {
  Options o;
  o.StatePath = state.file("state.json");
  o.CommandRunner = std::move(run);
  return newHostBackend(kKindLinux, o);
}

inline std::map<std::string, std::string> firewallFields(const base::CommandRunner& run) {
  Message m;
  collectHostFirewallStatic(base::Background(), run, &m);
  return fieldMap(m);
}

}  // namespace rodiravo::nusp::platforms::testing
