// The notification area on Windows: the window, menu and notify-icon calls
// of win32.cpp's table are not filled in this build yet.
#include "pkg/trayicon/trayicon.hpp"

namespace rodiravo::pkg::trayicon {

base::Result<std::unique_ptr<Backend>> NewPlatformBackend() {
  return base::Unexpected(base::Error::New("the notification area: not available in this Windows build yet"));
}

}  // namespace rodiravo::pkg::trayicon
