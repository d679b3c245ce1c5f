// The fallback bind under concurrent use over real TLS on loopback: many
// senders on one link with the reader running, and sends racing Close,
// Open, SetHub and the switch back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/log.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/tcp_bind.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"

namespace rodiravo::wg::conn {
namespace {

using namespace std::chrono_literals;

// UDP side: sends vanish; the test injects handshake responses "from the
// hub" to drive the switch back.
class injectUDP : public Bind {
 public:
  int BatchSize() override { return 1; }
  base::Error Close() override {
    std::lock_guard l(mu_);
    // Every receive function holds the generation it was opened in, so moving the number on ends
    // those of earlier opens.
    ++gen_;
    cv_.notify_all();
    return {};
  }
  base::Result<OpenResult> Open(uint16_t) override {
    std::lock_guard l(mu_);
    const uint64_t gen = ++gen_;
    ReceiveFunc f;
    f.name = "v4";
    // Waits for an injected response or the end of its generation. pending_ is a count that
    // neither Close nor Open resets, so a response injected while nobody waits is handed out by a
    // later call.
    f.fn = [this, gen](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                       std::span<EndpointPtr> eps) -> base::Result<int> {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return gen_ != gen || pending_ > 0; });
      // Checked before pending_ is touched: a function of an old generation fails without using up
      // a response meant for its successor.
      if (gen_ != gen) return ErrNetClosed();
      --pending_;
      // Just the message type, 2 in little-endian, with no index behind it. What ties it to the
      // hub is the source address below, the one newBind sets.
      const uint8_t resp[4] = {2, 0, 0, 0};
      std::copy(resp, resp + 4, bufs[0].begin());
      sizes[0] = 4;
      eps[0] = std::make_shared<StdNetEndpoint>(*base::netip::ParseAddrPort("127.0.0.1:51820"));
      return 1;
    };
    // Exactly one function, whatever port was asked for. The tests rely on this: index 0 receives
    // from UDP, index 1 from the link.
    return OpenResult{{f}, 51820};
  }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override {
    auto a = base::netip::ParseAddrPort(s);
    if (!a) return a.error();
    return EndpointPtr(std::make_shared<StdNetEndpoint>(*a));
  }
  // Reporting success while dropping the data makes the hub look silent rather than the socket
  // broken.
  base::Error Send(std::span<const std::span<const uint8_t>>, const EndpointPtr&) override { return {}; }
  base::Error SetMark(uint32_t) override { return {}; }
  void InjectResponse() {
    std::lock_guard l(mu_);
    ++pending_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  int pending_ = 0;
};

// Every transport frame: byte 4 names the sender, bytes 5-8 its sequence
// number (in order per sender and connection, drops allowed), the rest
// repeats the sender's byte. Handshakes carry no pattern.
testing::EchoHub::Check frameCheck() {
  // Held by pointer because the lambda's call operator is const and connections served on
  // different threads share the state, which the mutex guards.
  auto next = std::make_shared<std::map<std::pair<std::thread::id, uint8_t>, uint32_t>>();
  auto mu = std::make_shared<std::mutex>();
  return [next, mu](const std::vector<uint8_t>& b) {
    if (WGMessageType(b) != 4) return true;
    if (b.size() < 9) return false;
    // Little-endian: bytes 44, 1, 0, 0 give 44 + 256 = 300. The top byte is cast first, since
    // shifting 128 or more by 24 would not fit an int.
    const uint32_t seq = b[5] | b[6] << 8 | b[7] << 16 | static_cast<uint32_t>(b[8]) << 24;
    std::lock_guard l(*mu);
    auto& n = (*next)[{std::this_thread::get_id(), b[4]}];  // one serving thread per connection
    // n is the lowest number still acceptable. After 5 it is 6, so 8 passes (6 and 7 were dropped)
    // while a second 5 fails.
    const bool inOrder = seq >= n;
    n = seq + 1;
    // A byte from another sender's frame here would mean that frames were mixed on the stream.
    for (size_t i = 9; i < b.size(); ++i) {
      if (b[i] != b[4]) return false;
    }
    return inOrder;
  };
}

// The authority and the hub's certificate are made once for the suite; the log capture and the UDP
// side are new for each test.
class FallbackConcurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("rdv-tcpbind-conc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ca_ = new testing::TestAuthority(dir_.string(), "conc-ca");
    files_ = ca_->Issue("hub", {"hub.test"}, {});
  }
  static void TearDownTestSuite() {
    delete ca_;
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<FallbackBind> newBind(uint16_t port, base::Clock* clock) {
    FallbackOptions o;
    o.clock = clock;
    auto tls = NewTLSHubDialer(TLSClientConfig{ca_->CAFile(), kLinkKeepAlive}, 5s);
    // Ignores the target the bind asks for and dials the echo hub's own port, but passes the name
    // on, so the certificate is still verified for hub.test.
    o.dialer = [tls, port](const base::Context& ctx, const std::string&, const std::string& name) {
      return tls(ctx, "127.0.0.1:" + std::to_string(port), name);
    };
    auto b = NewFallbackBind(udp, o);
    b->SetHub(*base::netip::ParseAddrPort("127.0.0.1:51820"), "hub.test");
    return b;
  }
  static std::vector<uint8_t> datagram(uint8_t sender, uint32_t seq, size_t n) {
    // At least 9 bytes, to hold the type, sender and sequence number. Filling with the sender's
    // byte first leaves the pattern frameCheck expects after them.
    std::vector<uint8_t> d(std::max<size_t>(n, 9), sender);
    d[0] = 4, d[1] = d[2] = d[3] = 0;
    d[4] = sender;
    for (int i = 0; i < 4; ++i) d[5 + i] = static_cast<uint8_t>(seq >> (8 * i));
    return d;
  }

  static inline std::filesystem::path dir_;
  static inline testing::TestAuthority* ca_ = nullptr;
  static inline testing::TestAuthority::Files files_;
  base::LogCapture logs;
  std::shared_ptr<injectUDP> udp = std::make_shared<injectUDP>();
};

TEST_F(FallbackConcurrency, SendersShareOneLinkWhileItReads) {
  testing::EchoHub hub(files_, 0, frameCheck());
  base::FakeClock clock;
  auto b = newBind(hub.Port(), &clock);
  auto opened = *b->Open(0);
  auto ep = *b->ParseEndpoint("127.0.0.1:51820");
  auto sendOne = [&](const std::vector<uint8_t>& d) {
    std::span<const uint8_t> one[1] = {d};
    return b->Send(one, ep);
  };
  const uint8_t init[4] = {1, 0, 0, 0};
  // An unanswered initiation starts the silence that the fake clock then stretches to 17 s, just
  // over the 16 s of kUDPSilence.
  ASSERT_FALSE(sendOne({init, init + 4}));
  clock.Advance(17s);
  // Sender 0 is none of the senders below, so this number does not disturb their sequences.
  ASSERT_FALSE(sendOne(datagram(0, 0, 9)));
  // The dial runs on a task of its own in real time. Sending before the link is up would lose
  // frames to UDP and spoil the exact counts below.
  ASSERT_TRUE(base::testing::Eventually([&] { return logs.Contains("Hub link now runs"); }));

  constexpr int kSenders = 4, kEach = 300;
  std::atomic<int> echoed{0};
  // Drains the echoes while the senders run: the receive queue holds 256 datagrams, far fewer than
  // the 1,200 expected. Ends when Close makes the receive function fail.
  std::jthread reader([&] {
    std::vector<uint8_t> buf(70000);
    std::span<uint8_t> views[1] = {buf};
    int sizes[1];
    EndpointPtr eps[1];
    while (opened.fns.back().fn(views, sizes, eps)) ++echoed;
  });
  {
    // The inner scope joins all senders before anything is counted.
    std::vector<std::jthread> senders;
    for (int s = 1; s <= kSenders; ++s) {
      senders.emplace_back([&, s] {
        // Sizes run from 9 to under 3,009 bytes: i = 81 gives 3,006, i = 82 wraps to 43. All stay
        // below kLinkInlineWrite.
        for (uint32_t i = 0; i < kEach; ++i) (void)sendOne(datagram(static_cast<uint8_t>(s), i, 9 + (i * 37) % 3000));
      });
    }
  }
  // Counting bad frames too ends the wait even when some fail the check; the next lines then tell
  // which.
  EXPECT_TRUE(base::testing::Eventually([&] { return hub.Frames() + hub.Bad() >= kSenders * kEach; }));
  EXPECT_EQ(hub.Bad(), 0);
  EXPECT_EQ(hub.Frames(), kSenders * kEach);
  EXPECT_TRUE(base::testing::Eventually([&] { return echoed.load() >= kSenders * kEach; }));
  // The wait above accepts more than the expected number, so this is what catches a duplicated
  // echo.
  EXPECT_EQ(echoed.load(), kSenders * kEach);
  (void)b->Close();
}

TEST_F(FallbackConcurrency, SendsRaceCloseOpenSetHubAndTheSwitchBack) {
  testing::EchoHub hub(files_, 0, frameCheck());
  base::FakeClock clock;
  auto b = newBind(hub.Port(), &clock);
  auto opened = *b->Open(0);
  auto ep = *b->ParseEndpoint("127.0.0.1:51820");
  std::atomic<bool> stop{false};
  std::mutex openedMu;
  auto receiveLoop = [&](size_t fn) {
    std::vector<uint8_t> buf(70000);
    std::span<uint8_t> views[1] = {buf};
    int sizes[1];
    EndpointPtr eps[1];
    while (!stop.load()) {
      ReceiveFunc f;
      {
        std::lock_guard l(openedMu);
        // Copied under the lock and called without it: the call may block, and the main loop needs
        // the lock to replace the functions.
        f = opened.fns.at(fn);
      }
      // Fails while the bind is closed; the pause lasts until the next pass picks up the reopened
      // functions.
      if (!f.fn(views, sizes, eps)) std::this_thread::sleep_for(1ms);
    }
  };
  std::vector<std::jthread> tasks;
  tasks.emplace_back(receiveLoop, 0);
  tasks.emplace_back(receiveLoop, 1);
  for (uint8_t s = 1; s <= 3; ++s) {
    tasks.emplace_back([&, s] {
      const uint8_t init[4] = {1, 0, 0, 0};
      for (uint32_t i = 0; !stop.load(); ++i) {
        // Every fifth send is an initiation, so the silence can begin again after each reset. The
        // sequence skips those numbers (4, then 6), which frameCheck allows.
        auto d = i % 5 == 0 ? std::vector<uint8_t>(init, init + 4) : datagram(s, i, 100);
        std::span<const uint8_t> one[1] = {d};
        (void)b->Send(one, ep);
        std::this_thread::yield();  // on one core the others run only once a sender gives way
      }
    });
  }
  // At least 1.5 s, and on until links came up and went back to UDP.
  const auto start = std::chrono::steady_clock::now();
  // Measured on the real clock, because the fake one jumps 9 s each round.
  auto busy = [&] {
    const auto t = std::chrono::steady_clock::now() - start;
    if (t > 120s) return false;  // a loaded machine under a sanitizer took more than 20 s
    return t < 1500ms || !logs.Contains("[WG] Hub link now runs over TCP") ||
           !logs.Contains("[WG] UDP to the hub answers again");
  };
  for (int round = 0; busy(); ++round) {
    clock.Advance(9s);  // two rounds without a reset pass the 16 s
    std::this_thread::sleep_for(30ms);
    switch (round % 4) {
      case 0: udp->InjectResponse(); break;
      // The hub moves to port 51821 in rounds 1, 9 and so on, and back in rounds 5, 13. In
      // between, the senders' endpoint is not the hub's.
      case 1: b->SetHub(*base::netip::ParseAddrPort(round % 8 == 1 ? "127.0.0.1:51821" : "127.0.0.1:51820"), "hub.test"); break;
      case 2: {
        (void)b->Close();
        std::lock_guard l(openedMu);
        // Swapped under the lock, so a receive loop copies either the old function, which fails,
        // or the new one.
        opened = *b->Open(0);
        break;
      }
      default: break;
    }
  }
  // Set before Close, so that receive loops released by it see the flag and leave instead of
  // retrying.
  stop.store(true);
  (void)b->Close();
  udp->InjectResponse();
  // Joins senders and receivers, so the checks below see final values and nobody uses the bind
  // when it is reset.
  tasks.clear();
  EXPECT_EQ(hub.Bad(), 0);
  EXPECT_TRUE(logs.Contains("[WG] Hub link now runs over TCP"));
  EXPECT_TRUE(logs.Contains("[WG] UDP to the hub answers again"));
  b.reset();  // joins the bind's own tasks
}

}  // namespace
}  // namespace rodiravo::wg::conn
