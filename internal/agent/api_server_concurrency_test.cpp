// The local control API on a real loopback socket, in a network namespace
// of the test's own: the safe forms (Origin, Host, caller rights), the
// server's limits, the port search and the claim-time server.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/api_server.hpp"
#include "internal/agent/api_test_util_test.hpp"
#include "internal/agent/api_caller.hpp"
#include "internal/agent/ipc_port.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/base/eventually_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace apitest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using base::testing::Eventually;

// Drives live servers over TCP and checks what clients see: statuses, bodies, closed connections,
// log lines, the port file and the environment. SetUp moves the test into its own namespace and
// temporary directory, so fixed port numbers hold and the published port stays private; TearDown
// undoes this in reverse, servers first. Tests of the full API go through start() and a recording
// fake backend, whose call list shows whether a refused request still reached an operation. The
// limit tests derive from this fixture and talk to a bare HTTP server instead. The environment is
// shared by the whole process, so these tests must not run in parallel within it.
class APIServerNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ns_ = std::make_unique<threadNetns>();
    ASSERT_TRUE(ns_->ok());
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/rdv-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Kept as optionals so that a variable that was unset is unset again later, not left as an
    // empty string.
    savedTmp_ = base::LookupEnv("TMPDIR");
    savedPort_ = base::LookupEnv(kIPCPortEnv);
    savedGroup_ = base::LookupEnv("NORVALE_OPERATOR_GROUP");
    base::Setenv("TMPDIR", dir_);
    // A starting server writes its port back to this variable, so a leftover value would move the
    // start of the search away from 9034.
    base::Unsetenv(kIPCPortEnv);
    base::Unsetenv("NORVALE_OPERATOR_GROUP");
    backend_->cfg.Interface.TUNName = "Norvale";
  }
  void TearDown() override {
    // Servers go first, while the namespace holding their sockets and the directory holding the
    // port file still exist.
    servers_.clear();
    ns_.reset();
    restore("TMPDIR", savedTmp_);
    restore(kIPCPortEnv, savedPort_);
    restore("NORVALE_OPERATOR_GROUP", savedGroup_);
    // dir_ is still empty when SetUp skipped before making the directory.
    if (!dir_.empty()) {
      // The error_code overload keeps a failed delete from throwing out of TearDown.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  static void restore(const std::string& n, const std::optional<std::string>& v) {
    if (v) {
      base::Setenv(n, *v);
    } else {
      base::Unsetenv(n);
    }
  }
  // The reference stays valid until servers_ is cleared; the vector holds pointers, so a later
  // start() does not move earlier servers. Start reports success even when no port was free, so
  // callers look at Port() instead.
  APIServer& start() {
    APIServerOptions o;
    o.Version = "1.2.3";
    o.Clock = clock_;
    servers_.push_back(APIServer::NewAPIServer(backend_, o));
    (void)servers_.back()->Start();
    return *servers_.back();
  }
  std::string portFile() const { return dir_ + "/rodiravo_ipc_port"; }

  std::unique_ptr<threadNetns> ns_;
  std::string dir_;
  std::optional<std::string> savedTmp_, savedPort_, savedGroup_;
  // Fixed at 100 s after the process start, which makes the reported uptime exactly 100 and lets
  // whole status bodies be compared as strings.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(processStartTime() + 100s);
  std::shared_ptr<fakeBackend> backend_ = std::make_shared<fakeBackend>();
  std::vector<std::unique_ptr<APIServer>> servers_;
};

