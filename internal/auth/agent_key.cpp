#include "internal/auth/agent_key.hpp"

#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

#ifndef RODIRAVO_AGENT_KEY_DEFAULT
#error "RODIRAVO_AGENT_KEY_DEFAULT must be set by the build"
#endif

namespace rodiravo::auth {

std::string AgentKey() {
  if (std::string v(base::TrimSpace(base::Getenv("NORVALE_AGENT_KEY"))); !v.empty()) return v;
  if (auto data = base::ReadFile(PersistentPath("agent-key"), {.max_size = 4096})) {
    if (std::string v(base::TrimSpace(*data)); !v.empty()) return v;
  }
  return RODIRAVO_AGENT_KEY_DEFAULT;
}

}  // namespace rodiravo::auth
