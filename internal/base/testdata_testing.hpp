// A test program's fixtures: the testdata folder beside its sources, by the
// absolute path the build compiled in (cmake/rodiravo.cmake), so the program
// finds them from any working folder.
#pragma once

#include <string>
#include <string_view>

namespace rodiravo::testing {

const char* TestdataDir();

inline std::string Testdata(std::string_view rel) { return std::string(TestdataDir()) + "/" + std::string(rel); }

}  // namespace rodiravo::testing
