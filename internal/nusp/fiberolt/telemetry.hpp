// The OLT collector: Device.NUSP_OLT. from the web API and the command line,
// with the ONU table and the network subtree, and the value readers it uses.
// Collectors never fail: their health is Status in the message and log lines.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/nusp/fiberolt/cli.hpp"
#include "internal/nusp/fiberolt/client.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::fiberolt {

// The ONU ids of the latest collection's ONU.{i} rows, in row order; shared
// by the collection and the Sets of ONU.{i}.Enable.
class ONURows {
 public:
  void Store(std::vector<std::string> ids);
  std::optional<std::vector<std::string>> Load() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> ids_;
};

// One collection of Device.NUSP_OLT. (cli may be null: no command-line steps).
// rows, when given, receives the ids of the ONU rows written.
void CollectOLT(const base::Context& ctx, Client& c, CLI* cli, bool enabled, Message& m, ONURows* rows = nullptr);
// Device.NUSP_OLT.Network. from the web API; no login of its own.
void CollectOLTNetwork(const base::Context& ctx, Client& c, Message& m);

// Value readers.
std::optional<double> ParseFloat(std::string_view s);  // decimal, optional sign and exponent
std::optional<uint64_t> ParseWhole(std::string_view s);  // digits only, fits 64 bits
uint64_t ParsePercent(std::string_view s);
std::optional<double> ParseDecimal(std::string_view s);
uint64_t ParseFanRPM(std::string_view s);
struct TempAlarm {
  double high = 0, low = 0;
};
std::optional<TempAlarm> ParseTempAlarm(std::string_view s);

// Row readers of a brief-list or detail row.
std::string RowString(const OntEntry& row, std::initializer_list<std::string_view> keys);
std::optional<double> RowFloat(const OntEntry& row, std::initializer_list<std::string_view> keys);
std::string ONUPortFromID(std::string_view id);
std::string ONUStatus(std::string_view word);
std::optional<uint64_t> ParseUpTime(std::string_view s);
// An id that may enter a command line: digits/digits/digits.
bool IsCLIONUID(std::string_view id);

// The ONU-table stage of CollectOLT; returns the ids of the rows written.
std::vector<std::string> collectOLTONUs(const base::Context& ctx, Client& c, CLI* cli,
                                        const std::map<std::string, uint64_t>& onlineByPort,
                                        const std::map<std::string, uint64_t>& offlineByPort, Message& m);

}  // namespace rodiravo::nusp::fiberolt
