// The file helpers on the wide calls (UTF-8 paths become UTF-16), with
// Windows' error codes turned into the errno values the sentinels and texts
// are keyed by. Windows grants access through the folder's ACL (the state
// folder's is set where it is made): the modes asked for are not mapped.
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/files_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/random.hpp"
#include "internal/base/rename_testing.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::base {

namespace {

int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

int lastErrno() { return errnoOf(::GetLastError()); }

struct handle {
  HANDLE h;
  explicit handle(HANDLE x) : h(x) {}
  ~handle() { Close(); }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  // 0 or the errno of a failed close.
  int Close() {
    int e = 0;
    if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) e = lastErrno();
    h = INVALID_HANDLE_VALUE;
    return e;
  }
};

// 0 or the errno of the failed write.
int writeAll(HANDLE h, ByteView data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
    if (!::WriteFile(h, p, chunk, &n, nullptr)) return lastErrno();
    p += n;
    left -= n;
  }
  return 0;
}

size_t lastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

// The temporary files of path: ".<name>.tmp-" and six characters, beside it,
// as on Linux, so RemoveAtomicTemps knows them.
std::string tempPrefix(const std::string& path) {
  const size_t slash = lastSeparator(path);
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".tmp-";
}
constexpr size_t kTempSuffixSize = 6;

std::string tempSuffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(kTempSuffixSize, 'x');
  uint64_t r = RandomU64();
  for (auto& c : out) {
    c = kLetters[r % (sizeof kLetters - 1)];
    r /= sizeof kLetters - 1;
  }
  return out;
}

// The rename under the lock, through the test hook when one is set.
int renameReplacing(const std::string& from, const std::string& to) {
  if (RenameHookFn()) return RenameHookFn()(from.c_str(), to.c_str());
  return testing::SystemRename(from.c_str(), to.c_str());
}

}  // namespace