TEST_F(APIServerNetTest, RealServerRepliesAndRefusesCrossSiteRequests) {
  APIServer& s = start();
  const int port = s.Port();
  ASSERT_EQ(port, 9034);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  auto st = httpDo(port, "GET", "/api/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_THAT(st.head, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(st.head, Not(HasSubstr("Access-Control")));
  // The same request given straight to Handle, without a socket; the body sent over the wire must
  // match it byte for byte.
  apiRequest same;
  same.Method = "GET";
  same.Path = "/api/status";
  EXPECT_EQ(st.body, s.Handle(same).Body);

  // The test runs as root: the kernel names it as the caller.
  auto c = httpDo(port, "POST", "/api/connect", {"X-Norvale-Control: 1"});
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "{\"ok\":true,\"connected\":true}\n");
  // Taken again after the connect, which may have changed the status; the table below compares
  // against this later state.
  const std::string statusNow = s.Handle(same).Body;

  // With host false, httpDo adds no Host line of its own, so the request has the one in headers or
  // none. An empty body means that the body is not compared.
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    bool host;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/status", {"Origin: http://evil.example"}, true, 403, ""},
      {"OPTIONS", "/api/connect", {"Origin: http://evil.example"}, true, 403, ""},
      {"POST", "/api/connect", {"X-Norvale-Control: 1", "Origin: null"}, true, 403, ""},
      {"OPTIONS", "/api/connect", {}, true, 204, ""},
      {"OPTIONS", "/nowhere", {}, true, 204, ""},
      {"GET", "/api/status", {"Host: evil.example:" + std::to_string(port)}, false, 403, ""},
      {"GET", "/api/status", {"Host: 127.0.0.1:1"}, false, 403, ""},
      {"GET", "/api/status", {}, false, 403, ""},
      {"GET", "/api/status", {"Host: LOCALHOST:" + std::to_string(port)}, false, 200, statusNow},
      {"GET", "/api/connect", {}, true, 403, "forbidden: POST with X-Norvale-Control: 1 required\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target + " " + (k.headers.empty() ? "" : k.headers[0]));
    auto r = httpDo(port, k.method, k.target, k.headers, k.host);
    EXPECT_EQ(r.status, k.status);
    if (!k.body.empty()) EXPECT_EQ(r.body, k.body);
    if (k.status == 204) EXPECT_EQ(r.body, "");
    EXPECT_THAT(r.head, Not(HasSubstr("Access-Control")));
  }
  EXPECT_EQ(backend_->Calls().size(), 1u);  // only the first connect got through
}

TEST_F(APIServerNetTest, PortSearchAndPortFile) {
  base::LogCapture log;
  // 9034 taken: 9035, written back to the environment and the port file.
  httpServer blocker(httpServerOptions{});
  // An error converts to true, so ASSERT_FALSE means that the bind worked. The blocker never
  // serves; holding the port is enough.
  ASSERT_FALSE(blocker.Listen(9034));
  APIServer& s = start();
  EXPECT_EQ(s.Port(), 9035);
  EXPECT_EQ(base::Getenv(kIPCPortEnv), "9035");
  EXPECT_EQ(*base::ReadFile(portFile()), "9035");
  // lstat, so that a symbolic link at this path would show its own mode and not that of its
  // target.
  struct stat stf {};
  ASSERT_EQ(::lstat(portFile().c_str(), &stf), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits. 0644 lets
  // other users read the port, but only the owner change it.
  EXPECT_EQ(stf.st_mode & 07777, 0644u);
  EXPECT_EQ(GetIPCPort(), "9035");
  EXPECT_THAT(log.Messages(), ::testing::Contains("IPC API Error binding to 127.0.0.1:9034: listen tcp 127.0.0.1:9034: "
                                                  "bind: address already in use, trying next port..."));
  EXPECT_THAT(log.Messages(), ::testing::Contains("Starting local IPC API on 127.0.0.1:9035"));
  // A second server in the process starts where the first one is.
  EXPECT_EQ(start().Port(), 9036);

  struct Case {
    std::string env;
    int want;
  };
  // The number is picked out of the text: " 9060x" gives 9060 despite the blank and the letter.
  // Without digits the search starts at 9034, which the blocker holds, so 9035 is expected. 9200
  // lies beyond the last port, 9100, so nothing is bound and the port is 0.
  const Case cases[] = {{"9050", 9050}, {" 9060x", 9060}, {"no digits", 9034}, {"9200", 0}};
  // Frees 9035 and 9036; otherwise the "no digits" case would end up on a later port.
  servers_.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    base::LogCapture l2;
    base::Setenv(kIPCPortEnv, c.env);
    // A marker no server would publish, so an untouched file can be told from a rewritten one.
    ASSERT_FALSE(base::WriteFile(portFile(), "1", 0644));
    APIServer& t = start();
    if (c.want == 9034) {
      EXPECT_EQ(t.Port(), 9035);  // the blocker still holds 9034
    } else {
      EXPECT_EQ(t.Port(), c.want);
    }
    if (c.want == 0) {
      // ElementsAre demands exactly this one message, which is why each case has its own capture.
      EXPECT_THAT(l2.Messages(), ::testing::ElementsAre("IPC API Error: failed to find open port"));
      EXPECT_EQ(*base::ReadFile(portFile()), "1");  // nothing published
      EXPECT_EQ(base::Getenv(kIPCPortEnv), "9200");
    } else {
      EXPECT_EQ(*base::ReadFile(portFile()), std::to_string(t.Port()));
    }
    servers_.clear();
  }
}

