// The real platform backends end to end: the hub plays the controller and
// sends Set, Add, Delete and Operate through the tunnel to three members
// that run the agent runtime over the real backend of a kind (an OpenWrt
// router with the mesh daemon, a host with the OLT, a fiber ONU), each over
// a fixture tree with stand-in programs. The OLT's web API and the ONU's
// web pages are fakes on the member's own loopback. Needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/strings.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/nusp/fiberolt/fake_olt_test.hpp"
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"
#include "tools/testhub/agent_overlay_testing.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using nusp::fiberolt::testing::fakeOLT;

// Every program of the fixtures: one line of arguments per call in
// <program>.calls, <program>.reply printed; as backuprestorecmd it writes
// a backup ("-b dev file") or keeps what it restores ("-r file dev").
const char* kStandIn = R"sh(#!/bin/sh
echo "$*" >> "$0.calls"
[ -e "$0.reply" ] && cat "$0.reply"
case "$1" in
  -b) printf 'onu-config v1' > "$3" ;;
  -r) cat "$2" > "$0.restored" ;;
esac
exit 0
)sh";

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> callsOf(const std::string& program) {
  std::vector<std::string> out;
  for (const auto& l : base::Split(slurp(program + ".calls"), "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The router's EasyMesh vendor stack on the fake bus: the live mesh is gw
// (the controller) above attic, this router; what setTopo saves getTopo
// hands back inside "data". Either save call can be made to hang.
struct easyMeshVendor {
  std::mutex mu;
  std::string saved;
  bool silentSet = false, silentGet = false;

  void install(nusp::platforms::ubus::testing::FakeBus& bus) {
    using nusp::platforms::ubus::testing::FakeReply;
    bus.Reply("device", "getRealTopo",
              {{{"mac", "02:00:00:00:00:01"},
                {"name", "gw"},
                {"hop", 0},
                {"children",
                 {{{"mac", "02:00:00:00:00:02"}, {"name", "attic"}, {"hop", 1}, {"parent_mac", "02:00:00:00:00:01"}}}}}});
    bus.Reply("device", "getMode", {{{"mode", 1}}});
    bus.Reply("device", "setMode", {});
    bus.Reply("device", "rmStation", {});
    bus.Handle("device", "setTopo", [this](const nlohmann::json& args) {
      std::lock_guard l(mu);
      FakeReply r;
      if (silentSet) {
        r.mode = FakeReply::kSilent;
        return r;
      }
      saved = args.value("data", "");
      return r;
    });
    bus.Handle("device", "getTopo", [this](const nlohmann::json&) {
      std::lock_guard l(mu);
      FakeReply r;
      if (silentGet) {
        r.mode = FakeReply::kSilent;
        return r;
      }
      r.data = {saved.empty() ? nlohmann::json::object() : nlohmann::json{{"data", saved}}};
      return r;
    });
  }
  void hang(bool set, bool get) {
    std::lock_guard l(mu);
    silentSet = set;
    silentGet = get;
  }
};

// The ONU's own web pages on port 80: every request recorded as
// "<path> <body>" (an upload as "<path> file=<name>:<content>"), each
// answered 200.
class onuPages {
 public:
  onuPages() {
    srv_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });
    srv_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });
    bound_ = srv_.bind_to_port("127.0.0.1", 80);
    if (bound_) thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (bound_ && !srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~onuPages() {
    HoldUpgrades(false);
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::string> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void record(const httplib::Request& req, httplib::Response& res) {
    std::string line = req.path + " " + req.body;
    if (auto f = req.files.find("file"); f != req.files.end()) {
      line = req.path + " file=" + f->second.filename + ":" + f->second.content;
    }
    {
      std::lock_guard l(mu_);
      seen_.push_back(std::move(line));
    }
    // A slow flash: the answer comes when the upgrade is done.
    if (req.path == "/cgi-bin/upgrade.asp") {
      std::this_thread::sleep_for(std::chrono::milliseconds(upgradeMs.load()));
      std::unique_lock l(mu_);
      mostUpgrades_ = std::max(mostUpgrades_, ++upgrading_);
      held_.wait(l, [&] { return !holdUpgrades_; });
      --upgrading_;
    }
    res.set_content("ok", "text/html");
  }

 public:
  std::atomic<int> upgradeMs{0};
  // Upgrades held until released; how many are in flight, and the most at once.
  void HoldUpgrades(bool on) {
    {
      std::lock_guard l(mu_);
      holdUpgrades_ = on;
    }
    held_.notify_all();
  }
  std::pair<int, int> Upgrading() {
    std::lock_guard l(mu_);
    return {upgrading_, mostUpgrades_};
  }

 private:
  std::condition_variable held_;
  bool holdUpgrades_ = false;
  int upgrading_ = 0, mostUpgrades_ = 0;

 private:
  httplib::Server srv_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The router's EasyMesh daemon console on 127.0.0.1:7777: a greeting with
// the prompt, one command line per connection, the status report for
// "td s1" and "ok" for the rest, each answer ending in the prompt. Every
// command is recorded.
class meshDaemonConsole {
 public:
  meshDaemonConsole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7777);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~meshDaemonConsole() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::vector<std::string> commands() {
    std::lock_guard l(mu_);
    return commands_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      send(c, "Multi-AP console\r\n@ ");
      std::string line;
      char ch;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard l(mu_);
        commands_.push_back(line);
      }
      send(c, line + "\r\n" + (line == "td s1" ? kStatus : std::string("ok\r\n")) + "@ ");
      while (::recv(c, &ch, 1, 0) == 1) {
      }
      ::close(c);
    }
  }
  static void send(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  static inline const std::string kStatus =
      "Mode of operation: Controller\r\n"
      "QCA IEEE 1905.1 device: 02:aa:00:00:00:01, IPv4 address: 198.51.100.1 MAP Controller\r\n"
      "Package Version: 2.1\r\n"
      "-- DB (1 devices)\r\n"
      "QCA IEEE 1905.1 device: 02:aa:00:00:00:02, IPv4 address: 198.51.100.2\r\n"
      "Hostname: \"Attic\"\r\n"
      "Number of hops to the device: 1\r\n";
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> commands_;
};

class PlatformsOverTunnel : public ::testing::Test {
 protected:
  static constexpr int kMesh = 0, kOLT = 1, kONU = 2;

  static void SetUpTestSuite() {
    if (!MissingPrivileges().empty()) return;
    char dir[] = "/tmp/rdvplat-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    writeFixtures();
    OverlayOptions o;
    o.members = 3;
    o.program = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    auto ov = Overlay::Start(o);
    ASSERT_TRUE(ov) << ov.error().Text();
    ov_ = ov->release();
    base::testing::OnThreadInNetns(ov_->Net().MemberNamespace(kOLT), [] { olt_ = new fakeOLT(); });
    base::testing::OnThreadInNetns(ov_->Net().MemberNamespace(kONU), [] { pages_ = new onuPages(); });
    base::testing::OnThreadInNetns(ov_->Net().MemberNamespace(kMesh), [] { console_ = new meshDaemonConsole(); });
    ASSERT_TRUE(olt_ && pages_ && pages_->bound() && console_ && console_->bound());
    bus_ = new nusp::platforms::ubus::testing::FakeBus(dir_ + "/ubus.sock");
    vendor_ = new easyMeshVendor();
    vendor_->install(*bus_);
    olt_->json("/goform/getOntListBrife", R"({"list":[{"onuid":"0/1/2"},{"onuid":"0/1/1"}]})");
    olt_->json("/goform/getOntListConfig", R"({"list":[{"onuid":"0/2/7","mode":"sn","desc":"old"}]})");
    olt_->json("/cgi-bin/DownloadCfg/olt_config.txt", "hostname olt");
    for (const char* p : {"/goform/setSystemTimeInfo", "/goform/setQuickCfgNetwork", "/goform/setOntListActive",
                          "/goform/setOntListDeactive", "/goform/setOntListConfig", "/goform/delOntListConfig",
                          "/goform/setSystemReboot", "/goform/setSystemRestore", "/goform/setOntListReset",
                          "/goform/setOntListReboot", "/cgi-bin/uploadCfg", "/cgi-bin/upgrade"}) {
      olt_->json(p, "{}");
    }
    for (int i = 0; i < 3; ++i) {
      auto started = startAgent(i);
      ASSERT_TRUE(started) << started.error().Text();
    }
  }
  static base::Result<Reply> startAgent(int i, const std::string& options = "") {
    const std::string extra[] = {
        " platform=openwrt root=" + root(kMesh) + " ubus=" + bus_->Path(),
        " platform=olt root=" + root(kOLT) + " olt-url=" + olt_->url() + " olt-user=ops olt-password=pw",
        " platform=onu root=" + root(kONU),
    };
    return ov_->Member(i).Call("agent-start controller=" + ov_->Hub().PublicKey().Hex() + " state=" + dir_ +
                               "/state" + std::to_string(i) + " transfer-dir=" + transferDir(i) + extra[i] + options);
  }
  static void TearDownTestSuite() {
    if (!ov_) return;
    StopSuiteOverlay(ov_);
    delete olt_;
    olt_ = nullptr;
    delete pages_;
    pages_ = nullptr;
    delete bus_;
    bus_ = nullptr;
    delete vendor_;
    vendor_ = nullptr;
    delete console_;
    console_ = nullptr;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(ov_);
  }

  static std::string root(int i) { return dir_ + "/root" + std::to_string(i); }
  static std::string transferDir(int i) { return dir_ + "/transfers" + std::to_string(i); }

  static void writeFixtures() {
    for (int i = 0; i < 3; ++i) {
      fs::create_directories(dir_ + "/state" + std::to_string(i));
      fs::create_directories(transferDir(i));
      fs::create_directories(root(i) + "/etc");
      fs::create_directories(root(i) + "/tmp");
    }
    // The router: the mesh daemon, its init script and its settings.
    put(root(kMesh) + "/usr/sbin/nmeshd", kStandIn, 0755);
    put(root(kMesh) + "/etc/init.d/nmeshd", kStandIn, 0755);
    put(root(kMesh) + "/etc/config/nvmesh", "config nvmesh 'global'\n\toption port '1'\n");
    put(root(kMesh) + "/proc/sys/kernel/hostname", "attic\n");
    // The OLT's staged image.
    put(transferDir(kOLT) + "/fw.bin", "FW");
    // The ONU: interfaces, one radio with two interfaces, a resolver, the
    // programs its settings and commands run, a staged image.
    put(root(kONU) + "/proc/net/dev", "Inter-|\n face |\n lo: 0\n eth0: 0\n nas0_1: 0\n");
    fs::create_directories(root(kONU) + "/sys/class/ieee80211/phy0/device/net/wlan0");
    fs::create_directories(root(kONU) + "/sys/class/ieee80211/phy0/device/net/wlan0-1");
    put(root(kONU) + "/tmp/resolv.conf", "nameserver 8.8.8.8\nnameserver 8.8.4.4\n");
    for (const char* p : {"ifconfig", "backuprestorecmd"}) put(root(kONU) + "/bin/" + p, kStandIn, 0755);
    put(transferDir(kONU) + "/image.bin", "IMG");
  }

  // A request from the hub (the controller) to member i; ids are unique
  // across members, since the controller keeps answers by id.
  static base::Result<Reply> ask(int i, const std::string& options) {
    return ov_->Hub().Call("nusp-request " + ov_->Member(i).PublicKey().Hex() + " id=" +
                               std::to_string(nextID_++) + " " + options,
                           30s);
  }
  static base::Result<Reply> operate(int i, const std::string& options) {
    return ov_->Hub().Call("nusp-operate " + ov_->Member(i).PublicKey().Hex() + " id=" +
                               std::to_string(nextID_++) + " " + options,
                           30s);
  }
  static std::vector<std::string> lines(const base::Result<Reply>& r) {
    return r ? r->lines : std::vector<std::string>{"no answer: " + r.error().Text()};
  }
  static bool succeeded(const base::Result<Reply>& r) {
    auto l = lines(r);
    return std::find(l.begin(), l.end(), "meta nusp.result.state=success") != l.end();
  }
  // The answer's error text, "" when none.
  static std::string errorOf(const base::Result<Reply>& r) {
    for (const auto& l : lines(r)) {
      if (base::HasPrefix(l, "error ")) return l.substr(6);
    }
    for (const auto& l : lines(r)) {
      if (base::HasPrefix(l, "meta nusp.result.message=")) return l.substr(25);
    }
    return "";
  }
  // The OLT's requests after the logins, as "<path> <body>".
  static std::vector<std::string> oltCalls() {
    std::vector<std::string> out;
    for (const auto& r : olt_->seen()) {
      if (r.path != "/login/Auth") out.push_back(r.path + " " + r.body);
    }
    return out;
  }

  static inline Overlay* ov_ = nullptr;
  static inline fakeOLT* olt_ = nullptr;
  static inline onuPages* pages_ = nullptr;
  static inline nusp::platforms::ubus::testing::FakeBus* bus_ = nullptr;
  static inline easyMeshVendor* vendor_ = nullptr;
  static inline meshDaemonConsole* console_ = nullptr;
  static inline std::string dir_;
  static inline std::atomic<int> nextID_{1};
};

TEST_F(PlatformsOverTunnel, NorvaleMeshSettingsAndCommands) {
  const std::string obj = "Device.NUSP_NorvaleMesh.";
  const std::string config = root(kMesh) + "/etc/config/nvmesh";
  const std::string script = root(kMesh) + "/etc/init.d/nmeshd";
  const std::string daemon = root(kMesh) + "/usr/sbin/nmeshd";

  // Settings: stored in the package file, one reload each; a refused one
  // changes nothing; an empty value removes the option.
  auto r = ask(kMesh, "method=Set set-uint=" + obj + "Port=8080");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  r = ask(kMesh, "method=Set set=" + obj + "NetworkID=AABBCCDDEEFF0011");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(slurp(config), "config nvmesh 'global'\n\toption port '8080'\n\toption net 'aabbccddeeff0011'\n");
  EXPECT_EQ(callsOf(script), (std::vector<std::string>{"reload", "reload"}));
  // A value outside the data model never leaves the controller's codec,
  // the same codec the agent decodes with.
  r = ask(kMesh, "method=Set set=" + obj + "NetworkID=AABBCCDDEEFF001");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("does not match"));
  r = ask(kMesh, "method=Set set=" + obj + "NetworkID=");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(slurp(config), "config nvmesh 'global'\n\toption port '8080'\n");
  EXPECT_EQ(callsOf(script).size(), 3u);

  // A channel change with a probe: the daemon's before/after comes back.
  put(daemon + ".reply", "applied: before=ch36 after=ch44\n");
  r = operate(kMesh, "command=" + obj + "Radio.SetChannel() in.Interface=wlan1 in-uint.Channel=44 in-bool.Probe=true");
  EXPECT_THAT(lines(r), Contains("field " + obj + "Radio.Before=36"));
  EXPECT_THAT(lines(r), Contains("field " + obj + "Radio.After=44"));
  EXPECT_THAT(lines(r), Contains("field " + obj + "LastOperationStatus=Success"));
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(callsOf(daemon), (std::vector<std::string>{"radio channel -iface wlan1 -channel 44 -revert"}));

  // A revert window past 600 s is refused by the data model's limit (15 to
  // 600, the agent's own), so the daemon never runs.
  r = operate(kMesh,
              "command=" + obj + "Radio.SetChannel() in.Interface=wlan1 in-uint.Channel=44 in-uint.RevertSeconds=601");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("value 601 is above maximum 600"));
  // A bad interface passes the model and is refused by the agent.
  r = operate(kMesh, "command=" + obj + "Radio.SetChannel() in.Interface=-wlan1 in-uint.Channel=44");
  EXPECT_THAT(errorOf(r), HasSubstr("interface is not a valid interface name")) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(lines(r), Not(Contains("meta nusp.result.state=success")));
  EXPECT_EQ(callsOf(daemon).size(), 1u);

  r = operate(kMesh, "command=" + obj + "Restart()");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(lines(r), Contains("field " + obj + "LastOperationStatus=Success"));
  EXPECT_EQ(callsOf(script).back(), "restart");
}

