// update and update-finish over the self-updater's interface; the
// self-updater itself registers its factory (until then both words answer
// that they are not built).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::cli {

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  virtual base::Result<std::string> FetchLatestVersion(const base::Context& ctx) = 0;
  virtual base::Result<bool> ShouldUpdate(const std::string& offered) = 0;
  virtual base::Error RunUpdateScript(const base::Context& ctx, const std::string& version,
                                      const std::string& executable) = 0;
};

struct SelfUpdaterHooks {
  // A Manager with the build version as current version, a 300 s HTTP
  // client, the release channel's base URL and `out` as its output.
  std::function<std::unique_ptr<SelfUpdater>(const std::string& currentVersion, std::ostream& out)> make;
  // Finish of the updater: the arguments after update-finish; exit status.
  std::function<int(const std::vector<std::string>& args)> finish;
};
void SetSelfUpdaterHooks(SelfUpdaterHooks hooks);
// Registers the release channel's updater (main does, before dispatch).
void InstallSelfUpdater();

// nil when a file can be created in the executable's folder.
base::Error ensureUpdatePrivileges(const std::string& executable);
int runUpdateFinish(const std::vector<std::string>& args);

}  // namespace rodiravo::cli
