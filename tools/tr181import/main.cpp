// tr181import <document.xml> [table.tsv] [--counts]
// Writes the NUSP schema's TR-181 import table (to stdout without a second
// argument); --counts prints what was imported to stderr.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tr181import/tr181import.hpp"

// Exits with 2 for wrong usage and 1 when reading, importing or writing the table file fails.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool counts = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Accepted at any position, so only the remaining arguments count as file names.
    if (a == "--counts") {
      counts = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: tr181import <document.xml> [table.tsv] [--counts]\n");
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tr181import: cannot read %s\n", args[0].c_str());
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  rodiravo::tools::tr181import::Counts c;
  // The whole table is built before the output file is opened, since opening truncates it: a
  // failed import leaves an existing table as it was.
  auto table = rodiravo::tools::tr181import::GenerateTable(buf.str(), &c);
  if (!table) {
    std::fprintf(stderr, "tr181import: %s\n", table.error().Text().c_str());
    return 1;
  }
  if (args.size() == 2) {
    std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
    out << *table;
    // Flushing brings out errors of buffered writes, and a file that could not be opened fails
    // here too.
    if (!out.flush()) {
      std::fprintf(stderr, "tr181import: cannot write %s\n", args[1].c_str());
      return 1;
    }
  } else {
    std::cout << *table;
  }
  if (counts) std::cerr << rodiravo::tools::tr181import::FormatCounts(c);
  return 0;
}
