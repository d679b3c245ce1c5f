/*
 * Carries out one command on the daemon's text console over a non-blocking TCP socket and
 * remembers the results. Run dials, reads to the greeting's prompt, sends the command, reads to
 * the next prompt and returns the text between them; one deadline covers the whole sequence.
 * Received bytes pass through the Telnet decoder, whose refusals are sent back before the text is
 * searched for the prompt. The gate wraps this with a mutex and a cache per command, so its
 * callers take turns and may reuse a recent answer.
 */
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/resolver.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/base/sockets.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using Steady = std::chrono::steady_clock;

// kWILL to kDONT are consecutive (251 to 254), which the range test in Decode relies on.
constexpr uint8_t kIAC = 255, kSB = 250, kSE = 240, kWILL = 251, kWONT = 252, kDO = 253, kDONT = 254;

// Sentinels, so callers can tell a time-out or a closed connection from other errors with
// base::Is.
const base::Error& kIOTimeout = base::Error::Sentinel("i/o timeout");
const base::Error& kEOF = base::Error::Sentinel("EOF");

std::string errnoText(int e) {
  std::string t = base::SocketErrorText(e);
  // The cast keeps tolower defined for bytes above 127, which may be negative as plain char.
  if (!t.empty()) t[0] = char(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimRightBlank(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// An open socket, closed on every path out of Run.
class conn {
 public:
  // Keeps a reference to the context, which must outlive the connection; Run declares its context
  // first for that reason.
  conn(const base::Context& ctx, Steady::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  ~conn() {
    if (fd_ != base::kNoSocket) base::CloseSocket(fd_);
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  base::Error dial(const std::string& address);
  // Some bytes, or an error (kEOF, kIOTimeout, the context's, a socket error).
  base::Result<size_t> read(uint8_t* buf, size_t n);
  base::Error write(std::string_view s);

 private:
  // False once the context ended or the deadline passed; err tells which.
  bool wait(short events, base::Error& err);

  const base::Context& ctx_;
  Steady::time_point deadline_;
  // Reset to kNoSocket after each close in dial, so the destructor doesn't close the same
  // descriptor twice.
  base::PollSocket fd_ = base::kNoSocket;
};

bool conn::wait(short events, base::Error& err) {
  for (;;) {
    if (auto e = ctx_.Err()) {
      err = e;
      return false;
    }
    // Rounded up, so a time-out is only reported once the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Steady::now()).count();
    if (left <= 0) {
      err = kIOTimeout;
      return false;
    }
    // Short slices so the end of the context is seen promptly.
    pollfd p{fd_, events, 0};
    // With 120 ms left the polls last at most 50, 50 and 20 ms, and the context is checked again
    // before each.
    int n = base::PollSockets(&p, 1, int(std::min<long long>(left, 50)));
    if (n > 0) return true;
    if (n < 0 && !base::SocketWouldBlock(base::LastSocketError())) return true;  // the call that follows reports it
  }
}

base::Error conn::dial(const std::string& address) {
  // Splits at the last colon so an IPv6 address keeps its own: "[::1]:7777" gives "[::1]" and
  // "7777", and the brackets go next.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Errorf("dial tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon), portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number that fits 16 bits: "70000" overflows, "77x" leaves a rest and
  // an empty port has no digits, so all three are refused.
  if (ec != std::errc() || p != portText.data() + portText.size()) {
    return base::Errorf("dial tcp %s: invalid port", address);
  }
  std::vector<base::netip::Addr> addrs;
  // A literal address needs no lookup; any other host goes to the resolver, bounded by the same
  // context.
  if (auto a = base::netip::ParseAddr(host)) {
    addrs.push_back(*a);
  } else {
    auto r = base::LookupHost(ctx_, host);
    if (!r) return base::Errorf("dial tcp %s: %w", address, r.error());
    addrs = *r;
  }
  // Returned as it is when there are no addresses; otherwise each failed connect overwrites it, so
  // the caller sees the last failure.
  base::Error last = base::Errorf("dial tcp %s: no address", address);
  for (const auto& a : addrs) {
    sockaddr_storage ss{};
    const socklen_t len = base::ToSockaddr(base::netip::AddrPort(a, port), ss);
    if (base::Error e = base::StartSockets()) return base::Errorf("dial tcp %s: %w", address, e);
    base::PollSocket fd = base::OpenNonBlockingSocket(ss.ss_family, SOCK_STREAM, 0);
    if (fd == base::kNoSocket) return base::Errorf("dial tcp %s: socket: %s", address, errnoText(base::LastSocketError()));
    // Stored at once, so the destructor closes the socket on whichever way out follows.
    fd_ = fd;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
    if (const int code = base::LastSocketError(); base::SocketConnectPending(code)) {
      base::Error werr;
      // Running out of time ends the dial without trying further addresses, because they all share
      // one deadline.
      if (!wait(POLLOUT, werr)) {
        base::CloseSocket(fd_);
        fd_ = base::kNoSocket;
        if (base::Is(werr, kIOTimeout)) return base::Errorf("dial tcp %s: %w", address, werr);
        return werr;
      }
      // A pending connect also becomes writable when it fails, so SO_ERROR has to tell success (0)
      // from the reason.
      int err = 0;
      socklen_t el = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el);
      if (err == 0) return {};
      last = base::Errorf("dial tcp %s: connect: %s", address, errnoText(err));
    } else {
      last = base::Errorf("dial tcp %s: connect: %s", address, errnoText(code));
    }
    base::CloseSocket(fd_);
    fd_ = base::kNoSocket;
  }
  return last;
}

base::Result<size_t> conn::read(uint8_t* buf, size_t n) {
  for (;;) {
    // Tries to receive first and waits only when there is nothing yet, so bytes already buffered
    // are returned without a poll.
    ssize_t r = ::recv(fd_, reinterpret_cast<char*>(buf), static_cast<int>(n), 0);
    if (r > 0) return size_t(r);
    // Zero bytes means the peer closed its side; reporting it as an error keeps readPrompt from
    // looping.
    if (r == 0) return base::Unexpected(kEOF);
    if (const int code = base::LastSocketError(); !base::SocketWouldBlock(code)) {
      return base::Unexpected(base::Errorf("read tcp: %s", errnoText(code)));
    }
    base::Error werr;
    if (!wait(POLLIN, werr)) return base::Unexpected(werr);
  }
}

base::Error conn::write(std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the text; the part sent is cut off and the loop continues with
    // the rest.
    ssize_t w = ::send(fd_, s.data(), static_cast<int>(s.size()), base::kSendNoSignal);
    if (w > 0) {
      s.remove_prefix(size_t(w));
      continue;
    }
    if (const int code = base::LastSocketError(); w < 0 && !base::SocketWouldBlock(code)) {
      return base::Errorf("write tcp: %s", errnoText(code));
    }
    base::Error werr;
    if (!wait(POLLOUT, werr)) return werr;
  }
  return {};
}

// Reads up to and including the next prompt line.
base::Result<std::string> readPrompt(const base::Context& ctx, conn& c, telnetDecoder& dec) {
  // Collects everything since the call began, as the prompt line may arrive split over several
  // reads.
  std::string acc;
  uint8_t buf[4096];
  std::string data, reply;
  for (;;) {
    auto r = c.read(buf, sizeof buf);
    if (!r) {
      const base::Error& e = r.error();
      // The context's own error takes precedence over whatever the socket reported.
      if (auto ce = ctx.Err()) return base::Unexpected(ce);
      if (base::Is(e, kIOTimeout)) {
        auto dl = ctx.Deadline();
        // A time-out is reported as a missing prompt while the context's deadline is absent or
        // still ahead, and as an exceeded deadline once it has passed.
        if (!dl || Steady::now() < *dl) return base::Unexpected(base::Error::New("timed out waiting for prompt"));
        return base::Unexpected(base::ErrDeadlineExceeded);
      }
      return base::Unexpected(e);
    }
    data.clear();
    reply.clear();
    dec.Decode(std::span<const uint8_t>(buf, *r), data, reply);
    if (!reply.empty()) {
      if (auto e = c.write(reply)) return base::Unexpected(base::Errorf("reply to Telnet negotiation: %w", e));
    }
    // Checked before appending, so acc never exceeds the limit: 131000 bytes held plus 100 new
    // ones make 131100, over 131072, and fail. Negotiation bytes don't count.
    if (acc.size() + data.size() > kEasyMeshConsoleMaxResponse) {
      return base::Unexpected(base::Errorf("response exceeds %d bytes", kEasyMeshConsoleMaxResponse));
    }
    acc += data;
    // A read holding only negotiation adds no text, so there is no new prompt to look for.
    if (!data.empty() && hasEasyMeshConsolePrompt(acc)) return acc;
  }
}

}  // namespace

base::Result<std::string> easyMeshConsoleCommandText(easyMeshConsoleCommand c) {
  switch (c) {
    case kEasyMeshTestOn: return std::string("td test on");
    case kEasyMeshTestOff: return std::string("td test off");
    case kEasyMeshStatus: return std::string("td s1");
    case kEasyMeshDiscovery: return std::string("td discovery");
    case kEasyMeshNotify: return std::string("td notify");
    case kEasyMeshRadioCap: return std::string("td radiocap");
    case kEasyMeshDetail: return std::string("td dtt detail");
  }
  // Reached by numbers outside the table, including the 0 that marks the clean refresh among the
  // actions.
  return base::Unexpected(base::Errorf("unsupported EasyMesh console command %d", int(c)));
}

// A byte-wise state machine: 0 is plain text, 1 follows an IAC, 2 awaits the option after a verb,
// 3 is inside a subnegotiation and 4 follows an IAC in there. For example 255 251 1 (WILL, option
// 1) adds no data and the reply 255 254 1 (DONT, option 1).
void telnetDecoder::Decode(std::span<const uint8_t> in, std::string& data, std::string& reply) {
  for (uint8_t b : in) {
    switch (state) {
      case 0:
        if (b == kIAC) {
          state = 1;
        } else {
          data.push_back(char(b));
        }
        break;
      case 1:
        if (b == kSB) {
          state = 3;
        } else if (b >= kWILL && b <= kDONT) {
          verb = b;
          state = 2;
        } else if (b == kIAC) {
          // A doubled IAC stands for one data byte of 255.
          data.push_back(char(kIAC));
          state = 0;
        } else {
          state = 0;  // a two-byte command
        }
        break;
      case 2:
        // WILL is refused with DONT and DO with WONT. WONT and DONT get no reply, as they ask for
        // nothing that would need refusing.
        if (verb == kWILL) reply += std::string{char(kIAC), char(kDONT), char(b)};
        if (verb == kDO) reply += std::string{char(kIAC), char(kWONT), char(b)};
        state = 0;
        break;
      case 3:
        if (b == kIAC) state = 4;
        break;
      default:
        // Only SE ends the subnegotiation; any other byte after the IAC, a doubled one included,
        // is skipped as part of it.
        state = b == kSE ? 0 : 3;
        break;
    }
  }
}

// True when the last non-blank line is "@" alone: "ok\r\n@ " qualifies, "user@" does not. Trailing
// blanks go first, or a newline after the prompt would make the last line empty.
bool hasEasyMeshConsolePrompt(std::string_view text) {
  text = trimRightBlank(text);
  auto nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  return base::TrimSpace(last) == "@";
}

std::string easyMeshConsoleLF(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Only the CR of a pair is dropped; a lone one stays, so "a\r\nb\rc" becomes "a\nb\rc".
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    s.push_back(in[i]);
  }
  return s;
}

std::string trimEasyMeshConsolePrompt(std::string_view in) {
  const std::string s = easyMeshConsoleLF(in);
  // A view into s, so s must live until the copy in the return is made.
  std::string_view t = trimRightBlank(s);
  auto nl = t.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? t : t.substr(nl + 1);
  // Cuts just the prompt line: "x\n@" gives "x", and a bare "@" gives an empty string. Text
  // without a prompt is merely trimmed.
  if (base::TrimSpace(last) == "@") t = nl == std::string_view::npos ? std::string_view{} : t.substr(0, nl + 1);
  return std::string(base::TrimSpace(t));
}

base::Result<std::string> easyMeshConsoleClient::Run(const base::Context& parent, easyMeshConsoleCommand c) {
  auto text = easyMeshConsoleCommandText(c);
  if (!text) return base::Unexpected(text.error());
  // A zero or negative timeout falls back to 4 s, so an exchange always has a limit.
  auto limit = timeout_ > std::chrono::nanoseconds::zero() ? timeout_ : std::chrono::nanoseconds(std::chrono::seconds(4));
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  // Cancels the derived context on every return, early errors included.
  struct canceller {
    base::CancelFunc& f;
    ~canceller() { f(); }
  } guard{cancel};
  auto deadline = ctx.Deadline().value_or(Steady::now() + limit);

  conn cn(ctx, deadline);
  if (auto e = cn.dial(address_)) return base::Unexpected(base::Errorf("connect to local EasyMesh console: %w", e));
  telnetDecoder dec;
  // The greeting ends in a prompt of its own. It has to be consumed before the command is sent, or
  // it would be taken for the end of the response.
  if (auto g = readPrompt(ctx, cn, dec); !g) {
    return base::Unexpected(base::Errorf("read EasyMesh console greeting: %w", g.error()));
  }
  if (auto e = cn.write(*text + "\n")) {
    return base::Unexpected(base::Errorf("send EasyMesh console command: %w", e));
  }
  // Reuses the decoder from the greeting, so a Telnet sequence begun there is still finished
  // correctly.
  auto resp = readPrompt(ctx, cn, dec);
  if (!resp) return base::Unexpected(base::Errorf("read EasyMesh console response: %w", resp.error()));
  return trimEasyMeshConsolePrompt(*resp);
}

std::shared_ptr<easyMeshConsole> newDefaultEasyMeshConsole() {
  return std::make_shared<easyMeshConsoleClient>("127.0.0.1:7777", std::chrono::seconds(4));
}

// The caller must already hold mu_; the mutex isn't recursive, so locking it here again would be
// an error.
base::Result<std::string> meshConsoleGate::runLocked(const base::Context& ctx, easyMeshConsole* console,
                                                     easyMeshConsoleCommand c) {
  if (console == nullptr) return base::Unexpected(base::Error::New("EasyMesh console is unavailable"));
  auto r = console->Run(ctx, c);
  // A failed exchange leaves the command's earlier cached output in place.
  if (!r) return r;
  // Stamped after the exchange, so the age counts from when the answer was complete.
  cache_[c] = output{*r, clock_->SteadyNow()};
  return r;
}

base::Result<std::string> meshConsoleGate::consoleRun(const base::Context& ctx, easyMeshConsole* console,
                                                      easyMeshConsoleCommand c) {
  std::lock_guard lk(mu_);
  return runLocked(ctx, console, c);
}

base::Result<std::string> meshConsoleGate::consoleRead(const base::Context& ctx, easyMeshConsole* console,
                                                       easyMeshConsoleCommand c, std::chrono::nanoseconds maxAge) {
  std::lock_guard lk(mu_);
  // The comparison is strict: output 3 s old is served for a maxAge of 5 s but not of 3 s, and a
  // maxAge of zero always talks to the console. If that exchange fails, the caller gets the error
  // and not the stale text.
  if (auto it = cache_.find(c); it != cache_.end() && clock_->SteadyNow() - it->second.at < maxAge) {
    return it->second.text;
  }
  return runLocked(ctx, console, c);
}

// Waits for an exchange in progress to finish, so the output it stores is cleared as well.
void meshConsoleGate::consoleInvalidate() {
  std::lock_guard lk(mu_);
  cache_.clear();
}

}  // namespace rodiravo::nusp::platforms
