// Where a benchmark finds the programs it starts: beside its own binary.
#pragma once

#include <unistd.h>

#include <string>

namespace rodiravo::bench {

// rel under the folder of the running benchmark; "" when that is unknown.
inline std::string BesideUs(const std::string& rel) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string p(self, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/')) + "/" + rel;
}

}  // namespace rodiravo::bench
