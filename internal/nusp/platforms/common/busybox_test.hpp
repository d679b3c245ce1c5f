// busybox-static (Debian, unpacked into a cache, never installed) for the
// tests that run a real service from it, such as its telnetd.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/debian_testing.hpp"

namespace rodiravo::nusp::platforms::testing {

// A program run with a generous limit, its stderr merged.
inline base::Result<base::CommandOutput> runSlow(const std::vector<std::string>& argv) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(120);
  o.merge_stderr = true;
  return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
}

// busybox from busybox-static, fetched once into a cache; "" when it cannot be had.
inline std::string findBusybox() {
  return base::testing::UnpackedBusybox();
}

}  // namespace rodiravo::nusp::platforms::testing
