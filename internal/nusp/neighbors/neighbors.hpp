// The neighbour table Device.NUSP_Neighbors.: raw OS cache entries merged
// into one row per neighbour, host names from the hosts file, and the
// writer. Stateless except FirstSeen, which is thread-safe and outlives
// collections.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::neighbors {

struct Interface {
  std::string Name, Alias, Type, MACAddress, IPv4Address;
  std::vector<std::string> IPv6Addresses;
  std::string GatewayAddress;  // several separated by ","
  bool Up = false;
  bool operator==(const Interface&) const = default;
};

struct Entry {
  std::string Interface;
  std::vector<uint8_t> IP;   // 4 or 16 bytes
  std::vector<uint8_t> MAC;  // empty while unresolved
  std::string State;
  bool Static = false, IsRouter = false;
  std::string HostName, HostNameSource;
  int64_t LastSeen = 0;
  bool operator==(const Entry&) const = default;
};

struct Row {
  std::string Interface, IPv4Address;
  std::vector<std::string> IPv6Addresses;
  std::string MACAddress, Vendor, OUI, HostName, HostNameSource, State;
  bool Reachable = false, Static = false, IsGateway = false, IsRouter = false;
  uint64_t FirstSeenTime = 0, LastSeenTime = 0;
  std::string key;
};

// A new key arriving at this bound pushes out the 513 oldest, so 1024 stored keys become 511 plus
// the new one.
inline constexpr size_t kMaxFirstSeen = 1024;
inline constexpr size_t kMaxHostsAddresses = 4096;
// A longer line ends the parse there, but names read before it are kept.
inline constexpr size_t kMaxHostsLine = 1 << 20;
inline constexpr size_t kMaxInterfaceRows = 32;
// Caps the rows written, not the totals: 300 neighbours report TotalNeighbors 300 with 256 rows.
inline constexpr size_t kMaxNeighborRows = 256;

class FirstSeen {
 public:
  // The stored first-seen time of key, 0 (and now stored) when new.
  int64_t observe(const std::string& key, int64_t now);
  size_t size();

 private:
  void prune();
  std::mutex mu_;
  std::map<std::string, int64_t> seen_;
};

using HostsTable = std::map<std::string, std::string>;
HostsTable ParseHostsFile(std::string_view text);
HostsTable LoadHostsFile(const std::string& path);
std::string NameFor(const HostsTable& hosts, const std::vector<uint8_t>& ip);
std::string canonicalIP(const std::vector<uint8_t>& ip);

std::string NormalizeState(std::string_view s);
std::string NormalizeHostNameSource(std::string_view s);
std::string NormalizeInterfaceType(std::string_view s);
std::string OUIFromMAC(std::string_view mac);
// Depends on bit 0x02 of the first octet; text that is no MAC gives false.
bool LocallyAdministered(std::string_view mac);
std::string normalizeMAC(const std::vector<uint8_t>& mac);
std::string joinWithin(const std::vector<std::string>& items, size_t limit);
std::string truncate(std::string_view s, size_t n);
int stateRank(std::string_view s);

std::vector<Row> Build(Instant now, FirstSeen* seen, const std::vector<Interface>& ifaces,
                       const std::vector<Entry>& entries);

// A null msg is a no-op, and a null seen leaves FirstSeenTime at 0.
void Append(Message* msg, bool installed, bool enabled, Instant now, FirstSeen* seen, std::string_view platform,
            std::string_view status, std::string_view detail, const std::vector<Interface>& ifaces,
            const std::vector<Entry>& entries);
void setEmpty(Message& msg, const std::string& prefix, std::string_view status, std::string_view detail);

}  // namespace rodiravo::nusp::neighbors
