// The parameter registry: every schema parameter path gets a 16-bit id
// (1..65535, 0 = none), and the whole table a 16-bit fingerprint that each
// message record carries. The schema start-up builds the real table with
// BuildRegistry and installs it with SetProcessRegistry; until then the
// process registry is empty (every IDFor is 0).
//
// A Registry is read-only once built; any number of tasks may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rodiravo::nusp {

class Registry {
 public:
  virtual ~Registry() = default;

  // The id of an exact (byte for byte) path, 0 when it is not registered.
  virtual uint16_t IDFor(std::string_view path) const = 0;
  // The path of ids 1..Size(); nothing for 0 and for ids above Size().
  // The view stays valid as long as the registry lives.
  virtual std::optional<std::string_view> PathForID(uint16_t id) const = 0;
  // Number of id entries.
  virtual size_t Size() const = 0;
  // FNV-1a 32-bit over the sorted paths, low 16 bits.
  virtual uint16_t Fingerprint() const = 0;
};

// Sorts the paths by their bytes (unsigned, shorter first on a common
// prefix) and numbers them from 1 in that order. Only the first 65,535
// sorted paths can get an id; the rest stay unregistered.
std::shared_ptr<const Registry> BuildRegistry(std::vector<std::string> paths);
// The same over paths held elsewhere, which must outlive the registry (the
// schema's rows): the registry keeps no copy.
std::shared_ptr<const Registry> BuildRegistryOfViews(std::vector<std::string_view> paths);

// The registry used by Message::Set, the record encoder (fingerprint) and
// the record decoder (ids to paths). Never null.
const Registry& ProcessRegistry();

// Installs the process registry. Meant for start-up (and tests): readers
// already holding the previous one keep it valid, since an installed
// registry is never freed.
void SetProcessRegistry(std::shared_ptr<const Registry> registry);

}  // namespace rodiravo::nusp