// The four console actions: each sends its commands to the daemon, reads
// the status again and pushes the new picture to the controller.
TEST_F(PlatformsOverTunnel, EasyMeshConsoleActions) {
  const std::string obj = "Device.NUSP_MeshTelemetry.EasyMesh.1.";
  // The member's pushes of the console picture: events that carry the whole
  // EasyMesh object. Value changes are events as well, but a scheduled
  // collection that sees an action's effect first sends only the fields
  // that changed, never the role or the topology's source.
  auto notifies = [&] {
    std::vector<std::string> out;
    if (auto r = ov_->Hub().Call("nusp-notifies")) {
      for (const auto& l : r->lines) {
        if (l.find("event_type=1") != std::string::npos &&
            l.find("from=" + ov_->Member(kMesh).PublicKey().Hex()) != std::string::npos &&
            l.find(" " + obj + "Role=") != std::string::npos &&
            l.find(" " + obj + "TopologySource=") != std::string::npos) {
          out.push_back(l);
        }
      }
    }
    return out;
  };
  struct {
    const char* action;
    std::vector<std::string> commands;  // after any collection's own reads
    const char* result;
  } cases[] = {
      {"AnnounceTopology", {"td notify", "td s1"}, "Topology notification sent"},
      {"DiscoverNeighbors", {"td discovery", "td s1"}, "Neighbor discovery sent"},
      {"RefreshRadioCapabilities", {"td radiocap", "td s1"}, "Radio capabilities refreshed"},
      {"RefreshTopology", {"td discovery", "td notify", "td s1"}, "EasyMesh topology rebuilt from live discovery"},
  };
  for (const auto& c : cases) {
    const size_t before = notifies().size();
    const size_t sent = console_->commands().size();
    auto r = operate(kMesh, "command=" + obj + c.action + "()");
    EXPECT_TRUE(succeeded(r)) << c.action << ::testing::PrintToString(lines(r));
    EXPECT_THAT(lines(r), Contains("field " + obj + "LastOperationMessage=" + c.result));
    auto cmds = console_->commands();
    std::vector<std::string> mine(cmds.begin() + static_cast<std::ptrdiff_t>(sent), cmds.end());
    // A scheduled collection may read the status (and the detail list) in between.
    std::vector<std::string> actions;
    for (const auto& m : mine) {
      if (m != "td s1" && m != "td dtt detail") actions.push_back(m);
    }
    std::vector<std::string> want;
    for (const auto& m : c.commands) {
      if (m != "td s1") want.push_back(m);
    }
    EXPECT_EQ(actions, want) << c.action;
    EXPECT_THAT(mine, Contains("td s1")) << c.action;
    // The push reaches the controller as one more notification.
    EXPECT_TRUE(base::testing::Eventually([&] { return notifies().size() > before; })) << c.action;
    auto after = notifies();
    EXPECT_EQ(after.size(), before + 1)
        << c.action << ::testing::PrintToString(std::vector<std::string>(
                           after.begin() + static_cast<std::ptrdiff_t>(std::min(before, after.size())), after.end()));
  }
}

