// The bridge with a real TUN in a namespace of the test's: a client of the
// test's own speaks the double's framing on loopback and the namespace's
// kernel answers and sends pings through it; and, when scripts/test-windows
// names its Windows tree, the double itself under wine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/netns_testing.hpp"
#include "tools/wintun/bridge.hpp"
#include "tools/wintun/framing.hpp"
#include "tools/wintun/icmp_testing.hpp"

namespace rodiravo::tools::wintun {
namespace {

using base::testing::Eventually;
using Bytes = std::vector<uint8_t>;
using testing::Addr4;

// The double's side of the wire, from Linux.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Raw(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  bool Hello(const std::string& name) { return Raw(std::string(kPreface)) && Send(Bytes(name.begin(), name.end())); }
  bool Send(const Bytes& p) {
    uint8_t h[kFrameHeader];
    PutFrameHeader(h, p.size());
    return Raw(std::string(reinterpret_cast<char*>(h), sizeof h) + std::string(p.begin(), p.end()));
  }
  // The next frame; empty at the end of the stream or after 30 s.
  Bytes Next() {
    uint8_t h[kFrameHeader];
    if (!read(h, sizeof h)) return {};
    Bytes p(FrameLength(h));
    if (!read(p.data(), p.size())) return {};
    return p;
  }
  // The next IPv4 echo (reply or request) it carries, skipping the
  // kernel's other packets.
  Bytes NextEcho(uint8_t type) {
    for (int i = 0; i < 100; ++i) {
      Bytes p = Next();
      if (p.empty()) return p;
      if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == type) return p;
    }
    return {};
  }
  // Whether the bridge hung up (within 30 s). Frames it sent before are
  // read past: the namespace's kernel sends packets of its own (IPv6
  // solicitations) to whichever client is connected.
  bool Ended() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint8_t b[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd_, b, sizeof b, 0) <= 0) return true;
    }
  }

 private:
  bool read(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 30000) <= 0) return false;
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

class WintunBridgeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a TUN in a namespace";
    ASSERT_TRUE(ns.ok) << ns.error;
  }
  // The TUN holds 10.203.0.1/24 and routes 10.204.0.0/24; room for the
  // largest packet.
  void start() {
    WintunBridgeOptions o;
    o.tunNetns = ns.name;
    o.tunName = "wtb0";
    o.addresses = {"10.203.0.1/24"};
    o.routes = {"10.204.0.0/24"};
    o.mtu = 65535;
    auto port = bridge.Start(o);
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
  }

  base::testing::OneNetns ns{"wtb"};
  WintunBridge bridge;
  int port_ = 0;
  const Addr4 self{10, 203, 0, 2}, kernel{10, 203, 0, 1};
};

TEST_F(WintunBridgeSystem, PingsCrossBothWaysAtEverySize) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(bridge.Endpoint(), "127.0.0.1:" + std::to_string(port_));
  Client c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Hello("rodiravo"));
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().connected && bridge.Stats().adapterName == "rodiravo"; }));
  // The client's pings, answered by the namespace's kernel.
  uint16_t seq = 0;
  for (size_t total : {size_t{28}, size_t{1280}, kMaxPacket}) {
    const Bytes req = testing::Echo(self, kernel, total, ++seq);
    ASSERT_TRUE(c.Send(req));
    const Bytes reply = c.NextEcho(0);
    ASSERT_EQ(reply.size(), total);
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), Bytes(kernel.begin(), kernel.end()));
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), Bytes(req.begin() + 28, req.end())) << total;
  }
  // The namespace's ping to an address routed through the TUN, answered
  // by the client.
  std::atomic<bool> pinged{false};
  std::string out;
  std::thread ping([&] {
    auto r = base::testing::RunMerged({"ip", "netns", "exec", ns.name, "ping", "-c", "1", "-W", "30", "10.204.0.9"});
    out = r ? r->stdout_text : r.error().Text();
    pinged.store(bool(r));
  });
  const Bytes request = c.NextEcho(8);
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(Bytes(request.begin() + 16, request.begin() + 20), (Bytes{10, 204, 0, 9}));
  ASSERT_TRUE(c.Send(testing::EchoAnswer(request)));
  ping.join();
  EXPECT_TRUE(pinged.load()) << out;
  const auto s = bridge.Stats();
  EXPECT_EQ(s.toTunPackets, 4u);
  EXPECT_EQ(s.toTunBytes, 28u + 1280u + kMaxPacket + request.size());
  EXPECT_GE(s.fromTunPackets, 4u);
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.badStreams, 0u);
  EXPECT_EQ(s.tunWriteErrors, 0u);
}

