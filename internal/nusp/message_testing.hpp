// Test helpers over data-model messages.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::testing {

// The message's paths in field order.
inline std::vector<std::string> PathsOf(const Message& m) {
  std::vector<std::string> out;
  out.reserve(m.Fields().size());
  for (const auto& f : m.Fields()) out.push_back(f.Path);
  return out;
}

// Each path's value as text.
inline std::map<std::string, std::string> TextsOf(const Message& m) {
  std::map<std::string, std::string> out;
  for (const auto& f : m.Fields()) out[f.Path] = ValueToString(f.Val);
  return out;
}

}  // namespace rodiravo::nusp::testing
