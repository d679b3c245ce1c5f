// The build values come from CMake on this one file, so a new commit or
// date rebuilds nothing else.
#include "cmd/rodiravo/build_info.hpp"

#ifndef RODIRAVO_BUILD_VERSION
#define RODIRAVO_BUILD_VERSION "v0.0.0+unknown"
#endif
#ifndef RODIRAVO_BUILD_COMMIT
#define RODIRAVO_BUILD_COMMIT "unknown"
#endif
#ifndef RODIRAVO_BUILD_DATE
#define RODIRAVO_BUILD_DATE "1970-01-01T00:00:00Z"
#endif

namespace rodiravo::cli {
const char* const kVersion = RODIRAVO_BUILD_VERSION;
const char* const kCommit = RODIRAVO_BUILD_COMMIT;
const char* const kBuildDate = RODIRAVO_BUILD_DATE;
}  // namespace rodiravo::cli
