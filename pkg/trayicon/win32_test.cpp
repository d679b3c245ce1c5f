#include "pkg/trayicon/win32.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::pkg::trayicon::win32 {
namespace {

using base::testing::Eventually;

// Windows as the backend sees it: menus as id lists, the notify icon, a
// message queue for the one window, a temporary folder.
struct fakeWindows {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  WindowProc proc;  // set while the window exists
  bool quit = false;
  std::map<Handle, std::vector<MenuEntry>> menus;
  Handle next = 10;
  std::vector<std::pair<int, NotifyIcon>> notify;
  int loads = 0, tracks = 0, quitPosts = 0, closes = 0;
  std::vector<uint32_t> failInsert;  // ids whose insertion fails
  std::string dir;

  fakeWindows() {
    auto made = base::MakeTempDir("rodiravo-win-");
    if (made) dir = *made;
  }
  ~fakeWindows() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // PostMessage: lost while there is no window, as Windows drops it.
  void post(Message m) {
    std::lock_guard lk(mu);
    if (!proc) return;
    if (m.msg == WM_CLOSE) ++closes;
    queue.push_back(m);
    cv.notify_all();
  }
  std::vector<uint32_t> ids(Handle menu) {
    std::lock_guard lk(mu);
    std::vector<uint32_t> out;
    for (auto& e : menus[menu]) out.push_back(e.id);
    return out;
  }
  API api() {
    API a;
    a.RegisterWindowMessage = [](const std::string&) { return 49300u; };
    a.CreateWindow = [this](WindowProc p) {
      std::lock_guard lk(mu);
      proc = std::move(p);
      return base::Error{};
    };
    // WM_DESTROY is sent, not posted: it is handled before DestroyWindow returns.
    a.DestroyWindow = [this] {
      WindowProc p;
      {
        std::lock_guard lk(mu);
        p.swap(proc);
      }
      if (p) p({WM_DESTROY, 0, 0});
    };
    a.ShellNotifyIcon = [this](int op, const NotifyIcon& n) {
      std::lock_guard lk(mu);
      notify.emplace_back(op, n);
      return base::Error{};
    };
    auto make = [this]() -> base::Result<Handle> {
      std::lock_guard lk(mu);
      menus[next];
      return next++;
    };
    a.CreatePopupMenu = make;
    a.CreateMenu = make;
    a.InsertMenuItem = [this](Handle m, uint32_t pos, const MenuEntry& e) -> base::Error {
      std::lock_guard lk(mu);
      if (std::count(failInsert.begin(), failInsert.end(), e.id)) return base::Error::New("insert failed");
      auto& v = menus[m];
      if (pos > v.size()) return base::Error::New("bad position");
      v.insert(v.begin() + pos, e);
      return {};
    };
    a.SetMenuItemInfo = [this](Handle m, uint32_t id, const MenuEntry& e) -> base::Error {
      std::lock_guard lk(mu);
      for (auto& x : menus[m])
        if (x.id == id) {
          x = e;
          return {};
        }
      return base::Error::New("no such item");
    };
    a.RemoveMenu = [this](Handle m, uint32_t id) -> base::Error {
      std::lock_guard lk(mu);
      auto& v = menus[m];
      for (auto it = v.begin(); it != v.end(); ++it)
        if (it->id == id) {
          v.erase(it);
          return {};
        }
      return base::Error::New("no such item");
    };
    a.PostMessage = [this](const Message& m) { post(m); };
    a.PostQuitMessage = [this] {
      std::lock_guard lk(mu);
      quit = true;
      cv.notify_all();
    };
    a.GetMessage = [this]() -> base::Result<bool> {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !queue.empty() || quit; });
      if (queue.empty()) return false;
      Message m = queue.front();
      queue.pop_front();
      WindowProc p = proc;
      lk.unlock();
      if (p) p(m);
      return true;
    };
    a.GetCursorPos = [] { return std::pair<int32_t, int32_t>{5, 7}; };
    a.TrackPopupMenu = [this](Handle, int32_t, int32_t) {
      std::lock_guard lk(mu);
      ++tracks;
    };
    a.LoadImageFromFile = [this](const std::string&) -> base::Result<Handle> {
      std::lock_guard lk(mu);
      ++loads;
      return Handle{777};
    };
    a.IconToBitmap = [](Handle) -> base::Result<Handle> { return Handle{888}; };
    a.TempDir = [this] { return dir; };
    return a;
  }
};

