// The port file's ownership checks on Windows, on the opened file (a link
// or junction is opened as itself, never followed): a regular file owned by
// LocalSystem, Administrators or this user, whose ACL lets no one else write.
#include <windows.h>

#include "internal/agent/ipc_port.hpp"
#include "internal/agent/owner_windows.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::agent {

namespace {

struct handle {
  HANDLE h;
  ~handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// What the opened file is when it cannot be trusted; "" when it can.
std::string problemOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h, &fi)) return "a file that cannot be read";
  const char* kind = (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "a link"
                     : (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? "a directory"
                                                                          : "a file";
  auto owner = HandleOwnerSID(h);
  if (!owner) return base::Sprintf("%s whose owner cannot be read (%v)", kind, owner.error());
  if (!TrustedOwnerSID(*owner)) return base::Sprintf("%s owned by %s", kind, DescribeSID(*owner));
  if (std::string_view(kind) != "a file") return kind;
  auto others = OthersMayWrite(h);
  if (!others) return base::Sprintf("a file whose ACL cannot be read (%v)", others.error());
  if (*others) return "a file writable by others";
  if (fi.nFileSizeHigh != 0 || fi.nFileSizeLow > kMaxPortFileSize) return "a file too long for a port";
  return "";
}

HANDLE openAsItself(const std::string& path) {
  return ::CreateFileW(base::Utf16(path).c_str(), GENERIC_READ | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

// The folder GetTempPath documents: TMP, TEMP, USERPROFILE, else the
// Windows folder (read here, as wine's call keeps the start's values).
std::string IPCPortFilePath() {
  std::string dir;
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (dir = base::Getenv(name); !dir.empty()) break;
  }
  if (dir.empty()) {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = ::GetWindowsDirectoryW(buf, MAX_PATH + 1);
    dir = n == 0 || n > MAX_PATH ? std::string("C:\\Windows") : base::Utf8(std::wstring_view(buf, n));
  }
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  const bool sep = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
  return dir + (sep ? "" : "\\") + kIPCPortFileName;
}

std::string readTrustedPortFile(const std::string& path) {
  handle f{openAsItself(path)};
  if (f.h == INVALID_HANDLE_VALUE || !problemOf(f.h).empty()) return "";
  char buf[kMaxPortFileSize + 1];
  DWORD n = 0;
  if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr) || n == 0 || n > kMaxPortFileSize) return "";
  return std::string(base::TrimSpace(std::string_view(buf, n)));
}

std::string IPCPortFileProblem() {
  handle f{openAsItself(IPCPortFilePath())};
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return "";
    return base::Sprintf("a name that cannot be opened (%s)", base::WindowsErrorText(e));
  }
  return problemOf(f.h);
}

}  // namespace rodiravo::agent
