// `update-finish`: the helper that the installer starts detached on the new
// executable. It restarts the service, checks that it stays up for 10 s and
// puts the previous executable back when it does not. Runs alone in its
// own process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/errors.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::update {

inline constexpr const char* kServiceName = "rodiravo";
inline constexpr std::chrono::seconds kStateWait{30};
inline constexpr std::chrono::milliseconds kStatePoll{500};
inline constexpr std::chrono::seconds kStayUp{10};

struct FinishOptions {
  // The host's service manager; empty: platform::service::Connect.
  std::function<base::Result<std::unique_ptr<platform::service::Manager>>()> Connect;
  base::Clock* Clock = nullptr;  // the waits; none: the system clock
  std::string LogPath;           // empty: finishLogPath()
  // Where the flag parser complains; empty: standard error.
  std::function<void(std::string_view)> Stderr;
};

// The body of `update-finish` (arguments after the command word): exit
// status 0 (service running, or no service), 1 (failed, rolled back when it
// could), 2 (bad command line).
int Finish(const std::vector<std::string>& args);
int Finish(const std::vector<std::string>& args, const FinishOptions& opts);

base::Error waitState(platform::service::Service& svc, platform::service::State wanted,
                      std::chrono::nanoseconds limit, base::Clock& clock);
base::Error stopService(platform::service::Service& svc, base::Clock& clock);
base::Error restartService(platform::service::Service& svc, base::Clock& clock);

// Opens the helper's log for writing, emptied, mode 0600, without writing
// through a link or another user's file (those are replaced). -1 on failure.
// finish_log_<platform>.cpp.
int openFinishLog(const std::string& path);

}  // namespace rodiravo::update
