// Reading one file out of a release archive (.tar.gz or .zip, told apart by
// content). Entry names are only compared, never used as paths; only
// regular files match. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"

// libarchive's reader handle.
struct archive;

namespace rodiravo::update {

// Largest amount taken out of one archive entry.
inline constexpr int64_t kMaxEntryBytes = 268435456;

// Extracts the first regular-file entry whose last name element equals
// `name` (letter case ignored) into `destination`, created new with mode
// 0755 (an existing file or link there is an error, never written through).
// An entry longer than `cap` fails and leaves no destination.
base::Error extractZipBinary(const std::string& archive, const std::string& name,
                             const std::string& destination, int64_t cap = kMaxEntryBytes);

// The same matching over an archive in memory, the entry's bytes going to
// sink (for checks and fuzzing). Errors read as extractZipBinary's.
base::Error extractFromMemory(base::ByteView archive, const std::string& name,
                              const std::function<base::Error(std::string_view)>& sink,
                              int64_t cap = kMaxEntryBytes);

// Whether an archive entry's full name matches `name` as extractZipBinary
// matches it (the last element after '/' or '\\', letter case ignored).
bool entryNameMatches(std::string_view entryName, std::string_view name);

// archive_read_open_filename with the path as the system takes it (UTF-16
// on Windows); archive_open_<platform>.cpp.
int openArchiveFile(::archive* a, const std::string& path, size_t blockSize);

}  // namespace rodiravo::update
