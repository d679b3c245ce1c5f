// The stack against the Linux kernel's own TCP/IP stack: a kernel TUN in a
// network namespace of this test, packets pumped between it and our TUN
// face; kernel sockets are the peers (echo servers, a DNS server).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "internal/device/wireguard/tun/netstack/netstack.hpp"
#include "internal/device/wireguard/tun/netstack/packets_test.hpp"

namespace rodiravo::wg::tun::netstack {
namespace {

using namespace std::chrono_literals;
using testpkt::A;

// The span is a view and copies nothing. A call such as Bytes("datagram") works because the
// temporary string lives until the whole expression, including the Write, has ended.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int Shell(const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()); }

// A kernel socket server on one address: accepts or receives until stopped.
class Servers {
 public:
  ~Servers() { Stop(); }
  // Joins before closing, so no server thread can poll or read a descriptor that is already
  // closed. An idle thread sees the flag within 50 ms; a busy one first has to return from its
  // handler. Emptying both vectors lets the destructor call this again after TearDown.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

  // A colon in ip selects IPv6. Returns -1 if the address cannot be bound; otherwise fds_ owns the
  // descriptor and Stop closes it, so callers must not.
  int Bind(int type, const std::string& ip, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len;
    int fam = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (fam == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &s->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &s->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    int fd = socket(fam, type, 0);
    int one = 1;
    // Tests bind the same ports again in one namespace; without this, connections left in
    // TIME_WAIT by an earlier test would make bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(fd);
      return -1;
    }
    if (type == SOCK_STREAM) listen(fd, 16);
    fds_.push_back(fd);
    return fd;
  }

