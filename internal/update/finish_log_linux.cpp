// The finish log opened on Linux: only our own plain file is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/update/finish.hpp"

namespace rodiravo::update {

int openFinishLog(const std::string& path) {
  for (int tries = 0; tries < 2; ++tries) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
      struct stat st{};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
        // Emptied only once it is known to be our own plain file.
        if (::ftruncate(fd, 0) == 0 && ::fchmod(fd, 0600) == 0) {
          int flags = ::fcntl(fd, F_GETFL);
          if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
          return fd;
        }
      }
      ::close(fd);
    }
    // A link, a hard link, a device, a pipe or another user's file: replaced, never
    // written through (in a sticky folder another user's file stays and the
    // log stays where it was).
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace rodiravo::update
