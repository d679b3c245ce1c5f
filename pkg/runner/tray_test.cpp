/*
 * Runs the tray's client loop against fakeDaemon over loopback HTTP, with a backend that draws
 * nothing, and checks the menu it builds. The loop has a thread of its own; the test changes the
 * daemon's replies, clicks by offering on an item's channel, and polls with Eventually until the
 * titles or the recorded POSTs match. An offer succeeds only while the loop waits for that item,
 * so clicks are repeated until one is taken. Where nothing should happen, the test lets a few more
 * status reads pass and compares again. A Quit click or a cancelled context ends the loop. The
 * first test needs neither loop nor daemon and checks the tray's menu tree alone.
 */
#include "pkg/runner/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "internal/base/cancel_guard.hpp"
#include "internal/base/eventually_testing.hpp"
#include "pkg/runner/tray_fakes_test.hpp"

namespace rodiravo::pkg::runner {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// A backend that draws nothing: the loop waits for Quit.
class fakeBackend : public trayicon::Backend {
 public:
  base::Error Init(trayicon::Tray&) override { return {}; }
  void Loop() override {
    std::unique_lock lk(mu_);
    // Waits on a flag and not only on the signal, so a Quit that comes before Loop is not lost.
    cv_.wait(lk, [&] { return quit_; });
  }
  void Quit() override {
    std::lock_guard lk(mu_);
    quit_ = true;
    ++quits;
    cv_.notify_all();
  }
  void Changed(uint32_t) override {}
  void SetIcon(const std::vector<uint8_t>&) override { ++icons; }
  base::Error SetTooltip(const std::string&) override { return {}; }
  // The tray's thread adds to these while the test reads them. The backend belongs to the tray, so
  // a test keeps a plain pointer to get at them.
  std::atomic<int> quits{0}, icons{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

// Searches depth first and returns the first item whose title starts with the prefix, hidden ones
// included, or null. A prefix can match more than one state: "Disconnect" also finds
// "Disconnecting…". Separators are skipped before their item is touched.
trayicon::MenuItem* findTitle(trayicon::Tray& t, uint32_t parent, const std::string& prefix) {
  for (const trayicon::Row& r : t.Rows(parent)) {
    if (r.separator) continue;
    if (r.item->Snapshot().title.rfind(prefix, 0) == 0) return r.item;
    if (trayicon::MenuItem* in = findTitle(t, r.id, prefix)) return in;
  }
  return nullptr;
}

TEST(TrayIcon, OrderHiddenAndClicks) {
  auto fb = std::make_unique<fakeBackend>();
  trayicon::Tray t(std::move(fb));
  auto* a = t.AddMenuItem("A", "");
  auto* b = t.AddMenuItem("B", "");
  t.AddSeparator();
  auto* c = t.AddMenuItem("C", "");
  auto* sub = b->AddSubMenuItem("B1", "");
  b->Hide();
  b->SetTitle("B again");  // a change does not show a hidden item
  EXPECT_TRUE(b->Snapshot().hidden);
  b->Show();
  std::vector<uint32_t> ids;
  for (auto& r : t.Rows(0)) ids.push_back(r.id);
  // Ids follow the order of creation, and separators take one too: A 1, B 2, the separator 3, C 4
  // and B1 5. B1 is missing here because Rows(0) lists the top level only.
  EXPECT_EQ(ids, (std::vector<uint32_t>{a->ID(), b->ID(), 3, c->ID()}));
  EXPECT_TRUE(t.HasChildren(b->ID()));
  EXPECT_EQ(sub->String(), "MenuItem[5, parent 2, \"B1\"]");
  EXPECT_FALSE(t.Clicked(999));
  // No receiver waiting: the click is dropped, not queued.
  EXPECT_FALSE(a->ClickedCh().Offer());
  std::atomic<bool> got{false};
  // Offer fails until this thread has reached Wait, hence the polling on the next line.
  std::thread w([&] { got = a->ClickedCh().Wait(base::Background()); });
  ASSERT_TRUE(Eventually([&] { return a->ClickedCh().Offer(); }));
  w.join();
  EXPECT_TRUE(got);
}

// The menu as text for failure messages, two spaces deeper for each level.
std::string dump(trayicon::Tray& t, uint32_t parent, int depth = 0) {
  std::string out;
  for (const trayicon::Row& r : t.Rows(parent)) {
    out += std::string(depth * 2, ' ') + (r.separator ? "--" : r.item->Snapshot().title) + "\n";
    if (!r.separator) out += dump(t, r.id, depth + 1);
  }
  return out;
}

TEST(TrayClient, RefreshToggleAndQuit) {
  fakeDaemon d;
  d.SetStatus(R"({"running":true,"device_running":true,"ips":["10.7.0.2/32"],"version":"v1","gateway":"10.7.0.1",
                  "peers":[{"public_key":"k","assigned_ip":"10.7.0.3","hostname":"pc","is_p2p":true,
                            "p2p_state":"established","endpoint":"192.0.2.1:51820"}]})");
  auto owned = std::make_unique<fakeBackend>();
  // Taken before the tray gets ownership, and valid for as long as the tray lives.
  fakeBackend* fb = owned.get();
  trayicon::Tray tray(std::move(owned));
  std::atomic<int> stops{0};
  TrayOptions o;
  o.tray = &tray;
  o.baseURL = [&] { return d.Base(); };
  o.openURL = [](const std::string&) { return base::Error{}; };
  o.buildVersion = "v1";
  o.period = 200ms;
  std::thread run([&] { RunSystray(base::Background(), [&] { ++stops; }, o); });

  ASSERT_TRUE(Eventually([&] {
    auto* h = findTitle(tray, 0, "● Connected");
    return h != nullptr && findTitle(tray, 0, "IP: 10.7.0.2") != nullptr;
  }));
  EXPECT_EQ(tray.Tooltip(), "Norvale: connected");
  // Rows fill in later in the same refresh.
  EXPECT_TRUE(Eventually([&] { return findTitle(tray, 0, "( ● pc · direct )") != nullptr; })) << dump(tray, 0);
  EXPECT_NE(findTitle(tray, 0, "Peers: 1 direct, 0 relay"), nullptr);
  // The icon is drawn only when the state changes.
  const int icons = fb->icons;
  int reads = d.StatusReads();
  ASSERT_TRUE(Eventually([&] { return d.StatusReads() >= reads + 3; }));
  EXPECT_EQ(fb->icons.load(), icons);

  // Ping all peers: the gateway first, then the peers; the rows show the time.
  d.SetPing(R"({"results":[{"ip":"10.7.0.3","sent":3,"received":3,"avg_ms":9.6}]})");
  trayicon::MenuItem* ping = findTitle(tray, 0, "Ping all peers");
  ASSERT_NE(ping, nullptr);
  ASSERT_TRUE(Eventually([&] { return ping->ClickedCh().Offer(); }));
  ASSERT_TRUE(Eventually([&] { return findTitle(tray, 0, "Ping: 1/1 peers answered · avg 10 ms · ") != nullptr; }))
      << dump(tray, 0);
  ASSERT_TRUE(Eventually([&] { return findTitle(tray, 0, "( ● pc · direct · 10 ms )") != nullptr; }));
  // The first request names the gateway, and the empty target of the second asks for all peers.
  EXPECT_EQ(d.Pings(), (std::vector<std::string>{"10.7.0.1", ""}));

  // Two quick clicks on the toggle send one request.
  trayicon::MenuItem* toggle = findTitle(tray, 0, "Disconnect");
  ASSERT_NE(toggle, nullptr);
  // Keeps the first POST unanswered, so the second click falls while the request is still in
  // flight. The test waits for that POST to be recorded before it clicks again.
  d.Hold(true);
  ASSERT_TRUE(Eventually([&] { return toggle->ClickedCh().Offer(); }));
  ASSERT_TRUE(Eventually([&] { return findTitle(tray, 0, "Disconnecting…") != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return !d.Posts().empty(); }));
  ASSERT_TRUE(Eventually([&] { return toggle->ClickedCh().Offer(); }));
  // Two more polls give a wrong second request time to show up. They also show that the loop goes
  // on reading the status while the POST hangs. The same wait follows the release.
  reads = d.StatusReads();
  ASSERT_TRUE(Eventually([&] { return d.StatusReads() >= reads + 2; }));
  d.Hold(false);
  ASSERT_TRUE(Eventually([&] { return findTitle(tray, 0, "✓ Disconnected; the service keeps running") != nullptr; }));
  reads = d.StatusReads();
  ASSERT_TRUE(Eventually([&] { return d.StatusReads() >= reads + 2; }));
  EXPECT_EQ(d.Posts(), std::vector<std::string>{"/api/disconnect"});

  // The daemon goes away: state 0 and the dash lines.
  d.SetStatus("not json");
  ASSERT_TRUE(Eventually([&] { return findTitle(tray, 0, "○ Daemon not running") != nullptr; }));
  EXPECT_NE(findTitle(tray, 0, "Server  —"), nullptr);

  trayicon::MenuItem* quit = findTitle(tray, 0, "Quit");
  ASSERT_NE(quit, nullptr);
  ASSERT_TRUE(Eventually([&] { return quit->ClickedCh().Offer(); }));
  // Returns only once the Quit click has made RunSystray end; after that the stop callback and the
  // backend's Quit must each have run exactly once.
  run.join();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(fb->quits.load(), 1);
  EXPECT_EQ(d.Posts().back(), "/api/disconnect");
}

}  // namespace
}  // namespace rodiravo::pkg::runner

