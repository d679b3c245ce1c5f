// Small readers of system files and parsers of system programs' texts.
// They keep no state, never write, and give the empty or zero result for a
// missing, unreadable or oversized file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms {

// Files above this size are read as absent: every file read here is small.
inline constexpr uint64_t kMaxTextFile = 1 << 20;

using KeyValues = std::map<std::string, std::string>;

bool fileExists(std::string_view path);
std::string readTextFile(std::string_view path);
uint64_t readUintTextFile(std::string_view path);
// (total, free) in the file's unit; free is MemAvailable when given.
std::pair<uint64_t, uint64_t> readMemInfo(std::string_view path);
std::pair<uint64_t, uint64_t> parseMemInfoText(std::string_view text);
// Whole seconds of the first field; 0 for a negative value or no number.
int64_t readUptimeSeconds(std::string_view path);
int64_t parseUptimeText(std::string_view text);
// KEY=VALUE lines; quotes around values dropped; later keys win.
base::Result<KeyValues> parseAssignmentFile(std::string_view path);
KeyValues parseAssignmentText(std::string_view text);
std::string readAssignmentFileValue(std::string_view path, std::string_view key);
// As parseAssignmentFile, splitting at the first ":" before any "=".
base::Result<KeyValues> parseSysinfoFile(std::string_view path);
KeyValues parseSysinfoText(std::string_view text);
std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts);
// The first text that is not empty once trimmed, trimmed; "" when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
std::string sanitizeTCPImplementation(std::string_view text);
// (page size, free pages) of vm_stat output.
std::pair<uint64_t, uint64_t> parseVMStat(std::string_view text);
// (total, free) KiB.
std::pair<uint64_t, uint64_t> parseWindowsMemoryJSON(std::string_view text);
int64_t parseMacBootTime(std::string_view text, base::Clock::WallTime now);
std::string formatOUI(std::string_view text);
std::string hardwareAddrOUI(std::span<const uint8_t> addr);

}  // namespace rodiravo::nusp::platforms
