// The link-discovery monitor: one record per LLDP or MNDP neighbour heard on
// a local interface, aged out by Snapshot, which hands out sorted deep
// copies with a ready flag per protocol. Thread-safe: the listener writes
// under the monitor's lock; Start relies on a once-guard alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/context.hpp"
#include "internal/base/tasks.hpp"

namespace rodiravo::linkdiscovery {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// One organisationally specific LLDP TLV. OUI: six lower-case hex digits.
struct OrganizationTLV {
  std::string OUI;
  uint8_t Subtype = 0;
  base::Bytes Data;
  bool LLDPMED = false;
  bool operator==(const OrganizationTLV&) const = default;
};

struct LLDPNeighbor {
  std::string LocalInterface;
  base::Bytes SourceMAC;
  uint8_t ChassisIDSubtype = 0;
  std::string ChassisID;
  uint8_t PortIDSubtype = 0;
  std::string PortID;
  Duration TTL{0};
  std::string PortDescription;
  std::string SystemName;
  std::string SystemDescription;
  std::vector<base::Bytes> ManagementAddresses;  // 4 or 16 bytes each
  std::vector<OrganizationTLV> Organizations;
  TimePoint LastUpdate{};
  bool operator==(const LLDPNeighbor&) const = default;
};

struct MNDPNeighbor {
  std::string LocalInterface;
  base::Bytes SourceAddress;  // 4 or 16 bytes; empty when unknown
  base::Bytes MAC;
  std::string Identity;
  std::string Version;
  std::string Platform;
  std::string SoftwareID;
  std::string Board;
  std::string RemoteInterface;
  std::vector<base::Bytes> IPv4;
  std::vector<base::Bytes> IPv6;
  TimePoint LastUpdate{};
  bool operator==(const MNDPNeighbor&) const = default;
};

struct SnapshotResult {
  std::vector<LLDPNeighbor> lldp;
  std::vector<MNDPNeighbor> mndp;
  bool lldpReady = false;
  bool mndpReady = false;
};

// At most this many neighbours per protocol: announcements come from the
// LAN and may carry TTLs of up to 65535 s.
inline constexpr size_t kMaxNeighbors = 1024;
inline constexpr Duration kLLDPReadyAfter = std::chrono::seconds(35);
inline constexpr Duration kMNDPReadyAfter = std::chrono::seconds(75);
inline constexpr Duration kMNDPMaxAge = std::chrono::seconds(180);

class Monitor;

// The platform listener: runs until ctx ends, feeding the monitor.
using Listener = std::function<void(const base::Context& ctx, Monitor& m)>;

class Monitor {
 public:
  // listener empty: this platform's own (none where there is none).
  explicit Monitor(Listener listener = {});
  ~Monitor();  // stops and joins the listener tasks
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Start();
  SnapshotResult Snapshot(TimePoint now);

  // For the listener: protocol start and one neighbour heard (replacing its
  // entry; past kMaxNeighbors the one heard longest ago makes room).
  void MarkLLDPStarted(TimePoint at);
  void MarkMNDPStarted(TimePoint at);
  void RecordLLDP(LLDPNeighbor n);
  void RecordMNDP(MNDPNeighbor n);
  // Starts a listener task (used by listeners that run several receivers).
  void Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

 private:
  std::once_flag once_;
  Listener listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_{"linkdiscovery"};
  std::mutex mu_;
  std::map<std::string, LLDPNeighbor> lldp_;
  std::map<std::string, MNDPNeighbor> mndp_;
  TimePoint lldpStartedAt_{};
  TimePoint mndpStartedAt_{};
  bool lldpStarted_ = false;
  bool mndpStarted_ = false;
};

std::unique_ptr<Monitor> NewMonitor(Listener listener = {});
Monitor& DefaultMonitor();
void StartDefault();
SnapshotResult DefaultSnapshot();

LLDPNeighbor cloneLLDPNeighbor(const LLDPNeighbor& n);
MNDPNeighbor cloneMNDPNeighbor(const MNDPNeighbor& n);

// The map keys: one entry per neighbour per local interface.
std::string lldpKey(const LLDPNeighbor& n);
std::string mndpKey(const MNDPNeighbor& n);

// A MAC as lower-case hex pairs joined by ":" (empty for empty input).
std::string macText(base::ByteView mac);
// An address of 4 or 16 bytes in its usual text; empty otherwise.
std::string ipText(base::ByteView ip);

// This platform's listener: the Linux packet and UDP receivers.
void platformListener(const base::Context& ctx, Monitor& m);

}  // namespace rodiravo::linkdiscovery
