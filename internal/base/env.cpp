#include "internal/base/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace rodiravo::base {

namespace {
std::shared_mutex& envMu() {
  static std::shared_mutex mu;
  return mu;
}
}  // namespace

std::optional<std::string> LookupEnv(const std::string& name) {
  std::shared_lock lock(envMu());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

void Setenv(const std::string& name, const std::string& value) {
  std::unique_lock lock(envMu());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Unsetenv(const std::string& name) {
  std::unique_lock lock(envMu());
  ::unsetenv(name.c_str());
}

}  // namespace rodiravo::base
