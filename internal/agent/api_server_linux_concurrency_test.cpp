// The local control API on a real loopback socket, in a network namespace
// of the test's own: the safe forms (Origin, Host, caller rights), the
// server's limits, the port search and the claim-time server.
#include <grp.h>
#include <poll.h>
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
#include "internal/base/netns_testing.hpp"
#include "internal/base/eventually_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace apitest;
using namespace std::chrono_literals;
using base::testing::HeldPort;
using ::testing::HasSubstr;
using ::testing::Not;

using base::testing::Eventually;

class APIServerNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ns_ = std::make_unique<base::testing::ThreadNetns>();
    ASSERT_TRUE(ns_->ok());
    char tmpl[] = "/tmp/rdv-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    savedTmp_ = base::LookupEnv("TMPDIR");
    savedPort_ = base::LookupEnv(kIPCPortEnv);
    savedGroup_ = base::LookupEnv("NORVALE_OPERATOR_GROUP");
    base::Setenv("TMPDIR", dir_);
    base::Unsetenv(kIPCPortEnv);
    base::Unsetenv("NORVALE_OPERATOR_GROUP");
    backend_->cfg.Interface.TUNName = "Norvale";
  }
  void TearDown() override {
    servers_.clear();
    ns_.reset();
    restore("TMPDIR", savedTmp_);
    restore(kIPCPortEnv, savedPort_);
    restore("NORVALE_OPERATOR_GROUP", savedGroup_);
    if (!dir_.empty()) {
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
  APIServer& start(std::function<base::Result<uint32_t>(const tcpFourTuple&)> callerUID = nullptr) {
    APIServerOptions o;
    o.Version = "1.2.3";
    o.Clock = clock_;
    o.CallerUID = std::move(callerUID);
    servers_.push_back(APIServer::NewAPIServer(backend_, o));
    (void)servers_.back()->Start();
    return *servers_.back();
  }
  std::string portFile() const { return dir_ + "/rodiravo_ipc_port"; }

  std::unique_ptr<base::testing::ThreadNetns> ns_;
  std::string dir_;
  std::optional<std::string> savedTmp_, savedPort_, savedGroup_;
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
  apiRequest same;
  same.Method = "GET";
  same.Path = "/api/status";
  EXPECT_EQ(st.body, s.Handle(same).Body);

  // The test runs as root: the kernel names it as the caller.
  auto c = httpDo(port, "POST", "/api/connect", {"X-Norvale-Control: 1"});
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "{\"ok\":true,\"connected\":true}\n");
  const std::string statusNow = s.Handle(same).Body;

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
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body);
    }
    if (k.status == 204) {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_THAT(r.head, Not(HasSubstr("Access-Control")));
  }
  EXPECT_EQ(backend_->Calls().size(), 1u);  // only the first connect got through

  // Over an IPv6 socket to ::ffff:127.0.0.1 the caller is found all the same.
  auto mapped = httpDo(port, "POST", "/api/disconnect", {"X-Norvale-Control: 1"}, true, true);
  EXPECT_EQ(mapped.status, 200) << mapped.body;
  EXPECT_EQ(backend_->Calls().size(), 2u);
}