  // fn gets each readable descriptor event (accepted connection or datagram socket).
  void Serve(int fd, std::function<void(int)> fn) {
    // One thread per descriptor, running fn to its end before polling again: a second connection
    // waits in the listen backlog until the first is finished.
    threads_.emplace_back([this, fd, fn] {
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        fn(fd);
      }
    });
  }
  const std::atomic<bool>& Stopping() const { return stop_; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

// A DNS answer for the fake server: the query's name decides its behaviour.
std::vector<uint8_t> DNSReply(const std::vector<uint8_t>& q, uint16_t flagsExtra, int rcode, bool answer,
                              bool wrongID = false) {
  std::vector<uint8_t> r;
  if (q.size() < 12) return r;
  // Skips the fixed 12-byte header, then walks the name label by label, each being a length byte
  // and that many characters.
  size_t off = 12;
  while (off < q.size() && q[off] != 0) off += q[off] + 1u;
  // Steps over the closing zero byte, the type and the class. For nx.test the walk goes 12, 15,
  // 20, so off becomes 25 and the type is at bytes 21 and 22.
  off += 5;
  if (off > q.size()) return r;
  uint16_t qtype = static_cast<uint16_t>(q[off - 4] << 8 | q[off - 3]);
  // Only the header and the question are kept. Records after them in the query are cut off, which
  // is why their counts are zeroed below.
  r.assign(q.begin(), q.begin() + static_cast<long>(off));
  // Changes the first byte of the query ID, so the reply no longer matches the question.
  if (wrongID) r[0] ^= 0x55;
  // 0x8180 marks a response with recursion desired and available. Adding 0x0200 sets the
  // truncation bit (0x8380), and the low four bits carry the result code, so rcode 3 gives 0x8183.
  uint16_t flags = static_cast<uint16_t>(0x8180 | flagsExtra | rcode);
  r[2] = static_cast<uint8_t>(flags >> 8);
  r[3] = static_cast<uint8_t>(flags);
  r[6] = 0;
  r[7] = answer ? 1 : 0;
  r[8] = r[9] = r[10] = r[11] = 0;
  if (answer) {
    // The record's name is a compression pointer to offset 12, where the question's name starts.
    // Then come the type asked for, class IN and a TTL of 60 seconds.
    std::vector<uint8_t> rr = {0xc0, 0x0c, static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1, 0, 0, 0, 60};
    if (qtype == 1) {
      std::vector<uint8_t> d = {0, 4, 10, 77, 0, 1};
      rr.insert(rr.end(), d.begin(), d.end());
    } else {
      std::vector<uint8_t> d = {0, 16};
      auto a = A("fd77::1").As16();
      d.insert(d.end(), a.begin(), a.end());
      rr.insert(rr.end(), d.begin(), d.end());
    }
    r.insert(r.end(), rr.begin(), rr.end());
  }
  return r;
}

// Joins the labels with a dot after each, so a query for echo.test yields "echo.test."; the names
// compared in the handlers need that last dot.
std::string QName(const std::vector<uint8_t>& q) {
  std::string n;
  for (size_t off = 12; off < q.size() && q[off] != 0; off += q[off] + 1u) {
    n.append(reinterpret_cast<const char*>(&q[off + 1]), q[off]);
    n.push_back('.');
  }
  return n;
}

class KernelPeer : public ::testing::Test {
 protected:
  // Runs once per suite, so again for DNSPeer, which inherits it. unshare moves only the calling
  // thread, but threads and shell commands started from it later inherit the namespace, so the
  // servers and ip commands land there too. Every early return comes before ready_ is set.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    // A namespace of our own: nothing here reaches the host's networks.
    if (unshare(CLONE_NEWNET) != 0) return;
    // Must follow unshare, so that the device is created in the new namespace.
    tunFd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tunFd_ < 0) return;
    ifreq ifr{};
    // IFF_NO_PI leaves out the four-byte packet information prefix, so the pumps can pass bare IP
    // packets between the two sides unchanged.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "nstest0", IFNAMSIZ - 1);
    if (ioctl(tunFd_, TUNSETIFF, &ifr) != 0) {
      close(tunFd_);
      tunFd_ = -1;
      return;
    }
    Shell("ip link set lo up");
    Shell("ip link set nstest0 mtu 1420 up");
    Shell("ip addr add 10.77.0.1/24 dev nstest0");
    Shell("ip addr add 10.77.0.3/24 dev nstest0");
    // nodad skips duplicate address detection; until that had finished, binding a server to
    // fd77::1 would fail.
    Shell("ip -6 addr add fd77::1/64 dev nstest0 nodad");
    ready_ = true;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root, a network namespace and /dev/net/tun";
    Addr local[] = {A("10.77.0.2"), A("fd77::2")};
    Addr dns[] = {A("10.77.0.1"), A("10.77.0.3")};
    auto r = CreateNetTUN(local, dns, 1420);
    ASSERT_TRUE(r) << r.error().Text();
    tun_ = r->device;
    net_ = r->net;
    // Carries packets from our stack to the kernel. The loop has no stop flag: it ends when Read
    // fails, which TearDown relies on Close to cause.
    out_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      std::span<uint8_t> bufs[1] = {b};
      int sizes[1];
      while (tun_->Read(bufs, sizes, 0)) (void)!write(tunFd_, b.data(), static_cast<size_t>(sizes[0]));
    });
    // Carries packets from the kernel to our stack, one per read, with the span cut to the
    // packet's length. The 50 ms poll lets it notice stopIn_ when no traffic arrives.
    in_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      while (!stopIn_) {
        pollfd p{tunFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(tunFd_, b.data(), b.size());
        if (n <= 0) continue;
        std::span<uint8_t> bufs[1] = {std::span<uint8_t>(b.data(), static_cast<size_t>(n))};
        (void)tun_->Write(bufs, 0);
      }
    });
  }
  // Also runs after a skipped SetUp, hence the checks on tun_ and the threads. The servers stop
  // first, while the pumps still run: an EchoStream blocked in read returns only when its peer's
  // close or reset arrives through them. Close must happen before the next test, since a second
  // stack is refused while one is open.
  void TearDown() override {
    servers_.Stop();
    if (tun_) (void)tun_->Close();
    stopIn_ = true;
    if (out_.joinable()) out_.join();
    if (in_.joinable()) in_.join();
  }

  // Static because the kernel device serves all tests of a suite, while the stack, the pumps and
  // the servers are made anew for each test.
  static inline int tunFd_ = -1;
  static inline bool ready_ = false;
  std::shared_ptr<Device> tun_;
  std::shared_ptr<Net> net_;
  std::thread out_, in_;
  std::atomic<bool> stopIn_{false};
  Servers servers_;
};

