/*
 * Renders Go-style format strings into a caller's string. Format builds a Printer, whose Run
 * copies literal text, parses each directive into a Spec and passes the chosen argument to
 * PrintArg, which picks a formatter by argument kind and verb. The formatters share that Spec, so
 * one that must switch off zero padding or force a flag saves the old value and puts it back. Most
 * text reaches the output through Pad, which applies width, while the float helpers first build
 * plain digit text that FmtFloat then signs and pads. Problems in the format or arguments become
 * "%!" texts in the output, not errors.
 */
#include "internal/base/format.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/timefmt.hpp"

namespace rodiravo::base::detail {
namespace {

// Index 16 holds the letter of the "0x" prefix, so a caller that picks a table also gets the
// prefix in matching case.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

// Flags, width and precision of the directive being printed. Run resets it at each '%', and wid
// and prec count only when their Present flag is set.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// Holds the state of one Format call: the borrowed output string, the optional list for %w errors
// and the current Spec.
class Printer {
 public:
  Printer(std::string& out, std::vector<Error>* wrapped) : out_(out), wrapped_(wrapped) {}

  void Run(std::string_view format, std::span<const FmtArg> args);

 private:
  // The fill character depends on the zero flag, so code that pads on the right, or must not show
  // zeros, clears the flag around the call. A zero or negative n writes nothing, which lets
  // callers pass a plain difference.
  void WritePadding(int n) {
    if (n <= 0) return;
    out_.append(static_cast<size_t>(n), sp_.zero ? '0' : ' ');
  }
  // Pads to the width counted in runes.
  void Pad(std::string_view s) {
    if (!sp_.widPresent || sp_.wid == 0) {
      out_.append(s);
      return;
    }
    // Goes negative when the text is wider than the field; WritePadding then does nothing and the
    // text is kept whole.
    const int width = sp_.wid - static_cast<int>(RuneCount(s));
    if (!sp_.minus) {
      WritePadding(width);
      out_.append(s);
    } else {
      out_.append(s);
      const bool z = sp_.zero;
      // Zeros after the text would change how a number reads, so padding on the right is made of
      // spaces.
      sp_.zero = false;
      WritePadding(width);
      sp_.zero = z;
    }
  }
  // Precision counts runes while i counts bytes, so the cut never splits a decoded rune: precision
  // 2 on "héllo" keeps the three bytes of "hé".
  std::string_view Truncate(std::string_view s) const {
    if (!sp_.precPresent) return s;
    size_t i = 0;
    for (int n = 0; i < s.size(); ++n) {
      if (n >= sp_.prec) return s.substr(0, i);
      i += DecodeRune(s.substr(i)).width;
    }
    return s;
  }
  void PadString(std::string_view s) { Pad(Truncate(s)); }

  void FmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void FmtFloat(double v, char verb, int prec, bool f32 = false);
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);

  void PrintArg(const FmtArg& a, char32_t verb);
  void PrintString(std::string_view s, char32_t verb, const FmtArg& a);
  void PrintInt(const FmtArg& a, char32_t verb);
  void PrintBytes(const FmtArg& a, char32_t verb);
  void BadVerb(const FmtArg& a, char32_t verb);
  void WriteVerb(char32_t verb) { AppendRune(out_, verb); }