TEST_F(PlatformsOverTunnel, OLTSettingsRowsAndCommands) {
  const std::string obj = "Device.NUSP_OLT.";
  struct setCase {
    std::string option;  // the request's set option
    std::string call;    // what the OLT receives
  };
  for (const auto& c : std::vector<setCase>{
           {"set=" + obj + "Network.NTP.Server=192.0.2.5", R"(/goform/setSystemTimeInfo {"ntpServer":"192.0.2.5"})"},
           {"set-bool=" + obj + "Network.NTP.Enabled=true", R"(/goform/setSystemTimeInfo {"ntpEnable":"1"})"},
           {"set=" + obj + "Network.DNS.Server.1.Address=192.0.2.53",
            R"(/goform/setSystemTimeInfo {"dnsServer1":"192.0.2.53"})"},
           {"set=" + obj + "Network.DNS.Server.2.Address=192.0.2.54",
            R"(/goform/setSystemTimeInfo {"dnsServer2":"192.0.2.54"})"},
           {"set=" + obj + "Network.Mgmt.IPAddress=192.0.2.9", R"(/goform/setQuickCfgNetwork {"ip":"192.0.2.9"})"},
           {"set=" + obj + "Network.Mgmt.SubnetMask=255.255.255.0",
            R"(/goform/setQuickCfgNetwork {"mask":"255.255.255.0"})"},
           {"set-bool=" + obj + "ONU.2.Enable=false", R"(/goform/setOntListDeactive {"list":[{"onuid":"0/1/2"}]})"},
           {"set-bool=" + obj + "ONU.1.Enable=true", R"(/goform/setOntListActive {"list":[{"onuid":"0/1/1"}]})"},
       }) {
    olt_->clear();
    auto r = ask(kOLT, "method=Set " + c.option);
    EXPECT_TRUE(succeeded(r)) << c.option << ": " << ::testing::PrintToString(lines(r));
    EXPECT_THAT(oltCalls(), Contains(c.call)) << c.option;
  }
  // An OLT that turns a form down fails the Set.
  olt_->on("/goform/setQuickCfgNetwork",
           [](const httplib::Request&) { return nusp::fiberolt::testing::answer{500, "busy", {}, {}}; });
  auto refused = ask(kOLT, "method=Set set=" + obj + "Network.Mgmt.IPAddress=192.0.2.10");
  EXPECT_EQ(errorOf(refused), "olt api /goform/setQuickCfgNetwork: http 500: busy")
      << ::testing::PrintToString(lines(refused));
  olt_->json("/goform/setQuickCfgNetwork", "{}");
  // The switch lives in the host state.
  auto r = ask(kOLT, "method=Set set-bool=" + obj + "Enable=false");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(nlohmann::json::parse(slurp(root(kOLT) + "/etc/host-state.json"), nullptr, false).value("olt_enabled", true),
            false);
  EXPECT_TRUE(succeeded(ask(kOLT, "method=Set set-bool=" + obj + "Enable=true")));

  // Provisioned ONUs: Add sends the row, Delete the id of the row it names.
  olt_->clear();
  r = ask(kOLT, "method=Add object=" + obj +
                    "ProvisionedONU. in.1.OnuID=0/1/9 in.1.Mode=sn in.1.Info=ABCD12345678 in.1.LineID=1 in.1.Desc=lab");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(oltCalls(), Contains(R"(/goform/setOntListConfig {"desc":"lab","info":"ABCD12345678","lineid":"1",)"
                                   R"("mode":"sn","onuid":"0/1/9"})"));
  olt_->clear();
  r = ask(kOLT, "method=Delete paths=" + obj + "ProvisionedONU.1.");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(oltCalls(), Contains(R"(/goform/delOntListConfig {"onuid":"0/2/7"})"));

  // The nine commands.
  struct opCase {
    std::string command, inputs, path;
  };
  for (const auto& c : std::vector<opCase>{
           {"Reboot()", "", "/goform/setSystemReboot"},
           {"FactoryRestore()", "", "/goform/setSystemRestore"},
           {"ONU.Reset()", "in.Index=0/1/1", "/goform/setOntListReset"},
           {"ONU.Enable()", "in.Index=0/1/1", "/goform/setOntListActive"},
           {"ONU.Reboot()", "in.Index=0/1/1", "/goform/setOntListReboot"},
           {"ONU.Disable()", "in.Index=0/1/1", "/goform/setOntListDeactive"},
           {"RestoreConfig()", "in.Config=hostname%20x", "/cgi-bin/uploadCfg"},
           {"Upgrade()", "in.FileName=fw.bin", "/cgi-bin/upgrade"},
           {"BackupConfig()", "", "/cgi-bin/DownloadCfg/olt_config.txt"},
       }) {
    olt_->clear();
    r = operate(kOLT, "command=" + obj + c.command + " " + c.inputs);
    EXPECT_TRUE(succeeded(r)) << c.command << ": " << ::testing::PrintToString(lines(r));
    // A collection may run meanwhile: the command's own request is looked up.
    std::optional<nusp::fiberolt::testing::recorded> got;
    for (const auto& rec : olt_->seen()) {
      if (rec.path == c.path) got = rec;
    }
    ASSERT_TRUE(got) << c.command << " never reached " << c.path;
    if (c.command == "Upgrade()") {
      EXPECT_EQ(got->files.find("file")->second.content, "FW");
    }
    if (c.command == "RestoreConfig()") {
      EXPECT_EQ(got->files.begin()->second.content, "hostname x");
    }
    if (c.command == "BackupConfig()") {
      EXPECT_THAT(lines(r), Contains("field " + obj + "Config=hostname olt"));
    }
  }
  r = operate(kOLT, "command=" + obj + "ONU.Reboot()");
  EXPECT_EQ(errorOf(r), "olt: Device.NUSP_OLT.ONU.Reboot() requires an Index input (ONU ID like 0/1/1)");
}

