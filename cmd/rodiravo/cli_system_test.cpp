// The real binary, one table: exit statuses and texts of every word built
// here. Runs in a network namespace of its own, so the control API port it
// is pointed at is closed and no daemon of the machine can answer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "cmd/rodiravo/qr_testing.hpp"
#include "internal/base/command.hpp"
#include "internal/base/command_linux.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/netns_testing.hpp"

namespace {

using namespace std::chrono_literals;
using rodiravo::base::CommandOutput;

struct run {
  int status;
  std::string out, err;
};

class CLITable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nets_ = std::make_unique<rodiravo::base::testing::NetnsFixture>();
    auto ns = nets_->Add("cli");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = *ns;
    auto dir = nets_->TempDir("cli");
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = *dir;
  }
  static void TearDownTestSuite() { nets_.reset(); }
  static run rodiravo(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    return program(RODIRAVO_BIN, args, std::move(env));
  }
  static run program(const std::string& bin, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> cmd{"netns", "exec", ns_, "env", "-u", "NOTIFY_SOCKET", "NRV_IPC_PORT=9",
                                 "TMPDIR=" + dir_, "NORVALE_STATE_DIR=" + dir_ + "/state", "NORVALE_CONFIG_DIR=" + dir_ + "/cfg"};
    cmd.insert(cmd.end(), env.begin(), env.end());
    cmd.push_back(bin);
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = rodiravo::base::RunCommand(rodiravo::base::Background(), "ip", cmd,
                                        rodiravo::base::CommandOptions{.timeout = 120s});
    if (r) return {r->exit_code, r->stdout_text, r->stderr_text};
    const CommandOutput* o = rodiravo::base::As<CommandOutput>(r.error());
    if (!o) return {-100, "", r.error().Text()};
    return {o->exit_code, o->stdout_text, o->stderr_text};
  }
  // A python3 server (script and arguments) in the namespace, until it listens at addr.
  static bool serve(const std::string& scriptArgs, const std::string& addr, const std::string& tag) {
    std::string start = "ip netns exec " + ns_ + " python3 " + scriptArgs + " > /dev/null 2>&1 & echo $! > " + dir_ + "/" + tag + ".pid";
    if (std::system(start.c_str()) != 0) return false;
    for (int i = 0; i < 600; ++i) {
      if (std::system(("ip netns exec " + ns_ + " ss -ltn | grep -q " + addr).c_str()) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static void stopServing(const std::string& tag) { std::system(("kill $(cat " + dir_ + "/" + tag + ".pid)").c_str()); }
  static inline std::unique_ptr<rodiravo::base::testing::NetnsFixture> nets_;
  static std::string ns_, dir_;
};
std::string CLITable::ns_, CLITable::dir_;

// A log line without its date and time.
std::string unlogged(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t e = s.find('\n', i);
    std::string line = s.substr(i, e == std::string::npos ? std::string::npos : e - i + 1);
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') line = line.substr(20);
    out += line;
    if (e == std::string::npos) break;
    i = e + 1;
  }
  return out;
}

const char* const kDown = "daemon not running (start: systemctl start rodiravo)";

TEST_F(CLITable, ExitStatusesAndTexts) {
  const std::string d = dir_;
  ASSERT_FALSE(rodiravo::base::WriteFileAtomic(d + "/a-file", "x", 0600));
  ASSERT_FALSE(rodiravo::base::WriteFileAtomic(d + "/blank.json", std::string(4096, ' '), 0600));
  if (!std::filesystem::exists(d + "/fifo.json")) {
    ASSERT_EQ(::mkfifo((d + "/fifo.json").c_str(), 0600), 0);
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // prefixes; "=" first: the whole text
  } rows[] = {
      {{}, 1, "=", "Usage: " RODIRAVO_BIN " <command> [arguments]\n\nAvailable commands:\n  genkey "},
      {{"Status"}, 1, "=", "=Unknown command \"Status\". Did you mean \"status\"?\n"},
      {{"jump"}, 1, "=", "=Unknown command \"jump\". Did you mean \"up\"?\n"},
      {{"ver"}, 1, "=", "Unknown command \"ver\".\n\nUsage: "},
      {{"--wc", "x"}, 1, "=", "Unknown command \"--wc\".\n\n"},
      {{"version"}, 0, "rodiravo version v", "="},
      {{"status"}, 2, std::string("=Status: Offline — ") + kDown + "\n", "="},
      {{"status", "--bogus"}, 2, "=", "flag provided but not defined: -bogus\nUsage of status:\n  -json\n"},
      {{"status", "-h"}, 0, "=", "Usage of status:\n"},
      {{"peers"}, 2, "=", std::string("=") + kDown + "\n"},
      {{"ping", "10.0.0.1"}, 2, "=", std::string("=") + kDown + "\n"},
      {{"ping", "-c", "x"}, 2, "=", "invalid value \"x\" for flag -c: parse error\nUsage: rodiravo ping [flags]"},
      {{"up"}, 2, "=", std::string("=Error: ") + kDown + "\n"},
      {{"down"}, 2, "=", std::string("=Error: ") + kDown + "\n"},
      {{"exit-node", "status"}, 2, "=", std::string("=") + kDown + "\n"},
      {{"exit-node", "on", "now"}, 1, "=",
       "=usage: rodiravo exit-node on|off|status [--json] | jumpto <vpn-ip> [--wait 12s] | comeback\n"},
      {{"jumpto"}, 1, "=", "usage: rodiravo exit-node"},
      {{"comeback", "now"}, 1, "=", "usage: rodiravo exit-node"},
      {{"account", "list"}, 1, "=", std::string("=rodiravo account list: ") + kDown + "\n"},
      {{"accounts", "use"}, 1, "=", "=rodiravo account use: usage: rodiravo account use <id|name>\n"},
      {{"account"}, 2, "=", "Usage: rodiravo account <command>\n"},
      {{"account", "LIST"}, 2, "=", "Usage: rodiravo account <command>\n"},
      // No desktop session bus to show the icon on.
      // A tray that cannot start ends with the status of its word, 0.
      {{"tray"}, 0, "=", "Starting Norvale system tray client...\nUnable to init instance: "},
      // Only forms that change nothing on this machine.
      {{"service", "pause"}, 2, "=", "Usage: rodiravo service <command>\n"},
      {{"service", "reinstall", "--bogus"}, 2, "=", "flag provided but not defined: -bogus\nUsage of service install:\n"},
      {{"uninstall", "--bogus"}, 2, "=", "flag provided but not defined: -bogus\nUsage of uninstall:\n  -purge\n"},
      {{"update-finish"}, 2, "=", "=update-finish: --binary is required\n"},
      {{"connect", "--bogus"}, 2, "=", "flag provided but not defined: -bogus\nUsage of connect:\n"},
      {{"genkey", "-h"}, 0, "=", "Usage of genkey:\n"},
      {{"login", "--token"}, 2, "=", "flag needs an argument: -token\nUsage of login:\n"},
      // No configuration and a claim key that cannot be made: the warning, then the fatal line.
      {{"connect", "--config", d + "/none.json", "--claim-key", d + "/a-file/k.json"}, 1, "=",
       "Could not create a claim key at " + d + "/a-file/k.json: read key file: "},
      // Present but unusable configurations fail at the load.
      {{"connect", "--config", d}, 1, "=", "Failed to load configuration: read config file: "},
      {{"connect", d + "/blank.json"}, 1, "=", "Failed to load configuration: "},
      // A FIFO that nobody writes: refused at once, not waited on.
      {{"connect", "--config", d + "/fifo.json"}, 1, "=",
       "=Failed to load configuration: read config file: open " + d + "/fifo.json: not a regular file\n"},
  };
  for (const auto& r : rows) {
    std::string name = r.args.empty() ? "(none)" : r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "");
    run got = rodiravo(r.args);
    EXPECT_EQ(got.status, r.status) << name << "\n" << got.err;
    std::string err = unlogged(got.err);
    auto check = [&](const std::string& want, const std::string& have, const char* which) {
      if (want == "=") {
        EXPECT_EQ(have, "") << name << " " << which;
      } else if (want[0] == '=') {
        EXPECT_EQ(have, want.substr(1)) << name << " " << which;
      } else {
        EXPECT_TRUE(have.starts_with(want)) << name << " " << which << ": " << have;
      }
    };
    check(r.out, got.out, "stdout");
    check(r.err, err, "stderr");
  }
  // A temporary folder that is not there is looked up only when needed.
  run noTmp = rodiravo({"version"}, {"TMPDIR=" + d + "/missing"});
  EXPECT_EQ(noTmp.status, 0) << noTmp.err;
  EXPECT_TRUE(noTmp.out.starts_with("rodiravo version v")) << noTmp.out;
  // The fatal connect line names the configuration and the key.
  run c = rodiravo({"connect", "--config", d + "/none.json", "--claim-key", d + "/a-file/k.json"});
  EXPECT_NE(unlogged(c.err).find("Config not found at " + d + "/none.json. Run `rodiravo genkey --out " + d +
                                 "/a-file/k.json` to create a claim key and wait for claim, or pass --wait-claim with an existing key.\n"),
            std::string::npos)
      << c.err;
}