namespace {

// FILE_RENAME_INFO in its FileRenameInfoEx form (a flags word where
// ReplaceIfExists was), as documented; mingw-w64 declares it only for later
// targets than the tree's.
struct renameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2;

// The POSIX rename (Windows 10 1709 on, NTFS): the target is replaced even
// while readers hold it open, and their handles keep the old file. False,
// with the last error set, where the system or file system lacks it.
bool posixRename(const std::wstring& from, const std::wstring& to) {
  handle src(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!src.ok()) return false;
  const DWORD name_bytes = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  std::vector<DWORD> buf((offsetof(renameInfoEx, FileName) + name_bytes + sizeof(WCHAR)) / sizeof(DWORD) + 1);
  auto* info = reinterpret_cast<renameInfoEx*>(buf.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->FileNameLength = name_bytes;
  std::memcpy(info->FileName, to.data(), name_bytes);
  return ::SetFileInformationByHandle(src.h, kFileRenameInfoEx, info,
                                      static_cast<DWORD>(offsetof(renameInfoEx, FileName) + name_bytes)) != 0;
}

std::wstring fullPath(const std::wstring& p) {
  const DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring out(n, L'\0');
  const DWORD m = ::GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  if (m == 0 || m >= n) return p;
  out.resize(m);
  return out;
}

}  // namespace

// A plain rename over a file another handle holds open is refused (access
// denied), even when that handle shares delete, as base's readers do: a
// reader would make a concurrent update fail. Where the POSIX rename is
// missing (older systems, other file systems, wine), ReplaceFileW replaces
// such a file.
int testing::SystemRename(const char* from, const char* to) {
  const std::wstring wfrom = Utf16(from), wto = Utf16(to);
  if (posixRename(wfrom, wto)) return 0;
  if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  const DWORD refused = ::GetLastError();
  const DWORD attrs = ::GetFileAttributesW(wto.c_str());
  if (refused == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (::ReplaceFileW(fullPath(wto).c_str(), fullPath(wfrom).c_str(), nullptr, 0, nullptr, nullptr)) return 0;
    const DWORD e = ::GetLastError();
    // The old file is gone or moved aside and the new one kept its name:
    // the target's name is free for the plain rename.
    if ((e == ERROR_UNABLE_TO_MOVE_REPLACEMENT || e == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) &&
        ::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
  }
  errno = errnoOf(refused);
  return -1;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, errnum) != 0) std::snprintf(buf, sizeof buf, "errno %d", errnum);
  std::string s = buf;
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error WriteFileAtomic(const std::string& path, ByteView data, mode_t) {
  const std::string tmp = tempPrefix(path) + tempSuffix();

  handle f(::CreateFileW(Utf16(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return PathError("open", tmp, lastErrno());
  bool keep = false;
  struct cleanup {
    const std::string& name;
    bool& keep;
    ~cleanup() {
      if (!keep) ::DeleteFileW(Utf16(name).c_str());
    }
  } remover{tmp, keep};

  if (int e = writeAll(f.h, data)) return PathError("write", tmp, e);
  if (!::FlushFileBuffers(f.h)) return PathError("sync", tmp, lastErrno());
  if (int e = f.Close()) return PathError("close", tmp, e);
  {
    std::lock_guard lk(RenameMutex());
    if (renameReplacing(tmp, path) != 0) {
      const int e = errno;
      return ErrnoError("rename " + tmp + " " + path + ": " + ErrnoText(e), e, {ErrRename});
    }
  }
  keep = true;
  return {};
}

Error WriteFile(const std::string& path, ByteView data, mode_t) {
  handle f(::CreateFileW(Utf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return PathError("open", path, lastErrno());
  if (int e = writeAll(f.h, data)) return PathError("write", path, e);
  if (int e = f.Close()) return PathError("close", path, e);
  return {};
}

Error WritePrivateFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFile(path, AsBytes(data), mode);
}

std::string DirName(const std::string& path) {
  const size_t slash = lastSeparator(path);
  if (slash == std::string::npos) return ".";
  // "C:\\x" and "\\x" keep their root.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return PathError("mkdir", "%TEMP%", lastErrno());
  return MakeTempDirIn(Utf8(std::wstring_view(buf, n)), prefix);
}

Result<std::string> MakeTempDirIn(const std::string& parent, std::string_view prefix) {
  std::string base = parent;
  if (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string dir = base + "\\" + std::string(prefix) + tempSuffix();
    if (::CreateDirectoryW(Utf16(dir).c_str(), nullptr)) return dir;
    if (const int e = lastErrno(); e != EEXIST) return PathError("mkdir", dir, e);
  }
  return PathError("mkdir", base, EEXIST);
}

Error RemoveFile(const std::string& path) {
  if (!::DeleteFileW(Utf16(path).c_str())) {
    const int e = lastErrno();
    if (e != ENOENT) return PathError("remove", path, e);
  }
  return {};
}

Error WriteNewFile(const std::string& path, std::string_view data, mode_t) {
  const std::wstring wide = Utf16(path);
  handle f(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return PathError("open", path, lastErrno());
  Error err;
  if (int e = writeAll(f.h, AsBytes(data))) err = PathError("write", path, e);
  if (!err && !::FlushFileBuffers(f.h)) err = PathError("sync", path, lastErrno());
  if (int e = f.Close(); e && !err) err = PathError("close", path, e);
  if (err) ::DeleteFileW(wide.c_str());
  return err;
}

Result<std::string> ReadFile(const std::string& path, ReadFileOptions opts) {
  // A folder opens only with backup semantics, so it fails here as on Linux
  // it fails at the first read.
  handle f(::CreateFileW(Utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) {
    const int e = lastErrno();
    // A folder is refused as access denied: say what Linux says of it.
    if (opts.regular_only && e == EACCES) {
      const DWORD attrs = ::GetFileAttributesW(Utf16(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return Error::New("open " + path + ": not a regular file");
      }
    }
    return PathError("open", path, e);
  }
  const bool regular = ::GetFileType(f.h) == FILE_TYPE_DISK;
  if (opts.regular_only && !regular) return Error::New("open " + path + ": not a regular file");
  std::string out;
  LARGE_INTEGER size{};
  if (regular && ::GetFileSizeEx(f.h, &size)) {
    if (opts.max_size && static_cast<uint64_t>(size.QuadPart) > opts.max_size) {
      return Error::WithCauses(
          "read " + path + ": file too large (over " + std::to_string(opts.max_size) + " bytes)", {ErrFileTooLarge});
    }
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return PathError("read", path, lastErrno());
    }
    if (n == 0) break;
    out.append(buf, n);
    if (opts.max_size && out.size() > opts.max_size) {
      return Error::WithCauses(
          "read " + path + ": file too large (over " + std::to_string(opts.max_size) + " bytes)", {ErrFileTooLarge});
    }
  }
  return out;
}

Error EnsureDir(const std::string& path, mode_t) {
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  auto isDir = [](const std::string& p) {
    const DWORD a = ::GetFileAttributesW(Utf16(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (FileExists(path)) return isDir(path) ? Error{} : PathError("mkdir", path, ENOTDIR);
  // Each missing component from the top down; a drive ("C:") or a share's
  // root is there already or not at all.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find_first_of("\\/", pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == ':' || part.find_first_not_of("\\/") == std::string::npos) continue;
    if (!::CreateDirectoryW(Utf16(part).c_str(), nullptr)) {
      const int e = lastErrno();
      if (e == EEXIST) {
        if (isDir(part)) continue;
        return PathError("mkdir", part, ENOTDIR);
      }
      return PathError("mkdir", part, e);
    }
  }
  return {};
}

bool FileExists(const std::string& path) {
  return ::GetFileAttributesW(Utf16(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error RemoveAtomicTemps(const std::string& path) {
  const std::string prefix = tempPrefix(path);
  const size_t slash = lastSeparator(prefix);
  const std::string dir = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  const std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW(Utf16(prefix + "*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Error{} : PathError("open", dir, errnoOf(code));
  }
  Error first;
  do {
    const std::string name = Utf8(found.cFileName);
    if (name.size() != namePrefix.size() + kTempSuffixSize || name.compare(0, namePrefix.size(), namePrefix) != 0) continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string full = dir + name;
    if (!::DeleteFileW(Utf16(full).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND && !first) {
      first = PathError("remove", full, lastErrno());
    }
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return first;
}

// The folder itself, as Windows secures a program's data folder: its owner
// must be SYSTEM, the Administrators group or this process's user, and its
// access list may let none of Everyone, Users or Authenticated Users add,
// delete or re-permission entries. Folders above are not walked: a drive's
// root lets every user create folders, and what they hold is guarded by
// their own lists.
Error CheckPrivateFolder(const std::string& dir) {
  const std::wstring wide = Utf16(dir);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathError("stat", dir, lastErrno());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return PathError("stat", dir, ENOTDIR);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                         &dacl, nullptr, &sd);
      rc != ERROR_SUCCESS) {
    return Error::New("read the access list of " + dir + ": " + WindowsErrorText(rc));
  }
  struct freeSD {
    PSECURITY_DESCRIPTOR p;
    ~freeSD() { ::LocalFree(p); }
  } release{sd};
  auto wellKnown = [](WELL_KNOWN_SID_TYPE t, PSID sid) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    return ::CreateWellKnownSid(t, nullptr, buf, &size) && ::EqualSid(buf, sid);
  };
  bool ownerOK = owner && (wellKnown(WinLocalSystemSid, owner) || wellKnown(WinBuiltinAdministratorsSid, owner));
  if (owner && !ownerOK) {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
      DWORD size = 0;
      if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
        ownerOK = ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, owner);
      }
      ::CloseHandle(token);
    }
  }
  if (!ownerOK) {
    return Error::New("folder " + dir +
                      " belongs to neither SYSTEM, the Administrators nor this user: that user could replace the files "
                      "in it");
  }
  if (!dacl) return Error::New("folder " + dir + " has no access list: anyone could replace the files in it");
  constexpr ACCESS_MASK kChange = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER |
                                  DELETE | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* head = static_cast<const ACE_HEADER*>(ace);
    // An entry only for what the folder's children inherit is not the folder's.
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & kChange)) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (auto [type, name] : {std::pair{WinWorldSid, "Everyone"}, {WinBuiltinUsersSid, "Users"},
                              {WinAuthenticatedUserSid, "Authenticated Users"}}) {
      if (wellKnown(type, sid)) {
        return Error::New(Sprintf("folder %s can be changed by %s, who could replace the files in it", dir, name));
      }
    }
  }
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  std::lock_guard lk(RenameMutex());
  if (renameReplacing(from, to) != 0) {
    const int e = errno;
    return ErrnoError("rename " + from + " " + to + ": " + ErrnoText(e), e, {ErrRename});
  }
  return {};
}

int OpenFileFd(const std::string& path) {
  return ::_wopen(Utf16(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// Windows keeps only the owner's write bit of a mode. A link is opened as
// itself (not its target) and refused before anything is written.
int CreateFileFd(const std::string& path, mode_t mode, bool followLinks) {
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(Utf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, attrs | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = lastErrno();
    return -1;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!followLinks && (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
                       (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    ::CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  // Only a file on disk has an end to cut (as O_TRUNC leaves a device
  // alone): the null device refuses the call.
  if (::GetFileType(h) == FILE_TYPE_DISK && !::SetEndOfFile(h)) {
    errno = lastErrno();
    ::CloseHandle(h);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

int AppendFileFd(const std::string& path, mode_t mode) {
  const int pmode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
  return ::_wopen(Utf16(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, pmode);
}

// CREATE_NEW fails on any name that is there, a link included.
int CreateNewFileFd(const std::string& path, mode_t mode) {
  const int pmode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
  return ::_wopen(Utf16(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, pmode);
}

Result<int64_t> StatSize(const std::string& path) {
  struct _stat64 st {};
  if (::_wstat64(Utf16(path).c_str(), &st) != 0) return PathError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return SyscallError("GetModuleFileNameW", lastErrno());
    if (n < buf.size()) return Utf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return SyscallError("GetModuleFileNameW", ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

// Named pipes and devices open without waiting as well: FdFacts tells them
// from files. A link is opened as itself and refused.
int OpenPlainFd(const std::string& path, bool followLinks) {
  HANDLE h = ::CreateFileW(Utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = lastErrno();
    return -1;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!followLinks && ::GetFileType(h) == FILE_TYPE_DISK &&
      (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
       (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    ::CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

bool FdFacts(int fd, FdInfo& out) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  out = {};
  if (::GetFileType(h) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    errno = lastErrno();
    return false;
  }
  out.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  out.size = static_cast<int64_t>((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // FILETIME counts 100 ns from 1601; the system clock from 1970.
  const uint64_t ticks = (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  constexpr uint64_t kEpochTicks = 116444736000000000ULL;
  const int64_t since = static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochTicks);
  out.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since * 100)));
  return true;
}

}  // namespace rodiravo::base
