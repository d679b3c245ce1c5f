/*
 * Captures at most 64 frames of the calling thread and joins their symbol lines, cutting the last
 * one where the text would pass max_bytes.
 */
#include <execinfo.h>

#include <cstdlib>

#include "internal/base/stacktrace.hpp"

namespace rodiravo::base {

std::string StackTrace(size_t max_bytes) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) {
    out += names[i];
    out += '\n';
    if (out.size() >= max_bytes) break;
  }
  // The strings live in the same block as the array, so one free releases them all. A null result,
  // from a failed allocation, skips the loop and gives an empty text.
  std::free(names);
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace rodiravo::base
