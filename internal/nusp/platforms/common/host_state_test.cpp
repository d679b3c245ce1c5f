/*
 * Checks the JSON format, the read and update rules and the locking of the host-state file on real
 * files in a temporary folder. File contents are compared as whole strings, so key order,
 * indentation and the lack of a final newline are all part of what is tested.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/files.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/host_state.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::tempDir;

// Returns the error text in angle brackets on failure, so a failed read shows up in the comparison
// message instead of as an empty string.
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
  // The added newline stands for a file saved with a final line break, which must still decode.
  auto back = decodeHostState(encodeHostState(s) + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // The unknown key x is skipped and the null list counts as absent.
  auto unknown = decodeHostState(R"({"x": [1], "onu_enabled": true, "ntp_servers": null})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->ONUEnabled, std::optional<bool>(true));
  // This checks that the optional is unset, not that it holds false.
  EXPECT_FALSE(unknown->OLTEnabled);
  for (const char* bad : {"[]", R"({"friendly_name": 5})", R"({"dns_servers": ["a", 1]})", R"({"olt_enabled": "no"})", "{"}) {
    EXPECT_FALSE(decodeHostState(bad)) << bad;
  }
}

TEST(HostState, ReadAndUpdate) {
  tempDir d;
  // Neither a nor b exists yet: the read must give the empty record, and the first update must
  // create both folders.
  hostStateFile f(d.file("a/b/usp-host.json"));
  auto [empty, err] = f.readState();
  EXPECT_FALSE(err);
  EXPECT_EQ(empty, hostState{});
  ASSERT_FALSE(f.updateState([](hostState& s) { s.FriendlyName = "Lab"; }));
  EXPECT_EQ(slurp(f.path()), "{\n  \"friendly_name\": \"Lab\"\n}");
#if !defined(_WIN32)  // Windows keeps no modes
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  // The mask drops the file-type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(d.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif

  ASSERT_FALSE(f.updateState([](hostState& s) {
    s.OLTEnabled = false;
    s.ProvisioningCode = "P1";
  }));
  d.write("a/b/usp-host.json.tmp", "garbage");  // a stale temp file changes nothing
  // Clearing the name removes its key, while the code and switch stored by the previous update
  // survive.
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
  // The name comes before the syntax error but must not be salvaged: the read returns an empty
  // record.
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
  // The error object is true on failure, so this expects the update to be refused; the next line
  // checks that the folder was not replaced.
  EXPECT_TRUE(dir.updateState([](hostState& s) { s.FriendlyName = "x"; }));
  EXPECT_TRUE(std::filesystem::is_directory(d.file("usp-host.json")));
}

TEST(HostState, ConcurrentUpdatesLoseNothing) {
  tempDir d;
  hostStateFile f(d.file("usp-host.json"));
  // 8 threads with 10 updates each must leave 80 entries; a lost update would leave fewer.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and step give distinct entries, for example 2005 for t = 2 and i = 5.
        EXPECT_FALSE(f.updateState([&](hostState& s) { s.DNSServers.push_back(std::to_string(t * 1000 + i)); }));
        auto [s, err] = f.readState();  // readers never see a torn file
        EXPECT_FALSE(err);
      }
    });
  }
  // All threads must finish before the final count, and before f, which they hold by reference,
  // goes out of scope.
  for (auto& th : threads) th.join();
  auto [s, err] = f.readState();
  ASSERT_FALSE(err);
  EXPECT_EQ(s.DNSServers.size(), size_t(kThreads * kEach));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
