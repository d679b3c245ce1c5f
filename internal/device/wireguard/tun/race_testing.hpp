// Close racing a device's readers and writers, for the TUN tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/eventually_testing.hpp"
#include "internal/device/wireguard/tun/native.hpp"

namespace rodiravo::wg::tun::testing {

// Readers and writers hammer the device while it closes; every call ends,
// and ends with success or the closed error.
inline void raceClose(const std::shared_ptr<Device>& dev, const std::function<void()>& feed) {
  std::atomic<bool> stop{false};
  std::atomic<int> badErrors{0}, writes{0};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> v[1] = {buf};
    int sizes[1];
    for (;;) {
      auto r = dev->Read(v, sizes, 16);
      if (!r) {
        if (!base::Is(r.error(), ErrFileClosed())) badErrors++;
        return;
      }
    }
  });
  for (int w = 0; w < 3; ++w) {
    ts.emplace_back([&] {
      std::vector<uint8_t> pkt(60, 0);
      pkt[16] = 0x45;
      std::span<uint8_t> v[1] = {pkt};
      while (!stop.load()) {
        auto r = dev->Write(v, 16);
        if (!r) {
          if (!base::Is(r.error(), ErrFileClosed())) badErrors++;
          return;
        }
        ++writes;
        // A write never blocks: on one core the others run only once a
        // writer gives way.
        std::this_thread::yield();
      }
    });
  }
  ts.emplace_back([&] {
    while (!stop.load()) {
      if (feed) feed();
      std::this_thread::yield();
    }
  });
  // The close comes while the writers write.
  EXPECT_TRUE(base::testing::Eventually([&] { return writes >= 3 || badErrors > 0; }));
  std::thread c1([&] { (void)dev->Close(); });
  std::thread c2([&] { (void)dev->Close(); });
  c1.join();
  c2.join();
  stop.store(true);
  for (auto& t : ts) t.join();
  EXPECT_EQ(badErrors.load(), 0);
  EXPECT_TRUE(dev->Events().Closed());
}

}  // namespace rodiravo::wg::tun::testing
