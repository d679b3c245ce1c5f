// The maker's mesh daemon (nmeshd) on a router: its status file (found,
// checked and decoded strictly), the collector of Device.NUSP_NorvaleMesh.,
// the node rows, the settings kept in UCI package "nvmesh" and the
// daemon's restart and guarded radio commands. Every fixed path lives
// under one file-system root ("" is "/"), so tests point it at a tree.
// Nothing is kept between calls; every function is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/capabilities.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

inline constexpr size_t kNorvaleMeshStatusMaxBytes = 524288;
inline constexpr size_t kNorvaleMeshCmdlineMaxBytes = 8192;
inline constexpr size_t kNorvaleMeshStatusPathMaxBytes = 256;
inline constexpr std::chrono::seconds kNorvaleMeshFreshAge{15};

struct norvaleMeshRadio {
  uint64_t index = 0;
  std::string band;
  uint64_t channel = 0, width_mhz = 0;
  int64_t tx_power_dbm = 0;
  uint64_t utilization = 0;
  bool backhaul = false, mlo = false;
  uint64_t mld_link = 0;
  std::string mac, iface;
};

struct norvaleMeshLink {
  std::string peer_mac;
  uint64_t radio = 0;
  int64_t rssi_dbm = 0;
  uint64_t age_ms = 0, confidence = 0;
  bool backhaul = false, bidirectional = false, mlo = false, approximate = false;
};

struct norvaleMeshLinkTelemetry {
  std::string peer_mac;
  uint64_t radio = 0;
  double tx_mbps = 0, rx_mbps = 0;
  uint64_t tx_bytes = 0, rx_bytes = 0, tx_retries = 0, tx_failed = 0, inactive_ms = 0;
};

struct norvaleMeshSurvey {
  uint64_t freq_mhz = 0;
  int64_t noise_dbm = 0;
  std::optional<double> utilization_pct;  // unknown when absent or null
};

struct norvaleMeshPosition {
  bool fix = false;
  double lat = 0, lon = 0;
  int64_t alt_m = 0;
};

struct norvaleMeshRTT {
  uint64_t p50 = 0, p95 = 0;
};

struct norvaleMeshNode {
  std::string id;
  bool stale = false, telemetry_stale = false;
  uint64_t age_s = 0, reports = 0, report_age_s = 0;
  std::vector<norvaleMeshRadio> radios;
  std::vector<norvaleMeshLink> links;
  norvaleMeshPosition position;
  uint64_t rtt_us = 0;
  std::optional<norvaleMeshRTT> rtt_ns;  // not measured when absent or null
  // Never read from the document: the collector fills it for a leaf's own node.
  std::vector<norvaleMeshLinkTelemetry> telemetry;
};

struct norvaleMeshDistance {
  std::string a, b;
  double meters = 0;
};

struct norvaleMeshPlanChannel {
  std::string node;
  uint64_t radio = 0, band_code = 0, from = 0, to = 0;
};

struct norvaleMeshPlanHeal {
  std::string node, kind, reason;
};

struct norvaleMeshStatus {
  int64_t schema = 0;
  std::string role, node_id, network_id, at;
  uint64_t uptime_s = 0, agents_configured = 0;
  struct {
    std::string id;
    bool alive = false;
  } controller;
  struct {
    bool managed = false, up = false;
    std::string ssid, interface;
  } backhaul;
  std::vector<norvaleMeshRadio> radios;
  std::vector<norvaleMeshLink> links;
  std::vector<norvaleMeshLinkTelemetry> link_telemetry;
  std::vector<norvaleMeshSurvey> surveys;
  norvaleMeshPosition position;
  struct {
    std::string type;
    uint64_t interfaces = 0;
  } transport;
  struct {
    uint64_t tx_frames = 0, rx_frames = 0, tx_bytes = 0, rx_bytes = 0;
    double frames_per_sec = 0;
    uint64_t exchanges_started = 0, exchanges_complete = 0;
    double exchange_success_pct = 0;
    uint64_t auth_failures = 0, decode_errors = 0;
    std::map<std::string, uint64_t> latency_ns;
  } metrics;
  struct {
    struct {
      bool available = false, enabled = false;
      uint64_t sent = 0;
    } steering;
    struct {
      uint64_t injected = 0;
    } vendor_ie;
  } kernel_stack;
  uint64_t active_nodes = 0, stale_nodes = 0, backhaul_links = 0, mlo_radios = 0;
  struct {
    bool mesh_connected = false;
  } topology;
  struct {
    uint64_t channel_conflicts = 0;
  } environment;
  std::vector<norvaleMeshNode> nodes;
  std::vector<norvaleMeshDistance> distances;
  struct {
    std::vector<norvaleMeshPlanChannel> channels;
    std::vector<norvaleMeshPlanHeal> heals;
  } plan;
};

// The document's text to the record: wrong types, negative or fractional
// integers, values beyond their width, deep nesting and a schema other
// than 1 are errors naming the field.
base::Result<norvaleMeshStatus> decodeNorvaleMeshStatus(std::string_view text);

// A path of the device under root ("" is "/").
std::string norvaleMeshRootPath(const std::string& root, std::string_view abs);

// The status file: "/tmp/nvmesh-status.json" when it exists, else the
// path the first running daemon names; "" when none is found.
std::string norvaleMeshStatusPath(const std::string& root = "");
// The status path in a daemon's arguments (without the program name).
std::string norvaleMeshStatusArg(const std::vector<std::string>& args);

struct norvaleMeshStatusReading {
  norvaleMeshStatus status;   // all zero unless ok
  std::chrono::nanoseconds age{0};
  std::string path;           // kept also when the file was refused
  bool ok = false;
  bool fresh() const { return ok && age <= kNorvaleMeshFreshAge; }
};
// Never fails: every problem reads as no status.
norvaleMeshStatusReading readNorvaleMeshStatus(std::chrono::system_clock::time_point now,
                                               const std::string& root = "");

// "aabbccddeeff" (either case) -> "aa:bb:cc:dd:ee:ff"; "" for anything else.
std::string formatNorvaleMeshMAC(std::string_view mac);

// One Node.{i}. row with its radios and links.
void appendNorvaleMeshNode(Message& m, const std::string& prefix, bool self, const norvaleMeshNode& node);

// The whole object into m; reads only files under root and the UCI package.
void appendNorvaleMeshFields(Message& m, const std::string& root, const openWrtUCIReader& uci,
                             std::chrono::system_clock::time_point now);

// Setting helpers, exposed for tests.
std::optional<uint64_t> nuspUintValue(const Value& v);
bool norvaleMeshSafeText(std::string_view s);
base::Result<std::string> norvaleMeshList(std::string_view s, bool (*item)(std::string_view));
uint64_t norvaleMeshUintOption(std::string_view s, uint64_t bound);
bool norvaleMeshInterfaceName(std::string_view s);

// The daemon's radio arguments, checked; no input or output.
base::Result<std::vector<std::string>> norvaleMeshRadioArgs(std::string_view kind, const std::string& iface,
                                                            uint64_t value, uint64_t revertSeconds, bool probe);
// The first before/after pair in the daemon's output.
std::optional<std::pair<std::string, std::string>> parseNorvaleMeshRadioResult(std::string_view out);

}  // namespace rodiravo::nusp::platforms
