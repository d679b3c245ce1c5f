/*
 * Finds or creates the device's serial number and ids, keeping them in the state directory with a
 * mirror in the firmware environment. PersistentSerialNumber tries the firmware, then the file,
 * then makes a new number. HashedDeviceID starts from the machine identifier or, failing that,
 * from persistentFallbackID, which builds on the serial number, and keys the hash with the agent
 * key. Firmware access is best effort: a missing tool or failed run reads as no value. The
 * replaceable machine id reader is shared between threads under readerMu.
 */
#include "internal/auth/identity.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>

#include "internal/auth/agent_key.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::auth {

namespace {

// Applies to each tool run, so a serial number call that reads and then writes the firmware can
// wait about 4 s.
constexpr auto kFWEnvTimeout = std::chrono::seconds(2);

std::mutex readerMu;
MachineIDReader machineIDReader;

base::Result<std::string> machineID() {
  MachineIDReader r;
  {
    // Copies the reader and calls it unlocked, so a slow one does not hold up SetMachineIDReader.
    std::lock_guard lock(readerMu);
    r = machineIDReader;
  }
  return r ? r() : ReadMachineID();
}

std::string readTrimmed(const std::string& path) {
  auto data = base::ReadFile(path);
  // Missing, unreadable and blank files look alike to callers: no value stored.
  if (!data) return "";
  return std::string(base::TrimSpace(*data));
}

}  // namespace

MachineIDReader SetMachineIDReader(MachineIDReader reader) {
  std::lock_guard lock(readerMu);
  std::swap(machineIDReader, reader);
  return reader;
}

base::Result<std::string> machineIDFromRegistry(const RegistryReader& reg) {
  if (!reg.readLocalMachineString) return base::Error::New("registry not available");
  return reg.readLocalMachineString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
}

bool fwEnvEnabled() {
  std::string v = base::ToLower(base::TrimSpace(base::Getenv("NORVALE_FWENV")));
  // Anything else, blank included, leaves access on; " OFF " is trimmed and lower-cased to "off"
  // and disables it.
  return !(v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled");
}

std::string readFWEnv(const std::string& name) {
  if (!fwEnvEnabled()) return "";
  auto prog = base::LookPath("fw_printenv");
  if (!prog) return "";
  base::CommandOptions opts;
  opts.timeout = kFWEnvTimeout;
  auto out = base::RunCommand(base::Background(), *prog, {"-n", name}, opts);
  if (!out) return "";
  return std::string(base::TrimSpace(out->stdout_text));
}

void writeFWEnv(const std::string& name, const std::string& value) {
  // A blank value is never passed on, so the variable keeps what it had.
  if (!fwEnvEnabled() || base::TrimSpace(value).empty()) return;
  auto prog = base::LookPath("fw_setenv");
  if (!prog) return;
  base::CommandOptions opts;
  opts.timeout = kFWEnvTimeout;
  (void)base::RunCommand(base::Background(), *prog, {name, value}, opts);
}

base::Error writePersistentFile(const std::string& path, const std::string& text, mode_t mode) {
  if (base::Error err = EnsureParentDir(path, 0700)) return base::Errorf("create persistent directory: %w", err);
  return base::WriteFile(path, text, mode);
}

base::Result<std::string> newSerialNumber() {
  // 12 random bytes give 24 hex digits, 32 characters with the prefix.
  base::Bytes b = base::RandomBytes(12);
  return "NORVALE-" + base::ToUpper(base::HexEncode(b));
}

base::Result<std::string> PersistentSerialNumber() {
  const std::string path = PersistentPath("serial-number");
  // The firmware's value also overwrites the file, so both agree if the firmware is later
  // unreadable.
  if (std::string fw = readFWEnv("norvale_serial_number"); !fw.empty()) {
    (void)writePersistentFile(path, fw + "\n", 0600);
    return fw;
  }
  if (std::string have = readTrimmed(path); !have.empty()) {
    writeFWEnv("norvale_serial_number", have);
    return have;
  }
  auto serial = newSerialNumber();
  if (!serial) return base::Errorf("generate serial number: %w", serial.error());
  // A failed write is an error here, since an unsaved serial number would differ on the next call.
  if (base::Error err = writePersistentFile(path, *serial + "\n", 0600)) return err;
  writeFWEnv("norvale_serial_number", *serial);
  return *serial;
}

base::Error PersistPublicKey(const std::string& key) {
  std::string k(base::TrimSpace(key));
  if (k.empty()) return base::Error::New("public key is empty");
  if (base::Error err = writePersistentFile(PersistentPath("device-public-key"), k + "\n", 0600)) return err;
  writeFWEnv("norvale_public_key", k);
  return {};
}

base::Result<std::string> persistentFallbackID() {
  const std::string path = PersistentPath(".device-id");
  // A stored id is used first, so it stays the same even if the serial number changes later.
  if (std::string have = readTrimmed(path); !have.empty()) return have;
  std::string id;
  if (auto serial = PersistentSerialNumber(); serial && !base::TrimSpace(*serial).empty()) {
    id = "serial:" + std::string(base::TrimSpace(*serial));
  } else {
    id = base::HexEncode(base::RandomBytes(16));
  }
  (void)writePersistentFile(path, id + "\n", 0600);
  return id;
}

base::Result<std::string> HashedDeviceID() {
  std::string source;
  if (auto mid = machineID(); mid && !base::TrimSpace(*mid).empty()) {
    source = *mid;
  } else {
    auto fallback = persistentFallbackID();
    if (!fallback) return base::Errorf("device id unavailable: %w", fallback.error());
    source = *fallback;
  }
  // Makes the hash independent of letter case and surrounding space in the source.
  source = base::ToLower(base::TrimSpace(source));
  auto checked = LoadAgentKey();
  // Without the key there is no id at all, rather than an unkeyed hash.
  if (!checked) return base::Errorf("device id unavailable: %w", checked.error());
  const std::string key = std::move(*checked);
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(source.data()), source.size(),
       md, &len);
  // 32 bytes become 64 hex digits. The same source under another agent key gives another id.
  return base::HexEncode(base::ByteView(md, len));
}

}  // namespace rodiravo::auth
