// Test helpers over data-model messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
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

// A message of string fields, as an operation's input.
inline std::shared_ptr<Message> StringsMessage(const std::vector<std::pair<std::string, std::string>>& kv) {
  auto m = std::make_shared<Message>();
  for (const auto& [k, v] : kv) m->SetString(k, v);
  return m;
}

}  // namespace rodiravo::nusp::testing
