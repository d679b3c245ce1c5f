// Hex and base64 in Go's forms, with Go's error texts. Pure functions,
// thread-safe; decoders never read past their input.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

// Lower-case hex.
std::string HexEncode(ByteView data);
inline std::string HexEncode(std::string_view s) { return HexEncode(AsBytes(s)); }
// Either case; "encoding/hex: invalid byte: U+0067 'g'" or
// "encoding/hex: odd length hex string".
Result<Bytes> HexDecode(std::string_view s);

enum class Base64Kind {
  Std,     // RFC 4648 standard alphabet, padded
  URL,     // URL-safe alphabet, padded
  RawStd,  // standard alphabet, no padding
  RawURL,  // URL-safe alphabet, no padding
};

std::string Base64Encode(ByteView data, Base64Kind kind = Base64Kind::Std);
inline std::string Base64Encode(std::string_view s, Base64Kind kind = Base64Kind::Std) {
  return Base64Encode(AsBytes(s), kind);
}
// As Go's decoder: CR and LF are skipped, unused trailing bits are ignored,
// errors read "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view s, Base64Kind kind = Base64Kind::Std);

}  // namespace rodiravo::base
