#include "internal/device/wireguard/tai64n/tai64n.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace rodiravo::wg::tai64n {
namespace {

using namespace std::chrono;

TEST(Tai64n, LayoutWhiteningAndOrder) {
  const auto t = system_clock::time_point(seconds(1) + nanoseconds(0x1234567));
  const Timestamp ts = Stamp(t);
  const std::array<uint8_t, 12> want = {0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0x01, 0, 0, 0};
  EXPECT_EQ(ts.bytes, want);  // 2^62 + 10 + 1 s; 0x1234567 ns rounded down to 0x1000000
  // Within one 2^24 ns step the stamps are equal, so not After.
  EXPECT_FALSE(Stamp(t + nanoseconds(100)).After(ts));
  EXPECT_TRUE(Stamp(t + nanoseconds(0x1000000)).After(ts));
  EXPECT_TRUE(Stamp(t + seconds(1)).After(Stamp(t + nanoseconds(0x1000000))));
  EXPECT_FALSE(ts.After(ts));
}

// The local text names the same instant on any zone: its fields less its
// offset give the stamp's UTC seconds back.
TEST(Tai64n, StringIsLocalTimeWithItsOffset) {
  for (const auto& [t, frac] : {std::pair{system_clock::time_point(seconds(1700000000) + nanoseconds(0x1000000)),
                                          std::string(".016777216")},
                                std::pair{system_clock::time_point(seconds(1000000000)), std::string()}}) {
    const std::string s = Stamp(t).String();
    int y, mo, d, h, mi, sec;
    ASSERT_EQ(std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec), 6) << s;
    const size_t sp = s.find(' ', 11);
    ASSERT_NE(sp, std::string::npos) << s;
    EXPECT_EQ(s.substr(19, sp - 19), frac) << s;
    ASSERT_GE(s.size(), sp + 6) << s;
    const char sign = s[sp + 1];
    ASSERT_TRUE(sign == '+' || sign == '-') << s;
    const int off = (std::stoi(s.substr(sp + 2, 2)) * 60 + std::stoi(s.substr(sp + 4, 2))) * (sign == '-' ? -1 : 1);
    const auto days = sys_days(year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))));
    const int64_t local = days.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + sec;
    EXPECT_EQ(local - off * 60, duration_cast<seconds>(t.time_since_epoch()).count()) << s;
  }
}

}  // namespace
}  // namespace rodiravo::wg::tai64n
