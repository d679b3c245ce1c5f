// Bootstrap DNS through the real system resolver and the stub resolver,
// inside a network namespace made here: only its loopback and a veth pair
// of its own (10.53.0.1/24 on one end) with no route out, its own resolv.conf
// (/etc/netns/<ns>/resolv.conf) and a dnsmasq run with --no-resolv
// --no-hosts on 10.53.0.1 that answers the test names itself. 10.53.0.9
// has a fixed neighbour entry on that link, so queries to it go out and are
// dropped unanswered. This
// binary runs itself inside the namespace for each case. Needs root and ip;
// dnsmasq comes from RODIRAVO_DNSMASQ or from Debian's dnsmasq-base
// unpacked into the same cache as the endpoint resolver test uses.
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
#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/dns/dns.hpp"

extern char** environ;

namespace rodiravo::platform::dns {
namespace {

namespace fs = std::filesystem;

constexpr char kModeEnv[] = "RODIRAVO_DNS_MODE";
constexpr char kHostEnv[] = "RODIRAVO_DNS_HOST";

// The part that runs inside the namespace; skipped in a normal run.
TEST(DnsHelper, Run) {
  auto mode = base::LookupEnv(kModeEnv);
  if (!mode) GTEST_SKIP() << "only run inside the test namespace";
  std::string host = base::Getenv(kHostEnv);
  Settings s;
  s.bootstrapName = "resolver.rodiravo.test";
  SetSettings(s);
  if (*mode == "probe") {
    // The system resolver is broken; the servers of resolv.conf are probed one by one.
    Hooks h;
    h.lookup = [](const base::Context&, const std::string& name) -> base::Result<std::vector<std::string>> {
      return base::Error::New("lookup " + name + ": no such host");
    };
    SetHooks(h);
  }
  ApplyResult r;
  {
    base::LogCapture logs;
    r = *mode == "bootstrap" ? EnsureBootstrap(base::Background()) : EnsureBootstrapHost(base::Background(), host);
    for (const auto& m : logs.Messages()) std::printf("LOG %s\n", m.c_str());
  }
  std::printf("RESULT %s|%s|%d|%s\n", r.Method.c_str(), r.Reason.c_str(), r.Skipped ? 1 : 0,
              base::Join(r.Servers, ",").c_str());
  std::fflush(stdout);
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  o.merge_stderr = true;
  auto out = base::RunCommand(base::Background(), program, args, o);
  return out ? out->stdout_text : "FAILED: " + out.error().Text();
}

bool runOK(const std::string& program, const std::vector<std::string>& args) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(120);
  return base::RunCommand(base::Background(), program, args, o).has_value();
}

class NamespaceDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto ip = base::LookPath("ip");
    if (!ip) GTEST_SKIP() << "ip (iproute2) not found";
    ip_ = *ip;
    if (base::ReadFile("/etc/nsswitch.conf").value_or("").find("resolve") != std::string::npos) {
      GTEST_SKIP() << "nsswitch asks a resolver daemon outside the namespace";
    }
    dnsmasq_ = base::testing::StartableDnsmasq(libDir_);
    if (dnsmasq_.empty()) GTEST_SKIP() << "dnsmasq-base could not be fetched";
    auto ns = nets_.Add("dns");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = *ns;
    auto work = nets_.TempDir("dns");
    ASSERT_TRUE(work) << work.error().Text();
    work_ = *work;
    ASSERT_TRUE(runOK(ip_, {"-n", ns_, "link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
    ASSERT_TRUE(runOK(ip_, {"-n", ns_, "addr", "add", "10.53.0.1/24", "dev", "d0"}));
    ASSERT_TRUE(runOK(ip_, {"-n", ns_, "link", "set", "d0", "up"}));
    ASSERT_TRUE(runOK(ip_, {"-n", ns_, "link", "set", "d1", "up"}));
    // 10.53.0.9 "exists" on the link, but the other end has no address and drops what it gets.
    ASSERT_TRUE(runOK(ip_, {"-n", ns_, "neigh", "add", "10.53.0.9", "lladdr", "02:00:00:00:00:09", "dev", "d0",
                            "nud", "permanent"}));
    ASSERT_FALSE(nets_.WriteNetnsEtc(ns_, "resolv.conf", ""));
    resolvConf_ = std::string(base::testing::kNetnsEtc) + "/" + ns_ + "/resolv.conf";
    setResolvConf("nameserver 10.53.0.1\noptions timeout:2 attempts:1\n");
    hosts_ = (work_ / "hosts").string();
    ASSERT_FALSE(base::WriteFile(hosts_, std::string_view("192.0.2.53 resolver.rodiravo.test\n"
                                                          "192.0.2.10 hub.rodiravo.test\n"), 0644));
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

  // Rewritten in place: ip netns exec bind-mounts this very file.
  void setResolvConf(const std::string& text) {
    std::ofstream f(resolvConf_, std::ios::trunc);
    f << text;
  }

  void startDnsmasq() {
    std::vector<std::string> args = {ip_, "netns", "exec", ns_, "/usr/bin/env", "LD_LIBRARY_PATH=" + libDir_,
                                     dnsmasq_, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--addn-hosts=" + hosts_, "--local=/rodiravo.test/",
                                     "--no-negcache", "--listen-address=10.53.0.1", "--bind-interfaces",
                                     "--port=53", "--user=root", "--pid-file=", "--log-queries",
                                     "--log-facility=" + log_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, ip_.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 50; ++i) {
      if (helper("host", "hub.rodiravo.test").find("RESULT system-resolver|") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "dnsmasq did not answer; log: " << base::ReadFile(log_).value_or("");
  }

  // The helper's LOG and RESULT lines from inside the namespace.
  std::string helper(const std::string& mode, const std::string& host = "") {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "no self";
    self[n] = 0;
    std::string out = run(ip_, {"netns", "exec", ns_, "/usr/bin/env", std::string(kModeEnv) + "=" + mode,
                                std::string(kHostEnv) + "=" + host, self, "--gtest_filter=DnsHelper.Run"});
    std::string keep;
    for (const std::string& line : base::Split(out, "\n")) {
      if (line.rfind("RESULT ", 0) == 0 || line.rfind("LOG ", 0) == 0) keep += line + "\n";
    }
    return keep.empty() ? "no result in: " + out : keep;
  }

  std::string ip_, dnsmasq_, libDir_, ns_, hosts_, log_, resolvConf_;
  fs::path work_;
  base::testing::NetnsFixture nets_;
  pid_t pid_ = -1;
};

TEST_F(NamespaceDnsTest, BootstrapThroughTheNamespaceResolver) {
  // The bootstrap name resolves: nothing to do, nothing logged.
  EXPECT_EQ(helper("bootstrap"), "RESULT system-resolver|resolver already works|0|\n");
  // A given host that resolves.
  EXPECT_EQ(helper("host", "hub.rodiravo.test"), "RESULT system-resolver|resolver already works|0|\n");
  // One that does not: no resolv.conf server can resolve it, so the plain bootstrap runs (and works).
  EXPECT_EQ(helper("host", "missing.rodiravo.test"), "RESULT system-resolver|resolver already works|0|\n");
  std::string log = base::ReadFile(log_).value_or("");
  EXPECT_NE(log.find("query[A] resolver.rodiravo.test"), std::string::npos) << log;
  EXPECT_NE(log.find("query[A] missing.rodiravo.test"), std::string::npos) << log;
}

TEST_F(NamespaceDnsTest, ProbesTheResolvConfServers) {
  // 10.53.0.9 never answers; dnsmasq does, so only it is kept.
  setResolvConf("nameserver 10.53.0.9\nnameserver bogus\nnameserver 10.53.0.1\n");
  EXPECT_EQ(helper("probe", "hub.rodiravo.test"),
            "RESULT unsupported|platform DNS adapter is not implemented yet|1|10.53.0.1\n");
  // Neither can resolve a missing name: the bootstrap follows (its lookup broken too).
  EXPECT_EQ(helper("probe", "missing.rodiravo.test"),
            "LOG DNS: bootstrap DNS apply skipped (platform DNS adapter is not implemented yet)\n"
            "RESULT unsupported|platform DNS adapter is not implemented yet|1|1.1.1.1,8.8.8.8\n");
}

TEST_F(NamespaceDnsTest, ResolverThatNeverAnswersUsesUpTheFiveSeconds) {
  setResolvConf("nameserver 10.53.0.9\noptions timeout:30 attempts:1\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(helper("bootstrap"),
            "LOG DNS: bootstrap DNS apply failed: context deadline exceeded\n"
            "RESULT |context deadline exceeded|1|\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

}  // namespace
}  // namespace rodiravo::platform::dns