TEST_F(APIServerNetTest, PortSearchAndPortFile) {
  base::LogCapture log;
  // 9034 taken: 9035, written back to the environment and the port file.
  httpServer blocker(httpServerOptions{});
  ASSERT_FALSE(blocker.Listen(9034));
  APIServer& s = start();
  EXPECT_EQ(s.Port(), 9035);
  EXPECT_EQ(base::Getenv(kIPCPortEnv), "9035");
  EXPECT_EQ(*base::ReadFile(portFile()), "9035");
  struct stat stf {};
  ASSERT_EQ(::lstat(portFile().c_str(), &stf), 0);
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
  const Case cases[] = {{"9050", 9050}, {" 9060x", 9060}, {"no digits", 9034}, {"9200", 0}};
  servers_.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    base::LogCapture l2;
    base::Setenv(kIPCPortEnv, c.env);
    ASSERT_FALSE(base::WriteFile(portFile(), "1", 0644));
    APIServer& t = start();
    if (c.want == 9034) {
      EXPECT_EQ(t.Port(), 9035);  // the blocker still holds 9034
    } else {
      EXPECT_EQ(t.Port(), c.want);
    }
    if (c.want == 0) {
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
  base::Setenv("TMPDIR", dir_ + "/missing");
  APIServer& s = start();
  ASSERT_EQ(s.Port(), 9034);
  EXPECT_THAT(log.Messages(),
              ::testing::Contains(HasSubstr("IPC API: could not write port file " + dir_ + "/missing/rodiravo_ipc_port: ")));
  EXPECT_EQ(httpDo(9034, "GET", "/api/status").status, 200);
}

// The limits, on the bare server with short times.
class HTTPLimitsTest : public APIServerNetTest {
 protected:
  void SetUp() override {
    APIServerNetTest::SetUp();
    if (IsSkipped()) return;
    httpServerOptions o;
    o.Handler = [](const apiRequest& r) { return textReply(200, "hello " + r.Param("q")); };
    o.HeaderTimeout = headerTimeout();
    o.IdleTimeout = 400ms;
    http_ = std::make_unique<httpServer>(std::move(o));
    ASSERT_FALSE(http_->Listen(9040));
    http_->Serve();
  }
  void TearDown() override {
    if (http_) {
      EXPECT_FALSE(http_->Shutdown(2s));
    }
    http_.reset();
    APIServerNetTest::TearDown();
  }
  // Sends raw bytes and reads until the server closes.
  rawReply rawDo(const std::string& bytes) {
    int fd = dialLoopback(9040);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
  std::chrono::milliseconds headerTimeout() const override { return 60s; }
};

TEST_F(HTTPLimitsTest, HeaderTimeSizeAndBody) {
  // A client that never finishes its headers is cut off.
  int fd = dialLoopback(9040);
  const std::string part = "GET /x HTTP/1.1\r\n" + host_;
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  EXPECT_EQ(readAll(fd), "");  // closed without a reply
  ::close(fd);

  // Slow writers, of the header or of the body, one byte every 80 ms: closed
  // at the same deadline, however steadily they send.
  for (const std::string& start : {"GET /x HTTP/1.1\r\n" + host_ + "X-Slow: ",
                                   "POST /x HTTP/1.1\r\n" + host_ + "Content-Length: 1000\r\n\r\n"}) {
    SCOPED_TRACE(start);
    int slow = dialLoopback(9040);
    ASSERT_EQ(::send(slow, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
      pollfd p{slow, POLLIN, 0};
      char c = 'a';
      if (::poll(&p, 1, 80) > 0) {
        closed = ::recv(slow, &c, 1, 0) <= 0;
      } else {
        closed = ::send(slow, &c, 1, MSG_NOSIGNAL) != 1;
      }
    }
    EXPECT_TRUE(closed);
    ::close(slow);
  }

  EXPECT_EQ(rawDo("GET /x HTTP/1.1\r\n" + host_ + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n").status, 431);
  EXPECT_EQ(rawDo("POST /x HTTP/1.1\r\n" + host_ + "Content-Length: 2000\r\n\r\n").status, 413);
  std::string chunked = "POST /x HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n";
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
  for (int i = 0; i < 2; ++i) ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  std::string all = readAll(fd);  // both replies, then the idle close
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n') > 0, true);
  EXPECT_EQ(all.find("hello a\n") != std::string::npos && all.rfind("hello a\n") != all.find("hello a\n"), true);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return http_->Connections() == 0; }));
}

TEST_F(HTTPConnectionLimitTest, SixtyFifthConnectionIsClosed) {
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) fds.push_back(dialLoopback(9040));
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
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    static char buf[16384];
    for (const auto& rq : requests) {
      int status = 0;
      int fd = dialLoopback(port);
      if (fd >= 0 && ::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) > 0) {
        ssize_t got = 0, n;
        while ((n = ::recv(fd, buf + got, sizeof buf - 1 - static_cast<size_t>(got), 0)) > 0) got += n;
        if (got >= 12) status = (buf[9] - '0') * 100 + (buf[10] - '0') * 10 + (buf[11] - '0');
        ::close(fd);
      }
      if (::write(p[1], &status, sizeof status) != sizeof status) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::vector<int> out;
  int st = 0;
  while (::read(p[0], &st, sizeof st) == sizeof st) out.push_back(st);
  ::close(p[0]);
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
  for (const auto& g : guarded) requests.push_back("POST " + g + " HTTP/1.1\r\n" + host + "X-Norvale-Control: 1\r\n\r\n");
  for (const auto& g : reads) requests.push_back("GET " + g + " HTTP/1.1\r\n" + host + "\r\n");

  std::vector<int> want(guarded.size(), 403);
  want.insert(want.end(), reads.size(), 200);
  EXPECT_EQ(statusesAsNobody(port, requests), want);
  EXPECT_TRUE(backend_->Calls().empty());

  // With nobody's own group as the operator group it is let in.
  base::Setenv("NORVALE_OPERATOR_GROUP", "nogroup");
  auto let = statusesAsNobody(port, {requests[2]});  // disconnect
  EXPECT_EQ(let, std::vector<int>{200});
  EXPECT_EQ(backend_->Calls(), std::vector<std::string>{"disconnect"});
  // A group that does not exist admits nobody more.
  base::Setenv("NORVALE_OPERATOR_GROUP", "rdv-no-such-group");
  EXPECT_EQ(statusesAsNobody(port, {requests[2]}), std::vector<int>{403});
}

// A client socket as the kernel reports it while its process holds it, once
// the process has closed it with the reply still to come (orphaned), and in
// time-wait: only the first names an owner, through both kernel interfaces.
TEST_F(APIServerNetTest, OnlyAnAttachedClientSocketHasAnOwner) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9042);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  int cfd = dialLoopback(9042);
  ASSERT_GE(cfd, 0);
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  int sfd = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_GE(sfd, 0);
  const tcpFourTuple conn{0x7f000001, 9042, 0x7f000001, ntohs(peer.sin_port)};
  auto procOwner = [&] { return procNetTCPOwner(*base::ReadFile("/proc/net/tcp"), conn); };

  auto held = socketOwnerUID(conn);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(*held, ::geteuid());
  ASSERT_TRUE(procOwner());
  EXPECT_EQ(*procOwner(), ::geteuid());
  {
    // An IPv6 client socket to ::ffff:127.0.0.1 has its owner too.
    int mfd = dialLoopback(9042, true);
    ASSERT_GE(mfd, 0);
    sockaddr_in mp{};
    socklen_t mlen = sizeof mp;
    int msfd = ::accept(lfd, reinterpret_cast<sockaddr*>(&mp), &mlen);
    ASSERT_GE(msfd, 0);
    const tcpFourTuple mconn{0x7f000001, 9042, 0x7f000001, ntohs(mp.sin_port)};
    auto m = socketOwnerUID(mconn);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(*m, ::geteuid());
    auto row = procNetPeer(*base::ReadFile("/proc/net/tcp"), *base::ReadFile("/proc/net/tcp6"), mconn);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->UID, ::geteuid());
    EXPECT_NE(row->Inode, 0u);
    ::close(mfd);
    ::close(msfd);
  }

  // The padded request with its FIN, and the client gone at once.
  const std::string req = "POST /api/connect HTTP/1.1\r\nX-Pad: " + std::string(4096, 'p') + "\r\n\r\n";
  ASSERT_EQ(::send(cfd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::shutdown(cfd, SHUT_WR);
  ::close(cfd);
  EXPECT_FALSE(socketOwnerUID(conn));
  EXPECT_FALSE(procOwner());

  // Read to the client's FIN, so closing sends a FIN, not a reset, and
  // the client's end goes to time-wait.
  char drain[8192];
  while (::recv(sfd, drain, sizeof drain, 0) > 0) {
  }
  ::close(sfd);
  ASSERT_TRUE(Eventually([&] {
    std::string t = *base::ReadFile("/proc/net/tcp");
    return t.find(" 06 ") != std::string::npos;
  }));
  EXPECT_FALSE(socketOwnerUID(conn));
  EXPECT_FALSE(procOwner());
  ::close(lfd);
}

// Runs body in a child as uid (group 65534) and waits for it; its exit status.
// Only system calls run in the child.
template <class F>
int rdvAsUser(uid_t uid, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(3);
    ::_exit(body());
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Another user planted a folder at the port file's name and holds 9034
// before the daemon starts: the daemon serves on 9035 and says why the
// file is not written, and a client finds 9035 by its listener, whatever
// its temporary folder, reporting the planted name.
TEST_F(APIServerNetTest, APlantedPortFileAndAHeldPortLeaveTheAPIFound) {
  ASSERT_EQ(::mkdir(portFile().c_str(), 0755), 0);
  ASSERT_EQ(::chown(portFile().c_str(), 65534, 65534), 0);
  HeldPort squatter({.port = 9034});
  ASSERT_TRUE(squatter.ok());
  base::LogCapture log;
  APIServer& s = start();
  ASSERT_EQ(s.Port(), 9035);
  EXPECT_THAT(log.Messages(), ::testing::Contains(HasSubstr("IPC API: could not write port file " + portFile())));
  EXPECT_THAT(log.Messages(), ::testing::Contains("IPC API: the port file " + portFile() +
                                                  " is a directory owned by uid 65534 (nobody); clients find the API by its listener"));

  // A client process: no port in its environment.
  base::Unsetenv(kIPCPortEnv);
  std::vector<std::string> reports;
  EXPECT_EQ(FindIPCPort([&](const std::string& r) { reports.push_back(r); }), "9035");
  EXPECT_THAT(reports, ::testing::ElementsAre("ignoring " + portFile() + ": a directory owned by uid 65534 (nobody)"));
  base::Setenv("TMPDIR", dir_ + "/elsewhere");
  EXPECT_EQ(FindIPCPort(nullptr), "9035");
}

TEST_F(APIServerNetTest, ATakenPortRangeNamesItsHolderAndIsTriedAgain) {
  auto squatter = std::make_unique<HeldPort>(HeldPort::Options{.port = 9100});
  ASSERT_TRUE(squatter->ok());
  auto ls = loopbackListeners(9100);
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->size(), 1u);
  EXPECT_EQ((*ls)[0].UID, 65534u);
  EXPECT_NE((*ls)[0].Inode, 0u);
  base::LogCapture log;
  base::Setenv(kIPCPortEnv, "9100");
  APIServer& s = start();
  EXPECT_EQ(s.Port(), 0);
  EXPECT_THAT(log.Messages(), ::testing::Contains("IPC API Error: failed to find open port (held by uid 65534 (nobody))"));
  EXPECT_THAT(log.Messages(), ::testing::Contains("IPC API: no port bound; trying again in 1s"));
  // Once the port is free the server takes it, publishes it and says so.
  squatter.reset();
  ASSERT_TRUE(Eventually([&] { return s.Port() == 9100; }));
  EXPECT_THAT(log.Messages(), ::testing::Contains("Starting local IPC API on 127.0.0.1:9100"));
  EXPECT_EQ(*base::ReadFile(portFile()), "9100");
  EXPECT_EQ(httpDo(9100, "GET", "/api/status").status, 200);
}

TEST_F(APIServerNetTest, ACallerGoneBeforeItsReplyIsRefused) {
  // The kernel's own answer, asked (as on a loaded machine) only once the
  // client has let go of its socket: its /proc row then shows inode 0.
  std::atomic<bool> late{true};
  std::atomic<int> asked{0};
  APIServer& s = start([&](const tcpFourTuple& c) {
    asked++;
    char row[64];
    std::snprintf(row, sizeof row, "0100007F:%04X 0100007F:%04X", c.RemotePort, c.LocalPort);
    if (late) {
      EXPECT_TRUE(Eventually([&] {
        std::string t = *base::ReadFile("/proc/net/tcp");
        size_t at = t.find(row);
        if (at == std::string::npos) return true;
        std::string line = t.substr(at, t.find('\n', at) - at);
        std::vector<std::string> f;
        for (size_t i = 0; i < line.size();) {
          size_t e = line.find(' ', i);
          if (e == std::string::npos) e = line.size();
          if (e > i) f.push_back(line.substr(i, e - i));
          i = e + 1;
        }
        return f.size() > 8 && f[8] == "0";  // inode
      }, 5s));
    }
    return socketOwnerUID(c);
  });
  const int port = s.Port();
  const std::string pad = "X-Pad: " + std::string(4096, 'p') + "\r\n";
  std::vector<std::string> requests;
  for (const char* g : {"/api/connect", "/api/disconnect", "/api/state/toggle", "/api/localaccess?enabled=on",
                        "/api/exitnode/offer?enabled=on"}) {
    requests.push_back(std::string("POST ") + g + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nX-Norvale-Control: 1\r\n" + pad + "\r\n");
  }
  // 100 requests, each sent with its FIN and the socket closed at once.
  EXPECT_EQ(rdvAsUser(65534,
                      [&] {
                        for (int round = 0; round < 20; ++round) {
                          for (const auto& rq : requests) {
                            int fd = dialLoopback(port);
                            if (fd < 0) return 5;
                            if (::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rq.size())) return 6;
                            ::shutdown(fd, SHUT_WR);
                            ::close(fd);
                          }
                        }
                        return 0;
                      }),
            0);
  ASSERT_TRUE(Eventually([&] { return asked >= 100; }));
  late = false;
  // The same user reading its reply gets the ordinary answers. These are
  // accepted after all of the above, which are therefore done once no
  // connection is left.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  EXPECT_EQ(statusesAsNobody(port, {"GET /api/status HTTP/1.1\r\n" + host + "\r\n",
                                    "POST /api/connect HTTP/1.1\r\n" + host + "X-Norvale-Control: 1\r\n" + pad + "\r\n"}),
            (std::vector<int>{200, 403}));
  ASSERT_TRUE(Eventually([&] { return s.Connections() == 0; }));
  EXPECT_TRUE(backend_->Calls().empty()) << backend_->Calls().size();
  EXPECT_TRUE(backend_->exit->Calls().empty());
}

