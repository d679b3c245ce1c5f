// Where the agent keeps its state files and which configuration file it
// uses by default. Nothing is cached: every call reads the environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::auth {

// NORVALE_STATE_DIR, else ProgramData joined with "Norvale", else the
// user's configuration folder joined with "norvale", else ".".
std::string PersistentDir();
// The path of a named state file. A state directory path that names an
// existing file F places the file beside it, as "F-name".
std::string PersistentPath(const std::string& name);
// NORVALE_CONFIG_DIR/config.conf, else NORVALE_CONFIG, else the state
// path of "config.conf".
std::string DefaultConfigPath();
// What "connect" tries without a path: NORVALE_CONFIG, DefaultConfigPath(),
// the state path of "config.conf", "norvale.conf"; blanks and repeats dropped.
std::vector<std::string> ConfigPathCandidates();
// Creates the folder that will hold `path` (with all ancestors, each with
// `mode`); "parent %s is not a directory" when it is something else.
base::Error EnsureParentDir(const std::string& path, mode_t mode);

// The operating system's per-user configuration folder; an error when it
// cannot be told (Linux: XDG_CONFIG_HOME, else HOME/.config).
base::Result<std::string> userConfigDir();

}  // namespace rodiravo::auth
