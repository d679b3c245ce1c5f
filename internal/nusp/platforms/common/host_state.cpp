/*
 * Converts the host-state record to and from JSON and keeps it in one file. An update takes the
 * mutex, reads the file, lets the caller's function edit the record, then writes the whole record
 * back. Content that can't be decoded is marked with a sentinel error, which lets the update go on
 * from an empty record, while other read errors stop it before the write.
 */
#include "internal/nusp/platforms/common/host_state.hpp"

#include <nlohmann/json.hpp>

#include "internal/auth/state_dir.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Decoding failures are told apart from read failures: only the latter stop an update.
const base::Error& errUndecodable = base::Error::Sentinel("host state: undecodable");

// The sentinel travels as a cause, so base::Is can recognise the failure while the text still
// names the bad key.
base::Error decodeError(std::string text) { return base::Error::WithCauses(std::move(text), {errUndecodable}); }

base::Error readString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing key and an explicit null both leave out untouched, which for a new hostState means
  // its default.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return decodeError(std::string("host state: ") + key + ": not a string");
  out = it->get<std::string>();
  return {};
}

base::Error readList(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return decodeError(std::string("host state: ") + key + ": not a list");
  for (const auto& e : *it) {
    if (!e.is_string()) return decodeError(std::string("host state: ") + key + ": not a list of strings");
    // Strings before a bad element have already been added when the error returns; decodeHostState
    // then discards the whole record.
    out.push_back(e.get<std::string>());
  }
  return {};
}

base::Error readSwitch(const nlohmann::json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return decodeError(std::string("host state: ") + key + ": not a boolean");
  out = it->get<bool>();
  return {};
}

}  // namespace

std::string encodeHostState(const hostState& s) {
  // ordered_json keeps insertion order where plain json sorts its keys, so the order of the lines
  // below is the order in the file.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.FriendlyName.empty()) j["friendly_name"] = s.FriendlyName;
  if (!s.ProvisioningCode.empty()) j["provisioning_code"] = s.ProvisioningCode;
  if (!s.DNSServers.empty()) j["dns_servers"] = s.DNSServers;
  if (!s.NTPServers.empty()) j["ntp_servers"] = s.NTPServers;
  // This tests whether a value is set, not the value itself, so a stored false is written out.
  if (s.OLTEnabled) j["olt_enabled"] = *s.OLTEnabled;
  if (s.ONUEnabled) j["onu_enabled"] = *s.ONUEnabled;
  return base::DumpOrdered(j, 2);
}

base::Result<hostState> decodeHostState(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Unexpected(base::Error::WithCauses(j.error().Text(), {j.error(), errUndecodable}));
  if (!j->is_object()) return base::Unexpected(decodeError("host state: not a JSON object"));
  hostState s;
  // The list is built in full before the loop starts, so all six readers run and the first error
  // in field order is returned.
  for (auto err : {readString(*j, "friendly_name", s.FriendlyName),
                   readString(*j, "provisioning_code", s.ProvisioningCode),
                   readList(*j, "dns_servers", s.DNSServers), readList(*j, "ntp_servers", s.NTPServers),
                   readSwitch(*j, "olt_enabled", s.OLTEnabled), readSwitch(*j, "onu_enabled", s.ONUEnabled)}) {
    if (err) return base::Unexpected(err);
  }
  return s;
}

std::string defaultStatePath(const Kind& kind) {
  if (kind == kKindOLT) return auth::PersistentPath("usp-olt.json");
  if (kind == kKindONU) return auth::PersistentPath("usp-onu.json");
  if (kind == kKindMacOS) return "/Library/Application Support/Norvale/usp-macos.json";
  if (kind == kKindAndroid) return "/data/local/tmp/norvale-usp.json";
  if (kind == kKindWindows) return "C:\\ProgramData\\Norvale\\usp-windows.json";
  // A kind not matched above shares this general file name.
  return auth::PersistentPath("usp-host.json");
}

std::pair<hostState, base::Error> hostStateFile::readState() const {
  auto data = base::ReadFile(path_, base::ReadFileOptions{kMaxTextFile});
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return {hostState{}, {}};
    // An oversized file is classed as undecodable, so an update replaces it instead of failing
    // each time.
    if (base::Is(data.error(), base::ErrFileTooLarge)) {
      return {hostState{}, base::Error::WithCauses(data.error().Text(), {data.error(), errUndecodable})};
    }
    return {hostState{}, data.error()};
  }
  // Empty text is not valid JSON, so without this check a zero-length file would be reported as an
  // error.
  if (data->empty()) return {hostState{}, {}};
  auto s = decodeHostState(*data);
  if (!s) return {hostState{}, s.error()};
  return {std::move(*s), {}};
}

base::Error hostStateFile::updateState(const std::function<void(hostState&)>& change) {
  // The lock covers read, change and write; otherwise two updates could start from the same record
  // and the later write would drop the earlier change. The mutex is not recursive, so change must
  // not call updateState on the same object.
  std::lock_guard lock(mu_);
  auto [s, err] = readState();
  // Going ahead after an I/O or permission error would drop the stored values.
  if (err && !base::Is(err, errUndecodable)) return base::Wrap(err, "read host state");
  change(s);
  return writeState(s);
}

// Takes no lock itself; updateState calls it with the lock held.
base::Error hostStateFile::writeState(const hostState& s) const {
  if (auto err = auth::EnsureParentDir(path_, 0755)) return err;
  return base::WriteFileAtomic(path_, encodeHostState(s), 0644);
}

}  // namespace rodiravo::nusp::platforms