TEST_F(APIServerNetTest, OneUserHoldingEveryConnectionStarvesNoOther) {
  APIServer& s = start();
  const int port = s.Port();
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // 64 keep-alive connections, one request each, then idle until released.
    ::close(ready[0]);
    ::close(hold[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    static char buf[8192];
    int answered = 0;
    for (int i = 0; i < 64; ++i) {
      int fd = dialLoopback(port);
      if (fd < 0) continue;
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && ::recv(fd, buf, sizeof buf, 0) > 12 && buf[9] == '2') {
        ++answered;
      }
    }
    if (::write(ready[1], &answered, sizeof answered) != sizeof answered) ::_exit(4);
    char c;
    (void)::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  int answered = 0;
  const bool held = ::read(ready[0], &answered, sizeof answered) == static_cast<ssize_t>(sizeof answered);
  ::close(ready[0]);
  if (held) {
    EXPECT_EQ(answered, 64);  // each was served; the user's oldest idle ones made room
    EXPECT_EQ(httpDo(port, "GET", "/api/status").status, 200);  // root
    // Another unprivileged user has a share of its own.
    EXPECT_EQ(rdvAsUser(65533,
                        [&] {
                          int fd = dialLoopback(port);
                          static char buf[8192];
                          if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0) return 5;
                          return ::recv(fd, buf, sizeof buf, 0) > 12 && buf[9] == '2' ? 0 : 6;
                        }),
              0);
  }
  ::close(hold[1]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  EXPECT_TRUE(held);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
}

// Children running as the given uids (group 65534), each keeping `each`
// connections busy with a request that never ends: one byte every 80 ms,
// dialling again whenever the server closes one. Only system calls run in
// the children.
class rdvSlowWriters {
 public:
  rdvSlowWriters(int port, const std::vector<uid_t>& uids, int each) {
    int hold[2];
    if (::pipe(hold) != 0) return;
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: ";
    for (uid_t uid : uids) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(3);
        std::vector<int> fds(static_cast<size_t>(each), -1);
        std::vector<size_t> sent(fds.size(), 0);
        for (;;) {
          pollfd p{hold[0], POLLIN, 0};
          if (::poll(&p, 1, 80) != 0) ::_exit(0);
          for (size_t i = 0; i < fds.size(); ++i) {
            char c;
            if (fds[i] >= 0) {
              ssize_t n = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
              if (n == 0 || (n < 0 && errno != EAGAIN)) {
                ::close(fds[i]);
                fds[i] = -1;
              }
            }
            if (fds[i] < 0) {
              // Its first byte at once: the connection is never idle.
              fds[i] = dialLoopback(port);
              sent[i] = 0;
              if (fds[i] < 0) continue;
            }
            c = sent[i] < head.size() ? head[sent[i]] : 'p';
            if (::send(fds[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) sent[i]++;
          }
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(hold[0]);
    hold_ = hold[1];
  }
  ~rdvSlowWriters() {
    if (hold_ >= 0) ::close(hold_);
    for (pid_t pid : pids_) {
      int ws = 0;
      ::waitpid(pid, &ws, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
  int hold_ = -1;
};

// Status calls of a user, each on a connection of its own: how many got 200.
int statusOKsAs(uid_t uid, int port, int calls) {
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  if (uid == 0) {
    int ok = 0;
    for (int i = 0; i < calls; ++i) ok += httpDo(port, "GET", "/api/status").status == 200;
    return ok;
  }
  return rdvAsUser(uid, [&] {
    int ok = 0;
    static char buf[16384];
    for (int i = 0; i < calls; ++i) {
      int fd = dialLoopback(port);
      if (fd < 0) continue;
      ssize_t got = 0, n;
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
        while ((n = ::recv(fd, buf + got, sizeof buf - 1 - static_cast<size_t>(got), 0)) > 0) got += n;
      }
      ok += got >= 12 && std::string_view(buf + 9, 3) == "200";
      ::close(fd);
    }
    return ok;
  });
}

// Hostile users keeping every connection they can busy with requests that
// never end leave root, an operator (the tray's user) and another user
// with fewer connections answered.
TEST_F(APIServerNetTest, SlowWritingUsersLockNobodyOut) {
  base::Setenv("NORVALE_OPERATOR_GROUP", "daemon");  // uid 1's group: the tray's user
  APIServer& s = start();
  const int port = s.Port();
  for (int hostile : {4, 31}) {
    SCOPED_TRACE(hostile);
    std::vector<uid_t> uids{65534};
    for (int i = 1; i < hostile; ++i) uids.push_back(static_cast<uid_t>(42000 + i));
    rdvSlowWriters writers(port, uids, 16);
    ASSERT_TRUE(Eventually([&] { return s.Connections() >= 64; }));
    EXPECT_EQ(statusOKsAs(1, port, 10), 10) << "the tray's user";
    EXPECT_EQ(statusOKsAs(0, port, 10), 10) << "root";
    EXPECT_EQ(statusOKsAs(65533, port, 10), 10) << "another user";
  }
}

TEST_F(APIServerNetTest, ProcNetTCPOwnerFindsTheClientRow) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:235A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:235A 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:C350 0100007F:235A 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n"
      "   3: 0100007F:C352 0100007F:235A 04 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
      "   4: garbage\n";
  tcpFourTuple c{0x7f000001, 9050, 0x7f000001, 50000};
  auto uid = procNetTCPOwner(text, c);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, 65534u);
  c.RemotePort = 50001;
  EXPECT_FALSE(procNetTCPOwner(text, c));
  c.RemotePort = 50002;  // orphaned: no process holds it
  EXPECT_FALSE(procNetTCPOwner(text, c));

  // Listeners a connection to 127.0.0.1:9050 reaches: the first row, and
  // of IPv6 the wildcard and the mapped loopback; not the established row,
  // another port or another address.
  const std::string v4 = text +
      "   5: 0200007F:235A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7 1\n"
      "   6: 00000000:235B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 8 1\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:235A 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 9 1\n"
      "   1: 0000000000000000FFFF00000100007F:235A 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 10 1\n"
      "   2: 00000000000000000000000001000000:235A 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 11 1\n";
  std::vector<uint32_t> uids;
  for (const auto& l : procNetListeners(v4, v6, 9050)) uids.push_back(l.UID);
  EXPECT_EQ(uids, (std::vector<uint32_t>{0, 1002, 1003}));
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
  EXPECT_EQ(st.body,
            "{\"tun_mode\":false,\"tun_name\":\"\",\"running\":false,\"device_running\":false,\"exit_node\":false,"
            "\"local_access\":false,\"ips\":null,\"pubkey\":\"\",\"rx_bytes\":0,\"tx_bytes\":0,\"peers\":null,"
            "\"version\":\"1.2.3\",\"commit\":\"abc\",\"started_at\":" +
                std::to_string(started) +
                ",\"uptime_sec\":100,\"auto_update\":false,"
                "\"claim\":{\"url\":\"https://console.example/claim#k=1\",\"public_key\":\"Y2xhaW0=\"}}\n");
  EXPECT_EQ(httpDo(9034, "OPTIONS", "/api/status").status, 405);
  EXPECT_EQ(httpDo(9034, "POST", "/api/status", {"X-Norvale-Control: 1"}).body, "Method not allowed\n");
  EXPECT_EQ(httpDo(9034, "GET", "/api/connect").status, 404);
  EXPECT_EQ(httpDo(9034, "GET", "/api/status", {"Origin: http://x"}).status, 403);
  EXPECT_FALSE(stop());
  EXPECT_EQ(httpDo(9034, "GET", "/api/status").status, 0);  // gone
}

TEST_F(APIServerNetTest, StopWaitsForRunningRequestsWithinItsLimit) {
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
  std::thread client([&] { EXPECT_EQ(httpDo(9041, "GET", "/slow").body, "done\n"); });
  // Running, not only connected: a request not yet read when the stop begins gets 503.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  EXPECT_FALSE(h.Shutdown(5s));  // finished within the limit
  client.join();
  releaser.join();
}


// The reply on fd within limit, read until the server closes; "" when none came.
std::string replyWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A caller lookup that has to fall back to reading the kernel's socket
// tables (slow here: it waits for the test) holds up only the connection it
// is for: the connections already open are served meanwhile.
TEST_F(APIServerNetTest, ASlowCallerLookupLeavesOpenConnectionsServed) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> lookups{0};
  httpServerOptions o;
  o.Handler = [](const apiRequest& r) { return textReply(200, "hello " + r.Param("q")); };
  o.Owner = [&](const tcpFourTuple&) -> base::Result<uint32_t> {
    if (lookups.fetch_add(1) == 1) {
      std::unique_lock l(mu);
      // Bounded, so the unchanged server (lookup on its I/O thread) fails the test instead of hanging it.
      cv.wait_for(l, 60s, [&] { return release; });
    }
    return 0u;
  };
  httpServer h(std::move(o));
  ASSERT_FALSE(h.Listen(9042));
  h.Serve();
  auto unblock = [&] {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  };
  const int open = dialLoopback(9042);
  ASSERT_GE(open, 0);
  EXPECT_TRUE(Eventually([&] { return h.Connections() == 1; }));
  const int slow = dialLoopback(9042);
  ASSERT_GE(slow, 0);
  EXPECT_TRUE(Eventually([&] { return lookups.load() == 2; })) << "the second connection's lookup runs";
  const std::string req = "GET /x?q=%s HTTP/1.1\r\nHost: 127.0.0.1:9042\r\nConnection: close\r\n\r\n";
  const std::string first = base::Sprintf(req, "open");
  EXPECT_EQ(::send(open, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  EXPECT_EQ(parseRaw(replyWithin(open, 30s)).body, "hello open\n") << "served while the other lookup waits";
  unblock();
  const std::string second = base::Sprintf(req, "slow");
  EXPECT_EQ(::send(slow, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  EXPECT_EQ(parseRaw(replyWithin(slow, 30s)).body, "hello slow\n");
  ::close(open);
  ::close(slow);
  EXPECT_FALSE(h.Shutdown(5s));
}

}  // namespace
}  // namespace rodiravo::agent
