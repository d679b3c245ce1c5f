#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/files.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/host_state.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::tempDir;

std::string slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<" + r.error().Text() + ">";
}

TEST(HostState, FileFormatAndRoundTrip) {
  hostState s;
  EXPECT_EQ(encodeHostState(s), "{}");
  s.FriendlyName = "Lab";
  s.DNSServers = {"1.1.1.1", "9.9.9.9"};
  s.OLTEnabled = false;
  EXPECT_EQ(encodeHostState(s),
            "{\n  \"friendly_name\": \"Lab\",\n  \"dns_servers\": [\n    \"1.1.1.1\",\n    \"9.9.9.9\"\n  ],\n"
            "  \"olt_enabled\": false\n}");
  auto back = decodeHostState(encodeHostState(s) + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  auto unknown = decodeHostState(R"({"x": [1], "onu_enabled": true, "ntp_servers": null})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->ONUEnabled, std::optional<bool>(true));
  EXPECT_FALSE(unknown->OLTEnabled);
  for (const char* bad : {"[]", R"({"friendly_name": 5})", R"({"dns_servers": ["a", 1]})", R"({"olt_enabled": "no"})", "{"}) {
    EXPECT_FALSE(decodeHostState(bad)) << bad;
  }
}

TEST(HostState, ReadAndUpdate) {
  tempDir d;
  hostStateFile f(d.file("a/b/usp-host.json"));
  auto [empty, err] = f.readState();
  EXPECT_FALSE(err);
  EXPECT_EQ(empty, hostState{});
  ASSERT_FALSE(f.updateState([](hostState& s) { s.FriendlyName = "Lab"; }));
  EXPECT_EQ(slurp(f.path()), "{\n  \"friendly_name\": \"Lab\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(d.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_FALSE(f.updateState([](hostState& s) {
    s.OLTEnabled = false;
    s.ProvisioningCode = "P1";
  }));
  d.write("a/b/usp-host.json.tmp", "garbage");  // a stale temp file changes nothing
  ASSERT_FALSE(f.updateState([](hostState& s) { s.FriendlyName = ""; }));
  EXPECT_EQ(slurp(f.path()), "{\n  \"provisioning_code\": \"P1\",\n  \"olt_enabled\": false\n}");

  for (const char* same : {"", "{}"}) {
    d.write("a/b/usp-host.json", same);
    auto [s, e] = f.readState();
    EXPECT_FALSE(e) << same;
    EXPECT_EQ(s, hostState{});
  }
}

TEST(HostState, SyntaxErrorIsReplacedByTheChange) {
  tempDir d;
  hostStateFile f(d.write("usp-host.json", "{\"friendly_name\": \"Lab\", oops"));
  auto [s, err] = f.readState();
  EXPECT_TRUE(err);
  EXPECT_EQ(s, hostState{});
  ASSERT_FALSE(f.updateState([](hostState& st) { st.NTPServers = {"pool.ntp.org"}; }));
  EXPECT_EQ(slurp(f.path()), "{\n  \"ntp_servers\": [\n    \"pool.ntp.org\"\n  ]\n}");
}

TEST(HostState, ReadFailureFailsTheUpdateAndKeepsTheFile) {
  tempDir d;
  // A folder where the file should be: a read error that is not "missing".
  std::filesystem::create_directories(d.file("usp-host.json"));
  hostStateFile dir(d.file("usp-host.json"));
  EXPECT_TRUE(dir.updateState([](hostState& s) { s.FriendlyName = "x"; }));
  EXPECT_TRUE(std::filesystem::is_directory(d.file("usp-host.json")));

  // Permission: a state file this user cannot read.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  std::string p = d.write("locked/usp-host.json", "{\n  \"friendly_name\": \"Keep\"\n}");
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(d.file("locked").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    hostStateFile locked(p);
    base::Error err = locked.updateState([](hostState& s) { s.ProvisioningCode = "new"; });
    ::_exit(err && err.Text().find("permission denied") != std::string::npos ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(p), "{\n  \"friendly_name\": \"Keep\"\n}");
}

TEST(HostState, ConcurrentUpdatesLoseNothing) {
  tempDir d;
  hostStateFile f(d.file("usp-host.json"));
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(f.updateState([&](hostState& s) { s.DNSServers.push_back(std::to_string(t * 1000 + i)); }));
        auto [s, err] = f.readState();  // readers never see a torn file
        EXPECT_FALSE(err);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto [s, err] = f.readState();
  ASSERT_FALSE(err);
  EXPECT_EQ(s.DNSServers.size(), size_t(kThreads * kEach));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
