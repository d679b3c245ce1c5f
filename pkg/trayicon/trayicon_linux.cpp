#include "pkg/trayicon/trayicon.hpp"

namespace rodiravo::pkg::trayicon {

base::Result<std::unique_ptr<Backend>> NewPlatformBackend() {
  return base::Unexpected(base::Error::New("no status-notifier backend in this build"));
}

}  // namespace rodiravo::pkg::trayicon
