/*
 * Exercises the console text helpers, the telnet client and the gate that caches answers and keeps
 * exchanges apart. The client tests talk over real loopback sockets to a server thread that plays
 * one script per accepted connection, so the order of Run calls has to match the order of the
 * scripts. The gate tests swap the console for a counting double and, where ages matter, the clock
 * for a fake one that is stepped by hand. What a script records in a plain string may be read only
 * after the server thread is joined.
 */
#include "internal/base/socket_testing.hpp"
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;

// Takes ints so that telnet codes above 127 can be written as plain numbers: 255 becomes the
// single byte 0xFF. A 0 in the list would be kept as a byte, since nothing here stops at a NUL.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

TEST(EasyMeshConsole, CommandTable) {
  EXPECT_EQ(*easyMeshConsoleCommandText(kEasyMeshStatus), "td s1");
  EXPECT_EQ(*easyMeshConsoleCommandText(kEasyMeshDetail), "td dtt detail");
  // The rejected code has to appear in the error as a decimal number: 255 reads "255", neither a
  // raw character nor -1.
  for (int c : {0, 8, 255}) {
    auto r = easyMeshConsoleCommandText(easyMeshConsoleCommand(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unsupported EasyMesh console command " + std::to_string(c));
  }
}

// In telnet terms 255 is IAC, 251 to 254 are WILL, WONT, DO and DONT, and 250 to 240 brackets a
// subnegotiation. WILL 1 is answered by DONT 1 and DO 3 by WONT 3, while WONT and DONT get no
// answer, which keeps two peers from replying to each other for ever. A doubled 255 is one data
// byte.
TEST(EasyMeshConsole, TelnetDecoder) {
  struct tc {
    std::vector<std::string> reads;
    std::string data, reply;
  } cases[] = {
      {{"a" + bytes({255, 255}) + "b"}, "a" + bytes({255}) + "b", ""},
      {{bytes({255, 251, 1, 255, 253, 3})}, "", bytes({255, 254, 1, 255, 252, 3})},
      {{bytes({255, 252, 9, 255, 254, 9}) + "x"}, "x", ""},
      {{"<" + bytes({255, 250, 24, 1, 255, 255, 7, 255, 240}) + ">"}, "<>", ""},
      {{bytes({255, 241}) + "k"}, "k", ""},  // NOP: a two-byte command
      {{"a" + bytes({255}), bytes({253, 31}) + "b"}, "ab", bytes({255, 252, 31})},
      {{bytes({255, 250}), bytes({1, 255}), bytes({240}) + "z"}, "z", ""},
  };
  for (const auto& c : cases) {
    // One decoder serves all reads of a case because a command may be split between them: "a" 255
    // followed by 253 31 "b" must still give the data "ab" and the reply 255 252 31.
    telnetDecoder d;
    std::string data, reply;
    for (const auto& r : c.reads) {
      // Both outputs are appended to, so after the last read they hold the result of the whole
      // case.
      d.Decode(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()), data, reply);
    }
    EXPECT_EQ(data, c.data) << base::Quote(c.reads[0]);
    EXPECT_EQ(reply, c.reply) << base::Quote(c.reads[0]);
  }
}

// A prompt is a last line holding nothing but "@" and blanks; "x@" and "root@box" are ordinary
// text and stay. Trimming also turns CRLF into LF and drops the blank end, so "Welcome\r\n@ "
// becomes "Welcome".
TEST(EasyMeshConsole, PromptTestAndTrim) {
  struct tc {
    std::string in;
    bool prompt;
    std::string trimmed;
  } cases[] = {
      {"Welcome\r\n@ ", true, "Welcome"},
      {"line one\r\nline two\r\n @ \r\n", true, "line one\nline two"},
      {"@", true, ""},
      {"x@", false, "x@"},
      {"a\nroot@box", false, "a\nroot@box"},
      {"td s1\r\nMode: x\r\n\t@\t", true, "td s1\nMode: x"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasEasyMeshConsolePrompt(c.in), c.prompt) << base::Quote(c.in);
    EXPECT_EQ(trimEasyMeshConsolePrompt(c.in), c.trimmed) << base::Quote(c.in);
  }
}

// A console on loopback: each accepted connection runs the next script.
class fakeConsole {
 public:
  using fd_t = base::PollSocket;
  using script = std::function<void(fd_t fd)>;
  // The socket listens before the thread starts, so address() is usable and a client can connect
  // as soon as the constructor returns.
  explicit fakeConsole(std::vector<script> scripts) : scripts_(std::move(scripts)) {
    fd_ = base::testing::ListenLoopbackTCP(4, port_);
    EXPECT_NE(fd_, base::kNoSocket);
    th_ = std::thread([this] {
      for (auto& s : scripts_) {
        const fd_t c = ::accept(fd_, nullptr, nullptr);
        // Once stop_ is set, an accepted connection is the destructor's wake-up call or a late
        // client. It is closed without running a script.
        if (c == base::kNoSocket || stop_) {
          if (c != base::kNoSocket) base::CloseSocket(c);
          return;
        }
        s(c);
        // The server closes when the script returns, so a script that ends early is how a test
        // produces an EOF at the client.
        base::CloseSocket(c);
      }
    });
  }
  ~fakeConsole() {
    // Has to be set before the accept is woken, or the thread would take the wake-up connection
    // for a client and run the next script on it.
    stop_ = true;
    ::shutdown(fd_, base::kShutdownBoth);
    // Shutting down a listening socket does not end a blocked accept on every platform, so a real
    // connection is made as well.
    base::testing::WakeLoopbackAccept(port_);
    // The join comes before the close so that the thread cannot accept on a descriptor that is
    // already gone. It waits for a running script too, and one sitting in drain ends only when its
    // client has closed.
    th_.join();
    base::CloseSocket(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // ASSERT_EQ needs a void function and leaves only this helper; after a failure the calling
  // script runs on. One send call is expected to take the whole string.
  static void send(fd_t fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), static_cast<int>(s.size()), base::kSendNoSignal), static_cast<int>(s.size()));
  }
  // Reads until want bytes arrived (or the peer closed).
  static std::string recv(fd_t fd, size_t want) {
    std::string got;
    char b[4096];
    while (got.size() < want) {
      // Asks for no more than is still missing, so surplus bytes stay in the socket for the next
      // call.
      const int n = static_cast<int>(::recv(fd, b, static_cast<int>(std::min(sizeof b, want - got.size())), 0));
      // A close or an error ends the loop early and returns a short string, which the caller's
      // comparison then shows.
      if (n <= 0) break;
      got.append(b, size_t(n));
    }
    return got;
  }
  // Waits for the peer to close.
  static void drain(fd_t fd) {
    // Keeps the connection open until the client leaves. The client must therefore recognise the
    // end of an answer by its prompt and cannot lean on an EOF.
    char b[256];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
  }

 private:
  std::vector<script> scripts_;
  fd_t fd_ = base::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

TEST(EasyMeshConsoleClient, Exchanges) {
  std::string seen1, seen2;  // what the console received; read once its thread is joined
  // With "\n@" behind it the answer fills the cap to the byte, 131070 + 2 = 131072, and must still
  // be accepted.
  const std::string exact(kEasyMeshConsoleMaxResponse - 2, 'x');
  auto srv = std::make_unique<fakeConsole>(std::vector<fakeConsole::script>{
      // Offers in the greeting are refused; the answer's CRLF lines join.
      [&](fakeConsole::fd_t fd) {
        fakeConsole::send(fd, bytes({255, 253, 1, 255, 253, 31, 255, 251, 1, 255, 251, 3}) + "QCA console\r\n@ ");
        // Four refusals of three bytes each, then the six bytes of "td s1\n".
        seen1 = fakeConsole::recv(fd, 12 + 6);
        fakeConsole::send(fd, "td s1\r\nMode of operation: Controller\r\nCountry Code: DE\r\n@ ");
        fakeConsole::drain(fd);
      },
      // An IAC ends the greeting's segment; its verb and option arrive with the answer.
      [&](fakeConsole::fd_t fd) {
        fakeConsole::send(fd, "@\r\n" + bytes({255}));
        // Just the 14 bytes of "td dtt detail\n": the lone IAC cannot be refused before its verb
        // and option are known.
        seen2 = fakeConsole::recv(fd, 14);
        fakeConsole::send(fd, bytes({251, 1}) + "done\r\n@");
        // The three bytes refusing option 1, sent once the split offer is complete.
        seen2 += fakeConsole::recv(fd, 3);
        fakeConsole::drain(fd);
      },
      [&](fakeConsole::fd_t fd) {
        fakeConsole::send(fd, "@");
        fakeConsole::recv(fd, 6);
        fakeConsole::send(fd, exact + "\n@");
        fakeConsole::drain(fd);
      },
  });
  easyMeshConsoleClient cl(srv->address(), 10s);

  auto r = cl.Run(base::Background(), kEasyMeshStatus);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "td s1\nMode of operation: Controller\nCountry Code: DE");  // the echo stays

  r = cl.Run(base::Background(), kEasyMeshDetail);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "done");

  r = cl.Run(base::Background(), kEasyMeshStatus);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, exact);

  // Joins the server thread, which makes its writes to seen1 and seen2 visible here without a
  // lock.
  srv.reset();
  // Every refusal of one read goes out in one write, before the command.
  EXPECT_EQ(seen1, bytes({255, 252, 1, 255, 252, 31, 255, 254, 1, 255, 254, 3}) + "td s1\n");
  EXPECT_EQ(seen2, "td dtt detail\n" + bytes({255, 254, 1}));
}

