// A Host for tests: records every command, answers from a table of
// handlers by command text prefix, keeps files in memory.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/exitnode/host.hpp"

namespace rodiravo::exitnode {

struct FakeHost {
  std::string os = "linux";
  std::vector<Cmd> ran;
  std::map<std::string, std::string> files;
  std::set<std::string> paths;  // what Exists answers true for
  // First handler whose key is a prefix of the command text answers;
  // without one the command succeeds with no output.
  std::vector<std::pair<std::string, std::function<RunResult(const Cmd&)>>> handlers;

  void on(std::string prefix, std::function<RunResult(const Cmd&)> fn) { handlers.emplace_back(std::move(prefix), std::move(fn)); }
  void fail(std::string prefix, std::string out = "") {
    on(std::move(prefix), [out](const Cmd& c) { return RunResult{out, base::Error::New(c.String() + ": exit status 1")}; });
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> v;
    for (const auto& c : ran) v.push_back(c.String());
    return v;
  }

  Host host() {
    Host h;
    h.OS = os;
    h.Run = [this](const Cmd& c) {
      ran.push_back(c);
      std::string t = c.String();
      for (const auto& [k, fn] : handlers) {
        if (t.rfind(k, 0) == 0) return fn(c);
      }
      return RunResult{};
    };
    h.ReadFile = [this](const std::string& p) -> base::Result<std::string> {
      auto it = files.find(p);
      if (it == files.end()) return base::PathError("open", p, ENOENT);
      return it->second;
    };
    h.WriteFile = [this](const std::string& p, std::string_view d) {
      files[p] = std::string(d);
      return base::Error();
    };
    h.Exists = [this](const std::string& p) { return paths.count(p) > 0; };
    return h;
  }
};

// Parsed literals for test tables.
inline Addr A(std::string_view s) { return *base::netip::ParseAddr(s); }
inline Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

}  // namespace rodiravo::exitnode
