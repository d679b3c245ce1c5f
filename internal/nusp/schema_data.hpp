// The schema tables (schema/*.tsv), compiled into the library at build time.
#pragma once

#include <span>
#include <string_view>

namespace rodiravo::nusp {

struct EmbeddedTable {
  std::string_view name;  // file name without ".tsv"
  std::string_view data;
};

// Every table, sorted by name; the bytes live for the whole process.
std::span<const EmbeddedTable> EmbeddedTables();

}  // namespace rodiravo::nusp