TEST(Win32Tray, MenuOrderIconsTooltipAndLoop) {
  fakeWindows w;
  Tray tray(NewBackend(w.api()));
  std::atomic<int> exits{0};
  std::atomic<bool> ready{false};
  std::thread run([&] { (void)tray.Run([&] { ready = true; }, [&] { ++exits; }); });
  ASSERT_TRUE(Eventually([&] { return ready.load(); }));
  const Handle root = 10;

  MenuItem* a = tray.AddMenuItem("A", "");
  MenuItem* b = tray.AddMenuItem("B", "");
  {
    std::lock_guard lk(w.mu);
    w.failInsert = {3};
  }
  tray.AddSeparator();  // id 3 fails: later items still land in order
  {
    std::lock_guard lk(w.mu);
    w.failInsert.clear();
  }
  MenuItem* c = tray.AddMenuItem("C", "");
  EXPECT_EQ(w.ids(root), (std::vector<uint32_t>{1, 2, 4}));
  b->Hide();
  b->Hide();
  EXPECT_EQ(w.ids(root), (std::vector<uint32_t>{1, 4}));
  b->SetTitle("B2");  // stays hidden
  EXPECT_EQ(w.ids(root), (std::vector<uint32_t>{1, 4}));
  b->Show();
  EXPECT_EQ(w.ids(root), (std::vector<uint32_t>{1, 2, 4}));

  // Submenus: the first child makes one; it survives hide and show.
  MenuItem* sub = c->AddSubMenuItem("C1", "");
  Handle cm = 0;
  {
    std::lock_guard lk(w.mu);
    cm = w.menus[root][2].submenu;
  }
  ASSERT_NE(cm, 0u);
  EXPECT_EQ(w.ids(cm), std::vector<uint32_t>{sub->ID()});
  c->Hide();
  c->Show();
  {
    std::lock_guard lk(w.mu);
    EXPECT_EQ(w.menus[root][2].submenu, cm);
  }

  // A NUL in a title: logged, not added.
  tray.AddMenuItem(std::string("bad\0title", 9), "");
  EXPECT_EQ(w.ids(root).size(), 3u);

  // One icon file per picture, loaded once.
  std::vector<uint8_t> ico = {0, 0, 1, 0, 9, 9};
  tray.SetIcon(ico);
  tray.SetIcon(ico);
  EXPECT_EQ(w.loads, 1);
  EXPECT_TRUE(std::filesystem::exists(iconFileName(w.dir, ico)));
  EXPECT_EQ(iconFileName("/t", {}), "/t/systray_temp_icon_d41d8cd98f00b204e9800998ecf8427e");

  // The tooltip is cut to 127 units.
  EXPECT_FALSE(tray.SetTooltip(std::string(200, 'x')));
  {
    std::lock_guard lk(w.mu);
    EXPECT_EQ(w.notify.back().second.tip.size(), 127u);
    EXPECT_TRUE(w.notify.back().second.flags & NIF_TIP);
  }
  EXPECT_TRUE(tray.SetTooltip(std::string("a\0b", 3)));

  // Keep-open: after a click nobody takes, the menu opens again at the last point.
  a->KeepMenuOpen();
  w.post({kSystrayMessage, 0, WM_RBUTTONUP});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(w.mu);
    return w.tracks == 1;
  }));
  w.post({WM_COMMAND, a->ID(), 0});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(w.mu);
    return w.tracks == 2;
  }));
  w.post({WM_COMMAND, b->ID(), 0});  // not keep-open: stays closed
  w.post({WM_COMMAND, 9999, 0});     // unknown id: logged

  // The taskbar restarts: the icon comes back with its picture and tooltip.
  w.post({49300, 0, 0});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(w.mu);
    return w.notify.back().first == NIM_ADD && w.notify.back().second.icon == 777 &&
           w.notify.back().second.tip.size() == 127;
  }));
  {
    std::lock_guard lk(w.mu);
    EXPECT_EQ(w.tracks, 2);
  }

  tray.Quit();
  tray.Quit();
  run.join();
  EXPECT_EQ(w.closes, 1);
  EXPECT_EQ(exits.load(), 1);
  std::lock_guard lk(w.mu);
  EXPECT_EQ(w.notify.back().first, NIM_DELETE);
}

// The launcher's stop can come before the tray has its window: the loop
// still ends, and the icon goes.
TEST(Win32Tray, QuitBeforeTheWindowEndsTheLoop) {
  fakeWindows w;
  Tray tray(NewBackend(w.api()));
  tray.Quit();
  std::atomic<bool> done{false};
  std::thread run([&] {
    (void)tray.Run(nullptr, nullptr);
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  if (!done) w.post({WM_CLOSE, 0, 0});  // so that a failure does not hang
  run.join();
  std::lock_guard lk(w.mu);
  ASSERT_FALSE(w.notify.empty());
  EXPECT_EQ(w.notify.back().first, NIM_DELETE);
}

// The log-on ends: the icon goes and the exit function runs at once (Windows
// may end the process when the message returns); the loop still serves
// until Quit, which runs the exit function again.
TEST(Win32Tray, SessionEndRunsTheExitFunctionAndTheLoopGoesOn) {
  fakeWindows w;
  Tray tray(NewBackend(w.api()));
  std::atomic<int> exits{0};
  std::atomic<bool> ready{false}, done{false};
  std::thread run([&] {
    (void)tray.Run([&] { ready = true; }, [&] { ++exits; });
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return ready.load(); }));
  w.post({WM_ENDSESSION, 0, 0});  // whatever its parameters say
  ASSERT_TRUE(Eventually([&] { return exits.load() == 1; }));
  {
    std::lock_guard lk(w.mu);
    EXPECT_EQ(w.notify.back().first, NIM_DELETE);
  }
  w.post({kSystrayMessage, 0, WM_LBUTTONUP});
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(w.mu);
    return w.tracks == 1;
  }));
  EXPECT_FALSE(done.load());
  tray.Quit();
  run.join();
  EXPECT_EQ(exits.load(), 2);
  std::lock_guard lk(w.mu);
  EXPECT_EQ(std::count_if(w.notify.begin(), w.notify.end(), [](const auto& n) { return n.first == NIM_DELETE; }), 1);
}

TEST(Win32Tray, UTF16) {
  auto t = toUTF16("a€😀");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::u16string(u"a€😀"));
  EXPECT_FALSE(toUTF16(std::string("\0", 1)));
}

}  // namespace
}  // namespace rodiravo::pkg::trayicon::win32
