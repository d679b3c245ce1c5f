// Files by C runtime descriptor (read, write and close take them) and the
// few path calls beside them that differ by platform (files_linux.cpp,
// files_windows.cpp; the host's name in os_*.cpp). Descriptors are never
// inherited by a child process; on Windows they are binary and the path
// goes to the wide call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace rodiravo::base {

// For reading; -1 with errno set on failure (as every call here).
int OpenFileFd(const std::string& path);
// Created, or emptied when it is there, for writing; mode as open(2) takes
// it. Without followLinks a link at the name fails (ELOOP) and is left as it is.
int CreateFileFd(const std::string& path, mode_t mode, bool followLinks = true);
// For appending, created when it is not there.
int AppendFileFd(const std::string& path, mode_t mode);
// Created with exactly mode (not less the umask); the path must not exist,
// and a link there fails too. Nothing is left behind on failure.
int CreateNewFileFd(const std::string& path, mode_t mode);

// For reading without waiting on a FIFO or a device planted at the name
// (it opens at once, for FdFacts to turn down); without followLinks a link
// at the name is refused (ELOOP).
int OpenPlainFd(const std::string& path, bool followLinks = false);

// What an open descriptor is: a regular file or not, its size and its last
// change. False with errno set when the system cannot say.
struct FdInfo {
  bool regular = false;
  // Owned by root or this process's user and writable by nobody else (on
  // Windows not asked of the file's ACL yet: false).
  bool trusted = false;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};
bool FdFacts(int fd, FdInfo& out);

// The size stat(2) gives (links followed); "stat <path>: <cause>" when it fails.
Result<int64_t> StatSize(const std::string& path);

// MakeTempDir's folder in parent instead of the system's temporary folder.
Result<std::string> MakeTempDirIn(const std::string& parent, std::string_view prefix);

// The running program's file as the system names it (links not resolved).
Result<std::string> ExecutablePath();

// A std::filesystem path as UTF-8 (FsPath's other way).
inline std::string FsUtf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The host's name as the system gives it (gethostname; the DNS host name on
// Windows); "" when it cannot.
std::string Hostname();

}  // namespace rodiravo::base
