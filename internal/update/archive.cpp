/*
 * Copies one named file out of a tar.gz or zip release archive, to disk or to a callback. Both
 * entry points open a libarchive reader and hand it to extractWith, which finds the entry, refuses
 * an oversized one, then runs the caller's open, write and close steps, and discard if copying or
 * closing failed. The reader stands at one entry at a time, so the data must be copied before
 * another header is read.
 */
#include "internal/base/fds.hpp"
#include "internal/update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::update {
namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// Only the two container forms the release channel publishes, and gzip:
// no external filter programs, no other formats.
ArchivePtr newReader() {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_zip(a.get());
  return a;
}

base::Error archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return base::Error::New(s && *s ? s : "unreadable archive");
}

// Finds the entry; on success the reader stands at its data.
base::Error findEntry(struct archive* a, const std::string& name, struct archive_entry** found) {
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return base::Errorf("%s not found in release archive", name);
    // ARCHIVE_WARN itself passes, so an entry read with a warning can still match; codes below it
    // end the search.
    if (r < ARCHIVE_WARN) return base::Errorf("open release archive: %w", archiveError(a));
    const char* path = archive_entry_pathname(e);
    if (!path) continue;
    // A hard link can carry the regular file type while its data belongs to another entry, hence
    // the second test.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    if (!entryNameMatches(path, name)) continue;
    *found = e;
    return {};
  }
}

// Copies the current entry's data into write, at most cap bytes.
base::Error copyEntry(struct archive* a, const std::function<base::Error(std::string_view)>& write, int64_t cap) {
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) return archiveError(a);
    // Checked before the chunk is handed on, so write receives at most cap bytes in all. With cap
    // 8, a total of 8 passes and 9 fails.
    if (total + n > cap) return base::Errorf("entry exceeds %d bytes", cap);
    total += n;
    if (auto err = write(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
}

base::Error extractWith(struct archive* a, const std::string& name,
                        const std::function<base::Error()>& open,
                        const std::function<base::Error(std::string_view)>& write,
                        const std::function<base::Error()>& close, const std::function<void()>& discard,
                        int64_t cap) {
  struct archive_entry* e = nullptr;
  if (auto err = findEntry(a, name, &e)) return err;
  // The declared size is refused before anything is written.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > cap) {
    return base::Errorf("extract %s: %v", name, base::Errorf("entry exceeds %d bytes", cap));
  }
  // Returns without discard: open also fails when a file already exists at the destination, and
  // discard would delete that file.
  if (auto err = open()) return err;
  base::Error copyErr = copyEntry(a, write, cap);
  // Runs even after a failed copy, so that the descriptor is closed before discard removes the
  // file. A close error fails the extraction too, since it can report data that was not stored.
  base::Error closeErr = close();
  if (copyErr || closeErr) {
    discard();
    return base::Errorf("extract %s: %v", name, base::Join({copyErr, closeErr}));
  }
  return {};
}

}  // namespace

// "Bin/RODIRAVO" gives the last element "RODIRAVO" and matches "rodiravo"; "a/rodiravo/" gives an
// empty one and does not. An empty name is refused, as it would match entries that end in a slash.
bool entryNameMatches(std::string_view entryName, std::string_view name) {
  size_t cut = entryName.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? entryName : entryName.substr(cut + 1);
  return !name.empty() && base::EqualFold(last, name);
}

base::Error extractZipBinary(const std::string& archive, const std::string& name, const std::string& destination,
                             int64_t cap) {
  ArchivePtr a = newReader();
  if (!a) return base::Errorf("open release archive: %w", base::Error::New("out of memory"));
  if (openArchiveFile(a.get(), archive, 64 * 1024) != ARCHIVE_OK) {
    return base::Errorf("open release archive: %w", archiveError(a.get()));
  }
  int fd = -1;
  auto open = [&]() -> base::Error {
    // A planted link fails.
    fd = base::CreateNewFileFd(destination, 0755);
    if (fd < 0) return base::Errorf("create %s: %w", destination, base::PathError("open", destination, errno));
    return {};
  };
  auto write = [&](std::string_view chunk) -> base::Error {
    // write may take only part of the chunk, so the loop drops what was taken and goes on. After
    // EINTR the same bytes are tried again.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::PathError("write", destination, errno);
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  auto close = [&]() -> base::Error {
    int r = ::close(fd);
    fd = -1;
    if (r != 0) return base::PathError("close", destination, errno);
    return {};
  };
  auto discard = [&]() { (void)base::RemoveFile(destination); };
  return extractWith(a.get(), name, open, write, close, discard, cap);
}

// Has no discard step: when copying fails partway, sink has already received the earlier chunks.
base::Error extractFromMemory(base::ByteView data, const std::string& name,
                              const std::function<base::Error(std::string_view)>& sink, int64_t cap) {
  ArchivePtr a = newReader();
  if (!a) return base::Errorf("open release archive: %w", base::Error::New("out of memory"));
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Errorf("open release archive: %w", archiveError(a.get()));
  }
  return extractWith(
      a.get(), name, [] { return base::Error{}; }, sink, [] { return base::Error{}; }, [] {}, cap);
}

}  // namespace rodiravo::update
