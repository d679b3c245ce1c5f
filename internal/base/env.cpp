#include "internal/base/env.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/files.hpp"

extern char** environ;

namespace rodiravo::base {

namespace {

struct processEnv {
  std::shared_mutex mu;
  std::map<std::string, std::string> vars;

  // The first user of the environment takes the snapshot; nothing in the
  // tree writes environ afterwards, so it cannot change under us.
  processEnv() {
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (!eq) continue;
      // The first entry of a duplicated name wins, as getenv sees it.
      vars.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
  }
};

// Never destroyed: threads still running at exit (a pool's last task) may
// read it after static destructors began.
processEnv& env() {
  static processEnv* e = new processEnv;
  return *e;
}

// Threads of this process, from /proc (-1 when it cannot be read).
int threadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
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
  if (threadCount() != 1) return Error::New("setenv " + name + ": other threads are running");
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error::New("setenv " + name + ": " + ErrnoText(errno));
  e.vars[name] = value;
  return {};
}

}  // namespace rodiravo::base
