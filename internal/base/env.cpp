#include "internal/base/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/os.hpp"
#include "internal/base/shared_mutex.hpp"

namespace rodiravo::base {

namespace {

struct processEnv {
  SharedMutex mu;
  std::map<std::string, std::string> vars;

  // The first user of the environment takes the snapshot; nothing in the
  // tree writes environ afterwards, so it cannot change under us.
  processEnv() {
    for (const std::string& entry : OsEnviron()) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      // The first entry of a duplicated name wins, as getenv sees it.
      vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
};

// Never destroyed: threads still running at exit (a pool's last task) may
// read it after static destructors began.
processEnv& env() {
  static processEnv* e = new processEnv;
  return *e;
}

}  // namespace

std::optional<std::string> LookupEnv(const std::string& name) {
  processEnv& e = env();
  std::shared_lock lock(e.mu);
  auto it = e.vars.find(name);
  if (it == e.vars.end()) return std::nullopt;
  return it->second;
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

void Setenv(const std::string& name, const std::string& value) {
  processEnv& e = env();
  std::unique_lock lock(e.mu);
  e.vars[name] = value;
}

void Unsetenv(const std::string& name) {
  processEnv& e = env();
  std::unique_lock lock(e.mu);
  e.vars.erase(name);
}

std::vector<std::string> Environ() {
  processEnv& e = env();
  std::shared_lock lock(e.mu);
  std::vector<std::string> out;
  out.reserve(e.vars.size());
  for (const auto& [k, v] : e.vars) out.push_back(k + "=" + v);
  return out;
}

Error SetenvBeforeThreads(const std::string& name, const std::string& value) {
  processEnv& e = env();
  std::unique_lock lock(e.mu);
  if (name.empty() || name.find('=') != std::string::npos) return Error::New("setenv " + name + ": invalid name");
  if (OsThreadCount() != 1) return Error::New("setenv " + name + ": other threads are running");
  if (Error err = OsSetenv(name, value)) return err;
  e.vars[name] = value;
  return {};
}

}  // namespace rodiravo::base