TEST_F(CLITable, GenkeyNoWaitReusedAndForced) {
  const std::string key = dir_ + "/gk/key.json";
  run a = rodiravo({"genkey", "--no-wait", "--out", key, "--server", "console.example"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(a.out.starts_with("Generated device claim key: " + key + "\nPublic key: ")) << a.out;
  EXPECT_NE(a.out.find("\nServer URL: https://console.example\nClaim URL: https://console.example/#desktop?claim_public_key="),
            std::string::npos);
  const size_t link = a.out.find("Claim URL: ") + 11;
  EXPECT_EQ(rodiravo::cli::testing::ReadQR(a.out, false, dir_), a.out.substr(link, a.out.find('\n', link) - link));
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto pub = [](const std::string& out) {
    size_t p = out.find("Public key: ");
    return out.substr(p + 12, out.find('\n', p) - p - 12);
  };
  run b = rodiravo({"genkey", "--no-wait", "--qr=false", "--out", key});
  ASSERT_EQ(b.status, 0);
  EXPECT_TRUE(b.out.starts_with("Reused existing device claim key: " + key + "\n"));
  EXPECT_EQ(pub(b.out), pub(a.out));
  EXPECT_EQ(b.out.find("█"), std::string::npos);
  EXPECT_TRUE(b.out.ends_with("\n") && b.out.find("\n\n") == std::string::npos);
  run c = rodiravo({"genkey", "--no-wait", "--force", "--out", key});
  EXPECT_TRUE(c.out.starts_with("Generated device claim key: "));
  EXPECT_NE(pub(c.out), pub(a.out));
  // A key file that is not JSON is refused and left as it is.
  ASSERT_FALSE(rodiravo::base::WriteFileAtomic(dir_ + "/bad.json", "{nope", 0600));
  run d = rodiravo({"genkey", "--no-wait", "--out", dir_ + "/bad.json"});
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(unlogged(d.err).starts_with("genkey failed: parse existing key file: json: ")) << d.err;
  EXPECT_EQ(*rodiravo::base::ReadFile(dir_ + "/bad.json"), "{nope");
}

// A child of uid 65534 in a namespace that listens on 127.0.0.1:port in
// tries, binding each time the file it watches is opened, after a delay the
// test names, and answering as a fake daemon ("6.6.6") while counting the
// bytes it is sent. Only system calls run in the child. (One that holds the
// port at once is a base::testing::HeldPort.)
class squatter {
 public:
  squatter(const std::string& nsPath, int port, const std::string& watch) {
    int ctl[2], res[2];
    if (::pipe(ctl) != 0 || ::pipe(res) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ctl[1]);
      ::close(res[0]);
      int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
      // The watch is set up first; the user's own rights then suffice.
      int ifd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (ifd < 0 || ::inotify_add_watch(ifd, watch.c_str(), IN_OPEN) < 0) ::_exit(7);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
      ::_exit(tries(port, ifd, ctl[0], res[1]));
    }
    ::close(ctl[0]);
    ::close(res[1]);
    ctl_ = ctl[1];
    res_ = res[0];
    char c = 0;
    ok_ = ::read(res_, &c, 1) == 1;
  }
  ~squatter() {
    if (ctl_ >= 0) ::close(ctl_);
    if (res_ >= 0) ::close(res_);
    int ws = 0;
    if (pid_ > 0) ::waitpid(pid_, &ws, 0);
  }
  bool ok() const { return ok_; }
  // The next try binds delayMicros after the file's next open.
  bool arm(int delayMicros) {
    char c = 0;
    return ::write(ctl_, &delayMicros, sizeof delayMicros) == sizeof delayMicros && ::read(res_, &c, 1) == 1;
  }
  // Ends the try: the bytes that reached the squatter in it.
  long end() {
    int stop = -1;
    long bytes = -1;
    if (::write(ctl_, &stop, sizeof stop) != sizeof stop || ::read(res_, &bytes, sizeof bytes) != sizeof bytes) return -1;
    return bytes;
  }

 private:
  static int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int tries(int port, int ifd, int ctl, int res) {
    char c = 1;
    if (::write(res, &c, 1) != 1) return 6;
    static char buf[16384];
    for (;;) {
      int delay = 0;
      if (::read(ctl, &delay, sizeof delay) != sizeof delay) return 0;
      while (::read(ifd, buf, sizeof buf) > 0) {
      }
      if (::write(res, &c, 1) != 1) return 6;
      pollfd w[2] = {{ifd, POLLIN, 0}, {ctl, POLLIN, 0}};
      while (::poll(w, 2, -1) < 0) {
      }
      long bytes = 0;
      int l = -1;
      if (w[0].revents & POLLIN) {
        timespec ts{0, delay * 1000L};
        ::nanosleep(&ts, nullptr);
        l = listenOn(port);
      }
      for (;;) {
        pollfd p[2] = {{ctl, POLLIN, 0}, {l, POLLIN, 0}};
        if (::poll(p, l >= 0 ? 2 : 1, -1) < 0) continue;
        if (p[0].revents & POLLIN) break;
        int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0) continue;
        pollfd in{a, POLLIN, 0};
        ssize_t n = 0;
        if (::poll(&in, 1, 500) > 0 && (n = ::recv(a, buf, sizeof buf, 0)) > 0) {
          bytes += n;
          const char* body = std::strncmp(buf, "POST", 4) == 0
                                 ? "{\"ok\":true,\"connected\":false}\n"
                                 : "{\"running\":true,\"device_running\":true,\"peers\":[],\"version\":\"6.6.6\"}\n";
          char reply[512];
          int len = std::snprintf(reply, sizeof reply,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                                  "Connection: close\r\n\r\n%s",
                                  std::strlen(body), body);
          (void)::send(a, reply, static_cast<size_t>(len), MSG_NOSIGNAL);
        }
        ::close(a);
      }
      int stop = 0;
      (void)::read(ctl, &stop, sizeof stop);
      if (l >= 0) ::close(l);
      if (::write(res, &bytes, sizeof bytes) != sizeof bytes) return 6;
    }
  }

  pid_t pid_ = -1;
  int ctl_ = -1, res_ = -1;
  bool ok_ = false;
};