// Serves one connection until the peer closes it or a read fails, holding its Serve thread all
// that time.
void EchoStream(int lfd) {
  int c = accept(lfd, nullptr, nullptr);
  if (c < 0) return;
  char buf[65536];
  for (;;) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    // write may take fewer bytes than offered, so the rest is sent from where it stopped.
    for (ssize_t w = 0; w < n;) {
      ssize_t k = write(c, buf + w, static_cast<size_t>(n - w));
      if (k <= 0) break;
      w += k;
    }
  }
  close(c);
}

void EchoDatagram(int fd) {
  char buf[65536];
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  // A length of zero counts as success, so an empty datagram is echoed too.
  if (n >= 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
}

TEST_F(KernelPeer, TCPEchoOfAMegabyteBothFamilies) {
  for (const char* ip : {"10.77.0.1", "fd77::1"}) {
    SCOPED_TRACE(ip);
    int lfd = servers_.Bind(SOCK_STREAM, ip, 7000);
    ASSERT_GE(lfd, 0);
    servers_.Serve(lfd, EchoStream);
    std::string addr = std::string(ip).find(':') == std::string::npos ? std::string(ip) + ":7000"
                                                                        : "[" + std::string(ip) + "]:7000";
    auto c = net_->Dial("tcp", addr);
    ASSERT_TRUE(c) << c.error().Text();
    std::string data(1 << 20, '\0');
    std::mt19937 rng(7);
    for (char& ch : data) ch = static_cast<char>(rng());
    // Writing needs its own thread: the server echoes while it reads, so if nobody read the echo,
    // the buffers in both directions could fill and a single-threaded Write would block.
    std::thread writer([&] { ASSERT_TRUE((*c)->Write(Bytes(data))); });
    std::string back;
    std::vector<uint8_t> b(65536);
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    while (back.size() < data.size()) {
      auto n = (*c)->Read(b);
      ASSERT_TRUE(n) << n.error().Text() << " after " << back.size();
      back.append(b.begin(), b.begin() + static_cast<long>(*n));
    }
    writer.join();
    // Compared as a bool so that a mismatch does not print two megabytes of random bytes.
    EXPECT_TRUE(back == data);
    EXPECT_FALSE((*c)->Close());
  }
}

TEST_F(KernelPeer, UDPEchoAndPingBothWays) {
  int ufd = servers_.Bind(SOCK_DGRAM, "10.77.0.1", 7001);
  ASSERT_GE(ufd, 0);
  servers_.Serve(ufd, EchoDatagram);
  auto u = net_->Dial("udp", "10.77.0.1:7001");
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_TRUE((*u)->Write(Bytes("datagram")));
  std::vector<uint8_t> b(100);
  (void)(*u)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto n = (*u)->Read(b);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(*n)), "datagram");

  // The kernel answers our ping.
  for (const char* peer : {"10.77.0.1", "fd77::1"}) {
    SCOPED_TRACE(peer);
    bool v6 = A(peer).Is6();
    auto p = net_->DialPingAddr(Addr(), A(peer));
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE((*p)->Write(testpkt::Echo(v6, false, 99, 3, "hi kernel")));
    (void)(*p)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto r = (*p)->ReadFrom(b);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->second.String(), peer);
    // The first 8 bytes are the ICMP header; the text follows.
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + static_cast<long>(r->first)), "hi kernel");
  }

  // Our stack answers the kernel's ping.
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(raw, 0);
  std::vector<uint8_t> req = testpkt::Echo(false, false, 0x4242, 1, "hello stack");
  // The kernel sends a raw ICMPv4 message as given, so the checksum is computed here and stored at
  // bytes 2 and 3. PingConn fills it in by itself.
  uint16_t sum = testpkt::Fold(testpkt::SumWords(req.data(), req.size()));
  testpkt::Put16(req, 2, sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  ASSERT_GT(sendto(raw, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  bool answered = false;
  // Up to 20 polls of 250 ms, about 5 seconds of silence. The raw socket may also deliver other
  // ICMP messages, so the loop goes on until one matches.
  for (int i = 0; i < 20 && !answered; i++) {
    pollfd pf{raw, POLLIN, 0};
    if (poll(&pf, 1, 250) <= 0) continue;
    uint8_t rb[1500];
    ssize_t k = recv(raw, rb, sizeof rb, 0);
    // A raw IPv4 socket delivers the IP header as well. The low four bits of its first byte give
    // the length in 32-bit words: 5 means 20 bytes, so the ICMP type is at rb[20] and the
    // identifier at rb[24] and rb[25].
    size_t hl = static_cast<size_t>(rb[0] & 0xf) * 4;
    answered = k > static_cast<ssize_t>(hl + 8) && rb[hl] == 0 && rb[hl + 4] == 0x42 && rb[hl + 5] == 0x42;
  }
  close(raw);
  EXPECT_TRUE(answered);
}

// A DNS server on 10.77.0.1 (UDP and TCP) whose behaviour the query name
// picks, and a plain one on 10.77.0.3; both count the queries they see.
class DNSPeer : public KernelPeer {
 protected:
  void SetUp() override {
    KernelPeer::SetUp();
    // A skip or failed assertion in the base SetUp only returns from that function, so it has to
    // be checked here before binding.
    if (IsSkipped() || HasFatalFailure()) return;
    int u1 = servers_.Bind(SOCK_DGRAM, "10.77.0.1", 53);
    int t1 = servers_.Bind(SOCK_STREAM, "10.77.0.1", 53);
    int u3 = servers_.Bind(SOCK_DGRAM, "10.77.0.3", 53);
    ASSERT_TRUE(u1 >= 0 && t1 >= 0 && u3 >= 0);
    servers_.Serve(u1, [this](int fd) { udp(fd, true); });
    servers_.Serve(u3, [this](int fd) { udp(fd, false); });
    servers_.Serve(t1, [this](int fd) { tcp(fd); });
  }

  void udp(int fd, bool first) {
    std::vector<uint8_t> q(1500);
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 12) return;
    q.resize(static_cast<size_t>(n));
    std::string name = QName(q);
    {
      // Counted before any reply is sent, so a test that has its answer also sees the count. The
      // lock is needed because three server threads and the test share the map.
      std::lock_guard lk(mu_);
      seen_[std::string(first ? "1/udp/" : "3/udp/") + name]++;
    }
    auto send = [&](const std::vector<uint8_t>& r) {
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    };
    // The second server answers each name in full; the special names below affect only the first
    // one. A name that matches none of them gets no reply there.
    if (!first || name == "echo.test.") return send(DNSReply(q, 0, 0, true));
    if (name == "wrongid.test.") {
      // The mismatched reply goes out first and the right one 20 ms later, so the lookup passes
      // only if it ignores the first and keeps waiting.
      send(DNSReply(q, 0, 0, true, true));
      std::this_thread::sleep_for(20ms);
      return send(DNSReply(q, 0, 0, true));
    }
    if (name == "tc.test." || name == "tctwice.test.") return send(DNSReply(q, 0x0200, 0, false));
    if (name == "nx.test.") return send(DNSReply(q, 0, 3, false));
    if (name == "servfail.test.") return send(DNSReply(q, 0, 2, false));
  }

  // Handles one query per connection. DNS over TCP puts a two-byte big-endian length before each
  // message, and the body may arrive in pieces, so it is read until complete.
  void tcp(int lfd) {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    uint8_t lb[2];
    if (read(c, lb, 2) == 2) {
      std::vector<uint8_t> q(static_cast<size_t>(lb[0] << 8 | lb[1]));
      size_t got = 0;
      while (got < q.size()) {
        ssize_t n = read(c, q.data() + got, q.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      std::string name = QName(q);
      {
        std::lock_guard lk(mu_);
        seen_["1/tcp/" + name]++;
      }
      // tctwice.test stays truncated even over TCP, which leaves the lookup no full answer from
      // this server.
      auto r = DNSReply(q, name == "tctwice.test." ? 0x0200 : 0, 0, name != "tctwice.test.");
      // The A reply for tc.test is 25 bytes of header and question plus a 16-byte record, so its
      // prefix is 0, 41.
      std::vector<uint8_t> framed = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
      framed.insert(framed.end(), r.begin(), r.end());
      (void)!write(c, framed.data(), framed.size());
    }
    close(c);
  }

  int Seen(const std::string& key) {
    std::lock_guard lk(mu_);
    // A key that was never counted is inserted with zero, so asking for it is valid and yields 0.
    return seen_[key];
  }

  std::mutex mu_;
  std::map<std::string, int> seen_;
};

TEST_F(DNSPeer, AnswersInOrderAfterAWrongID) {
  auto r = net_->LookupContextHost(base::Background(), "wrongid.test");
  ASSERT_TRUE(r) << r.error().Text();
  // The stack has IPv6: its addresses come first.
  EXPECT_EQ(*r, (std::vector<std::string>{"fd77::1", "10.77.0.1"}));
  // Zero shows that the lookup waited for the right reply instead of moving to the second server.
  EXPECT_EQ(Seen("3/udp/wrongid.test."), 0);
}

TEST_F(DNSPeer, TruncatedAnswersMoveToTCP) {
  auto r = net_->LookupContextHost(base::Background(), "tc.test");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(Seen("1/tcp/tc.test."), 2);  // A and AAAA

  auto twice = net_->LookupContextHost(base::Background(), "tctwice.test");
  // The first server never answers in full; the second one does.
  ASSERT_TRUE(twice) << twice.error().Text();
  EXPECT_EQ(Seen("1/tcp/tctwice.test."), 2);
  EXPECT_EQ(Seen("3/udp/tctwice.test."), 2);
}

TEST_F(DNSPeer, NameErrorStopsServerFailureMovesOn) {
  auto nx = net_->LookupContextHost(base::Background(), "nx.test");
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().Text(), "lookup nx.test. on 10.77.0.1:53: no such host");
  ASSERT_NE(base::As<DNSError>(nx.error()), nullptr);
  EXPECT_TRUE(base::As<DNSError>(nx.error())->isNotFound);
  // A name error is final, so the second server must not be asked; the server failure below must
  // lead on to it, once for A and once for AAAA.
  EXPECT_EQ(Seen("3/udp/nx.test."), 0);

  auto sf = net_->LookupContextHost(base::Background(), "servfail.test");
  ASSERT_TRUE(sf) << sf.error().Text();
  EXPECT_EQ(Seen("3/udp/servfail.test."), 2);
}

TEST_F(DNSPeer, DialByNameWithFamilyFilter) {
  int lfd = servers_.Bind(SOCK_STREAM, "10.77.0.1", 7002);
  ASSERT_GE(lfd, 0);
  servers_.Serve(lfd, EchoStream);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  // echo.test resolves to both families with the IPv6 address first; tcp4 must drop that one, as
  // the listener is bound only to 10.77.0.1.
  auto c = net_->DialContext(ctx, "tcp4", "echo.test:7002");
  // Cancelled before the connection is used: the context covers only the dial, and the echo below
  // must still work.
  cancel();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().String(), "10.77.0.1:7002");
  ASSERT_TRUE((*c)->Write(Bytes("by name")));
  std::vector<uint8_t> b(16);
  auto n = (*c)->Read(b);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(*n)), "by name");
}

}  // namespace
}  // namespace rodiravo::wg::tun::netstack
