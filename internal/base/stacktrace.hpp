// The calling thread's stack, one frame a line, for panic reports.
#pragma once

#include <cstddef>
#include <string>

namespace rodiravo::base {

// At most max_bytes of text: symbol names where the platform gives them
// (glibc's backtrace_symbols), return addresses otherwise.
std::string StackTrace(size_t max_bytes);

}  // namespace rodiravo::base
