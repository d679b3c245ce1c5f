// The tray on a private session bus: our status-notifier item and menu as a
// panel sees them, driven by a fake daemon.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "internal/base/cancel_guard.hpp"
#include "internal/base/command.hpp"
#include "internal/base/command_linux.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/eventually_testing.hpp"
#include "pkg/runner/tray.hpp"
#include "pkg/runner/tray_fakes_test.hpp"
#include "pkg/trayicon/icon.hpp"

// posix_spawnp takes the environment as an argument; the bus daemon gets the test's own.
extern char** environ;

namespace rodiravo::pkg::runner {
namespace {

using base::testing::Eventually;

// Declared early because privateBus::Up() opens a trial connection with it.
sd_bus* connect(const std::string& address);

// dbus-daemon with a configuration of its own in a temporary folder.
class privateBus {
 public:
  // Only starts the daemon and does not wait for it. Callers poll Up() before they use Address().
  privateBus() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/rodiravo-bus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before the daemon starts. The policy lets any client own any name, which both the
    // watcher's and the item's names need. The listen path has to match address_ below.
    std::ofstream(dir_ + "/bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                         "<busconfig><type>session</type><listen>unix:path="
                                      << dir_ << "/bus</listen><auth>EXTERNAL</auth>"
                                      << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string conf = "--config-file=" + dir_ + "/bus.conf";
    // With --nofork the process we spawn is the daemon itself, so pid_ is the right one to signal
    // and reap later.
    const char* argv[] = {"dbus-daemon", conf.c_str(), "--nofork", nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    base::SetChildSpawnAttributes(attr);
    // posix_spawnp returns an error number rather than -1. Setting pid_ back to -1 on failure
    // makes Up() stay false and keeps the destructor from signalling anything.
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    address_ = "unix:path=" + dir_ + "/bus";
  }
  ~privateBus() {
    // The check matters: kill with a pid of -1 would signal every process we are allowed to
    // signal. The daemon is reaped before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Up once a client gets through (the socket file exists before it listens).
  bool Up() const {
    // After a failed start this is false on each call, so a caller's Eventually runs out instead
    // of hanging.
    if (pid_ <= 0 || !std::filesystem::exists(dir_ + "/bus")) return false;
    sd_bus* b = connect(address_);
    if (b == nullptr) return false;
    sd_bus_flush_close_unref(b);
    return true;
  }
  const std::string& Address() const { return address_; }

 private:
  std::string dir_, address_;
  pid_t pid_ = -1;
};

// Gives the caller a connection of its own, to be ended with sd_bus_flush_close_unref, or null on
// failure. The bus-client flag makes sd-bus say Hello and get a unique name, without which a bus
// daemon would not route its messages. A connection must not be used by two threads at once, hence
// one for each user here.
sd_bus* connect(const std::string& address) {
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0) return nullptr;
  sd_bus_set_address(b, address.c_str());
  sd_bus_set_bus_client(b, 1);
  if (sd_bus_start(b) < 0) {
    sd_bus_unref(b);
    return nullptr;
  }
  return b;
}

// The panel's side: owns the watcher name, records registrations and counts
// the item's signals. Its connection is served by its own thread.
class watcher {
 public:
  // The order counts. The object and the matches are in place before the name is requested, since
  // an item may register as soon as the name has an owner. The thread starts last, so nothing else
  // touches bus_ during the setup. When the connection fails, owned_ stays false and no thread
  // runs.
  explicit watcher(const std::string& address) {
    bus_ = connect(address);
    if (bus_ == nullptr) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable(), this);
    // The sender is left open, so signals from any client match. The user data is the counter
    // itself, which lets one callback serve all three signals.
    sd_bus_match_signal(bus_, nullptr, nullptr, "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated", count, &layout);
    sd_bus_match_signal(bus_, nullptr, nullptr, "/MenuBar", "com.canonical.dbusmenu", "ItemsPropertiesUpdated", count,
                        &props);
    sd_bus_match_signal(bus_, nullptr, nullptr, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewIcon", count,
                        &icons);
    owned_ = sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
    thread_ = std::jthread([this](std::stop_token st) {
      // Handles whatever is queued, then sleeps until traffic comes or 50000 µs (50 ms) pass. That
      // limit is also about how long a stop request can go unnoticed.
      while (!st.stop_requested()) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 50000);
      }
    });
  }
  // The thread has to end before the connection it uses is closed. Closing gives the watcher name
  // up, which to the tray looks like a panel going away. A watcher that never connected has no
  // thread to join.
  ~watcher() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool Ok() const { return owned_; }
  std::string Registered() {
    std::lock_guard lk(mu_);
    return name_;
  }
  // Written on the watcher's thread and read by the test. They start at 0 with each new watcher,
  // so its counts say nothing of an earlier one.
  std::atomic<int> registrations{0}, layout{0}, props{0}, icons{0};

