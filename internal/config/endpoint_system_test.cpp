// Hub endpoint resolution through the real system resolver, inside a
// network namespace made here. The namespace has only its loopback and its
// own resolv.conf (/etc/netns/<ns>/resolv.conf) pointing at a dnsmasq run by
// hand inside it, so no query can reach the machine's resolver. This test
// binary runs itself inside the namespace (ip netns exec) for each lookup.
// Needs root and ip; dnsmasq comes from RODIRAVO_DNSMASQ or is unpacked
// from Debian's dnsmasq-base (apt-get download, never installed). Without it
// the test skips, except under CI=true, where it fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/config/endpoint.hpp"

extern char** environ;

namespace rodiravo::config {
namespace {

namespace fs = std::filesystem;

constexpr char kHostEnv[] = "RODIRAVO_RESOLVE_HOST";
constexpr char kModeEnv[] = "RODIRAVO_RESOLVE_MODE";

// The part that runs inside the namespace; skipped in a normal run.
TEST(ResolveHelper, Run) {
  auto host = base::LookupEnv(kHostEnv);
  if (!host) GTEST_SKIP() << "only run inside the test namespace";
  int pauses = 0;
  int lookups = 0;
  EndpointHooks h;
  h.lookup = [&](const std::string& name, Duration timeout) {
    ++lookups;
    return LookupHostAddrs(name, timeout);
  };
  // Real lookups, no real pauses.
  h.sleep = [&](Duration) { ++pauses; };
  SetEndpointHooks(h);
  auto r = base::Getenv(kModeEnv) == "retry" ? resolveEndpointWithRetry(*host) : resolveEndpoint(*host);
  if (r) std::printf("RESULT %s lookups=%d pauses=%d\n", r->c_str(), lookups, pauses);
  else std::printf("ERROR %s lookups=%d pauses=%d\n", r.error().Text().c_str(), lookups, pauses);
  std::fflush(stdout);
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  o.merge_stderr = true;
  auto out = base::RunCommand(base::Background(), program, args, o);
  return out ? out->stdout_text : "FAILED: " + out.error().Text();
}

class NamespaceResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto ip = base::LookPath("ip");
    if (!ip) GTEST_SKIP() << "ip (iproute2) not found";
    ip_ = *ip;
    std::string nss = base::ReadFile("/etc/nsswitch.conf").value_or("");
    if (nss.find("resolve") != std::string::npos) {
      GTEST_SKIP() << "nsswitch asks a resolver daemon outside the namespace";
    }
    dnsmasq_ = base::testing::StartableDnsmasq(libDir_);
    if (dnsmasq_.empty()) {
      // CI has the package sources, so a missing daemon there is a fault.
      if (base::Getenv("CI") == "true") FAIL() << "dnsmasq-base could not be fetched or does not start";
      GTEST_SKIP() << "dnsmasq-base could not be fetched";
    }

