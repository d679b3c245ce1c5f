// The agent's configuration for one account: WireGuard key pair, hub peer,
// tunnel interface, login record, exit-node and OLT settings, switches.
// Stored as JSON (a WireGuard INI file is accepted in its place).
// A Config is a plain value with no lock: one task at a time changes it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include <chrono>

namespace rodiravo::config {

using Duration = std::chrono::nanoseconds;  // same type as base::Duration

// A list that remembers whether it was ever set, so that a list never set
// is written as JSON null and a set one (even empty) as an array.
template <class T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items), set_(true) {}
  List(std::vector<T> items) : std::vector<T>(std::move(items)), set_(true) {}

  // Never set and empty: written as null. List{} is such a list; assigning
  // a std::vector (even an empty one) sets it.
  bool IsNull() const { return !set_ && this->empty(); }
  void MarkSet() { set_ = true; }

 private:
  bool set_ = false;
};

struct Server {
  std::string Endpoint;  // host name or IP; an IP address after Validate
  int64_t Port = 0;      // default 51820
  std::string PublicKey;
  List<std::string> AllowedIPs;
  int64_t PersistentKeepalive = 0;
};

struct Interface {
  List<base::netip::Prefix> Addresses;
  int64_t ListenPort = 0;
  int64_t MTU = 0;  // default 1420
  List<std::string> DNS;
  bool TUNMode = false;
  std::string TUNName;  // default "Norvale"
};

struct Auth {
  std::string PortalURL;
  std::string ServerURL;
  std::string Token;
  Duration RefreshTime{0};  // default 24h
};

struct ExitNode {
  bool Enabled = false;
  List<std::string> ExitRoutes;
  List<std::string> ExitDNS;
  bool AllowLAN = false;
};

struct OLT {
  bool Enable = false;
  std::string URL;
  std::string User;
  std::string Password;
};

inline constexpr int64_t kDefaultServerPort = 51820;
inline constexpr int64_t kDefaultMTU = 1420;
inline constexpr std::string_view kDefaultTUNName = "Norvale";
inline constexpr Duration kDefaultRefreshTime = std::chrono::hours(24);

class Config;
// Reads, decodes (JSON, else WireGuard INI), validates and remembers the path.
base::Result<Config> LoadFromFile(const std::string& path);
// Removes what an interrupted Save left beside path (it holds the private
// key): "<path>.tmp" of earlier versions, of any type and never followed, and
// the atomic writer's temporary files. Called once at start, before anything
// saves, once CheckConfigFolder has passed.
base::Error RemoveStaleSaveTemp(const std::string& path);
// An error naming the folder when others than its owner (root or this
// process's user) could replace the configuration file or its temporary
// files: the daemon refuses such a folder, and Save writes into none.
base::Error CheckConfigFolder(const std::string& path);

class Config {
 public:
  std::string DeviceID;
  std::string TenantID;
  std::string PrivateKey;
  std::string PublicKey;
  config::Server Server;
  config::Interface Interface;
  config::Auth Auth;
  config::ExitNode ExitNode;
  config::OLT OLT;
  bool AllowLocalAccess = false;
  bool DisablePortMapping = false;
  bool Verbose = false;
  bool AutoUpdate = false;
  std::string HandoffURL;

  // Checks the required fields, resolves a host-name endpoint (blocking,
  // with retries and pauses no cancellation shortens) and fills defaults.
  // On failure the record is unchanged.
  base::Error Validate();
  // Fills DeviceID when it is empty; never fails.
  void GenerateDeviceID();
  // Atomic replace of the remembered file (base::WriteFileAtomic), mode 0600;
  // refused in a folder that CheckConfigFolder refuses.
  base::Error Save() const;
  // Plain in-place write to `path`, mode 0600; the path is not remembered.
  base::Error SaveToFile(const std::string& path) const;
  // The path given to LoadFromFile, empty otherwise.
  const std::string& FilePath() const { return filePath_; }

 private:
  friend base::Result<Config> LoadFromFile(const std::string& path);
  std::string filePath_;
};

// The JSON form: two-space indentation, keys in field order, no final
// newline. Fails only on an encoding fault.
base::Result<std::string> MarshalJSON(const Config& cfg);

// Decodes the JSON form into a fresh record: keys matched without regard to
// letter case, unknown keys ignored, null leaves the zero value; a value of
// the wrong type or an address without a prefix length is an error.
base::Result<Config> UnmarshalJSON(std::string_view text);

// The WireGuard INI reader; accepts any text and never fails. The record it
// returns already carries a device id.
Config parseTraditionalWireGuardConfig(std::string_view text);

}  // namespace rodiravo::config
