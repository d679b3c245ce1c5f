/*
 * Keeps several accounts beside one active configuration file, with an index, saved configurations
 * and the keys of accounts still waiting to be claimed in an "accounts" directory next to it.
 * Store operations take a lock shared by path and read the index from disk again, so no state is
 * carried between calls. Most first pass through syncActiveLocked, which lists an active
 * configuration the index does not know yet. Which account is active is never stored: it follows
 * from the public key derived from the configuration file. An account goes from Add through
 * Pending to Complete, and Use then copies its saved configuration into place.
 */
#include "internal/accounts/accounts.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/base/wireguard_key.hpp"

namespace rodiravo::accounts {

// Returned when nothing matches the given ID or name. Complete also returns it for an entry that
// is no longer pending, so completing twice fails the second time.
const base::Error& ErrNoSuchAccount = base::Error::Sentinel("no such account");

namespace {

using Json = nlohmann::ordered_json;
using Entry = Store::Entry;
using Index = Store::Index;

// One lock per configuration path for the whole process.
std::shared_ptr<std::mutex> lockFor(const std::string& configPath) {
  // Guards the map alone and is released on return; the caller then locks the mutex it was given.
  static std::mutex mapMu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::error_code ec;
  // Makes spellings such as "conf/../a.json" and "a.json" share one mutex. The normalising is
  // lexical, and if no absolute path can be had the text as given becomes the key.
  std::filesystem::path p = std::filesystem::absolute(configPath, ec);
  std::string key = ec ? configPath : p.lexically_normal().string();
  std::lock_guard lock(mapMu);
  auto& mu = locks[key];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

std::string dirOf(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path parent = p.parent_path();
  // A bare file name has an empty parent; "." stands for it here, and writeAtomic and Open test
  // for exactly that value.
  return parent.empty() ? "." : parent.string();
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  const std::tm tm = base::UtcCalendar(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Keys are matched without regard to ASCII letter case, as the files'
// Go-era reader did (KeyMatch::FoldCase); a value of the wrong type fails
// the whole decoding.
using Reader = base::OrderedFieldReader;
constexpr base::KeyMatch kFold = base::KeyMatch::FoldCase;

base::Error readEntry(const Json& v, Entry& e) {
  Reader r(v, "Entry", kFold);
  r.String("id", e.ID);
  r.String("name", e.Name);
  r.String("public_key", e.PublicKey);
  r.String("server_url", e.ServerURL);
  r.String("claim_url", e.ClaimURL);
  r.Bool("pending", e.Pending);
  r.String("added_at", e.AddedAt);
  return r.Err();
}

base::Error readIndex(const Json& v, Index& idx) {
  Reader r(v, "Index", kFold);
  r.List("accounts", idx.Accounts, readEntry);
  return r.Err();
}

base::Error readPendingKey(const Json& v, PendingKey& k) {
  Reader r(v, "PendingKey", kFold);
  r.String("id", k.ID);
  r.String("private_key", k.PrivateKey);
  r.String("public_key", k.PublicKey);
  r.String("server_url", k.ServerURL);
  return r.Err();
}

// Optional fields are left out when empty, and "pending" is written only when true, so completing
// an account makes both its "pending" and "claim_url" vanish from the index.
Json entryJSON(const Entry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["name"] = e.Name;
  j["public_key"] = e.PublicKey;
  if (!e.ServerURL.empty()) j["server_url"] = e.ServerURL;
  if (!e.ClaimURL.empty()) j["claim_url"] = e.ClaimURL;
  if (e.Pending) j["pending"] = true;
  if (!e.AddedAt.empty()) j["added_at"] = e.AddedAt;
  return j;
}

// Returns a pointer into idx.Accounts, so it must be used before the vector grows or shrinks.
// Callers hold the store's lock.
Entry* findLocked(Index& idx, std::string_view idOrName) {
  std::string_view want = base::TrimSpace(idOrName);
  // IDs get a full pass of their own before names, so an account named like another one's ID
  // cannot hide that other account. IDs must match exactly; names ignore letter case, and the
  // first in list order wins.
  for (Entry& e : idx.Accounts) {
    if (e.ID == want) return &e;
  }
  for (Entry& e : idx.Accounts) {
    if (base::EqualFoldUnicode(e.Name, want)) return &e;
  }
  return nullptr;
}

// Counts entries rather than looking at names: with two accounts listed, the next is "Account 3".
std::string defaultName(const Index& idx) { return base::Sprintf("Account %d", int(idx.Accounts.size()) + 1); }

}  // namespace

// ---- helpers ----

std::string ID(std::string_view publicKey) {
  // The hash covers the trimmed base64 text, not the decoded key. Eight hex digits are the first
  // four bytes of the digest, and they name the account's .conf and .key files.
  std::string_view k = base::TrimSpace(publicKey);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(k.data(), k.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(base::ByteView(md, len)).substr(0, 8);
}

// Returns an empty string for a key that does not decode or cannot be multiplied; inspect passes
// that on, and its callers take it as "no usable configuration".
std::string publicKeyOf(std::string_view privateKey) {
  static_assert(crypto_scalarmult_SCALARBYTES == base::WireGuardKey::kSize);
  auto key = base::WireGuardKey::FromBase64(base::TrimSpace(privateKey));
  if (!key) return "";
  unsigned char pub[crypto_scalarmult_BYTES];
  if (crypto_scalarmult_base(pub, key->Bytes().data()) != 0) return "";
  return base::Base64Encode(base::ByteView(pub, sizeof pub));
}

// Accepts both the JSON configuration and the "Key = value" text form. It never reports an error:
// what could not be found stays empty.
Inspected inspect(std::string_view bytes) {
  Inspected out;
  std::string privateKey;
  bool jsonOK = false;
  if (auto j = base::ParseOrderedJSON(bytes)) {
    std::string addr;
    Reader r(*j, "Config", kFold);
    r.String("private_key", privateKey);
    r.Custom("interface", "object", [&](const Json& iface) {
      Reader ir(iface, "Interface", kFold);
      std::vector<std::string> list;
      ir.Strings("addresses", list);
      if (!list.empty()) addr = list.front();
      // A wrongly typed field inside the interface makes this return false rather than setting the
      // outer reader's error directly.
      return !ir.Err();
    });
    jsonOK = !r.Err();
    if (jsonOK) out.address = addr.substr(0, addr.find('/'));
  }
  // Reached for text that is not JSON and also for JSON with a field of the wrong type. The key is
  // cleared because the failed reading may already have filled it.
  if (!jsonOK) {
    privateKey.clear();
    std::string_view rest = bytes;
    bool haveAddr = false;
    while (true) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // Splitting at the first "=" matters: base64 keys may end in "=" themselves, and that
      // padding has to stay in the value.
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string key = base::ToLower(base::TrimSpace(line.substr(0, eq)));
        std::string_view value = line.substr(eq + 1);
        if (key == "privatekey") {
          privateKey = std::string(base::TrimSpace(value));
        } else if (key == "address" && !haveAddr) {
          std::string_view first = value.substr(0, value.find(','));
          first = base::TrimSpace(first);
          out.address = std::string(first.substr(0, first.find('/')));
          haveAddr = !out.address.empty();
        }
      }
      // The last line may lack a line feed; it has been handled above by the time the loop ends.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  out.publicKey = publicKeyOf(privateKey);
  return out;
}

std::string cleanName(std::string_view name) {
  std::string valid;
  while (!name.empty()) {
    base::DecodedRune r = base::DecodeRune(name);
    // A replacement rune of width 1 marks an undecodable byte, which is dropped. A real U+FFFD in
    // the input is three bytes wide and is kept.
    if (!(r.rune == 0xFFFD && r.width == 1)) valid.append(name.substr(0, r.width));
    name.remove_prefix(r.width);
  }
  // Runs of white space become one space and the ends are trimmed, so a name of blanks alone comes
  // out empty.
  std::string out = base::Join(base::Fields(valid), " ");
  // The limit is 48 bytes, not characters. With 47 ASCII letters and then a two-byte character,
  // the cut leaves half of that character, and the loop below removes it to give 47 bytes.
  if (out.size() > 48) {
    out.resize(48);
    // Drop a character the cut has broken.
    while (!out.empty() && !base::ValidUTF8(out)) out.pop_back();
  }
  return out;
}

base::Result<Index> decodeIndex(std::string_view text) {
  auto j = base::ParseOrderedJSON(text);
  if (!j) return j.error();
  Index idx;
  // The readers return an error object that tests true on failure, so a true result here means the
  // decoding failed.
  if (readIndex(*j, idx)) return base::Error::New("json: value of the wrong type");
  return idx;
}

base::Result<PendingKey> decodePendingKey(std::string_view text) {
  auto j = base::ParseOrderedJSON(text);
  if (!j) return j.error();
  PendingKey k;
  if (readPendingKey(*j, k)) return base::Error::New("json: value of the wrong type");
  return k;
}

// A temporary file beside the target, "<name>.<digits>.tmp", renamed over it.
base::Error writeAtomic(const std::string& path, std::string_view data) {
  const std::string dir = dirOf(path);
  if (base::Error err = base::EnsureDir(dir, 0700)) return err;
  const std::string name = std::filesystem::path(path).filename().string();
  std::string tmp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t r[8];
    base::RandomBytes(std::span<uint8_t>(r, sizeof r));
    uint64_t n = 0;
    // Packs the eight random bytes into one number; the remainder below keeps at most ten digits
    // of it for the name.
    for (uint8_t b : r) n = n << 8 | b;
    tmp = (dir == "." ? std::string() : dir + "/") + name + "." + std::to_string(n % 10000000000ull) + ".tmp";
    base::Error err = base::WriteNewFile(tmp, data, 0600);
    // Only a name already taken is worth another try. Any other error, such as a full disk, ends
    // the attempt at once.
    if (err && base::Is(err, base::ErrExist)) continue;
    if (err) return err;
    if ((err = base::RenameFile(tmp, path))) (void)base::RemoveFile(tmp);
    return err;
  }
  return base::PathError("open", tmp, EEXIST);
}

// JSON as the configuration file writes it (HTML characters escaped,
// invalid UTF-8 replaced).
std::string dumpLikeGo(const Json& j, int indent) {
  return base::EscapeJSONLikeGo(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

base::Result<std::pair<std::string, std::string>> newKeyPair() {
  unsigned char priv[crypto_scalarmult_SCALARBYTES];
  base::RandomBytes(std::span<uint8_t>(priv, sizeof priv));
  // X25519 clamping: the low three bits are cleared, the top bit is cleared and the one below it
  // is set. A first byte of 0xff becomes 0xf8, and a last byte of 0x00 becomes 0x40.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  unsigned char pub[crypto_scalarmult_BYTES];
  if (crypto_scalarmult_base(pub, priv) != 0) {
    sodium_memzero(priv, sizeof priv);
    return base::Errorf("derive public key: %w", base::Error::New("bad scalar"));
  }
  std::string privText = base::Base64Encode(base::ByteView(priv, sizeof priv));
  sodium_memzero(priv, sizeof priv);
  return std::make_pair(std::move(privText), base::Base64Encode(base::ByteView(pub, sizeof pub)));
}

nlohmann::ordered_json ToJSON(const PendingKey& k) {
  Json j = Json::object();
  j["id"] = k.ID;
  j["private_key"] = k.PrivateKey;
  j["public_key"] = k.PublicKey;
  j["server_url"] = k.ServerURL;
  return j;
}

// ---- the store ----

Store Store::Open(const std::string& configPath) {
  std::string parent = dirOf(configPath);
  std::string dir = parent == "." ? "accounts" : (std::filesystem::path(parent) / "accounts").string();
  return Store(configPath, std::move(dir), lockFor(configPath));
}

std::string Store::confPath(const std::string& id) const { return dir_ + "/" + id + ".conf"; }
std::string Store::keyPath(const std::string& id) const { return dir_ + "/" + id + ".key"; }
std::string Store::indexPath() const { return dir_ + "/index.json"; }

// A missing index is an empty one, as on first use. Any other failure is returned, so that callers
// stop before a save could replace an index they were unable to read.
base::Result<Index> Store::loadIndexLocked() const {
  const std::string path = indexPath();
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return Index{};
    return data.error();
  }
  auto idx = decodeIndex(*data);
  if (!idx) return base::Errorf("read %s: %w", path, idx.error());
  return idx;
}

base::Error Store::saveIndexLocked(const Index& idx) const {
  Json list = Json::array();
  for (const Entry& e : idx.Accounts) list.push_back(entryJSON(e));
  Json j = Json::object();
  j["accounts"] = std::move(list);
  std::string text;
  try {
    text = dumpLikeGo(j, 2);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return writeAtomic(indexPath(), text);
}

// Fills idx and active for the caller, and may write to disk even for a plain List. It can insert
// at the front of the vector, so findLocked has to come after it.
base::Error Store::syncActiveLocked(Index& idx, ActiveConfig& active) const {
  auto loaded = loadIndexLocked();
  if (!loaded) return loaded.error();
  idx = std::move(*loaded);
  active = ActiveConfig{};

  base::ReadFileOptions ro;
  ro.regular_only = true;  // a FIFO in its place must not block the store
  auto bytes = base::ReadFile(configPath_, ro);
  // An unreadable configuration is not an error here: active.present stays false and the saved
  // accounts remain usable. The same goes for one without a usable key.
  if (!bytes) return {};
  Inspected ins = inspect(*bytes);
  if (ins.publicKey.empty()) return {};
  active.present = true;
  active.bytes = std::move(*bytes);
  active.publicKey = ins.publicKey;
  active.address = ins.address;

  const std::string id = ID(active.publicKey);
  for (const Entry& e : idx.Accounts) {
    if (e.ID == id) return {};
  }
  Entry e;
  e.ID = id;
  e.Name = idx.Accounts.empty() ? "Account 1" : defaultName(idx);
  e.PublicKey = active.publicKey;
  e.AddedAt = nowRFC3339();
  // The copy first: a failed index save then leaves only an unlisted file.
  if (base::Error err = writeAtomic(confPath(id), active.bytes)) return err;
  idx.Accounts.insert(idx.Accounts.begin(), std::move(e));
  return saveIndexLocked(idx);
}

base::Result<std::vector<Account>> Store::List() {
  std::lock_guard lock(*mu_);
  Index idx;
  ActiveConfig active;
  if (base::Error err = syncActiveLocked(idx, active)) return err;
  std::vector<Account> out;
  for (const Entry& e : idx.Accounts) {
    Account a;
    a.ID = e.ID;
    a.Name = e.Name;
    // Compared by the full public key, not by the short ID.
    a.Active = active.present && e.PublicKey == active.publicKey;
    a.Pending = e.Pending;
    if (e.Pending) {
      a.ClaimURL = e.ClaimURL;
    } else if (a.Active) {
      a.Address = active.address;
    } else if (auto conf = base::ReadFile(confPath(e.ID))) {
      a.Address = inspect(*conf).address;
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<std::pair<PendingKey, Account>> Store::Add(const std::string& name, const std::string& serverURL,
                                                        const ClaimLinkFunc& claimLink) {
  std::lock_guard lock(*mu_);
  Index idx;
  ActiveConfig active;
  if (base::Error err = syncActiveLocked(idx, active)) return err;

  auto pair = newKeyPair();
  if (!pair) return pair.error();
  PendingKey key;
  key.PublicKey = pair->second;
  key.PrivateKey = std::move(pair->first);
  key.ID = ID(key.PublicKey);
  key.ServerURL = serverURL;

  std::string display = base::TrimSpace(name).empty() ? defaultName(idx) : name;
  display = cleanName(display);
  // Runs with the store's lock held, so the callback must not call into a store of the same path:
  // the mutex is not recursive.
  std::string link = claimLink ? claimLink(key.PublicKey) : "";

  // The key file before the index: a failed index save leaves an unlisted
  // key file, never an entry without its key.
  if (base::Error err = writeAtomic(keyPath(key.ID), dumpLikeGo(ToJSON(key), -1))) return err;

  Entry e;
  e.ID = key.ID;
  e.Name = display;
  e.PublicKey = key.PublicKey;
  e.ServerURL = serverURL;
  e.ClaimURL = link;
  e.Pending = true;
  e.AddedAt = nowRFC3339();
  idx.Accounts.push_back(e);
  if (base::Error err = saveIndexLocked(idx)) return err;

  Account a;
  a.ID = key.ID;
  a.Name = display;
  a.Pending = true;
  a.ClaimURL = link;
  return std::make_pair(std::move(key), std::move(a));
}

base::Result<std::vector<PendingKey>> Store::Pending() {
  std::lock_guard lock(*mu_);
  auto idx = loadIndexLocked();
  if (!idx) return idx.error();
  std::vector<PendingKey> out;
  for (const Entry& e : idx->Accounts) {
    if (!e.Pending) continue;
    auto data = base::ReadFile(keyPath(e.ID));
    // An entry whose key file is unreadable or lacks a private key is skipped, so that one bad
    // file does not withhold the other pending keys.
    if (!data) continue;
    auto k = decodePendingKey(*data);
    if (!k || k->PrivateKey.empty()) continue;
    out.push_back(std::move(*k));
  }
  return out;
}

base::Error Store::Complete(const std::string& id, const config::Config& cfg) {
  std::lock_guard lock(*mu_);
  auto idx = loadIndexLocked();
  if (!idx) return idx.error();
  Entry* e = findLocked(*idx, id);
  if (!e || !e->Pending) return ErrNoSuchAccount;
  auto text = config::MarshalJSON(cfg);
  if (!text) return text.error();
  // The order is configuration, index, key file. If saving the index fails, the entry on disk is
  // still pending and its key is still there, so Complete can be called again.
  if (base::Error err = writeAtomic(confPath(e->ID), *text)) return err;
  e->Pending = false;
  e->ClaimURL.clear();
  const std::string entryID = e->ID;
  if (base::Error err = saveIndexLocked(*idx)) return err;
  (void)base::RemoveFile(keyPath(entryID));
  return {};
}

base::Result<Account> Store::Use(const std::string& idOrName) {
  std::lock_guard lock(*mu_);
  Index idx;
  ActiveConfig active;
  if (base::Error err = syncActiveLocked(idx, active)) return err;
  Entry* e = findLocked(idx, idOrName);
  if (!e) return ErrNoSuchAccount;
  if (e->Pending) return base::Error::New("that account is not claimed yet: open its claim link first");
  Account a;
  a.ID = e->ID;
  a.Name = e->Name;
  a.Active = true;
  // Already in use: nothing is copied, and the saved file is not even read.
  if (active.present && e->PublicKey == active.publicKey) return a;

  auto saved = base::ReadFile(confPath(e->ID));
  if (!saved) return base::Errorf("read %s: %w", e->Name, saved.error());
  // The key derived from the saved file must be the listed one; otherwise the switch stops before
  // the active configuration is touched.
  if (inspect(*saved).publicKey != e->PublicKey) {
    return base::Errorf("the saved configuration of %s is damaged", e->Name);
  }
  // The active file may have changed since its copy was made, so the copy is refreshed before
  // being overwritten. If that fails, the active file stays as it is.
  if (active.present) {
    if (base::Error err = writeAtomic(confPath(ID(active.publicKey)), active.bytes)) {
      return base::Errorf("save the current account: %w", err);
    }
  }
  if (base::Error err = writeAtomic(configPath_, *saved)) return err;
  return a;
}

base::Error Store::Rename(const std::string& idOrName, const std::string& newName) {
  std::lock_guard lock(*mu_);
  Index idx;
  ActiveConfig active;
  if (base::Error err = syncActiveLocked(idx, active)) return err;
  Entry* e = findLocked(idx, idOrName);
  if (!e) return ErrNoSuchAccount;
  std::string name = cleanName(newName);
  if (name.empty()) return base::Error::New("the name is empty");
  e->Name = std::move(name);
  return saveIndexLocked(idx);
}

base::Error Store::Remove(const std::string& idOrName) {
  std::lock_guard lock(*mu_);
  Index idx;
  ActiveConfig active;
  if (base::Error err = syncActiveLocked(idx, active)) return err;
  Entry* e = findLocked(idx, idOrName);
  if (!e) return ErrNoSuchAccount;
  // Besides losing the configuration in use, removing it would not last: the next syncActiveLocked
  // would find its key unlisted and add it again.
  if (active.present && e->PublicKey == active.publicKey) {
    return base::Error::New("that is the active account: switch to another one first");
  }
  // Copied because the erase below invalidates e, while the ID is still needed for the file names.
  const std::string id = e->ID;
  idx.Accounts.erase(idx.Accounts.begin() + (e - idx.Accounts.data()));
  // The index is saved before the files go, so a failed save leaves the account listed with its
  // files intact.
  if (base::Error err = saveIndexLocked(idx)) return err;
  (void)base::RemoveFile(confPath(id));
  (void)base::RemoveFile(keyPath(id));
  return {};
}

}  // namespace rodiravo::accounts