namespace rodiravo::pkg::runner {
namespace {

TEST(TrayClient, AccountMenu) {
  fakeDaemon d;
  d.SetStatus(R"({"running":true,"device_running":true,"ips":["10.7.0.2/32"],"version":"v1"})");
  d.SetAccounts(R"({"ok":true,"accounts":[{"id":"h","name":"home","active":true,"address":"10.7.0.2"},
                   {"id":"w","name":"work","pending":true,"claim_url":"https://console.example/claim/w"}]})");
  trayicon::Tray tray(std::make_unique<fakeBackend>());
  TrayOptions o;
  o.tray = &tray;
  o.baseURL = [&] { return d.Base(); };
  std::vector<std::string> opened;
  // Links are opened from the tray's side while the test reads the list, so both take this lock.
  std::mutex openedMu;
  o.openURL = [&](const std::string& l) {
    std::lock_guard lk(openedMu);
    opened.push_back(l);
    return base::Error{};
  };
  o.buildVersion = "v1";
  o.period = 200ms;
  // Destruction runs backwards: end cancels first, then run joins, and only then do the options,
  // the tray and the daemon go. This holds when an assertion fails, too.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, c = ctx] { RunSystray(c, [] {}, o); });
  base::CancelOnExit end(cancel);

  ASSERT_TRUE(Eventually([&] { return findTitle(tray, 0, "Account: home") != nullptr; })) << dump(tray, 0);
  ASSERT_TRUE(Eventually([&] { return findTitle(tray, 0, "work · waiting for claim") != nullptr; })) << dump(tray, 0);
  // With two accounts this hint does not apply. The row still exists, only hidden, so findTitle
  // returns it.
  EXPECT_TRUE(findTitle(tray, 0, "This device is in one account")->Snapshot().hidden);
  trayicon::MenuItem* qr = findTitle(tray, 0, "Scan to add the account");
  EXPECT_TRUE(qr->Snapshot().hidden);

