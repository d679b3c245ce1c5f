// Text helpers with Go's semantics (strings and strconv), shared by every
// component so texts match the system's Go-era output byte for byte.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace rodiravo::base {

// Go's strings.TrimSpace: strips Unicode white space (ASCII \t\n\v\f\r and
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view s);
bool IsSpaceRune(char32_t r);

// Go's strconv.Quote: a double-quoted literal; printable runes kept, invalid
// UTF-8 bytes as \xNN, other runes as \a..\v, \xNN, \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// Go's strconv.QuoteRune ('x').
std::string QuoteRune(char32_t r);
// Go's strconv.QuoteToASCII / QuoteRuneToASCII: every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
std::string QuoteRuneToASCII(char32_t r);
// Go's strconv.Unquote for "...", `...` and '.' literals; error "invalid syntax".
Result<std::string> Unquote(std::string_view s);
// Go's strconv.IsPrint.
bool IsPrint(char32_t r);

// One UTF-8 sequence at the front of s, strictly as Go decodes it: on
// invalid input returns U+FFFD with width 1 (width 0 for empty s).
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);

// ASCII case folding.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
std::string ToLower(std::string_view s);
// Unicode simple case folding (through the C.UTF-8 character tables).
bool EqualFoldUnicode(std::string_view a, std::string_view b);
std::string ToUpper(std::string_view s);

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Go's strings.Split: an empty separator splits into UTF-8 runes; an empty
// s gives one empty element (as Go) unless sep is empty.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.Fields: runs of white space (IsSpaceRune) separate fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace rodiravo::base
