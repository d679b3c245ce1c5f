/*
 * Runs the hub bind on loopback with a certificate issued for the test and drives it from the
 * member's side. One test links a fallback bind to it and passes datagrams both ways; the other
 * writes raw bytes on its own TLS connections to check that a faulty one is closed without
 * disturbing a healthy one. The certificate authority lives for the whole suite, while each test
 * gets a freshly opened hub. Incoming datagrams are taken from the hub's last receive function,
 * which blocks until one arrives.
 */
#include "tools/testhub/tls_hub_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/base/log.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
namespace wc = wg::conn;

base::netip::AddrPort ap(std::string_view s) { return *base::netip::ParseAddrPort(s); }

// A UDP bind that never receives and drops what it is given: the tests
// here are about the TCP side.
class quietUDP : public wc::Bind {
 public:
  int BatchSize() override { return 1; }
  base::Error Close() override {
    std::lock_guard l(mu_);
    open_ = false;
    cv_.notify_all();
    return {};
  }
  base::Result<wc::OpenResult> Open(uint16_t port) override {
    std::lock_guard l(mu_);
    open_ = true;
    wc::ReceiveFunc f;
    f.name = "v4";
    // Blocks until Close, the way a socket read without traffic would, and then reports the closed
    // bind. Returning at once would make a reader loop spin.
    f.fn = [this](std::span<std::span<uint8_t>>, std::span<int>, std::span<wc::EndpointPtr>) -> base::Result<int> {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !open_; });
      return wc::ErrNetClosed();
    };
    return wc::OpenResult{{f}, port};
  }
  base::Result<wc::EndpointPtr> ParseEndpoint(std::string_view s) override {
    auto a = base::netip::ParseAddrPort(s);
    if (!a) return a.error();
    return wc::EndpointPtr(std::make_shared<wc::StdNetEndpoint>(*a));
  }
  base::Error Send(std::span<const std::span<const uint8_t>>, const wc::EndpointPtr&) override { return {}; }
  base::Error SetMark(uint32_t) override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct got {
  std::vector<uint8_t> data;
  wc::EndpointPtr from;
};

// Takes one datagram in a batch of one. The buffer of 70000 bytes exceeds 65535, the largest
// length a two-byte frame header can give, and is cut to the size received. On an error the result
// is empty, with a null endpoint.
got receive(const wc::ReceiveFunc& f) {
  std::vector<uint8_t> buf(70000);
  std::span<uint8_t> views[1] = {buf};
  int sizes[1] = {0};
  wc::EndpointPtr eps[1];
  auto n = f.fn(views, sizes, eps);
  if (!n) return {};
  buf.resize(static_cast<size_t>(sizes[0]));
  return {std::move(buf), eps[0]};
}

// n must be at least 4, since the type and three zero bytes are written over the fill.
std::vector<uint8_t> datagram(uint8_t type, size_t n) {
  std::vector<uint8_t> d(n, 0x5a);
  d[0] = type;
  d[1] = d[2] = d[3] = 0;
  return d;
}

class TLSHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("rdv-tlshub-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ca_ = new wc::testing::TestAuthority(dir_.string(), "hub-ca");
    files_ = ca_->Issue("hub", {"hub.test"}, {"127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete ca_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    TLSHubOptions o;
    // Port 0 lets the system choose a free port, which ListenAddr then tells. The short limits
    // below keep the stalling cases quick.
    o.listen = ap("127.0.0.1:0");
    o.certFile = files_.cert;
    o.keyFile = files_.key;
    o.handshakeLimit = 300ms;
    o.readLimit = 1s;
    hub = std::make_unique<TLSHubBind>(std::make_shared<quietUDP>(), o);
    opened = *hub->Open(0);
    port = hub->ListenAddr().Port();
  }
  // A member's raw link: TLS verified for hub.test, nothing sent yet.
  wc::StreamPtr dial() {
    auto s = wc::DialTLS(base::Background(), "127.0.0.1:" + std::to_string(port), "hub.test",
                         wc::TLSClientConfig{ca_->CAFile(), 20s}, 5s);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  const wc::ReceiveFunc& tcpFn() { return opened.fns.back(); }

  static inline std::filesystem::path dir_;
  static inline wc::testing::TestAuthority* ca_ = nullptr;
  static inline wc::testing::TestAuthority::Files files_;
  base::LogCapture logs;
  std::unique_ptr<TLSHubBind> hub;
  wc::OpenResult opened;
  uint16_t port = 0;
};

// A member's fallback bind against the hub bind: datagrams both ways over
// one verified connection, answered on the connection they came from.
TEST_F(TLSHubTest, MemberFallbackLinkEndToEnd) {
  ASSERT_EQ(opened.fns.size(), 2u);
  EXPECT_EQ(opened.fns[1].name, "tcp");
  base::FakeClock clock;
  wc::FallbackOptions o;
  o.clock = &clock;
  auto tls = wc::NewTLSHubDialer(wc::TLSClientConfig{ca_->CAFile(), 20s}, 5s);
  o.dialer = [&, tls](const base::Context& ctx, const std::string& target, const std::string& name) {
    // The bind asks for the hub's address with the member link port, but this hub listens
    // elsewhere, so the dialer checks the target and then connects to the real port.
    EXPECT_EQ(target, "127.0.0.1:8291");
    return tls(ctx, "127.0.0.1:" + std::to_string(port), name);
  };
  auto member = wc::NewFallbackBind(std::make_shared<quietUDP>(), o);
  member->SetHub(ap("127.0.0.1:51820"), "hub.test");
  auto mfns = *member->Open(0);
  auto hubEP = *member->ParseEndpoint("127.0.0.1:51820");
  auto sendOne = [&](const std::vector<uint8_t>& d) {
    std::span<const uint8_t> one[1] = {d};
    return member->Send(one, hubEP);
  };
  ASSERT_FALSE(sendOne(datagram(1, 148)));
  // quietUDP drops both datagrams, so the member gets no answer over UDP for 17 s of fake time,
  // which makes it open the TCP link.
  clock.Advance(17s);
  ASSERT_FALSE(sendOne(datagram(1, 148)));
  for (int i = 0; i < 500 && hub->Links() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hub->Links(), 1u);
  // The hub counts the link once it has read the preface, which can be before the member has
  // switched over. A datagram sent too early could still go to UDP and be lost.
  for (int i = 0; i < 500 && !logs.Contains("Hub link now runs"); ++i) std::this_thread::sleep_for(10ms);

  ASSERT_FALSE(sendOne(datagram(4, 1200)));
  got up = receive(tcpFn());
  EXPECT_EQ(up.data, datagram(4, 1200));
  ASSERT_TRUE(dynamic_cast<MemberLinkEndpoint*>(up.from.get()));
  EXPECT_EQ(up.from->DstIP().String(), "127.0.0.1");

  const auto down = datagram(2, 92);
  std::span<const uint8_t> one[1] = {down};
  ASSERT_FALSE(hub->Send(one, up.from));
  got back = receive(mfns.fns.back());
  EXPECT_EQ(back.data, down);
  EXPECT_EQ(back.from->DstToString(), "127.0.0.1:51820");

  // Too large for a frame: refused, and that connection is closed.
  const std::vector<uint8_t> big(65536, 4);
  std::span<const uint8_t> bigOne[1] = {big};
  EXPECT_TRUE(base::Is(hub->Send(bigOne, up.from), wc::ErrPacketTooLarge()));
  // Links falls only when the serving thread has noticed the closed stream and erased the member,
  // hence the poll. up.from is still held afterwards, but its id finds nothing, so the next Send
  // fails.
  for (int i = 0; i < 500 && hub->Links() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub->Links(), 0u);
  EXPECT_TRUE(base::Is(hub->Send(one, up.from), wc::ErrNetClosed()));
  (void)member->Close();
}

TEST_F(TLSHubTest, BadInputClosesOnlyThatConnection) {
  wc::StreamPtr good = dial();
  ASSERT_TRUE(good);
  ASSERT_FALSE(good->Write(wc::kHubLinkPreface));
  wc::TCPLink goodLink("good", good);
  uint8_t n = 0;
  // The good member keeps talking while the hub deals with a bad one; every
  // datagram the hub delivers must be the good member's, whole and in order.
  auto talk = [&] {
    const std::vector<uint8_t> d = {4, 0, 0, 0, ++n};
    ASSERT_FALSE(goodLink.Write(d, 5s));
    EXPECT_EQ(receive(tcpFn()).data, d);
  };
  auto closedByHub = [&](wc::Stream& bad) {
    uint8_t b[64];
    for (int i = 0; i < 50; ++i) {
      // Short reads with talk in between keep the good link within its 1 s read limit while the
      // hub waits out the bad one. 50 rounds of 100 ms give about 5 s, and a timeout is not yet a
      // close.
      bad.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
      auto r = bad.Read(b);
      if (!r && !base::Is(r.error(), wc::ErrTimeout())) return true;
      talk();
    }
    return false;
  };

  struct tc {
    const char* name;
    std::vector<uint8_t> bytes;
    bool end;  // the member ends its stream after the bytes
  };
  // The bytes 0, 10 after the preface announce a frame of ten bytes, of which just 4 and 0 follow.
  // Among the stalling cases, the one without a preface runs into the 300 ms handshake limit,
  // those past it into the 1 s read limit.
  const tc cases[] = {
      {"wrong preface", {'W', 'G', 'T', '2', 0, 1, 4}, false},
      {"no preface in time", {}, false},
      {"short preface then end", {'W', 'G'}, true},
      {"stream ends inside a frame", {'W', 'G', 'T', '1', 0, 10, 4, 0}, true},
      {"stalls inside a frame", {'W', 'G', 'T', '1', 0, 10, 4, 0}, false},
      {"stalls after the preface", {'W', 'G', 'T', '1'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wc::StreamPtr bad = dial();
    ASSERT_TRUE(bad);
    if (!c.bytes.empty()) {
      ASSERT_FALSE(bad->Write(c.bytes));
    }
    talk();
    if (c.end) {
      bad->Close();
      for (int i = 0; i < 20; ++i) talk();
    } else {
      EXPECT_TRUE(closedByHub(*bad));
    }
  }
  talk();
  EXPECT_EQ(hub->Links(), 1u);
}

}  // namespace
}  // namespace rodiravo::tools::testhub
