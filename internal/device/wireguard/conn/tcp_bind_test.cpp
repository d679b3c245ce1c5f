#include "internal/device/wireguard/conn/tcp_bind.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/threads_testing.hpp"

namespace rodiravo::wg::conn {
namespace {

using namespace std::chrono_literals;
using base::netip::AddrPort;

using TestAuthorityFiles = testing::TestAuthority::Files;

AddrPort ap(std::string_view s) { return *base::netip::ParseAddrPort(s); }

std::vector<uint8_t> msg(uint32_t type, size_t size = 32) {
  std::vector<uint8_t> d(size, 0xab);
  for (size_t i = 0; i < 4 && i < size; ++i) d[i] = static_cast<uint8_t>(type >> (8 * i));
  return d;
}

using base::testing::Eventually;

// The engine's UDP bind as the fallback sees it: sends are recorded,
// received datagrams are injected by the test.
class fakeUDP : public Bind {
 public:
  int BatchSize() override { return 1; }
  base::Error Close() override {
    std::lock_guard l(mu_);
    open_ = false;
    cv_.notify_all();
    return {};
  }
  base::Result<OpenResult> Open(uint16_t) override {
    std::lock_guard l(mu_);
    open_ = true;
    const uint64_t gen = ++gen_;
    ReceiveFunc f;
    f.name = "v4";
    f.fn = [this, gen](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                       std::span<EndpointPtr> eps) -> base::Result<int> {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !open_ || gen_ != gen || !in_.empty(); });
      if (!open_ || gen_ != gen) return ErrNetClosed();
      auto [d, from] = std::move(in_.front());
      in_.pop_front();
      std::copy(d.begin(), d.end(), bufs[0].begin());
      sizes[0] = static_cast<int>(d.size());
      eps[0] = std::make_shared<StdNetEndpoint>(ap(from));
      return 1;
    };
    return OpenResult{{f}, 51820};
  }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override {
    auto a = base::netip::ParseAddrPort(s);
    if (!a) return a.error();
    return EndpointPtr(std::make_shared<StdNetEndpoint>(*a));
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    std::lock_guard l(mu_);
    for (auto b : bufs) sent_.push_back({ep->DstToString(), std::vector<uint8_t>(b.begin(), b.end())});
    return {};
  }
  base::Error SetMark(uint32_t) override { return {}; }

  void Inject(std::vector<uint8_t> d, std::string from) {
    std::lock_guard l(mu_);
    in_.emplace_back(std::move(d), std::move(from));
    cv_.notify_all();
  }
  struct sent {
    std::string to;
    std::vector<uint8_t> data;
  };
  std::vector<sent> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<uint8_t>, std::string>> in_;
  std::vector<sent> sent_;
  bool open_ = false;
  uint64_t gen_ = 0;
};

// One direction of an in-memory byte pipe.
struct pipeHalf {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> data;
  bool writerClosed = false;  // the reader sees EOF after the data
  bool readerClosed = false;  // the reader's side was closed
  bool stalled = false;       // writes wait: a peer that does not read
  std::thread::id lastWriter;  // the thread of the newest write
};

class memStream : public Stream {
 public:
  memStream(std::shared_ptr<pipeHalf> in, std::shared_ptr<pipeHalf> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~memStream() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock l(in_->mu);
    auto ready = [&] { return in_->readerClosed || !in_->data.empty() || in_->writerClosed; };
    if (rd_ == Deadline{}) {
      in_->cv.wait(l, ready);
    } else if (!in_->cv.wait_until(l, rd_, ready)) {
      return ErrTimeout();
    }
    if (in_->readerClosed) return ErrNetClosed();
    if (in_->data.empty()) return ErrEOF();
    size_t n = 0;
    while (n < buf.size() && !in_->data.empty()) {
      buf[n++] = in_->data.front();
      in_->data.pop_front();
    }
    return n;
  }
  base::Error Write(std::span<const uint8_t> buf) override {
    std::unique_lock l(out_->mu);
    auto moves = [&] { return !out_->stalled || out_->writerClosed || out_->readerClosed; };
    if (wd_ == Deadline{}) {
      out_->cv.wait(l, moves);
    } else if (!out_->cv.wait_until(l, wd_, moves)) {
      return ErrTimeout();
    }
    if (out_->writerClosed) return ErrNetClosed();
    if (out_->readerClosed) return base::Error::New("broken pipe");
    out_->lastWriter = std::this_thread::get_id();
    out_->data.insert(out_->data.end(), buf.begin(), buf.end());
    out_->cv.notify_all();
    return {};
  }
  void SetReadDeadline(Deadline d) override {
    std::lock_guard l(in_->mu);
    rd_ = d;
  }
  void SetWriteDeadline(Deadline d) override {
    std::lock_guard l(out_->mu);
    wd_ = d;
  }
  // Holds the other end's writes until called with false.
  void StallPeer(bool on) {
    std::lock_guard l(in_->mu);
    in_->stalled = on;
    in_->cv.notify_all();
  }
  // The thread of the other end's newest write.
  std::thread::id LastPeerWriter() {
    std::lock_guard l(in_->mu);
    return in_->lastWriter;
  }
  void Close() override {
    {
      std::lock_guard l(out_->mu);
      out_->writerClosed = true;
      out_->cv.notify_all();
    }
    std::lock_guard l(in_->mu);
    in_->readerClosed = true;
    in_->cv.notify_all();
  }

 private:
  std::shared_ptr<pipeHalf> in_, out_;
  Deadline rd_{}, wd_{};
};

std::pair<StreamPtr, StreamPtr> memPipe() {
  auto a = std::make_shared<pipeHalf>(), b = std::make_shared<pipeHalf>();
  return {std::make_shared<memStream>(a, b), std::make_shared<memStream>(b, a)};
}

