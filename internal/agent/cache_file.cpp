/*
 * Saves and restores the data-model snapshot, and decides what an older snapshot passes on to a
 * newer one. On the way out a message is copied, stripped of its field ids and encoded; the bytes
 * then go to disk through a write-and-rename loop that the status record shares. On the way in the
 * file is decoded and its contents counted for the log. The other functions work in memory: they
 * read their inputs and return a new message, so the old snapshot stays usable. The replaceable
 * sleep function is the mutable state kept here, guarded by sleepMu.
 */
#include "internal/agent/cache_file.hpp"

#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/registry.hpp"

namespace rodiravo::agent {

using nusp::Field;
using nusp::Message;

// Wider than the list in hasIndexedCellularSnapshot: SIM and location fields are carried over with
// the rest, but finding them does not make a snapshot complete. Each entry ends in a dot, so it
// matches whole path segments.
const std::vector<std::string_view> cellularSnapshotPrefixes = {
    "Device.Cellular.",          "Device.TrustedElements.SIM.", "Device.NUSP_CellularTelemetry.",
    "Device.NUSP_CellularControl.", "Device.NUSP_GNSS.",          "Device.DeviceInfo.Location.1.",
};

namespace {

std::mutex sleepMu;
// Use the returned reference only with sleepMu held. The function-local static is built on first
// use, so start-up order does not matter.
SleepFunc& replaceSleep() {
  static SleepFunc fn;
  return fn;
}

void sleepBetweenTries(std::chrono::nanoseconds d) {
  SleepFunc fn;
  {
    // Copied under the lock but called after its release, so a wait of up to 100 ms does not block
    // SetReplaceSleep or another writer.
    std::lock_guard l(sleepMu);
    fn = replaceSleep();
  }
  if (fn) {
    fn(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// "a/b" gives "a", a bare "cache" gives ".", and "/cache" gives "/" rather than an empty name.
std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Message copyMessage(const Message* msg) { return msg ? Message(*msg) : Message(); }

bool hasCellularPrefix(std::string_view path) {
  for (auto p : cellularSnapshotPrefixes) {
    if (base::HasPrefix(path, p)) return true;
  }
  return false;
}

// Replaces the value of the field with exactly this path, else appends one
// with the path's registry id.
void upsert(Message& m, const std::string& path, nusp::Value v) {
  // Stops at the first match, which keeps its field id.
  for (auto& f : m.MutableFields()) {
    if (f.Path == path) {
      f.Val = std::move(v);
      return;
    }
  }
  m.MutableFields().emplace_back(nusp::ProcessRegistry().IDFor(path), path, std::move(v));
}

}  // namespace

SleepFunc SetReplaceSleep(SleepFunc fn) {
  std::lock_guard l(sleepMu);
  // After the swap fn holds the former function, so handing the result back restores it. An empty
  // function brings back the real sleep.
  std::swap(replaceSleep(), fn);
  return fn;
}

base::Result<base::Bytes> encodeCacheMessage(const Message* msg) {
  // The ids are cleared on a copy, so the caller's message keeps its own.
  Message copy = copyMessage(msg);
  copy.ResetAllFieldIDs();
  return nusp::SharedCompressingEncoder().Encode(copy);
}

base::Error replaceFile(const std::string& path, base::ByteView data) {
  base::Error err;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // WriteFileAtomic syncs the temp file before its rename and removes it
    // on any failure; only a failed rename is worth another try.
    err = base::WriteFileAtomic(path, data, 0600);
    if (!err) return {};
    // The error text decides: a failure at another step returns on the first try. If the "rename "
    // wording changed, the retries would stop.
    if (!base::HasPrefix(err.Text(), "rename ")) return err;
    // The wait follows the fifth failure too, so a rename that keeps failing costs 20 + 40 + 60 +
    // 80 + 100 = 300 ms before the last error is returned.
    sleepBetweenTries(std::chrono::milliseconds(20 * attempt));
  }
  return err;
}

base::Error writeCacheAtomically(const std::string& path, base::ByteView data) {
  if (auto e = base::EnsureDir(dirOf(path), 0700)) return base::Errorf("create data model cache directory: %w", e);
  if (auto e = replaceFile(path, data)) return base::Errorf("commit data model cache: %w", e);
  return {};
}

void writeDataModelCacheRefreshStatus(const std::string& cachePath, std::chrono::system_clock::time_point started,
                                      std::string_view state, size_t fieldCount, size_t cellularFieldCount,
                                      std::string_view errorText) {
  // ordered_json writes the keys in the order they are set here; plain json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["updated_at"] = base::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(started));
  j["state"] = std::string(state);
  j["field_count"] = fieldCount;
  j["cellular_field_count"] = cellularFieldCount;
  if (!errorText.empty()) j["error"] = std::string(errorText);
  std::string text;
  try {
    // An error text may hold bytes that are not valid UTF-8. The replace handler substitutes them,
    // where the default one would throw.
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Nothing is written, so an earlier status file stays as it was.
    return;
  }
  (void)replaceFile(cachePath + ".status.json", base::AsBytes(text));
}

std::optional<Message> loadCacheFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto msg = nusp::SharedDecoder().Decode(base::AsBytes(*data));
  if (!msg) {
    base::Logf("[USP] DataModel cache ignored: file=%s err=%v", path, msg.error());
    return std::nullopt;
  }
  auto [objects, values] = dataModelMessageCounts(&*msg);
  base::Logf("[USP] DataModel cache restored: objects=%d values=%d file=%s", objects, values, path);
  return std::move(*msg);
}

std::pair<size_t, size_t> dataModelMessageCounts(const Message* msg) {
  if (!msg) return {0, 0};
  std::set<std::string_view> objects;
  size_t values = 0;
  for (const auto& f : msg->Fields()) {
    std::string_view p = base::TrimSpace(f.Path);
    if (p.empty()) continue;
    ++values;
    // A path without a dot counts as a value but adds no object. Device.A.1.X, Device.A.1.Y and
    // Device.B give 3 values and 2 objects, "Device.A.1." and "Device.".
    const size_t dot = p.rfind('.');
    if (dot != std::string_view::npos) objects.insert(p.substr(0, dot + 1));
  }
  return {objects.size(), values};
}

Message mergeCachedMessageFields(const Message* msg, const std::vector<Field>& fields) {
  Message out = copyMessage(msg);
  auto& list = out.MutableFields();
  std::unordered_map<std::string, size_t> index;
  index.reserve(list.size() + fields.size());
  // If msg holds a path twice, the later position wins and the earlier field is left alone.
  for (size_t i = 0; i < list.size(); ++i) index[list[i].Path] = i;
  for (const auto& f : fields) {
    std::string path(base::TrimSpace(f.Path));
    if (path.empty()) continue;
    Field nf(f.ID(), path, f.Val);
    if (auto it = index.find(path); it != index.end()) {
      list[it->second] = std::move(nf);
    } else {
      // The size before push_back is the new field's position. Indexing it lets a later field with
      // the same path replace it instead of adding a repeat.
      index.emplace(path, list.size());
      list.push_back(std::move(nf));
    }
  }
  return out;
}

Message subsetCachedMessage(const Message& msg, std::span<const std::string> paths) {
  if (paths.empty()) return msg;
  Message out;
  out.DeviceID = msg.DeviceID;
  out.Timestamp = msg.Timestamp;
  auto& list = out.MutableFields();
  auto selects = [](std::string_view req, const std::string& path) {
    // Without a trailing dot a request matches one exact path: "Device.WiFi" selects nothing below
    // it, "Device.WiFi." the whole subtree.
    return path == req || (!req.empty() && req.back() == '.' && base::HasPrefix(path, req));
  };
  // An upper bound for the reserve: a field selected by two requests counts twice here but is
  // copied once below.
  size_t most = 0;
  for (const auto& raw : paths) {
    const std::string_view req = base::TrimSpace(raw);
    for (const auto& f : msg.Fields()) most += selects(req, f.Path);
  }
  list.reserve(most);
  std::unordered_set<std::string_view> taken;
  taken.reserve(most);
  for (const auto& raw : paths) {
    const std::string_view req = base::TrimSpace(raw);
    for (const auto& f : msg.Fields()) {
      if (!selects(req, f.Path)) continue;
      // The insert fails for a field that an earlier request took, so it keeps its first place.
      // The views point into msg, which does not change here.
      if (!taken.insert(f.Path).second) continue;
      list.push_back(f);
    }
  }
  return out;
}

bool hasIndexedCellularSnapshot(const Message* msg) {
  if (!msg) return false;
  // The trailing dot matters: Device.Cellular.InterfaceNumberOfEntries does not match, so a
  // collection with only a count is not taken as complete.
  static constexpr std::string_view kIndexed[] = {"Device.Cellular.Interface.", "Device.NUSP_CellularTelemetry.Interface.",
                                                  "Device.NUSP_CellularControl.Interface.", "Device.NUSP_GNSS.Receiver."};
  for (const auto& f : msg->Fields()) {
    for (auto p : kIndexed) {
      if (base::HasPrefix(f.Path, p)) return true;
    }
  }
  return false;
}

std::string cellularDiscoveryState(const Message* msg) {
  if (!msg) return "";
  for (const auto& f : msg->Fields()) {
    if (f.Path == "Device.NUSP_CellularTelemetry.DiscoveryState") {
      return std::string(base::TrimSpace(nusp::ValueToString(f.Val)));
    }
  }
  return "";
}

Message preserveLastCompleteCellularSnapshot(const Message* previous, const Message& collected) {
  // Old rows are carried over only if the previous snapshot had indexed ones, the new one has none
  // and its state is not "Absent". A null previous fails the first test, so it can be dereferenced
  // below.
  if (!hasIndexedCellularSnapshot(previous) || hasIndexedCellularSnapshot(&collected) ||
      base::EqualFold(cellularDiscoveryState(&collected), "Absent")) {
    return collected;
  }
  Message r = collected;
  std::set<std::string> have;
  for (const auto& f : collected.Fields()) have.insert(f.Path);
  for (const auto& f : previous->Fields()) {
    if (hasCellularPrefix(f.Path) && !have.count(f.Path)) r.MutableFields().push_back(f);
  }
  for (const auto& f : previous->Fields()) {
    // A collection without rows may report a count of 0; the old count goes back so that it agrees
    // with the rows carried over.
    if (hasCellularPrefix(f.Path) && base::HasSuffix(f.Path, "NumberOfEntries")) upsert(r, f.Path, f.Val);
  }
  std::set<std::string> instances;
  constexpr std::string_view kTelemetry = "Device.NUSP_CellularTelemetry.Interface.";
  for (const auto& f : previous->Fields()) {
    if (!base::HasPrefix(f.Path, kTelemetry)) continue;
    auto parts = base::Split(std::string_view(f.Path).substr(kTelemetry.size()), ".");
    // Instances come from telemetry paths alone: "1.RSRP" splits into "1" and "RSRP" and yields
    // "1". A path that ends at the bare instance is skipped.
    if (parts.size() >= 2 && !parts[0].empty()) instances.insert(parts[0]);
  }
  for (const auto& i : instances) {
    // Marks the carried rows as old. upsert also adds these three fields where the previous
    // snapshot lacked them.
    upsert(r, std::string(kTelemetry) + i + ".Presence", nusp::String("Stale"));
    upsert(r, "Device.Cellular.Interface." + i + ".Enable", nusp::Bool(false));
    upsert(r, "Device.Cellular.Interface." + i + ".Status", nusp::String("Unknown"));
  }
  return r;
}

Message preserveLastSMSInboxSnapshot(const Message* previous, const Message& current) {
  if (!previous) return current;
  // Points into previous, which is not modified here, so the pointers hold until the fields are
  // copied below.
  std::vector<const Field*> picked;
  for (const auto& f : previous->Fields()) {
    if (base::HasPrefix(f.Path, "Device.NUSP_CellularControl.Interface.") && base::HasSuffix(f.Path, ".SMSInboxJSON") &&
        !base::TrimSpace(nusp::ValueToString(f.Val)).empty()) {
      picked.push_back(&f);
    }
  }
  if (picked.empty()) return current;
  Message out = current;
  auto& list = out.MutableFields();
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < list.size(); ++i) index[list[i].Path] = i;
  for (const Field* p : picked) {
    auto it = index.find(p->Path);
    if (it == index.end()) {
      index.emplace(p->Path, list.size());
      list.push_back(*p);
    } else if (base::TrimSpace(nusp::ValueToString(list[it->second].Val)).empty()) {
      // Only a blank inbox is overwritten; any other text, even an empty JSON list, stays.
      list[it->second] = *p;
    }
  }
  return out;
}

}  // namespace rodiravo::agent
