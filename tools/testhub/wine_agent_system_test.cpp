// The Windows daemon under wine at work beside its users: the command line
// (the Windows one under wine and the Linux one) against the foreground
// daemon and what the two owner checks make of wine's TCP owner table, the
// controller's NUSP requests answered by the Windows desktop backend, the
// service in wine's service manager, and the tray under an X server.
// rodiravo.exe runs "connect" in a member namespace of the overlay as in
// wine_daemon_system_test.cpp (the wine node, the wintun.dll double and its
// bridge). Needs root, wine and a Windows tree (scripts/test-windows names
// it); skips without them, and fails instead under CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/service.hpp"
#include "tools/testhub/overlay.hpp"
#include "tools/testhub/wine_node.hpp"
#include "tools/testhub/wine_suite_testing.hpp"
#include "tools/wintun/bridge.hpp"
#include "tools/wintun/framing.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr int kLinuxMembers = 1;
constexpr int kWineMember = kLinuxMembers;

// What a program printed and how it ended; CR LF made LF.
struct ran {
  int status = -100;
  std::string out, err;
};

std::string unCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

ran runIn(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  base::CommandOptions o;
  o.timeout = limit;
  auto r = base::RunCommand(base::Background(), argv.front(), {argv.begin() + 1, argv.end()}, o);
  if (r) return {r->exit_code, unCR(r->stdout_text), unCR(r->stderr_text)};
  const auto* out = base::As<base::CommandOutput>(r.error());
  if (!out) return {-100, "", r.error().Text()};
  return {out->exit_code, unCR(out->stdout_text), unCR(out->stderr_text)};
}

