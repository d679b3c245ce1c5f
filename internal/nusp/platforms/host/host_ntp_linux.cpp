#include <sys/stat.h>

#include "internal/nusp/platforms/host/host_ntp.hpp"

namespace rodiravo::nusp::platforms {

// Any local user can start a process named ntpd.
bool systemProcessFile(const std::string& procDir, int pid, const std::string& path) {
  struct stat proc{}, file{};
  return pid > 0 && ::stat((procDir + "/" + std::to_string(pid)).c_str(), &proc) == 0 && proc.st_uid < 1000 &&
         ::lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == 0;
}

}  // namespace rodiravo::nusp::platforms
