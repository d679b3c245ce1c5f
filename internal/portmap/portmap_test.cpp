/*
 * Tests the port mapper from its parsers and protocol clients up to the whole Run loop, with no
 * router needed. FakeNatPmp answers over a loopback UDP socket, and FakeUPnP records calls in
 * memory. For the loop, Harness fills a Mapper's function fields with fakes and runs Run on its
 * own thread, which parks on its waits until the test fires them or stops it. That thread and the
 * test share the harness's results and records under one mutex. A Run test sets the results,
 * starts, takes a wait with waitNo before firing it, and stops before it compares the recorded
 * calls and changes.
 */
#include "internal/portmap/portmap.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/sockets.hpp"
#include "internal/portmap/portmap_internal.hpp"

namespace rodiravo::portmap {
namespace {

namespace netip = base::netip;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so both helpers are for literals known to parse.
netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }
netip::AddrPort AP(const char* s) { return *netip::ParseAddrPort(s); }

TEST(ProcNetRoute, FirstDefaultRouteWithAGateway) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string lines;
    std::string want;  // address, or the error text
  } cases[] = {
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "192.168.1.1"},
      // A default route without a gateway, a non-default route and a bad field are passed over.
      {"wg0\t00000000\t00000000\t0001\n"
       "eth0\t0000A8C0\t0201A8C0\t0001\n"
       "eth1\t00000000\t01A8C0\t0003\n"
       "eth1\t00000000\tZZ01A8C0\t0003\n"
       "eth1 00000000\n"
       "eth2   00000000   0100000A   0003\n"
       "eth3\t00000000\t0101A8C0\t0003\n",
       "10.0.0.1"},
      {"", "no default IPv4 gateway"},
      {"eth0\t0000A8C0\t0101A8C0\t0001\n", "no default IPv4 gateway"},
  };
  for (const auto& c : cases) {
    std::istringstream in(head + c.lines);
    auto gw = parseProcNetRoute(in);
    EXPECT_EQ(gw ? gw->String() : gw.error().Text(), c.want) << c.lines;
  }
  // The header line is never read as a route.
  std::istringstream only("eth0\t00000000\t0101A8C0\t0003\n");
  EXPECT_FALSE(parseProcNetRoute(only));
}