// Each dial waits until the test answers it; the hub's end of every
// successful dial is kept for the test.
class fakeDialer {
 public:
  HubDialer Fn() {
    return [this](const base::Context& ctx, const std::string& target, const std::string& name) -> base::Result<StreamPtr> {
      std::unique_lock l(mu_);
      calls_.push_back({target, name});
      cv_.notify_all();
      const size_t me = calls_.size();
      cv_.wait(l, ctx.StopToken(), [&] { return answers_.size() >= me; });
      if (answers_.size() < me) return ctx.Err();
      if (base::Error err = answers_[me - 1]) return err;
      auto [client, hub] = memPipe();
      hubs_.push_back(hub);
      cv_.notify_all();
      return client;
    };
  }
  size_t Calls() {
    std::lock_guard l(mu_);
    return calls_.size();
  }
  std::pair<std::string, std::string> Call(size_t i) {
    std::lock_guard l(mu_);
    return calls_.at(i);
  }
  // Answers the next dial (a nil error: success).
  void Answer(base::Error err = {}) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(err));
    cv_.notify_all();
  }
  // The hub's end of the newest successful dial, once it is there.
  StreamPtr Hub(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return hubs_.size() >= n; });
    return hubs_.size() >= n ? hubs_[n - 1] : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::vector<base::Error> answers_;
  std::vector<StreamPtr> hubs_;
};

struct received {
  std::vector<uint8_t> data;
  std::string from;
  base::Error err;
};

received receive(const ReceiveFunc& f) {
  std::vector<uint8_t> buf(70000);
  std::span<uint8_t> views[1] = {buf};
  int sizes[1] = {-1};
  EndpointPtr eps[1];
  received r;
  auto n = f.fn(views, sizes, eps);
  if (!n) {
    r.err = n.error();
    return r;
  }
  buf.resize(static_cast<size_t>(sizes[0]));
  r.data = std::move(buf);
  r.from = eps[0] ? eps[0]->DstToString() : "";
  return r;
}

std::vector<uint8_t> readRaw(Stream& s, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  s.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  while (got < n) {
    auto r = s.Read(std::span<uint8_t>(out).subspan(got));
    if (!r) return {};
    got += *r;
  }
  return out;
}

// True once the hub's end sees the link closed (end of stream).
bool hubSeesEOF(Stream& s) {
  uint8_t b[4096];
  s.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  for (;;) {
    auto r = s.Read(b);
    if (!r) return base::Is(r.error(), ErrEOF());
  }
}

class FallbackTest : public ::testing::Test {
 protected:
  void start(const std::string& hub = "192.0.2.1:51820", const std::string& name = "hub.example",
             std::chrono::nanoseconds readLimit = kLinkReadLimit) {
    FallbackOptions o;
    o.clock = &clock;
    o.dialer = dialer.Fn();
    o.readLimit = readLimit;
    o.writeLimit = writeLimit;
    bind = NewFallbackBind(inner, o);
    bind->SetHub(ap(hub), name);
    opened = *bind->Open(0);
    hubEP = *bind->ParseEndpoint(hub);
    otherEP = *bind->ParseEndpoint("198.51.100.7:51820");
  }
  void TearDown() override {
    if (bind) (void)bind->Close();
    bind.reset();
  }
  base::Error send(const std::vector<std::vector<uint8_t>>& ds, const EndpointPtr& ep) {
    std::vector<std::span<const uint8_t>> v(ds.begin(), ds.end());
    return bind->Send(v, ep);
  }
  base::Error send(const std::vector<uint8_t>& d) { return send({d}, hubEP); }
  size_t udpSent() { return inner->Sent().size(); }
  // Unanswered initiation, then a send 17 s later: the hub link is on TCP.
  void switchToTCP() {
    ASSERT_FALSE(send(msg(1)));
    clock.Advance(17s);
    ASSERT_FALSE(send(msg(4)));
    ASSERT_TRUE(bind->UsingTCP());
  }
  // Switches, lets the dial succeed and returns the hub's end after the
  // preface.
  StreamPtr connect(size_t n = 1) {
    if (!bind->UsingTCP()) switchToTCP();
    dialer.Answer();
    StreamPtr hub = dialer.Hub(n);
    EXPECT_TRUE(hub);
    if (!hub) return nullptr;
    EXPECT_EQ(readRaw(*hub, 4), (std::vector<uint8_t>{0x57, 0x47, 0x54, 0x31}));
    EXPECT_TRUE(Eventually([&] { return count("[WG] Hub link now runs over TCP") >= n; }));
    return hub;
  }
  // Log lines since the last mark() that contain text.
  size_t count(std::string_view text) {
    size_t k = 0;
    auto ms = logs.Messages();
    for (size_t i = mark_; i < ms.size(); ++i) k += ms[i].find(text) != std::string::npos;
    return k;
  }
  void mark() { mark_ = logs.Messages().size(); }
  // Past the dial gap, sends to the hub until the n-th dial has begun (the
  // link that ended may not be forgotten yet at the first send).
  bool redial(size_t n) {
    clock.Advance(5s);
    return Eventually([&] {
      (void)send(msg(4));
      return dialer.Calls() == n;
    });
  }
  const ReceiveFunc& tcpFn() { return opened.fns.back(); }
  size_t mark_ = 0;

  std::chrono::nanoseconds writeLimit = kLinkWriteLimit;
  base::LogCapture logs;
  base::FakeClock clock;
  fakeDialer dialer;
  std::shared_ptr<fakeUDP> inner = std::make_shared<fakeUDP>();
  std::shared_ptr<FallbackBind> bind;
  OpenResult opened;
  EndpointPtr hubEP, otherEP;
};

// A handshake message with its index words set: the sender index at 4, and
// a response's receiver index (the initiation it answers) at 8.
std::vector<uint8_t> handshake(uint32_t type, uint32_t sender, uint32_t receiver = 0) {
  auto d = msg(type, type == 1 ? 148 : 92);
  for (size_t i = 0; i < 4; ++i) {
    d[4 + i] = static_cast<uint8_t>(sender >> (8 * i));
    if (type == 2) d[8 + i] = static_cast<uint8_t>(receiver >> (8 * i));
  }
  return d;
}

// Only the hub over TCP can stall a sender (the engine then keeps its
// readers out of that send).
TEST_F(FallbackTest, OnlyTheHubOverTCPMayStall) {
  start();
  EXPECT_FALSE(bind->SendMayStall(hubEP)) << "over UDP";
  switchToTCP();
  EXPECT_TRUE(bind->SendMayStall(hubEP));
  EXPECT_FALSE(bind->SendMayStall(otherEP)) << "another peer stays on UDP";
  EXPECT_FALSE(bind->SendMayStall(nullptr));
}

