/*
 * Takes the agent key from the environment, a state file or the build default, passing over blank
 * values in the first two, and keeps the source's name beside it. AgentKey returns what readKey
 * found as it is; LoadAgentKey checks it first and puts only the source's name into its error.
 */
#include "internal/auth/agent_key.hpp"

#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

#ifndef RODIRAVO_AGENT_KEY_DEFAULT
#error "RODIRAVO_AGENT_KEY_DEFAULT must be set by the build"
#endif

namespace rodiravo::auth {

namespace {

struct SourcedKey {
  std::string key;
  std::string source;
};

SourcedKey readKey() {
  if (std::string v(base::TrimSpace(base::Getenv("NORVALE_AGENT_KEY"))); !v.empty()) {
    return {std::move(v), "NORVALE_AGENT_KEY"};
  }
  const std::string path = PersistentPath("agent-key");
  if (auto data = base::ReadFile(path, {.max_size = 4096})) {
    if (std::string v(base::TrimSpace(*data)); !v.empty()) return {std::move(v), "state file " + path};
  }
  return {RODIRAVO_AGENT_KEY_DEFAULT, "the build default"};
}

}  // namespace

std::string AgentKey() { return readKey().key; }

base::Result<std::string> LoadAgentKey() {
  SourcedKey k = readKey();
  bool ok = k.key.size() == kAgentKeyLength;
  // A byte from 0x80 up is negative where char is signed and fails the first bound; elsewhere it
  // fails the second.
  for (char c : k.key) ok = ok && c > ' ' && c < 0x7f;
  if (!ok) {
    return base::Error::New("agent key from " + k.source + " must be " + std::to_string(kAgentKeyLength) +
                            " ASCII characters");
  }
  return std::move(k.key);
}

}  // namespace rodiravo::auth
