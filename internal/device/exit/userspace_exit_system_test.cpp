// The user-space exit forwarder in a namespace of its own, fed from a TUN
// by a small harness: a client namespace routes 198.51.100.0/24 into the
// TUN, the harness hands each packet to the forwarder running in the exit
// namespace and writes the forwarder's answers back; an internet
// namespace on 198.51.100.0/24 serves HTTP and DNS. No namespace has a
// route out. Needs root, ip, socat, curl; dnsmasq comes from Debian's
// dnsmasq-base (apt-get download, never installed).
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/debian_testing.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/command.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/udp_ask_testing.hpp"
#include "internal/device/exit/userspace_exit.hpp"

namespace rodiravo::device::exit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using base::testing::InNetns;
using base::testing::NetnsFixture;
using base::testing::Sh;

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"ip", "socat", "curl", "sha256sum"}) {
      if (!base::LookPath(p)) GTEST_SKIP() << p << " not found";
    }
    dnsmasq_ = base::testing::StartableDnsmasq(libDir_);
    if (dnsmasq_.empty()) GTEST_SKIP() << "dnsmasq-base could not be fetched";
    id_ = std::to_string(::getpid());
    for (auto [ns, role] : {std::pair{&cl_, "uxc"}, {&ex_, "uxe"}, {&in_, "uxi"}}) {
      auto made = nets_.Add(role);
      ASSERT_TRUE(made) << made.error().Text();
      *ns = *made;
    }
    auto work = nets_.TempDir("ux");
    ASSERT_TRUE(work) << work.error().Text();
    work_ = *work;
    std::string w = work_.string();
    std::string out = Sh(
        "set -e\n"
        "ip link add uxe-" + id_ + " netns " + ex_ + " type veth peer name uxi-" + id_ + " netns " + in_ + "\n"
        "ip -n " + ex_ + " addr add 198.51.100.1/24 dev uxe-" + id_ + "\n"
        "ip -n " + ex_ + " link set uxe-" + id_ + " up\n"
        "ip -n " + in_ + " addr add 198.51.100.10/24 dev uxi-" + id_ + "\n"
        "ip -n " + in_ + " link set uxi-" + id_ + " up\n"
        // A second network where another user-space stack would keep its own
        // virtual hosts: here it is an ordinary destination.
        "ip -n " + ex_ + " addr add 10.0.2.1/24 dev uxe-" + id_ + "\n"
        "ip -n " + in_ + " addr add 10.0.2.2/24 dev uxi-" + id_ + "\n"
        // IPv6 between the exit and the internet stand-in.
        "ip -n " + ex_ + " addr add 2001:db8:77::1/64 dev uxe-" + id_ + " nodad\n"
        "ip -n " + in_ + " addr add 2001:db8:77::10/64 dev uxi-" + id_ + " nodad\n"
        "head -c 3000000 /dev/urandom > " + w + "/blob\n"
        "sha256sum < " + w + "/blob | cut -d' ' -f1 > " + w + "/blob.sum\n"
        "printf 'HTTP/1.0 200 OK\\r\\nContent-Length: 3000000\\r\\n\\r\\n' > " + w + "/head\n"
        "ip netns exec " + in_ + " setsid socat TCP-LISTEN:8080,reuseaddr,fork "
        "SYSTEM:'cat " + w + "/head " + w + "/blob' </dev/null >/dev/null 2>&1 &\n"
        "ip netns exec " + in_ + " env LD_LIBRARY_PATH=" + libDir_ + " " + dnsmasq_ +
        " --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null --user=root --group=root"
        " --listen-address=198.51.100.10 --bind-interfaces --pid-file=" + w + "/dns.pid"
        " --address=/exit.test/198.51.100.77 </dev/null >/dev/null 2>&1 &\n"
        "ip netns exec " + in_ + " setsid socat TCP6-LISTEN:8087,reuseaddr,fork "
        "SYSTEM:'cat " + w + "/head " + w + "/blob' </dev/null >/dev/null 2>&1 &\n"
        // TCP servers answer once they have read the request: a shell that
        // exits first makes socat's hand-over fail ("Broken pipe") and socat
        // closes without the answer. UDP answers come from one process.
        "ip netns exec " + in_ + " setsid socat -t5 TCP6-LISTEN:8086,reuseaddr,fork "
        "SYSTEM:'read line; echo from $SOCAT_PEERADDR' </dev/null >/dev/null 2>&1 &\n" +
        answerUDP(in_, "2001:db8:77::10", "9096") +
        "ip netns exec " + ex_ + " setsid socat TCP6-LISTEN:7779,reuseaddr,fork SYSTEM:'read line; echo own' </dev/null >/dev/null 2>&1 &\n"
        // A server that closes at once while the peer still sends.
        "ip netns exec " + in_ + " setsid socat -u TCP-LISTEN:8082,reuseaddr,fork SYSTEM:'true' </dev/null >/dev/null 2>&1 &\n"
        // Listeners on the exit's own address: a peer must never reach them.
        "ip netns exec " + ex_ + " setsid socat TCP-LISTEN:7777,reuseaddr,fork SYSTEM:'read line; echo own' </dev/null >/dev/null 2>&1 &\n" +
        answerUDP(ex_, "198.51.100.1", "7778", "own") +
        // Ready once every listener a test dials is bound (a loaded machine
        // starts them late), in both namespaces.
        "ready=\n"
        "for i in $(seq 300); do\n"
        "  t=$(ip netns exec " + in_ + " ss -ltnH; ip netns exec " + ex_ + " ss -ltnH)\n"
        "  u=$(ip netns exec " + in_ + " ss -lunH; ip netns exec " + ex_ + " ss -lunH)\n"
        "  ready=yes\n"
        "  for p in 8080 8082 8086 8087 7777 7779; do echo \"$t\" | grep -q \":$p \" || ready=; done\n"
        "  for p in 53 9096 7778; do echo \"$u\" | grep -q \":$p \" || ready=; done\n"
        "  [ -n \"$ready\" ] && break\n"
        "  sleep 0.1\n"
        "done\n"
        "[ -n \"$ready\" ] && echo ready\n");
    ASSERT_NE(out.find("ready"), std::string::npos) << out;

    // The TUN is made in the client namespace; the forwarder and the
    // harness thread run in the exit namespace.
    {
      InNetns in(cl_);
      ASSERT_TRUE(in.ok());
      tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ASSERT_GE(tun_, 0);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "uxc0");
      ASSERT_EQ(::ioctl(tun_, TUNSETIFF, &ifr), 0);
    }
    out = Sh("set -e\nip -n " + cl_ + " addr add 100.64.0.2/32 dev uxc0\nip -n " + cl_ +
             " link set uxc0 mtu 1420 up\nip -n " + cl_ + " route add 198.51.100.0/24 dev uxc0\nip -n " + cl_ + " route add 10.0.2.0/24 dev uxc0\nip -n " + cl_ + " addr add fd00:77::2/128 dev uxc0 nodad\nip -n " +
             cl_ + " route add 2001:db8:77::/64 dev uxc0\necho ok\n");
    ASSERT_NE(out.find("ok"), std::string::npos) << out;
    InNetns inEx(ex_);
    ASSERT_TRUE(inEx.ok());
    auto ux = newUserspaceExit(0, [this](std::span<const uint8_t> p) {
      return ::write(tun_, p.data(), p.size()) == static_cast<ssize_t>(p.size());
    });
    ASSERT_TRUE(ux) << ux.error().Text();
    ux_ = std::move(*ux);
    EXPECT_EQ(ux_->mtu(), 1420);
    pump_ = std::jthread([this](std::stop_token st) {
      std::vector<uint8_t> buf(65536);
      while (!st.stop_requested()) {
        pollfd p{tun_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(tun_, buf.data(), buf.size());
        if (n > 0) ux_->inject(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    });
  }

  void TearDown() override {
    if (pump_.joinable()) {
      pump_.request_stop();
      pump_.join();
    }
    if (ux_) ux_->close();
    if (tun_ >= 0) ::close(tun_);
    // Only what runs in the test's own namespaces is stopped.
    nets_.Remove();
  }

  // A shell line starting a UDP server in namespace ns at addr:port that
  // answers every datagram (with the source it saw, or with text).
  static std::string answerUDP(const std::string& ns, const std::string& addr, const std::string& port,
                               const std::string& text = "") {
    return "ip netns exec " + ns + " setsid python3 -c '" + base::testing::kUDPAnswerScript + "' " + addr + " " + port +
           (text.empty() ? "" : " " + text) + " </dev/null >/dev/null 2>&1 &\n";
  }
  std::string inExit(const std::string& cmd, std::chrono::seconds limit = 20s) {
    return Sh("ip netns exec " + ex_ + " " + cmd, limit);
  }
  std::string inClient(const std::string& cmd, std::chrono::seconds limit = 20s) {
    return Sh("ip netns exec " + cl_ + " " + cmd, limit);
  }
  // One datagram from the client and the first answer, or nothing after 20 s.
  std::string udpAsk(const std::string& host, int port, const std::string& payload) {
    return base::testing::UDPAnswer(inClient(std::string("python3 -c '") + base::testing::kUDPAskScript + "' " + host +
                                                 " " + std::to_string(port) + " " + base::HexEncode(payload) +
                                                 " 2>/dev/null",
                                             30s));
  }

  std::string id_, cl_, ex_, in_, dnsmasq_, libDir_;
  fs::path work_;
  NetnsFixture nets_;
  int tun_ = -1;
  std::unique_ptr<userspaceExit> ux_;
  std::jthread pump_;
};

TEST_F(ForwarderTest, HTTPDownloadDNSAndEcho) {
  std::string want = std::string(base::TrimSpace(*base::ReadFile((work_ / "blob.sum").string())));
  std::string got = inClient("sh -c 'curl -s --max-time 15 http://198.51.100.10:8080/blob | sha256sum | cut -d\" \" -f1'");
  EXPECT_EQ(std::string(base::TrimSpace(got)), want);
  got = inClient("sh -c 'curl -s --max-time 15 http://10.0.2.2:8080/blob | sha256sum | cut -d\" \" -f1'");
  EXPECT_EQ(std::string(base::TrimSpace(got)), want);

  // A DNS query for exit.test (type A) answered with 198.51.100.77.
  const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04" "exit\x04" "test\x00\x00\x01\x00\x01", 27);
  const std::string dns = udpAsk("198.51.100.10", 53, query);
  EXPECT_NE(dns.find(std::string("\xc6\x33\x64\x4d", 4)), std::string::npos) << base::HexEncode(dns);

  EXPECT_NE(inClient("ping -c1 -W3 198.51.100.10").find("1 received"), std::string::npos);
  // A flow whose host side went away while data still comes: the host
  // socket's write fails and the forwarder (and this process) live on.
  for (int i = 0; i < 3; ++i) inClient("sh -c 'head -c 3000000 /dev/zero | socat -u - TCP:198.51.100.10:8082; true'");
  got = inClient("sh -c 'curl -s --max-time 15 http://198.51.100.10:8080/blob | sha256sum | cut -d\" \" -f1'");
  EXPECT_EQ(std::string(base::TrimSpace(got)), want);
  // Echo to the exit's own address is answered like any other.
  EXPECT_NE(inClient("ping -c1 -W3 198.51.100.1").find("1 received"), std::string::npos);
}

TEST_F(ForwarderTest, OwnAddressesRefused) {
  // The listeners answer on the exit itself, so their silence below means
  // the forwarder refused.
  EXPECT_EQ(std::string(base::TrimSpace(inExit("sh -c 'echo hi | socat -t5 -T5 - TCP:198.51.100.1:7777'"))), "own");
  EXPECT_EQ(base::testing::UDPAnswer(inExit(std::string("python3 -c '") + base::testing::kUDPAskScript +
                                            "' 198.51.100.1 7778 " + base::HexEncode("hi\n") + " 2>/dev/null",
                                            30s)),
            "own\n");
  // TCP: a reset at once (the listener there never sees the peer).
  std::string tcp = inClient("curl -sS --max-time 5 telnet://198.51.100.1:7777 </dev/null 2>&1; echo rc=$?");
  EXPECT_NE(tcp.find("rc=7"), std::string::npos) << tcp;  // couldn't connect
  EXPECT_EQ(tcp.find("own"), std::string::npos) << tcp;
  // UDP: dropped; the listener would have answered "own".
  std::string udp = inClient("sh -c 'echo hi | socat -t2 -T2 - UDP:198.51.100.1:7778; echo done'");
  EXPECT_EQ(udp.find("own"), std::string::npos) << udp;
  EXPECT_NE(udp.find("done"), std::string::npos) << udp;
  // A closed port on the internet side: the host's refusal becomes a reset.
  std::string closed = inClient("curl -sS --max-time 8 telnet://198.51.100.10:9 </dev/null 2>&1; echo rc=$?");
  EXPECT_NE(closed.find("rc=7"), std::string::npos) << closed;
}

// IPv6 through the forwarder: a download and an exchange over TCP, a UDP
// exchange, the exit's own address refused, echo requests left unanswered.
TEST_F(ForwarderTest, IPv6TCPAndUDP) {
  std::string want = std::string(base::TrimSpace(*base::ReadFile((work_ / "blob.sum").string())));
  std::string got =
      inClient("sh -c 'curl -gs --max-time 15 http://[2001:db8:77::10]:8087/blob | sha256sum | cut -d\" \" -f1'");
  EXPECT_EQ(std::string(base::TrimSpace(got)), want);
  // socat waits -t after one side has ended for the other's answer, and
  // ends when the server closes after it: a long -t costs nothing, and on a
  // loaded machine the answer through the forwarder has taken over 3 s.
  std::string tcp = inClient("sh -c 'echo hi | socat -t20 -T20 - TCP6:[2001:db8:77::10]:8086,connect-timeout=10'", 30s);
  // socat writes the full form of the exit's own 2001:db8:77::1, python the short one.
  EXPECT_EQ(std::string(base::TrimSpace(tcp)), "from [2001:0db8:0077:0000:0000:0000:0000:0001]")
      << "dialled from the exit's own socket";
  std::string udp = udpAsk("2001:db8:77::10", 9096, "hi\n");
  EXPECT_EQ(std::string(base::TrimSpace(udp)), "from 2001:db8:77::1");
  // The exit's own listener answers on the exit, so its silence below means the forwarder refused.
  EXPECT_EQ(std::string(base::TrimSpace(inExit("sh -c 'echo hi | socat -t5 -T5 - TCP6:[2001:db8:77::1]:7779'"))), "own");
  std::string own = inClient("curl -gsS --max-time 5 telnet://[2001:db8:77::1]:7779 </dev/null 2>&1; echo rc=$?");
  EXPECT_NE(own.find("rc=7"), std::string::npos) << own;
  EXPECT_EQ(own.find("own"), std::string::npos) << own;
  EXPECT_NE(inClient("sh -c 'ping -6 -c1 -W2 2001:db8:77::10; true'").find("0 received"), std::string::npos);
}

// A UDP flow holds a host socket until it has been silent for its idle
// limit: 15 s towards port 53, 120 s otherwise (fake clock), then the
// socket is closed without any new datagram to trigger it.
TEST(ForwarderLimits, UDPFlowClosedAfterItsIdleLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!base::LookPath("ip")) GTEST_SKIP() << "ip not found";
  NetnsFixture nets;
  auto made = nets.Add("uxi61");
  ASSERT_TRUE(made) << made.error().Text();
  const std::string ns = *made;
  ASSERT_NE(Sh("set -e\nip -n " + ns + " route add 203.0.113.0/24 dev lo\necho ok").find("ok"), std::string::npos);
  auto fds = [] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
    return n;
  };
  base::FakeClock clock;
  userspaceExitLimits lim;
  lim.clock = &clock;
  std::unique_ptr<userspaceExit> ux;
  {
    InNetns in(ns);
    ASSERT_TRUE(in.ok());
    auto r = newUserspaceExit(1420, [](std::span<const uint8_t>) { return true; }, lim);
    ASSERT_TRUE(r) << r.error().Text();
    ux = std::move(*r);
  }
  auto datagram = [](uint16_t sport, uint16_t dport) {
    std::vector<uint8_t> p(32, 0);
    p[0] = 0x45, p[3] = 32, p[8] = 64, p[9] = 17;
    p[12] = 100, p[13] = 64, p[15] = 2;
    p[16] = 203, p[17] = 0, p[18] = 113, p[19] = 5;
    p[20] = static_cast<uint8_t>(sport >> 8), p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8), p[23] = static_cast<uint8_t>(dport);
    p[25] = 12;
    return p;
  };
  // Length fields that disagree with the packet: read within its bytes only.
  auto shortTotal = datagram(999, 53);
  shortTotal[3] = 20;  // the IP length ends before the UDP header
  ux->inject(shortTotal);
  EXPECT_EQ(ux->udpFlowCount(), 0u);
  const size_t before = fds();
  ux->inject(datagram(1000, 53));
  ux->inject(datagram(1001, 123));
  ASSERT_EQ(ux->udpFlowCount(), 2u);
  EXPECT_EQ(fds(), before + 2);
  clock.Advance(14s);
  ux->inject(datagram(1001, 123));  // the NTP flow stays busy
  clock.Advance(2s);
  auto closesTo = [&](size_t n) {
    for (int i = 0; i < 100 && ux->udpFlowCount() != n; ++i) std::this_thread::sleep_for(50ms);
    return ux->udpFlowCount() == n;
  };
  EXPECT_TRUE(closesTo(1)) << "the DNS flow, silent for 16 s; the other, silent for 2 s, stays";
  clock.Advance(119s);
  EXPECT_TRUE(closesTo(0)) << "the other flow, silent for 121 s";
  EXPECT_EQ(fds(), before);
  auto longUDP = datagram(1003, 123);
  longUDP[24] = 0xff, longUDP[25] = 0xff;  // a UDP length past the packet's end
  ux->inject(longUDP);
  EXPECT_EQ(ux->udpFlowCount(), 1u);
  ux->close();
}

