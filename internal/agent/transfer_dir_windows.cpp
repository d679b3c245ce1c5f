// The transfer folder's checks on Windows, on the opened folder (a link or
// junction is opened as itself, never followed): a folder of this user's
// (or LocalSystem's, or Administrators'), given an ACL of its own. The
// folder stays open, and cannot be renamed or removed, while a file is made
// in it; the file itself is never a link.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "internal/agent/owner_windows.hpp"
#include "internal/agent/transfer.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::agent {

base::Result<int> openTransferDirectory(const std::string& dir) {
  const std::wstring w = base::Utf16(dir);
  if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return base::Errorf("mkdir %s: %s", dir, base::WindowsErrorText(::GetLastError()));
  }
  // No FILE_SHARE_DELETE: nobody renames the folder away while it is open.
  HANDLE h = ::CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Errorf("open %s: %s", dir, base::WindowsErrorText(::GetLastError()));
  auto fail = [h](base::Error e) -> base::Result<int> {
    ::CloseHandle(h);
    return base::Unexpected(std::move(e));
  };
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(base::Errorf("transfer directory %s is not a directory of its own (a link or a file)", dir));
  }
  auto owner = HandleOwnerSID(h);
  if (!owner || !TrustedOwnerSID(*owner)) return fail(base::Errorf("transfer directory %s is not owned by this user", dir));
  if (auto others = OthersMayWrite(h); !others || *others) {
    if (auto e = MakePrivate(h)) return fail(base::Errorf("transfer directory %s: %v", dir, e));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  if (fd < 0) return fail(base::Errorf("transfer directory %s: no descriptor for it", dir));
  return fd;
}

base::Result<int> createInTransferDirectory(const std::string& dir, const std::string& name, mode_t mode) {
  auto d = openTransferDirectory(dir);
  if (!d) return d.error();
  const std::string path = joinDir(dir, name);
  const int fd = base::CreateFileFd(path, mode, false);
  const int err = errno;
  ::_close(*d);
  if (fd < 0) return base::PathError("open", path, err);
  return fd;
}

}  // namespace rodiravo::agent
