// Test helpers for transfers: reproducible file contents, their digest, and
// a file's bytes (or "<missing>").
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::agent::transfertest {

inline std::string Pattern(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

inline std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base::HexEncode(base::ByteView(d, sizeof d));
}

inline std::string Slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

}  // namespace rodiravo::agent::transfertest