TEST_F(FallbackTest, SwitchesOnlyAfterMoreThan16sWithoutAnswer) {
  start();
  ASSERT_EQ(opened.fns.size(), 2u);
  EXPECT_EQ(opened.fns[0].name, "watchUDP");
  EXPECT_EQ(opened.fns[1].name, "Open");
  EXPECT_EQ(opened.port, 51820);

  ASSERT_FALSE(send(msg(1)));
  clock.Advance(10s);
  ASSERT_FALSE(send(msg(1)));  // a second initiation does not restart the wait
  clock.Advance(6s);
  ASSERT_FALSE(send(msg(4)));  // exactly 16 s: still UDP
  EXPECT_FALSE(bind->UsingTCP());
  EXPECT_EQ(udpSent(), 3u);
  EXPECT_FALSE(logs.Contains("switching"));

  clock.Advance(500ms);
  ASSERT_FALSE(send({msg(4), msg(4)}, hubEP));
  EXPECT_TRUE(bind->UsingTCP());
  EXPECT_TRUE(logs.Contains(
      "[WG] No handshake answer from the hub over UDP for 17s; switching the hub link to TCP 8291"));
  EXPECT_EQ(udpSent(), 3u) << "datagrams of the switching send are dropped while the dial runs";
  ASSERT_TRUE(Eventually([&] { return dialer.Calls() == 1; }));
  EXPECT_EQ(dialer.Call(0), (std::pair<std::string, std::string>{"192.0.2.1:8291", "hub.example"}));

  // Other peers stay on UDP.
  ASSERT_FALSE(send({msg(1), msg(4)}, otherEP));
  auto sent = inner->Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].to, "198.51.100.7:51820");
}

TEST_F(FallbackTest, AnswerOverUDPClearsThePendingInitiation) {
  start();
  ASSERT_FALSE(send(msg(1)));
  clock.Advance(1s);
  inner->Inject(handshake(2, 0x5555, 0x7777), "198.51.100.7:51820");  // another peer's response changes nothing here
  inner->Inject(msg(2), "192.0.2.1:51820");
  EXPECT_EQ(receive(opened.fns[0]).from, "198.51.100.7:51820");
  EXPECT_EQ(receive(opened.fns[0]).from, "192.0.2.1:51820");
  clock.Advance(30s);
  ASSERT_FALSE(send(msg(4)));
  EXPECT_FALSE(bind->UsingTCP());
  EXPECT_EQ(udpSent(), 2u);
}

// A hub with several addresses may answer from another one than we send
// to: a response naming one of our initiations to the hub is its answer,
// while waiting on UDP and for a probe while on TCP.
TEST_F(FallbackTest, ResponseToOurInitiationFromAnotherHubAddressCounts) {
  const struct {
    bool onTCP;
    uint32_t answers;
    bool answered;
  } cases[] = {
      {true, 0x1111, true},
      {true, 0x2222, false},  // another initiation's response
      {false, 0x1111, true},
      {false, 0x2222, false},  // switches and dials: the last case
  };
  size_t dials = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "on TCP " << c.onTCP << ", answers " << c.answers);
    inner = std::make_shared<fakeUDP>();
    start();
    if (c.onTCP) {
      ASSERT_TRUE(connect(++dials));
      clock.Advance(301s);  // the next initiation probes over UDP
    }
    const size_t before = udpSent();
    ASSERT_FALSE(send(handshake(1, 0x1111)));
    ASSERT_EQ(udpSent(), before + 1);
    inner->Inject(handshake(2, 0x9999, c.answers), "198.18.1.1:51820");
    EXPECT_EQ(receive(opened.fns[0]).from, "198.18.1.1:51820");
    if (c.onTCP) {
      EXPECT_EQ(bind->UsingTCP(), !c.answered);
    } else {
      clock.Advance(17s);
      ASSERT_FALSE(send(msg(4)));
      EXPECT_EQ(bind->UsingTCP(), !c.answered);
    }
    (void)bind->Close();
    bind.reset();
  }
}

TEST_F(FallbackTest, OneDialAtATimeAndAtMostOnePer5s) {
  start();
  switchToTCP();
  ASSERT_TRUE(Eventually([&] { return dialer.Calls() == 1; }));
  clock.Advance(6s);
  ASSERT_FALSE(send(msg(4)));  // the first dial still runs
  EXPECT_EQ(dialer.Calls(), 1u);

  dialer.Answer(base::Error::New("dial tcp 192.0.2.1:8291: connect: connection refused"));
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains("[WG] TCP fallback to 192.0.2.1: dial tcp 192.0.2.1:8291: connect: connection refused");
  }));
  // The dial began 6 s ago, so the next send may dial at once; the one
  // after has to wait 5 s from that one's start.
  ASSERT_FALSE(send(msg(4)));
  ASSERT_TRUE(Eventually([&] { return dialer.Calls() == 2; }));
  dialer.Answer(base::Error::New("refused"));
  ASSERT_TRUE(Eventually([&] { return logs.Contains("[WG] TCP fallback to 192.0.2.1: refused"); }));
  clock.Advance(4999ms);
  ASSERT_FALSE(send(msg(4)));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dialer.Calls(), 2u);
  clock.Advance(1ms);
  ASSERT_FALSE(send(msg(4)));
  ASSERT_TRUE(Eventually([&] { return dialer.Calls() == 3; }));
  EXPECT_EQ(udpSent(), 1u) << "nothing for the hub goes over UDP without a link";
}

TEST_F(FallbackTest, LinkCarriesFramesBothWays) {
  start();
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);
  EXPECT_TRUE(logs.Contains("[WG] Hub link now runs over TCP 192.0.2.1:8291"));

  ASSERT_FALSE(send({std::vector<uint8_t>{4, 0, 0, 0, 9}, msg(4, 0)}, hubEP));
  EXPECT_EQ(readRaw(*hub, 7), (std::vector<uint8_t>{0, 5, 4, 0, 0, 0, 9}));
  EXPECT_EQ(readRaw(*hub, 2), (std::vector<uint8_t>{0, 0}));

  TCPLink fromHub("hub", hub);
  const std::vector<std::vector<uint8_t>> down = {{1, 2, 3}, {}, std::vector<uint8_t>(65535, 7)};
  for (const auto& d : down) ASSERT_FALSE(fromHub.Write(d, 5s));
  for (const auto& d : down) {
    auto r = receive(tcpFn());
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.data, d);
    EXPECT_EQ(r.from, "192.0.2.1:51820");
  }
  EXPECT_EQ(udpSent(), 1u);
}