 private:
  static int count(sd_bus_message*, void* ud, sd_bus_error*) {
    ++*static_cast<std::atomic<int>*>(ud);
    return 0;
  }
  // Handles the item's registration. The name is stored before the count goes up, so a test that
  // sees registrations at 1 also finds the name set.
  static int reg(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<watcher*>(ud);
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    {
      std::lock_guard lk(self->mu_);
      self->name_ = name ? name : "";
    }
    ++self->registrations;
    // The call returns no values, but it still needs this empty reply, or the caller would wait
    // for its timeout.
    return sd_bus_reply_method_return(m, "");
  }
  // sd-bus keeps the pointer and does not copy the table, so it must live at least as long as the
  // connection; hence the static.
  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable v[] = {SD_BUS_VTABLE_START(0),
                                      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", reg, 0),
                                      SD_BUS_VTABLE_END};
    return v;
  }
  sd_bus* bus_ = nullptr;
  bool owned_ = false;
  std::mutex mu_;
  std::string name_;
  std::jthread thread_;
};

// Calls a method through the gdbus program, a client independent of sd-bus, and returns the reply
// as GVariant text. The closing "--" ends the options, so an argument such as "-1" is taken as a
// value.
base::Result<std::string> gdbus(const std::string& address, const std::string& dest, const std::string& path,
                                const std::string& method, std::vector<std::string> args) {
  std::vector<std::string> a = {"call", "--address", address, "--dest", dest, "--object-path", path, "--method", method, "--"};
  a.insert(a.end(), args.begin(), args.end());
  base::CommandOptions o;
  o.timeout = 20s;
  o.merge_stderr = true;
  auto r = base::RunCommand(base::Background(), "gdbus", a, o);
  if (!r) return base::Unexpected(r.error());
  return r->stdout_text;
}

// The centre pixel of the item's IconPixmap as A, R, G, B.
std::vector<int> centrePixel(const std::string& address, const std::string& dest) {
  // The result stays empty when the item is not there yet or its data has the wrong size. An empty
  // vector equals no expected colour, so callers can simply poll.
  sd_bus* b = connect(address);
  if (b == nullptr) return {};
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::vector<int> out;
  if (sd_bus_get_property(b, dest.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap", &err,
                          &reply, "a(iiay)") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0 && sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
    // Only the first image of the array is read. A pixel takes 4 bytes, so a 4 by 4 image must
    // have 64, and its centre starts at (2 * 4 + 2) * 4 = 40. The bytes belong to the reply, so
    // they are copied out before it is released.
    int w = 0, h = 0;
    const void* px = nullptr;
    size_t n = 0;
    sd_bus_message_read(reply, "ii", &w, &h);
    if (sd_bus_message_read_array(reply, 'y', &px, &n) >= 0 && n == static_cast<size_t>(w) * h * 4) {
      const auto* p = static_cast<const uint8_t*>(px) + ((h / 2) * w + w / 2) * 4;
      out = {p[0], p[1], p[2], p[3]};
    }
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(b);
  return out;
}

// A call of another bus client with the wrong argument types.
std::string wrongTypes(const std::string& address, const std::string& dest) {
  sd_bus* b = connect(address);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(b, dest.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &err, &reply, "s", "x");
  std::string name = r < 0 && err.name ? err.name : "";
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(b);
  return name;
}

// The two states differ in the heading, the address row and the toggle at once.
// PanelReadsWholeRefreshes relies on this to tell a mixed reading from a whole one.
const char* kConnected = R"({"running":true,"device_running":true,"ips":["10.7.0.2/32"],"version":"v1"})";
const char* kStopped = R"({"running":false,"device_running":false,"version":"v1"})";

// One menu as GetLayout returns it: the labels and toggle states of the rows
// in order (toggle -1 where a row has none).
struct panelRow {
  std::string label;
  int toggle = -1;
};
// Reads one node, made of an id, its properties and its children, and calls itself for each child.
// A row is added before its children, so out is in the order a panel shows them. A negative result
// is an error and may leave out half filled; panelLayout then empties it.
int panelReadLayout(sd_bus_message* m, std::vector<panelRow>& out) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r <= 0) return r;
  int32_t id = 0;
  sd_bus_message_read(m, "i", &id);
  panelRow row;
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* type = nullptr;
    // Looks at the type inside the variant before reading it, so a known key with an unexpected
    // type falls through to the skip. Each value must be consumed one way or another, or leaving
    // the entry would fail.
    sd_bus_message_peek_type(m, nullptr, &type);
    std::string k = key ? key : "";
    if (k == "label" && type && std::string(type) == "s") {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      row.label = v ? v : "";
    } else if (k == "toggle-state" && type && std::string(type) == "i") {
      sd_bus_message_read(m, "v", "i", &row.toggle);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  // Id 0 is the root of the menu, which is no row itself.
  if (id != 0) out.push_back(row);
  if ((r = sd_bus_message_enter_container(m, 'a', "v")) < 0) return r;
  // Each child comes wrapped in a variant of the same node type.
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    if ((r = panelReadLayout(m, out)) < 0) return r;
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return sd_bus_message_exit_container(m);
}
// Reads the whole menu in one call over the caller's connection. An empty result means the reading
// failed, never a part of a menu.
std::vector<panelRow> panelLayout(sd_bus* b, const std::string& dest) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::vector<panelRow> out;
  uint32_t rev = 0;
  // The arguments are parent 0 (the root), depth -1 (all levels) and an array of 0 property names,
  // which asks for all properties. The reply starts with the layout's revision, read here only to
  // get past it.
  if (sd_bus_call_method(b, dest.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &err, &reply, "iias", 0,
                         -1, 0) >= 0 &&
      sd_bus_message_read(reply, "u", &rev) >= 0 && panelReadLayout(reply, out) < 0)
    out.clear();
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  return out;
}

