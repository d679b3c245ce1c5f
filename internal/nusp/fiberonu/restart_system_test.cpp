// DHCP.Restart() and DNS.Restart() against a real dnsmasq (Debian's
// dnsmasq-base, unpacked), run in PID and network namespaces of the
// test's own, so killall sees only the test's processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/fiberonu/fixture_test.hpp"

namespace rodiravo::nusp::fiberonu {
namespace {

namespace fs = std::filesystem;
// Set to 1 in the environment of the copy that runs inside the new namespaces, so the test can
// tell its two passes apart.
constexpr const char* kInside = "RODIRAVO_ONU_PIDNS";

bool runOK(const std::string& program, const std::vector<std::string>& args) {
  return base::RunCommand(base::Background(), program, args, {.timeout = std::chrono::seconds(300)}).has_value();
}

// The unpacked dnsmasq (shared with the other dnsmasq tests' cache).
std::string dnsmasqBinary(std::string& libDir) {
  // The inner pass gets the path this way and does not fetch the package again, which it could not
  // do in an empty network namespace. libDir is then left as it was.
  if (std::string given = base::Getenv("RODIRAVO_DNSMASQ"); !given.empty()) return given;
  libDir = base::testing::DnsmasqLibDir();
  return base::testing::UnpackedDnsmasq();
}

// Gives 0 when the file is missing or holds no number yet; alive() treats that as not running.
int pidIn(const std::string& file) {
  auto t = base::ReadFile(file);
  return t ? std::atoi(std::string(base::TrimSpace(*t)).c_str()) : 0;
}

// kill with 0 or a negative number addresses process groups, so those are refused first. A zombie
// still answers signal 0, so the state in its stat line, such as "12 (dnsmasq) Z 1", is checked as
// well.
bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  auto st = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return st && st->find(") Z ") == std::string::npos;
}

// As the namespace's first process the test reaps what is reparented to it.
void reap() {
  // Stops at 0, when children are still running, and at -1, when there are none left, so it never
  // blocks.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool anyZombie() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the failed read is then passed over.
    auto st = base::ReadFile(e.path().string() + "/stat");
    if (st && st->find(") Z ") != std::string::npos) return true;
  }
  return false;
}

// Runs in two passes: the outer one finds dnsmasq and starts this same binary under unshare, and
// the inner one does the real checks.
TEST(DaemonRestart, RealDnsmasqInItsOwnPIDNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  if (base::Getenv(kInside) != "1") {
    std::string lib;
    std::string bin = dnsmasqBinary(lib);
    if (bin.empty()) {
      // In CI a missing package is a failure, so the test cannot drop out unnoticed.
      if (base::Getenv("CI") == "true") FAIL() << "dnsmasq-base could not be fetched";
      GTEST_SKIP() << "dnsmasq-base could not be fetched";
    }
    // Resolved here because in the child /proc/self/exe would name unshare, not this test.
    auto self = fs::read_symlink("/proc/self/exe").string();
    base::CommandOptions o;
    o.timeout = std::chrono::seconds(300);
    o.merge_stderr = true;
    o.env = base::Environ();
    o.env->push_back(std::string(kInside) + "=1");
    o.env->push_back("RODIRAVO_DNSMASQ=" + bin);
    o.env->push_back("RODIRAVO_DNSMASQ_LIB=" + lib);
    auto r = base::RunCommand(base::Background(), "unshare",
                              {"--pid", "--fork", "--mount-proc", "--net", self,
                               "--gtest_filter=DaemonRestart.RealDnsmasqInItsOwnPIDNamespace"},
                              o);
    ASSERT_TRUE(r) << r.error().Text();
    // A skipped inner test also exits with 0, so the output must show one test that passed.
    EXPECT_NE(r->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_text;
    return;
  }
  // --fork makes this the namespace's first process. Orphans are handed to it, which is why the
  // polling below calls reap().
  ASSERT_EQ(::getpid(), 1);
  ASSERT_TRUE(runOK("ip", {"link", "set", "lo", "up"}));
  testing::Root root;
  std::string run = root.at("/run");
  fs::create_directories(run);
  // The server as the ONU would start it, kept to loopback and our folder.
  root.program("dnsmasq", "#!/bin/sh\nexec env LD_LIBRARY_PATH=" + base::Getenv("RODIRAVO_DNSMASQ_LIB") + " " +
                              base::Getenv("RODIRAVO_DNSMASQ") + " --conf-file=/dev/null --pid-file=" + run +
                              "/dnsmasq.pid --dhcp-leasefile=" + run +
                              "/leases --port=5353 --listen-address=127.0.0.1 --bind-interfaces --user=root"
                              " --group=root \"$@\"\n");
  root.program("udhcpd");  // present, but dnsmasq is preferred
  // The search path below holds just this folder, so killall has to be linked into it.
  fs::create_symlink("/usr/bin/killall", root.at("/bin-standin/killall"));
  Host h = DefaultHost();
  h.root = root.dir.string();
  h.searchPath = {root.at("/bin-standin")};
  auto op = [&](const std::string& cmd) {
    return ONUNetworkOperate(h, base::Background(), "", nullptr, "Device.NUSP_ONU.Network." + cmd);
  };
  const std::string pidFile = run + "/dnsmasq.pid";
  ASSERT_FALSE(op("DHCP.Restart()"));
  int first = 0;
  // The restart may return before the daemon has written its PID file, so the state is polled.
  ASSERT_TRUE(base::testing::Eventually([&] {
    reap();
    first = pidIn(pidFile);
    return alive(first);
  }, std::chrono::seconds(60)));
  ASSERT_FALSE(op("DNS.Restart()"));
  int second = 0;
  ASSERT_TRUE(base::testing::Eventually([&] {
    reap();
    second = pidIn(pidFile);
    // The PID file can still name the old server for a while, so a new number, a live new process
    // and a dead old one must all hold at once.
    return second != first && alive(second) && !alive(first);
  }, std::chrono::seconds(60)));
  // The started server listens, and nothing it left is a zombie.
  EXPECT_TRUE(runOK("/bin/sh", {"-c", "ss -ltnu | grep -q 127.0.0.1:5353"}));
  // Collects children that ended since the last poll, which would otherwise be counted as zombies.
  reap();
  EXPECT_FALSE(anyZombie());
  ::kill(second, SIGTERM);
}

}  // namespace
}  // namespace rodiravo::nusp::fiberonu
