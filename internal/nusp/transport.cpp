/*
 * Turns a method number into its display name through a table indexed by the enum's values, so the
 * table must keep the enum's order.
 */
#include "internal/nusp/transport.hpp"

#include <array>

namespace rodiravo::nusp {

std::string String(USPAgentMethod m) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "",       "Get",    "Set",           "Add",    "Delete",         "GetInstances",
      "Operate", "Notify", "GetSupportedDM", "GetSupportedProtocol", "Upload", "Download"};
  auto n = static_cast<uint8_t>(m);
  // Slot 0 is only a placeholder, so None gives "Method(0)".
  if (n >= 1 && n < kNames.size()) return std::string(kNames[n]);
  return "Method(" + std::to_string(n) + ")";
}

}  // namespace rodiravo::nusp
