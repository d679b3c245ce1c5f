// The device's lasting identities: serial number, hashed device id for the
// console service, the copy of the claim public key, and the machine
// identifier they derive from. No lock and no cache: files are written in
// place and only when missing (the serial and fallback id).
#pragma once

#include <functional>
#include <string>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::auth {

// The operating system's machine identifier (Linux: /etc/machine-id, else
// /var/lib/dbus/machine-id, trimmed; Windows: MachineGuid of the
// cryptography key). An error when none can be read.
base::Result<std::string> ReadMachineID();

// "NORVALE-" and 24 upper-case hex digits, made once per state directory
// and mirrored to the firmware environment (which wins over the file).
base::Result<std::string> PersistentSerialNumber();
// Stores the device's claim public key ("device-public-key", 0600) and
// mirrors it to the firmware environment.
base::Error PersistPublicKey(const std::string& key);
// Lower-case hex HMAC-SHA256, keyed with the agent key, of the machine
// identifier (else the persistent fallback id), trimmed and lower-cased.
base::Result<std::string> HashedDeviceID();

// Internal steps, visible for tests.
base::Result<std::string> persistentFallbackID();
base::Result<std::string> newSerialNumber();
base::Error writePersistentFile(const std::string& path, const std::string& text, mode_t mode);
bool fwEnvEnabled();
std::string readFWEnv(const std::string& name);
void writeFWEnv(const std::string& name, const std::string& value);

// Windows registry access behind a small layer, so the MachineGuid logic
// builds and is tested here with a fake.
struct RegistryReader {
  // Reads a string value under HKEY_LOCAL_MACHINE\<key> through the 64-bit view.
  std::function<base::Result<std::string>(const std::string& key, const std::string& value)> readLocalMachineString;
};
base::Result<std::string> machineIDFromRegistry(const RegistryReader& reg);

// Replaces the machine identifier source (empty: the real one); returns the old one.
using MachineIDReader = std::function<base::Result<std::string>()>;
MachineIDReader SetMachineIDReader(MachineIDReader reader);

}  // namespace rodiravo::auth
