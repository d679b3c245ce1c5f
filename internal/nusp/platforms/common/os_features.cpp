/*
 * Keeps two optional switches in a small JSON file and answers queries from a copy held in memory.
 * Queries go through loadedLocked, which fills the copy on first use. A store reads the file
 * afresh, changes one switch, writes the file back and only then replaces the copy. The helpers
 * take no lock themselves, so their callers hold featureMu first.
 */
#include "internal/nusp/platforms/common/os_features.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/state_dir.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::nusp::platforms {

namespace {

struct osFeatureState {
  std::optional<bool> NeighborsEnabled, OSUsersEnabled;
};

// Guards the three variables below. It is not recursive, so code that holds it must not call
// readOSFeatureState or osFeatureEnabled.
std::mutex featureMu;
bool featureLoaded = false;
osFeatureState featureCache;
std::string featurePathOverride;

std::string featurePath() {
  return featurePathOverride.empty() ? auth::PersistentPath(kOSFeaturesFile) : featurePathOverride;
}

// A key with a value of another type, such as 1 or "true", counts as never set, and
// osFeatureEnabled then reports the switch as on.
std::optional<bool> boolKey(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A missing, unreadable or broken file gives an empty record.
osFeatureState readFile() {
  osFeatureState st;
  auto data = base::ReadFile(featurePath(), {.max_size = 64 << 10});
  if (!data) return st;
  // The false argument turns exceptions off: broken text gives a discarded value, which the next
  // line tests.
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return st;
  st.NeighborsEnabled = boolKey(j, "neighbors_enabled");
  st.OSUsersEnabled = boolKey(j, "osusers_enabled");
  return st;
}

// The reference points into the shared cache, so it may be used only while the caller holds the
// lock. An empty record from a failed read is kept as well; the file is not tried again on each
// query.
osFeatureState& loadedLocked() {
  if (!featureLoaded) {
    featureCache = readFile();
    featureLoaded = true;
  }
  return featureCache;
}

}  // namespace

std::pair<std::optional<bool>, std::optional<bool>> readOSFeatureState() {
  std::lock_guard lock(featureMu);
  const auto& st = loadedLocked();
  return {st.NeighborsEnabled, st.OSUsersEnabled};
}

bool osFeatureEnabled(std::string_view name) {
  auto [neighbors, osusers] = readOSFeatureState();
  if (name == "osusers") return osusers.value_or(true);
  if (name == "neighbors") return neighbors.value_or(true);
  return false;
}

base::Error setOSFeatureEnabled(std::string_view name, bool on) {
  std::lock_guard lock(featureMu);
  if (name != "osusers" && name != "neighbors") return {};
  // The file, not the cache, is the starting point: a hand edit survives.
  osFeatureState st = readFile();
  (name == "osusers" ? st.OSUsersEnabled : st.NeighborsEnabled) = on;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Only switches that were set are written, so a never-set one stays distinct from a stored true.
  // The object starts empty, so other keys of the file are not carried over.
  if (st.NeighborsEnabled) j["neighbors_enabled"] = *st.NeighborsEnabled;
  if (st.OSUsersEnabled) j["osusers_enabled"] = *st.OSUsersEnabled;
  std::string path = featurePath();
  if (auto err = auth::EnsureParentDir(path, 0755)) return err;
  // Replaced whole: a crash mid-write must not leave a broken file, which
  // would count as both switches on.
  if (auto err = base::WriteFileAtomic(path, j.dump(), 0600)) return err;
  featureCache = st;
  featureLoaded = true;
  return {};
}

base::Error setOSUsersParam(std::string_view path, const Value& value) {
  if (base::TrimSpace(path) != "Device.NUSP_OSUsers.Enable") return ErrPathUnsupported;
  return setOSFeatureEnabled("osusers", value.Tag == TypeTag::kTrue);
}

ScopedOSFeatureFile::ScopedOSFeatureFile(std::string path) {
  std::lock_guard lock(featureMu);
  featurePathOverride = std::move(path);
  // The path and the cache change under one lock; otherwise switches cached from the former file
  // would answer for the new one.
  featureLoaded = false;
  featureCache = {};
}

ScopedOSFeatureFile::~ScopedOSFeatureFile() {
  std::lock_guard lock(featureMu);
  featurePathOverride.clear();
  featureLoaded = false;
  featureCache = {};
}

}  // namespace rodiravo::nusp::platforms
