// The system's own replacing rename, for a test's rename hook
// (ScopedRenameHook) that passes calls through: rename(2) on Linux,
// MoveFileExW on Windows, where rename() of the C runtime fails on a name
// that is there. 0, or -1 with errno set.
#pragma once

namespace rodiravo::base::testing {

int SystemRename(const char* from, const char* to);

}  // namespace rodiravo::base::testing
