// The OS feature switches "osusers" and "neighbors": one small JSON file in
// the state directory, read once per process and cached; a switch that was
// never set counts as on. All functions are safe from any task: one lock
// covers the cache and every read and write of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

inline constexpr const char* kOSFeaturesFile = "nusp-os-features.json";

// The state of the two switches as stored (neighbors, osusers); nullopt: never set.
std::pair<std::optional<bool>, std::optional<bool>> readOSFeatureState();
// Whether the named switch ("osusers", "neighbors") is on; any other name is off.
bool osFeatureEnabled(std::string_view name);
// Stores one switch; a name that is not a switch does nothing. On error the
// cached switches keep their old values.
base::Error setOSFeatureEnabled(std::string_view name, bool on);

// The Set of Device.NUSP_OSUsers.Enable: only the boolean true turns it on.
base::Error setOSUsersParam(std::string_view path, const Value& value);

// For tests: the switch file at path (empty: the state directory's) and an
// unloaded cache, while alive. One at a time.
class ScopedOSFeatureFile {
 public:
  explicit ScopedOSFeatureFile(std::string path);
  ~ScopedOSFeatureFile();
  ScopedOSFeatureFile(const ScopedOSFeatureFile&) = delete;
  ScopedOSFeatureFile& operator=(const ScopedOSFeatureFile&) = delete;
};

}  // namespace rodiravo::nusp::platforms
