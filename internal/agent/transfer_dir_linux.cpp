// The transfer folder's checks on the opened directory (no link followed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/transfer.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::agent {

// Opens the transfer folder once and checks its type, owner and mode on that descriptor, so a path
// swapped meanwhile changes nothing. createInTransferDirectory then makes its file relative to the
// same descriptor, not by the full path.
base::Result<int> openTransferDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", dir, errno);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept first, since later calls may overwrite errno.
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return base::Errorf("transfer directory %s is not a directory of its own (a link or a file)", dir);
    }
    return base::PathError("open", dir, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::Errorf("transfer directory %s is not owned by this user", dir);
  }
  // 077 picks the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return base::PathError("chmod", dir, err);
  }
  return fd;
}

base::Result<int> createInTransferDirectory(const std::string& dir, const std::string& name, mode_t mode) {
  auto d = openTransferDirectory(dir);
  if (!d) return d.error();
  const int dirFd = *d;
  const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  // Read before the close below, which may set errno itself.
  const int err = errno;
  ::close(dirFd);
  if (fd < 0) return base::PathError("open", joinDir(dir, name), err);
  return fd;
}

}  // namespace rodiravo::agent
