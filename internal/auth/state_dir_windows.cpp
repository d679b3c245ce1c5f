/*
 * Takes the configuration folder from the AppData variable and reports an empty value as an error.
 */
#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"

namespace rodiravo::auth {

// The roaming application-data folder.
base::Result<std::string> userConfigDir() {
  std::string dir = base::Getenv("AppData");
  if (dir.empty()) return base::Error::New("%AppData% is not defined");
  return dir;
}

}  // namespace rodiravo::auth
