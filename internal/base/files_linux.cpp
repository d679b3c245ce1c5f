/*
 * Carries out the file helpers with Linux system calls. The writers hand a fresh descriptor to fd,
 * push the data through writeAll and close by hand, because close can still report a write error;
 * a failure becomes an Error while errno is fresh. WriteFileAtomic fills a temporary file beside
 * the target and ends in RenameFile, whose process-wide lock also covers the test hook.
 * RemoveAtomicTemps finds leftovers by the same tempPrefix. The calls that return a bare
 * descriptor leave it, and errno, to the caller.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/files_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/rename_testing.hpp"

namespace rodiravo::base {

namespace {

// Owns one descriptor and closes it at the end of the scope. A negative number means none is held.
class fd {
 public:
  explicit fd(int f) : f_(f) {}
  ~fd() { Close(); }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  int get() const { return f_; }
  int Close() {
    int r = 0;
    if (f_ >= 0) r = ::close(f_);
    // Forgotten even when close fails, since Linux has released the number by then; a second close
    // could hit a file opened meanwhile under it.
    f_ = -1;
    return r;
  }

 private:
  int f_;
};

// Returns 0 or the errno of the failed write.
int writeAll(int f, ByteView data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  // write may take less than asked: of 10 bytes with 4 taken, p moves on by 4 and left becomes 6.
  // Empty data makes no call and succeeds.
  while (left > 0) {
    ssize_t n = ::write(f, p, left);
    if (n < 0) {
      // A signal came before anything was written, so the same span is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Works on the text alone: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". The result is
// never empty.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // This is the GNU form, which returns the text and may leave buf unused, so the returned pointer
  // is the one to read.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  // "No such file or directory" loses its capital; a text that starts with two capitals, as an
  // abbreviation does, is kept.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

namespace {

// The temporary files of path: ".<name>.tmp-" and six characters, beside it.
std::string tempPrefix(const std::string& path) {
  // "/etc/app.conf" gives "/etc/.app.conf.tmp-", "/x" gives "/.x.tmp-" and "x" gives ".x.tmp-".
  // Staying in the target's folder matters because rename cannot cross file systems.
  const std::string dir = dirOf(path);
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos) return "." + name + ".tmp-";
  return (dir == "/" ? "" : dir) + "/." + name + ".tmp-";
}
// The pattern mkostemp fills in; RemoveAtomicTemps needs only its length.
constexpr std::string_view kTempSuffix = "XXXXXX";

}  // namespace

// The order carries the guarantee: the new file is complete, has its mode and is synced before the
// rename, so path shows the old content or the new, not a part.
Error WriteFileAtomic(const std::string& path, ByteView data, mode_t mode) {
  const std::string dir = dirOf(path);
  // mkostemp creates the file exclusively (O_EXCL), so no link or file
  // planted under the name is ever opened, and with mode 0600.
  std::string tmp = tempPrefix(path) + std::string(kTempSuffix);

  // The chosen characters are written into tmp itself, so the messages, the cleanup and the rename
  // use the real name.
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return PathError("open", tmp, errno);
  fd f(raw);
  bool keep = false;
  // Unlinks the temporary file on each return until keep is set. It holds keep by reference and so
  // sees the change made after the rename.
  struct cleanup {
    const std::string& name;
    bool& keep;
    ~cleanup() {
      if (!keep) ::unlink(name.c_str());
    }
  } remover{tmp, keep};

  if (int e = writeAll(f.get(), data)) return PathError("write", tmp, e);
  // fchmod is not cut by the umask, so the file gets mode exactly; until here it had 0600.
  if (::fchmod(f.get(), mode) != 0) return PathError("chmod", tmp, errno);
  if (::fsync(f.get()) != 0) return PathError("sync", tmp, errno);
  // Closed before the rename, so an error reported here still leaves the old file in place.
  if (f.Close() != 0) return PathError("close", tmp, errno);

  if (Error err = RenameFile(tmp, path)) return err;
  keep = true;
  // The rename is durable only once the folder is on disk too; a failure
  // here leaves a complete file in place, so it is not reported.
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

Error WriteFile(const std::string& path, ByteView data, mode_t mode) {
  // O_TRUNC drops the old content at once, so a write that fails later leaves a part of the new.
  // mode counts only for a file created here, less the umask.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (raw < 0) return PathError("open", path, errno);
  fd f(raw);
  if (int e = writeAll(f.get(), data)) return PathError("write", path, e);
  if (f.Close() != 0) return PathError("close", path, errno);
  return {};
}

Error WritePrivateFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode given here applies only to a new file; the fchmod below is for one that already stood
  // there, and it comes before the data, while the file is empty.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (raw < 0) return PathError("open", path, errno);
  fd f(raw);
  (void)::fchmod(f.get(), mode);
  if (int e = writeAll(f.get(), AsBytes(data))) return PathError("write", path, e);
  if (f.Close() != 0) return PathError("close", path, errno);
  return {};
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  // Read from the C environ, so Setenv, which changes only the copy, does not move the folder. An
  // empty TMPDIR counts as unset.
  const char* env = std::getenv("TMPDIR");
  return MakeTempDirIn(env && *env ? env : "/tmp", prefix);
}

Result<std::string> MakeTempDirIn(const std::string& parent, std::string_view prefix) {
  std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp fills in the last six characters in place and creates the folder with mode 0700, so
  // tmpl then holds the path to return.
  if (!::mkdtemp(tmpl.data())) return PathError("mkdir", tmpl, errno);
  return tmpl;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // 0600 keeps other users out until the data is written and mode is set. A failed open returns
  // before the cleanup, so a file that was already there is not removed.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return PathError("open", path, errno);
  fd f(raw);
  // Once err is set the later steps are skipped and the first cause is kept, but the close and the
  // unlink still run.
  Error err;
  if (int e = writeAll(f.get(), AsBytes(data))) err = PathError("write", path, e);
  if (!err && ::fchmod(f.get(), mode) != 0) err = PathError("chmod", path, errno);
  if (!err && ::fsync(f.get()) != 0) err = PathError("sync", path, errno);
  if (f.Close() != 0 && !err) err = PathError("close", path, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

Result<std::string> ReadFile(const std::string& path, ReadFileOptions opts) {
  // O_NONBLOCK has to be there at the open: a FIFO without a writer would hold the call up before
  // fstat could tell what it is.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (opts.regular_only ? O_NONBLOCK : 0));
  if (raw < 0) return PathError("open", path, errno);
  fd f(raw);
  struct stat st{};
  std::string out;
  const bool statOK = ::fstat(f.get(), &st) == 0;
  if (opts.regular_only) {
    if (!statOK) return PathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
    // Reads of a regular file never block; the flag is dropped all the same.
    (void)::fcntl(f.get(), F_SETFL, ::fcntl(f.get(), F_GETFL) & ~O_NONBLOCK);
  }
  if (statOK && S_ISREG(st.st_mode)) {
    // Turns the file down by its stated size before memory is reserved or a byte is read. The cap
    // itself is allowed: with 100, a file of 100 bytes passes and one of 101 fails.
    if (opts.max_size && static_cast<uint64_t>(st.st_size) > opts.max_size) {
      return Error::WithCauses(
          "read " + path + ": file too large (over " + std::to_string(opts.max_size) + " bytes)",
          {ErrFileTooLarge});
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  // Reads to the end of the file whatever fstat said; the stated size only helps the reserve.
  // Under a cap, out exceeds it by at most one buffer before the check stops the loop.
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size may change while reading, and /proc files report none.
    if (opts.max_size && out.size() > opts.max_size) {
      return Error::WithCauses(
          "read " + path + ": file too large (over " + std::to_string(opts.max_size) + " bytes)",
          {ErrFileTooLarge});
    }
  }
  return out;
}

Error EnsureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create each missing component from the top down.
  size_t pos = 0;
  // For "/a/b" the first round finds the slash at 2 and makes "/a"; the next finds none, takes the
  // whole path and is the last. Starting the search at pos + 1 steps over the leading slash.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), mode) != 0) {
      // Kept because the stat below can overwrite errno. EEXIST is normal for the upper folders,
      // and also when another process made one since the first stat.
      int e = errno;
      if (e == EEXIST) {
        if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return PathError("mkdir", part, ENOTDIR);
      }
      return PathError("mkdir", part, e);
    }
  }
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st{};
  // False also when the path cannot be examined, as below a folder this process may not search.
  return ::stat(path.c_str(), &st) == 0;
}

// A write of the same path still in progress uses a name of this form too, so call this only when
// none is running.
Error RemoveAtomicTemps(const std::string& path) {
  const std::string prefix = tempPrefix(path);
  const size_t slash = prefix.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : prefix.substr(0, slash));
  const std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  // Without the folder there can be no leftovers.
  if (!d) return errno == ENOENT ? Error{} : PathError("open", dir, errno);
  Error first;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Length and start must both fit: for ".x.tmp-", 7 characters, the name needs 13, so
    // ".x.tmp-ab12cd" matches and ".x.tmp-old" does not.
    if (name.size() != namePrefix.size() + kTempSuffix.size() || name.substr(0, namePrefix.size()) != namePrefix) continue;
    const std::string full = (dir == "/" ? "" : dir) + "/" + std::string(name);
    struct stat st{};
    // A left-over file or link goes; the link's target stays as it is.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A failure does not stop the sweep; the first one is reported at the end.
    if (::unlink(full.c_str()) != 0 && errno != ENOENT && !first) first = PathError("remove", full, errno);
  }
  ::closedir(d);
  return first;
}

namespace {

// The check of CheckPrivateFolder along the folders of p, p first.
Error checkFoldersUp(std::filesystem::path p, uid_t self) {
  // Climbs one parent at a time and stops at the first folder that fails. p has to be absolute for
  // the climb to reach the root.
  for (;;) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return PathError("stat", p.string(), errno);
    if (st.st_uid != 0 && st.st_uid != self) {
      return Error::New(Sprintf("folder %s belongs to uid %d, neither root nor uid %d: that user could replace the files in it",
                                p.string(), st.st_uid, self));
    }
    // A sticky bit keeps others off our entries, as in /tmp; new names of
    // theirs are never opened (the atomic writer makes its file exclusively).
    const bool sticky = st.st_mode & S_ISVTX;
    // 022 is the write bits of group and others: 0755 passes, 0775 fails, and 1777 passes by its
    // sticky bit.
    if ((st.st_mode & 022) && !sticky) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Error::New(Sprintf("folder %s can be written by group or others (mode %s), who could replace the files "
                                "in it; run chmod go-w %s",
                                p.string(), mode, p.string()));
    }
    if (p == p.root_path() || !p.has_parent_path()) return {};
    p = p.parent_path();
  }
}

}  // namespace

Error CheckPrivateFolder(const std::string& dir) {
  const uid_t self = ::geteuid();
  std::error_code ec;
  // A relative name is set on the current folder first, so the folders above that are checked as
  // well.
  std::filesystem::path p = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return PathError("stat", dir, ec.value());
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // "a/b/" is "a/b"
  // The folders as named (a link among them could be swapped) and, when
  // links lead elsewhere, the folders it really is in.
  if (Error err = checkFoldersUp(p, self)) return err;
  const std::filesystem::path real = std::filesystem::canonical(p, ec);
  // Without links both paths are equal and the second climb is skipped.
  if (!ec && real != p) return checkFoldersUp(real, self);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  // Held while the hook runs, so a hook must not call RenameFile or WriteFileAtomic, nor create or
  // destroy a ScopedRenameHook: each would wait for this same lock.
  std::lock_guard lk(RenameMutex());
  int r = RenameHookFn() ? RenameHookFn()(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  if (r != 0) {
    // Saved before the strings are built, as allocating may change errno.
    int e = errno;
    return ErrnoError("rename " + from + " " + to + ": " + ErrnoText(e), e, {ErrRename});
  }
  return {};
}

int OpenFileFd(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int CreateFileFd(const std::string& path, mode_t mode, bool followLinks) {
  // O_NOFOLLOW concerns the last element alone; links among the folders above it are followed
  // either way.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW), mode);
}

int AppendFileFd(const std::string& path, mode_t mode) {
  // With O_APPEND each write goes to the current end of the file, also when others are appending.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
}

int CreateNewFileFd(const std::string& path, mode_t mode) {
  // O_EXCL never follows a link at the last element: a planted link fails.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // open cut mode by the umask; this sets it in full. On failure the number is saved across close
  // and unlink, because the caller reads errno.
  if (::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = e;
    return -1;
  }
  return fd;
}

Result<int64_t> StatSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the length it returns.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return PathError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

int OpenPlainFd(const std::string& path, bool followLinks) {
  // The descriptor keeps O_NONBLOCK, which makes no difference to reads of a regular file.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
}

bool FdFacts(int fd, FdInfo& out) {
  struct stat st {};
  // Asks the open descriptor, not a path, so the answer holds for this very file even if its name
  // now leads elsewhere. On failure out is left as it was.
  if (::fstat(fd, &st) != 0) return false;
  out.regular = S_ISREG(st.st_mode);
  // A file of root's with mode 0644 passes, one with 0664 does not.
  out.trusted = (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  out.size = static_cast<int64_t>(st.st_size);
  out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

// Takes no lock and looks at no hook, so a hook can call it for the real rename while RenameFile
// holds the mutex.
int testing::SystemRename(const char* from, const char* to) { return ::rename(from, to); }

}  // namespace rodiravo::base
