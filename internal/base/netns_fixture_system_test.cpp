// The namespace fixture's sweep: a test program killed in the middle of its
// run (SIGKILL: no destructor, no teardown) leaves nothing that the next
// fixture's sweep does not remove.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/udp_ask_testing.hpp"

extern char** environ;

namespace rodiravo::base::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildDirVar = "RODIRAVO_NETNS_KILLED_CHILD_DIR";

bool netnsMissingPrivileges() { return ::geteuid() != 0 || !LookPath("ip"); }

// Everything with this stem in the namespace list, the temporary folder and
// the mount table.
std::vector<std::string> leftovers(const std::string& stem) {
  std::vector<std::string> out;
  for (const auto& ns : netnsdetail::entries("/run/netns")) {
    if (ns.rfind(stem, 0) == 0) out.push_back("/run/netns/" + ns);
  }
  for (const fs::path& dir : {fs::temp_directory_path(), fs::path(kNetnsEtc)}) {
    for (const auto& d : netnsdetail::entries(dir)) {
      if (d.rfind(stem, 0) == 0) out.push_back((dir / d).string());
    }
  }
  std::ifstream mi("/proc/self/mountinfo");
  for (std::string line; std::getline(mi, line);) {
    if (line.find(stem) != std::string::npos) out.push_back("mount: " + line);
  }
  return out;
}

// A process that runs, as opposed to one that is gone or a zombie.
bool running(long pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

// Run only as the child of the test below: builds what a system test builds
// (two namespaces joined by a veth, a veth from the root namespace, a
// resolv.conf of a namespace's own, a folder with a mount in it, a daemon
// inside a namespace), says so, and waits to be killed.
TEST(NetnsFixtureKilled, DISABLED_ChildBuildsAndWaits) {
  const auto dir = LookupEnv(kChildDirVar);
  if (!dir) GTEST_SKIP() << "the child of NetnsFixtureKilled.SweepRemovesWhatAKilledProgramLeft";
  NetnsFixture f;
  auto a = f.Add("a");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = f.Add("b");
  ASSERT_TRUE(b) << b.error().Text();
  auto files = f.TempDir("files");
  ASSERT_TRUE(files) << files.error().Text();
  const std::string rootEnd = "rdvk" + std::to_string(::getpid() % 100000);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "x0", "netns", *a, "type", "veth", "peer", "name", "y0", "netns", *b},
           {"ip", "link", "add", rootEnd, "type", "veth", "peer", "name", "eth0", "netns", *a},
           {"mkdir", *files + "/mnt"},
           {"mount", "-t", "tmpfs", "none", *files + "/mnt"}}) {
    auto r = RunMerged(argv);
    ASSERT_TRUE(r) << r.error().Text();
  }
  ASSERT_FALSE(f.WriteNetnsEtc(*a, "resolv.conf", "nameserver 127.0.0.1\n"));
  auto daemon = RunMerged({"/bin/sh", "-c", "ip netns exec " + *a + " sleep 600 >/dev/null 2>&1 </dev/null & echo $!"});
  ASSERT_TRUE(daemon) << daemon.error().Text();
  std::ofstream(*dir + "/made") << rootEnd << "\n" << daemon->stdout_text;
  std::ofstream(*dir + "/ready") << "ready\n";
  for (;;) ::pause();
}

