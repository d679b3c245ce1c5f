// The controller tests' command runner: records each command line and
// answers from a table.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strings.hpp"
#include "internal/netctl/netctl.hpp"

namespace rodiravo::netctl::testing {

namespace netip = base::netip;

inline netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }
inline netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

// Records every command; commands whose line starts with a failing prefix
// exit 1 with that output.
struct FakeRunner {
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> argv;
  std::vector<std::chrono::nanoseconds> timeouts;
  std::vector<std::pair<std::string, std::string>> failing;  // line prefix, output
  std::map<std::string, std::string> outputs;                  // whole line -> standard output

  base::CommandRunner Runner() {
    return [this](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                  const base::CommandOptions& o) -> base::Result<base::CommandOutput> {
      const std::string line = base::CommandLine(program, args);
      calls.push_back(line);
      std::vector<std::string> all{program};
      all.insert(all.end(), args.begin(), args.end());
      argv.push_back(all);
      timeouts.push_back(o.timeout);
      for (const auto& [prefix, out] : failing) {
        if (base::HasPrefix(line, prefix)) {
          base::CommandOutput co;
          co.stdout_text = out;
          co.exit_code = 1;
          return base::Error::WithPayload(line + ": exit status 1", co);
        }
      }
      base::CommandOutput co;
      if (auto it = outputs.find(line); it != outputs.end()) co.stdout_text = it->second;
      return co;
    };
  }
};

}  // namespace rodiravo::netctl::testing
