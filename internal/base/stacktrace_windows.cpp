#include <windows.h>

#include <cstdint>

#include "internal/base/format.hpp"
#include "internal/base/stacktrace.hpp"

namespace rodiravo::base {

// Addresses only: symbols would need the debug-help library and the
// program's symbol file beside it.
std::string StackTrace(size_t max_bytes) {
  void* frames[64];
  const USHORT n = ::RtlCaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    out += Sprintf("0x%x\n", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frames[i])));
    if (out.size() >= max_bytes) break;
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace rodiravo::base