  // The pending row offers its claim link again and posts nothing.
  trayicon::MenuItem* work = findTitle(tray, 0, "work · waiting for claim");
  ASSERT_TRUE(Eventually([&] { return work->ClickedCh().Offer(); }));
  // The QR row appears only after the click on the pending account, and a click on it then opens
  // that account's claim link.
  ASSERT_TRUE(Eventually([&] { return !qr->Snapshot().hidden; }));
  ASSERT_TRUE(Eventually([&] { return qr->ClickedCh().Offer(); }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(openedMu);
    return opened == std::vector<std::string>{"https://console.example/claim/w"};
  }));

  // The bin row: the first click arms, the second removes.
  trayicon::MenuItem* remove = findTitle(tray, 0, "Remove an account");
  ASSERT_NE(remove, nullptr);
  // The active account "home" is not the first row here; the pending "work" is.
  trayicon::MenuItem* bin = tray.Rows(remove->ID()).at(0).item;
  EXPECT_EQ(bin->Snapshot().title, "work");
  EXPECT_FALSE(bin->Snapshot().icon.empty());
  ASSERT_TRUE(Eventually([&] { return bin->ClickedCh().Offer(); }));
  ASSERT_TRUE(Eventually([&] { return bin->Snapshot().title == "Click again to remove work"; }));
  // Arming changes only the title; the request must wait for the second click.
  EXPECT_TRUE(d.Posts().empty());
  ASSERT_TRUE(Eventually([&] { return bin->ClickedCh().Offer(); }));
  ASSERT_TRUE(Eventually([&] { return !d.Posts().empty(); }));
  EXPECT_EQ(d.Posts().front(), "/api/accounts/remove?id=w");
}

}  // namespace
}  // namespace rodiravo::pkg::runner