TEST_F(PlatformsOverTunnel, ONUSettingsAndCommands) {
  const std::string obj = "Device.NUSP_ONU.";
  const std::string net = obj + "Network.";
  const std::string bin = root(kONU) + "/bin/";
  auto pagesSince = [](size_t from) {
    auto all = pages_->seen();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  };

  auto r = ask(kONU, "method=Set set-bool=" + obj + "Enable=false");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(nlohmann::json::parse(slurp(root(kONU) + "/etc/host-state.json"), nullptr, false).value("onu_enabled", true),
            false);
  EXPECT_TRUE(succeeded(ask(kONU, "method=Set set-bool=" + obj + "Enable=true")));

  // Settings run the ONU's programs (the firewall chains' switches are not
  // in the data model, so no controller can send them)...
  struct programCase {
    std::string option, program, call;
  };
  for (const auto& c : std::vector<programCase>{
           {"set-bool=" + net + "Interface.2.Enable=false", "ifconfig", "eth0 down"},
           {"set-bool=" + net + "Radio.1.Enable=true", "ifconfig", "wlan0-1 up"},
       }) {
    r = ask(kONU, "method=Set " + c.option);
    EXPECT_TRUE(succeeded(r)) << c.option << ": " << ::testing::PrintToString(lines(r));
    EXPECT_THAT(callsOf(bin + c.program), Contains(c.call)) << c.option;
  }
  EXPECT_THAT(callsOf(bin + "ifconfig"), Contains("wlan0 up"));
  // ...edit the resolver...
  r = ask(kONU, "method=Set set=" + net + "DNS.Server.2.Address=9.9.9.9");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(slurp(root(kONU) + "/tmp/resolv.conf"), "nameserver 8.8.8.8\nnameserver 9.9.9.9\n");
  // ...or post the ONU's web forms.
  struct formCase {
    std::string option, page;
  };
  for (const auto& c : std::vector<formCase>{
           {"set-bool=" + net + "DHCP.Enable=true", "/cgi-bin/net-dhcp.asp dhcps_enable=1"},
           {"set=" + net + "WAN.1.VLANID=100", "/cgi-bin/net-wanset.asp VLANMode=TAG&Wan_Flag=1&vlan=100"},
           {"set=" + net + "WAN.1.VLANMode=UNTAG", "/cgi-bin/net-wanset.asp VLANMode=UNTAG&Wan_Flag=1"},
           {"set=" + net + "WAN.1.Mode=bridge", "/cgi-bin/net-wanset.asp Wan_Flag=1&wanMode=bridge"},
       }) {
    const size_t from = pages_->seen().size();
    r = ask(kONU, "method=Set " + c.option);
    EXPECT_TRUE(succeeded(r)) << c.option << ": " << ::testing::PrintToString(lines(r));
    EXPECT_THAT(pagesSince(from), Contains(c.page)) << c.option;
  }
  // Refused, the file untouched.
  r = ask(kONU, "method=Set set=" + net + "DNS.Server.1.Address=dns.example");
  EXPECT_THAT(errorOf(r), HasSubstr("is not an IP address")) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(slurp(root(kONU) + "/tmp/resolv.conf"), "nameserver 8.8.8.8\nnameserver 9.9.9.9\n");

  // The five routed commands.
  size_t from = pages_->seen().size();
  EXPECT_TRUE(succeeded(operate(kONU, "command=" + obj + "Reboot()")));
  EXPECT_TRUE(succeeded(operate(kONU, "command=" + obj + "FactoryRestore()")));
  EXPECT_THAT(pagesSince(from), Contains("/cgi-bin/mag-reset.asp rebootflag=1&restoreFlag=1"));
  EXPECT_THAT(pagesSince(from), Contains("/cgi-bin/mag-reset.asp defaultflag=1&restoreflag2=7"));
  r = operate(kONU, "command=" + obj + "BackupConfig()");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(lines(r), Contains("field " + obj + "Config=onu-config v1"));
  r = operate(kONU, "command=" + obj + "RestoreConfig() in.Config=restored%20config");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(slurp(bin + "backuprestorecmd.restored"), "restored config");
  from = pages_->seen().size();
  r = operate(kONU, "command=" + obj + "Upgrade() in.FileName=image.bin");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(pagesSince(from), Contains("/cgi-bin/upgrade.asp file=image.bin:IMG"));
  r = operate(kONU, "command=" + obj + "Upgrade() in.FileName=..");
  EXPECT_THAT(errorOf(r), HasSubstr("names no file"));
}

