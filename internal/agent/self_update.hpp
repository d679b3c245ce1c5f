// The self-updater behind the agent's update checker. Header-only so the
// agent library does not depend on the updater; the program links both.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/agent.hpp"
#include "internal/update/manager.hpp"

namespace rodiravo::agent {

class selfUpdater : public Updater {
 public:
  explicit selfUpdater(update::Manager m) : m_(std::move(m)) {}
  base::Result<std::string> FetchLatestVersion(const base::Context& ctx) override { return m_.FetchLatestVersion(ctx); }
  base::Result<bool> CheckAndUpdate(const base::Context& ctx, const std::string& version) override {
    return m_.CheckAndUpdate(ctx, version);
  }

 private:
  update::Manager m_;
};

// The daemon's updater: no Output, no progress.
inline std::shared_ptr<Updater> NewSelfUpdater(const std::string& version) {
  return std::make_shared<selfUpdater>(update::NewProgramManager(version));
}

}  // namespace rodiravo::agent