TEST(UsablePublic, OnlyGlobalPublicAddressesWithAPort) {
  struct Case {
    const char* ap;
    bool want;
  } cases[] = {
      {"203.0.113.7:40000", true},   {"198.51.100.1:1", true},    {"100.128.0.1:5", true},
      {"[2001:db8::1]:5", true},     {"203.0.113.7:0", false},    {"100.64.1.2:5", false},
      {"100.127.255.255:5", false},  {"10.1.2.3:5", false},       {"172.16.0.1:5", false},
      {"192.168.0.1:5", false},      {"0.0.0.0:5", false},        {"127.0.0.1:5", false},
      {"224.0.0.1:5", false},        {"169.254.1.1:5", false},    {"255.255.255.255:5", false},
      {"[fd00::1]:5", false},        {"[fe80::1]:5", false},      {"[::ffff:10.0.0.1]:5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usablePublic(AP(c.ap)), c.want) << c.ap;
  EXPECT_FALSE(usablePublic(netip::AddrPort()));
}

// A NAT-PMP gateway on loopback: answers the n-th request with replies[n]
// (an empty reply: no answer) and keeps what it got.
class FakeNatPmp {
 public:
  // The socket is bound and port_ filled in before the thread starts, so the thread finds a ready
  // socket and the test can read port() without a lock.
  explicit FakeNatPmp(std::vector<std::vector<uint8_t>> replies) : replies_(std::move(replies)) {
    fd_ = base::OpenSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    // The port in the address is still 0, so the system picks a free one, and getsockname below
    // reads back which.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // The short poll lets the loop look at the stop request again and again; a blocking
        // recvfrom could hold up the destructor's join until another datagram came.
        pollfd p{fd_, POLLIN, 0};
        if (base::PollSockets(&p, 1, 20) <= 0) continue;
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const auto n = ::recvfrom(fd_, reinterpret_cast<char*>(buf), sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        std::vector<uint8_t> reply;
        {
          std::lock_guard l(mu_);
          got_.emplace_back(buf, buf + n);
          // The request is stored first, so the count is already 1 for the first one and picks
          // replies_[0]. Requests beyond the script get no answer, just like an empty entry.
          if (got_.size() <= replies_.size()) reply = replies_[got_.size() - 1];
        }
        if (!reply.empty()) {
          ::sendto(fd_, reinterpret_cast<const char*>(reply.data()), static_cast<int>(reply.size()), 0,
                   reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
  }
  // The join must come before the close, or the thread could still poll a closed descriptor, or
  // one reused by another socket.
  ~FakeNatPmp() {
    thread_.request_stop();
    thread_.join();
    base::CloseSocket(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::vector<uint8_t>> got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  base::PollSocket fd_ = base::kNoSocket;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> replies_, got_;
  std::jthread thread_;
};

// Tests alter copies of this one: byte 0 is the version and byte 1 the opcode, which in a reply is
// the request's plus 128. The last four bytes are the external address.
const std::vector<uint8_t> kAddrReply = {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 7};
// Internal 40000, external 40001, lease 40 s.
const std::vector<uint8_t> kMapReply = {0, 129, 0, 0, 0, 0, 0, 9, 0x9c, 0x40, 0x9c, 0x41, 0, 0, 0, 40};

// The scripted mapping reply differs from the request on purpose: 40000 and 7200 s are asked for,
// 40001 and 40 s granted. The grant must therefore come from the reply. In the request 0x9c40 is
// 40000, once for each port, and 0x1c20 is 7200.
TEST(NatPmp, MapsWithTheTwoRequests) {
  FakeNatPmp gw({kAddrReply, kMapReply});
  auto g = natpmpMap(IP("127.0.0.1"), 40000, 7200, gw.port());
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->external, AP("203.0.113.7:40001"));
  EXPECT_EQ(g->lease, 40);
  auto got = gw.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(got[1], (std::vector<uint8_t>{0, 1, 0, 0, 0x9c, 0x40, 0x9c, 0x40, 0, 0, 0x1c, 0x20}));
}

// Each request has two tries. A bad version followed by silence uses both up, so the good replies
// scripted after them are not reached. A 3-byte reply is retried, while one of 10 bytes is taken
// and then found too short for an address.
TEST(NatPmp, BadRepliesAndSilence) {
  const std::vector<uint8_t> none;
  auto wrongOpcode = kAddrReply;
  wrongOpcode[1] = 129;
  auto badVersion = kAddrReply;
  badVersion[0] = 1;
  auto refused = kMapReply;
  // Sets the low byte of the two-byte result code. A refusal must end the try at once: a retry
  // would meet silence here and give the no-answer error instead of code 3.
  refused[3] = 3;
  struct Case {
    std::vector<std::vector<uint8_t>> replies;
    std::string want;
  } cases[] = {
      // A wrong first reply costs one try; the second try's answer is used.
      {{wrongOpcode, kAddrReply, kMapReply}, "203.0.113.7:40001"},
      {{{0, 128, 0}, kAddrReply, kMapReply}, "203.0.113.7:40001"},
      {{badVersion, none, kAddrReply, kMapReply}, "gateway does not answer NAT-PMP"},
      {{none, none}, "gateway does not answer NAT-PMP"},
      {{{0, 128, 0, 0, 0, 0, 0, 9, 203, 0}}, "short NAT-PMP address response"},
      {{kAddrReply, {0, 129, 0, 0, 0, 0, 0, 9, 0x9c, 0x40, 0x9c, 0x41}}, "short NAT-PMP mapping response"},
      {{kAddrReply, refused}, "NAT-PMP result code 3"},
  };
  for (const auto& c : cases) {
    // A new gateway for each case, because the fake picks its reply by the number of requests it
    // has received.
    FakeNatPmp gw(c.replies);
    auto g = natpmpMap(IP("127.0.0.1"), 40000, 7200, gw.port());
    EXPECT_EQ(g ? g->external.String() : g.error().Text(), c.want);
  }
}

// A UPnP service that refuses what it is told to and records every call.
struct FakeUPnP : upnpClient {
  // refuseLease turns down only a nonzero lease, so a second request with lease 0 gets through;
  // refuseAll turns down both.
  bool refuseLease = false, refuseAll = false;
  std::string external = "203.0.113.9";
  std::vector<std::string> calls;
  base::Error AddPortMapping(const base::Context&, const std::string& remote, uint16_t ext, const std::string& proto,
                             uint16_t in, const std::string& client, bool enabled, const std::string& desc,
                             uint32_t lease) override {
    // Recorded before the refusal is decided, so refused requests count as calls too. An empty
    // remote host shows as nothing between "add " and the first bar.
    calls.push_back("add " + remote + "|" + std::to_string(ext) + "|" + proto + "|" + std::to_string(in) + "|" +
                    client + "|" + (enabled ? "on" : "off") + "|" + desc + "|" + std::to_string(lease));
    if (refuseAll || (refuseLease && lease != 0)) return base::Error::New("UPnP AddPortMapping: 725");
    return {};
  }
  base::Error DeletePortMapping(const base::Context&, const std::string& remote, uint16_t ext,
                                const std::string& proto) override {
    calls.push_back("delete " + remote + "|" + std::to_string(ext) + "|" + proto);
    return {};
  }
  base::Result<std::string> GetExternalIPAddress(const base::Context&) override {
    calls.push_back("external");
    return external;
  }
};

TEST(UPnPMap, LeaseZeroRetryAndFailures) {
  const auto local = IP("192.168.7.2");
  FakeUPnP ok;
  auto g = upnpMap(base::Background(), ok, local, 40000, 7200);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->external, AP("203.0.113.9:40000"));
  EXPECT_EQ(g->lease, 7200);
  EXPECT_EQ(ok.calls, (std::vector<std::string>{"add |40000|UDP|40000|192.168.7.2|on|rodiravo|7200", "external"}));

  FakeUPnP permanent;
  permanent.refuseLease = true;
  g = upnpMap(base::Background(), permanent, local, 40000, 7200);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->lease, 0);
  // The three calls are the refused add with 7200, the add with lease 0, and the address query.
  // The grant carries the 0 that was accepted, not the 7200 first asked for.
  EXPECT_EQ(permanent.calls.size(), 3u);
  EXPECT_EQ(permanent.calls[1], "add |40000|UDP|40000|192.168.7.2|on|rodiravo|0");

  // Nothing was mapped, so nothing is deleted (the port may be another host's).
  FakeUPnP refusing;
  refusing.refuseAll = true;
  g = upnpMap(base::Background(), refusing, local, 40000, 7200);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "UPnP AddPortMapping: 725");
  // Both are adds, with lease 7200 and then 0; neither the address query nor a delete follows.
  EXPECT_EQ(refusing.calls.size(), 2u);

  // A mapping whose address cannot be read is not left on the gateway.
  FakeUPnP garbled;
  garbled.external = "not-an-ip";
  g = upnpMap(base::Background(), garbled, local, 40000, 7200);
  ASSERT_FALSE(g);
  EXPECT_EQ(garbled.calls.back(), "delete |40000|UDP");
}

// Drives a Mapper through fakes: every wait is recorded and fired by the test.
class Harness {
 public:
  // The fakes capture this and run on Run's thread once start is called, so each one that touches
  // the harness's fields takes mu. The harness must stay in place while they can be called.
  Harness() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    m.internalPort = 40000;
    m.onChange = [this](const netip::AddrPort& ap) {
      std::lock_guard l(mu);
      changes.push_back(ap);
    };
    m.gateway = [this]() -> base::Result<netip::Addr> {
      std::lock_guard l(mu);
      if (!gw) return base::Error::New("no default IPv4 gateway");
      return IP("192.168.1.1");
    };
    // Run also releases a NAT-PMP mapping through this function, as a call with lease 0, so a
    // release shows up in calls as "natpmp 40000 0".
    m.natpmp = [this](const netip::Addr&, uint16_t port, uint32_t lease) -> base::Result<Grant> {
      std::lock_guard l(mu);
      calls.push_back("natpmp " + std::to_string(port) + " " + std::to_string(lease));
      if (!natpmpResult) return base::Error::New("gateway does not answer NAT-PMP");
      return *natpmpResult;
    };
    m.upnp = [this](const base::Context&, uint16_t port, uint32_t lease) -> base::Result<Mapping> {
      std::lock_guard l(mu);
      calls.push_back("upnp " + std::to_string(port) + " " + std::to_string(lease));
      if (!upnpResult) return base::Error::New("no UPnP internet gateway found");
      // Runs later, when the mapping is undone, and takes mu itself; it must not be called with mu
      // already held.
      return Mapping{*upnpResult, [this] {
                       std::lock_guard l(mu);
                       calls.push_back("upnp release");
                     }};
    };
    // The clock stands still, so the lengths the mapper asks for do not depend on how long a test
    // takes.
    m.now = [] { return std::chrono::system_clock::time_point(); };
    // No real timer runs: the wait lasts until fire cancels its context or Run's own context ends.
    // The ctx and cancel here belong to this one wait and hide the members of the same name.
    // Length and cancel function are added under one lock, so wait n and timer n belong together.
    m.after = [this](std::chrono::nanoseconds d) {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      std::lock_guard l(mu);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      timers.push_back(cancel);
      cv.notify_all();
      return Timer{ctx, cancel};
    };
  }
  // Also covers a test that leaves early on a failed ASSERT. Without the cancel, destroying the
  // jthread would wait for a Run that does not watch the thread's stop token.
  ~Harness() { stop(); }

  void start() {
    task = std::jthread([this] { m.Run(ctx); });
  }
  // Waits for the n-th wait (1-based) and returns its length in seconds.
  int64_t waitNo(size_t n) {
    std::unique_lock l(mu);
    // There is no time limit, so a mapper that never reaches its n-th wait hangs the test. Once
    // this returns, the attempt before that wait has ended, and results set now apply to the next
    // one.
    cv.wait(l, [&] { return waits.size() >= n; });
    return waits[n - 1];
  }
  void fire(size_t n) {
    std::lock_guard l(mu);
    // Numbered from 1 like waitNo; at() throws for a wait not yet recorded, so call waitNo(n)
    // first.
    timers.at(n - 1)();
  }
  // After the join nothing else touches the records, so tests read calls and changes without the
  // lock. A second call, as from the destructor, finds nothing to join, and so does one on a
  // harness that was never started.
  void stop() {
    cancel();
    if (task.joinable()) task.join();
  }

  Mapper m;
  std::mutex mu;
  std::condition_variable cv;
  bool gw = true;
  // Empty means that protocol fails. Once Run is started, change these only under mu.
  std::optional<Grant> natpmpResult, upnpResult;
  std::vector<std::string> calls;
  std::vector<netip::AddrPort> changes;
  std::vector<int64_t> waits;
  std::vector<base::CancelFunc> timers;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread task;

};

// While an exit node is in use the host's default route leads into the
// tunnel: an outside address is reached from the overlay address, the
// gateway from the LAN address. The internal client is the LAN address.
TEST(UPnPInternalClient, TheInterfaceTowardsTheGatewayNotTheTunnel) {
  auto localFor = [](const netip::Addr& dst) -> base::Result<netip::Addr> {
    if (dst == IP("192.168.1.1")) return IP("192.168.1.20");
    if (dst == IP("192.0.2.1")) return IP("100.64.0.2");  // through the tunnel
    return base::Error::New("network is unreachable");
  };
  auto gw = [](const char* a) {
    return [a]() -> base::Result<netip::Addr> {
      if (!a) return base::Error::New("no default IPv4 gateway");
      return IP(a);
    };
  };
  // The second row has no gateway to fall back on, so its answer can only come from the LAN
  // address, turned from its mapped form into plain IPv4. An empty, unspecified or unreadable LAN
  // address moves on to the gateway.
  struct Case {
    const char* lan;  // as the gateway was reached
    const char* gateway;
    const char* want;  // address or error
  } cases[] = {
      {"192.168.1.20", "192.168.1.1", "192.168.1.20"},
      {"::ffff:192.168.1.20", nullptr, "192.168.1.20"},
      {"", "192.168.1.1", "192.168.1.20"},
      {"0.0.0.0", "192.168.1.1", "192.168.1.20"},
      {"garbage", "192.168.1.1", "192.168.1.20"},
      {"", "10.9.9.9", "100.64.0.2"},  // no route to that gateway: as before
      {"", nullptr, "100.64.0.2"},
  };
  for (const auto& c : cases) {
    auto a = upnpInternalClient(c.lan, gw(c.gateway), localFor);
    EXPECT_EQ(a ? a->String() : a.error().Text(), c.want) << c.lan << " / " << (c.gateway ? c.gateway : "none");
  }
}

TEST(MapperRun, BackOffRenewalAndLoss) {
  Harness h;
  base::LogCapture log;
  h.start();
  // Failures: 60, 120, 240, 480, 960, then 1800 s.
  const int64_t backoff[] = {60, 120, 240, 480, 960, 1800, 1800};
  size_t n = 0;
  for (int64_t want : backoff) {
    EXPECT_EQ(h.waitNo(++n), want);
    // The last wait stays pending, so the success below is in place before the next attempt
    // begins. The delay doubles up to 960 s; the next doubling would give 1920 and is held at
    // 1800.
    if (n < std::size(backoff)) h.fire(n);
  }
  // A success: renewed at half the lease; the same answer again reports nothing.
  {
    std::lock_guard l(h.mu);
    h.upnpResult = Grant{AP("203.0.113.9:40000"), 7200};
  }
  h.fire(n);
  EXPECT_EQ(h.waitNo(++n), 3600);
  h.fire(n);
  EXPECT_EQ(h.waitNo(++n), 3600);
  // Lost again: reported once, and the back-off starts at 60 s.
  {
    std::lock_guard l(h.mu);
    h.upnpResult.reset();
    h.gw = false;
  }
  h.fire(n);
  EXPECT_EQ(h.waitNo(++n), 60);
  h.fire(n);
  EXPECT_EQ(h.waitNo(++n), 120);
  h.stop();
  // Two changes in all: the renewal repeated a known address, and the stop came after the loss had
  // already been reported, so neither adds an entry.
  EXPECT_EQ(h.changes, (std::vector<netip::AddrPort>{AP("203.0.113.9:40000"), netip::AddrPort()}));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Router port mapping: 203.0.113.9:40000 -> UDP 40000"});
}

// Renewal comes at half the lease but not before 30 s: 100 gives 50, while 40 would give 20 and is
// raised to 30. A lease of 0 or less has no half to use and is renewed after 1800 s. The odd 61
// gives 30 in whole seconds.
TEST(MapperRun, LeaseLengthsSetTheRenewal) {
  struct Case {
    int64_t lease;
    int64_t want;
  } cases[] = {{7200, 3600}, {40, 30}, {0, 1800}, {-5, 1800}, {61, 30}, {100, 50}};
  for (const auto& c : cases) {
    Harness h;
      h.upnpResult = Grant{AP("203.0.113.9:40000"), c.lease};
    h.start();
    EXPECT_EQ(h.waitNo(1), c.want) << c.lease;
  }
}

TEST(MapperRun, StopReleasesAndReportsTheLoss) {
  Harness h;
  h.natpmpResult = Grant{AP("198.51.100.4:40002"), 40};
  h.start();
  EXPECT_EQ(h.waitNo(1), 30);
  h.stop();
  // The release names the internal port 40000, not the granted external port 40002.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"natpmp 40000 7200", "natpmp 40000 0"}));
  EXPECT_EQ(h.changes, (std::vector<netip::AddrPort>{AP("198.51.100.4:40002"), netip::AddrPort()}));

  // A UPnP mapping is deleted through its own release.
  Harness u;
  u.upnpResult = Grant{AP("203.0.113.9:40000"), 7200};
  u.start();
  u.waitNo(1);
  u.stop();
  EXPECT_EQ(u.calls, (std::vector<std::string>{"natpmp 40000 7200", "upnp 40000 7200", "upnp release"}));

  // An abandoned mapper (its owner stopped waiting; a newer one may hold the
  // port now) leaves the gateway's mapping alone, and still reports the loss.
  Harness late;
  late.upnpResult = Grant{AP("203.0.113.9:40000"), 7200};
  late.start();
  late.waitNo(1);
  // Must be set before the stop, since Run decides about the release as it ends.
  late.m.abandoned->store(true);
  late.stop();
  EXPECT_EQ(late.calls, (std::vector<std::string>{"natpmp 40000 7200", "upnp 40000 7200"}));
  EXPECT_EQ(late.changes, (std::vector<netip::AddrPort>{AP("203.0.113.9:40000"), netip::AddrPort()}));
}

// mapOnce is called directly on the test's thread and Run is never started, so the records need no
// lock here.
TEST(MapOnce, NatPmpFirstThenUPnPAndNoPrivateAddress) {
  {
    Harness h;  // NAT-PMP maps: no UPnP request
    h.natpmpResult = Grant{AP("198.51.100.4:40000"), 7200};
    auto m = h.m.mapOnce(base::Background());
    ASSERT_TRUE(m);
    EXPECT_EQ(h.calls, std::vector<std::string>{"natpmp 40000 7200"});
  }
  {
    Harness h;  // no gateway: straight to UPnP
    h.gw = false;
    h.upnpResult = Grant{AP("203.0.113.9:40000"), 7200};
    ASSERT_TRUE(h.m.mapOnce(base::Background()));
    EXPECT_EQ(h.calls, std::vector<std::string>{"upnp 40000 7200"});
  }
  for (const char* ext : {"100.64.1.2:40000", "10.1.2.3:40000", "192.168.0.1:40000"}) {
    Harness h;
    // An unusable NAT-PMP mapping is left to expire; UPnP's is deleted at once.
    h.natpmpResult = Grant{AP(ext), 7200};
    // Both protocols give the same unusable address, so only the call list shows that UPnP was
    // still tried after NAT-PMP's answer was turned down.
    h.upnpResult = Grant{AP(ext), 7200};
    auto m = h.m.mapOnce(base::Background());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "router's external address is not public (CGNAT)");
    EXPECT_EQ(h.calls, (std::vector<std::string>{"natpmp 40000 7200", "upnp 40000 7200", "upnp release"})) << ext;
  }
  // With nothing left to try, the error is the one from UPnP, not the earlier failure to find a
  // gateway.
  Harness none;
  none.gw = false;
  auto m = none.m.mapOnce(base::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "no UPnP internet gateway found");
}

}  // namespace
}  // namespace rodiravo::portmap
