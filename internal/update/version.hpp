// Release version texts ("v1.0.86-rc.1+ed2405d") and their order. Build
// metadata never takes part in the order. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace rodiravo::update {

struct ReleaseVersion {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Prerelease;  // empty: a release
};

base::Result<ReleaseVersion> parseReleaseVersion(std::string_view text);
// -1, 0 or 1.
int compareReleaseVersions(const ReleaseVersion& a, const ReleaseVersion& b);
// -1 or 1 (never 0: equal texts are settled by the caller).
int comparePrerelease(std::string_view a, std::string_view b);

}  // namespace rodiravo::update