// The EasyMesh pushes a member sent, in the order it sent them: the
// operation state (four fields) and the saved policy (one), each as its
// fields' text.
std::vector<std::string> easyMeshPushes(const std::vector<std::string>& notifies) {
  const std::string obj = "Device.NUSP_MeshTelemetry.EasyMesh.1.";
  std::vector<std::pair<uint64_t, std::string>> found;
  for (const auto& l : notifies) {
    const auto at = l.find(" " + obj);
    const auto id = l.find(" id=");
    if (at == std::string::npos || id == std::string::npos) continue;
    std::string fields = l.substr(at + 1);
    const bool state = base::HasPrefix(fields, obj + "LastOperationStatus=") && l.find(" fields=4 ") != std::string::npos;
    const bool topo = base::HasPrefix(fields, obj + "TopologyJSON=") && l.find(" fields=1 ") != std::string::npos;
    if (state || topo) found.emplace_back(std::strtoull(l.c_str() + id + 4, nullptr, 10), fields);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

TEST_F(PlatformsOverTunnel, EasyMeshOperations) {
  const std::string obj = "Device.NUSP_MeshTelemetry.EasyMesh.1.";
  auto stateText = [&](const std::string& status, const std::string& code, const std::string& phase,
                       const std::string& message) {
    return obj + "LastOperationStatus=" + base::Quote(status) + " " + obj + "LastOperationCode=" + base::Quote(code) +
           " " + obj + "LastOperationPhase=" + base::Quote(phase) + " " + obj +
           "LastOperationMessage=" + base::Quote(message);
  };
  const std::string policy =
      R"({"topOptPolicy":"MANUAL","convTimeout":90,"deviceArray":[)"
      R"({"alId":"02-00-00-00-00-01","parentAlId":"null","bStaLinkBand":"6gl","depth":0,"rssiThresh":-50,"apName":"gw"},)"
      R"({"alId":"02:00:00:00:00:02","parentAlId":"02:00:00:00:00:01","bStaLinkBand":"6GH","depth":1,"rssiThresh":-60,"apName":"attic"}]})";
  const std::string saved =
      R"({"topOptPolicy":"strict","convTimeout":120,"deviceArray":[)"
      R"({"alId":"02:00:00:00:00:01","parentAlId":"NULL","bStaLinkBand":"6GHL","depth":0,"rssiThresh":-70,"apName":"gw"},)"
      R"({"alId":"02:00:00:00:00:02","parentAlId":"02:00:00:00:00:01","bStaLinkBand":"6GHL","depth":1,"rssiThresh":-70,"apName":"attic"}]})";
  // An accepted ApplyTopology answers "pending" at once.
  auto accepted = [](const base::Result<Reply>& r) {
    auto l = lines(r);
    return std::find(l.begin(), l.end(), "meta nusp.result.state=pending") != l.end() &&
           std::find(l.begin(), l.end(), "meta nusp.result.code=NUSP_OPERATION_ACCEPTED") != l.end();
  };
  auto pushes = [] {
    auto r = ov_->Hub().Call("nusp-notifies");
    return r ? easyMeshPushes(r->lines) : std::vector<std::string>{};
  };
  const size_t before = pushes().size();

  // Accepted at once; the state then goes Applying, Converging, and the
  // saved policy comes before Success.
  auto r = operate(kMesh, "command=" + obj + "ApplyTopology() in.TopologyJSON=" + policy);
  EXPECT_TRUE(accepted(r)) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(lines(r), Contains("field " + obj + "LastOperationPhase=Accepted"));
  const std::string success = stateText("Success", "NUSP_OPERATION_SUCCEEDED", "Complete",
                                        "Topology was saved and verified by device.getTopo");
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto p = pushes();
    return !p.empty() && p.back() == success;
  })) << ::testing::PrintToString(pushes());
  auto seen = pushes();
  EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
            (std::vector<std::string>{
                stateText("Pending", "NUSP_OPERATION_PENDING", "Accepted",
                          "Topology accepted; applying the vendor topology policy"),
                stateText("Pending", "NUSP_OPERATION_PENDING", "Applying",
                          "The controller is saving the topology through device.setTopo"),
                stateText("Pending", "NUSP_OPERATION_PENDING", "Converging",
                          "The controller is verifying the saved policy through device.getTopo"),
                obj + "TopologyJSON=" + base::Quote(saved),
                success,
            }));

  // Policies refused before anything is sent.
  for (const auto& [bad, want] : std::vector<std::pair<std::string, std::string>>{
           {policy + "{}", "EasyMesh topology contains multiple JSON values"},
           {R"({"topOptPolicy":"strict","convTimeout":90,"deviceArray":[{"alId":"02:00:00:00:00:01","parentAlId":"NULL",)"
            R"("bStaLinkBand":"6GL","depth":0,"rssiThresh":-50,"apName":"gw"}]})",
            "apply EasyMesh topology: requested 1 nodes, but the live controller reports 2"},
           {R"({"topOptPolicy":"strict","color":1})", "decode EasyMesh topology: "},
       }) {
    r = operate(kMesh, "command=" + obj + "ApplyTopology() in.TopologyJSON=" + bad);
    EXPECT_THAT(errorOf(r), HasSubstr(want)) << bad;
  }

  // A save that hangs keeps the operation Pending: a second request is
  // refused, while the synchronous operations run beside it.
  vendor_->hang(true, false);
  r = operate(kMesh, "command=" + obj + "ApplyTopology() in.TopologyJSON=" + policy);
  EXPECT_TRUE(accepted(r)) << ::testing::PrintToString(lines(r));
  r = operate(kMesh, "command=" + obj + "ApplyTopology() in.TopologyJSON=" + policy);
  EXPECT_EQ(errorOf(r), "an EasyMesh topology operation is already converging") << ::testing::PrintToString(lines(r));

  // This router (attic) is no controller, and gw is.
  r = operate(kMesh, "command=" + obj + "SetMode() in.Mode=controller");
  EXPECT_EQ(errorOf(r),
            "promotion blocked: another EasyMesh controller is active; DAV 12.2 has no safe controller handover RPC")
      << ::testing::PrintToString(lines(r));
  r = operate(kMesh, "command=" + obj + "SetMode() in.Mode=agent");
  EXPECT_EQ(errorOf(r), "DAV 12.2 only supports controller promotion through device.setMode");

  r = operate(kMesh, "command=" + obj + "RemoveStation() in.Station=ath1 in.User=02-0a-0b-0c-0d-0e");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(lines(r), Contains("field " + obj + "LastOperationStatus=Success"));
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"in.Station=" + std::string(33, 'a') + " in.User=02:0a:0b:0c:0d:0e",
            "EasyMesh station must be a valid interface name"},
           {"in.Station=wlan%200 in.User=02:0a:0b:0c:0d:0e", "EasyMesh station must be a valid interface name"},
           {"in.InterfaceName=ath1 in.MACAddress=02:0a:0b:0c:0d:0e:0f:10",
            "EasyMesh user: must be a 48-bit MAC address"},
       }) {
    r = operate(kMesh, "command=" + obj + "RemoveStation() " + in);
    EXPECT_EQ(errorOf(r), want) << in;
  }
  std::vector<nlohmann::json> removed, promoted;
  for (const auto& c : bus_->Calls()) {
    if (c.method == "rmStation") removed.push_back(c.args);
    if (c.method == "setMode") promoted.push_back(c.args);
  }
  EXPECT_EQ(removed, (std::vector<nlohmann::json>{{{"station", "ath1"}, {"user", "02:0A:0B:0C:0D:0E"}}}));
  EXPECT_TRUE(promoted.empty());

  // Closing the runtime cancels the hanging save, and waits for the worker
  // through a read-back that hangs until the bus time-out: the outcome is
  // recorded by the time Close returns.
  vendor_->hang(true, true);
  auto closed = ov_->Member(kMesh).Call("agent-close", 60s);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_THAT(closed->lines, Contains("easymesh.status=Error"));
  EXPECT_THAT(closed->lines, Contains("easymesh.phase=Failed"));
  EXPECT_THAT(closed->lines, Contains(HasSubstr("device.setTopo failed: ")));
  EXPECT_THAT(closed->lines, Contains(HasSubstr("device.getTopo failed: ")));
  vendor_->hang(false, false);
  auto started = startAgent(kMesh);
  ASSERT_TRUE(started) << started.error().Text();
  r = operate(kMesh, "command=" + obj + "ApplyTopology() in.TopologyJSON=" + policy);
  EXPECT_TRUE(accepted(r)) << ::testing::PrintToString(lines(r));
}