TEST_F(FallbackTest, DatagramOver65535ClosesTheLinkAndDropsTheRest) {
  start();
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);
  EXPECT_TRUE(base::Is(TCPLink("x", memPipe().first).Write(std::vector<uint8_t>(65536), 1s), ErrPacketTooLarge()));

  ASSERT_FALSE(send({std::vector<uint8_t>(65536, 4), msg(4, 8)}, hubEP)) << "the send reports success";
  EXPECT_TRUE(hubSeesEOF(*hub)) << "nothing of either datagram reaches the hub";

  clock.Advance(5s);
  ASSERT_FALSE(send(msg(4)));
  ASSERT_TRUE(Eventually([&] { return dialer.Calls() == 2; }));
}

TEST_F(FallbackTest, ProbesOverUDPAtMostOncePer300s) {
  start();
  StreamPtr hubEnd = connect();  // switched at t = 17 s
  ASSERT_TRUE(hubEnd);
  TCPLink hub("hub", hubEnd);
  auto hubRead = [&](TCPLink& l) {
    auto d = l.Read(5s);
    return d ? *d : std::vector<uint8_t>{};
  };
  const size_t before = udpSent();

  clock.Advance(300s);  // exactly 300 s after the switch: no probe yet
  ASSERT_FALSE(send(msg(1)));
  EXPECT_EQ(WGMessageType(hubRead(hub)), 1u);
  EXPECT_EQ(udpSent(), before);

  clock.Advance(1ms);
  ASSERT_FALSE(send({msg(4), msg(1), msg(1)}, hubEP));  // one probe, the rest over TCP
  ASSERT_EQ(udpSent(), before + 1);
  EXPECT_EQ(WGMessageType(inner->Sent().back().data), 1u);
  EXPECT_EQ(WGMessageType(hubRead(hub)), 4u);
  EXPECT_EQ(WGMessageType(hubRead(hub)), 1u);

  clock.Advance(299s);
  ASSERT_FALSE(send(msg(1)));
  EXPECT_EQ(udpSent(), before + 1);
  clock.Advance(2s);
  ASSERT_FALSE(send(msg(4)));  // only initiations probe
  EXPECT_EQ(udpSent(), before + 1);
  ASSERT_FALSE(send(msg(1)));
  EXPECT_EQ(udpSent(), before + 2);
}

// When the hub started the current handshake, our side only ever sends
// responses: a response then probes too, and the hub confirms it with a
// transport message over UDP. Transport data over UDP ends the fallback
// only after such a probe.
TEST_F(FallbackTest, AHandshakeResponseProbesWhenTheHubInitiates) {
  const struct {
    uint32_t probe, answer;
    bool leaves;
  } cases[] = {
      {1, 2, true},
      {1, 4, false},  // an initiation is answered by a response
      {2, 4, true},
      {2, 2, true},
  };
  size_t dials = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "probe " << c.probe << ", answer " << c.answer);
    inner = std::make_shared<fakeUDP>();
    start();
    StreamPtr hubEnd = connect(++dials);
    ASSERT_TRUE(hubEnd);
    inner->Inject(msg(4), "192.0.2.1:51820");  // before any probe
    receive(opened.fns[0]);
    ASSERT_TRUE(bind->UsingTCP());

    const size_t before = udpSent();
    clock.Advance(301s);
    ASSERT_FALSE(send(msg(c.probe)));
    ASSERT_EQ(udpSent(), before + 1);
    EXPECT_EQ(WGMessageType(inner->Sent().back().data), c.probe);
    inner->Inject(msg(c.answer), "192.0.2.1:51820");
    receive(opened.fns[0]);
    EXPECT_EQ(bind->UsingTCP(), !c.leaves);
    (void)bind->Close();
    bind.reset();
  }
}

TEST_F(FallbackTest, ResponseFromTheHubOverUDPEndsTheFallback) {
  start();
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);

  // Over TCP the response changes nothing.
  ASSERT_FALSE(TCPLink("hub", hub).Write(msg(2), 5s));
  EXPECT_EQ(WGMessageType(receive(tcpFn()).data), 2u);
  // Neither does a response over UDP from another peer, nor other types.
  inner->Inject(msg(2), "198.51.100.7:51820");
  inner->Inject(msg(4), "192.0.2.1:51820");
  receive(opened.fns[0]);
  receive(opened.fns[0]);
  EXPECT_TRUE(bind->UsingTCP());

  // The hub's address in its IPv4-mapped form is still the hub.
  inner->Inject(msg(2), "[::ffff:192.0.2.1]:51820");
  receive(opened.fns[0]);
  EXPECT_FALSE(bind->UsingTCP());
  EXPECT_TRUE(logs.Contains("[WG] UDP to the hub answers again; leaving the TCP fallback"));
  EXPECT_TRUE(hubSeesEOF(*hub));

  const size_t before = udpSent();
  ASSERT_FALSE(send(msg(4)));
  EXPECT_EQ(udpSent(), before + 1);
}

TEST_F(FallbackTest, SetHub) {
  start();
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);

  bind->SetHub(ap("192.0.2.1:51820"), "hub.example");  // the same hub keeps the TCP state
  EXPECT_TRUE(bind->UsingTCP());
  bind->SetHub(AddrPort(), "x");  // refused by the inner bind: nothing changes
  EXPECT_TRUE(bind->IsHub(hubEP));

  bind->SetHub(ap("192.0.2.9:51820"), "hub2.example");
  EXPECT_FALSE(bind->UsingTCP());
  EXPECT_FALSE(bind->IsHub(hubEP));
  EXPECT_TRUE(hubSeesEOF(*hub));
  auto newHub = *bind->ParseEndpoint("192.0.2.9:51820");
  ASSERT_FALSE(send({msg(1)}, newHub));
  clock.Advance(17s);
  ASSERT_FALSE(send({msg(4)}, newHub));
  ASSERT_TRUE(Eventually([&] { return dialer.Calls() == 2; }));
  EXPECT_EQ(dialer.Call(1), (std::pair<std::string, std::string>{"192.0.2.9:8291", "hub2.example"}));

  // A dial for a hub that has changed meanwhile is closed without a log line.
  bind->SetHub(ap("192.0.2.10:51820"), "hub3.example");
  dialer.Answer();
  StreamPtr stale = dialer.Hub(2);
  ASSERT_TRUE(stale);
  readRaw(*stale, 4);
  EXPECT_TRUE(hubSeesEOF(*stale));
  EXPECT_FALSE(logs.Contains("Hub link now runs over TCP 192.0.2.9"));
}

