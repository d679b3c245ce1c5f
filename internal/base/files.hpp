// File helpers with Go-like error texts ("open /x: no such file or
// directory"). All are thread-safe; atomic replacement is serialised by one
// process-wide lock so two writers of one path never interleave renames.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

// Sentinels found with Is() inside errors from these helpers.
extern const Error& ErrNotExist;     // "file does not exist" (ENOENT)
extern const Error& ErrExist;        // "file already exists" (EEXIST)
extern const Error& ErrPermission;   // "permission denied" (EACCES, EPERM)
extern const Error& ErrFileTooLarge; // "file too large"
extern const Error& ErrRename;       // "rename failed": the last step of WriteFileAtomic, or RenameFile

// Payload on errors from a system call.
struct Errno {
  int code = 0;
};

// Go's text for an errno ("no such file or directory").
std::string ErrnoText(int errnum);
// "op path: text", carrying Errno and the matching sentinel.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "op: text", carrying Errno and the matching sentinel.
Error SyscallError(std::string_view op, int errnum);

// Replaces path with data: a new temp file in the same folder (created
// exclusively with mode 0600, so no link or file planted there is followed),
// written, given mode, fsynced, then renamed over path (and the folder
// fsynced). On any failure the old file is untouched and the temp file
// removed; a failed rename carries ErrRename.
Error WriteFileAtomic(const std::string& path, ByteView data, mode_t mode);
inline Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, AsBytes(data), mode);
}

// Writes path in place (created with mode if missing, truncated otherwise).
Error WriteFile(const std::string& path, ByteView data, mode_t mode);
inline Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFile(path, AsBytes(data), mode);
}

// WriteFile that also narrows an existing file to mode (files that hold
// secrets).
Error WritePrivateFile(const std::string& path, std::string_view data, mode_t mode);

// The folder part of path by the platform's separators ("/" on Linux, "\\"
// and "/" on Windows): "." when there is none, the root for a file in it.
std::string DirName(const std::string& path);

// A UTF-8 path as std::filesystem takes it (the wide form on Windows, not
// the ANSI code page's reading of the bytes).
inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Removes a file or a link (never what it leads to); a missing one is no
// error.
Error RemoveFile(const std::string& path);

// Creates path exclusively (ErrExist when anything, a link included, stands
// there), writes data, gives it mode and syncs it; removed again on any
// failure. For writers that name their temporary files themselves and then
// RenameFile them into place.
Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

struct ReadFileOptions {
  // Files larger than this fail with ErrFileTooLarge; 0 means no cap.
  uint64_t max_size = 0;
  // Refuse anything but a regular file, before any read: a FIFO or a device
  // is opened without blocking and turned down at once.
  bool regular_only = false;
};
Result<std::string> ReadFile(const std::string& path, ReadFileOptions opts = {});

// mkdir -p: creates missing folders with mode (less the umask, as mkdir does).
Error EnsureDir(const std::string& path, mode_t mode);

// A new folder in the system's temporary folder named prefix and six random
// characters, reachable by this user only; its path.
Result<std::string> MakeTempDir(std::string_view prefix);

// True when path names something that exists (follows symlinks).
bool FileExists(const std::string& path);

// Removes what WriteFileAtomic of path left behind when the process died
// mid-write (files or links by its temporary names; never a folder, never a
// link's target). Nothing left is no error.
Error RemoveAtomicTemps(const std::string& path);

// An error unless only the owner can change the folder's entries: the folder
// and every folder above it must belong to root or to this process's user,
// and none may be writable by group or others unless sticky (as /tmp is);
// through links, both the folders as named and those they lead to.
Error CheckPrivateFolder(const std::string& dir);

// rename(2) with WriteFileAtomic's error text ("rename <from> <to>: <cause>"),
// for writers that name their temporary files themselves; honours the hook below.
Error RenameFile(const std::string& from, const std::string& to);

// For tests: replaces rename(2) inside WriteFileAtomic and RenameFile while alive (returns
// 0 or -1 with errno set). One at a time.
class ScopedRenameHook {
 public:
  using Fn = std::function<int(const char* from, const char* to)>;
  explicit ScopedRenameHook(Fn fn);
  ~ScopedRenameHook();
  ScopedRenameHook(const ScopedRenameHook&) = delete;
  ScopedRenameHook& operator=(const ScopedRenameHook&) = delete;
};

}  // namespace rodiravo::base