  std::string& out_;
  std::vector<Error>* wrapped_;
  Spec sp_;
  bool erroring_ = false;
};

// Fills a buffer from its end towards its start: digits, leading zeros, base prefix, then sign.
// Pad then only has to add spaces.
void Printer::FmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude 2^63 does not
  // fit the signed type.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (sp_.precPresent) {
    prec = sp_.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, leaving just the width in
    // spaces.
    if (prec == 0 && u == 0) {
      const bool z = sp_.zero;
      sp_.zero = false;
      WritePadding(sp_.wid);
      sp_.zero = z;
      return;
    }
  } else if (sp_.zero && !sp_.minus && sp_.widPresent) {
    // Zero padding is turned into a precision so that the zeros land after the sign. For %05d and
    // -42, prec is 5, drops to 4 for the sign, gives "0042" and ends as "-0042". A base prefix is
    // not counted, so it widens the result.
    prec = sp_.wid;
    if (negative || sp_.plus || sp_.space) --prec;
  }
  char small[72];
  std::string big;
  char* buf = small;
  size_t cap = sizeof(small);
  // The small buffer fits 64 binary digits with prefix and sign; only a long precision needs the
  // heap. The spare bytes are for the characters put in front of the digits.
  if (static_cast<size_t>(prec) + 4 > cap) {
    big.resize(static_cast<size_t>(prec) + 8);
    buf = big.data();
    cap = big.size();
  }
  size_t i = cap;
  const auto b = static_cast<uint64_t>(base);
  // Runs at least once, so 0 yields the digit "0".
  do {
    buf[--i] = digits[u % b];
    u /= b;
  } while (u != 0);
  while (i > 0 && static_cast<int>(cap - i) < prec) buf[--i] = '0';
  if (sp_.sharp) {
    switch (base) {
      case 2: buf[--i] = 'b'; buf[--i] = '0'; break;
      // A leading zero made by the precision already marks the number as octal: %#.3o of 8 gives
      // "010", not "0010".
      case 8: if (buf[i] != '0') buf[--i] = '0'; break;
      case 16: buf[--i] = digits[16]; buf[--i] = '0'; break;
      default: break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) buf[--i] = '-';
  else if (sp_.plus) buf[--i] = '+';
  else if (sp_.space) buf[--i] = ' ';
  // Any zeros wanted are in the buffer by now. An explicit precision also overrides the zero flag,
  // so what is left to fill is spaces.
  const bool z = sp_.zero;
  sp_.zero = false;
  Pad(std::string_view(buf + i, cap - i));
  sp_.zero = z;
}

// Decimal digits of |v|: shortest round-trip when prec < 0, else rounded to
// prec significant digits; trailing zeros trimmed. dp is the decimal point
// position (value = 0.d1d2.. * 10^dp).
struct Digits {
  // Not null-terminated; nd gives the number of valid characters.
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Prints v in scientific form and takes that text apart: 1234.5 becomes "1.2345e+03", so d is
// "12345", nd is 5 and dp is 4.
void DecimalDigits(double v, int prec, Digits& out, bool f32 = false) {
  char buf[800];
  std::to_chars_result r;
  if (prec < 0 && f32) {
    // Shortest digits that read back as the same float32.
    r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific);
  } else if (prec < 0) {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  } else {
    // No double has more than 767 significant decimal digits, so the cap loses nothing and keeps
    // the text within buf. AppendE writes zeros for places past nd.
    if (prec > 767) prec = 767;
    // to_chars counts digits after the point, one fewer than the significant digits.
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, prec == 0 ? 0 : prec - 1);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  if (r.ec != std::errc() || e == std::string_view::npos || e + 1 >= s.size()) {
    out.nd = 0;
    out.dp = 0;
    return;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  out.nd = 0;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] >= '0' && s[i] <= '9') out.d[out.nd++] = s[i];
  }
  while (out.nd > 0 && out.d[out.nd - 1] == '0') --out.nd;
  // Scientific form has one digit before the point, hence exponent plus one. Zero loses all its
  // digits to the trimming and is stored as nd 0, dp 0.
  out.dp = out.nd == 0 ? 0 : exp + 1;
}

void AppendE(std::string& o, const Digits& g, int prec, char fmt) {
  o.push_back(g.nd == 0 ? '0' : g.d[0]);
  if (prec > 0) {
    o.push_back('.');
    for (int i = 1; i <= prec; ++i) o.push_back(i < g.nd ? g.d[i] : '0');
  }
  o.push_back(fmt);
  // Zero has no digits to derive an exponent from and prints as e+00.
  int exp = g.nd == 0 ? 0 : g.dp - 1;
  o.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    o.push_back('0');
    o.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    o.push_back(static_cast<char>('0' + exp / 10));
    o.push_back(static_cast<char>('0' + exp % 10));
  } else {
    o.push_back(static_cast<char>('0' + exp / 100));
    o.push_back(static_cast<char>('0' + exp / 10 % 10));
    o.push_back(static_cast<char>('0' + exp % 10));
  }
}

