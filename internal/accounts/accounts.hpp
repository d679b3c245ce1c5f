// The account store: the live configuration file is one account; the others
// are kept beside it in an "accounts" folder (index.json, <id>.conf for
// claimed accounts, <id>.key for pending ones). Every operation holds one
// lock shared by all stores opened on the same configuration path, reads
// the index and the live file again, and writes each file atomically in a
// fixed order so a failed step never leaves an entry without its file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::accounts {

// "no such account"
extern const base::Error& ErrNoSuchAccount;

// One row as callers (and the local API) see it.
struct Account {
  std::string ID;
  std::string Name;
  bool Active = false;
  std::string Address;  // first overlay address, without prefix length
  bool Pending = false;
  std::string ClaimURL;
};

// The key pair of an account whose claim is pending (<id>.key).
struct PendingKey {
  std::string ID;
  std::string PrivateKey;  // standard base64 of 32 bytes
  std::string PublicKey;
  std::string ServerURL;
};

nlohmann::ordered_json ToJSON(const PendingKey& k);

// The account id: the first 8 hex digits of SHA-256 of the trimmed public key text.
std::string ID(std::string_view publicKey);

// Turns a new public key into its claim link.
using ClaimLinkFunc = std::function<std::string(const std::string& publicKey)>;

class Store {
 public:
  // No file is touched.
  static Store Open(const std::string& configPath);

  const std::string& ConfigPath() const { return configPath_; }
  const std::string& Dir() const { return dir_; }

  base::Result<std::vector<Account>> List();
  base::Result<std::pair<PendingKey, Account>> Add(const std::string& name, const std::string& serverURL,
                                                   const ClaimLinkFunc& claimLink);
  base::Result<std::vector<PendingKey>> Pending();
  base::Error Complete(const std::string& id, const config::Config& cfg);
  base::Result<Account> Use(const std::string& idOrName);
  base::Error Rename(const std::string& idOrName, const std::string& newName);
  base::Error Remove(const std::string& idOrName);

  // Internal records, public for the implementation's helpers.
  struct Entry {
    std::string ID;
    std::string Name;
    std::string PublicKey;
    std::string ServerURL;
    std::string ClaimURL;
    bool Pending = false;
    std::string AddedAt;
  };
  struct Index {
    std::vector<Entry> Accounts;
  };
  struct ActiveConfig {
    bool present = false;
    std::string bytes;
    std::string publicKey;
    std::string address;
  };

 private:
  Store(std::string configPath, std::string dir, std::shared_ptr<std::mutex> mu)
      : configPath_(std::move(configPath)), dir_(std::move(dir)), mu_(std::move(mu)) {}

  base::Result<Index> loadIndexLocked() const;
  base::Error saveIndexLocked(const Index& idx) const;
  base::Error syncActiveLocked(Index& idx, ActiveConfig& active) const;
  std::string confPath(const std::string& id) const;
  std::string keyPath(const std::string& id) const;
  std::string indexPath() const;

  std::string configPath_;
  std::string dir_;
  std::shared_ptr<std::mutex> mu_;
};

// Internal steps, visible for tests.
struct Inspected {
  std::string publicKey;
  std::string address;
};
Inspected inspect(std::string_view configBytes);
std::string publicKeyOf(std::string_view privateKey);
std::string cleanName(std::string_view name);
base::Error writeAtomic(const std::string& path, std::string_view data);
// The readers of "index.json" and of a ".key" file (outside input).
base::Result<Store::Index> decodeIndex(std::string_view text);
base::Result<PendingKey> decodePendingKey(std::string_view text);
base::Result<std::pair<std::string, std::string>> newKeyPair();  // private, public (base64)

}  // namespace rodiravo::accounts

namespace rodiravo::accounts {
inline Store Open(const std::string& configPath) { return Store::Open(configPath); }
}  // namespace rodiravo::accounts