TEST_F(WintunBridgeSystem, BadStreamsAreDroppedAndTheNewestClientWins) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string zeroFrame("\0\0", 2);
  int bad = 0;
  for (const std::string& bytes : {std::string("WTB2\0\1x", 7), std::string(kPreface) + zeroFrame,
                                   std::string(kPreface) + "\0\1n" + zeroFrame}) {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Raw(bytes));
    EXPECT_TRUE(c.Ended());
    ++bad;
    ASSERT_TRUE(Eventually([&] { return bridge.Stats().badStreams == static_cast<uint64_t>(bad); }));
  }
  Client first(port_);
  ASSERT_TRUE(first.Hello("first"));
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().adapterName == "first"; }));
  // A packet from the TUN waits unread at the first client when the second
  // takes over: the hang-up still reaches it.
  const uint64_t fromTun = bridge.Stats().fromTunPackets;
  (void)base::testing::RunMerged({"ip", "netns", "exec", ns.name, "ping", "-c", "1", "-W", "1", "10.204.0.9"});
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().fromTunPackets > fromTun; }));
  Client second(port_);
  ASSERT_TRUE(second.Hello("second"));
  EXPECT_TRUE(first.Ended());
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().adapterName == "second"; }));
  ASSERT_TRUE(second.Send(testing::Echo(self, kernel, 84, 1)));
  EXPECT_EQ(second.NextEcho(0).size(), 84u);
  EXPECT_EQ(bridge.Stats().badStreams, 3u);
}

TEST_F(WintunBridgeSystem, WithoutAClientPacketsAreDroppedAndStopRemovesTheTun) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Nobody connected: the namespace's ping goes nowhere.
  (void)base::testing::RunMerged({"ip", "netns", "exec", ns.name, "ping", "-c", "1", "-W", "1", "10.204.0.9"});
  EXPECT_TRUE(Eventually([&] { return bridge.Stats().droppedNoClient >= 1; }));
  Client c(port_);
  ASSERT_TRUE(c.Hello("x"));
  ASSERT_TRUE(Eventually([&] { return bridge.Stats().connected; }));
  bridge.Stop();
  EXPECT_TRUE(c.Ended());
  EXPECT_FALSE(bridge.Stats().connected);
  EXPECT_FALSE(base::testing::RunMerged({"ip", "-n", ns.name, "link", "show", "wtb0"}));
  bridge.Stop();  // again: nothing
}

TEST_F(WintunBridgeSystem, StartFailuresSayWhatAndLeaveNothing) {
  struct Case {
    WintunBridgeOptions o;
    std::string want;
  };
  std::vector<Case> cases(3);
  cases[0].o.tunNetns = "rdv-no-such-namespace";
  cases[0].want = "wintun bridge: tun: ";
  cases[1].o.tunNetns = ns.name;
  cases[1].o.addresses = {"10.203.0.1/99"};
  cases[1].want = "wintun bridge: address: ";
  cases[2].o.tunNetns = ns.name;
  cases[2].o.listenNetns = "rdv-no-such-namespace";
  cases[2].want = "wintun bridge: listener: ";
  for (const auto& c : cases) {
    WintunBridge b;
    auto port = b.Start(c.o);
    ASSERT_FALSE(port) << c.want;
    EXPECT_EQ(port.error().Text().rfind(c.want, 0), 0u) << port.error().Text();
    b.Stop();
    EXPECT_FALSE(base::testing::RunMerged({"ip", "-n", ns.name, "link", "show", "wtb0"})) << c.want;
  }
}