namespace rodiravo::pkg::runner {
namespace {

// Every connection is checked before a byte is sent on it: while the check
// refuses, the daemon's port gets no request; once it passes, the tray
// reads as before.
TEST(TrayClient, RefusedConnectionsCarryNoRequest) {
  fakeDaemon d;
  d.SetStatus(R"({"running":true,"device_running":true,"version":"v1"})");
  trayicon::Tray tray(std::make_unique<fakeBackend>());
  std::atomic<bool> allow{false};
  std::atomic<int> checked{0};
  // Guards seen, which the check writes while the loop runs and the test reads further down.
  std::mutex mu;
  base::HttpConnection seen;
  TrayOptions o;
  o.tray = &tray;
  o.baseURL = [&] { return d.Base(); };
  o.checkConnection = [&](const base::HttpConnection& c) {
    {
      std::lock_guard lk(mu);
      seen = c;
    }
    ++checked;
    return allow ? base::Error{} : base::Error::New("held by another user");
  };
  o.openURL = [](const std::string&) { return base::Error{}; };
  o.period = 100ms;
  std::thread run([&] { RunSystray(base::Background(), [] {}, o); });

  // At least three checks show that the tray keeps trying after a refusal. Two more after the menu
  // has settled make sure that the zero reads below cover steady polling as well.
  ASSERT_TRUE(Eventually([&] { return checked >= 3 && findTitle(tray, 0, "○ Daemon not running") != nullptr; }));
  const int before = checked;
  ASSERT_TRUE(Eventually([&] { return checked >= before + 2; }));
  EXPECT_EQ(d.StatusReads(), 0);
  EXPECT_TRUE(d.Posts().empty());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.peer_ip, "127.0.0.1");
    // The check is given the daemon's end of the connection, so its port must be the one in
    // Base().
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(seen.peer_port), d.Base());
  }

  // A refusal does not stick: the same loop gets through at a later poll without a restart.
  allow = true;
  ASSERT_TRUE(Eventually([&] { return findTitle(tray, 0, "● Connected") != nullptr; }));
  EXPECT_GT(d.StatusReads(), 0);
  trayicon::MenuItem* quit = findTitle(tray, 0, "Quit");
  ASSERT_NE(quit, nullptr);
  ASSERT_TRUE(Eventually([&] { return quit->ClickedCh().Offer(); }));
  run.join();
}

}  // namespace
}  // namespace rodiravo::pkg::runner
