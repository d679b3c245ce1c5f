// The neighbour collector of a Windows desktop: the OS neighbour cache
// (GetIpNetTable2) with the adapters it was learned on, host names from the
// hosts file, written as Device.NUSP_Neighbors.; and the feature's switch.
// Written against a small IP Helper layer, so every decision and byte
// layout runs and is tested on any platform. Stateless apart from the
// process's first-seen table; safe from any collecting task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/nusp/neighbors/neighbors.hpp"
#include "internal/nusp/platforms/common/desktop.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {

// The "neighbors" feature switch: its state (an absent switch is on) and its store.
struct neighborSwitch {
  std::function<bool()> enabled;
  std::function<base::Error(bool on)> set;
};

// The IP Helper operations the collector uses; a missing one fails.
struct neighborLayer {
  // The Windows system folder (GetSystemDirectory).
  std::function<std::string()> systemDirectory;
  // Loads the IP Helper library from this full path (once; later calls
  // answer from the first).
  std::function<base::Error(const std::string& path)> loadIPHelper;
  // GetIpNetTable2(AF_UNSPEC): its result code and the table's bytes as
  // Windows returned them (header and rows), the table already freed with
  // FreeMibTable; nullopt bytes when the call gave no table.
  std::function<std::pair<uint32_t, std::optional<std::vector<uint8_t>>>()> ipNetTable2;
  // The system's text for an error code.
  std::function<std::string(uint32_t code)> errorText;
  // GetAdaptersAddresses(AF_UNSPEC, flags) as windowsLayer's.
  std::function<uint32_t(uint32_t flags, std::vector<uint8_t>& buf, uint32_t& size, uint64_t& base)> adaptersAddresses;
  std::function<std::string(const std::string& name)> getenv;
  std::function<std::string(const std::string& path)> readFile;
  interfaceLister listInterfaces;
};
// The layer of the platform the program was built for (every call fails elsewhere).
neighborLayer systemNeighborLayer();

struct osNeighborCache {
  std::vector<neighbors::Entry> Entries;
  std::map<std::string, std::string> Gateways, Descriptions, Kinds;
  std::string Status, StatusDetail;
};

struct windowsNeighborAdapter {
  uint32_t index = 0;
  std::string name, description, kind, gateway;
};

inline constexpr size_t kMaxNeighborCacheRows = 8192;

// What a collection needs of the host backend.
struct neighborCollector {
  std::string kind;  // host kind
  neighborLayer layer;
  neighborSwitch sw;
  std::function<base::Clock::WallTime()> now;
  neighbors::FirstSeen* firstSeen = nullptr;
};

void collectNeighbors(const neighborCollector& c, const base::Context& ctx, Message& msg,
                      const desktopSnapshot* snap);
base::Error setNeighborsParam(const neighborSwitch& sw, std::string_view path, const Value& value);
base::Result<osNeighborCache> osReadNeighborCache(const neighborLayer& layer, const base::Context& ctx);
std::vector<windowsNeighborAdapter> windowsNeighborAdapters(const neighborLayer& layer);
std::string windowsHostsPath(const neighborLayer& layer);
std::vector<neighbors::Interface> neighborInterfaces(const neighborLayer& layer, const desktopSnapshot* snap,
                                                     const std::vector<neighbors::Entry>& entries,
                                                     const osNeighborCache& cache);
std::string neighborInterfaceType(const std::string& name, const std::vector<uint8_t>& hw, const desktopSnapshot* snap,
                                  const std::string& kind);
bool isPermissionError(const base::Error& err);
std::string neighborPlatform(const std::string& kind);
std::string windowsNeighborState(const mibIPNetRow2& row);
std::string windowsInterfaceKind(uint32_t ifType);

// The process's first-seen table of neighbours.
neighbors::FirstSeen& neighborFirstSeen();

}  // namespace rodiravo::nusp::platforms
