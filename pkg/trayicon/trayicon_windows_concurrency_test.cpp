// The tray over the real window, menu and notify-icon calls (wine's under
// Xvfb in CI): the icon is added, changed and deleted, the menu built, and a
// click on an entry reaches its item through the window's queue.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/log.hpp"
#include "pkg/trayicon/trayicon.hpp"

namespace rodiravo::pkg::trayicon {
namespace {

using base::testing::Eventually;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A 16×16 icon of 32-bit pixels, one colour.
std::vector<uint8_t> solidIcon(uint32_t bgra) {
  std::vector<uint8_t> b;
  const uint32_t pixels = 16 * 16 * 4, mask = 16 * 4, image = 40 + pixels + mask;
  put16(b, 0), put16(b, 1), put16(b, 1);                            // ICONDIR
  b.push_back(16), b.push_back(16), b.push_back(0), b.push_back(0);  // ICONDIRENTRY
  put16(b, 1), put16(b, 32), put32(b, image), put32(b, 22);
  put32(b, 40), put32(b, 16), put32(b, 32), put16(b, 1), put16(b, 32);  // BITMAPINFOHEADER, height doubled
  for (int i = 0; i < 6; ++i) put32(b, 0);
  for (int i = 0; i < 16 * 16; ++i) put32(b, bgra);
  b.resize(b.size() + mask, 0);
  return b;
}

TEST(TrayWindows, IconMenuAndClicksOverTheRealWindow) {
  auto backend = NewPlatformBackend();
  ASSERT_TRUE(backend) << backend.error().Text();
  Tray tray(std::move(*backend));
  base::LogCapture log;
  std::atomic<bool> ready{false}, done{false};
  std::atomic<int> exits{0};
  base::Error runErr;
  std::thread loop([&] {
    runErr = tray.Run([&] { ready = true; }, [&] { ++exits; });
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return ready.load() || done.load(); }));
  if (done && runErr) {
    loop.join();
    if (base::Getenv("DISPLAY").empty()) GTEST_SKIP() << "no display, so no window (run under Xvfb): " << runErr.Text();
    FAIL() << runErr.Text();
  }

  MenuItem* connect = tray.AddMenuItem("Connect", "Bring the tunnel up");
  MenuItem* more = tray.AddMenuItem("More", "");
  MenuItem* child = more->AddSubMenuItemCheckbox("Exit node", "", true);
  tray.AddSeparator();
  connect->SetIcon(solidIcon(0xff2080ff));
  tray.SetIcon(solidIcon(0xff20c040));
  EXPECT_FALSE(tray.SetTooltip("rodiravo: connected"));
  child->Uncheck();
  connect->Hide();
  connect->Show();

  HWND window = ::FindWindowW(L"SystrayClass", nullptr);
  ASSERT_NE(window, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> clicked{false};
  std::thread waiter([&, ctx = ctx] { clicked = child->ClickedCh().Wait(ctx); });
  // A click offered before the waiter waits is dropped: offered until taken.
  EXPECT_TRUE(Eventually([&] {
    ::PostMessageW(window, WM_COMMAND, child->ID(), 0);
    return clicked.load();
  }));
  cancel();
  waiter.join();

  // The log-on ends: asked first (the default answer lets it end), then the
  // exit function runs before the message returns; the loop goes on.
  EXPECT_NE(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 0);
  EXPECT_EQ(exits.load(), 0);
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(exits.load(), 1);
  EXPECT_FALSE(done.load());

  tray.Quit();
  loop.join();
  EXPECT_FALSE(runErr) << runErr.Text();
  EXPECT_EQ(exits.load(), 2);
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("Unable to"), std::string::npos) << m;
}

}  // namespace
}  // namespace rodiravo::pkg::trayicon
