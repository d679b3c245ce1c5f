/*
 * Runs the Wintun device against FakeWintun, which scripts the driver's answers and records what
 * the device asked of it. The tests go from creation and its failures through reads, writes and
 * Close to the rate measurement and the spinning it controls. Where a reader must be blocked
 * first, the test starts it on another thread and calls WaitForWaiter before it pushes a packet or
 * closes the device.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/tun/fake_wintun.hpp"
#include "internal/device/wireguard/tun/wintun.hpp"

namespace rodiravo::wg::tun {
namespace {

using namespace std::chrono_literals;
using testing::FakeWintun;

std::shared_ptr<NativeTun> mustCreate(const std::shared_ptr<FakeWintun>& api, int mtu = 1420,
                                      NativeTun::Nanotime now = nullptr) {
  auto t = CreateWintunTUN(api, "norvale0", std::nullopt, mtu, std::move(now));
  // The text after << is evaluated only on failure, so t.error() is not touched when creation
  // succeeded.
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : nullptr;
}

TEST(NativeTun, CreatesAdapterAndSession) {
  // 0 and -3 fall back to the default of 1420; values above 0 are kept, even 9000.
  for (auto [mtu, want] : {std::pair{0, 1420}, {-3, 1420}, {1280, 1280}, {9000, 9000}}) {
    auto api = std::make_shared<FakeWintun>();
    GUID g;
    g.bytes[0] = 0xab;
    auto t = CreateWintunTUN(api, "norvale0", g, mtu);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*(*t)->MTU(), want);
    EXPECT_EQ(*(*t)->Name(), "norvale0");
    EXPECT_EQ((*t)->BatchSize(), 1);
    EXPECT_EQ(api->gotName, "norvale0");
    EXPECT_EQ(api->gotType, "WireGuard");
    ASSERT_TRUE(api->gotGUID);
    EXPECT_EQ(api->gotGUID->bytes[0], 0xab);
    EXPECT_EQ(api->gotCapacity, 0x800000u);
  }
}

TEST(NativeTun, CreationFailures) {
  // The second cause spells the name "WinTun", so the hint must be found whatever the case. The
  // third does not name the library and gets no hint.
  const std::pair<std::string, std::string> cases[] = {
      {"unable to load library: The specified module could not be found. (wintun.dll)",
       "Error creating interface: unable to load library: The specified module could not be found. (wintun.dll) "
       "(wintun.dll must be next to rodiravo.exe; reinstall with install.ps1)"},
      {"Error creating WinTun adapter",
       "Error creating interface: Error creating WinTun adapter (wintun.dll must be next to rodiravo.exe; reinstall "
       "with install.ps1)"},
      {"Access is denied.", "Error creating interface: Access is denied."},
  };
  for (const auto& [cause, want] : cases) {
    auto api = std::make_shared<FakeWintun>();
    api->createErr = base::Error::New(cause);
    auto t = CreateWintunTUN(api, "norvale0", std::nullopt, 0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), want);
    // The added text must wrap the cause, not replace it, so that callers can still test for the
    // original error.
    EXPECT_TRUE(base::Is(t.error(), api->createErr));
    // No adapter was created, so there is nothing to close.
    EXPECT_TRUE(api->teardown.empty());
  }
  auto api = std::make_shared<FakeWintun>();
  api->startErr = base::Error::New("Not enough memory resources are available to process this command.");
  auto t = CreateWintunTUN(api, "norvale0", std::nullopt, 0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(),
            "Error starting session: Not enough memory resources are available to process this command.");
  // The adapter exists by the time the session fails, so it is closed exactly once, although the
  // half-built device's destructor also calls Close. No EndSession, as no session began.
  EXPECT_EQ(api->teardown, std::vector<std::string>{"CloseAdapter"});
}

TEST(NativeTun, ReadCopiesAtOffsetAndCutsLongPackets) {
  auto api = std::make_shared<FakeWintun>();
  auto t = mustCreate(api);
  std::vector<uint8_t> p1(100), p2(300, 7);
  for (size_t i = 0; i < p1.size(); ++i) p1[i] = static_cast<uint8_t>(i);
  api->Push(p1);
  api->Push(p2);
  // 216 bytes less the offset of 16 leave room for 200: p1 fits whole, p2 loses 100 of its 300
  // bytes. The 0xee fill shows whether the bytes before the offset stay untouched.
  std::vector<uint8_t> buf(216, 0xee);
  std::span<uint8_t> views[1] = {buf};
  int sizes[1] = {0};
  auto n = t->Read(views, sizes, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(sizes[0], 100);
  EXPECT_EQ(buf[15], 0xee);
  EXPECT_TRUE(std::equal(p1.begin(), p1.end(), buf.begin() + 16));
  n = t->Read(views, sizes, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(sizes[0], 200);  // cut to the room after the offset
  EXPECT_EQ(buf.back(), 7);
  EXPECT_EQ(api->released, 2);
  // The first update may close the period that began at time 0 and reset the count, so the bytes
  // can show in either field.
  EXPECT_GT(t->Rate().nextByteCount.load() + t->Rate().current.load(), 0u);
}

TEST(NativeTun, ReadErrors) {
  // The first two codes have their own branches in Read; 1167 stands for the rest, which take
  // their text from ErrnoError.
  const std::pair<uint32_t, std::string> cases[] = {
      {wintun::kHandleEOF, "file already closed"},
      {wintun::kInvalidData, "Send ring corrupt"},
      {1167, "Read failed: errno 1167"},
  };
  for (const auto& [code, want] : cases) {
    auto api = std::make_shared<FakeWintun>();
    auto t = mustCreate(api);
    api->receiveCodes.push_back(code);
    std::vector<uint8_t> buf(64);
    std::span<uint8_t> views[1] = {buf};
    int sizes[1];
    auto n = t->Read(views, sizes, 0);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), want);
  }
}

TEST(NativeTun, ReadWaitsOnEventUntilPacket) {
  auto api = std::make_shared<FakeWintun>();
  auto t = mustCreate(api);
  // The lambda holds its own reference to t, so the device outlives the read.
  auto r = std::async(std::launch::async, [t] {
    std::vector<uint8_t> buf(64);
    std::span<uint8_t> views[1] = {buf};
    int sizes[1] = {0};
    auto n = t->Read(views, sizes, 0);
    return n ? sizes[0] : -1;
  });
  // Without this the packet could be queued before the first poll, and the read would succeed
  // without ever waiting on the event.
  ASSERT_TRUE(api->WaitForWaiter(1));
  api->Push({1, 2, 3});
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.get(), 3);
}

TEST(NativeTun, WriteDropsOnFullRingAndStopsOnErrors) {
  auto api = std::make_shared<FakeWintun>();
  auto t = mustCreate(api);
  // Room for two packets, so the third meets a full ring.
  api->sendRoom = 2;
  // The two leading zeros of each packet are the space before offset 2 and must not reach the
  // driver.
  std::vector<std::vector<uint8_t>> pk = {{0, 0, 1, 2}, {0, 0, 3}, {0, 0, 4, 5, 6}};
  std::vector<std::span<uint8_t>> views(pk.begin(), pk.end());
  auto n = t->Write(views, 2);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);  // the dropped third packet counts as handled
  EXPECT_EQ(api->sent, (std::vector<std::vector<uint8_t>>{{1, 2}, {3}}));

  for (auto [code, want] : {std::pair<uint32_t, std::string>{wintun::kHandleEOF, "file already closed"},
                            {87, "Write failed: errno 87"}}) {
    // With this code the first allocation fails, and Write returns the error instead of going on
    // to the next packet as it does for a full ring.
    api->allocCode = code;
    auto w = t->Write(views, 2);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), want);
  }
}

TEST(NativeTun, CloseOnceWakesReaderAndTearsDown) {
  auto api = std::make_shared<FakeWintun>();
  auto t = mustCreate(api);
  auto r = std::async(std::launch::async, [t] {
    std::vector<uint8_t> buf(64);
    std::span<uint8_t> views[1] = {buf};
    int sizes[1];
    auto n = t->Read(views, sizes, 0);
    return n ? std::string("read") : n.error().Text();
  });
  ASSERT_TRUE(api->WaitForWaiter(1));
  // Close returns only after the blocked reader has left Read, so it hangs here if the event does
  // not wake that reader.
  EXPECT_FALSE(t->Close());
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.get(), "file already closed");
  EXPECT_FALSE(t->Close());
  // Still one entry for each step after two calls to Close, and the session goes before the
  // adapter.
  EXPECT_EQ(api->teardown, (std::vector<std::string>{"EndSession", "CloseAdapter"}));
  EXPECT_TRUE(t->Events().Closed());
  std::vector<uint8_t> p(20);
  std::span<uint8_t> views[1] = {p};
  int sizes[1];
  // These calls stop at the closed flag and never reach the ended session.
  EXPECT_TRUE(base::Is(t->Read(views, sizes, 0).error(), ErrFileClosed()));
  EXPECT_TRUE(base::Is(t->Write(views, 0).error(), ErrFileClosed()));
}

TEST(RateJuggler, MeasuresOverPeriods) {
  rateJuggler r;
  r.update(10, 1'000'000'000);  // first packet closes the empty period at once
  EXPECT_EQ(r.nextStartTime.load(), 1'000'000'000);
  EXPECT_EQ(r.nextByteCount.load(), 0u);
  r.update(50'000'000, 1'200'000'000);
  EXPECT_EQ(r.nextByteCount.load(), 50'000'000u);  // period still open
  // Exactly 500 ms after the period began, which is enough to close it: 100,000,000 bytes * 1e9 /
  // 500,000,000 ns = 200,000,000 bytes/s.
  r.update(50'000'000, 1'500'000'000);
  EXPECT_EQ(r.current.load(), 200'000'000u);  // 100 MB over 0.5 s
  EXPECT_EQ(r.nextByteCount.load(), 0u);
  EXPECT_EQ(r.nextStartTime.load(), 1'500'000'000);
}

// With a fresh rate above the threshold the reader polls the ring for up to
// 12.5 us before it waits on the event; otherwise it waits after one poll.
TEST(NativeTun, SpinsOnlyWhileTrafficIsHeavy) {
  for (bool heavy : {false, true}) {
    SCOPED_TRACE(heavy);
    auto api = std::make_shared<FakeWintun>();
    auto clock = std::make_shared<std::atomic<int64_t>>(10'000'000'000);
    // Each look at the clock moves it on by 1 us, so the number of polls does not depend on the
    // machine's speed.
    auto t = mustCreate(api, 1420, [clock] { return clock->fetch_add(1000); });
    auto& rate = const_cast<rateJuggler&>(t->Rate());
    // The threshold itself counts as heavy; one byte per second less does not.
    rate.current.store(heavy ? kSpinloopRateThreshold : kSpinloopRateThreshold - 1);
    // The period starts at the reader's first clock value, so the planted rate counts as fresh.
    rate.nextStartTime.store(clock->load());
    auto r = std::async(std::launch::async, [t] {
      std::vector<uint8_t> buf(64);
      std::span<uint8_t> views[1] = {buf};
      int sizes[1];
      return t->Read(views, sizes, 0).has_value();
    });
    ASSERT_TRUE(api->WaitForWaiter(1));
    {
      std::lock_guard l(api->mu);
      if (heavy) {
        // After poll k the clock shows k us since the start, so the 12.5 us are over at the 13th
        // poll; the bounds leave a little slack around that.
        EXPECT_GE(api->polls, 10);
        EXPECT_LE(api->polls, 14);
      } else {
        EXPECT_EQ(api->polls, 1);
      }
    }
    // Lets the waiting reader finish, so that r.get() returns.
    api->Push({1});
    EXPECT_TRUE(r.get());
  }
}

}  // namespace
}  // namespace rodiravo::wg::tun
