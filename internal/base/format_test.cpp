/*
 * Checks Go-style formatting: Sprintf and Appendf turn a format and its arguments into text, and
 * Errorf builds an Error whose %w arguments stay findable through Is. The table tests compute the
 * got strings while the array is initialised, so a throwing call ends its test before a row is
 * compared, whereas a mismatch is reported by EXPECT_EQ and the loop moves on. Tests share no
 * state and may run in any order.
 */
#include "internal/base/format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>

namespace rodiravo::base {
namespace {

// Has no base class and no stream operator: the String() member alone is what lets %v and %s print
// it as "named".
struct Named {
  std::string String() const { return "named"; }
};

// An enum class does not convert to int implicitly, so the kRed row checks that the formatter
// takes the underlying value, 2, for both %v and %d.
enum class Color { kRed = 2 };

TEST(SprintfTest, Verbs) {
  using namespace std::chrono_literals;
  // %x writes two digits per byte, so 0x01 keeps its zero and the result is dead01; %v lists the
  // same vector in decimal as [222 173 1].
  const std::vector<uint8_t> bytes = {0xde, 0xad, 0x01};
  // In %#08x the width covers the digits only: 255 becomes 0x plus 000000ff, ten characters. In
  // %8.3d the precision first pads -7 to -007, then spaces fill up to eight.
  const struct {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v %v %v", 1, -2, true), "1 -2 true"},
      {Sprintf("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, -42, 42, 42), "42|   42|42   |-0042|+42| 42"},
      {Sprintf("%x %X %#x %o %#o %b %O", 255, 255, 255, 8, 8, 5, 8), "ff FF 0xff 10 010 101 0o10"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#08x|%.3d|%.0d|%8.3d", 255, 7, 0, -7), "0x000000ff|007||    -007"},
      {Sprintf("%d %d", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("%c%c %q %U", 65, 0x263a, 'x' + 0, 0x263a), "A\xE2\x98\xBA 'x' U+263A"},
      {Sprintf("%s|%10s|%-10s|%.2s|%q", "go", "go", "go", "h\xC3\xA9llo", "a\"b\n"),
       "go|        go|go        |h\xC3\xA9|\"a\\\"b\\n\""},
      {Sprintf("%5s|%-4s|", "\xC3\xA9t\xC3\xA9", "\xC3\xA9"), "  \xC3\xA9t\xC3\xA9|\xC3\xA9   |"},  // runes, not bytes
      {Sprintf("%x %X % x %#x", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869"},
      {Sprintf("%x|%s|%v|%q", bytes, std::vector<uint8_t>{'o', 'k'}, bytes, std::vector<uint8_t>{'a'}),
       "dead01|ok|[222 173 1]|\"a\""},
      {Sprintf("%#q %#q", "raw", "has`tick"), "`raw` \"has`tick\""},
      {Sprintf("%t %v", false, std::string_view("sv")), "false sv"},
      {Sprintf("%v %s", Named{}, Named{}), "named named"},
      {Sprintf("%v %d", Color::kRed, Color::kRed), "2 2"},
      {Sprintf("%v %s %d", 90s, 1500ms, 2s), "1m30s 1.5s 2000000000"},
      {Sprintf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {Sprintf("%q %d", std::vector<std::string>{"a", "b"}, std::vector<int>{1, 2}), "[\"a\" \"b\"] [1 2]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v %v", static_cast<const char*>(nullptr), nullptr), "<nil> <nil>"},
      {Sprintf("%v%%|%5%|", 3), "3%|%|"},
      {Sprintf("%*d|%-*d|%.*f", 4, 1, 3, 2, 2, 3.14159), "   1|2  |3.14"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%T %T %T", 1, "s", 1.5), "int string float64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A float32 is shortened at its own precision: 1.0f / 3 gives 0.33333334, while widening it to
// double first would show more digits. An explicit precision exposes the stored value, hence
// 0.1000000015 for %.10f of 0.1f.
TEST(SprintfTest, Float32HexUnicodeAndFlagTexts) {
  // %b prints an integer mantissa and a power of two: 1.0 is 2^52 times 2^-52, so
  // 4503599627370496p-52. %.0x of 1.5 is a tie between 1 and 2 and goes to the even digit, giving
  // 0x1p+01.
  const struct {
    std::string got, want;
  } cases[] = {
      // float32 arguments print their own shortest digits.
      {Sprintf("%v %v %v", 0.1f, 1.0f / 3, 16777216.0f), "0.1 0.33333334 1.6777216e+07"},
      {Sprintf("%g %e %f %.10f", 3.4e38f, 0.1f, 0.1f, 0.1f), "3.4e+38 1.000000e-01 0.100000 0.1000000015"},
      {Sprintf("%v", std::vector<float>{0.1f, 2.5f}), "[0.1 2.5]"},
      // %x and %b on floats.
      {Sprintf("%x %x %X %x", 1.0, 3.5, -3.5, 0.0), "0x1p+00 0x1.cp+01 -0X1.CP+01 0x0p+00"},
      {Sprintf("%x %x %x", 0.1, 0.1f, 5e-324), "0x1.999999999999ap-04 0x1.99999ap-04 0x1p-1074"},
      {Sprintf("%x %.2x %.0x", 1e300, 1.0, 1.5), "0x1.7e43c8800759cp+996 0x1.00p+00 0x1p+01"},
      {Sprintf("%b %b", 1.0, 1.0f), "4503599627370496p-52 8388608p-23"},
      // %#U, %+q, %+v.
      {Sprintf("%#U %#U %#U %U", char32_t{'A'}, char32_t{0x1F600}, char32_t{7}, char32_t{'A'}),
       "U+0041 'A' U+1F600 '\U0001F600' U+0007 U+0041"},
      {Sprintf("%+q %q %+q %#+q", "h\u00e9llo", "h\u00e9llo", char32_t{0xE9}, "abc"),
       "\"h\\u00e9llo\" \"h\u00e9llo\" '\\u00e9' `abc`"},
      {Sprintf("%+v %+v %+v %+d %+v", 5, -1.5, "s", 5, std::vector<int>{1, -2}), "5 -1.5 s +5 [1 -2]"},
      {Sprintf("%z", 1.5f), "%!z(float32=1.5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The %v rows fix where plain notation ends: 100000 and 0.0001 stay plain, while 1000000 becomes
// 1e+06 and 0.00001 becomes 1e-05.
TEST(SprintfTest, Floats) {
  // %.2f of 2.675 gives 2.67 because the nearest double lies just below it; %.0f of 2.5 is an
  // exact tie and goes to 2. The size 1002 is one digit, the point and a thousand zeros.
  const struct {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v %v %v %v", 1.0, 0.1, 1.5, 100000.0), "1 0.1 1.5 100000"},
      {Sprintf("%v %v %v", 1000000.0, 1e21, 1e-5), "1e+06 1e+21 1e-05"},
      {Sprintf("%v %v %v", 0.0001, 123456789.0, -0.0), "0.0001 1.23456789e+08 -0"},
      {Sprintf("%v %v", 1.0 / 3, 1e100), "0.3333333333333333 1e+100"},
      {Sprintf("%f %.2f %.0f %8.3f %-8.2f|", 3.14159, 2.675, 2.5, 3.14159, 1.0), "3.141590 2.67 2    3.142 1.00    |"},
      {Sprintf("%e %.2e %E", 123456.0, 0.000123, 1.0), "1.234560e+05 1.23e-04 1.000000E+00"},
      {Sprintf("%g %.3g %.3g %g", 0.00001234, 1234567.0, 100.0, 1e6), "1.234e-05 1.23e+06 100 1e+06"},
      {Sprintf("%+.1f %08.3f %+08.2f % .1f", 1.0, -3.14159, 2.5, 2.0), "+1.0 -003.142 +0002.50  2.0"},
      {Sprintf("%v %v %v %5.1f", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()),
       "+Inf -Inf NaN  +Inf"},
      {Sprintf("%v", 1.5f), "1.5"},
      {Sprintf("%.60e", 1.0).substr(0, 8), "1.000000"},
      {Sprintf("%.800g", 0.5), "0.5"},
      {std::to_string(Sprintf("%.1000f", 1.0).size()), "1002"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Mistakes are reported inside the text: an unfit verb shows the type and value of its argument, a
// missing argument leaves MISSING, and left-over ones are listed after EXTRA.
TEST(SprintfTest, WrongVerbsAndArgumentCounts) {
  // A bad width argument is consumed and noted, then the next argument still prints, hence
  // %!(BADWIDTH)1. After a BADINDEX the unused 1 is not listed as EXTRA.
  const struct {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%d %v"), "%!d(MISSING) %!v(MISSING)"},
      {Sprintf("%d", 1, "x", 2.5), "1%!(EXTRA string=x, float64=2.5)"},
      {Sprintf("no verbs", 1), "no verbs%!(EXTRA int=1)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%s", Error{}), "%!s(<nil>)"},
      {Sprintf("%v", Error{}), "<nil>"},
      {Sprintf("%w", 1), "%!w(int=1)"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorfTest, WrapsWithW) {
  const Error& sentinel = Error::Sentinel("not found");
  const Error& other = Error::Sentinel("other");
  const Error e = Errorf("lookup %q: %w", "key", sentinel);
  EXPECT_EQ(e.Text(), "lookup \"key\": not found");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, other));

  // Both %w arguments stay reachable; the first is itself wrapped, so Is has to look through Wrap
  // to find sentinel.
  const Error twice = Errorf("a: %w; b: %w", Wrap(sentinel, "inner"), other);
  EXPECT_EQ(twice.Text(), "a: inner: not found; b: other");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(twice, other));

  // %v renders but does not wrap; a nil %w renders as Go does.
  const Error flat = Errorf("flat: %v", sentinel);
  EXPECT_EQ(flat.Text(), "flat: not found");
  EXPECT_FALSE(Is(flat, sentinel));
  EXPECT_EQ(Errorf("x: %w", Error{}).Text(), "x: %!w(<nil>)");
  // With no %w and no arguments the result still converts to true, which is what callers test with
  // if (Error e = ...).
  EXPECT_TRUE(static_cast<bool>(Errorf("plain")));
}

// Appendf writes behind what the string already holds, so "prefix " has to survive the call.
TEST(SprintfTest, AppendfReusesBuffer) {
  std::string out = "prefix ";
  Appendf(out, "%s=%d", "n", 3);
  EXPECT_EQ(out, "prefix n=3");
  EXPECT_EQ(Sprintf("%v", std::array<uint8_t, 2>{1, 2}), "[1 2]");
}

}  // namespace
}  // namespace rodiravo::base
