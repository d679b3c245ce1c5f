#include <archive.h>
#include <zlib.h>

#include "internal/base/wide_windows.hpp"
#include "internal/update/archive.hpp"

namespace rodiravo::update {

int openArchiveFile(::archive* a, const std::string& path, size_t blockSize) {
  return archive_read_open_filename_w(a, base::Utf16(path).c_str(), blockSize);
}

}  // namespace rodiravo::update

// The prefix's libarchive was compiled against zlib's DLL declarations and
// calls it through import pointers; the program links zlib statically, so
// these stand in for the import library's pointers (this file is always
// linked, through openArchiveFile).
extern "C" {
void* __imp_inflate = reinterpret_cast<void*>(&inflate);
void* __imp_inflateEnd = reinterpret_cast<void*>(&inflateEnd);
void* __imp_inflateInit2_ = reinterpret_cast<void*>(&inflateInit2_);
void* __imp_inflateReset = reinterpret_cast<void*>(&inflateReset);
void* __imp_crc32 = reinterpret_cast<void*>(&crc32);
}
