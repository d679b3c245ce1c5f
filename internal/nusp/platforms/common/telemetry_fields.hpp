// Helpers the telemetry writers share: the History parameter of a row, the
// byte-limited text cut, and the interface statistics reader of sysfs.
// Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/nusp/values.hpp"
#include "internal/nusp/wifi_history.hpp"

namespace rodiravo::nusp::platforms {

// Writes prefix + "History" with the encoded block of samples; an empty
// list writes nothing. Encoder errors come back unchanged.
base::Error appendHistoryField(Message& msg, std::string_view prefix, const std::vector<WiFiHistorySample>& samples);

// The longest prefix of at most limit bytes that is valid UTF-8; a text
// within the limit comes back unchanged.
std::string truncateUTF8Bytes(std::string_view s, int limit);

// The eight statistics counters of one interface; OK when rx_bytes was read.
struct wifiIfaceCounters {
  uint64_t RxBytes = 0, TxBytes = 0, RxPackets = 0, TxPackets = 0;
  uint64_t RxErrors = 0, TxErrors = 0, RxDropped = 0, TxDropped = 0;
  bool OK = false;
  bool operator==(const wifiIfaceCounters&) const = default;
};

// dir/name/statistics/* (dir empty: /sys/class/net).
wifiIfaceCounters readWiFiIfaceCounters(const std::string& dir, const std::string& name);

// The sysfs network directory a reader uses for root.
inline std::string netClassRoot(const std::string& root) { return root.empty() ? "/sys/class/net" : root; }

// A small sysfs file trimmed of white space; nullopt when it cannot be read.
std::optional<std::string> readSysfsText(const std::string& path);

}  // namespace rodiravo::nusp::platforms
