// The host's file and text parsers: never crash or throw on any text;
// results keep their documented bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/platforms/common/host_files.hpp"

using namespace rodiravo::nusp::platforms;

// Runs each parser on the same bytes, independently of the others, and aborts when a checked
// result leaves its bound. Empty input is not skipped, so the bounds hold for it too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (const auto& [k, v] : parseAssignmentText(s)) {
    if (k.find('\n') != std::string::npos || v.find('\n') != std::string::npos) std::abort();
  }
  (void)parseSysinfoText(s);
  (void)parseMemInfoText(s);
  if (parseUptimeText(s) < 0) std::abort();
  auto tcp = sanitizeTCPImplementation(s);
  if (tcp.empty()) std::abort();
  (void)parseVMStat(s);
  (void)parseWindowsMemoryJSON(s);
  // A fixed current time keeps failures repeatable; even a boot time after 1700000000 must not
  // give a negative result.
  if (parseMacBootTime(s, rodiravo::base::Clock::WallTime(std::chrono::seconds(1700000000))) < 0) std::abort();
  auto oui = formatOUI(s);
  if (!oui.empty() && oui.size() != 6) std::abort();
  // Here the bytes are a binary address of any length, not text.
  auto raw = hardwareAddrOUI(std::span<const uint8_t>(data, size));
  if (!raw.empty() && raw.size() != 6) std::abort();
  return 0;
}