// Flow bounds, in a namespace whose only route (203.0.113.0/24 over lo)
// leads nowhere: datagrams leave and get no answer, connects never finish.
TEST(ForwarderLimits, UDPFlowsAndTCPAttempts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!base::LookPath("ip")) GTEST_SKIP() << "ip not found";
  NetnsFixture nets;
  auto made = nets.Add("uxl");
  ASSERT_TRUE(made) << made.error().Text();
  const std::string ns = *made;
  ASSERT_NE(Sh("set -e\nip -n " + ns + " route add 203.0.113.0/24 dev lo\necho ok").find("ok"), std::string::npos);
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  userspaceExitLimits lim;
  lim.udpFlows = 3;
  lim.tcpAttempts = 2;
  lim.clock = &clock;
  std::unique_ptr<userspaceExit> ux;
  {
    InNetns in(ns);
    ASSERT_TRUE(in.ok());
    auto r = newUserspaceExit(1420, [&](std::span<const uint8_t> p) {
      std::lock_guard lk(mu);
      sent.emplace_back(p.begin(), p.end());
      return true;
    }, lim);
    ASSERT_TRUE(r) << r.error().Text();
    ux = std::move(*r);
  }
  auto packet = [](uint8_t proto, uint16_t sport, uint16_t dport, uint8_t flags) {
    size_t l4 = proto == 6 ? 20 : 12;
    std::vector<uint8_t> p(20 + l4, 0);
    p[0] = 0x45, p[2] = 0, p[3] = static_cast<uint8_t>(p.size()), p[8] = 64, p[9] = proto;
    p[12] = 100, p[13] = 64, p[15] = 2;
    p[16] = 203, p[17] = 0, p[18] = 113, p[19] = 5;
    p[20] = static_cast<uint8_t>(sport >> 8), p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8), p[23] = static_cast<uint8_t>(dport);
    if (proto == 6) {
      p[27] = 1, p[32] = 0x50, p[33] = flags;
    } else {
      p[25] = 12;
    }
    return p;
  };
  // Three UDP flows fill the slots; a fourth is dropped, known ones pass.
  ux->inject(packet(17, 1000, 53, 0));
  ux->inject(packet(17, 1001, 53, 0));
  ux->inject(packet(17, 1002, 123, 0));
  ux->inject(packet(17, 1003, 123, 0));
  ux->inject(packet(17, 1000, 53, 0));
  EXPECT_EQ(ux->udpFlowDrops(), 1u);
  // Port 53 flows free their slots after 15 s of silence, others after 120 s.
  clock.Advance(16s);
  ux->inject(packet(17, 1004, 123, 0));
  ux->inject(packet(17, 1005, 123, 0));
  ux->inject(packet(17, 1006, 123, 0));
  EXPECT_EQ(ux->udpFlowDrops(), 2u);
  clock.Advance(121s);
  ux->inject(packet(17, 1007, 123, 0));
  EXPECT_EQ(ux->udpFlowDrops(), 2u);

  // Two attempts wait for their dial; a third SYN is ignored. After 10 s
  // without an answer each waiting attempt is reset.
  for (uint16_t sport : {2000, 2001, 2002}) ux->inject(packet(6, sport, 80, 0x02));
  clock.Advance(11s);
  auto resets = [&] {
    std::lock_guard lk(mu);
    std::set<int> ports;
    for (const auto& p : sent) {
      if (p.size() >= 40 && p[9] == 6 && (p[33] & 0x04)) ports.insert(p[22] << 8 | p[23]);
    }
    return ports;
  };
  for (int i = 0; i < 100 && resets().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resets(), (std::set<int>{2000, 2001}));
  ux->close();
}

}  // namespace
}  // namespace rodiravo::device::exit
