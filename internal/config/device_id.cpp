/*
 * Fills in a Config's DeviceID from the first identity source that yields something usable: the
 * machine identifier, then a network interface's MAC address, then the persistent serial, and at
 * last a random UUID. The first three are hashed, so the same input gives the same ID on each run.
 * The sources sit in one mutex-guarded global that can be swapped; GenerateDeviceID copies it and
 * puts the real functions in wherever a member is empty.
 */
#include "internal/config/device_id.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/auth/identity.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::config {

namespace {

std::mutex sourcesMu;
DeviceIDSources sources;

// Writes the high four bits of a byte first, so the byte 0x4f becomes "4f" and n bytes give 2n
// characters.
std::string hexLower(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

std::string sha256Hex(std::string_view text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hexLower(md, len);
}

std::string hmacSHA256Hex(std::string_view key, std::string_view msg) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md,
       &len);
  return hexLower(md, len);
}

// The result is hashed into the device ID, so the colons and lower case are part of the identity:
// another format would change the ID of a host that relies on its MAC. Bytes 02 42 ac give
// "02:42:ac", and no bytes give an empty string.
std::string macText(const std::vector<uint8_t>& hw) {
  std::string s;
  for (size_t i = 0; i < hw.size(); ++i) {
    // Room for a colon, two digits and the terminating NUL.
    char buf[4];
    std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", hw[i]);
    s += buf;
  }
  return s;
}

// Ends the process when the random source fails, so no ID is built from unfilled bytes.
std::string randomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    base::Logf("generate random device ID: random source failed");
    std::exit(1);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xab in byte 6 becomes 0x4b, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = hexLower(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

base::Result<std::vector<NetInterface>> ListNetInterfaces() {
  auto list = base::ListInterfaces();
  if (!list) return base::Error::New("route ip+net: " + list.error().Text());
  // Keyed by name, so entries sharing a name collapse into one, the later overwriting the earlier,
  // and the output comes out in name order.
  std::map<std::string, NetInterface> byName;
  for (base::HostInterface& h : *list) {
    NetInterface& ni = byName[h.name];
    ni.Name = h.name;
    ni.Up = h.up;
    ni.Loopback = h.loopback;
    ni.HardwareAddr = std::move(h.hardwareAddr);
    // IP tunnels carry an IP address as their link address: not a hardware one.
    if (ni.HardwareAddr.size() == 4 || ni.HardwareAddr.size() == 16) ni.HardwareAddr.clear();
  }
  std::vector<NetInterface> out;
  for (auto& [_, ni] : byName) out.push_back(std::move(ni));
  return out;
}

DeviceIDSources SetDeviceIDSources(DeviceIDSources s) {
  std::lock_guard lock(sourcesMu);
  std::swap(sources, s);
  return s;
}

void Config::GenerateDeviceID() {
  if (!DeviceID.empty()) return;
  DeviceIDSources src;
  {
    // The lock covers only the copy, so slow source calls don't hold it and a source may itself
    // call SetDeviceIDSources without deadlock.
    std::lock_guard lock(sourcesMu);
    src = sources;
  }
  if (!src.machineID) src.machineID = [] { return auth::ReadMachineID(); };
  if (!src.interfaces) src.interfaces = [] { return ListNetInterfaces(); };
  if (!src.serialNumber) src.serialNumber = [] { return auth::PersistentSerialNumber(); };

  auto mid = src.machineID();
  if (mid && !mid->empty()) {
    // The application-scoped form of the machine identifier, then hashed.
    DeviceID = sha256Hex(hmacSHA256Hex(*mid, "norvale"));
    return;
  }
  base::Logf("System machine-id not available (%v); falling back to MAC address for device ID.",
             mid ? base::Error::New("machine id is empty") : mid.error());

  auto ifaces = src.interfaces();
  if (ifaces) {
    std::vector<NetInterface> list = std::move(*ifaces);
    // A replaced source may return any order; sorting makes the choice repeatable, so eth0 is
    // tried before wlan0.
    std::sort(list.begin(), list.end(), [](const NetInterface& a, const NetInterface& b) { return a.Name < b.Name; });
    for (const NetInterface& ni : list) {
      if (!ni.Up || ni.Loopback || ni.HardwareAddr.empty()) continue;
      std::string mac = macText(ni.HardwareAddr);
      base::Logf("Using MAC address of interface '%s' (%s) as stable device ID source.", ni.Name, mac);
      DeviceID = sha256Hex(mac);
      return;
    }
  }

  base::Logf("Warning: no stable hardware identifier (machine-id or MAC) found.");
  if (auto serial = src.serialNumber(); serial) {
    // A serial of nothing but whitespace counts as missing and falls through to the random ID.
    std::string_view s = base::TrimSpace(*serial);
    if (!s.empty()) {
      // The prefix keeps a serial that reads like a MAC address from hashing to the same ID as
      // that MAC.
      DeviceID = sha256Hex("serial:" + std::string(s));
      return;
    }
  }
  base::Logf(
      "Falling back to a random device ID. This device may be re-registered if the persistent identity store is "
      "unavailable.");
  DeviceID = randomUUID();
}

}  // namespace rodiravo::config