    auto ns = nets_.Add("cfg");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = *ns;
    auto work = nets_.TempDir("cfg");
    ASSERT_TRUE(work) << work.error().Text();
    work_ = *work;
    ASSERT_FALSE(nets_.WriteNetnsEtc(ns_, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n"));
    hosts_ = (work_ / "hosts").string();
    writeHosts("192.0.2.10 hub.rodiravo.test\n2001:db8::10 hub.rodiravo.test\n2001:db8::20 v6only.rodiravo.test\n");
    log_ = (work_ / "dnsmasq.log").string();
    startDnsmasq();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    nets_.Remove();
  }

  void writeHosts(const std::string& text) { ASSERT_FALSE(base::WriteFile(hosts_, text, 0644)); }

  void startDnsmasq() {
    std::vector<std::string> args = {ip_,
                                     "netns",
                                     "exec",
                                     ns_,
                                     "/usr/bin/env",
                                     "LD_LIBRARY_PATH=" + libDir_,
                                     dnsmasq_,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--addn-hosts=" + hosts_,
                                     "--local=/rodiravo.test/",
                                     "--no-negcache",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--user=root",
                                     "--pid-file=",
                                     "--log-queries",
                                     "--log-facility=" + log_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, ip_.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Ready once it answers a name it serves.
    for (int i = 0; i < 50; ++i) {
      if (resolve("hub.rodiravo.test").rfind("RESULT ", 0) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "dnsmasq did not answer; log: " << base::ReadFile(log_).value_or("");
  }

  // One resolution inside the namespace: "RESULT <addr> ..." or "ERROR <text> ...".
  std::string resolve(const std::string& host, const std::string& mode = "once") {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "no self";
    self[n] = 0;
    std::string out = run(ip_, {"netns", "exec", ns_, "/usr/bin/env", std::string(kHostEnv) + "=" + host,
                                std::string(kModeEnv) + "=" + mode, self, "--gtest_filter=ResolveHelper.Run"});
    for (const std::string& line : base::Split(out, "\n")) {
      if (line.rfind("RESULT ", 0) == 0 || line.rfind("ERROR ", 0) == 0) return line;
    }
    return "no answer line in: " + out;
  }

  std::string ip_, dnsmasq_, libDir_, ns_, hosts_, log_;
  fs::path work_;
  base::testing::NetnsFixture nets_;
  pid_t pid_ = -1;
};

TEST_F(NamespaceResolverTest, ResolvesThroughTheNamespaceResolver) {
  // Both families answered: the IPv4 address wins.
  EXPECT_EQ(resolve("hub.rodiravo.test"), "RESULT 192.0.2.10 lookups=1 pauses=0");
  // Only IPv6 answered: that address.
  EXPECT_EQ(resolve("v6only.rodiravo.test"), "RESULT 2001:db8::20 lookups=1 pauses=0");
  // A literal address needs no lookup at all.
  EXPECT_EQ(resolve("203.0.113.1"), "RESULT 203.0.113.1 lookups=0 pauses=0");
  // A name that does not exist.
  EXPECT_EQ(resolve("nowhere.rodiravo.test"),
            "ERROR resolve hostname nowhere.rodiravo.test: lookup nowhere.rodiravo.test: no such host lookups=1 "
            "pauses=0");
  // With retries: eight real lookups, seven (skipped) pauses, the last error.
  EXPECT_EQ(resolve("nowhere.rodiravo.test", "retry"),
            "ERROR resolve hostname nowhere.rodiravo.test: lookup nowhere.rodiravo.test: no such host lookups=8 "
            "pauses=7");

  // The queries went to our dnsmasq.
  std::string log = base::ReadFile(log_).value_or("");
  EXPECT_NE(log.find("query[A] hub.rodiravo.test"), std::string::npos) << log;
  EXPECT_NE(log.find("query[AAAA] v6only.rodiravo.test"), std::string::npos) << log;
}

TEST_F(NamespaceResolverTest, FollowsAChangingAnswer) {
  EXPECT_EQ(resolve("hub.rodiravo.test"), "RESULT 192.0.2.10 lookups=1 pauses=0");
  writeHosts("198.51.100.77 hub.rodiravo.test\n");
  ::kill(pid_, SIGHUP);  // dnsmasq reads its hosts files again
  std::string got;
  for (int i = 0; i < 30; ++i) {
    got = resolve("hub.rodiravo.test");
    if (got != "RESULT 192.0.2.10 lookups=1 pauses=0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "RESULT 198.51.100.77 lookups=1 pauses=0");
  // A name added later resolves at once, with nothing remembered from before.
  writeHosts("198.51.100.77 hub.rodiravo.test\n192.0.2.99 late.rodiravo.test\n");
  ::kill(pid_, SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(resolve("late.rodiravo.test", "retry"), "RESULT 192.0.2.99 lookups=1 pauses=0");
}

}  // namespace
}  // namespace rodiravo::config
