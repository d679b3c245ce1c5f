// The host-state file: the few values a host backend keeps that the OS has
// no place for (friendly name, provisioning code, DNS and NTP servers last
// applied, OLT and ONU switches), one small JSON file replaced atomically.
// hostStateFile is thread-safe: reads take no lock, updates are serialised.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::nusp::platforms {

struct hostState {
  std::string FriendlyName;
  std::string ProvisioningCode;
  std::vector<std::string> DNSServers;
  std::vector<std::string> NTPServers;
  std::optional<bool> OLTEnabled;  // absent means enabled
  std::optional<bool> ONUEnabled;  // absent means enabled
  bool operator==(const hostState&) const = default;
};

// Two-space indented JSON, keys in field order, empty ones left out.
std::string encodeHostState(const hostState& s);
// A JSON object of the right field types; unknown keys ignored.
base::Result<hostState> decodeHostState(std::string_view text);

// The file's path for a kind when Options give none.
std::string defaultStatePath(const Kind& kind);

class hostStateFile {
 public:
  explicit hostStateFile(std::string path) : path_(std::move(path)) {}
  hostStateFile(const hostStateFile&) = delete;
  hostStateFile& operator=(const hostStateFile&) = delete;

  const std::string& path() const { return path_; }
  // Missing or empty file: the empty record, no error. Another read
  // failure or undecodable content: the empty record and the error.
  std::pair<hostState, base::Error> readState() const;
  // Read, change, write under the update lock. An undecodable file is
  // replaced by one holding only the change; a read that fails for another
  // reason (I/O, permission) fails the update and leaves the file alone.
  base::Error updateState(const std::function<void(hostState&)>& change);
  base::Error writeState(const hostState& s) const;

 private:
  const std::string path_;
  std::mutex mu_;
};

}  // namespace rodiravo::nusp::platforms