TEST_F(PlatformsOverTunnel, SpectralCaptureUnavailable) {
  // Neither the router nor the ONU host has spectral capture: the command
  // fails with the reason, and the collection publishes the unsupported form.
  const std::string obj = "Device.NUSP_SpectralTelemetry.";
  for (int i : {kMesh, kONU}) {
    auto r = operate(i, "command=" + obj + "Capture()");
    EXPECT_THAT(errorOf(r), HasSubstr("spectral capture is not available on this device"))
        << i << ": " << ::testing::PrintToString(lines(r));
    EXPECT_FALSE(succeeded(r));
    auto g = ask(i, "method=Get paths=" + obj);
    EXPECT_THAT(lines(g), Contains("field " + obj + "Status=Unsupported")) << ::testing::PrintToString(lines(g));
    EXPECT_THAT(lines(g), Contains("field " + obj + "Implementation=none"));
    EXPECT_THAT(lines(g), Contains("field " + obj + "RadioNumberOfEntries=0"));
  }
}

}  // namespace
}  // namespace rodiravo::tools::testhub

namespace rodiravo::tools::testhub {
namespace {

// Commands longer than a request's 5 s: answered when they end, with their
// result; repeats join the running command; a second upgrade is refused.
TEST_F(PlatformsOverTunnel, LongCommandsAnswerTheirResultsAndRunOnce) {
  // A 6 s configuration download on the OLT.
  olt_->on("/cgi-bin/DownloadCfg/olt_config.txt", [](const httplib::Request&) {
    std::this_thread::sleep_for(6s);
    return nusp::fiberolt::testing::answer{200, "hostname slow-olt", {}, {}};
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ov_->Hub().Call("nusp-operate " + ov_->Member(kOLT).PublicKey().Hex() + " id=" +
                               std::to_string(nextID_++) + " command=Device.NUSP_OLT.BackupConfig() wait=30000",
                           40s);
  const auto took = std::chrono::steady_clock::now() - t0;
  olt_->json("/cgi-bin/DownloadCfg/olt_config.txt", "hostname olt");
  EXPECT_TRUE(succeeded(r)) << ::testing::PrintToString(lines(r));
  EXPECT_THAT(lines(r), Contains("field Device.NUSP_OLT.Config=hostname slow-olt"));
  EXPECT_GE(took, 6s);
  std::cout << "BackupConfig answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";

  // An ONU upgrade that takes 8 s, sent and repeated twice while it runs.
  pages_->upgradeMs = 8000;
  const std::string key = ov_->Member(kONU).PublicKey().Hex();
  const std::string id = std::to_string(nextID_++);
  const std::string up = "nusp-operate " + key + " command=Device.NUSP_ONU.Upgrade() in.FileName=image.bin seq=7 ";
  auto upgrades = [] {
    size_t n = 0;
    for (const auto& l : pages_->seen()) n += l == "/cgi-bin/upgrade.asp file=image.bin:IMG";
    return n;
  };
  const size_t before = upgrades();
  ASSERT_TRUE(ov_->Hub().Call(up + "id=" + id + " wait=0"));
  ASSERT_TRUE(base::testing::Eventually([&] { return upgrades() == before + 1; }));
  ASSERT_TRUE(ov_->Hub().Call(up + "id=" + id + " wait=0"));
  ASSERT_TRUE(ov_->Hub().Call(up + "id=" + id + " wait=0"));
  // Another request for an upgrade meanwhile is refused at once.
  auto other = ov_->Hub().Call(up + "id=" + std::to_string(nextID_++) + " wait=5000", 10s);
  EXPECT_EQ(errorOf(other), "Device.NUSP_ONU.Upgrade() refused: Device.NUSP_ONU.Upgrade() is still running")
      << ::testing::PrintToString(lines(other));
  base::Result<Reply> all = base::Unexpected(base::Error::New("none"));
  ASSERT_TRUE(base::testing::Eventually([&] {
    all = ov_->Hub().Call("nusp-responses " + id);
    return all && all->value == "3";
  })) << (all ? all->value : all.error().Text());
  pages_->upgradeMs = 0;
  EXPECT_EQ(upgrades(), before + 1) << "the repeats must not upgrade again";
  // Every answer carries the upgrade's result.
  size_t answers = 0, successes = 0;
  for (const auto& l : all->lines) {
    answers += base::HasPrefix(l, "answer ");
    successes += l == "meta nusp.result.state=success";
    EXPECT_FALSE(base::HasPrefix(l, "error ")) << l;
  }
  EXPECT_EQ(answers, 3u);
  EXPECT_EQ(successes, 3u) << ::testing::PrintToString(all->lines);
}

// A stop during a long command answers it while the tunnel is still up:
// the OLT's restore is cut and answered with its own error; the ONU's
// upgrade gets its bound, is reported, and goes on. Started again in the
// same process (an account switch), the runtime refuses a second upgrade
// while the first runs, and the closed one never answers again.
TEST_F(PlatformsOverTunnel, StopAnswersLongCommandsAndAnUpgradeRunsOnceAcrossRestarts) {
  // The answers the hub has for id, once it has one (sent before the stop
  // returned, it may still be on its way).
  auto responses = [](const std::string& id) {
    std::string got;
    EXPECT_TRUE(base::testing::Eventually([&] {
      auto r = ov_->Hub().Call("nusp-responses " + id);
      got = r ? r->value + " " + errorOf(r) : r.error().Text();
      return r && r->value != "0";
    })) << got;
    return got;
  };
  auto closeTimed = [](int member) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ov_->Member(member).Call("agent-close", 60s);
    EXPECT_TRUE(r) << r.error().Text();
    return std::chrono::steady_clock::now() - t0;
  };
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

  // The OLT's restore upload, held by the OLT until the test lets it go.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  auto g = std::make_shared<gate>();
  olt_->on("/cgi-bin/uploadCfg", [g](const httplib::Request&) {
    std::unique_lock l(g->mu);
    g->entered = true;
    g->cv.wait_for(l, 60s, [&] { return g->open; });
    return nusp::fiberolt::testing::answer{200, "{}", {}, {}};
  });
  const std::string restore = std::to_string(nextID_++);
  ASSERT_TRUE(ov_->Hub().Call("nusp-operate " + ov_->Member(kOLT).PublicKey().Hex() + " id=" + restore +
                              " command=Device.NUSP_OLT.RestoreConfig() in.Config=hostname+x wait=0"));
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard l(g->mu);
    return g->entered;
  }));
  const auto oltStop = closeTimed(kOLT);
  {
    std::lock_guard l(g->mu);
    g->open = true;
  }
  g->cv.notify_all();
  const std::string answered = responses(restore);
  EXPECT_THAT(answered, HasSubstr("1 olt: restore config: Post \""));
  EXPECT_TRUE(base::HasSuffix(answered, "/cgi-bin/uploadCfg\": context canceled")) << answered;
  olt_->json("/cgi-bin/uploadCfg", "{}");
  ASSERT_TRUE(startAgent(kOLT));

