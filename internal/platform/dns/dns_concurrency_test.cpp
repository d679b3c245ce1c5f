// The resolver probes run at once, one task per server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/sockets.hpp"
#include "internal/platform/dns/dns.hpp"

namespace rodiravo::platform::dns {
namespace {

using Strings = std::vector<std::string>;

TEST(Bootstrap, ProbesEachServerAndKeepsTheReachableInOrder) {
  Strings probed;
  std::mutex mu;
  Hooks h;
  h.lookupWithServer = [&](const base::Context& ctx, const std::string& server,
                                const std::string& host) -> base::Result<Strings> {
    EXPECT_EQ(host, "hub.test");
    EXPECT_TRUE(ctx.Deadline().has_value());
    {
      std::lock_guard l(mu);
      probed.push_back(server);
    }
    if (server == "10.0.0.2") return base::Error::New("i/o timeout");
    return Strings{"192.0.2.7"};
  };
  auto old = SetHooks(h);
  auto got = probeResolverServers(base::Background(), {" 10.0.0.3", "bogus", "10.0.0.2", "fd00::53"}, "hub.test");
  EXPECT_EQ(got, (Strings{"10.0.0.3", "fd00::53"}));
  EXPECT_EQ(probed.size(), 3u);
  SetHooks(old);
}

// A resolver on loopback whose UDP answers are all truncated (an answer too
// large for a datagram), with what its TCP side does for each case.
struct dnsTcpResolver {
  enum class Tcp { answers, closesEarly, none };
  explicit dnsTcpResolver(Tcp mode) : mode_(mode) {
    // The kernel's free UDP port may be taken for TCP by another program
    // running beside us: try again with another until both are ours.
    for (int tries = 0; tries < 100; ++tries) {
      udp_ = base::OpenSocket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t l = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &l);
      port = ntohs(a.sin_port);
      if (mode_ == Tcp::none) break;
      tcp_ = base::OpenSocket(AF_INET, SOCK_STREAM, 0);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        EXPECT_EQ(::listen(tcp_, 4), 0);
        break;
      }
      base::CloseSocket(tcp_);
      base::CloseSocket(udp_);
      tcp_ = base::kNoSocket;
    }
    EXPECT_TRUE(mode_ == Tcp::none || tcp_ != base::kNoSocket) << "no port free for both UDP and TCP";
    task_ = std::thread([this] { serve(); });
  }
  ~dnsTcpResolver() {
    stop_ = true;
    task_.join();
    base::CloseSocket(udp_);
    if (tcp_ != base::kNoSocket) base::CloseSocket(tcp_);
  }
  // The reply to query q: the question echoed; an A record for A queries
  // when full, no records and the TC bit when not.
  static std::vector<uint8_t> reply(const std::vector<uint8_t>& q, bool full) {
    std::vector<uint8_t> r(q);
    r[2] = static_cast<uint8_t>(0x81 | (full ? 0 : 0x02));
    r[3] = 0x80;
    const bool isA = q[q.size() - 3] == 1;
    if (full && isA) {
      r[7] = 1;
      r.insert(r.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7});
    }
    return r;
  }
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (base::PollSockets(p, tcp_ != base::kNoSocket ? 2 : 1, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        std::vector<uint8_t> q(512);
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const auto n = ::recvfrom(udp_, reinterpret_cast<char*>(q.data()), static_cast<int>(q.size()), 0,
                                  reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 12) continue;
        q.resize(static_cast<size_t>(n));
        ++udpQueries;
        auto r = reply(q, false);
        ::sendto(udp_, reinterpret_cast<const char*>(r.data()), static_cast<int>(r.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), fl);
      }
      if (tcp_ != base::kNoSocket && (p[1].revents & POLLIN)) {
        const base::PollSocket c = ::accept(tcp_, nullptr, nullptr);
        if (c == base::kNoSocket) continue;
        ++tcpQueries;
        uint8_t hdr[2];
        std::vector<uint8_t> q;
        if (::recv(c, reinterpret_cast<char*>(hdr), 2, MSG_WAITALL) == 2) {
          q.resize(static_cast<size_t>(hdr[0] << 8 | hdr[1]));
          const int want = static_cast<int>(q.size());
          if (::recv(c, reinterpret_cast<char*>(q.data()), want, MSG_WAITALL) != want) q.clear();
        }
        if (q.size() >= 12 && mode_ == Tcp::answers) {
          auto r = reply(q, true);
          // Length and message in two writes, as a stream may deliver them.
          const uint8_t len[2] = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
          ::send(c, reinterpret_cast<const char*>(len), 1, base::kSendNoSignal);
          ::send(c, reinterpret_cast<const char*>(len + 1), 1, base::kSendNoSignal);
          ::send(c, reinterpret_cast<const char*>(r.data()), static_cast<int>(r.size()), base::kSendNoSignal);
        } else if (q.size() >= 12) {
          const uint8_t len[2] = {0, 40};  // promises more than it sends
          ::send(c, reinterpret_cast<const char*>(len), 2, base::kSendNoSignal);
        }
        base::CloseSocket(c);
      }
    }
  }
  uint16_t port = 0;
  std::atomic<int> udpQueries{0}, tcpQueries{0};

 private:
  Tcp mode_;
  base::PollSocket udp_ = base::kNoSocket, tcp_ = base::kNoSocket;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// A truncated UDP answer is asked again over TCP; a TCP side that fails is
// an error that says so, never a hang or an empty success.
TEST(StubResolver, TruncatedAnswersAreRetriedOverTCP) {
  struct Case {
    dnsTcpResolver::Tcp mode;
    std::string want;  // the addresses, or the start of the error
  } cases[] = {
      {dnsTcpResolver::Tcp::answers, "192.0.2.7"},
      {dnsTcpResolver::Tcp::closesEarly, "lookup hub.test on 127.0.0.1:%d: read tcp 127.0.0.1:%d: EOF"},
      {dnsTcpResolver::Tcp::none, "lookup hub.test on 127.0.0.1:%d: dial tcp 127.0.0.1:%d: "},
  };
  for (const auto& c : cases) {
    dnsTcpResolver r(c.mode);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto got = lookupHostWithServer(ctx, "127.0.0.1", "hub.test", r.port);
    cancel();
    const std::string want = base::Sprintf(c.want, r.port, r.port);
    if (c.mode == dnsTcpResolver::Tcp::answers) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, Strings{"192.0.2.7"});
      EXPECT_EQ(r.udpQueries.load(), 2);  // A and AAAA
      EXPECT_EQ(r.tcpQueries.load(), 2);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text().rfind(want, 0), 0u) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace rodiravo::platform::dns
