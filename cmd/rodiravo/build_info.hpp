// The three texts fixed when the executable is built (CMake sets them).
#pragma once

namespace rodiravo::cli {

// "v", major.minor.patch, "+", the short commit.
extern const char* const kVersion;
extern const char* const kCommit;
// UTC, RFC 3339.
extern const char* const kBuildDate;

}  // namespace rodiravo::cli