// Place i after the point is digit dp + i, and positions outside the stored digits print as 0.
// With digits "123", dp -2 and prec 5, j runs from -2 to 2 and gives "0.00123".
void AppendF(std::string& o, const Digits& g, int prec) {
  if (g.dp > 0) {
    for (int i = 0; i < g.dp; ++i) o.push_back(i < g.nd ? g.d[i] : '0');
  } else {
    o.push_back('0');
  }
  if (prec > 0) {
    o.push_back('.');
    for (int i = 0; i < prec; ++i) {
      const int j = g.dp + i;
      o.push_back(j >= 0 && j < g.nd ? g.d[j] : '0');
    }
  }
}

// strconv's 'b' format of |v|: decimal mantissa, "p", binary exponent.
void AppendB(std::string& o, double v, bool f32) {
  uint64_t mant = 0;
  int exp = 0;
  if (f32) {
    const auto bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    exp = static_cast<int>((bits >> 23) & 0xFF);
    mant = bits & ((1u << 23) - 1);
    // A zero exponent field means zero or a subnormal: no implicit leading bit, but the same scale
    // as field 1.
    if (exp == 0) ++exp;
    else mant |= uint64_t{1} << 23;
    exp -= 127 + 23;
  } else {
    const auto bits = std::bit_cast<uint64_t>(v);
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0) ++exp;
    else mant |= uint64_t{1} << 52;
    // Taking off the mantissa width as well as the bias lets the mantissa print as a whole number:
    // 1.0 becomes "4503599627370496p-52".
    exp -= 1023 + 52;
  }
  o += std::to_string(mant);
  o.push_back('p');
  if (exp >= 0) o.push_back('+');
  o += std::to_string(exp);
}

