// The TR-181 import: turns a Broadband Forum TR-181 USP "full" data-model
// document into the compact table the NUSP schema compiles in
// (internal/nusp/schema/tr181.tsv). The output depends on the document
// and the generator's own short list of enumeration extensions (values the
// agent reports that the document lacks, named in the table's header), so a
// run reproduces the committed table byte for byte.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace rodiravo::tools::tr181import {

// What the import produced, for the closing report of a run.
struct Counts {
  int64_t objects = 0;
  int64_t params = 0;
  std::map<std::string, int64_t> objectsBySince;
  std::map<std::string, int64_t> paramsBySince;
  std::map<std::string, int64_t> byType;
  std::map<std::string, int64_t> byAccess;
  // "min", "max", "minLength", "maxLength", "enums", "pattern", "minItems", "maxItems".
  std::map<std::string, int64_t> byLimit;
  int64_t multiInstanceObjects = 0;
};

// The table text for one document; an error names what could not be read.
base::Result<std::string> GenerateTable(std::string_view xml, Counts* counts = nullptr);

// Counts as "key value" lines, sorted by group and key.
std::string FormatCounts(const Counts& c);

}  // namespace rodiravo::tools::tr181import
