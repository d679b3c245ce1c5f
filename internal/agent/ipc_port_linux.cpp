// The port file's ownership checks, on the opened file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agent/api_caller.hpp"
#include "internal/agent/ipc_port.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

std::string IPCPortFilePath() {
  std::string dir = base::Getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The root keeps its one slash in the loop above, so it is joined without another: "/" gives
  // "/rodiravo_ipc_port", and "/var/tmp//" gives "/var/tmp/rodiravo_ipc_port".
  return dir == "/" ? "/" + std::string(kIPCPortFileName) : dir + "/" + kIPCPortFileName;
}

std::string readTrustedPortFile(const std::string& path) {
  // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO planted there from
  // blocking the open. The checks run on the opened file, not the name.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<size_t>(st.st_size) <= kMaxPortFileSize) {
    // One byte more than the limit, so a file that grew after the fstat shows up as 65 bytes read
    // and is dropped, not cut to its first 64.
    char buf[kMaxPortFileSize + 1];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) <= kMaxPortFileSize) text.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::string(base::TrimSpace(text));
}

// A separate look by name that only words the report: readTrustedPortFile decides by its own
// checks on the opened file, so a change to either set of checks must be made in both.
std::string IPCPortFileProblem() {
  const std::string path = IPCPortFilePath();
  struct stat st {};
  // lstat sees the link itself, so a link is named as one even when its target would pass.
  if (::lstat(path.c_str(), &st) != 0) return "";
  const char* kind = S_ISLNK(st.st_mode)    ? "a link"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISREG(st.st_mode)  ? "a file"
                                            : "a special file";
  const bool ours = st.st_uid == 0 || st.st_uid == ::geteuid();
  // The owner is tested before the kind, so a stranger's directory is reported with both, one of
  // ours just as "a directory".
  if (!ours) return base::Sprintf("%s owned by %s", kind, describeUID(st.st_uid));
  if (!S_ISREG(st.st_mode)) return kind;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "a file writable by others";
  if (static_cast<size_t>(st.st_size) > kMaxPortFileSize) return "a file too long for a port";
  return "";
}

}  // namespace rodiravo::agent