TEST(NetnsFixtureKilled, SweepRemovesWhatAKilledProgramLeft) {
  if (netnsMissingPrivileges()) GTEST_SKIP() << "needs root and ip";
  NetnsFixture own;
  auto dir = own.TempDir("kill");
  ASSERT_TRUE(dir) << dir.error().Text();

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=NetnsFixtureKilled.DISABLED_ChildBuildsAndWaits",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env = {std::string(kChildDirVar) + "=" + *dir};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (*dir + "/child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  const bool ready = Eventually([&] {
    int ws = 0;
    return fs::exists(*dir + "/ready") || ::waitpid(child, &ws, WNOHANG) == child;
  });
  const std::string stem = std::string(kTestNamespacePrefix) + std::to_string(child) + "-";
  // Stopped, not yet killed: the other test programs' sweeps (CI runs
  // several at once) leave what a live process owns, so what the child
  // built is still all there to be seen.
  ::kill(child, SIGSTOP);
  int ws = 0;
  ::waitpid(child, &ws, WUNTRACED);
  const std::string childLog = ReadFile(*dir + "/child.log").value_or("");
  const bool built = ready && fs::exists(*dir + "/ready");
  std::ifstream made(*dir + "/made");
  std::string rootEnd;
  long daemon = 0;
  made >> rootEnd >> daemon;
  const std::string files = (fs::temp_directory_path() / (stem + "2-files")).string();
  if (built && daemon > 0) {
    EXPECT_TRUE(fs::exists("/run/netns/" + stem + "0-a"));
    EXPECT_TRUE(fs::exists("/run/netns/" + stem + "1-b"));
    EXPECT_TRUE(fs::exists(files + "/mnt"));
    EXPECT_TRUE(fs::exists(std::string(kNetnsEtc) + "/" + stem + "0-a/resolv.conf"));
    EXPECT_NE(ReadFile("/proc/self/mountinfo").value_or("").find(" " + files + "/mnt "), std::string::npos);
    EXPECT_TRUE(RunMerged({"ip", "link", "show", rootEnd}));
    EXPECT_TRUE(running(daemon));
  }
  // The kill leaves all of it: no destructor, no teardown.
  ::kill(child, SIGKILL);
  ::waitpid(child, &ws, 0);
  ASSERT_TRUE(built) << childLog;
  ASSERT_GT(daemon, 0);

  // Every program's first fixture sweeps too: one beside this may have
  // swept already, so what is left is what counts.
  SweepStaleNamespaces();
  EXPECT_EQ(leftovers(stem), std::vector<std::string>{});
  // The kernel takes a namespace down once its last process has gone, and
  // the veths with an end in it then.
  EXPECT_TRUE(Eventually([&] { return !running(daemon); }));
  EXPECT_TRUE(Eventually([&] { return !RunMerged({"ip", "link", "show", rootEnd}); }));
  // This program's own are kept.
  EXPECT_TRUE(fs::exists(*dir));
}

TEST(NetnsFixture, NamesAreOfThisProgramAndGoWithTheFixture) {
  if (netnsMissingPrivileges()) GTEST_SKIP() << "needs root and ip";
  const std::string stem = std::string(kTestNamespacePrefix) + std::to_string(::getpid()) + "-";
  std::string ns, other, reserved, dir;
  {
    NetnsFixture f;
    auto a = f.Add("a");
    ASSERT_TRUE(a) << a.error().Text();
    auto b = f.Add("a");
    ASSERT_TRUE(b) << b.error().Text();
    ns = *a;
    other = *b;
    EXPECT_EQ(ns.rfind(stem, 0), 0u) << ns;
    EXPECT_NE(ns, other);
    // The loopback is up.
    auto lo = RunMerged({"ip", "-n", ns, "-o", "link", "show", "lo"});
    ASSERT_TRUE(lo) << lo.error().Text();
    EXPECT_NE(lo->stdout_text.find("UP"), std::string::npos) << lo->stdout_text;
    // A name a script makes goes too.
    reserved = f.Name("script");
    ASSERT_TRUE(RunMerged({"ip", "netns", "add", reserved}));
    ASSERT_FALSE(f.WriteNetnsEtc(ns, "resolv.conf", "nameserver 127.0.0.1\n"));
    auto resolv = RunMerged({"ip", "netns", "exec", ns, "cat", "/etc/resolv.conf"});
    ASSERT_TRUE(resolv) << resolv.error().Text();
    EXPECT_EQ(resolv->stdout_text, "nameserver 127.0.0.1\n");
    auto d = f.TempDir("d");
    ASSERT_TRUE(d) << d.error().Text();
    dir = *d;
    EXPECT_TRUE(fs::is_directory(dir));
  }
  for (const auto& n : {ns, other, reserved}) EXPECT_FALSE(fs::exists("/run/netns/" + n)) << n;
  EXPECT_FALSE(fs::exists(std::string(kNetnsEtc) + "/" + ns));
  EXPECT_FALSE(fs::exists(dir));
}

// A question asked before its answerer has bound (a python3 still starting
// on a busy machine) is answered once it has: the ask goes out again, as a
// resolver's would, instead of waiting 20 s for a datagram dropped unheard.
TEST(UDPAsk, AnsweredByAnAnswererThatBindsLate) {
  if (!LookPath("python3")) GTEST_SKIP() << "needs python3";
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  const std::string answerer = std::string("sleep 2; exec python3 -c '") + kUDPAnswerScript + "' 127.0.0.1 " + port +
                               " late </dev/null >/dev/null 2>&1";
  const std::string out = Sh("(" + answerer + ") & a=$!; python3 -c '" + std::string(kUDPAskScript) + "' 127.0.0.1 " +
                                 port + " " + HexEncode("ask\n") + "; kill $a",
                             std::chrono::seconds(60));
  EXPECT_EQ(UDPAnswer(out), "late\n") << out;
}

}  // namespace
}  // namespace rodiravo::base::testing