// Another user listens on the port the command line finds: it sends nothing
// there, says who holds it and exits 2, whatever the word.
TEST_F(CLITable, APortHeldByAnotherUserIsRefused) {
  rodiravo::base::testing::HeldPort sq({.port = 9051, .netnsPath = "/var/run/netns/" + ns_});
  ASSERT_TRUE(sq.ok());
  const std::string want = "rodiravo: the control API port 9051 is held by uid 65534 (nobody), not by root or by this user; "
                           "nothing was sent to it\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"down"}, {"account", "add"}, {"exit-node", "on"}}) {
    run r = rodiravo(args, {"NRV_IPC_PORT=9051"});
    EXPECT_EQ(r.status, 2) << args[0] << "\n" << r.err;
    EXPECT_EQ(r.err, want) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// With no daemon running, another user watches the port file and binds
// the port the moment a command line opens it, at delays of 0 to 1 ms: the
// command line checks the connection it sends on, so the squatter never
// gets a byte, and no status of its is shown.
TEST_F(CLITable, ASquatterWatchingThePortFileNeverGetsARequest) {
  const std::string pf = dir_ + "/rodiravo_ipc_port";
  ASSERT_FALSE(rodiravo::base::WriteFileAtomic(pf, "9034", 0644));
  squatter sq("/var/run/netns/" + ns_, 9034, pf);
  ASSERT_TRUE(sq.ok());
  int shown = 0, refused = 0;
  long reached = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sq.arm((i % 11) * 100));
    run r = rodiravo({i % 2 == 0 ? "status" : "down"}, {"NRV_IPC_PORT="});
    const long got = sq.end();
    ASSERT_GE(got, 0);
    reached += got;
    shown += r.out.find("6.6.6") != std::string::npos || r.status == 0;
    refused += r.err.find("is held by uid 65534 (nobody)") != std::string::npos;
  }
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(reached, 0);
  std::printf("squatter bound in time to be refused in %d of 200 tries\n", refused);
  std::filesystem::remove(pf);
}

