// Sample values for schema parameters and the filled message: one value per
// parameter that passes validation, sized towards the row's limits, in one
// of two fill profiles. Pure computation over the read-only schema.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/schema.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp {

enum class FillProfile { kRealistic, kMaxCompressible };

inline constexpr std::string_view kFillRealistic = "realistic";
inline constexpr std::string_view kFillMaxCompressible = "max-compressible";

// Exactly "max-compressible" selects that profile; any other text realistic.
inline FillProfile ParseFillProfile(std::string_view s) {
  return s == kFillMaxCompressible ? FillProfile::kMaxCompressible : FillProfile::kRealistic;
}

// One field per schema parameter in list order, checked as a whole.
base::Result<Message> BuildFilledMessage(std::string_view profile, std::string deviceID, Instant t);

// The sample of row `row` at position i; null when it fails its own check.
Value safeFilledValueForParam(size_t i, FillProfile profile, const Param& row);
Value safeRealisticValue(size_t i, const Param& row);
Value safeMaxCompressibleValue(const Param& row);

// The generator family (exposed for tests).
std::string safeSanitizeSeed(std::string_view path);
std::string safeFitString(std::string_view s, int64_t n);
std::vector<uint8_t> safePatternBytes(std::string_view path, size_t i, int64_t n);
int64_t safeMaxBinaryLengthForParam(const Param& row);
std::vector<uint8_t> safeMaxBinaryValueForParam(size_t i, const Param& row);
std::string safeSamplePathRef(std::string_view path);
std::string safeSampleURL(std::string_view path);
bool safePatternCandidateValid(std::string_view text, const Param& row);
std::string safePatternAwareString(std::string text, const Param& row);
std::string safeMaxStringValueForParam(size_t i, const Param& row);
std::string safeMaxCompressibleStringValue(const Param& row);
Value safeMaxListValueForParam(size_t i, const Param& row);
Value safeMaxCompressibleListValue(const Param& row);

// The latest instant a time value holds (the dateTime samples' stand-in
// for 9999-12-31T23:59:59Z).
Instant MaxSampleTime();

}  // namespace rodiravo::nusp
