// The service manager on Windows: the call table of ConnectWindows is not
// filled in this build yet, so connecting answers that it is not available.
// Detached starts go through the process runner (CreateProcessW, detached).
#include "internal/base/command.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::platform::service {

base::Result<std::unique_ptr<Manager>> Connect() {
  return base::Unexpected(base::Error::New("the Windows service manager: not available in this build yet"));
}

base::Result<int> StartDetached(const std::vector<std::string>& argv, const DetachOptions&) {
  if (argv.empty()) return base::Unexpected(base::Error::New("start detached: empty command"));
  if (base::Error e = base::StartDetached(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()))) {
    return base::Unexpected(e);
  }
  return 0;  // the runner does not say
}

}  // namespace rodiravo::platform::service
