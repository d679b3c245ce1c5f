// The real daemon in a network namespace of its own, and `rodiravo status
// --json` beside the reply the daemon sent: every field, in its order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/command.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"

namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// Where two JSON values differ: one line per field ("peers[0].endpoint: ..."),
// keys in another order included.
void jsonDiff(const std::string& at, const OJson& want, const OJson& got, std::vector<std::string>& out) {
  // Walks both values together and extends the path with dots, so a difference in the first peer's
  // endpoint is listed under peers.0.endpoint. Keys are checked in both directions, because a
  // field may be missing on either side.
  if (want.is_object() && got.is_object()) {
    std::vector<std::string> wk, gk;
    for (const auto& [k, v] : want.items()) wk.push_back(k);
    for (const auto& [k, v] : got.items()) gk.push_back(k);
    for (const auto& k : wk) {
      if (!got.contains(k)) out.push_back(at + k + ": sent by the daemon, missing from the output");
      else jsonDiff(at + k + ".", want[k], got[k], out);
    }
    for (const auto& k : gk) {
      if (!want.contains(k)) out.push_back(at + k + ": in the output, not sent by the daemon");
    }
    // ordered_json keeps keys in the order they were read, so the two lists can be compared
    // directly. This is done only while nothing else has been reported, since a missing key would
    // make the lists differ as well.
    if (out.empty() && wk != gk) out.push_back(at + "(keys): in another order than the daemon's");
    return;
  }
  // Arrays of different length are not walked; they fall through to the last comparison and give
  // one line with both values in full.
  if (want.is_array() && got.is_array() && want.size() == got.size()) {
    for (size_t i = 0; i < want.size(); ++i) jsonDiff(at + std::to_string(i) + ".", want[i], got[i], out);
    return;
  }
  if (want != got) out.push_back(at + ": daemon " + want.dump() + ", output " + got.dump());
}

// Gives each test a network namespace, a directory tree and at most one daemon process, all
// released in TearDown. Creating the namespace needs the ip tool and the rights to use it.
class StatusJSON : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from using the same namespace
    // name.
    ns_ = "rdvsj" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("ip netns add " + ns_).c_str()), 0);
    ASSERT_EQ(std::system(("ip -n " + ns_ + " link set lo up").c_str()), 0);
    char t[] = "/tmp/rodiravo-status-json-XXXXXX";
    dir_ = ::mkdtemp(t);
    for (const char* d : {"/cfg", "/state", "/tmp"}) std::filesystem::create_directories(dir_ + d);
  }
  void TearDown() override {
    // pid_ is positive only while there is a child that has not been reaped. The check matters
    // because kill with -1 would signal every process the test may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Errors are ignored here and below, because TearDown also runs after a SetUp that stopped
    // halfway.
    std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // `rodiravo connect` with a hub that never answers: the tunnel runs, its
  // engine keeps asking for a handshake.
  void startDaemon() {
    // Both keys are 32 bytes long and fixed, so each run starts from the same configuration.
    std::vector<uint8_t> priv(32, 7), hub(32, 9);
    const std::string cfg = R"({"private_key": ")" + rodiravo::base::Base64Encode(priv) +
                            R"(", "server": {"endpoint": "198.18.0.1", "port": 51820, "public_key": ")" +
                            rodiravo::base::Base64Encode(hub) +
                            R"(", "allowed_ips": ["100.64.0.0/24"], "persistent_keepalive": 5},
                            "interface": {"addresses": ["100.64.0.2/24"], "listen_port": 0, "mtu": 1380}})";
    ASSERT_FALSE(rodiravo::base::WriteFileAtomic(dir_ + "/cfg/config.conf", cfg, 0600));
    // The env options drop inherited variables and point the daemon at the test's own directories;
    // port() later reads the port file below this TMPDIR. Both ip netns exec and env replace
    // themselves with the command they run, so pid_ ends up being the daemon and receives the
    // signals directly.
    std::vector<std::string> args{"ip", "netns", "exec", ns_, "env", "-u", "NOTIFY_SOCKET", "-u", "NRV_IPC_PORT",
                                  "TMPDIR=" + dir_ + "/tmp", "NORVALE_STATE_DIR=" + dir_ + "/state",
                                  "NORVALE_CONFIG_DIR=" + dir_ + "/cfg", RODIRAVO_BIN, "connect", "--tray=false",
                                  "--no-auto-update"};
    // argv points into the strings of args, so args must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_ + "/daemon.log";
    // Order matters: descriptor 1 is opened on the log first, then descriptor 2 is made a copy of
    // it, so both streams land in one file.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    rodiravo::base::SetChildSpawnAttributes(attr);
    // A failed ASSERT only leaves this helper, which is why the test wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(::posix_spawnp(&pid_, "ip", &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  std::string daemonLog() const { return rodiravo::base::ReadFile(dir_ + "/daemon.log").value_or(""); }
  // Empty until the daemon has written its port file, which the test uses as a sign that it is not
  // ready yet.
  std::string port() const {
    return std::string(rodiravo::base::TrimSpace(rodiravo::base::ReadFile(dir_ + "/tmp/rodiravo_ipc_port").value_or("")));
  }
  // The daemon's /api/status body, asked from inside its namespace; empty on failure.
  std::string daemonStatus() const {
    // Loopback belongs to a namespace, so the request must be made from a thread inside ns_; from
    // the test's own namespace the daemon's port cannot be reached. Transport errors and replies
    // other than 200 leave body empty.
    std::string body;
    rodiravo::base::testing::OnThreadInNetns(ns_, [&] {
      rodiravo::base::HttpClientOptions o;
      o.timeout = 5s;
      o.max_body_bytes = 8 << 20;
      rodiravo::base::HttpClient c(o);
      rodiravo::base::HttpRequest req;
      req.method = "GET";
      req.url = "http://127.0.0.1:" + port() + "/api/status";
      auto r = c.Do(rodiravo::base::Background(), req);
      if (r && r->status == 200) body = r->body;
    });
    return body;
  }
  // Runs the client in the same namespace and with the same TMPDIR as the daemon, and without an
  // inherited NRV_IPC_PORT that could lead it elsewhere.
  rodiravo::base::Result<rodiravo::base::CommandOutput> cli(const std::vector<std::string>& words) const {
    std::vector<std::string> args{"netns", "exec", ns_, "env", "-u", "NRV_IPC_PORT", "TMPDIR=" + dir_ + "/tmp",
                                  RODIRAVO_BIN};
    args.insert(args.end(), words.begin(), words.end());
    return rodiravo::base::RunCommand(rodiravo::base::Background(), "ip", args,
                                      rodiravo::base::CommandOptions{.timeout = 60s});
  }
  std::string ns_, dir_;
  pid_t pid_ = -1;
};

