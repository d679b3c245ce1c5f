#include "internal/auth/identity.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::auth {

// systemd's machine id, else the D-Bus copy older systems keep.
base::Result<std::string> ReadMachineID() {
  base::Error last;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto data = base::ReadFile(path);
    if (!data) {
      last = data.error();
      continue;
    }
    std::string id(base::TrimSpace(*data));
    if (!id.empty()) return id;
    last = base::Error::New(std::string(path) + " is empty");
  }
  return last;
}

}  // namespace rodiravo::auth
