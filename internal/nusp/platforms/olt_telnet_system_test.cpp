// The command-line session against a real telnet service: busybox-static's
// telnetd (Debian, unpacked, never installed) on port 23 in a namespace of
// our own, running a scripted OLT shell. Needs root and ip(8).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/fiberolt/cli.hpp"
#include "internal/nusp/fiberolt/fake_olt_test.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"
#include "internal/nusp/platforms/busybox_test.hpp"
#include "internal/nusp/platforms/host_backend.hpp"

namespace rodiravo::nusp::platforms {
using namespace fiberolt;
namespace {

namespace fs = std::filesystem;

using platforms::testing::findBusybox;
using platforms::testing::runSlow;

// The OLT's shell: user ops with password pw, then a prompt per command.
const char* kShell = R"(
printf 'GPON OLT\r\nUsername:'
read u
printf 'Password:'
stty -echo 2>/dev/null
read p
stty echo 2>/dev/null
u=$(printf '%s' "$u" | tr -d '\r'); p=$(printf '%s' "$p" | tr -d '\r')
if [ "$u" != ops ] || [ "$p" != pw ]; then printf '\r\nBad password\r\nUsername:'; sleep 30; exit 1; fi
printf '\r\nOLT#'
while read line; do
  line=$(printf '%s' "$line" | tr -d '\r')
  case "$line" in
    "show alarm temperature") printf '\r\nTemperature Alarm: 70C -5C\r\n' ;;
    "show ont optical-info 0/1/1") printf '\r\nRX Optical Power(dBm) : -19.5\r\nPort status is Linkup\r\n' ;;
    *) printf '\r\n%% Unknown command\r\n' ;;
  esac
  printf 'OLT#'
done
)";

// This program's own /30 in the root namespace (198.19.0.0/17 for this
// file): the same test of another checkout's run may be set up at once.
std::string oltTestAddr(int host) {
  const unsigned slot = static_cast<unsigned>(::getpid()) % 8192;
  return "198.19." + std::to_string(slot / 64) + "." + std::to_string(slot % 64 * 4 + host);
}

// The namespace, link and directory names depend only on the process id, so both tests use the
// same ones when run in one process. TearDown must therefore remove them before the next SetUp
// creates them again.
class telnetOLT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    busybox_ = findBusybox();
    if (busybox_.empty()) GTEST_SKIP() << "busybox-static cannot be had";
    // Set only after both skips: TearDown also runs for a skipped test and takes an empty name to
    // mean that nothing was created.
    ns_ = "rdvolt-" + std::to_string(::getpid());
    // Linux allows 15 characters in an interface name; the modulo keeps this to nine at most, so
    // process 4123456 gives rdvo23456.
    host_ = "rdvo" + std::to_string(::getpid() % 100000);
    dir_ = fs::temp_directory_path() / ns_;
    fs::create_directories(dir_);
    // PATH holds nothing but the test's own bin directory, so the script finds only the applets
    // linked there. The temporary stream closes the file at the end of this statement, before
    // telnetd can execute it.
    std::ofstream(dir_ / "olt-shell") << "#!" << busybox_ << " sh\nexport PATH=" << (dir_ / "bin").string() << "\n"
                                      << kShell;
    fs::permissions(dir_ / "olt-shell", fs::perms::owner_all);
    fs::create_directories(dir_ / "bin");
    for (const char* applet : {"tr", "stty", "sleep", "printf"}) {
      // Busybox chooses the applet from the name it is called by, so a link per name is enough.
      fs::create_symlink(busybox_, dir_ / "bin" / applet);
    }
    // The order matters: the namespace must exist before the veth peer is placed in it, and the
    // addresses before telnetd is reached. The root side gets host 1, the OLT side host 2.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", ns_},
             {"ip", "-n", ns_, "link", "set", "lo", "up"},
             {"ip", "link", "add", host_, "type", "veth", "peer", "name", "eth0", "netns", ns_},
             {"ip", "addr", "add", oltTestAddr(1) + "/30", "dev", host_},
             {"ip", "link", "set", host_, "up"},
             {"ip", "-n", ns_, "addr", "add", oltTestAddr(2) + "/30", "dev", "eth0"},
             {"ip", "-n", ns_, "link", "set", "eth0", "up"},
             {"ip", "netns", "exec", ns_, busybox_, "telnetd", "-p", "23", "-l", (dir_ / "olt-shell").string()}}) {
      auto r = runSlow(argv);
      ASSERT_TRUE(r) << argv[0] << " " << argv[1] << " " << argv[2] << ": " << r.error().Text();
    }
    // telnetd forks into the background; wait until it listens.
    ASSERT_TRUE(base::testing::Eventually([&] {
      // Listing inside the namespace leaves out the machine's own listeners, and the space after
      // :23 keeps ports such as 230 from matching.
      auto r = runSlow({"ip", "netns", "exec", ns_, busybox_, "netstat", "-ltn"});
      return r && r->stdout_text.find(":23 ") != std::string::npos;
    }));
  }
  void TearDown() override {
    if (ns_.empty()) return;
    runSlow({"ip", "netns", "pids", ns_});
    // The background telnetd must end first, because a running process keeps a namespace alive
    // after its name is deleted.
    runSlow({"sh", "-c", "for p in $(ip netns pids " + ns_ + "); do kill $p; done"});
    // Deleting one end of a veth pair removes the other end too.
    runSlow({"ip", "link", "del", host_});
    runSlow({"ip", "netns", "del", ns_});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string busybox_, ns_, host_;
  fs::path dir_;
};