TEST_F(APIServerNetTest, PortFileFailureIsLoggedAndServingGoesOn) {
  base::LogCapture log;
  // The directory does not exist, so writing the port file must fail while the bind still
  // succeeds.
  base::Setenv("TMPDIR", dir_ + "/missing");
  APIServer& s = start();
  ASSERT_EQ(s.Port(), 9034);
  EXPECT_THAT(log.Messages()[0], HasSubstr("IPC API: could not write port file " + dir_ + "/missing/rodiravo_ipc_port: "));
  EXPECT_EQ(httpDo(9034, "GET", "/api/status").status, 200);
}

// The limits, on the bare server with short times.
class HTTPLimitsTest : public APIServerNetTest {
 protected:
  void SetUp() override {
    APIServerNetTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the server
    // would be set up anyway.
    if (IsSkipped()) return;
    httpServerOptions o;
    o.Handler = [](const apiRequest& r) { return textReply(200, "hello " + r.Param("q")); };
    // Virtual, so a derived fixture can change it. That works because SetUp runs on the finished
    // object; a call from this class's constructor would not reach the override.
    o.HeaderTimeout = headerTimeout();
    o.IdleTimeout = 400ms;
    http_ = std::make_unique<httpServer>(std::move(o));
    ASSERT_FALSE(http_->Listen(9040));
    http_->Serve();
  }
  void TearDown() override {
    // http_ is null after a skip. Shutdown must finish without error within 2 s, and the server is
    // destroyed before the base class drops the namespace.
    if (http_) EXPECT_FALSE(http_->Shutdown(2s));
    http_.reset();
    APIServerNetTest::TearDown();
  }
  // Sends raw bytes and reads until the server closes.
  rawReply rawDo(const std::string& bytes) {
    int fd = dialLoopback(9040);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // This returns only once the server closes, so a request should ask for Connection: close, be
    // one the server refuses, or accept waiting for the idle time-out.
    auto r = parseRaw(readAll(fd));
    ::close(fd);
    return r;
  }
  // Short, so the limit tests are quick.
  virtual std::chrono::milliseconds headerTimeout() const { return 300ms; }
  const std::string host_ = "Host: 127.0.0.1:9040\r\n";
  std::unique_ptr<httpServer> http_;
};

// Idle connections that must all stay open while a slow machine dials them.
class HTTPConnectionLimitTest : public HTTPLimitsTest {
 protected:
  // The 64 connections never send a header, so under the short limit the first could be cut off
  // before the last is dialled.
  std::chrono::milliseconds headerTimeout() const override { return 60s; }
};

TEST_F(HTTPLimitsTest, HeaderTimeSizeAndBody) {
  // A client that never finishes its headers is cut off.
  int fd = dialLoopback(9040);
  // The blank line that ends the headers is missing, so the server keeps waiting until its header
  // time-out.
  const std::string part = "GET /x HTTP/1.1\r\n" + host_;
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  EXPECT_EQ(readAll(fd), "");  // closed without a reply
  ::close(fd);

  EXPECT_EQ(rawDo("GET /x HTTP/1.1\r\n" + host_ + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n").status, 431);
  // None of the 2000 bytes is sent: the declared length alone must bring the refusal.
  EXPECT_EQ(rawDo("POST /x HTTP/1.1\r\n" + host_ + "Content-Length: 2000\r\n\r\n").status, 413);
  std::string chunked = "POST /x HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: 200 is 512 bytes, and three chunks make 1536. No total is
  // declared, so the server has to count while it reads.
  for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(rawDo(chunked).status, 413);
  auto small = rawDo("POST /x?q=1 HTTP/1.1\r\n" + host_ + "Content-Length: 5\r\nConnection: close\r\n\r\nabcde");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "hello 1\n");
}

TEST_F(HTTPLimitsTest, KeepAliveIsClosedWhenIdle) {
  int fd = dialLoopback(9040);
  const std::string req = "GET /x?q=a HTTP/1.1\r\n" + host_ + "\r\n";
  // Both requests go out before any reply is read, so the second must survive the handling of the
  // first.
  for (int i = 0; i < 2; ++i) ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  std::string all = readAll(fd);  // both replies, then the idle close
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n') > 0, true);
  // The first and the last match differ only if the reply appears at least twice.
  EXPECT_EQ(all.find("hello a\n") != std::string::npos && all.rfind("hello a\n") != all.find("hello a\n"), true);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return http_->Connections() == 0; }));
}