TEST(FallbackIsHub, Table) {
  struct tc {
    const char* hub;  // "" = unset
    const char* ep;   // "" = no endpoint
    bool want;
  };
  const tc cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"192.0.2.1:51820", "[::ffff:192.0.2.1]:51820", true},
      {"[::ffff:192.0.2.1]:51820", "192.0.2.1:51820", true},
      {"192.0.2.1:51820", "192.0.2.1:51821", false},
      {"192.0.2.1:51820", "192.0.2.2:51820", false},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820", true},
      {"[fe80::1%eth0]:51820", "[fe80::1]:51820", false},
      {"", "192.0.2.1:51820", false},
      {"192.0.2.1:51820", "", false},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<fakeUDP>();
    FallbackBind b(inner, {});
    if (*c.hub) b.SetHub(ap(c.hub), "hub");
    EndpointPtr ep = *c.ep ? *inner->ParseEndpoint(c.ep) : nullptr;
    EXPECT_EQ(b.IsHub(ep), c.want) << c.hub << " vs " << c.ep;
  }
}

TEST_F(FallbackTest, IPv6HubIsDialledInBrackets) {
  start("[2001:db8::1]:51820", "2001:db8::1");
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);
  EXPECT_EQ(dialer.Call(0), (std::pair<std::string, std::string>{"[2001:db8::1]:8291", "2001:db8::1"}));
  EXPECT_TRUE(logs.Contains("[WG] Hub link now runs over TCP [2001:db8::1]:8291"));
  ASSERT_FALSE(TCPLink("hub", hub).Write(msg(4), 5s));
  EXPECT_EQ(receive(tcpFn()).from, "[2001:db8::1]:51820");
}

TEST_F(FallbackTest, BadStreamInputClosesOnlyThatLink) {
  struct tc {
    const char* name;
    std::vector<uint8_t> bytes;  // what the hub writes before it stops
    bool cut;                    // the hub then ends the stream (else it stalls)
  };
  const tc cases[] = {
      {"length beyond the data", {0, 16, 4, 0, 0}, true},
      {"cut inside the length", {0}, true},
      {"stalled inside a frame", {0, 16, 4, 0}, false},
      {"stalled before any frame", {}, false},
  };
  start("192.0.2.1:51820", "hub.example", 300ms);
  size_t dials = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr hub = connect(++dials);
    ASSERT_TRUE(hub);
    if (!c.bytes.empty()) {
      ASSERT_FALSE(hub->Write(c.bytes));
    }
    if (c.cut) {
      hub->Close();
    } else {
      EXPECT_TRUE(hubSeesEOF(*hub)) << "the member closes a stalled link";
    }
    // Other peers are untouched; the next send to the hub dials again and
    // the first datagram the new link delivers is whole.
    ASSERT_FALSE(send({msg(4)}, otherEP));
    ASSERT_TRUE(redial(dials + 1));
    StreamPtr next = connect(dials + 1);
    ASSERT_TRUE(next);
    ASSERT_FALSE(TCPLink("hub", next).Write(std::vector<uint8_t>{4, 1, 2, 3}, 5s));
    EXPECT_EQ(receive(tcpFn()).data, (std::vector<uint8_t>{4, 1, 2, 3}));
    ++dials;
    next->Close();
    ASSERT_TRUE(redial(dials + 1));
  }
}

TEST_F(FallbackTest, CloseAndReopenKeepTheTCPState) {
  start();
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);
  auto pending = std::async(std::launch::async, [&] { return receive(tcpFn()); });
  ASSERT_FALSE(bind->Close());
  EXPECT_EQ(pending.get().err.Text(), "use of closed network connection");
  EXPECT_TRUE(hubSeesEOF(*hub));

  opened = *bind->Open(0);
  EXPECT_TRUE(bind->UsingTCP());
  clock.Advance(5s);
  ASSERT_FALSE(send(msg(4)));
  ASSERT_TRUE(Eventually([&] { return dialer.Calls() == 2; }));
  StreamPtr again = connect(2);
  ASSERT_TRUE(again);
  ASSERT_FALSE(TCPLink("hub", again).Write(msg(4, 9), 5s));
  EXPECT_EQ(receive(tcpFn()).data.size(), 9u);

  // A dial that completes after Close is closed at once, without a log line.
  again->Close();
  ASSERT_TRUE(redial(3));
  ASSERT_FALSE(bind->Close());
  dialer.Answer();
  StreamPtr late = dialer.Hub(3);
  ASSERT_TRUE(late);
  readRaw(*late, 4);
  EXPECT_TRUE(hubSeesEOF(*late));
  int upLines = 0;
  for (const auto& m : logs.Messages()) upLines += m.find("Hub link now runs") != std::string::npos;
  EXPECT_EQ(upLines, 2);
}

// A send that is a batch already goes out on the sender's thread when the
// link is idle (no hand-off), within the write limit; a lone datagram is
// left to the link's writer.
TEST_F(FallbackTest, BatchesAreWrittenBySendersLoneDatagramsByTheWriter) {
  writeLimit = 300ms;
  start();
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);
  auto* peer = dynamic_cast<memStream*>(hub.get());
  const std::vector<std::vector<uint8_t>> batch(20, msg(4, 1400));
  ASSERT_FALSE(send(batch, hubEP));
  EXPECT_EQ(readRaw(*hub, 20 * 1402).size(), 20u * 1402);
  EXPECT_EQ(peer->LastPeerWriter(), std::this_thread::get_id());

  // A hub that stops reading holds the batch's sender for the write limit,
  // then the link closes.
  peer->StallPeer(true);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(send(batch, hubEP));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(hubSeesEOF(*hub));

  ASSERT_TRUE(redial(2));
  hub = connect(2);
  ASSERT_TRUE(hub);
  peer = dynamic_cast<memStream*>(hub.get());
  ASSERT_FALSE(send(msg(4, 100)));
  EXPECT_EQ(readRaw(*hub, 102).size(), 102u);
  EXPECT_NE(peer->LastPeerWriter(), std::this_thread::get_id());
}