// Log lines without their date and time ("2006/01/02 15:04:05 ").
std::string unlogged(const std::string& s) {
  std::string out;
  for (const auto& line : base::Split(s, "\n")) {
    const bool stamped = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':';
    out += (stamped ? line.substr(20) : line) + "\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Stand-ins for the prefix's powershell.exe and netsh.exe that record each
// command line; the prefix's own are put back at the end.
class recorders {
 public:
  recorders(const std::string& prefix, const std::string& tree) {
    const std::string sys = prefix + "/drive_c/windows/system32/";
    const std::string from = tree + "/tools/wineprobe/rodiravo_test_record_args.exe";
    for (const std::string& p : {sys + "WindowsPowerShell/v1.0/powershell.exe", sys + "netsh.exe"}) {
      std::error_code ec;
      fs::create_directories(fs::path(p).parent_path(), ec);
      if (fs::exists(p)) fs::rename(p, p + ".wine", ec);
      if (!ec) fs::copy_file(from, p, fs::copy_options::overwrite_existing, ec);
      if (ec) why_ += p + ": " + ec.message() + "; ";
      made_.push_back(p);
    }
  }
  ~recorders() {
    for (const auto& p : made_) {
      std::error_code ec;
      fs::remove(p, ec);
      fs::remove(p + ".calls", ec);
      if (fs::exists(p + ".wine")) fs::rename(p + ".wine", p, ec);
    }
  }
  bool installed() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // The scripts powershell.exe was given (-EncodedCommand: UTF-16LE in base64).
  std::vector<std::string> powershellScripts() const {
    std::vector<std::string> out;
    for (const auto& l : base::Split(base::ReadFile(made_[0] + ".calls").value_or(""), "\n")) {
      const auto at = l.find("-EncodedCommand ");
      if (at == std::string::npos) continue;
      auto bytes = base::Base64Decode(base::TrimSpace(l.substr(at + 16)));
      std::string text;
      if (bytes) {
        for (size_t i = 0; i + 1 < bytes->size(); i += 2) text += static_cast<char>((*bytes)[i]);
      }
      out.push_back(text);
    }
    return out;
  }
  std::string netsh() const { return base::ReadFile(made_[1] + ".calls").value_or(""); }

 private:
  std::vector<std::string> made_;
  std::string why_;
};

class WineAgent : public WineSuite {
 protected:
  void SetUp() override {
    WineSuite::SetUp();
    started_ = std::chrono::steady_clock::now();
  }

  void TearDown() override {
    if (wine_) StopWine(*wine_);
    bridge_.Stop();
    if (xvfb_.Running()) {
      xvfb_.Signal(SIGTERM);
      xvfb_.Stop(5s);
    }
    if (!xvfbDir_.empty()) {
      std::error_code ec;
      fs::remove_all(xvfbDir_, ec);
    }
    if (ov_) {
      EXPECT_EQ(ov_->Stop(), 0);
      if (HasFailure()) std::cerr << ov_->Logs();
    }
    std::cout << "time: " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << " "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count()
              << " ms\n";
  }

  // The overlay with the hub and one Linux member, and the namespace of
  // the Windows daemon with its bridge's TUN; the daemon itself is not
  // started.
  void startOverlay() {
    OverlayOptions o;
    o.program = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    o.members = kLinuxMembers;
    o.daemons = 1;
    auto ov = Overlay::Start(o);
    ASSERT_TRUE(ov) << ov.error().Text();
    ov_ = std::move(*ov);
    ns_ = ov_->Net().MemberNamespace(kWineMember);
    auto port = bridge_.Start(ns_, ns_, "wtb0", {Topology::MemberOverlay(kWineMember) + "/24"}, {});
    ASSERT_TRUE(port) << port.error().Text();
    ASSERT_TRUE(ov_->Hub().Call("peer " + key_.PublicKey().Hex() + " allowed=" + Topology::MemberOverlay(kWineMember) +
                                "/32"));
    auto dir = ov_->Net().TempDir("wine-agent");
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = *dir;
    const std::string tree = WindowsTree(RODIRAVO_WINDOWS_TREE);
    std::error_code ec;
    for (const char* f : {"/cmd/rodiravo/rodiravo.exe", "/tools/wintun/wintun.dll"}) {
      const fs::path from = tree + f;
      ASSERT_TRUE(fs::copy_file(from, dir_ / from.filename(), fs::copy_options::overwrite_existing, ec)) << ec.message();
    }
    fs::create_directories(dir_ + "/state", ec);
  }

  std::string config() {
    config::Config c = MemberConfig(kWineMember, key_, ov_->Hub().PublicKey(), OverlayRange{});
    c.Server.PersistentKeepalive = 5;
    auto text = config::MarshalJSON(c);
    return text ? *text : "";
  }

  // The variables of the daemon's own run besides the prefix's.
  std::vector<std::string> daemonEnv() const {
    return {"NORVALE_STATE_DIR=" + WindowsPath(dir_ + "/state"),
            std::string(wintun::kEndpointVariable) + "=" + bridge_.Endpoint()};
  }

  // The overlay and the Windows daemon in the foreground, up once the hub
  // has its handshake and the daemon logged its start; port_ its control
  // API's port.
  void startDaemon(std::vector<std::string> args = {}) {
    ASSERT_NO_FATAL_FAILURE(startOverlay());
    WineNodeOptions o;
    o.tree = WindowsTree(RODIRAVO_WINDOWS_TREE);
    o.ns = ns_;
    o.dir = dir_;
    o.configJSON = config();
    o.env = daemonEnv();
    // wine's desktop process (the notification area) starts with the
    // first program and draws where that one was told.
    if (!display_.empty()) o.env.push_back("DISPLAY=" + display_);
    o.args = {"--no-auto-update"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto n = WineNode::Start(*prefix_, o);
    ASSERT_TRUE(n) << n.error().Text();
    wine_ = std::move(*n);
    ASSERT_TRUE(WaitFor([&] { return wine_->Log().find("Norvale agent started successfully") != std::string::npos; },
                        120s))
        << wine_->Log();
    port_ = apiPort(wine_->Log());
    ASSERT_GT(port_, 0) << wine_->Log();
  }

  // The control API's port from the daemon's log line.
  static int apiPort(const std::string& log) {
    const std::string mark = "Starting local IPC API on 127.0.0.1:";
    const auto at = log.rfind(mark);
    if (at == std::string::npos) return 0;
    return std::atoi(log.c_str() + at + mark.size());
  }

  // A Windows program of the prefix in the daemon's namespace, so the same
  // wine server makes its sockets.
  ran wine(const std::string& exe, const std::vector<std::string>& args, std::vector<std::string> env = {},
           std::chrono::seconds limit = 120s) {
    std::vector<std::string> program = daemonEnv();
    program.insert(program.end(), env.begin(), env.end());
    program.push_back("wine");
    program.push_back(exe);
    program.insert(program.end(), args.begin(), args.end());
    return runIn(prefix_->InNamespace(ns_, program), limit);
  }
  ran windowsCLI(const std::vector<std::string>& args) {
    return wine(dir_ + "/rodiravo.exe", args, {"NRV_IPC_PORT=" + std::to_string(port_)});
  }
  // The Linux build's command line in the daemon's namespace.
  ran linuxCLI(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "env", "-u", "NOTIFY_SOCKET",
                                     "NRV_IPC_PORT=" + std::to_string(port_), "TMPDIR=" + dir_, RODIRAVO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runIn(argv, 120s);
  }

  // An X server of the test's own for the tray: wine's notification area
  // of another prefix on a shared display would look the same.
  void startDisplay() {
    for (const char* tool : {"Xvfb", "xwininfo", "xdotool", "import", "convert"}) {
      if (!base::LookPath(tool)) {
        const std::string why = std::string("no ") + tool + " (bash scripts/setup-deps windows)";
        if (base::Getenv("CI") == "true") FAIL() << why;
        GTEST_SKIP() << why;
      }
    }
    auto dir = base::MakeTempDir("rodiravo-xvfb");
    ASSERT_TRUE(dir) << dir.error().Text();
    xvfbDir_ = *dir;
    auto x = ChildProcess::Start(
        {"sh", "-c", "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>\"$0\"", xvfbDir_ + "/display"},
        xvfbDir_ + "/xvfb.log");
    ASSERT_TRUE(x) << x.error().Text();
    xvfb_ = std::move(*x);
    auto number = [&] { return std::string(base::TrimSpace(base::ReadFile(xvfbDir_ + "/display").value_or(""))); };
    ASSERT_TRUE(WaitFor([&] { return !number().empty(); }, 30s)) << base::ReadFile(xvfbDir_ + "/xvfb.log").value_or("");
    display_ = ":" + number();
  }
  // A picture of the part of the screen, kept in $RODIRAVO_WINE_SHOTS
  // when that names a folder, else in the test's; its path, empty when
  // none was taken.
  std::string shot(const std::string& name, int w, int h, int x, int y) {
    std::string folder = base::Getenv("RODIRAVO_WINE_SHOTS");
    if (folder.empty()) folder = dir_;
    const std::string path = folder + "/" + name;
    ran r = runIn({"env", "DISPLAY=" + display_, "import", "-window", "root", "-crop",
                   base::Sprintf("%dx%d+%d+%d", w, h, x, y), "+repage", path},
                  30s);
    if (r.status != 0) {
      ADD_FAILURE() << "import: " << r.err;
      return "";
    }
    std::cout << "screenshot: " << path << "\n";
    return path;
  }

  // Whether the hub has had a handshake with the key.
  bool hubHandshakeWith(const wg::device::NoisePublicKey& key) {
    auto st = ov_->Hub().Call("state");
    if (!st) return false;
    bool in = false;
    for (const auto& l : st->lines) {
      if (l.starts_with("public_key=")) in = l == "public_key=" + key.Hex();
      if (in && l.starts_with("last_handshake_time_sec=")) return l != "last_handshake_time_sec=0";
    }
    return false;
  }

  std::unique_ptr<Overlay> ov_;
  wintun::WintunBridge bridge_;
  std::unique_ptr<WineNode> wine_;
  wg::device::NoisePrivateKey key_ = *wg::device::newPrivateKey();
  std::string ns_, dir_;
  int port_ = 0;
  std::string display_, xvfbDir_;
  ChildProcess xvfb_;
  std::chrono::steady_clock::time_point started_;
};

// One row: the exit status and what standard output and error hold ("="
// alone: nothing; "=" first: exactly the rest; else a part of the text).
struct expect {
  int status;
  std::string out, err;
};

void checkRun(const std::string& name, const ran& got, const expect& want) {
  EXPECT_EQ(got.status, want.status) << name << "\n" << got.out << got.err;
  auto check = [&](const std::string& w, const std::string& have, const char* which) {
    if (w == "=") {
      EXPECT_EQ(have, "") << name << " " << which;
    } else if (w[0] == '=') {
      EXPECT_EQ(have, w.substr(1)) << name << " " << which;
    } else {
      EXPECT_THAT(have, HasSubstr(w)) << name << " " << which;
    }
  };
  check(want.out, got.out, "stdout");
  check(want.err, got.err, "stderr");
}

// wine 8's TCP owner table names process 0 for listening and accepted
// sockets, and names a client socket's process only once that process has
// used it. So the Windows command line, which checks the daemon's end of
// the connection before it sends anything, trusts no daemon under wine:
// every command reports the daemon unreachable and sends nothing. The
// daemon checks its caller at accept: a wine process that connected and
// sent at once is admitted when wine names it by then, else refused; a
// Linux process's socket is held by no Windows process and is refused. The
// Linux command line sees the daemon's end held by root (the wine server),
// so its GETs work.
TEST_F(WineAgent, CommandLinesAndTheOwnerChecksUnderWine) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string down = "daemon not running (start: sc.exe start rodiravo)";
  const std::string refused = "Error: daemon returned HTTP 403: forbidden: not allowed for this user\n";
  const std::string hub = Topology::HubOverlay();
  const struct {
    std::vector<std::string> args;
    expect windows, linux;
  } rows[] = {
      {{"status"}, {2, "=Status: Offline — " + down + "\n", "="}, {0, "Status:           Connected\n", "="}},
      {{"status", "--json"}, {2, "=Status: Offline — " + down + "\n", "="}, {0, "\"hub_transport\": \"udp\"", "="}},
      {{"peers"}, {2, "=", "=" + down + "\n"}, {0, "(server)  -       server  198.18.0.1:51820  ", "="}},
      {{"ping", hub}, {2, "=", "=" + down + "\n"}, {0, "--- " + hub + " (" + hub + ") ", "="}},
      {{"down"}, {2, "=", "=Error: " + down + "\n"}, {2, "=", "=" + refused}},
      {{"up"}, {2, "=", "=Error: " + down + "\n"}, {2, "=", "=" + refused}},
  };
  for (const auto& r : rows) {
    const std::string name = base::Join(r.args, " ");
    checkRun("windows " + name, windowsCLI(r.args), r.windows);
    checkRun("linux " + name, linuxCLI(r.args), r.linux);
  }
  ran st = linuxCLI({"status"});
  EXPECT_THAT(st.out, HasSubstr("VPN IPs:          " + Topology::MemberOverlay(kWineMember) + "/24\n"));
  EXPECT_THAT(st.out, HasSubstr("Hub link:         UDP\n"));
  ran js = linuxCLI({"status", "--json"});
  auto j = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << js.out;
  EXPECT_EQ(j["pubkey"], key_.PublicKey().Base64());
  EXPECT_EQ(j["device_running"], true);
  EXPECT_THAT(linuxCLI({"ping", "-c", "2", hub}).out, HasSubstr("2 sent, "));

  // Guarded requests from a Windows process of the prefix, each sent as
  // soon as it connected. The daemon reads its caller at accept, and wine
  // names the client's process only once it has sent, which on a busy
  // machine may come after: so each request is admitted and done, or
  // refused for an unnamed caller and not done, never anything between.
  const std::string post = WindowsTree(RODIRAVO_WINDOWS_TREE) + "/tools/wineprobe/rodiravo_test_control_post.exe";
  int admitted = 0;
  bool connected = true;
  for (int i = 0; i < 10; ++i) {
    const bool on = i % 2 == 1;
    const std::string out = wine(post, {std::to_string(port_), on ? "/api/connect" : "/api/disconnect"}).out;
    if (out == base::Sprintf("200\n{\"ok\":true,\"connected\":%t}\n", on)) {
      ++admitted;
      connected = on;
    } else {
      EXPECT_EQ(out, "403\nforbidden: not allowed for this user\n") << i;
    }
    const std::string want =
        connected ? "Status:           Connected\n" : "Status:           Disconnected (reconnect: rodiravo up)\n";
    EXPECT_TRUE(WaitFor([&] { return linuxCLI({"status"}).out.find(want) != std::string::npos; }, 60s))
        << i << ": the daemon did other than it answered";
  }
  std::cout << "guarded requests of a wine process admitted: " << admitted << " of 10\n";
  if (admitted > 0) {
    EXPECT_THAT(wine_->Log(), HasSubstr("[API] "));
  }
}

// The controller's requests through the tunnel, answered by the Windows
// desktop backend over wine's calls: the device's identity, the interface
// rows of IP Helper (the namespace's eth0 with its address and the
// kernel's counters), a Set read back, and an Operate the desktop has no
// means for, with the answers the Linux agent gives to the same requests.
TEST_F(WineAgent, ControllerRequestsAnsweredByTheDesktopBackend) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(WaitFor([&] { return hubHandshakeWith(key_.PublicKey()); }, 60s));
  int id = 1;
  auto ask = [&](const std::string& verb, const std::string& options) -> std::map<std::string, std::string> {
    auto r = ov_->Hub().Call(verb + " " + key_.PublicKey().Hex() + " id=" + std::to_string(id++) + " " + options, 30s);
    std::map<std::string, std::string> out;
    if (!r) {
      ADD_FAILURE() << options << ": " << r.error().Text();
      return out;
    }
    for (const auto& l : r->lines) {
      const auto eq = l.find('=');
      if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
      if (l.starts_with("error ")) out["error"] = l.substr(6);
    }
    return out;
  };
  auto info = ask("nusp-request", "method=Get paths=Device.DeviceInfo.");
  EXPECT_EQ(info["meta nusp.result.state"], "success");
  EXPECT_EQ(info["field Device.DeviceInfo.ProductClass"], "Windows");
  EXPECT_EQ(info["field Device.DeviceInfo.HostName"],
            std::string(base::TrimSpace(base::ReadFile("/proc/sys/kernel/hostname").value_or(""))));
  EXPECT_THAT(info["field Device.DeviceInfo.Description"], StartsWith("Microsoft Windows "));
  EXPECT_THAT(info["field Device.DeviceInfo.SoftwareVersion"], ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(info["field Device.DeviceInfo.Processor.1.Architecture"], "x86_64");
  // wine's memory status is the kernel's (less a page or so).
  uint64_t total = 0;
  for (const auto& l : base::Split(base::ReadFile("/proc/meminfo").value_or(""), "\n")) {
    if (l.starts_with("MemTotal:")) total = std::stoull(base::Fields(l).at(1));
  }
  EXPECT_NEAR(static_cast<double>(std::stoull("0" + info["field Device.DeviceInfo.MemoryStatus.Total"])),
              static_cast<double>(total), 64);

  const std::string row = "field Device.IP.Interface.1.";
  auto ifs = ask("nusp-request", "method=Get paths=Device.IP.Interface.");
  EXPECT_EQ(ifs["meta nusp.result.state"], "success");
  EXPECT_EQ(ifs[row + "Name"], "eth0");
  EXPECT_EQ(ifs[row + "Status"], "Up");
  EXPECT_EQ(ifs[row + "MaxMTUSize"], "1500");
  EXPECT_EQ(ifs[row + "IPv4Address.1.IPAddress"], Topology::MemberUnderlay(kWineMember));
  EXPECT_EQ(ifs[row + "IPv4Address.1.SubnetMask"], "255.255.255.0");
  // The counters are the namespace kernel's, read no later than now.
  for (const auto& [field, counter] : std::vector<std::pair<std::string, std::string>>{
           {"Stats.BytesReceived", "rx_bytes"}, {"Stats.BytesSent", "tx_bytes"},
           {"Stats.PacketsReceived", "rx_packets"}, {"Stats.PacketsSent", "tx_packets"}}) {
    auto now = ov_->Net().Exec(ns_, {"cat", "/sys/class/net/eth0/statistics/" + counter});
    ASSERT_TRUE(now) << now.error().Text();
    const uint64_t kernel = std::stoull(now->stdout_text), got = std::stoull("0" + ifs[row + field]);
    EXPECT_GT(got, 0u) << field;
    EXPECT_LE(got, kernel) << field;
  }

  EXPECT_EQ(ask("nusp-request", "method=Set set=Device.DeviceInfo.ProvisioningCode=via-tunnel")["meta nusp.result.state"],
            "success");
  EXPECT_EQ(ask("nusp-request", "method=Get paths=Device.DeviceInfo.ProvisioningCode")
                ["field Device.DeviceInfo.ProvisioningCode"],
            "via-tunnel");

  const std::string obj = "Device.NUSP_SpectralTelemetry.";
  auto op = ask("nusp-operate", "command=" + obj + "Capture()");
  EXPECT_EQ(op["error"], "spectral capture is not available on this device");
  EXPECT_EQ(op["meta nusp.result.state"], "error");
}

// An X window as xwininfo -tree lists it.
struct xWindow {
  std::string id, line;
  int w = 0, h = 0, x = 0, y = 0;
};

std::vector<xWindow> xWindows(const std::string& display) {
  std::vector<xWindow> out;
  for (const auto& l : base::Split(runIn({"env", "DISPLAY=" + display, "xwininfo", "-root", "-tree"}, 10s).out, "\n")) {
    const auto f = base::Fields(l);
    if (f.empty() || !f[0].starts_with("0x")) continue;
    xWindow w{f[0], l};
    // "... 160x20+3+22  +3+22": the geometry is the next to last field.
    if (f.size() >= 2 && std::sscanf(f[f.size() - 2].c_str(), "%dx%d+%d+%d", &w.w, &w.h, &w.x, &w.y) == 4) out.push_back(w);
  }
  return out;
}

bool viewable(const std::string& display, const std::string& id) {
  return runIn({"env", "DISPLAY=" + display, "xwininfo", "-id", id}, 10s).out.find("Map State: IsViewable") != std::string::npos;
}

// The tray as its own process (the "tray" word, as at a logon) beside the
// foreground daemon, on wine's notification area (explorer's "Wine System
// Tray" window, there being no other on the X server). Its status read
// meets the command line's refusal of the daemon's end under wine, so it
// shows the daemon-down state: that state's icon, and the menu's rows
// with the connect toggle disabled. Its Quit's disconnect is refused the
// same way: nothing reaches the daemon, which keeps running.
TEST_F(WineAgent, TrayShowsTheDaemonRefusedUnderWine) {
  ASSERT_NO_FATAL_FAILURE(startDisplay());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string trayLog = dir_ + "/tray.log";
  auto tray = ChildProcess::Start(prefix_->InNamespace(ns_, {"DISPLAY=" + display_, "NRV_IPC_PORT=" + std::to_string(port_),
                                                             "wine", dir_ + "/rodiravo.exe", "tray"}),
                                  trayLog);
  ASSERT_TRUE(tray) << tray.error().Text();
  xWindow area;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& w : xWindows(display_)) {
          if (w.line.find("\"Wine System Tray\"") != std::string::npos && viewable(display_, w.id)) area = w;
        }
        return !area.id.empty();
      },
      60s));
  // The daemon-down state's icon: its colour, none of the others'. The
  // area's window shows before the icon is drawn in it.
  std::string icon, colours;
  EXPECT_TRUE(WaitFor(
      [&] {
        icon = shot("tray-icon.png", area.w, area.h, area.x, area.y);
        colours = runIn({"convert", icon, "-format", "%c", "histogram:info:-"}, 30s).out;
        return icon.empty() || colours.find("#EF4444") != std::string::npos;
      },
      60s))
      << colours;
  ASSERT_FALSE(icon.empty());
  for (const char* other : {"#9CA3AF", "#22C55E", "#3B82F6", "#F59E0B", "#EA580C"}) {
    EXPECT_THAT(colours, ::testing::Not(HasSubstr(other))) << colours;
  }

  // A click on the icon opens the menu: a window of rodiravo.exe that was
  // not there, as high as the menu's 17 rows, with its three separators
  // across the check-mark column (nothing is checked in this state) and
  // the connect toggle (the row after the first) disabled, in grey. A menu
  // opened before the tray's first refresh shows the starting titles and
  // is closed and opened again.
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "DISPLAY=" + display_, "xdotool"});
    return runIn(args, 10s).status;
  };
  std::set<std::string> before;
  for (const auto& w : xWindows(display_)) before.insert(w.id);
  xWindow menu;
  std::string menuShot, why;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (!menu.id.empty()) {
          (void)xdo({"key", "Escape"});
          if (!WaitFor([&] { return !viewable(display_, menu.id); }, 10s)) return false;
        }
        menu = {};
        if (xdo({"mousemove", std::to_string(area.x + 10), std::to_string(area.y + area.h / 2), "click", "1"}) != 0) {
          return false;
        }
        if (!WaitFor(
                [&] {
                  for (const auto& w : xWindows(display_)) {
                    if (!before.count(w.id) && w.line.find("\"rodiravo.exe\"") != std::string::npos && w.h > 100 &&
                        viewable(display_, w.id)) {
                      menu = w;
                    }
                  }
                  return !menu.id.empty();
                },
                10s)) {
          return false;
        }
        const int right = std::max(menu.x + menu.w, area.x + area.w), bottom = std::max(menu.y + menu.h, area.y + area.h);
        menuShot = shot("tray-menu.png", right, bottom, 0, 0);
        if (menuShot.empty()) return true;
        auto pixels = [&](int w, int h, int x, int y) {
          std::vector<std::string> out;
          ran txt = runIn({"convert", menuShot, "-crop", base::Sprintf("%dx%d+%d+%d", w, h, x, y), "+repage", "-depth", "8",
                           "txt:-"},
                          30s);
          for (const auto& l : base::Split(txt.out, "\n")) {
            const auto f = base::Fields(l);
            if (f.size() >= 3 && !f[0].starts_with("#")) out.push_back(f[2]);
          }
          return out;
        };
        const auto column = pixels(1, menu.h, menu.x + 10, menu.y);
        int lines = 0;
        for (size_t i = 2; i + 2 < column.size(); ++i) {
          if (column[i] != column[1] && column[i - 1] == column[1]) lines++;
        }
        const auto toggle = pixels(menu.w / 3, 8, menu.x + 17, menu.y + 80);
        const bool black = std::find(toggle.begin(), toggle.end(), "#000000") != toggle.end();
        const bool drawn = std::any_of(toggle.begin(), toggle.end(), [](const std::string& c) { return c != "#FFFFFF"; });
        why = base::Sprintf("%d separators, toggle text %s", lines, black ? "black" : drawn ? "grey" : "missing");
        return lines == 3 && drawn && !black;
      },
      60s))
      << why;
  ASSERT_FALSE(menuShot.empty());
  EXPECT_GE(menu.h, 17 * 14) << menu.line;

  // A click on the disabled toggle does nothing: the menu stays open for
  // the click on Quit, the last row, whose disconnect is refused before it
  // is sent.
  const int rowX = menu.x + menu.w / 3;
  ASSERT_EQ(xdo({"mousemove", std::to_string(rowX), std::to_string(menu.y + 84), "click", "1"}), 0);
  ASSERT_EQ(xdo({"mousemove", std::to_string(rowX), std::to_string(menu.y + menu.h - 10), "click", "1"}), 0);
  EXPECT_TRUE(WaitFor([&] { return base::ReadFile(trayLog).value_or("").find("Tray app exiting") != std::string::npos; },
                      30s))
      << base::ReadFile(trayLog).value_or("");
  EXPECT_EQ(tray->Stop(30s), 0) << tray->EndText();
  EXPECT_THAT(wine_->Log(), ::testing::Not(HasSubstr("[API] Disconnect requested via IPC")));
  EXPECT_THAT(linuxCLI({"status"}).out, HasSubstr("Status:           Connected\n"));
}

