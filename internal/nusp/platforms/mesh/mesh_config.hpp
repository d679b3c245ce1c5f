// The router's 802.11s mesh points and batman-adv interfaces as the UCI
// configuration describes them: the Device.NUSP_MeshTelemetry. rows and
// the setter of their writable parameters. Every call reads the packages
// again; nothing is kept. The mesh key is write-only: it is never read
// into a row, a log line or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

// The paths of the mesh summary that a later collector of the same
// collection must see: the Protocol rows, Status and LastSampleTime.
Message meshAssembledView(const Message& assembled);

// Adds the rows to m. assembled (may be null) is what the collection has
// gathered so far; its Protocol numbers are never reused and its Status
// and LastSampleTime are kept.
void appendOpenWrtMeshConfig(const openWrtRouter& b, const base::Context& ctx, Message* m,
                             const Message* assembled = nullptr);
// P + 1 over m's Device.NUSP_MeshTelemetry.Protocol.{i}. rows.
uint64_t nextMeshProtocolIndex(const Message* m);
uint64_t radioIndexForDevice(const openWrtRouter& b, std::string_view device);
std::string normalizeOpenWrtMeshEncryption(std::string_view text);

// ErrPathUnsupported for paths not under IEEE80211s. or BATMANAdv.
base::Error setOpenWrtMeshParam(const openWrtRouter& b, const base::Context& ctx, const std::string& path,
                                const Value& value);

// The section reference of mesh point / batman-adv interface n: its name,
// else "@wifi-iface[%d]" / "@interface[%d]"; "" when there is none.
std::string openWrtMeshIfaceSection(const openWrtRouter& b, uint64_t n);
std::string openWrtBatmanSection(const openWrtRouter& b, uint64_t n);
// The trimmed device option of mesh point n, "" when there is none.
std::string openWrtMeshRadioSection(const openWrtRouter& b, uint64_t n);

struct meshIndexedPath {
  uint64_t index = 0;
  std::string param;
};
std::optional<meshIndexedPath> parseIndexedMeshPath(std::string_view path, std::string_view prefix);
bool validIsolationMark(std::string_view text);
// (UCI option, text to write) or the parameter's error.
base::Result<std::pair<std::string, std::string>> openWrtIEEE80211sOptionValue(const std::string& name,
                                                                               const Value& v);
base::Result<std::pair<std::string, std::string>> openWrtBatmanOptionValue(const std::string& name, const Value& v);

}  // namespace rodiravo::nusp::platforms