TEST_F(telnetOLT, LoginAndCommandsOverRealTelnet) {
  // The backend's session goes to port 23 of the web address's host.
  Options o;
  o.StatePath = (dir_ / "olt.json").string();
  o.OLTAPIURL = "http://" + oltTestAddr(2) + ":8080/";
  o.OLTAPIUser = "ops";
  o.OLTAPIPassword = "pw";
  auto session = newHostBackend("olt", o)->oltCLI();
  ASSERT_EQ(session->host(), oltTestAddr(2) + ":23");
  CLI& cli = *session;
  auto out = cli.Run("show alarm temperature");
  ASSERT_TRUE(out) << out.error().Text();
  // telnetd's option requests are answered and removed from the text.
  EXPECT_EQ(cli.transcript().find('\xff'), std::string::npos) << cli.transcript();
  EXPECT_NE(cli.transcript().find("Username:"), std::string::npos);
  auto t = ParseTempAlarm(*out);
  ASSERT_TRUE(t) << *out;
  EXPECT_EQ(t->high, 70);
  EXPECT_EQ(t->low, -5);
  auto opt = cli.Run("show ont optical-info 0/1/1");
  ASSERT_TRUE(opt);
  EXPECT_EQ(ParseONUOptical(*opt).RX, -19.5);
  EXPECT_TRUE(ParseONUOptical(*opt).EthUp);

  CLILimits quick;
  // After a wrong password the shell prints no OLT# prompt and sleeps for 30 s, so the login can
  // end only by this limit, which keeps the test short.
  quick.login = std::chrono::milliseconds(1500);
  CLI wrong(oltTestAddr(2) + ":23", "ops", "nope", quick);
  auto bad = wrong.Run("show alarm temperature");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cli login read: i/o timeout");
}

TEST_F(telnetOLT, CollectionReadsTheAlarmThroughTelnet) {
  fiberolt::testing::fakeOLT web;
  web.json("/goform/getSysStatus", R"({"port":[]})");
  // This id must match the one in the scripted shell's optical-info case; another id would get the
  // unknown-command text and no receive power.
  web.json("/goform/getOntListBrife", R"({"list":[{"onuid":"0/1/1"}]})");
  Client c(web.url(), "ops", "pw");
  // The web replies carry neither alarm limits nor optical values, so the figures checked below
  // can come only from this session.
  CLI cli(oltTestAddr(2) + ":23", "ops", "pw");
  Message m;
  CollectOLT(base::Background(), c, &cli, true, m);
  ASSERT_TRUE(m.Get("Device.NUSP_OLT.TemperatureAlarmHigh"));
  EXPECT_EQ(m.Get("Device.NUSP_OLT.TemperatureAlarmHigh")->AsFloat(), 70);
  EXPECT_EQ(m.Get("Device.NUSP_OLT.ONU.1.RxPower")->AsFloat(), -19.5);
  EXPECT_TRUE(m.Get("Device.NUSP_OLT.ONU.1.EthPortUp")->AsBool());
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