// A tray on a private session bus, fed by a fake daemon that reports
// connected, its item registered with a watcher as a panel's would be.
struct trayLinuxPanel {
  // The name our item is expected to register under: our pid and the number 1.
  const std::string name = base::Sprintf("org.kde.StatusNotifierItem-%d-1", ::getpid());
  // Members go away from the last to the first: end cancels the context, run joins the tray's
  // thread, and only then do the options, the tray, the daemon, the watcher and the bus go. Moving
  // run or end further up would let the thread use members already destroyed.
  privateBus bus;
  std::unique_ptr<watcher> w;
  fakeDaemon d;
  std::optional<trayicon::Tray> tray;
  TrayOptions o;
  std::jthread run;
  std::optional<base::CancelOnExit> end;  // last: ends the tray on every way out, failed assertions included

  // The tray, its menu refreshed every period (fatal failures when it cannot start).
  void Start(std::chrono::milliseconds period) {
    // A failed ASSERT leaves only this method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(Eventually([&] { return bus.Up(); }));
    // Set before the backend is made and the tray runs, so that they find the private bus and not
    // the user's.
    base::Setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    // Owns the watcher name before the tray starts, so the item finds a panel at its first try.
    w = std::make_unique<watcher>(bus.Address());
    ASSERT_TRUE(w->Ok());
    d.SetStatus(kConnected);
    auto backend = trayicon::NewPlatformBackend();
    ASSERT_TRUE(backend);
    tray.emplace(std::move(*backend));
    o.tray = &*tray;
    o.baseURL = [this] { return d.Base(); };
    o.openURL = [](const std::string&) { return base::Error{}; };
    o.buildVersion = "v1";
    o.period = period;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // RunSystray blocks until its context is cancelled, so it gets a thread. The context is
    // captured by value because the local one ends with this method.
    run = std::jthread([this, c = ctx] { RunSystray(c, [] {}, o); });
    end.emplace(cancel);
  }
};

