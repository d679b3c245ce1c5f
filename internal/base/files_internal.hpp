// What files.cpp shares with the platforms' files_*.cpp.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/files.hpp"

namespace rodiravo::base {

// Serialises atomic replacements and the test hook.
std::mutex& RenameMutex();
// The hook in force, if any (under RenameMutex).
ScopedRenameHook::Fn& RenameHookFn();
// text, carrying Errno{errnum} and the matching sentinel.
Error ErrnoError(std::string text, int errnum, std::vector<Error> causes = {});

}  // namespace rodiravo::base