TEST_F(HTTPConnectionLimitTest, SixtyFifthConnectionIsClosed) {
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) fds.push_back(dialLoopback(9040));
  // Accepting runs behind dialling; waiting for 64 makes sure that the next connection really is
  // the one too many.
  ASSERT_TRUE(Eventually([&] { return http_->Connections() == 64; }));
  int extra = dialLoopback(9040);
  ASSERT_GE(extra, 0);
  const auto dialled = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(extra), "");
  // Closed by the limit, long before the header time-out would close it.
  EXPECT_LT(std::chrono::steady_clock::now() - dialled, 30s);
  ::close(extra);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return http_->Connections() == 0; }));
  // Closed connections must give their places back, or this request would be cut off like the
  // extra one.
  auto r = rawDo("GET /x?q=again HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n");
  EXPECT_EQ(r.body, "hello again\n");
}

// Requests made by a child that runs as uid 65534 (nobody); returns the
// status codes in order. Only system calls run in the child.
std::vector<int> statusesAsNobody(int port, const std::vector<std::string>& requests) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The group goes first: once the uid is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Static, so the child needs no heap, whose lock another thread may have held at the fork.
    static char buf[16384];
    for (const auto& rq : requests) {
      // Stays 0 when the connection fails or the reply is too short, so each request still yields
      // one entry.
      int status = 0;
      int fd = dialLoopback(port);
      if (fd >= 0 && ::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) > 0) {
        ssize_t got = 0, n;
        while ((n = ::recv(fd, buf + got, sizeof buf - 1 - static_cast<size_t>(got), 0)) > 0) got += n;
        // "HTTP/1.1 " takes nine bytes, so the code is in bytes 9 to 11: for '4', '0', '3' this
        // gives 400 + 0 + 3.
        if (got >= 12) status = (buf[9] - '0') * 100 + (buf[10] - '0') * 10 + (buf[11] - '0');
        ::close(fd);
      }
      if (::write(p[1], &status, sizeof status) != sizeof status) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent's write end is closed by now, so the read loop ends when the child exits instead of
  // blocking for good.
  std::vector<int> out;
  int st = 0;
  while (::read(p[0], &st, sizeof st) == sizeof st) out.push_back(st);
  ::close(p[0]);
  // Reaps the child. Its exit code is not looked at: an early exit shows as a list shorter than
  // the caller expects.
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return out;
}

TEST_F(APIServerNetTest, OtherLocalUsersMayReadButNotControl) {
  APIServer& s = start();
  const int port = s.Port();
  const std::vector<std::string> guarded = {"/api/state/toggle", "/api/connect", "/api/disconnect",
                                            "/api/exitnode/offer?enabled=on", "/api/exitnode/jumpto?ip=10.0.0.7",
                                            "/api/exitnode/comeback", "/api/exitnode/toggle", "/api/exitnode/use?peer=none",
                                            "/api/localaccess?enabled=on", "/api/accounts/add", "/api/accounts/use?id=x",
                                            "/api/accounts/remove?id=x", "/api/accounts/rename?id=x&name=y"};
  const std::vector<std::string> reads = {"/api/status", "/api/exitnode"};
  std::vector<std::string> requests;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  // The control header is there and Origin is not, so what is left to refuse these requests is the
  // caller's uid.
  for (const auto& g : guarded) requests.push_back("POST " + g + " HTTP/1.1\r\n" + host + "X-Norvale-Control: 1\r\n\r\n");
  for (const auto& g : reads) requests.push_back("GET " + g + " HTTP/1.1\r\n" + host + "\r\n");

  // Same order as requests: 13 refusals, then 2 successful reads.
  std::vector<int> want(guarded.size(), 403);
  want.insert(want.end(), reads.size(), 200);
  EXPECT_EQ(statusesAsNobody(port, requests), want);
  EXPECT_TRUE(backend_->Calls().empty());

  // With nobody's own group as the operator group it is let in.
  base::Setenv("NORVALE_OPERATOR_GROUP", "nogroup");
  // The server was not restarted, so the changed group has to take effect on a running one.
  auto let = statusesAsNobody(port, {requests[2]});  // disconnect
  EXPECT_EQ(let, std::vector<int>{200});
  EXPECT_EQ(backend_->Calls(), std::vector<std::string>{"disconnect"});
  // A group that does not exist admits nobody more.
  base::Setenv("NORVALE_OPERATOR_GROUP", "rdv-no-such-group");
  EXPECT_EQ(statusesAsNobody(port, {requests[2]}), std::vector<int>{403});
}