// strconv's 'x' format of |v|: "0x1.8p+01", the exponent of at least two digits.
void AppendX(std::string& o, double v, int prec, char fmt, bool f32) {
  uint64_t mant = 0;
  int exp = 0;
  int mantbits = 0;
  if (f32) {
    const auto bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    mantbits = 23;
    exp = static_cast<int>((bits >> 23) & 0xFF);
    mant = bits & ((1u << 23) - 1);
    if (exp == 0) ++exp;
    else mant |= uint64_t{1} << 23;
    exp -= 127;
  } else {
    const auto bits = std::bit_cast<uint64_t>(v);
    mantbits = 52;
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0) ++exp;
    else mant |= uint64_t{1} << 52;
    exp -= 1023;
  }
  // Without this, zero would print with the smallest exponent instead of p+00.
  if (mant == 0) exp = 0;
  // Puts the leading bit at bit 60, so the 60 bits below it are 15 hex digits and the bits above
  // leave room for a rounding carry.
  mant <<= 60 - mantbits;
  // Only subnormals arrive without bit 60 set; they are shifted up until the leading digit is 1.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Fifteen or more places hold every mantissa bit, so there is nothing to round.
  if (prec >= 0 && prec < 15) {
    const auto shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. The odd bit of the kept part tips an exact tie upwards: 1.5 at
    // precision 0 has extra equal to 2^59 and a kept 1, so it becomes 2.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding carried into the next bit, so the value is halved and the exponent raised: that 2
    // prints as "0x1p+01".
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpper : kLower;
  o.push_back('0');
  o.push_back(fmt);
  o.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Pushes the leading digit out of the top and brings the next hex digit to bits 60 to 63, where
  // the loops below read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    o.push_back('.');
    while (mant != 0) {
      o.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    o.push_back('.');
    for (int i = 0; i < prec; ++i) {
      o.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  o.push_back(fmt == 'X' ? 'P' : 'p');
  o.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  const std::string digits = std::to_string(exp);
  if (digits.size() < 2) o.push_back('0');
  o += digits;
}

// strconv.FormatFloat(|v|, 'g'/'G', prec, 64 or 32).
void AppendG(std::string& o, double v, int prec, char fmt, bool f32 = false) {
  Digits g;
  const bool shortest = prec < 0;
  DecimalDigits(v, shortest ? -1 : (prec == 0 ? 1 : prec), g, f32);
  if (shortest) prec = g.nd;
  else if (prec == 0) prec = 1;
  int eprec = prec;
  if (eprec > g.nd && g.nd >= g.dp) eprec = g.nd;
  // Shortest output switches to exponent form from 1e+06 on: 100000 has exp 5 and prints in full,
  // 1000000 has exp 6 and prints as "1e+06".
  if (shortest) eprec = 6;
  const int exp = g.dp - 1;
  // Zero has no digits and always takes the plain form.
  if (g.nd != 0 && (exp < -4 || exp >= eprec)) {
    if (prec > g.nd) prec = g.nd;
    AppendE(o, g, prec - 1, fmt == 'G' ? 'E' : 'e');
    return;
  }
  // Drops trailing zeros: 2.5 at precision 5 has nd 2 and dp 1, so one decimal is printed. The max
  // below covers values such as 100, where nd is less than dp.
  if (prec > g.dp) prec = g.nd;
  AppendF(o, g, std::max(prec - g.dp, 0));
}

// The prec argument is the verb's default and gives way to a precision in the format; a negative
// one asks for the shortest digits that read back the same.
void Printer::FmtFloat(double v, char verb, int prec, bool f32) {
  if (sp_.precPresent) prec = sp_.prec;
  std::string num;
  num.reserve(32);
  const bool neg = std::signbit(v);
  // num always starts with a sign, so the checks on num[0] and num[1] below hold for every verb.
  // An unwanted plus is removed at the end.
  num.push_back(neg ? '-' : '+');
  if (std::isinf(v)) {
    num += "Inf";
  } else if (std::isnan(v)) {
    num.assign("+NaN");
  } else {
    const double a = std::fabs(v);
    switch (verb) {
      case 'e':
      case 'E': {
        Digits g;
        // One significant digit stands before the point, so prec places need prec + 1 digits.
        DecimalDigits(a, prec < 0 ? -1 : prec + 1, g, f32);
        AppendE(num, g, prec < 0 ? std::max(g.nd - 1, 0) : prec, verb);
        break;
      }
      case 'f':
      case 'F': {
        // Exact digits up to 700 places; beyond that only zeros remain for doubles of interest.
        char buf[1100];
        std::to_chars_result r;
        if (prec < 0) {
          r = std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::fixed);
        } else {
          // At most 309 integer digits, a point and 700 places make 1010 characters, which fit
          // buf.
          r = std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::fixed, std::min(prec, 700));
        }
        if (r.ec == std::errc()) {
          num.append(buf, r.ptr);
          if (prec > 700) num.append(static_cast<size_t>(prec - 700), '0');
        } else {
          num += "0";
        }
        break;
      }
      case 'x':
      case 'X':
        AppendX(num, a, prec, verb, f32);
        break;
      case 'b':
        AppendB(num, a, f32);
        break;
      default:
        AppendG(num, a, prec, verb == 'G' ? 'G' : 'g', f32);
        break;
    }
  }
  if (sp_.space && num[0] == '+' && !sp_.plus) num[0] = ' ';
  // Infinity and NaN are padded with spaces even under the zero flag.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool z = sp_.zero;
    sp_.zero = false;
    std::string_view n = num;
    // NaN shows a sign position only when a flag asks for one, while infinity keeps its plus.
    if (num[1] == 'N' && !sp_.space && !sp_.plus) n.remove_prefix(1);
    Pad(n);
    sp_.zero = z;
    return;
  }
  if (sp_.plus || num[0] != '+') {
    // Zeros go between sign and digits, which Pad cannot do: %+08.2f of 3.14159 writes '+', three
    // zeros and "3.14", giving "+0003.14".
    if (sp_.zero && !sp_.minus && sp_.widPresent && sp_.wid > static_cast<int>(num.size())) {
      out_.push_back(num[0]);
      WritePadding(sp_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// Works out the full output width first, because bytes are written straight to out_ and not
// through Pad. Precision limits the number of input bytes, not hex digits.
void Printer::FmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (sp_.precPresent && sp_.prec < length) length = sp_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (sp_.space) {
      // With a space flag each byte gets its own prefix: "hi" under "% #x" is "0x68 0x69", or
      // 2*2*2 + 1 = 9 characters.
      if (sp_.sharp) width *= 2;
      width += length - 1;
    } else if (sp_.sharp) {
      width += 2;
    }
  } else {
    // Empty input gets no prefix, just the padding.
    if (sp_.widPresent) WritePadding(sp_.wid);
    return;
  }
  if (sp_.widPresent && sp_.wid > width && !sp_.minus) WritePadding(sp_.wid - width);
  if (sp_.sharp) {
    out_.push_back('0');
    out_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (sp_.space && i > 0) {
      out_.push_back(' ');
      if (sp_.sharp) {
        out_.push_back('0');
        out_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    out_.push_back(digits[c >> 4]);
    out_.push_back(digits[c & 0xF]);
  }
  if (sp_.widPresent && sp_.wid > width && sp_.minus) {
    const bool z = sp_.zero;
    sp_.zero = false;
    WritePadding(sp_.wid - width);
    sp_.zero = z;
  }
}

// Tells whether s can stand between backquotes unescaped. Tab is the one control character below
// space that passes; a newline or a backquote makes FmtQ use escapes.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Width 1 with U+FFFD marks a byte that is not valid UTF-8. A properly encoded U+FFFD takes
    // three bytes and is allowed.
    if (d.width == 1 && d.rune == 0xFFFD) return false;
    s.remove_prefix(d.width);
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

void Printer::FmtQ(std::string_view s) {
  // Precision cuts the raw text before quoting, so quotes and escapes are not counted in it.
  s = Truncate(s);
  if (sp_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q.append(s);
    q.push_back('`');
    Pad(q);
    return;
  }
  Pad(sp_.plus ? QuoteToASCII(s) : Quote(s));
}

void Printer::FmtC(uint64_t c) {
  // The range check must come before the narrowing: 0x100000041 would otherwise turn into 'A'.
  const char32_t r = c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c);
  // The sharp branch comes first, so the plus flag matters only when this one is not taken.
  if (sp_.sharp && IsPrint(r)) {
    std::string s = "'";
    AppendRune(s, r);
    s.push_back('\'');
    Pad(s);
    return;
  }
  Pad(sp_.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
}

void Printer::FmtUnicode(uint64_t u) {
  const uint64_t rune = u;
  std::string s = "U+";
  char buf[24];
  int n = 0;
  // Collects hex digits lowest first; the loop below writes them in reverse after filling up to at
  // least four, so 0x41 gives "U+0041".
  do {
    buf[n++] = kUpper[u & 0xF];
    u >>= 4;
  } while (u != 0);
  int prec = sp_.precPresent && sp_.prec > 4 ? sp_.prec : 4;
  for (int i = n; i < prec; ++i) s.push_back('0');
  while (n > 0) s.push_back(buf[--n]);
  if (sp_.sharp && rune <= 0x10FFFF && IsPrint(static_cast<char32_t>(rune))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(rune));
    s.push_back('\'');
  }
  const bool z = sp_.zero;
  sp_.zero = false;
  Pad(s);
  sp_.zero = z;
}

// Writes texts such as "%!d(string=hi)". The value is printed with 'v', which every kind accepts,
// so the call cannot lead back here. The Spec is left as it is, so a width still applies to the
// value inside.
void Printer::BadVerb(const FmtArg& a, char32_t verb) {
  erroring_ = true;
  out_ += "%!";
  WriteVerb(verb);
  out_.push_back('(');
  if (a.kind == ArgKind::Nil) {
    out_ += "<nil>";
  } else {
    out_ += a.type;
    out_.push_back('=');
    PrintArg(a, 'v');
  }
  out_.push_back(')');
  erroring_ = false;
}

// Takes the original argument as well as the text, so that a wrong verb reports the argument's own
// type.
void Printer::PrintString(std::string_view s, char32_t verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
    case 's':
      PadString(s);
      return;
    case 'x':
      FmtSbx(s, kLower);
      return;
    case 'X':
      FmtSbx(s, kUpper);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(a, verb);
  }
}

void Printer::PrintInt(const FmtArg& a, char32_t verb) {
  // Durations come through here too, with their nanosecond count in v.i, so every kind but Uint
  // counts as signed.
  const bool isSigned = a.kind != ArgKind::Uint;
  const uint64_t u = isSigned ? static_cast<uint64_t>(a.v.i) : a.v.u;
  switch (verb) {
    case 'v':
    case 'd': FmtInteger(u, 10, isSigned, verb, kLower); return;
    case 'b': FmtInteger(u, 2, isSigned, verb, kLower); return;
    case 'o':
    case 'O': FmtInteger(u, 8, isSigned, verb, kLower); return;
    case 'x': FmtInteger(u, 16, isSigned, verb, kLower); return;
    case 'X': FmtInteger(u, 16, isSigned, verb, kUpper); return;
    case 'c': FmtC(isSigned && a.v.i < 0 ? 0xFFFD : u); return;
    case 'q': FmtQc(isSigned && a.v.i < 0 ? 0xFFFD : u); return;
    case 'U': FmtUnicode(u); return;
    default: BadVerb(a, verb);
  }
}

void Printer::PrintBytes(const FmtArg& a, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': {
      out_.push_back('[');
      for (size_t i = 0; i < a.s.size(); ++i) {
        if (i) out_.push_back(' ');
        // Width and flags apply to each byte: %3d of the bytes 1 and 20 gives "[  1  20]". The
        // cast keeps bytes above 127 positive.
        FmtInteger(static_cast<unsigned char>(a.s[i]), 10, false, verb, kLower);
      }
      out_.push_back(']');
      return;
    }
    case 's': PadString(a.s); return;
    case 'x': FmtSbx(a.s, kLower); return;
    case 'X': FmtSbx(a.s, kUpper); return;
    case 'q': FmtQ(a.s); return;
    default: BadVerb(a, verb);
  }
}

