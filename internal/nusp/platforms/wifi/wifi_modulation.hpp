// The modulation of a station's link directions, its chain signals and
// airtime: decoding the bus's rate objects, completing one record from
// another, and writing them under a row. Pure functions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// One rate object ("rx" or "tx") of an iwinfo station.
RateInfo iwinfoUbusRateInfo(const nlohmann::json& rate);
// Completes a's modulation, chain signals and airtime from b.
void mergeWiFiModulation(AssocEntry& a, const AssocEntry& b);
// prefix + "Tx"/"Rx" rate parameters, then airtime and chain signals.
void appendWiFiModulationFields(Message& m, const std::string& prefix, const AssocEntry& e);
void appendRateInfoFields(Message& m, const std::string& prefix, const RateInfo& r);

}  // namespace rodiravo::nusp::platforms
