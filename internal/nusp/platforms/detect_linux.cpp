#include <sys/stat.h>
#include <unistd.h>

#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::nusp::platforms {

// A marker decides which backend runs as root: one that a user other than
// root could have written (a planted /tmp/sysinfo.txt) is not believed.
// An agent run by another user also believes that user's own files.
bool trustedMarkerFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if (st.st_mode & S_IWOTH) return false;
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
  return true;
}

Kind buildKind() { return kKindLinux; }

}  // namespace rodiravo::nusp::platforms
