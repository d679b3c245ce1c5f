/*
 * Opens the archive through libarchive's wide-character call, after converting the path to UTF-16.
 */
#include <archive.h>

#include "internal/base/wide_windows.hpp"
#include "internal/update/archive.hpp"

namespace rodiravo::update {

int openArchiveFile(::archive* a, const std::string& path, size_t blockSize) {
  return archive_read_open_filename_w(a, base::Utf16(path).c_str(), blockSize);
}

}  // namespace rodiravo::update