// Links that come and go leave no task behind: each link's reader and
// writer end with it.
TEST_F(FallbackTest, HundredLinksLeaveNoThreadBehind) {
  start();
  const int before = base::testing::ProcessThreads();
  for (size_t n = 1; n <= 100; ++n) {
    SCOPED_TRACE(n);
    if (n > 1) {
      ASSERT_TRUE(redial(n));
    }
    StreamPtr hub = connect(n);
    ASSERT_TRUE(hub);
    ASSERT_FALSE(send(msg(4, 100)));
    ASSERT_EQ(readRaw(*hub, 102).size(), 102u);
    hub->Close();
  }
  const int after = base::testing::ProcessThreadsWhen([&](int t) { return t <= before; });
  EXPECT_LE(after, before) << "the links' tasks ended with them";
}

// --- TLS on loopback ---

using testing::EchoHub;

class FallbackTLSTest : public FallbackTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("rdv-tcpbind-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ca_ = new testing::TestAuthority(dir_.string(), "member-ca");
    other_ = new testing::TestAuthority(dir_.string(), "other-ca");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_;
    std::filesystem::remove_all(dir_);
  }
  // A bind whose dialer is the real TLS dialer, sent to the echo hub's port.
  void startTLS(const std::string& name, uint16_t port, const std::string& caFile) {
    FallbackOptions o;
    o.clock = &clock;
    auto tls = NewTLSHubDialer(TLSClientConfig{caFile, kLinkKeepAlive}, 5s);
    o.dialer = [tls, port, this](const base::Context& ctx, const std::string& target, const std::string& hubName) {
      {
        std::lock_guard l(targetsMu);
        targets.push_back(target);
      }
      return tls(ctx, "127.0.0.1:" + std::to_string(port), hubName);
    };
    bind = NewFallbackBind(inner, o);
    bind->SetHub(ap("127.0.0.1:51820"), name);
    opened = *bind->Open(0);
    hubEP = *bind->ParseEndpoint("127.0.0.1:51820");
  }
  // Switches to TCP and waits for the link or for the failure line.
  void dialOnce() {
    switchToTCP();
    ASSERT_TRUE(Eventually([&] { return count("[WG] Hub link now runs") + count("[WG] TCP fallback") > 0; }));
  }
  std::string failure() {
    auto ms = logs.Messages();
    for (size_t i = mark_; i < ms.size(); ++i) {
      if (ms[i].find("[WG] TCP fallback to") != std::string::npos) return ms[i];
    }
    return "";
  }

  static inline std::filesystem::path dir_;
  static inline testing::TestAuthority* ca_ = nullptr;
  static inline testing::TestAuthority* other_ = nullptr;
  std::mutex targetsMu;
  std::vector<std::string> targets;
};

TEST_F(FallbackTLSTest, VerifiedHubCarriesTheLink) {
  struct tc {
    const char* name;      // the hub's name given to the bind
    std::vector<std::string> dns, ips;  // names in the hub's certificate
  };
  const tc cases[] = {
      {"hub.test", {"hub.test"}, {}},
      {"127.0.0.1", {"hub.test"}, {"127.0.0.1"}},  // members configured with the address
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    auto files = ca_->Issue("good" + std::to_string(i++), c.dns, c.ips);
    EchoHub hub({files.cert, files.key});
    startTLS(c.name, hub.Port(), ca_->CAFile());
    dialOnce();
    ASSERT_EQ(failure(), "");
    EXPECT_EQ(count("[WG] Hub link now runs over TCP 127.0.0.1:8291"), 1u);
    EXPECT_EQ(targets.back(), "127.0.0.1:8291");
    ASSERT_FALSE(send(msg(4, 1400)));
    auto r = receive(tcpFn());
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.data, msg(4, 1400));
    EXPECT_EQ(r.from, "127.0.0.1:51820");
    (void)bind->Close();
    bind.reset();
  }
}

TEST_F(FallbackTLSTest, UnverifiedHubNeverCarriesTraffic) {
  auto otherName = ca_->Issue("othername", {"other.test"}, {"127.0.0.2"});
  auto otherCA = other_->Issue("otherca", {"hub.test"}, {});
  auto good = ca_->Issue("good", {"hub.test"}, {});
  struct tc {
    const char* why;
    TestAuthorityFiles files;
    std::string caFile;
    int maxVersion;
    const char* want;
  };
  const tc cases[] = {
      {"certificate for another name", otherName, ca_->CAFile(), 0, "tls: failed to verify certificate: "},
      {"certificate of an untrusted authority", otherCA, ca_->CAFile(), 0, "tls: failed to verify certificate: "},
      {"hub offering only TLS 1.1", good, ca_->CAFile(), TLS1_1_VERSION, "tls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    mark();
    EchoHub hub(c.files, c.maxVersion);
    startTLS("hub.test", hub.Port(), c.caFile);
    dialOnce();
    const std::string line = failure();
    EXPECT_EQ(line.rfind("[WG] TCP fallback to 127.0.0.1: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
    EXPECT_EQ(count("Hub link now runs"), 0u);
    ASSERT_FALSE(send(msg(4)));
    EXPECT_EQ(hub.Frames(), 0);
    EXPECT_EQ(hub.Handshakes(), 0);
    (void)bind->Close();
    bind.reset();
  }
}

TEST_F(FallbackTLSTest, SystemStoreIsReadThroughSSLCertFile) {
  auto good = ca_->Issue("store", {"hub.test"}, {});
  EchoHub hub(good);
  const std::optional<std::string> old = base::LookupEnv("SSL_CERT_FILE");
  base::Setenv("SSL_CERT_FILE", other_->CAFile());
  startTLS("hub.test", hub.Port(), "");
  dialOnce();
  EXPECT_NE(failure().find("tls: failed to verify certificate"), std::string::npos) << failure();
  (void)bind->Close();
  bind.reset();

  base::Setenv("SSL_CERT_FILE", ca_->CAFile());
  mark();
  startTLS("hub.test", hub.Port(), "");
  dialOnce();
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(count("[WG] Hub link now runs over TCP 127.0.0.1:8291"), 1u);
  if (old) {
    base::Setenv("SSL_CERT_FILE", *old);
  } else {
    base::Unsetenv("SSL_CERT_FILE");
  }
}

// Writing to a peer that has gone is an error for that stream only (no
// SIGPIPE for the process); Close wakes a blocked reader.
TEST_F(FallbackTLSTest, StreamErrorsStayWithTheStream) {
  auto files = ca_->Issue("stream", {"hub.test"}, {});
  auto l = ListenTLS(ap("127.0.0.1:0"), TLSServerConfig{files.cert, files.key, 0});
  ASSERT_TRUE(l) << l.error().Text();
  auto accepted = std::async(std::launch::async, [&]() -> std::shared_ptr<TLSServerConn> {
    auto c = (*l)->Accept();
    if (!c || (*c)->Handshake(std::chrono::steady_clock::now() + 5s)) return nullptr;
    return *c;
  });
  auto c = DialTLS(base::Background(), "127.0.0.1:" + std::to_string((*l)->Addr().Port()), "hub.test",
                   TLSClientConfig{ca_->CAFile(), 20s}, 5s);
  ASSERT_TRUE(c) << c.error().Text();
  auto server = accepted.get();
  ASSERT_TRUE(server);

  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return (*c)->Read(b);
  });
  std::this_thread::sleep_for(20ms);
  (*c)->Close();
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNetClosed()));

  const std::vector<uint8_t> chunk(16384, 1);
  base::Error err;
  // wine's Winsock never resets a connection shut for reading, so there the
  // writes only fill the buffers: the deadline ends them.
  server->SetWriteDeadline(std::chrono::steady_clock::now() + 10s);
  for (int i = 0; i < 1000 && !err; ++i) err = server->Write(chunk);
  EXPECT_TRUE(err) << "writes to a closed peer fail";
