// The agent key: a 24-character ASCII setting shared with the console
// service. It keys the signed request headers and the hashed device id and
// is the OAuth client id of the device login. Never log it.
#pragma once

#include <string>

#include "internal/base/result.hpp"

namespace rodiravo::auth {

inline constexpr std::size_t kAgentKeyLength = 24;

// NORVALE_AGENT_KEY (trimmed), else the trimmed content of the state file
// "agent-key", else the build's default (RODIRAVO_AGENT_KEY_DEFAULT).
// Read again on every call. Unchecked: use LoadAgentKey where the key is used.
std::string AgentKey();

// The same key, refused unless it is 24 printable ASCII characters; the
// error names where it came from ("NORVALE_AGENT_KEY" or the state file's
// path), never the value.
base::Result<std::string> LoadAgentKey();

}  // namespace rodiravo::auth
