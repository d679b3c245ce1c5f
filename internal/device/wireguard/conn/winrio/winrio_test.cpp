/*
 * Runs the probe and the ring accounting against FakePlatform, with no system calls for sockets or
 * queues. Failures are injected one step at a time, and LiveObjects is compared with an all-zero
 * Live to show that nothing stays open. The Initialize test depends on process-wide state that
 * cannot be reset.
 */
#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/device/wireguard/conn/winrio/fake.hpp"

namespace rodiravo::wg::conn::winrio {
namespace {

TEST(Probe, UsableOnlyWhenEveryStepWorksAndAlwaysReleases) {
  FakePlatform ok;
  EXPECT_TRUE(Probe(ok));
  EXPECT_EQ(ok.LiveObjects(), FakePlatform::Live{});

  for (const char* step : {"OpenSocket", "LoadFunctionTable", "CreateIoCompletionPort", "CreateIOCPCompletionQueue",
                           "CreateRequestQueue"}) {
    SCOPED_TRACE(step);
    for (uint32_t major : {10u, 7u}) {
      FakePlatform p;
      p.SetMajorVersion(major);
      // One injected failure is enough, since Probe stops at the first step that fails.
      p.FailNext(step);
      base::LogCapture logs;
      EXPECT_FALSE(Probe(p));
      EXPECT_EQ(p.LiveObjects(), FakePlatform::Live{});
      const auto m = logs.Messages();
      if (major >= 8) {
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0], std::string("Registered I/O is unavailable: injected failure of ") + step);
      } else {
        EXPECT_TRUE(m.empty());  // older systems never had it: nothing to say
      }
    }
  }
}

TEST(Initialize, WithoutPlatformIsUnusable) {
  // Initialize keeps its answer in function statics, so this test needs a process in which no
  // platform is installed and Initialize has not run before.
  ASSERT_EQ(GetPlatform(), nullptr);
  EXPECT_FALSE(Initialize());
  // The first answer stays, even once a platform appears.
  SetPlatform(std::make_shared<FakePlatform>());
  EXPECT_FALSE(Initialize());
  SetPlatform(nullptr);
}

TEST(RingBuffer, AccountingWrapsAndFills) {
  FakePlatform p;
  RingBuffer r;
  ASSERT_FALSE(r.Open(p));
  EXPECT_EQ(p.LiveObjects().regions, 1);
  uint8_t* first = r.Push();
  ASSERT_EQ(first, r.packets);
  r.Return(1);
  r.Return(5);  // empty ring: nothing to give back
  EXPECT_EQ(r.head, 1u);
  // Fill all 1024 slots from slot 1 around to slot 0.
  uint8_t* last = nullptr;
  // Head and tail both start at 1, so i = 0 gives offset 2048 and i = 1023 gives slot 0 again.
  for (uint32_t i = 0; i < kPacketsPerRing; ++i) {
    ASSERT_FALSE(r.isFull) << i;
    last = r.Push();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(r.Offset(last), ((i + 1) % kPacketsPerRing) * kBytesPerPacket);
  }
  EXPECT_EQ(last, r.packets);
  EXPECT_TRUE(r.isFull);
  EXPECT_EQ(r.Push(), nullptr);  // never past full
  // Freeing one slot moves head to 2; the next push moves tail to 1026, which is slot 2 as well,
  // so the ring is full again.
  r.Return(1);
  EXPECT_FALSE(r.isFull);
  EXPECT_NE(r.Push(), nullptr);
  EXPECT_TRUE(r.isFull);
  r.Close(p);
  EXPECT_EQ(r.head + r.tail, 0u);
  EXPECT_FALSE(r.isFull);
  EXPECT_EQ(p.LiveObjects(), FakePlatform::Live{});
}

TEST(RingBuffer, FailedOpenLeavesWhatCloseFrees) {
  for (const char* step : {"VirtualAlloc", "RegisterPointer", "CreateIoCompletionPort", "CreateIOCPCompletionQueue"}) {
    SCOPED_TRACE(step);
    FakePlatform p;
    p.FailNext(step);
    RingBuffer r;
    // An Error is true when it holds a failure.
    EXPECT_TRUE(r.Open(p));
    r.Close(p);
    EXPECT_EQ(p.LiveObjects(), FakePlatform::Live{});
  }
}

}  // namespace
}  // namespace rodiravo::wg::conn::winrio
