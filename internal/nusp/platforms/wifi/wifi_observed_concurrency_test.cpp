/*
 * Lets one thread overwrite an interface's entries while the test thread reads them back, 2000
 * rounds each.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/nusp/platforms/wifi/wifi_observed.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// The collection records while the sampler reads: every read is one whole list.
TEST(WiFiObservedCache, RecordsAndReadsFromTwoTasks) {
  // Declared before the thread, so the jthread is joined before the cache goes away, even when an
  // ASSERT returns early.
  observedWiFiCache c;
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // i % 5 gives 0 to 4 entries, hence the reader's limit of 4.
      c.recordObservedStations("wlan0", std::vector<AssocEntry>(i % 5, AssocEntry{.MAC = {2, 0, 0, 0, 0, 1}}));
      c.recordObservedRadio("wlan0", InterfaceInfo{.Frequency = 5180 + i % 2});
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const auto s = c.observedStations("wlan0");
    ASSERT_LE(s.size(), 4u);
    for (const auto& e : s) ASSERT_EQ(e.MAC.size(), 6u);
    if (auto r = c.observedRadio("wlan0")) {
      ASSERT_TRUE(r->Frequency == 5180 || r->Frequency == 5181);
    }
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
