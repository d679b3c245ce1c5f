// The data-model cache's file side: the cache file (one message record with
// every path inline), its status file beside it, the atomic replacement both
// use, and the message rules of the cache (merge, subset, and keeping the
// last complete cellular data and SMS inbox). Layout: doc/datamodel_cache.md.
//
// Every function works on the values it is given and is safe from any task;
// the only shared state is the rename lock inside the atomic replacement.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::agent {

// Data-model prefixes that count as cellular data, in this order.
extern const std::vector<std::string_view> cellularSnapshotPrefixes;

// A copy with every field id 0, encoded with the compressing encoder
// (device id and timestamp included). A null message encodes as empty.
base::Result<base::Bytes> encodeCacheMessage(const nusp::Message* msg);

// Waits between rename tries; replaceable in tests.
using SleepFunc = std::function<void(std::chrono::nanoseconds)>;
SleepFunc SetReplaceSleep(SleepFunc fn);

// Replaces path with data (mode 0600): the data is synced before the
// rename, and a failed rename is tried up to 5 times, waiting n x 20 ms
// after the n-th failure. Readers see the old file or the new one.
base::Error replaceFile(const std::string& path, base::ByteView data);

// Creates the folder (0700) and replaces the file:
// "create data model cache directory: %w" or "commit data model cache: %w".
base::Error writeCacheAtomically(const std::string& path, base::ByteView data);

// Best effort: the status record beside the cache file (path + ".status.json").
void writeDataModelCacheRefreshStatus(const std::string& cachePath, std::chrono::system_clock::time_point started,
                                      std::string_view state, size_t fieldCount, size_t cellularFieldCount,
                                      std::string_view errorText);

// The snapshot in the cache file, or nothing (missing file: silent; a file
// that does not decode: logged).
std::optional<nusp::Message> loadCacheFile(const std::string& path);

// (objects, values): distinct object paths (each trimmed path cut after
// its last ".") and fields with a non-blank path.
std::pair<size_t, size_t> dataModelMessageCounts(const nusp::Message* msg);

// msg's fields with the given ones merged in by trimmed path (replaced in
// place, else appended); blank paths dropped; a new message.
nusp::Message mergeCachedMessageFields(const nusp::Message* msg, const std::vector<nusp::Field>& fields);

// The fields each requested path selects (exact parameter, or everything
// under an object path ending in "."), grouped by request, no repeats.
// With no request the message itself.
nusp::Message subsetCachedMessage(const nusp::Message& msg, std::span<const std::string> paths);

bool hasIndexedCellularSnapshot(const nusp::Message* msg);
std::string cellularDiscoveryState(const nusp::Message* msg);
nusp::Message preserveLastCompleteCellularSnapshot(const nusp::Message* previous, const nusp::Message& collected);
nusp::Message preserveLastSMSInboxSnapshot(const nusp::Message* previous, const nusp::Message& current);

}  // namespace rodiravo::agent