#if !defined(_WIN32)
  EXPECT_FALSE(base::Is(err, ErrTimeout())) << "the peer's reset ends them";
#endif
}

// Counts the stream writes a link makes.
class batchLinkCountingStream : public Stream {
 public:
  explicit batchLinkCountingStream(StreamPtr inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> buf) override {
    ++writes;
    return inner_->Write(buf);
  }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  void Close() override { inner_->Close(); }
  std::atomic<int> writes{0};

 private:
  StreamPtr inner_;
};

// A batch goes out as whole frames in as few stream writes as its size
// allows; a datagram over 65,535 bytes stops it after those before it.
TEST(TCPLinkBatch, FramesOfABatchInFewWrites) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> batch;
    int writes;      // stream writes expected
    size_t arrives;  // datagrams the other end reads
    bool tooLarge;
  };
  const std::vector<uint8_t> full(1420, 0x5a);
  std::vector<std::vector<uint8_t>> many;
  for (int i = 0; i < 300; ++i) many.push_back(std::vector<uint8_t>(1420, static_cast<uint8_t>(i)));
  const Case cases[] = {
      {"small and empty", {{1, 2, 3}, {}, full}, 1, 3, false},
      {"larger than one write", many, 2, many.size(), false},
      {"too large in the middle", {full, std::vector<uint8_t>(65536, 1), full}, 1, 1, true},
      {"too large first", {std::vector<uint8_t>(65536, 1), full}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = memPipe();
    auto counted = std::make_shared<batchLinkCountingStream>(a);
    TCPLink out("x", counted), in("y", b);
    std::vector<std::span<const uint8_t>> views(c.batch.begin(), c.batch.end());
    const base::Error err = out.WriteBatch(views, 5s);
    EXPECT_EQ(base::Is(err, ErrPacketTooLarge()), c.tooLarge);
    if (!c.tooLarge) {
      EXPECT_FALSE(err);
    }
    EXPECT_EQ(counted->writes.load(), c.writes);
    for (size_t i = 0; i < c.arrives; ++i) {
      auto d = in.Read(5s);
      ASSERT_TRUE(d) << i;
      EXPECT_EQ(*d, c.batch[i]) << i;
    }
    a->Close();
    EXPECT_FALSE(in.Read(1s)) << "nothing after the datagrams that arrive";
  }
}

// Hands out the given chunks, one per read, then the end of the stream.
class chunkStream : public Stream {
 public:
  explicit chunkStream(std::vector<std::vector<uint8_t>> chunks) : chunks_(std::move(chunks)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (next_ < chunks_.size() && at_ == chunks_[next_].size()) ++next_, at_ = 0;
    if (next_ == chunks_.size()) return ErrEOF();
    const auto& c = chunks_[next_];
    const size_t n = std::min(buf.size(), c.size() - at_);
    std::memcpy(buf.data(), c.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  void Close() override {}

 private:
  std::vector<std::vector<uint8_t>> chunks_;
  size_t next_ = 0, at_ = 0;
};

std::vector<uint8_t> framed(const std::vector<std::vector<uint8_t>>& ds) {
  std::vector<uint8_t> out;
  for (const auto& d : ds) {
    out.push_back(static_cast<uint8_t>(d.size() >> 8));
    out.push_back(static_cast<uint8_t>(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// Frames are parsed in the link's buffer however the stream cuts them:
// every datagram comes out whole and in order, then the stream's end.
TEST(TCPLinkNext, FramesCutAtEveryBoundary) {
  const std::vector<std::vector<uint8_t>> small = {{4, 1}, {}, std::vector<uint8_t>(300, 9), {7}};
  const auto bytes = framed(small);
  auto check = [](std::vector<std::vector<uint8_t>> chunks, const std::vector<std::vector<uint8_t>>& want) {
    TCPLink link("x", std::make_shared<chunkStream>(std::move(chunks)));
    for (size_t i = 0; i < want.size(); ++i) {
      auto d = link.Next(5s);
      ASSERT_TRUE(d) << i << ": " << d.error().Text();
      ASSERT_EQ(std::vector<uint8_t>(d->begin(), d->end()), want[i]) << i;
    }
    auto end = link.Next(5s);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), ErrEOF()));
  };
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    check({std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)),
           std::vector<uint8_t>(bytes.begin() + static_cast<long>(cut), bytes.end())},
          small);
  }
  // Largest frames after a small one, a byte per read and in reads that
  // leave a frame's start near the buffer's end.
  std::vector<std::vector<uint8_t>> large = {{1, 2, 3}, std::vector<uint8_t>(65535, 5), std::vector<uint8_t>(65535, 6), {8}};
  const auto big = framed(large);
  std::vector<std::vector<uint8_t>> bytewise, uneven;
  for (uint8_t b : big) bytewise.push_back({b});
  for (size_t at = 0; at < big.size(); at += 40000) {
    uneven.emplace_back(big.begin() + static_cast<long>(at), big.begin() + static_cast<long>(std::min(big.size(), at + 40000)));
  }
  {
    SCOPED_TRACE("a byte per read");
    check(bytewise, large);
  }
  {
    SCOPED_TRACE("uneven reads");
    check(uneven, large);
  }
  // The end inside a frame is not a clean end.
  TCPLink cut("x", std::make_shared<chunkStream>(std::vector<std::vector<uint8_t>>{{0, 3, 1}}));
  auto d = cut.Next(5s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "unexpected EOF");
}