// Another user planted a folder at the port file's name and holds 9034;
// the daemon (a root server stands in for it) serves on 9035. Root's
// command line finds it there, whatever its temporary folder, and says
// why it passed the port file over.
TEST_F(CLITable, APlantedPortFileAndAHeldPortLeaveRootsCLIWorking) {
  const std::string pf = dir_ + "/rodiravo_ipc_port";
  ASSERT_EQ(::mkdir(pf.c_str(), 0755), 0);
  ASSERT_EQ(::chown(pf.c_str(), 65534, 65534), 0);
  rodiravo::base::testing::HeldPort sq({.port = 9034, .netnsPath = "/var/run/netns/" + ns_});
  ASSERT_TRUE(sq.ok());
  const std::string script = dir_ + "/daemon.py";
  std::ofstream(script) << R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, body):
        open(sys.argv[1], "a").write(self.command + " " + self.path + "\n")
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_GET(self): self.reply(b'{"running":true,"device_running":true,"peers":[],"version":"1.0.0"}\n')
    def do_POST(self): self.reply(b'{"ok":true,"connected":false}\n')
http.server.HTTPServer(("127.0.0.1", 9035), H).serve_forever()
)";
  const std::string seen = dir_ + "/daemon.log";
  ASSERT_TRUE(serve(script + " " + seen, "127.0.0.1:9035", "daemon"));
  run st = rodiravo({"status"}, {"NRV_IPC_PORT="});
  run down = rodiravo({"down"}, {"NRV_IPC_PORT="});
  run elsewhere = rodiravo({"status"}, {"NRV_IPC_PORT=", "TMPDIR=" + dir_ + "/other"});
  stopServing("daemon");
  EXPECT_EQ(st.status, 0) << st.out << st.err;
  EXPECT_NE(st.out.find("1.0.0"), std::string::npos) << st.out;
  EXPECT_EQ(st.err, "rodiravo: ignoring " + pf + ": a directory owned by uid 65534 (nobody)\n");
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.err, "");
  EXPECT_EQ(rodiravo::base::ReadFile(seen).value_or(""), "GET /api/status\nPOST /api/disconnect\nGET /api/status\n");
  ::rmdir(pf.c_str());
}

