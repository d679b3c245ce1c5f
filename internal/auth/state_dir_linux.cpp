/*
 * Finds the configuration folder from XDG_CONFIG_HOME, or from HOME when that is empty; a relative
 * XDG_CONFIG_HOME is an error and does not fall back to HOME.
 */
#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"

namespace rodiravo::auth {

base::Result<std::string> userConfigDir() {
  std::string dir = base::Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return base::Error::New("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = base::Getenv("HOME");
  if (home.empty()) return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

}  // namespace rodiravo::auth