void Printer::PrintArg(const FmtArg& a, char32_t verb) {
  // %T is handled before the kinds, so it works for every argument, including nil.
  if (verb == 'T') {
    PadString(a.kind == ArgKind::Nil ? "<nil>" : a.type);
    return;
  }
  switch (a.kind) {
    // MakeArg leaves null pointers and empty Errors as Nil, so %w with an empty Error ends as
    // "%!w(<nil>)".
    case ArgKind::Nil:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(a, verb);
      }
      return;
    case ArgKind::Bool:
      if (verb == 'v' || verb == 't') {
        Pad(a.v.b ? "true" : "false");
      } else {
        BadVerb(a, verb);
      }
      return;
    case ArgKind::Int:
    case ArgKind::Uint:
      PrintInt(a, verb);
      return;
    case ArgKind::Float: {
      // MakeArg widens floats to double, so the type name is what still tells a float32 apart. It
      // makes 0.1f print as "0.1" and not with the extra digits of the widened value.
      const bool f32 = std::string_view(a.type) == "float32";
      switch (verb) {
        case 'v': FmtFloat(a.v.f, 'g', -1, f32); return;
        case 'b': case 'g': case 'G': case 'x': case 'X':
          FmtFloat(a.v.f, static_cast<char>(verb), -1, f32);
          return;
        case 'f': case 'e': case 'E': case 'F':
          FmtFloat(a.v.f, static_cast<char>(verb), 6, f32);
          return;
        default: BadVerb(a, verb); return;
      }
    }
    case ArgKind::String:
      PrintString(a.s, verb, a);
      return;
    case ArgKind::Bytes:
      PrintBytes(a, verb);
      return;
    case ArgKind::Error:
      if (verb == 'w' && !erroring_) {
        // The list is null for Sprintf and Appendf, where %w just prints the text. Errorf passes
        // one and turns its entries into causes.
        if (wrapped_ != nullptr) wrapped_->push_back(*a.err);
        PadString(a.err->Text());
        return;
      }
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        PrintString(a.err->Text(), verb, a);
      } else {
        BadVerb(a, verb);
      }
      return;
    case ArgKind::Duration:
      // Text verbs show the duration as text; other verbs, such as %d, get the nanosecond count.
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        PrintString(FormatDuration(Duration(a.v.i)), verb, a);
      } else {
        PrintInt(a, verb);
      }
      return;
    case ArgKind::Text:
      PrintString(a.owned, verb, a);
      return;
    case ArgKind::List:
      out_.push_back('[');
      for (size_t i = 0; i < a.n; ++i) {
        if (i) out_.push_back(' ');
        // Each element is formatted as an argument of its own with the same verb and flags, so a
        // wrong verb is reported once per element.
        const FmtArg e = a.elem(a.list, i);
        PrintArg(e, verb);
      }
      out_.push_back(']');
      return;
    case ArgKind::Pointer:
      if (verb == 'p' || verb == 'v') {
        const bool sharp = sp_.sharp;
        // Forces the "0x" prefix whatever the format says, then restores the flag for list
        // elements that follow.
        sp_.sharp = true;
        FmtInteger(reinterpret_cast<uintptr_t>(a.v.p), 16, false, 'v', kLower);
        sp_.sharp = sharp;
      } else {
        BadVerb(a, verb);
      }
      return;
  }
}