TEST(TrayLinux, StatusNotifierOnPrivateBus) {
  // Checked before the fixture is built: a machine without these programs skips the test instead
  // of failing it.
  if (!base::LookPath("dbus-daemon") || !base::LookPath("gdbus")) GTEST_SKIP() << "dbus-daemon and gdbus needed";
  trayLinuxPanel p;
  ASSERT_NO_FATAL_FAILURE(p.Start(200ms));
  ASSERT_TRUE(Eventually([&] { return p.w->Registered() == p.name; }));

  // The panel's view of the menu: the view model's rows.
  std::string layout;
  // The last reply, or the error text, is kept outside the lambda so that a timeout can print it.
  // The expected pieces are GVariant text, in which a property's value stands in angle brackets.
  ASSERT_TRUE(Eventually([&] {
    auto r = gdbus(p.bus.Address(), p.name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
    layout = r ? *r : r.error().Text();
    return layout.find("'● Connected'") != std::string::npos &&
           layout.find("'label': <'IP: 10.7.0.2'>") != std::string::npos &&
           layout.find("'toggle-state': <1>") != std::string::npos;
  })) << "connected, with its address and the connect toggle checked: " << layout;
  EXPECT_NE(layout.find("'toggle-type': <'checkmark'>"), std::string::npos);
  EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos);
  EXPECT_NE(layout.find("'visible': <false>"), std::string::npos) << "the log-in item is hidden";
  EXPECT_NE(layout.find("'children-display': <'submenu'>"), std::string::npos);
  // Alpha comes first: opaque, then red, green and blue.
  std::vector<int> green = {255, 0x22, 0xc5, 0x5e};
  ASSERT_TRUE(Eventually([&] { return centrePixel(p.bus.Address(), p.name) == green; }));

  // An unchanged status sends no signal.
  int reads = p.d.StatusReads();
  ASSERT_TRUE(Eventually([&] { return p.d.StatusReads() >= reads + 3; }));
  const int layouts = p.w->layout, icons = p.w->icons;
  reads = p.d.StatusReads();
  ASSERT_TRUE(Eventually([&] { return p.d.StatusReads() >= reads + 3; }));
  EXPECT_EQ(p.w->layout.load(), layouts);
  EXPECT_EQ(p.w->icons.load(), icons);

  // Bad input from another client: an error, nothing changes.
  auto bad =
      gdbus(p.bus.Address(), p.name, "/MenuBar", "com.canonical.dbusmenu.Event", {"9999", "clicked", "<0>", "0"});
  // No row has the id 9999, so the call must come back as an error. The next check sends the wrong
  // types, and neither may lead to a POST.
  EXPECT_FALSE(bad);
  EXPECT_EQ(wrongTypes(p.bus.Address(), p.name), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_TRUE(p.d.Posts().empty());

  // A click from the panel reaches the client loop, which posts.
  uint32_t toggle = 0;
  for (const trayicon::Row& r : p.tray->Rows(0))
    if (!r.separator && r.item->Snapshot().title == "Disconnect") toggle = r.id;
  ASSERT_NE(toggle, 0u);
  // A click is dropped when the client loop is not waiting for it, so it is sent again until a
  // POST arrives. More than one may get through, which is why only the first is compared.
  ASSERT_TRUE(Eventually([&] {
    (void)gdbus(p.bus.Address(), p.name, "/MenuBar", "com.canonical.dbusmenu.Event",
                {std::to_string(toggle), "clicked", "<0>", "0"});
    return !p.d.Posts().empty();
  }));
  EXPECT_EQ(p.d.Posts().front(), "/api/disconnect");

  // A status change: layout and property signals, a new icon in grey.
  p.d.SetStatus(kStopped);
  std::vector<int> grey = {255, 0x9c, 0xa3, 0xaf};
  // The steady counts from above serve as the baseline for the signals checked next.
  ASSERT_TRUE(Eventually([&] { return centrePixel(p.bus.Address(), p.name) == grey; }));
  // The watcher's thread counts the signals on its own connection.
  EXPECT_TRUE(Eventually([&] { return p.w->icons.load() > icons; }));
  EXPECT_TRUE(Eventually([&] { return p.w->layout.load() > layouts; }));
  EXPECT_TRUE(Eventually([&] { return p.w->props.load() > 0; }));

  // The panel restarts: the item registers again with the new watcher.
  p.w.reset();
  p.w = std::make_unique<watcher>(p.bus.Address());
  ASSERT_TRUE(p.w->Ok());
  ASSERT_TRUE(Eventually([&] { return p.w->registrations.load() >= 1 && p.w->Registered() == p.name; }));

}


// A panel that reads the menu while the status flips sees one refresh or the
// other, never rows of both.
TEST(TrayLinux, PanelReadsWholeRefreshes) {
  if (!base::LookPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon needed";
  trayLinuxPanel p;
  ASSERT_NO_FATAL_FAILURE(p.Start(1ms));
  // Flips the status every 2 ms against a refresh period of 1 ms, so many readings fall close to a
  // refresh. Declared after p, it is stopped and joined before the daemon it writes to goes away,
  // also when an assertion fails.
  std::jthread flip([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      p.d.SetStatus(i % 2 ? kStopped : kConnected);
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(Eventually([&] { return p.w->Registered() == p.name; }));

  sd_bus* panel = connect(p.bus.Address());
  ASSERT_NE(panel, nullptr);
  int connected = 0, down = 0, mixed = 0;
  std::string example;
  ASSERT_TRUE(Eventually([&] {
    std::vector<panelRow> rows = panelLayout(panel, p.name);
    // A failed reading counts for nothing and is tried again.
    if (rows.empty()) return false;
    const bool up = rows.front().label == "● Connected";
    bool ip = false;
    int toggle = -1;
    for (const panelRow& r : rows) {
      if (r.label == "IP: 10.7.0.2") ip = true;
      if (r.label == "Connect" || r.label == "Disconnect") toggle = r.toggle;
    }
    // "○ Connecting…" is a state between the two, so a reading with that heading is left out of
    // all three counts.
    const bool down_ = rows.front().label.rfind("○", 0) == 0 && rows.front().label != "○ Connecting…";
    // A whole connected reading has the heading, the address and toggle 1; a whole stopped one has
    // no address and toggle 0. "● Connected" without the address, for example, has rows of both
    // and counts as mixed.
    if (up && ip && toggle == 1) ++connected;
    else if (down_ && !ip && toggle == 0) ++down;
    else if (up || down_) {
      ++mixed;
      example = rows.front().label + (ip ? ", IP 10.7.0.2" : ", no IP") + ", toggle " + std::to_string(toggle);
    }
    // Both states must be seen 300 times, so the test cannot pass on readings of a status that
    // hardly changed.
    return connected >= 300 && down >= 300;
  })) << connected << " connected, " << down << " down";
  sd_bus_flush_close_unref(panel);
  EXPECT_EQ(mixed, 0) << "a read showed rows of two refreshes: " << example;
}
}  // namespace
}  // namespace rodiravo::pkg::runner

namespace rodiravo::pkg::runner {
namespace {

// A folder removed at the end of the test.
struct scratch {
  std::string path;
  scratch() {
    char tmpl[] = "/tmp/rodiravo-tray-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(TrayLinux, HelpersOnTheDesktop) {
  scratch s;
  // The single-instance lock: the first holder keeps it for the process.
  base::Setenv("XDG_RUNTIME_DIR", s.path);
  // False means that we hold the lock now. Its descriptor stays open, and flock treats a second
  // open of the same file as another holder even within one process, so the next call returns
  // true.
  EXPECT_FALSE(TrayAlreadyRunning());
  EXPECT_TRUE(TrayAlreadyRunning());
  EXPECT_TRUE(std::filesystem::exists(s.path + "/rodiravo-tray.lock"));

  // Clipboard: stand-in programs first on PATH; the first that works wins.
  const std::string bin = s.path + "/bin";
  std::filesystem::create_directories(bin);
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(bin + "/" + name, std::filesystem::perms::owner_all);
  };
  // This one is found but fails, which forces the fallback to xclip.
  tool("wl-copy", "exit 1");
  // cat needs its full path because PATH will hold only the bin folder; echo is built into the
  // shell. The script saves its input and its arguments for the checks below.
  tool("xclip", "/bin/cat > " + s.path + "/clip; echo \"$@\" > " + s.path + "/args");
  const std::string oldPath = base::Getenv("PATH");
  base::Setenv("PATH", bin);
  // An Error tests true when there is one, so EXPECT_FALSE means success. The empty text returns
  // before any program starts, so the clip file still holds the address afterwards.
  EXPECT_FALSE(copyToClipboard("10.7.0.2"));
  EXPECT_FALSE(copyToClipboard(""));  // starts nothing
  base::Setenv("PATH", oldPath);
  std::ifstream clip(s.path + "/clip"), args(s.path + "/args");
  std::string got((std::istreambuf_iterator<char>(clip)), {}), a((std::istreambuf_iterator<char>(args)), {});
  EXPECT_EQ(got, "10.7.0.2");
  EXPECT_EQ(a, "-selection clipboard\n");
  // Neither program is found in a folder that does not exist, so the error of the last lookup
  // comes back.
  base::Setenv("PATH", s.path + "/none");
  EXPECT_TRUE(copyToClipboard("x"));
  base::Setenv("PATH", oldPath);

  // The executable watch: a file not touched since start is not replaced.
  const std::string exe = s.path + "/exe";
  std::ofstream(exe) << "old";
  // replaced() compares the file's time with the moment the watch was made. An hour either way
  // keeps the outcome clear of the clock's resolution.
  auto past = std::filesystem::last_write_time(exe) - std::chrono::hours(1);
  std::filesystem::last_write_time(exe, past);
  binaryWatch w(exe);
  EXPECT_FALSE(w.replaced());
  std::filesystem::last_write_time(exe, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(w.replaced());
  // A file that cannot be read for its time counts as not replaced.
  EXPECT_FALSE(binaryWatch(s.path + "/missing").replaced());

  // The image is decoded again, which shows that it is a readable PNG and gives its size.
  auto png = loginQRPNG("https://console.example/claim/abc");
  ASSERT_TRUE(png);
  auto dec = trayicon::DecodePNG(*png);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->second.first % 8, 0) << "8 pixels per module";
}

}  // namespace
}  // namespace rodiravo::pkg::runner