// The queue hands out as many datagrams as there are buffers, in order and
// cut to the buffers; it holds at most its capacity, and a cancelled wait
// on either side ends with the context's error.
TEST(DatagramQueue, BatchesInOrderWithinItsBound) {
  DatagramQueue q(4);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto from = std::make_shared<StdNetEndpoint>(ap("192.0.2.1:51820"));
  for (uint8_t i = 0; i < 4; ++i) ASSERT_FALSE(q.Push(ctx, std::vector<uint8_t>(i + 1u, i), from));
  EXPECT_EQ(q.Size(), 4u);

  auto blocked = std::async(std::launch::async, [&, ctx = ctx] { return q.Push(ctx, std::vector<uint8_t>{9}, nullptr); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "a full queue holds the pusher back";

  std::vector<uint8_t> b0(8), b1(8), b2(2);
  std::span<uint8_t> bufs[] = {b0, b1, b2};
  int sizes[3] = {-1, -1, -1};
  EndpointPtr eps[3];
  auto n = q.Pop(ctx, bufs, sizes, eps);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 3);
  EXPECT_EQ(sizes[0], 1);
  EXPECT_EQ(sizes[1], 2);
  EXPECT_EQ(sizes[2], 2) << "cut to its buffer";
  EXPECT_EQ(b1[1], 1);
  EXPECT_EQ(eps[0], from);
  ASSERT_FALSE(blocked.get());

  n = q.Pop(ctx, bufs, sizes, eps);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 2);
  EXPECT_EQ(sizes[0], 4);
  EXPECT_EQ(sizes[1], 1);
  EXPECT_EQ(b1[0], 9);
  EXPECT_EQ(eps[1], nullptr);

  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return q.Pop(ctx, bufs, sizes, eps); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  for (uint8_t i = 0; i < 4; ++i) ASSERT_FALSE(q.Push(base::Background(), std::vector<uint8_t>{i}, nullptr));
  EXPECT_EQ(q.Push(ctx, std::vector<uint8_t>{5}, nullptr).Text(), "context canceled");
  EXPECT_EQ(q.Size(), 4u);
}

// A hub that floods while nobody receives is held back by the receive
// queue; a later receive gets every datagram in order.
TEST_F(FallbackTest, FloodWaitsForTheReceiverAndArrivesInOrder) {
  start();
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);
  constexpr int kFlood = 3 * static_cast<int>(kLinkRxQueue);
  auto writer = std::async(std::launch::async, [&] {
    TCPLink out("hub", hub);
    for (int i = 0; i < kFlood; ++i) {
      auto d = msg(4, 16);
      d[4] = static_cast<uint8_t>(i);
      d[5] = static_cast<uint8_t>(i >> 8);
      if (out.Write(d, 5s)) return false;
    }
    return true;
  });
  ASSERT_TRUE(writer.get());
  std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(64));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(store.size());
  std::vector<EndpointPtr> eps(store.size());
  int got = 0;
  while (got < kFlood) {
    auto n = tcpFn().fn(bufs, sizes, eps);
    ASSERT_TRUE(n) << n.error().Text();
    for (int i = 0; i < *n; ++i, ++got) {
      ASSERT_EQ(sizes[i], 16);
      ASSERT_EQ(store[i][4] | store[i][5] << 8, got & 0xffff);
      ASSERT_EQ(eps[i]->DstToString(), "192.0.2.1:51820");
    }
  }
}

// A hub that stops reading holds no sender while the link's queue has
// room; once it is full a send waits at most the write limit and the link
// closes, so what a stalled link keeps stays bounded. What was queued
// before arrives whole and in order.
TEST_F(FallbackTest, StalledHubHoldsNoSenderAndBoundsWhatTheLinkKeeps) {
  writeLimit = 1s;
  start();
  StreamPtr hub = connect();
  ASSERT_TRUE(hub);
  auto& peer = dynamic_cast<memStream&>(*hub);
  auto sendNumbered = [&](int count, size_t size) {
    return std::async(std::launch::async, [&, count, size] {
      for (int i = 0; i < count; ++i) {
        auto d = msg(4, size);
        d[4] = static_cast<uint8_t>(i);
        if (send(d)) return false;
      }
      return true;
    });
  };

  peer.StallPeer(true);
  auto small = sendNumbered(40, 1000);
  const bool returned = small.wait_for(3s) == std::future_status::ready;
  peer.StallPeer(false);
  ASSERT_TRUE(small.get());
  ASSERT_TRUE(returned) << "a send waited for the hub to read";
  TCPLink in("hub", hub);
  for (int i = 0; i < 40; ++i) {
    auto d = in.Read(5s);
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_EQ(d->size(), 1000u);
    ASSERT_EQ((*d)[4], i);
  }

  // 800 kB for a hub that never reads again: more than a write and a full
  // queue hold.
  peer.StallPeer(true);
  const auto t0 = std::chrono::steady_clock::now();
  auto more = sendNumbered(800, 1000);
  ASSERT_EQ(more.wait_for(5s), std::future_status::ready) << "a full link held a send past its limit";
  ASSERT_TRUE(more.get());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s) << "the queue took everything";
  EXPECT_TRUE(hubSeesEOF(*hub)) << "the link closed once a send timed out";

  clock.Advance(5s);
  ASSERT_FALSE(send(msg(4)));
  ASSERT_TRUE(Eventually([&] { return dialer.Calls() == 2; }));
}

}  // namespace
}  // namespace rodiravo::wg::conn