// The service in wine's service manager. The service commands refuse to
// install from any folder under wine (it gives every file the owner and
// ACL of its mode: the wine user's, never administrators'), so the service
// is created by wine's sc.exe with the command line the install writes;
// the service manager then starts "connect" through the service host, the
// product's own commands read its state and stop, and uninstall removes it
// and the program's firewall rules. wine's powershell.exe and netsh.exe do
// nothing: stand-ins of the test record what they were asked.
TEST_F(WineAgent, ServiceRunsConnectAndStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(startOverlay());
  ASSERT_FALSE(base::WriteFile(dir_ + "/config.json", std::string_view(config()), 0600));
  // The manager, its services and the server that makes their sockets
  // start in this namespace with the next wine program.
  ASSERT_FALSE(prefix_->EndServer());
  recorders recorded(prefix_->Path(), WindowsTree(RODIRAVO_WINDOWS_TREE));
  ASSERT_TRUE(recorded.installed()) << recorded.why();
  // Services get the environment the manager read from the machine's
  // settings when it started: the double's endpoint goes there first, and
  // the manager starts again with the next program.
  const std::string machineEnv = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";
  ASSERT_EQ(wine("reg", {"add", machineEnv, "/v", std::string(wintun::kEndpointVariable), "/d", bridge_.Endpoint(), "/f"})
                .status,
            0);
  ASSERT_FALSE(prefix_->EndServer());
  // wine ends the manager and its services once no other program of the
  // prefix runs: a console waiting on its input keeps them.
  auto keeper = ChildProcess::Start(prefix_->InNamespace(ns_, {"wine", "cmd.exe"}), dir_ + "/keeper.log");
  ASSERT_TRUE(keeper) << keeper.error().Text();
  const std::string exe = WindowsPath(dir_ + "/rodiravo.exe"), cfg = WindowsPath(dir_ + "/config.json");
  const std::string log = prefix_->Path() + "/drive_c/users/Public/Norvale/rodiravo.log";
  auto rodiravo = [&](const std::vector<std::string>& args) { return wine(dir_ + "/rodiravo.exe", args); };

  ran install = rodiravo({"service", "install", "--config", cfg});
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.err, "rodiravo service install: " + WindowsPath(dir_) +
                             " can be changed by users other than administrators, and the service would run what they "
                             "put there; install the executable in a folder only administrators can write (such as "
                             "C:\\Program Files\\Norvale)\n");
  ran status = rodiravo({"service", "status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "rodiravo service status: the service is not installed (run: rodiravo service install)\n");

  const std::string line =
      platform::service::WindowsCommandLine({exe, "connect", "--config", cfg, "--tray=false"});
  ran created = wine("sc.exe", {"create", "rodiravo", "binPath=", line, "start=", "auto", "DisplayName=",
                                "Norvale Overlay Networking"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  // The recovery actions the install sets: wine 8's manager keeps none.
  ran failure = wine("sc.exe", {"failure", "rodiravo", "reset=", "86400", "actions=", "restart/5000/restart/10000/restart/30000"});
  std::cout << "sc failure: exit " << failure.status << ": " << failure.out << failure.err << "\n";
  ran key = wine("reg", {"query", "HKLM\\System\\CurrentControlSet\\Services\\rodiravo"});
  std::cout << "service key:" << key.out << "\n";
  EXPECT_THAT(key.out, HasSubstr("ImagePath    REG_SZ    " + line + "\n"));
  EXPECT_THAT(key.out, HasSubstr("Start    REG_DWORD    0x2\n"));
  EXPECT_THAT(key.out, HasSubstr("ObjectName    REG_SZ    LocalSystem\n"));

  ran start = wine("sc.exe", {"start", "rodiravo"});
  ASSERT_EQ(start.status, 0) << start.out << start.err << base::ReadFile(log).value_or("");
  // Running only once the agent has started: the state is read first, then
  // the log, which the daemon wrote before it reported ready.
  std::vector<std::string> states;
  bool failed = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        ran st = rodiravo({"service", "status"});
        const std::string text = base::ReadFile(log).value_or("");
        std::string state = st.out.substr(0, st.out.find('\n'));
        if (states.empty() || states.back() != state) states.push_back(state);
        // wine's manager never sees a service process that ended itself.
        failed = text.find("Failed to start agent") != std::string::npos;
        if (state != "State:   running") return failed;
        EXPECT_THAT(text, HasSubstr("Norvale agent started successfully"));
        return true;
      },
      120s))
      << ::testing::PrintToString(states);
  ASSERT_FALSE(failed) << base::ReadFile(log).value_or("");
  std::cout << "service states seen: " << ::testing::PrintToString(states) << "\n";
  EXPECT_TRUE(hubHandshakeWith(key_.PublicKey())) << "the service joined the hub through the double";
  // The service registered the tray to start at every logon.
  const std::string run = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_TRUE(WaitFor([&] { return wine("reg", {"query", run, "/v", "Norvale"}).out.find("\"" + exe + "\" tray") !=
                                   std::string::npos; },
                      30s));
  ran shown = rodiravo({"service", "status"});
  EXPECT_EQ(shown.out, "State:   running\nStartup: automatic\nCommand: " + line + "\n");

  ran stop = wine("sc.exe", {"stop", "rodiravo"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_TRUE(WaitFor([&] { return rodiravo({"service", "status"}).out.starts_with("State:   stopped\n"); }, 60s));
  const std::string text = unlogged(unCR(base::ReadFile(log).value_or("")));
  EXPECT_THAT(text, HasSubstr("rodiravo service starting (pid "));
  EXPECT_THAT(text, HasSubstr("\nAgent stopped successfully"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("did not finish within")));

  ran removed = rodiravo({"service", "uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Service removed.\nFirewall rules removed.\n");
  // The manager deletes a service marked for deletion once the last handle
  // to it closes, which may be a moment after the uninstall returns.
  EXPECT_TRUE(WaitFor([&] { return rodiravo({"service", "status"}).status == 1; }, 30s));
  EXPECT_NE(wine("reg", {"query", run, "/v", "Norvale"}).status, 0) << "the tray's logon entry is gone";
  const auto calls = recorded.powershellScripts();
  std::cout << "powershell scripts:\n" << base::Join(calls, "\n----\n") << "\nnetsh: " << recorded.netsh() << "\n";
  // The service's start added the program's rule and the overlay's; the
  // uninstall removed both.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0], HasSubstr("New-NetFirewallRule -Name 'Norvale-rodiravo' "));
  EXPECT_THAT(calls[0], HasSubstr("-Protocol UDP -Program '" + exe + "'"));
  EXPECT_THAT(calls[1], HasSubstr("-LocalAddress @('" + Topology::MemberOverlay(kWineMember) + "')"));
  for (const char* rule : {"-Name 'Norvale-rodiravo' ", "-Name 'Norvale-overlay' "}) {
    EXPECT_THAT(calls[2], HasSubstr("Get-NetFirewallRule " + std::string(rule) + "-ErrorAction SilentlyContinue | Remove-NetFirewallRule"));
  }
  EXPECT_THAT(calls[2], ::testing::Not(HasSubstr("New-NetFirewallRule")));
  EXPECT_EQ(wine("reg", {"delete", machineEnv, "/v", std::string(wintun::kEndpointVariable), "/f"}).status, 0);
  keeper->CloseInput();
  EXPECT_EQ(keeper->Stop(30s), 0) << keeper->EndText();
  EXPECT_FALSE(prefix_->EndServer());
}

}  // namespace
}  // namespace rodiravo::tools::testhub