TEST_F(CLITable, OpenLoginGivesUpAfter45Seconds) {
  run r = rodiravo({"open-login"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, std::string("The service did not answer: ") + kDown + "\n");
}

// The login token from standard input or the environment reaches the
// portal and never the log. The portal here refuses the registration.
TEST_F(CLITable, LoginTokenFromStdinOrEnvironmentIsNeverLogged) {
  const std::string portalScript = dir_ + "/portal.py";
  std::ofstream(portalScript) << R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        open(sys.argv[1], "a").write(self.path + " " + self.headers.get("Authorization", "") + "\n")
        self.send_response(403); self.end_headers(); self.wfile.write(b"no")
http.server.HTTPServer(("127.0.0.1", 8088), H).serve_forever()
)";
  const std::string seen = dir_ + "/portal.log";
  ASSERT_TRUE(serve(portalScript + " " + seen, "127.0.0.1:8088", "portal"));
  std::string login = "ip netns exec " + ns_ + " env NORVALE_STATE_DIR=" + dir_ + "/state NORVALE_CONFIG_DIR=" + dir_ +
                      "/cfg " RODIRAVO_BIN " login --token - --no-connect --portal-url http://127.0.0.1:8088";
  std::string stdinRun = "echo tok-from-stdin-123 | " + login + " > " + dir_ + "/l1.out 2>&1; echo $? > " + dir_ + "/l1.rc";
  ASSERT_EQ(std::system(stdinRun.c_str()), 0);
  std::string envRun = "ip netns exec " + ns_ + " env NORVALE_LOGIN_TOKEN=tok-from-env-456 NORVALE_STATE_DIR=" + dir_ +
                       "/state NORVALE_CONFIG_DIR=" + dir_ + "/cfg " RODIRAVO_BIN
                       " login --no-connect --portal-url http://127.0.0.1:8088 > " + dir_ + "/l2.out 2>&1 < /dev/null; echo $? > " +
                       dir_ + "/l2.rc";
  ASSERT_EQ(std::system(envRun.c_str()), 0);
  stopServing("portal");
  auto read = [](const std::string& p) { return rodiravo::base::ReadFile(p).value_or(""); };
  EXPECT_EQ(read(dir_ + "/l1.rc"), "1\n");
  EXPECT_EQ(read(dir_ + "/l2.rc"), "1\n");
  const std::string portal = read(seen);
  EXPECT_NE(portal.find("/api/agent/credentials Bearer tok-from-stdin-123\n"), std::string::npos) << portal;
  EXPECT_NE(portal.find("/api/agent/credentials Bearer tok-from-env-456\n"), std::string::npos) << portal;
  for (const char* f : {"/l1.out", "/l2.out"}) {
    const std::string out = read(dir_ + f);
    EXPECT_NE(unlogged(out).find("Login failed: "), std::string::npos) << out;
    EXPECT_EQ(out.find("tok-from"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cfg/config.conf"));
}

// `update` asks the release channel for its newest version and stops when
// it is not newer, or when the channel's answer is not a version.
TEST_F(CLITable, UpdateAgainstALocalChannel) {
  const std::string root = dir_ + "/channel";
  std::filesystem::create_directories(root);
  ASSERT_TRUE(serve("-m http.server --bind 127.0.0.1 --directory " + root + " 8089", "127.0.0.1:8089", "channel"));
  const std::vector<std::string> env{"NORVALE_RELEASE_URL=http://127.0.0.1:8089"};
  ASSERT_FALSE(rodiravo::base::WriteFileAtomic(root + "/latest", "v0.0.1\n", 0644));
  run older = rodiravo({"update"}, env);
  EXPECT_EQ(older.status, 0) << older.err;
  EXPECT_TRUE(older.out.starts_with("No newer release available: current=v")) << older.out;
  EXPECT_TRUE(older.out.ends_with(" offered=v0.0.1\n")) << older.out;
  ASSERT_FALSE(rodiravo::base::WriteFileAtomic(root + "/latest", "<html>not a version</html>", 0644));
  run bad = rodiravo({"update"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(unlogged(bad.err).starts_with("Invalid update version: parse target version: ")) << bad.err;
  stopServing("channel");
  run closed = rodiravo({"update"}, env);
  EXPECT_EQ(closed.status, 1);
  EXPECT_TRUE(unlogged(closed.err).starts_with("Failed to fetch latest version: ")) << closed.err;
}

// A newer release, signed, reaches a copy of the binary: the archive is
// checked against the trusted key, its program answers `version`, takes the
// copy's place (the old one kept as .previous) and is started as the restart
// helper. A release signed by another key, or no trusted key at all, leaves
// the copy as it was.
TEST_F(CLITable, UpdateInstallsASignedReleaseAndStartsTheHelper) {
  namespace fs = std::filesystem;
  auto sh = [](const std::string& c) { return std::system(c.c_str()); };
  auto read = [](const std::string& p) { return rodiravo::base::ReadFile(p).value_or(""); };
  const std::string root = dir_ + "/signed", channel = root + "/channel", stage = root + "/stage", inst = root + "/inst";
  for (const std::string& d : {channel + "/v9.9.9", stage, inst}) fs::create_directories(d);
  const std::string exe = inst + "/rodiravo";
  fs::copy_file(RODIRAVO_BIN, exe);
  const std::string original = read(exe);
  // The release's program: answers `version` and records how the helper was started.
  ASSERT_FALSE(rodiravo::base::WriteFileAtomic(stage + "/rodiravo",
                                               "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'rodiravo version v9.9.9'; exit 0; fi\n"
                                               "echo \"$@\" >> " + root + "/helper.args\n",
                                               0755));
  const std::string archive = channel + "/v9.9.9/rodiravo-linux-amd64.tar.gz";
  ASSERT_EQ(sh("tar czf " + archive + " -C " + stage + " rodiravo"), 0);
  ASSERT_FALSE(rodiravo::base::WriteFileAtomic(channel + "/latest", "v9.9.9\n", 0644));
  // The signed message over the archive's digest, signed by two keys; the first is trusted.
  ASSERT_EQ(sh("cd " + root + " && printf 'rodiravo-release-v1\\nv9.9.9\\nlinux-amd64\\n%s\\n' $(sha256sum " + archive +
               " | cut -d' ' -f1) > msg && for k in trusted other; do openssl genpkey -algorithm ed25519 -out $k.pem && "
               "openssl pkeyutl -sign -inkey $k.pem -rawin -in msg | base64 -w0 > $k.sig; done && "
               "openssl pkey -in trusted.pem -pubout -outform DER | tail -c 32 | base64 -w0 > trusted.pub"),
            0);
  ASSERT_TRUE(serve("-m http.server --bind 127.0.0.1 --directory " + channel + " 8090", "127.0.0.1:8090", "signed"));
  const std::vector<std::string> env{"NORVALE_RELEASE_URL=http://127.0.0.1:8090",
                                     "NORVALE_RELEASE_KEY=" + read(root + "/trusted.pub")};

  fs::copy_file(root + "/other.sig", archive + ".sig");
  run forged = program(exe, {"update"}, env);
  EXPECT_EQ(forged.status, 1);
  EXPECT_NE(unlogged(forged.err).find("Update failed: verify release archive: "), std::string::npos) << forged.err;
  run keyless = program(exe, {"update"}, {"NORVALE_RELEASE_URL=http://127.0.0.1:8090"});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_NE(unlogged(keyless.err).find("Update failed: no release signing key configured (NORVALE_RELEASE_KEY); update refused"),
            std::string::npos)
      << keyless.err;
  EXPECT_EQ(read(exe), original);
  EXPECT_FALSE(fs::exists(exe + ".new") || fs::exists(exe + ".previous") || fs::exists(root + "/helper.args"));

  fs::copy_file(root + "/trusted.sig", archive + ".sig", fs::copy_options::overwrite_existing);
  run signed_ = program(exe, {"update"}, env);
  stopServing("signed");
  ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
  EXPECT_NE(signed_.out.find(" to v9.9.9...\n"), std::string::npos) << signed_.out;
  EXPECT_NE(signed_.out.find("Installed v9.9.9; the service restarts in the background (log: "), std::string::npos)
      << signed_.out;
  EXPECT_EQ(read(exe), read(stage + "/rodiravo"));
  EXPECT_EQ(read(exe + ".previous"), original);
  // The helper is the new program, started detached with the version and its own path.
  std::string args;
  for (int i = 0; i < 300 && args.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    args = read(root + "/helper.args");
  }
  EXPECT_EQ(args, "update-finish --version v9.9.9 --binary " + exe + "\n");
}

// The real command under an empty environment (as env -i or a service with
// no HOME): purge cannot tell the state folder and removes nothing, neither
// in the folder it runs in nor in a folder of others' files.
TEST(UninstallPurge, WithoutAnOwnStateFolderRemovesNothing) {
  namespace fs = std::filesystem;
  char t[] = "/tmp/rodiravo-purge-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  const std::vector<std::string> files = {"/work/config.conf", "/work/notes.txt", "/work/accounts/index.json",
                                          "/lib/config.conf", "/lib/agent-key", "/lib/dpkg/status"};
  for (const std::string& f : files) {
    fs::create_directories(fs::path(dir + f).parent_path());
    ASSERT_FALSE(rodiravo::base::WriteFile(dir + f, "x", 0600));
  }
  struct Case {
    std::vector<std::string> env;
    std::string wantErr;
  } cases[] = {
      {{}, "rodiravo uninstall: cannot tell where the state folder is (it resolves to \".\", not an absolute folder: "
           "NORVALE_STATE_DIR, XDG_CONFIG_HOME and HOME give none); set NORVALE_STATE_DIR to the agent's own folder; "
           "nothing was removed\n"},
      {{"NORVALE_STATE_DIR=" + dir + "/lib"},
       "rodiravo uninstall: refusing to purge " + dir +
           "/lib: the agent's own state folder is named norvale, and this one may hold other programs' files; "
           "nothing was removed\n"},
  };
  for (const Case& c : cases) {
    std::string envs;
    for (const std::string& e : c.env) envs += " '" + e + "'";
    auto r = rodiravo::base::RunCommand(
        rodiravo::base::Background(), "sh",
        {"-c", "cd '" + dir + "/work' && exec env -i" + envs + " " RODIRAVO_BIN " uninstall --purge"},
        rodiravo::base::CommandOptions{.timeout = 60s});
    ASSERT_FALSE(r);
    const CommandOutput* o = rodiravo::base::As<CommandOutput>(r.error());
    ASSERT_NE(o, nullptr) << r.error().Text();
    EXPECT_EQ(o->exit_code, 1);
    EXPECT_EQ(o->stdout_text, "");
    EXPECT_EQ(o->stderr_text, c.wantErr);
    for (const std::string& f : files) EXPECT_TRUE(fs::exists(dir + f)) << f;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The tray on a private session bus: its start and end lines, and SIGTERM
// ends it cleanly with its word's status, 0.
TEST(TraySignals, TermEndsTheTrayCleanly) {
  namespace fs = std::filesystem;
  using rodiravo::base::testing::Eventually;
  if (!rodiravo::base::LookPath("dbus-daemon") || !rodiravo::base::LookPath("gdbus")) {
    GTEST_SKIP() << "dbus-daemon and gdbus needed";
  }
  char t[] = "/tmp/rodiravo-tray-sig-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  const std::string bus = "unix:path=" + dir + "/bus";
  const std::string busPid = dir + "/bus.pid";
  pid_t pid = -1;
  // The bus, the tray and the folder go on every way out.
  struct cleanup {
    const std::string& dir;
    const std::string& busPid;
    pid_t& pid;
    ~cleanup() {
      if (pid > 0 && ::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      std::system(("kill $(cat " + busPid + ") 2>/dev/null").c_str());
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } done{dir, busPid, pid};
  ASSERT_EQ(std::system(("dbus-daemon --session --fork --address=" + bus + " --print-pid > " + busPid).c_str()), 0);
  const std::string log = dir + "/tray.log";
  // No daemon listens at port 9: the tray runs and shows itself offline.
  std::vector<std::string> envs = {"DBUS_SESSION_BUS_ADDRESS=" + bus, "XDG_RUNTIME_DIR=" + dir, "NRV_IPC_PORT=9"};
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !kv.starts_with("XDG_RUNTIME_DIR=") &&
        !kv.starts_with("NRV_IPC_PORT=") && !kv.starts_with("NOTIFY_SOCKET=")) {
      envs.push_back(kv);
    }
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {RODIRAVO_BIN, "tray", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  rodiravo::base::SetChildSpawnAttributes(attr);
  ASSERT_EQ(::posix_spawn(&pid, RODIRAVO_BIN, &fa, &attr, const_cast<char**>(argv), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  auto read = [](const std::string& p) { return rodiravo::base::ReadFile(p).value_or(""); };
  // Up once its item is on the bus (its name carries the pid).
  ASSERT_TRUE(Eventually([&] {
    return std::system(("gdbus call --address " + bus +
                        " --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                        "org.freedesktop.DBus.ListNames 2>/dev/null | grep -q StatusNotifierItem-" +
                        std::to_string(pid))
                           .c_str()) == 0;
  })) << read(log);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << read(log);
  pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = unlogged(read(log));
  EXPECT_TRUE(text.starts_with("Starting Norvale system tray client...\n")) << text;
  EXPECT_NE(text.find("Received shutdown signal (Interrupt)\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Tray app exiting\n")) << text;
}

}  // namespace
