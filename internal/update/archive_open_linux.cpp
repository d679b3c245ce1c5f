/*
 * Opens the archive with the path's bytes passed on unchanged.
 */
#include <archive.h>

#include "internal/update/archive.hpp"

namespace rodiravo::update {

int openArchiveFile(::archive* a, const std::string& path, size_t blockSize) {
  return archive_read_open_filename(a, path.c_str(), blockSize);
}

}  // namespace rodiravo::update
