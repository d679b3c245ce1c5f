// A Windows service manager behind the call table: one service whose health
// depends on the executable it would run (a file holding CrashMarker() stops 5 s
// after it started), state changes that take a few polls, a call log.
#pragma once

#include <string>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/platform/service/service.hpp"
#include "internal/update/testutil_test.hpp"

namespace rodiravo::update::testutil {

struct FakeSCM {
  using State = platform::service::State;
  base::Clock* clock = nullptr;
  std::string binary;        // the service's executable
  bool noManager = false;
  bool noService = false;
  bool stopFails = false;
  bool stuckStopping = false;
  uint32_t state = 4;        // running
  int pendingPolls = 0;      // queries until a pending state settles
  uint32_t settlesTo = 0;
  base::Clock::SteadyTime startedAt{};
  std::vector<std::string> calls;
  std::vector<uint32_t> createFlags;
  bool createFailsWithBreakaway = false;
  int closed = 0;

  // Built at run time so that no executable holds it by accident (this
  // test program is the "previous" binary of the end-to-end tests).
  static std::string CrashMarker() {
    std::string m = "tratS-retfA-hsarC-#";
    return std::string(m.rbegin(), m.rend());
  }
  bool crashes() const {
    auto data = base::ReadFile(binary);
    return data && data->find(CrashMarker()) != std::string::npos;
  }
  uint32_t query() {
    if (pendingPolls > 0 && --pendingPolls == 0) {
      state = settlesTo;
      if (state == 4) startedAt = clock->SteadyNow();
    }
    if (state == 4 && crashes() && clock->SteadyNow() - startedAt >= std::chrono::seconds(5)) state = 1;
    return state;
  }
  platform::service::WindowsAPI API() {
    platform::service::WindowsAPI api;
    api.OpenSCManager = [this]() -> base::Result<platform::service::Handle> {
      calls.push_back("open-scm");
      if (noManager) return base::Error::WithPayload("Access is denied.", platform::service::Win32Error{5});
      return 1;
    };
    api.OpenService = [this](platform::service::Handle, const std::string& name) -> base::Result<platform::service::Handle> {
      calls.push_back("open " + name);
      if (noService) {
        return base::Error::WithPayload("The specified service does not exist as an installed service.",
                                        platform::service::Win32Error{1060});
      }
      return 2;
    };
    api.QueryServiceStatus = [this](platform::service::Handle) -> base::Result<uint32_t> { return query(); };
    api.StartService = [this](platform::service::Handle) -> base::Error {
      calls.push_back("start");
      if (state == 4 || (pendingPolls > 0 && settlesTo == 4)) {
        return base::Error::WithPayload("An instance of the service is already running.",
                                        platform::service::Win32Error{1056});
      }
      state = 2;
      pendingPolls = 3;
      settlesTo = 4;
      return {};
    };
    api.ControlServiceStop = [this](platform::service::Handle) -> base::Error {
      calls.push_back("stop");
      if (stopFails) return base::Error::WithPayload("The service cannot accept control messages at this time.",
                                                     platform::service::Win32Error{1061});
      state = 3;
      if (!stuckStopping) {
        pendingPolls = 3;
        settlesTo = 1;
      }
      return {};
    };
    api.CloseServiceHandle = [this](platform::service::Handle) { ++closed; };
    api.CreateProcess = [this](const std::vector<std::string>&, uint32_t flags) -> base::Result<int> {
      createFlags.push_back(flags);
      if (createFailsWithBreakaway && (flags & 0x01000000)) return base::Error::New("Access is denied.");
      return 77;
    };
    return api;
  }
};

}  // namespace rodiravo::update::testutil
