// The built-in schema: the TR-181 import with its overrides and the
// eighteen extension models, assembled once into the schema lists, the
// nineteen model summaries, the schema index, the validation index and the
// parameter registry.
//
// InitSchema() is the package's start-up step; GetSchema() builds the same
// schema on first use (once, thread-safe), so no static initialisation
// order matters. The result is read-only and shared without locks.
#pragma once

#include <span>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.hpp"
#include "internal/nusp/registry.hpp"
#include "internal/nusp/schema.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {

// The version the agent reports for its data model as a whole.
inline constexpr std::string_view kRootDataModelVersion = "2.20";

// The summary of one served model, as GetSupportedDM reports it.
struct BroadbandDataModel {
  std::string ID;
  std::string Name;
  std::string ModelVersion;
  std::string FirstVersion;
  std::string LatestVersion;
  std::string Source;
  std::string SourceURL;
  int64_t ObjectCount = 0;
  int64_t ParamCount = 0;

  friend bool operator==(const BroadbandDataModel&, const BroadbandDataModel&) = default;
};

// One table file: object rows and parameter rows in file order.
struct ModelTable {
  std::vector<Object> Objects;
  std::vector<Param> Params;
};

// Reads a table in the tab-separated form of internal/nusp/schema/*.tsv;
// "generate" lines expand through the Wi-Fi row generators.
base::Result<ModelTable> ParseModelTable(std::string_view text);

// The Wi-Fi telemetry model's generated rows for an object prefix below
// the model root ("Radio.{i}.").
std::vector<Param> wifiLatencyParams(std::string_view prefix);
std::vector<Param> wifiPHYParams(std::string_view prefix);

// Version texts of the model summaries.
std::string normalizeModelVersion(std::string_view v);
int compareModelVersion(std::string_view a, std::string_view b);
std::pair<std::string, std::string> extendVersionRange(std::string first, std::string latest,
                                                       std::string_view v);
std::pair<std::string, std::string> versionRange(std::span<const Object> objects,
                                                 std::span<const Param> params);
BroadbandDataModel newBroadbandDataModel(std::string id, std::string name, std::string_view modelVersion,
                                         std::string source, std::string sourceURL,
                                         std::span<const Object> objects, std::span<const Param> params);

// The web address of the TR-181 2.20.1 USP full document and the system's
// own source location (settings of the build).
std::string_view StandardSourceURL();
std::string_view SystemSourceURL();

struct SchemaParts {
  // Sizes of the import as read and of the merged "device" model (the
  // first rows of the assembled lists), and the override rows.
  size_t tr181ObjectCount = 0;
  size_t tr181ParamCount = 0;
  size_t deviceObjectCount = 0;
  size_t deviceParamCount = 0;
  std::vector<Param> tr181OverrideParams;
  std::vector<BroadbandDataModel> Models;
  Device Index;
  SafeParamIndex Validation;
  std::shared_ptr<const Registry> ParamRegistry;
};

struct Schema : SchemaParts {
  // The assembled lists: the index's rows, which are held only there (the
  // descriptions alone are megabytes).
  std::span<const Object> Objects;
  std::span<const Param> Params;

  // Moves only: the validation index points into the index's rows, which
  // a move leaves in place and a copy would not.
  Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  Schema(Schema&& o) noexcept : SchemaParts(std::move(o)) { point(); }
  Schema& operator=(Schema&& o) noexcept {
    SchemaParts::operator=(std::move(o));
    point();
    return *this;
  }
  void point() {
    Objects = Index.Objects;
    Params = Index.Params;
  }
};

// Assembles a fresh schema from the built-in tables (what GetSchema holds).
Schema BuildSchema();

// The process schema, built on first use.
const Schema& GetSchema();
// The start-up step: builds the schema (if not yet built) and installs its
// registry as the process registry.
void InitSchema();

void to_json(nlohmann::ordered_json& j, const BroadbandDataModel& m);

}  // namespace rodiravo::nusp
