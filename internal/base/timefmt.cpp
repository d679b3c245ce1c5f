/*
 * Turns durations and instants into text and back with hand-written digit code, leaving only a few
 * pieces of local time to the C library. Duration text is built right to left in a stack buffer:
 * each helper takes the write position and returns the new one. Date text is built left to right
 * by appending to a string. The parsers eat a string_view from the front and return a value, or an
 * Error that quotes the whole input. kZeroTime stands outside the normal arithmetic, so both RFC
 * 3339 directions test for it. Calls share no mutable state here.
 */
#include "internal/base/timefmt.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "internal/base/os.hpp"

namespace rodiravo::base {
namespace {

// The time package's own quoting: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  // Works on bytes, not characters, so one two-byte letter (C3 A9) comes out as two escapes,
  // \xc3\xa9.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // char may be signed: without the cast a byte such as 0xC3 would be negative and index kHex
    // out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Writes the fraction of v/10^prec (".12345") before position w, without
// trailing zeros, and the dot only when there is a fraction.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Zeros are skipped only until the first non-zero digit from the right. With v = 1500 and prec =
  // 3 the digits read are 0, 0, 5: it writes "5", then ".", and leaves v = 1 for FmtInt to print
  // as the whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v so that it ends just before w and returns the index of its first digit. Zero has its
// own branch because the loop would write nothing for it.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// 2^63, the magnitude of the most negative int64_t and one more than the largest positive one.
// ParseDuration works with magnitudes up to this and settles the sign at its end.
constexpr uint64_t kMaxU = uint64_t{1} << 63;

// Writes the last two decimal digits of v, padded with zero. v must not be negative: its
// remainders would give characters below '0'.
void Append2(std::string& o, int v) {
  o.push_back(static_cast<char>('0' + v / 10 % 10));
  o.push_back(static_cast<char>('0' + v % 10));
}

// Pads with zeros to width digits, not counting the sign: -5 at width 4 gives "-0005". A longer
// number is written whole.
void AppendInt(std::string& o, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    o.push_back('-');
    // Negating as unsigned also works for the smallest int64_t, whose magnitude has no int64_t
    // form.
    u = ~u + 1;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) o.push_back('0');
  while (n > 0) o.push_back(buf[--n]);
}

// "YYYY<sep>MM<sep>DD hh:mm:ss" of a broken-down time.
void AppendDateTime(std::string& o, const std::tm& tm, char dateSep) {
  // std::tm counts years from 1900 and months from 0.
  AppendInt(o, tm.tm_year + 1900, 4);
  o.push_back(dateSep);
  Append2(o, tm.tm_mon + 1);
  o.push_back(dateSep);
  Append2(o, tm.tm_mday);
  o.push_back(' ');
  Append2(o, tm.tm_hour);
  o.push_back(':');
  Append2(o, tm.tm_min);
  o.push_back(':');
  Append2(o, tm.tm_sec);
}

// The shared body of the four public RFC 3339 formatters: offset is in seconds east of UTC, and
// nano asks for the fraction.
std::string FormatRFC(TimePoint t, int offset, bool nano) {
  using namespace std::chrono;
  std::string o;
  o.reserve(36);
  // Must come before the arithmetic, which would print the smallest TimePoint as a date in 1677.
  // The offset is ignored for this value.
  if (t == kZeroTime) {
    o = "0001-01-01T00:00:00Z";
    return o;
  }
  // Shift to the wall clock of the offset without overflowing near the ends.
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder.
  // Borrowing a second turns it into a floor: -500000000 ns becomes second -1 with fraction
  // 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  secs += offset;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // The same floor for days: second -1 becomes day -1, second 86399 of that day.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  AppendInt(o, static_cast<int>(ymd.year()), 4);
  o.push_back('-');
  Append2(o, static_cast<int>(static_cast<unsigned>(ymd.month())));
  o.push_back('-');
  Append2(o, static_cast<int>(static_cast<unsigned>(ymd.day())));
  o.push_back('T');
  Append2(o, static_cast<int>(sod / 3600));
  o.push_back(':');
  Append2(o, static_cast<int>(sod / 60 % 60));
  o.push_back(':');
  Append2(o, static_cast<int>(sod % 60));
  if (nano && frac != 0) {
    char buf[10];
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // Trims trailing zeros, so 120000000 gives ".12". frac was not zero, so the loop stops at a
    // digit before n reaches 0.
    int n = 9;
    while (n > 0 && buf[n - 1] == '0') --n;
    o.push_back('.');
    o.append(buf, static_cast<size_t>(n));
  }
  if (offset == 0) {
    o.push_back('Z');
  } else {
    // The sign is written first and m made positive, as Append2 needs: -25200 gives m = -420, then
    // "-07:00".
    int m = offset / 60;
    if (m < 0) {
      o.push_back('-');
      m = -m;
    } else {
      o.push_back('+');
    }
    Append2(o, m / 60);
    o.push_back(':');
    Append2(o, m % 60);
  }
  return o;
}

// Includes the bounds check, so callers may probe an index past the end.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure s and out stay untouched. When not fixed, "7:04" yields 7 and leaves ":04".
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// month must be 1..12, as it indexes the table; the parser has checked it by then. 2000 and 2016
// are leap years, 1900 is not.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// Used only in error texts. The order of fields is coded step by step in ParseRFC3339, so a change
// here would not change what is accepted.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  // Filled from the end. The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  size_t w = sizeof(buf);
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;
  // Below one second a single smaller unit is used. prec is the number of decimal digits between a
  // nanosecond and that unit, which FmtFrac takes off u before FmtInt prints the rest.
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    // Keeps the byte before 's' for the unit's letter. Zero puts its digit there instead, giving
    // "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The micro sign is two bytes in UTF-8, so one more position is needed.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // FmtFrac takes u by reference and leaves whole seconds in it. For 1h + 1ns it writes
    // ".000000001" and leaves 3600, which then gives 0 seconds, 0 minutes and 1 hour.
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // A larger unit appears only when something is left for it, but the smaller ones below it are
    // written even at zero: "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Reads one optional sign, then adds up number-and-unit pairs until the text ends. Units may come
// in any order and repeat: "1s1m1s" is 62 s. d holds a magnitude; the sign is applied at the end.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero may stand without a unit. The sign is already gone, so "-0" and "+0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    // v holds the digits before the dot, f those after it, and scale is 10 to the number of digits
    // kept in f: "1.25h" gives v = 1, f = 25, scale = 100.
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // [0-9]*
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so the product cannot wrap uint64_t; the second test then
      // refuses what lies beyond 2^63.
      if (v > kMaxU / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxU) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits that no longer fit f are dropped, not refused. The loop still counts
        // them in j, so they are removed from s with the others.
        if (overflow) continue;
        if (f > (kMaxU - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxU) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // A dot needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit runs up to the next digit or dot. A sign inside the text therefore becomes part of
    // it: "1h-5m" fails on the unknown unit "h-".
    for (; k < s.size(); ++k) {
      const char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ull * 1000000000;
    else if (u == "h") unit = 3600ull * 1000000000;
    else return Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    if (v > kMaxU / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.25h" this adds 25 * (3600e9 / 100) = 900e9 ns, a quarter of an hour. The cast drops
      // what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxU) return invalid();
    }
    d += v;
    if (d > kMaxU) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  // Comes after the negative return because only a negative value may use the full 2^63:
  // "-9223372036854775808ns" parses, the same without its sign does not.
  if (d > kMaxU - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string FormatRFC3339(TimePoint t) { return FormatRFC(t, 0, false); }
std::string FormatRFC3339Nano(TimePoint t) { return FormatRFC(t, 0, true); }
std::string FormatRFC3339(TimePoint t, int offsetSeconds) { return FormatRFC(t, offsetSeconds, false); }
std::string FormatRFC3339Nano(TimePoint t, int offsetSeconds) { return FormatRFC(t, offsetSeconds, true); }

// Walks the layout "2006-01-02T15:04:05Z07:00" as Go's time.Parse does, so
// the accepted forms and the error texts are Go's.
Result<TimePoint> ParseRFC3339(std::string_view in, int* offsetSeconds) {
  const std::string head = "parsing time " + TimeQuote(in);
  auto cannot = [&](std::string_view value, std::string_view elem) {
    return Error::New(head + " as " + TimeQuote(kLayout) + ": cannot parse " + TimeQuote(value) + " as " +
                      TimeQuote(elem));
  };
  auto range = [&](std::string_view what) { return Error::New(head + ": " + std::string(what) + " out of range"); };
  // The unread rest. Each step removes what it matched, so an error can quote the text from where
  // reading stopped.
  std::string_view v = in;
  auto lit = [&](char c) { return !v.empty() && v[0] == c; };
  auto skip = [&](char c, Error& err) {
    if (!lit(c)) {
      err = cannot(v, std::string_view(&c, 1));
      return false;
    }
    v.remove_prefix(1);
    return true;
  };
  Error err;
  // 2006
  if (v.size() < 4 || !IsDigit(v, 0)) return cannot(v, "2006");
  int year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!IsDigit(v, static_cast<size_t>(i))) return cannot(v, "2006");
    year = year * 10 + (v[static_cast<size_t>(i)] - '0');
  }
  v.remove_prefix(4);
  if (!skip('-', err)) return err;
  std::string_view hold = v;
  int month = 0;
  if (!GetNum(v, true, month)) return cannot(hold, "01");
  if (month <= 0 || month > 12) return range("month");
  if (!skip('-', err)) return err;
  hold = v;
  int day = 0;
  if (!GetNum(v, true, day)) return cannot(hold, "02");
  if (!skip('T', err)) return err;
  hold = v;
  int hour = 0;
  // The one field that may have a single digit: "T5:04:05" is read as hour 5.
  if (!GetNum(v, false, hour)) return cannot(hold, "15");
  if (hour >= 24) return range("hour");
  if (!skip(':', err)) return err;
  hold = v;
  int minute = 0;
  if (!GetNum(v, true, minute)) return cannot(hold, "04");
  if (minute >= 60) return range("minute");
  if (!skip(':', err)) return err;
  hold = v;
  int sec = 0;
  if (!GetNum(v, true, sec)) return cannot(hold, "05");
  // Go refuses a leap second (":60") here too.
  if (sec >= 60) return range("second");
  int64_t nsec = 0;
  // A separator without a digit after it is left in v, and the zone step then refuses it.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    size_t n = 2;
    while (n < v.size() && IsDigit(v, n)) ++n;
    // Digits beyond nanoseconds are read and dropped, as Go does.
    int64_t scale = 100000000;
    // v[0] is the separator, so digits start at 1 and the first one counts 100000000 ns: ".12"
    // gives 120000000.
    for (size_t i = 1; i < n && i <= 9; ++i, scale /= 10) nsec += (v[i] - '0') * scale;
    v.remove_prefix(n);
  }
  // v is cut below before the zone's digits are checked, and an error must still quote the zone
  // from its start.
  hold = v;
  int offset = 0;
  if (lit('Z')) {
    v.remove_prefix(1);
  } else {
    if (v.size() < 6 || v[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    const char sign = v[0];
    v.remove_prefix(6);
    int hr = 0, mi = 0;
    if (!GetNum(hh, true, hr) || !GetNum(mm, true, mi)) return cannot(hold, "Z07:00");
    if (hr > 24) return range("time zone offset hour");
    if (mi > 60) return range("time zone offset minute");
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800.
    offset = (hr * 60 + mi) * 60;
    if (sign == '-') offset = -offset;
    else if (sign != '+') return cannot(hold, "Z07:00");
  }
  if (!v.empty()) return Error::New(head + ": extra text: " + TimeQuote(v));
  // The day waits until the end, so text left over after the zone is reported first. DaysIn(2,
  // 2015) is 28, so 2015-02-29 fails.
  if (day < 1 || day > DaysIn(month, year)) return range("day");

  using namespace std::chrono;
  const sys_days date{year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                     std::chrono::day{static_cast<unsigned>(day)}}};
  // The text shows local time, so the eastward offset is subtracted: 08:04:05-07:00 becomes
  // 15:04:05 UTC.
  const int64_t secs = static_cast<int64_t>(date.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
                       sec - offset;
  // Written before the range check below, so a call that fails there has set it too; earlier
  // errors leave it alone.
  if (offsetSeconds != nullptr) *offsetSeconds = offset;
  // Must precede the range check, which would refuse year 1. The offset is already applied, so
  // "0001-01-01T01:00:00+01:00" is the zero time as well.
  if (year == 1 && secs == -62135596800 && nsec == 0) return kZeroTime;
  // Representable nanosecond instants (about 1677-09-21 .. 2262-04-11).
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // kMaxSec is one below the whole seconds that fit, which leaves room to add nsec without
  // overflow.
  if (secs > kMaxSec || secs < -kMaxSec) return Error::New(head + ": year outside the supported range");
  return TimePoint(Duration(secs * 1000000000 + nsec));
}

std::string FormatLogTime(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  // Floors toward the past: -1 ns belongs to second -1, not 0.
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0));
  std::tm tm{};
  OsLocalTime(secs, tm);
  std::string o;
  o.reserve(19);
  AppendDateTime(o, tm, '/');
  return o;
}

std::tm UtcCalendar(std::time_t t) {
  std::tm tm{};
  OsUtcTime(t, tm);
  return tm;
}

std::tm LocalCalendar(std::time_t t) {
  std::tm tm{};
  OsLocalTime(t, tm);
  return tm;
}

std::string FormatLocalTime(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t nano = ns % 1000000000;
  if (nano < 0) {
    nano += 1000000000;
    secs -= 1;
  }
  std::tm tm{};
  OsLocalTime(static_cast<std::time_t>(secs), tm);
  std::string o;
  o.reserve(48);
  AppendDateTime(o, tm, '-');
  // Nine padded digits, then trailing zeros off: 500000000 gives ".5". nano is not zero, so
  // trimming stops before the dot.
  if (nano != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09d", static_cast<int>(nano));
    std::string frac = f;
    while (frac.back() == '0') frac.pop_back();
    o += frac;
  }
  // The offset from the broken-down fields (the Windows C library's %z
  // prints the zone's name, not its offset).
  using namespace std::chrono;
  const sys_days date{year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}}};
  // Reads the local fields as if they were UTC; their distance from the true second is the zone's
  // offset.
  const int64_t local = static_cast<int64_t>(date.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 +
                        tm.tm_min * 60 + tm.tm_sec;
  // In minutes: seven hours west is -420, printed as "-0700" from its absolute value.
  const int64_t off = (local - secs) / 60;
  const int64_t a = off < 0 ? -off : off;
  o.push_back(' ');
  o.push_back(off < 0 ? '-' : '+');
  Append2(o, static_cast<int>(a / 60));
  Append2(o, static_cast<int>(a % 60));
  char zone[64];
  // strftime returns 0 when the name is empty or does not fit; the text then ends with the offset.
  if (std::strftime(zone, sizeof zone, "%Z", &tm) > 0) {
    o.push_back(' ');
    o += zone;
  }
  return o;
}

}  // namespace rodiravo::base