TEST_F(APIServerNetTest, ProcNetTCPOwnerFindsTheClientRow) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:235A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:235A 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:C350 0100007F:235A 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n"
      "   3: garbage\n";
  // Written from the server's side: local port 9050, remote port 50000. The client's row has the
  // two swapped, so matching the tuple as it stands would pick row 1 and name root as the caller.
  tcpFourTuple c{0x7f000001, 9050, 0x7f000001, 50000};
  auto uid = procNetTCPOwner(text, c);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, 65534u);
  // No row has this port, so the lookup must fail and not settle for the listener or another
  // connection.
  c.RemotePort = 50001;
  EXPECT_FALSE(procNetTCPOwner(text, c));
}

TEST_F(APIServerNetTest, ClaimTimeServer) {
  APIServerOptions o;
  o.Version = "1.2.3";
  o.Commit = "abc";
  o.Clock = clock_;
  auto stop = StartClaimAPI("https://console.example/claim#k=1", "Y2xhaW0=", o);
  EXPECT_EQ(GetIPCPort(), "9034");
  auto st = httpDo(9034, "GET", "/api/status");
  EXPECT_EQ(st.status, 200);
  const int64_t started =
      std::chrono::duration_cast<std::chrono::seconds>(processStartTime().time_since_epoch()).count();
  // The whole body is compared, so key order counts too. Without a backend, ips and peers are null
  // rather than empty lists, and the claim object comes last.
  EXPECT_EQ(st.body,
            "{\"tun_mode\":false,\"tun_name\":\"\",\"running\":false,\"device_running\":false,\"exit_node\":false,"
            "\"local_access\":false,\"ips\":null,\"pubkey\":\"\",\"rx_bytes\":0,\"tx_bytes\":0,\"peers\":null,"
            "\"version\":\"1.2.3\",\"commit\":\"abc\",\"started_at\":" +
                std::to_string(started) +
                ",\"uptime_sec\":100,\"auto_update\":false,"
                "\"claim\":{\"url\":\"https://console.example/claim#k=1\",\"public_key\":\"Y2xhaW0=\"}}\n");
  // Unlike the full server, which answers a plain OPTIONS with 204.
  EXPECT_EQ(httpDo(9034, "OPTIONS", "/api/status").status, 405);
  EXPECT_EQ(httpDo(9034, "POST", "/api/status", {"X-Norvale-Control: 1"}).body, "Method not allowed\n");
  // Control routes do not exist here, so the answer is 404 and not the 403 of the guard.
  EXPECT_EQ(httpDo(9034, "GET", "/api/connect").status, 404);
  EXPECT_EQ(httpDo(9034, "GET", "/api/status", {"Origin: http://x"}).status, 403);
  EXPECT_FALSE(stop());
  // Status 0 is what httpDo gives when no reply came.
  EXPECT_EQ(httpDo(9034, "GET", "/api/status").status, 0);  // gone
}

TEST_F(APIServerNetTest, StopWaitsForRunningRequestsWithinItsLimit) {
  // Atomic because the handler, the releaser and the test body use them from different threads.
  std::atomic<bool> release{false}, entered{false};
  httpServerOptions o;
  o.Handler = [&](const apiRequest& r) {
    entered = true;
    while (!release && !r.Ctx.Err()) std::this_thread::sleep_for(1ms);
    return textReply(200, "done");
  };
  httpServer h(std::move(o));
  ASSERT_FALSE(h.Listen(9041));
  h.Serve();
  // The client checks the full body, so a request cut off by the stop would fail here even if
  // Shutdown reported success.
  std::thread client([&] { EXPECT_EQ(httpDo(9041, "GET", "/slow").body, "done\n"); });
  // Running, not only connected: a request not yet read when the stop begins gets 503.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  std::thread releaser([&] {
    // Gives Shutdown time to begin while the handler is still waiting.
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  EXPECT_FALSE(h.Shutdown(5s));  // finished within the limit
  // Both threads use locals of this test by reference and must end before those go away.
  client.join();
  releaser.join();
}

}  // namespace
}  // namespace rodiravo::agent