// Starts the daemon, waits for its first reply, compares the command's output with a reply that
// held still around it, and finally checks that SIGTERM ends the daemon with exit code 0.
TEST_F(StatusJSON, PrintsEveryFieldTheDaemonSentInItsOrder) {
  using rodiravo::base::testing::Eventually;
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(Eventually([&] { return !port().empty() && !daemonStatus().empty(); })) << daemonLog();
  // Ages and counters move: the output is compared with a reply that the
  // daemon sent both just before and just after the command ran.
  OJson sent, printed;
  std::string lastOut;
  ASSERT_TRUE(Eventually([&] {
    const std::string before = daemonStatus();
    auto out = cli({"status", "--json"});
    const std::string after = daemonStatus();
    if (!out) {
      lastOut = out.error().Text();
      return false;
    }
    lastOut = out->stdout_text;
    // If a counter or age moved between the two replies, the output could match neither, so the
    // round is thrown away and tried again.
    if (before.empty() || before != after) return false;
    sent = OJson::parse(before);
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception; it is checked after the loop, where the raw output can be shown.
    printed = OJson::parse(out->stdout_text, nullptr, false);
    return true;
  })) << lastOut << "\n" << daemonLog();
  // The reply carries what the test is about: the controller's request
  // counts and the hub's link beside the records.
  ASSERT_TRUE(sent.contains("nusp_requests")) << sent.dump();
  ASSERT_TRUE(sent.contains("hub_transport")) << sent.dump();
  // The single peer is the hub from the configuration written by startDaemon.
  ASSERT_TRUE(sent["peers"].is_array() && sent["peers"].size() == 1) << sent.dump();
  ASSERT_FALSE(printed.is_discarded()) << lastOut;
  std::vector<std::string> diff;
  jsonDiff("", sent, printed, diff);
  EXPECT_TRUE(diff.empty()) << rodiravo::base::Join(diff, "\n") << "\ndaemon: " << sent.dump() << "\noutput: " << lastOut;
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = -1;
  // Polling with WNOHANG lets a daemon that ignores the signal fail the test with its log, where a
  // blocking wait would hang.
  ASSERT_TRUE(Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) << daemonLog();
  // The child is reaped and its id may be reused, so TearDown must not signal it any more.
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemonLog();
}

}  // namespace