// Reads a '*' width or precision. Values beyond a million either way, and kinds other than
// integers, are refused and leave out unchanged.
bool IntFromArg(const FmtArg& a, int& out) {
  if (a.kind == ArgKind::Int) {
    if (a.v.i > 1000000 || a.v.i < -1000000) return false;
    out = static_cast<int>(a.v.i);
    return true;
  }
  if (a.kind == ArgKind::Uint) {
    if (a.v.u > 1000000) return false;
    out = static_cast<int>(a.v.u);
    return true;
  }
  return false;
}

// Parses directives in the order flags, index, width, precision, index, verb. argNum is the next
// argument to use; it moves on after each one consumed, and "[n]" sets it directly.
void Printer::Run(std::string_view format, std::span<const FmtArg> args) {
  const size_t end = format.size();
  size_t argNum = 0;
  bool reordered = false;
  size_t i = 0;
  auto parseNum = [&](int& n) -> bool {
    if (i >= end || format[i] < '0' || format[i] > '9') return false;
    n = 0;
    while (i < end && format[i] >= '0' && format[i] <= '9') {
      if (n > 1000000) {  // absurd number: Go gives up on the rest of the format
        i = end;
        return false;
      }
      // n is at most 1000000 before this step, so the result cannot overflow an int.
      n = n * 10 + (format[i] - '0');
      ++i;
    }
    return true;
  };
  // "[n]" explicit argument index; returns false on a bad index.
  auto argIndex = [&]() -> bool {
    // Having no index is fine and leaves argNum alone.
    if (i >= end || format[i] != '[') return true;
    // Set even if the index proves bad, which also turns off the check for extra arguments at the
    // end.
    reordered = true;
    const size_t close = format.find(']', i + 1);
    if (close == std::string_view::npos) {
      i = end;
      return false;
    }
    int n = 0;
    bool ok = close > i + 1;
    for (size_t k = i + 1; k < close && ok; ++k) {
      if (format[k] < '0' || format[k] > '9' || n > 100000) ok = false;
      else n = n * 10 + (format[k] - '0');
    }
    // Moves past the bracket even on a bad index, so the verb after it can still be read and named
    // in the BADINDEX text.
    i = close + 1;
    if (!ok || n < 1 || static_cast<size_t>(n) > args.size()) return false;
    argNum = static_cast<size_t>(n - 1);
    return true;
  };
  while (i < end) {
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // '%'
    // Flags, width and precision must not carry over from the previous directive.
    sp_ = Spec{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') sp_.sharp = true;
      else if (c == '0') sp_.zero = !sp_.minus;
      else if (c == '+') sp_.plus = true;
      else if (c == '-') { sp_.minus = true; sp_.zero = false; }
      else if (c == ' ') sp_.space = true;
      else break;
    }
    bool goodIndex = argIndex();
    if (i < end && format[i] == '*') {
      ++i;
      if (argNum < args.size() && IntFromArg(args[argNum], sp_.wid)) {
        sp_.widPresent = true;
        // A negative '*' width means left alignment, so -8 pads on the right to 8.
        if (sp_.wid < 0) {
          sp_.wid = -sp_.wid;
          sp_.minus = true;
          sp_.zero = false;
        }
      } else {
        out_ += "%!(BADWIDTH)";
      }
      // The argument is used up even when it was no valid width, so the verb takes the next one.
      ++argNum;
    } else {
      sp_.widPresent = parseNum(sp_.wid);
    }
    if (i < end && format[i] == '.') {
      ++i;
      goodIndex = goodIndex && argIndex();
      if (i < end && format[i] == '*') {
        ++i;
        if (argNum < args.size() && IntFromArg(args[argNum], sp_.prec)) {
          sp_.precPresent = true;
          // A negative '*' precision counts as none given, so the verb's default applies.
          if (sp_.prec < 0) {
            sp_.prec = 0;
            sp_.precPresent = false;
          }
        } else {
          out_ += "%!(BADPREC)";
        }
        ++argNum;
      } else {
        // A point without digits means precision 0, so "%.f" of 2.7 gives "3".
        sp_.precPresent = true;
        if (!parseNum(sp_.prec)) sp_.prec = 0;
      }
    }
    goodIndex = goodIndex && argIndex();
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    const DecodedRune d = DecodeRune(format.substr(i));
    const char32_t verb = d.rune;
    i += d.width;
    // "%%" consumes no argument and ignores any width or flags.
    if (verb == '%') {
      out_.push_back('%');
    } else if (!goodIndex) {
      out_ += "%!";
      WriteVerb(verb);
      out_ += "(BADINDEX)";
    } else if (argNum >= args.size()) {
      out_ += "%!";
      WriteVerb(verb);
      out_ += "(MISSING)";
    } else {
      // %+v asks for field names, which our values do not have; the
      // plus flag itself is dropped for 'v', as Go does.
      if (verb == 'v') sp_.plus = false;
      PrintArg(args[argNum], verb);
      ++argNum;
    }
  }
  // With explicit indexes, arguments may be skipped on purpose, so leftovers are reported only
  // when none was used: "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
  if (!reordered && argNum < args.size()) {
    // Keeps the last directive's width and flags out of the leftover values.
    sp_ = Spec{};
    out_ += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out_ += ", ";
      if (args[k].kind == ArgKind::Nil) {
        out_ += "<nil>";
      } else {
        out_ += args[k].type;
        out_.push_back('=');
        erroring_ = true;
        PrintArg(args[k], 'v');
        erroring_ = false;
      }
    }
    out_.push_back(')');
  }
}

}  // namespace

// Appends to out without clearing it. Each call has its own Printer, so calls share no state of
// their own.
void Format(std::string& out, std::string_view format, std::span<const FmtArg> args,
            std::vector<Error>* wrapped) {
  Printer p(out, wrapped);
  p.Run(format, args);
}

}  // namespace rodiravo::base::detail
