// The tray client over the real notification area (wine under an X server,
// or a Windows desktop): its menu in a real popup menu, its drawn icons
// loaded by the system, Quit clicked through the window.
#include "pkg/trayicon/host_windows_testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "pkg/runner/tray.hpp"
#include "pkg/runner/tray_fakes_test.hpp"

namespace rodiravo::pkg::runner {
namespace {

using base::testing::Eventually;
namespace host = trayicon::win32::testing;

const host::menuRow* row(const std::vector<host::menuRow>& rows, const std::string& title) {
  for (const host::menuRow& r : rows)
    if (r.title == title) return &r;
  return nullptr;
}

// connect runs the tray in its own process only where one can be shown: a
// console's window station is the interactive one (a service's is not).
TEST(TrayClientHost, AConsoleProcessIsInTheDesktopSession) { EXPECT_TRUE(DesktopSession()); }

TEST(TrayClientHost, MenuIconsAndQuitOverTheRealCalls) {
  if (std::string why = host::noDisplay(); !why.empty()) GTEST_SKIP() << why;
  fakeDaemon d;
  d.SetStatus(R"({"running":true,"device_running":true,"ips":["10.7.0.2/32"],"version":"v1","peers":[]})");
  host::recorded rec;
  trayicon::Tray tray(trayicon::win32::NewBackend(rec.api()));
  std::atomic<int> stops{0};
  std::atomic<bool> ended{false};
  TrayOptions o;
  o.tray = &tray;
  o.baseURL = [&] { return d.Base(); };
  o.openURL = [](const std::string&) { return base::Error{}; };
  o.buildVersion = "v1";
  o.period = 200ms;
  std::thread run([&] {
    EXPECT_FALSE(RunSystray(base::Background(), [&] { ++stops; }, o));
    ended = true;
  });

  // The connected view, drawn into the real menu; its icon a picture the
  // system loaded from the PNG inside the ICO.
  ASSERT_TRUE(Eventually([&] {
    auto rows = host::rows(rec.root);
    return row(rows, "● Connected") != nullptr && row(rows, "IP: 10.7.0.2") != nullptr;
  }));
  ASSERT_TRUE(Eventually([&] { return rec.last().second.tip == u"Norvale: connected"; }));
  EXPECT_TRUE(rec.last().second.flags & trayicon::win32::NIF_ICON);
  EXPECT_NE(rec.last().second.icon, 0u);
  const trayicon::win32::Handle connected = rec.last().second.icon;

  // The daemon goes away: another picture.
  d.SetStatus("not json");
  ASSERT_TRUE(Eventually([&] { return row(host::rows(rec.root), "○ Daemon not running") != nullptr; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(rec.mu);
    return rec.loads == 2;
  }));
  EXPECT_NE(rec.last().second.icon, connected);

  // Quit, clicked through the window: the loop ends, the icon goes.
  const host::menuRow* quit = row(host::rows(rec.root), "Quit");
  ASSERT_NE(quit, nullptr);
  HWND hwnd = ::FindWindowW(L"SystrayClass", nullptr);
  ASSERT_NE(hwnd, nullptr);
  const uint32_t id = quit->id;
  EXPECT_TRUE(Eventually([&] {
    ::PostMessageW(hwnd, WM_COMMAND, id, 0);
    return ended.load();
  }));
  run.join();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(rec.last().first, trayicon::win32::NIM_DELETE);
  std::lock_guard lk(rec.mu);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
}

}  // namespace
}  // namespace rodiravo::pkg::runner
