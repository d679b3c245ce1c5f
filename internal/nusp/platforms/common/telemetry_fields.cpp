/*
 * Supplies telemetry code with an encoded history field, text cut to a byte limit and interface
 * counters read from sysfs. The counter reader builds on readSysfsText and readCounter, which
 * report a missing or malformed value as nullopt and leave its meaning to the caller.
 */
#include "internal/nusp/platforms/common/telemetry_fields.hpp"

#include <charconv>

#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

base::Error appendHistoryField(Message& msg, std::string_view prefix, const std::vector<WiFiHistorySample>& samples) {
  if (samples.empty()) return {};
  auto block = EncodeWiFiHistoryBlock(samples);
  if (!block) return block.error();
  appendField(msg, std::string(prefix) + "History", Bytes(ByteView(block->data(), block->size())));
  return {};
}

std::string truncateUTF8Bytes(std::string_view s, int limit) {
  if (limit < 1) return {};
  if (s.size() <= size_t(limit)) return std::string(s);
  // Steps back from the limit until the cut falls between characters. "aé" has 3 bytes: at limit 2
  // the first try splits the "é", the second gives "a". Text that is invalid from its first byte
  // gives an empty result.
  for (size_t n = size_t(limit); n >= 1; --n) {
    if (base::ValidUTF8(s.substr(0, n))) return std::string(s.substr(0, n));
  }
  return {};
}

std::optional<std::string> readSysfsText(const std::string& path) {
  auto t = base::ReadFile(path, {.max_size = 1 << 16});
  if (!t) return std::nullopt;
  return std::string(base::TrimSpace(*t));
}

namespace {

std::optional<uint64_t> readCounter(const std::string& path) {
  auto t = readSysfsText(path);
  if (!t || t->empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v, 10);
  // The whole text must be one number: a sign, trailing characters or a value beyond 64 bits gives
  // nullopt.
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

}  // namespace

wifiIfaceCounters readWiFiIfaceCounters(const std::string& dir, const std::string& name) {
  std::string stats = netClassRoot(dir) + "/" + name + "/statistics/";
  wifiIfaceCounters c;
  // This file decides whether the interface has statistics at all. Once it is read, any other
  // unreadable counter becomes 0 and OK stays true.
  auto rx = readCounter(stats + "rx_bytes");
  if (!rx) return c;
  c.RxBytes = *rx;
  c.OK = true;
  auto get = [&](const char* file) { return readCounter(stats + file).value_or(0); };
  c.TxBytes = get("tx_bytes");
  c.RxPackets = get("rx_packets");
  c.TxPackets = get("tx_packets");
  c.RxErrors = get("rx_errors");
  c.TxErrors = get("tx_errors");
  c.RxDropped = get("rx_dropped");
  c.TxDropped = get("tx_dropped");
  return c;
}

}  // namespace rodiravo::nusp::platforms
