// Helpers shared by the agent's sources in this folder only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/schema.hpp"

namespace rodiravo::nusp::agent_detail {

// True for a parameter whose schema row is write-only (passwords, private
// and preshared keys, command inputs): such values go to the setter only.
bool isWriteOnlyPath(std::string_view path);

// True for a non-empty run of the digits 0 to 9.
bool isInstanceNumber(std::string_view s);

// The object row of a path, found as written in schema form or as the
// table of that form; matched is the row's path (the object template).
struct ObjectDefinition {
  const Object* row = nullptr;
  std::string matched;
};
std::optional<ObjectDefinition> lookupObjectDefinition(std::string_view path);

// The template's instance numbers filled into path at the template's "{i}"
// positions; positions past the template keep their text.
std::string materializePathForInstance(std::string_view path, std::string_view objectTemplate,
                                       const std::vector<std::string>& instances);

// The instance path a stored key belongs to under the template (each "{i}"
// matched by a number, never by a literal "{i}"); nothing when no match.
std::optional<std::string_view> extractActualObjectPath(std::string_view objectTemplate, std::string_view key);

// The distinct instance paths found among sorted keys, in byte order.
std::vector<std::string> instancePathsForObject(const std::vector<std::string>& sortedKeys,
                                                std::string_view objectTemplate);

// The number of the ordinal-th all-digit part of the path (from 0).
base::Result<uint64_t> parseObjectInstanceAt(std::string_view path, size_t ordinal);

struct NextInstance {
  std::vector<std::string> numbers;
  std::string path;
};
base::Result<NextInstance> nextObjectInstance(const std::vector<std::string>& sortedKeys,
                                              std::string_view requestForm, std::string_view objectTemplate);

// Table counts. A table's count parameter sits in the object above it and
// is named after the table ("Device.IP.InterfaceNumberOfEntries" counts
// Device.IP.Interface.{i}.); a table whose name spans several objects
// below that parent is counted under the names joined
// ("Device.NUSP.ControllerTrustRoleNumberOfEntries" counts
// Device.NUSP.ControllerTrust.Role.{i}.). Paths here are concrete or
// template forms, tables without their final ".".
std::optional<std::string> countKeyOfTable(std::string_view table);
std::optional<std::string> tableOfCountKey(std::string_view key);

// The distinct row numbers of a table among sorted keys.
void collectTableRows(const std::vector<std::string>& sortedKeys, std::string_view table,
                      std::vector<std::string_view>& rows);

// The concrete table paths (no final ".") of every row the key lies in:
// Device.IP.Interface.2.IPv4Address.1.IPAddress gives Device.IP.Interface
// and Device.IP.Interface.2.IPv4Address.
void tablesOfKey(std::string_view key, std::vector<std::string>& out);

}  // namespace rodiravo::nusp::agent_detail
