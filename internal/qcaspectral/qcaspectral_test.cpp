/*
 * Tests the device listing against a made-up directory tree, and checks that discovery and capture
 * report the unavailable error.
 */
#include "internal/qcaspectral/qcaspectral.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.hpp"

namespace rodiravo::qcaspectral {
namespace {

TEST(QCASpectral, RadioNetdevsKeepsWifiNInNumericOrder) {
  // A folder of our own: another copy of this program may run beside us.
  auto made = base::MakeTempDir("qcaspectral-");
  ASSERT_TRUE(made) << made.error().Text();
  const std::filesystem::path dir = base::FsPath(*made);
  // The destructor also runs when an ASSERT leaves the test early. The error_code overload keeps a
  // failed removal from throwing out of it.
  struct removeAfter {
    std::filesystem::path p;
    ~removeAfter() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{dir};
  // Created out of order, with near misses: no digits, a trailing letter and other prefixes.
  for (const char* n : {"wifi10", "wifi2", "ath0", "wifi", "wifi1x", "wlan0", "wifi0"}) {
    std::filesystem::create_directories(dir / n);
  }
  // The leading blank makes this a relative path whose first folder is named by a single space, so
  // opening it fails.
  auto got = RadioNetdevs(" " + dir.string());
  ASSERT_FALSE(got) << "a root with blanks is taken as it is";
  got = RadioNetdevs(dir.string());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"wifi0", "wifi2", "wifi10"}));

  auto missing = RadioNetdevs((dir / "none").string());
  EXPECT_FALSE(missing);
}

TEST(QCASpectral, NativeCaptureIsUnavailable) {
  auto d = DiscoverRadios("");
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrNativeSpectralUnavailable));
  auto c = Capture(base::Background(), Radio{}, CaptureOptions{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "qcaspectral: native QCA spectral support is not available on this platform");
}

}  // namespace
}  // namespace rodiravo::qcaspectral
