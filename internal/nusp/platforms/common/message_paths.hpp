// Message helpers the platform backends share: the narrowing of a full
// collection to the requested paths, the reader of indexed paths, the
// fields a collector left as it found them and the set-by-path rule.
// Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// A new message with msg's device id and timestamp and the fields the paths
// ask for (a path ending in "." takes everything below it), each path once,
// sorted by path; no paths copies every field in order. nullptr: empty.
Message subsetPlatformMessageByPaths(const Message* msg, const std::vector<std::string>& paths);

struct IndexedPath {
  uint64_t index = 0;
  std::string param;
};
// prefix + N + "." + Param (N ≥ 1, Param without dots); nullopt otherwise.
std::optional<IndexedPath> parseIndexedPath(std::string_view path, std::string_view prefix);

// Removes from out the fields that still hold the value they have in seen.
void dropUnchangedFields(Message& out, const Message& seen);

// Sets one value by trimmed path (blank paths ignored): replaces the first
// field with that path or appends one with the path's registry id.
void appendField(Message& msg, std::string_view path, Value v);

}  // namespace rodiravo::nusp::platforms