// The listener in the namespace named for it (where a wine server runs),
// which reaches nothing of ours.
TEST_F(WintunBridgeSystem, ListenerLivesInItsNamespace) {
  base::testing::OneNetns wine{"wtbwine"};
  ASSERT_TRUE(wine.ok) << wine.error;
  auto port = bridge.Start(wine.name, ns.name, "wtb0", {"10.203.0.1/24"}, {});
  ASSERT_TRUE(port) << port.error().Text();
  base::testing::OnThreadInNetns(wine.name, [&] {
    Client c(*port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Hello("in-namespace"));
    ASSERT_TRUE(c.Send(testing::Echo(self, kernel, 100, 1)));
    EXPECT_EQ(c.NextEcho(0).size(), 100u);
  });
  EXPECT_EQ(bridge.Stats().adapterName, "in-namespace");
}

// The program for scripts: ready with its port and TUN, counters on
// "stats", a clean end at "quit" that removes the TUN; a bad flag is
// refused.
TEST_F(WintunBridgeSystem, ProgramSaysReadyAnswersStatsAndQuits) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  o.stdin_data = "stats\nquit\n";
  auto r = base::RunCommand(base::Background(), RODIRAVO_WINTUN_BRIDGE_PATH,
                            {"--tun-netns", ns.name, "--tun", "wtb0", "--address", "10.203.0.1/24"}, o);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string& out = r->stdout_text;
  EXPECT_EQ(out.rfind("ready ", 0), 0u) << out;
  EXPECT_NE(out.find(" wtb0\nstats to_tun=0/0 "), std::string::npos) << out;
  EXPECT_NE(out.find("connected=0 adapter=\n"), std::string::npos) << out;
  EXPECT_FALSE(base::testing::RunMerged({"ip", "-n", ns.name, "link", "show", "wtb0"}));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--tunnel", "x"}, {"--mtu", "big"}, {"--port", "70000"}, {"--tun"}}) {
    auto bad = base::RunCommand(base::Background(), RODIRAVO_WINTUN_BRIDGE_PATH, args, o);
    ASSERT_FALSE(bad) << args[0];
    const auto* co = base::As<base::CommandOutput>(bad.error());
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co->exit_code, 2) << args[0];
  }
}

// The double under wine, the product's TUN over it, against this bridge:
// scripts/test-windows names its tree (and its wine prefix) in the
// environment.
TEST_F(WintunBridgeSystem, DoubleUnderWinePingsTheKernel) {
  const std::string tree = base::Getenv("RODIRAVO_WINDOWS_TREE");
  if (tree.empty()) GTEST_SKIP() << "RODIRAVO_WINDOWS_TREE unset (scripts/test-windows sets it)";
  const std::string exe = tree + "/tools/wintun/rodiravo_tools_wintun_concurrency_test.exe";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  ASSERT_TRUE(std::filesystem::exists(tree + "/tools/wintun/wintun.dll"));
  ASSERT_NO_FATAL_FAILURE(start());
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(240);
  o.merge_stderr = true;
  auto r = base::RunCommand(base::Background(), "env",
                            {"RODIRAVO_TEST_WINTUN=" + bridge.Endpoint(), "RODIRAVO_TEST_WINTUN_PEER=10.203.0.2 10.203.0.1",
                             "WINEDEBUG=-all", "wine", exe, "--gtest_filter=WintunOverBridge.*"},
                            o);
  const std::string out = r ? r->stdout_text : r.error().Text();
  ASSERT_TRUE(r) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("echo reply of 65535 bytes through the bridge"), std::string::npos) << out;
  const auto s = bridge.Stats();
  EXPECT_EQ(s.adapterName, "rodiravo-bridge");
  EXPECT_EQ(s.connections, 1u);
  EXPECT_GE(s.toTunPackets, 3u);
  EXPECT_GE(s.fromTunBytes, 28u + 1280u + kMaxPacket);
}

}  // namespace
}  // namespace rodiravo::tools::wintun