  // The ONU's runtime with a 1 s bound for firmware writes.
  ASSERT_TRUE(ov_->Member(kONU).Call("agent-close"));
  ASSERT_TRUE(startAgent(kONU, " firmware-wait=1000"));
  pages_->HoldUpgrades(true);
  const std::string key = ov_->Member(kONU).PublicKey().Hex();
  const std::string up = "nusp-operate " + key + " command=Device.NUSP_ONU.Upgrade() in.FileName=image.bin ";
  const std::string first = std::to_string(nextID_++);
  ASSERT_TRUE(ov_->Hub().Call(up + "id=" + first + " wait=0"));
  ASSERT_TRUE(base::testing::Eventually([&] { return pages_->Upgrading().first == 1; }));
  const auto onuStop = closeTimed(kONU);
  EXPECT_GE(onuStop, 1s) << "a firmware write gets its bound";
  EXPECT_EQ(responses(first), "1 Device.NUSP_ONU.Upgrade() still running at agent stop after 1s; left to finish");
  EXPECT_EQ(pages_->Upgrading().first, 1) << "the upgrade was cut";
  std::cout << "stop during an OLT restore took " << ms(oltStop) << " ms, during an ONU upgrade " << ms(onuStop)
            << " ms (bound 1000 ms)\n";

  ASSERT_TRUE(startAgent(kONU));
  auto second = ov_->Hub().Call(up + "id=" + std::to_string(nextID_++) + " wait=5000", 10s);
  EXPECT_EQ(errorOf(second), "Device.NUSP_ONU.Upgrade() refused: Device.NUSP_ONU.Upgrade() is still running")
      << ::testing::PrintToString(lines(second));
  pages_->HoldUpgrades(false);
  // Once the first has ended the device takes an upgrade again.
  ASSERT_TRUE(base::testing::Eventually([&] {
    return succeeded(ov_->Hub().Call(up + "id=" + std::to_string(nextID_++) + " wait=5000", 10s));
  }));
  EXPECT_EQ(pages_->Upgrading(), std::make_pair(0, 1)) << "two upgrades at the ONU at once";
  EXPECT_THAT(responses(first), ::testing::StartsWith("1 ")) << "the closed runtime answered again";
}

}  // namespace
}  // namespace rodiravo::tools::testhub