TEST(EasyMeshConsoleClient, Failures) {
  // Declared before the server so that it outlives the thread whose last script writes it.
  std::atomic<bool> commandSeen{false};
  fakeConsole srv({
      // Closes after the command, before a prompt.
      [](fakeConsole::fd_t fd) {
        fakeConsole::send(fd, "@ ");
        // Returning right after the six command bytes closes the connection, and the client reads
        // an EOF where it expects a prompt.
        fakeConsole::recv(fd, 6);
      },
      // One byte over the cap, without a prompt.
      [](fakeConsole::fd_t fd) {
        fakeConsole::send(fd, "@");
        fakeConsole::recv(fd, 6);
        // With no prompt in the data, the byte count is what has to stop the client, at 131073
        // bytes.
        fakeConsole::send(fd, std::string(kEasyMeshConsoleMaxResponse + 1, 'y'));
        fakeConsole::drain(fd);
      },
      // Silent: no greeting at all.
      [](fakeConsole::fd_t fd) { fakeConsole::drain(fd); },
      // The answer comes slower than the exchange may last.
      [](fakeConsole::fd_t fd) {
        fakeConsole::send(fd, "@");
        fakeConsole::drain(fd);
      },
      // The caller gives up while the daemon thinks.
      [&](fakeConsole::fd_t fd) {
        fakeConsole::send(fd, "@");
        fakeConsole::recv(fd, 6);
        commandSeen = true;
        fakeConsole::drain(fd);
      },
  });
  easyMeshConsoleClient cl(srv.address(), 10s);
  auto r = cl.Run(base::Background(), kEasyMeshStatus);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read EasyMesh console response: EOF");

  r = cl.Run(base::Background(), kEasyMeshStatus);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read EasyMesh console response: response exceeds 131072 bytes");

  // A short limit: this exchange is meant to run out of time.
  r = easyMeshConsoleClient(srv.address(), 300ms).Run(base::Background(), kEasyMeshStatus);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read EasyMesh console greeting: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));

  // No limit given: the whole exchange still ends after the default 4 s.
  r = easyMeshConsoleClient(srv.address(), 0s).Run(base::Background(), kEasyMeshStatus);
  ASSERT_FALSE(r);
  // Checks just the shared start of the text, leaving open which of the two reads the deadline
  // hits.
  EXPECT_TRUE(base::HasPrefix(r.error().Text(), "read EasyMesh console ")) << r.error().Text();
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper([&, c = cancel] {
    // Waits until the server has the command, so the cancel falls into the response and not the
    // greeting. The loop gives up after 6000 * 5 ms = 30 s, so the thread ends even if the command
    // never arrives.
    for (int i = 0; i < 6000 && !commandSeen; ++i) std::this_thread::sleep_for(5ms);
    c();
  });
  r = cl.Run(ctx, kEasyMeshStatus);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // thread terminates the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read EasyMesh console response: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

