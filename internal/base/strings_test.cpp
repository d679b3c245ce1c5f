/*
 * Pins the text helpers to exact bytes, mostly at the edges of UTF-8: truncated, overlong,
 * surrogate and out-of-range sequences, and characters that look like spaces but are not. Quoting
 * is checked against fixed literals and then by a round trip through Unquote, so the two functions
 * are held to each other as well. Inputs are written as byte escapes, which keeps the result
 * independent of the source file's encoding.
 */
#include "internal/base/strings.hpp"

#include <gtest/gtest.h>

namespace rodiravo::base {
namespace {

TEST(QuoteTest, MatchesGo) {
  // The fields are std::string so that a row can hold a NUL byte. That row passes its length, 4,
  // because a plain literal would end at the first NUL.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x98\xBA", "\"caf\xC3\xA9 \xE2\x98\xBA\""},     // printable runes kept
      {"\xFF", R"("\xff")"},                                             // invalid byte
      {"a\xC3", R"("a\xc3")"},                                           // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                             // surrogate half
      {"\xC0\xAF", R"("\xc0\xaf")"},                                     // overlong
      {"\xC2\x85", R"("\u0085")"},                                       // NEL: not printable
      {"\xC2\xA0", R"("\u00a0")"},                                       // NBSP: not printable in Go
      {"\xE2\x80\x8B", R"("\u200b")"},                                   // zero width space (Cf)
      {"\xEF\xBB\xBF", R"("\ufeff")"},                                   // BOM
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                           // language tag (Cf)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                      // emoji kept
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                              // a real U+FFFD is printable
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                     // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, UnquoteRoundTrip) {
  // The second and third strings cover a control escape and an invalid byte followed by NUL; both
  // must come back as the same bytes.
  for (std::string s : {std::string("plain"), std::string("tab\there\n"), std::string("\xFF\x00z", 3),
                        std::string("\xE2\x98\xBA\xC2\x85")}) {
    Result<std::string> back = Unquote(Quote(s));
    ASSERT_TRUE(back.has_value()) << Quote(s);
    EXPECT_EQ(*back, s);
  }
  // Back quotes keep the backslash and the n as two characters.
  EXPECT_EQ(Unquote("`raw\\n`").value(), "raw\\n");
  EXPECT_EQ(Unquote(R"('\u263a')").value(), "\xE2\x98\xBA");
  // Octal 101 is 64 + 1 = 65, and hex 41 is also 65, so both escapes give "A".
  EXPECT_EQ(Unquote(R"("\101\x41")").value(), "AA");
  // In order: empty, a lone quote, no closing quote, two characters in single quotes, an unknown
  // escape, an escaped single quote inside double quotes, a raw newline, a surrogate half, and no
  // quotes at all.
  for (std::string_view bad : {"", "\"", "\"abc", "'ab'", R"("\q")", R"("\'")", "\"a\nb\"", R"("\ud800")", "x"}) {
    Result<std::string> r = Unquote(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid syntax");
  }
}

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8"), "x");  // NEL NBSP / ideographic, LS
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");                   // U+200B is not space
  EXPECT_EQ(TrimSpace("x\xC2"), "x\xC2");                                   // invalid tail kept
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("\x85x"), "\x85x");  // a lone 0x85 byte is not NEL
}

TEST(StringsTest, SplitFieldsJoinFold) {
  // Split keeps the empty part between two adjacent separators, while Fields below treats a run of
  // white space as one separator.
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a\xC3\xA9", ""), (std::vector<std::string>{"a", "\xC3\xA9"}));
  // The literal is broken before "c" because C++ would otherwise read that letter as another hex
  // digit of \xA0.
  EXPECT_EQ(Fields("  a \t b\xC2\xA0" "c\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_TRUE(HasPrefixFold("Bearer xyz", "bearer "));
  // A text shorter than the prefix must give false.
  EXPECT_FALSE(HasPrefixFold("Bear", "bearer"));
  // Only ASCII letters are lowered, so the two bytes of the accented capital stay unchanged.
  EXPECT_EQ(ToLower("MiXed-\xC3\x89"), "mixed-\xC3\x89");
  EXPECT_EQ(ToUpper("abc1"), "ABC1");
}

}  // namespace
}  // namespace rodiravo::base
