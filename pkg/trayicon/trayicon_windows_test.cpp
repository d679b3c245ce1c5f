// The notification area over the real calls: a window, the shell's notify
// icon and real popup menus (wine under an X server, or a Windows desktop).
#include "pkg/trayicon/host_windows_testing.hpp"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/eventually_testing.hpp"

namespace rodiravo::pkg::trayicon::win32 {
namespace {

using base::testing::Eventually;
using namespace testing;

// A 16-pixel ICO of one colour (BGRA), as a BMP image.
std::vector<uint8_t> solidICO(uint32_t bgra) {
  std::vector<uint8_t> b;
  auto u16 = [&](uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  const uint32_t image = 40 + 16 * 16 * 4 + 16 * 4;
  u16(0), u16(1), u16(1);                                    // ICONDIR
  b.insert(b.end(), {16, 16, 0, 0}), u16(1), u16(32), u32(image), u32(22);  // its one entry
  u32(40), u32(16), u32(32), u16(1), u16(32), u32(0), u32(16 * 16 * 4 + 16 * 4), u32(0), u32(0), u32(0), u32(0);
  for (int i = 0; i < 16 * 16; ++i) u32(bgra);
  b.insert(b.end(), 16 * 4, 0);  // the AND mask: all opaque
  return b;
}

class HostTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = noDisplay(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(HostTray, IconMenuCommandsAndQuit) {
  recorded rec;
  Tray tray(NewBackend(rec.api()));
  std::atomic<bool> ready{false}, ended{false};
  std::atomic<int> exits{0};
  std::thread run([&] {
    EXPECT_FALSE(tray.Run([&] { ready = true; }, [&] { ++exits; }));
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return ready.load(); }));
  HWND hwnd = ::FindWindowW(L"SystrayClass", nullptr);
  ASSERT_NE(hwnd, nullptr);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  EXPECT_EQ(pid, ::GetCurrentProcessId());
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.notify.size(), 1u) << (rec.errors.empty() ? "" : rec.errors.front());
    EXPECT_EQ(rec.notify[0].first, NIM_ADD);
  }
  ASSERT_NE(rec.root, nullptr);

  // The menu: order of creation, checks, disabled rows, a separator, a
  // submenu, a hidden row put back in its place.
  MenuItem* connect = tray.AddMenuItem("Connect", "");
  MenuItem* share = tray.AddMenuItemCheckbox("Share this device's local network", "", true);
  tray.AddSeparator();
  MenuItem* exitMenu = tray.AddMenuItem("Exit node", "");
  MenuItem* none = exitMenu->AddSubMenuItemCheckbox("None", "", true);
  MenuItem* other = exitMenu->AddSubMenuItem("exit-1 · 10.7.0.9", "");
  MenuItem* quit = tray.AddMenuItem("Quit", "");
  share->Disable();
  other->Disable();
  connect->Hide();
  EXPECT_EQ(ids(rec.root), (std::vector<uint32_t>{2, 3, 4, quit->ID()}));
  connect->Show();
  connect->SetTitle("Disconnect · ünïcode");
  std::vector<menuRow> r = rows(rec.root);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].title, "Disconnect · ünïcode");
  EXPECT_TRUE(r[1].checked);
  EXPECT_TRUE(r[1].disabled);
  EXPECT_TRUE(r[2].separator);
  ASSERT_NE(r[3].submenu, nullptr);
  std::vector<menuRow> sub = rows(r[3].submenu);
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0].id, none->ID());
  EXPECT_TRUE(sub[0].checked);
  EXPECT_EQ(sub[1].title, "exit-1 · 10.7.0.9");
  EXPECT_TRUE(sub[1].disabled);
  EXPECT_EQ(r[4].title, "Quit");

  // A command posted to the window reaches the item's queue.
  std::atomic<bool> clicked{false};
  std::thread waiter([&] { clicked = quit->ClickedCh().Wait(base::Background()); });
  EXPECT_TRUE(Eventually([&] {
    ::PostMessageW(hwnd, WM_COMMAND, quit->ID(), 0);
    return clicked.load();
  }));
  waiter.join();

  // The shell's right click (version 4: the event in the low word) opens
  // the menu; a keep-open row opens it again after its click.
  ::PostMessageW(hwnd, kSystrayMessage, 0, MAKELPARAM(WM_RBUTTONUP, 100));
  EXPECT_TRUE(Eventually(menuOpen));
  ::PostMessageW(hwnd, WM_CANCELMODE, 0, 0);
  EXPECT_TRUE(Eventually([] { return !menuOpen(); }));
  share->Enable();
  share->KeepMenuOpen();
  ::PostMessageW(hwnd, WM_COMMAND, share->ID(), 0);
  EXPECT_TRUE(Eventually(menuOpen));
  ::PostMessageW(hwnd, WM_CANCELMODE, 0, 0);
  EXPECT_TRUE(Eventually([] { return !menuOpen(); }));

  // Icons and the tooltip: each picture loaded once, the shell told each time.
  const std::vector<uint8_t> green = solidICO(0xff20c040), grey = solidICO(0xff808080);
  tray.SetIcon(green);
  auto [op, nid] = rec.last();
  EXPECT_EQ(op, NIM_MODIFY);
  EXPECT_TRUE(nid.flags & NIF_ICON);
  ICONINFO info{};
  ASSERT_TRUE(::GetIconInfo(reinterpret_cast<HICON>(nid.icon), &info));
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  const Handle first = nid.icon;
  tray.SetIcon(grey);
  tray.SetIcon(green);
  EXPECT_EQ(rec.last().second.icon, first);
  EXPECT_EQ(rec.loads, 2);
  EXPECT_FALSE(tray.SetTooltip("Norvale · Connected · " + std::string(200, 'x')));
  std::tie(op, nid) = rec.last();
  EXPECT_EQ(op, NIM_MODIFY);
  EXPECT_TRUE(nid.flags & NIF_TIP);
  EXPECT_EQ(nid.tip.size(), 127u);
  other->SetIcon(grey);  // a bitmap beside a menu row
  {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_BITMAP;
    ASSERT_TRUE(::GetMenuItemInfoW(r[3].submenu, other->ID(), FALSE, &mi));
    EXPECT_NE(mi.hbmpItem, nullptr);
  }

  // The taskbar restarts and has lost the icon: it is added again with its
  // picture and tooltip.
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof gone;
  gone.hWnd = hwnd;
  gone.uID = 100;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &gone));
  ::PostMessageW(hwnd, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(rec.mu);
    return rec.notify.back().first == NIM_ADD || !rec.errors.empty();
  }));
  std::tie(op, nid) = rec.last();
  EXPECT_EQ(op, NIM_ADD);
  EXPECT_EQ(nid.icon, first);
  EXPECT_EQ(nid.tip.size(), 127u);

  // Quit from another thread: icon deleted, window and class gone, Run returns.
  tray.Quit();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  run.join();
  EXPECT_EQ(rec.last().first, NIM_DELETE);
  EXPECT_FALSE(::IsWindow(hwnd));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  EXPECT_FALSE(::GetClassInfoExW(::GetModuleHandleW(nullptr), L"SystrayClass", &wc));
  EXPECT_EQ(exits.load(), 1);
  std::lock_guard lk(rec.mu);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
}

}  // namespace
}  // namespace rodiravo::pkg::trayicon::win32