TEST(EasyMeshConsoleClient, RefusedConnection) {
  const uint16_t port = base::testing::RefusingLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = easyMeshConsoleClient(addr, 4s).Run(base::Background(), kEasyMeshStatus);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect to local EasyMesh console: dial tcp " + addr + ": connect: connection refused");

  // The address still refuses connections, yet the error names the command: the code is checked
  // before dialling.
  r = easyMeshConsoleClient(addr, 4s).Run(base::Background(), 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported EasyMesh console command 9");
}

// A console double counting exchanges and overlapping ones.
class countingConsole : public easyMeshConsole {
 public:
  base::Result<std::string> Run(const base::Context&, easyMeshConsoleCommand c) override {
    // fetch_add returns the count before the increment, so anything but 0 means another exchange
    // is still inside.
    if (active.fetch_add(1) != 0) overlapped = true;
    // Stretches the exchange so that callers not kept apart would really meet in it.
    std::this_thread::sleep_for(5ms);
    // Failed runs count too, which is why a failure leaves a gap in the numbers the tests see.
    ++runs;
    active.fetch_sub(1);
    if (fail) return base::Unexpected(base::Error::New("down"));
    // The run number tells a fresh answer from a cached one: "out 3 #2" is command 3 answered by
    // the second run.
    return "out " + std::to_string(c) + " #" + std::to_string(runs.load());
  }
  std::atomic<int> active{0}, runs{0};
  std::atomic<bool> overlapped{false}, fail{false};
};

TEST(MeshConsoleGate, CacheAges) {
  base::FakeClock clock;
  meshConsoleGate g(clock);
  countingConsole con;
  auto ctx = base::Background();

  auto r = g.consoleRead(ctx, nullptr, kEasyMeshStatus, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "EasyMesh console is unavailable");

  EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #1");
  // At 59 s the entry is younger than the 60 s asked for and is served again. One second later its
  // age equals the limit, which already counts as stale, and run 2 takes place.
  clock.Advance(59s);
  EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #1");
  EXPECT_EQ(con.runs, 1);
  clock.Advance(1s);
  EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #2");

  // A failure keeps the older entry; consoleRun always talks.
  con.fail = true;
  // This failure uses up run 3 while entry #2 stays readable. The next successful consoleRun is
  // therefore #4, and it replaces the entry for later reads.
  EXPECT_FALSE(g.consoleRun(ctx, &con, kEasyMeshStatus));
  EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #2");
  con.fail = false;
  EXPECT_EQ(*g.consoleRun(ctx, &con, kEasyMeshStatus), "out 3 #4");
  EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #4");

  // Drops the entry although no time has passed since it was stored, so the read has to talk
  // again.
  g.consoleInvalidate();
  EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #5");
}

// A fake clock whose wall time can be stepped, as an NTP correction does.
class mcgSteppedClock : public base::Clock {
 public:
  // The step touches wall time alone; steady time passes through, so the two can drift apart as on
  // a real host.
  WallTime Now() override { return inner.Now() + step; }
  SteadyTime SteadyNow() override { return inner.SteadyNow(); }
  base::Error SleepFor(const base::Context& ctx, std::chrono::nanoseconds d) override { return inner.SleepFor(ctx, d); }
  base::FakeClock inner;
  std::chrono::nanoseconds step{0};
};

TEST(MeshConsoleGate, WallClockStepsLeaveAgesAlone) {
  // Measured by wall time, a step of -24 h would make the entry's age negative and keep it for a
  // day, while +24 h would expire it at once. Both must leave the answer at #1 until 60 s of
  // steady time have passed.
  for (auto step : {-24h, 24h}) {
    mcgSteppedClock clock;
    meshConsoleGate g(clock);
    countingConsole con;
    auto ctx = base::Background();
    EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #1");
    clock.step = step;
    EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #1") << step.count();
    clock.inner.Advance(60s);
    EXPECT_EQ(*g.consoleRead(ctx, &con, kEasyMeshStatus, 60s), "out 3 #2") << step.count();
  }
}

TEST(MeshConsoleGate, OneExchangeAtATime) {
  meshConsoleGate g;
  countingConsole con;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        // Odd threads run one command and even threads read another, so the gate has to guard the
        // console as a whole and not each command by itself.
        if (i % 2) {
          (void)g.consoleRun(base::Background(), &con, kEasyMeshNotify);
        } else {
          (void)g.consoleRead(base::Background(), &con, kEasyMeshDetail, 0s);
          // Invalidation runs against the other threads' exchanges to show that it may come at any
          // moment.
          g.consoleInvalidate();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(con.overlapped);
  // 4 threads * 5 rounds: a maximum age of 0 lets no read be answered from the cache.
  EXPECT_EQ(con.runs, 20);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
