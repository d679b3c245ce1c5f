// The agent key: a 24-character ASCII setting shared with the console
// service. It keys the signed request headers and the hashed device id and
// is the OAuth client id of the device login. Never log it.
#pragma once

#include <string>

namespace rodiravo::auth {

// NORVALE_AGENT_KEY (trimmed), else the trimmed content of the state file
// "agent-key", else the build's default (RODIRAVO_AGENT_KEY_DEFAULT).
// Read again on every call.
std::string AgentKey();

}  // namespace rodiravo::auth
