/*
 * Runs commands on a device's Telnet command line and turns the answers into records. The first
 * Run connects and logs in, and later ones reuse the socket until a failure closes it. Received
 * bytes pass through TelnetFilter, which splits them into text and protocol replies; login and Run
 * then watch the end of the collected text for a prompt. Each step has its own time limit, cut
 * short by one overall end time. A failed login is remembered and handed back by later calls
 * instead of being tried again. The two parsers at the end work on plain text and need no
 * connection.
 */
#include "internal/nusp/fiberolt/cli.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/resolver.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/base/sockets.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::fiberolt {

namespace {

using Clock = std::chrono::steady_clock;

// The socket error's text as Go writes it ("connection refused").
std::string errnoText(int e) {
  std::string t = base::SocketErrorText(e);
  // The cast matters: tolower is undefined for a negative char.
  if (!t.empty()) t[0] = char(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

base::Error sysError(const char* op, int e) { return base::Errorf("%s: %s", op, errnoText(e)); }

std::string_view trimPrompt(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool endsWithPrompt(std::string_view out) {
  // Blanks are cut first, so a prompt sent as "name# " is still seen.
  std::string_view t = trimPrompt(out);
  return base::HasSuffix(t, "#") || base::HasSuffix(t, ">");
}

int msLeft(Clock::time_point deadline) {
  // The cast rounds towards zero, so less than a millisecond left counts as passed. The cap keeps
  // the value within int; waitFor simply polls again if it was cut.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : int(left);
}

const base::Error& kTimeout = base::Error::Sentinel("i/o timeout");

// Waits for events on fd until the deadline; false when it passed.
bool waitFor(base::PollSocket fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each round, so polls that end early cannot stretch the wait beyond the
    // deadline.
    int left = msLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int n = base::PollSockets(&p, 1, left);
    if (n > 0) return true;
    if (n < 0 && !base::SocketWouldBlock(base::LastSocketError())) return true;  // the read or write reports it
  }
}

// "host:port" with an optional bracketed IPv6 host.
std::pair<std::string, std::string> splitHostPort(const std::string& hp) {
  // Split at the last colon, so "[::1]:2323" gives "::1" and "2323". Without a colon the port is
  // 23, Telnet's own.
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return {hp, "23"};
  std::string host = hp.substr(0, colon), port = hp.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

base::Result<base::PollSocket> dialTCP(const std::string& hostport, Clock::time_point deadline) {
  auto [host, portText] = splitHostPort(hostport);
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Both checks are needed: 70000 does not fit 16 bits and sets ec, while "23x" parses as 23 and
  // shows only in the leftover text.
  if (ec != std::errc() || p != portText.data() + portText.size()) {
    return base::Unexpected(base::Errorf("dial tcp %s: invalid port", hostport));
  }
  std::vector<base::netip::Addr> addrs;
  if (auto a = base::netip::ParseAddr(host)) {
    addrs.push_back(*a);
  } else {
    // The lookup draws on the same deadline as the connects after it, so a slow answer leaves them
    // less time.
    auto [ctx, cancel] = base::WithDeadline(base::Background(), deadline);
    auto r = base::LookupHost(ctx, host);
    cancel();
    if (!r) return base::Unexpected(base::Errorf("dial tcp %s: %v", hostport, r.error()));
    addrs = *r;
  }
  // Returned as it stands when the lookup gave no addresses; otherwise each failed connect
  // replaces it, and the last one is reported.
  base::Error last = base::Errorf("dial tcp %s: no address", hostport);
  for (const auto& a : addrs) {
    sockaddr_storage ss{};
    const socklen_t len = base::ToSockaddr(base::netip::AddrPort(a, port), ss);
    if (base::Error e = base::StartSockets()) return base::Unexpected(e);
    base::PollSocket fd = base::OpenNonBlockingSocket(ss.ss_family, SOCK_STREAM, 0);
    if (fd == base::kNoSocket) return base::Unexpected(sysError("socket", base::LastSocketError()));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc == 0) return fd;
    // The code is fetched right after connect, before another call can overwrite it.
    if (const int code = base::LastSocketError(); base::SocketConnectPending(code)) {
      // A timeout ends the whole dial instead of moving to the next address, since all addresses
      // share the deadline that has just passed.
      if (!waitFor(fd, POLLOUT, deadline)) {
        base::CloseSocket(fd);
        return base::Unexpected(base::Errorf("dial tcp %s: i/o timeout", hostport));
      }
      // Being writable only means that the connect has finished; SO_ERROR tells whether it worked.
      int err = 0;
      socklen_t el = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el);
      if (err == 0) return fd;
      last = base::Errorf("dial tcp %s: connect: %s", hostport, errnoText(err));
    } else {
      last = base::Errorf("dial tcp %s: connect: %s", hostport, errnoText(code));
    }
    // Only sockets that failed to connect get here. A connected one has been returned, and the
    // caller must close it.
    base::CloseSocket(fd);
  }
  return base::Unexpected(last);
}

// WILL to DONT are the consecutive values 251 to 254, which the range check in TelnetFilter::Feed
// relies on.
constexpr unsigned char kIAC = 255, kDONT = 254, kDO = 253, kWONT = 252, kWILL = 251, kSB = 250, kSE = 240;

// A pager's prompt at the end of what came: "--More--" closing the last
// line, or a last line of its own such as "---- More ( Press 'Q' to quit )
// ----". Cuts it (and the blanks before it) off and says so.
bool cutPagerPrompt(std::string& out) {
  std::string_view t = trimPrompt(out);
  if (t.empty()) return false;
  // The index in out just past the last non-blank. It is taken before any resize, because t points
  // into out.
  const size_t end = size_t(t.data() - out.data()) + t.size();
  if (base::HasSuffix(t, "--More--")) {
    // Drops the prompt with all that follows it. The loop below takes blanks and tabs only, so the
    // line break before the prompt stays.
    out.resize(end - std::string_view("--More--").size());
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return true;
  }
  // Only the end is searched: a long last line is no prompt, and each read
  // of a long answer costs no more than one look at it.
  constexpr size_t kMaxPrompt = 80;
  // With end at 1000 the search starts at 840.
  const size_t from = end > 2 * kMaxPrompt ? end - 2 * kMaxPrompt : 0;
  const size_t nl = std::string_view(out).substr(from, end - from).find_last_of("\r\n");
  // No line break in the window means the last line is longer than 160 bytes. When the window
  // starts at 0, the text is a single line and is still checked.
  if (nl == std::string::npos && from > 0) return false;
  const size_t start = nl == std::string::npos ? 0 : from + nl + 1;
  std::string_view line = trimPrompt(std::string_view(out).substr(start, end - start));
  // A ruler such as "-----" passes these tests too; the word "more" below is what tells a prompt
  // from it.
  if (line.size() > kMaxPrompt || !base::HasPrefix(line, "--") || !base::HasSuffix(line, "-")) return false;
  std::string lower(line);
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("more") == std::string::npos) return false;
  out.resize(start);
  return true;
}

// How many bytes at the start of s erase a pager prompt (backspaces, CRs,
// blanks before them, ANSI cursor and erase sequences); nullopt while what
// came so far is all erasing and more may follow. A run of erasing longer
// than any pager's ends the search, so a flood of blanks costs one pass.
std::optional<size_t> pagerErase(std::string_view s) {
  constexpr size_t kMaxErase = 4096;
  // i is how far the scan has come, erased the end of the last certain erasing. Blanks move i
  // alone and count only once a backspace, CR or escape sequence follows. So "\b \bX" gives 3,
  // while "\r  0/1" gives 1 and keeps its two blanks as text.
  size_t i = 0, erased = 0;
  while (i < s.size()) {
    if (i >= kMaxErase) return erased;
    const char c = s[i];
    if (c == '\b' || c == '\r') {
      erased = ++i;
    } else if (c == ' ') {
      ++i;
    } else if (c == '\x1b') {
      // The read may have ended in the middle of a sequence, so the caller must wait for more.
      if (i + 1 >= s.size()) return std::nullopt;
      if (s[i + 1] != '[') return erased;
      // For "\x1b[2K", j starts at the "2", stops at the "K", and erased becomes 4.
      size_t j = i + 2;
      while (j < s.size() && j < kMaxErase && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
      if (j >= kMaxErase) return erased;
      if (j >= s.size()) return std::nullopt;
      if (!std::isalpha(static_cast<unsigned char>(s[j]))) return erased;
      erased = i = j + 1;
    } else {
      return erased;
    }
  }
  // Also reached for empty input, which is the usual state right after a prompt was cut.
  return std::nullopt;
}

// The number after a label of the optical reading, 0 when absent or unreadable.
double labelValue(std::string_view out, std::string_view label) {
  auto at = out.find(label);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = out.substr(at + label.size());
  // Cut at the line's end first, so a label without a value cannot pick up a number from the next
  // line.
  rest = rest.substr(0, rest.find('\n'));
  rest = base::TrimSpace(rest);
  if (base::HasPrefix(rest, ":")) rest = base::TrimSpace(rest.substr(1));
  // A remark in brackets after the number is dropped: ": -18.5 (low)" reads as -18.5.
  if (auto p = rest.find('('); p != std::string_view::npos) rest = base::TrimSpace(rest.substr(0, p));
  if (rest.empty() || rest == "-") return 0;
  return ParseFloat(rest).value_or(0);
}

}  // namespace

// State lives in the object, since a read can end anywhere in a command; the next call carries on
// from there. Both outputs are appended to, not cleared.
void TelnetFilter::Feed(std::string_view in, std::string& data, std::string& replies) {
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    switch (state_) {
      case st::cr:
        // Back to data before falling through, so the byte after a CR is treated like any other,
        // be it a line feed or the start of a command.
        state_ = st::data;
        if (b == 0) break;  // CR NUL is a bare CR
        [[fallthrough]];
      case st::data:
        if (b == kIAC) {
          state_ = st::iac;
        } else {
          data.push_back(ch);
          if (ch == '\r') state_ = st::cr;
        }
        break;
      case st::iac:
        // A doubled IAC stands for one data byte of 255.
        if (b == kIAC) {
          data.push_back(ch);
          state_ = st::data;
        } else if (b >= kWILL && b <= kDONT) {
          // Kept for later, because the option it refers to is the next byte and may come with the
          // next read.
          verb_ = b;
          state_ = st::verb;
        } else if (b == kSB) {
          state_ = st::sb;
        } else {
          state_ = st::data;  // NOP, GA, DM and the like carry no text
        }
        break;
      // WILL is answered with DONT and DO with WONT, each naming the same option byte. WONT and
      // DONT get no reply, which keeps the two sides from answering each other without end.
      case st::verb:
        // Offers and requests alike are refused; refusals need no answer.
        if (verb_ == kWILL) replies += {char(kIAC), char(kDONT), ch};
        if (verb_ == kDO) replies += {char(kIAC), char(kWONT), ch};
        state_ = st::data;
        break;
      // Everything up to IAC SE is discarded. An IAC followed by another byte stays inside the
      // block.
      case st::sb:
        if (b == kIAC) state_ = st::sbIAC;
        break;
      case st::sbIAC:
        state_ = b == kSE ? st::data : st::sb;
        break;
    }
  }
}

// The overall budget runs from construction, not from the first connect, so time spent idle counts
// as well.
CLI::CLI(std::string host, std::string user, std::string pass, CLILimits limits)
    : host_(std::move(host)), user_(std::move(user)), pass_(std::move(pass)), limits_(limits),
      end_(Clock::now() + limits.budget) {}

CLI::~CLI() { close(); }

// May be called repeatedly. Resetting fd_ is what makes the next ensure dial again.
void CLI::close() {
  if (fd_ != base::kNoSocket) base::CloseSocket(fd_);
  fd_ = base::kNoSocket;
}

// No single step can run past the overall end, however long its own limit is.
Clock::time_point CLI::until(std::chrono::milliseconds d) const { return std::min(Clock::now() + d, end_); }

base::Result<size_t> CLI::readSome(char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, static_cast<int>(n), 0);
    // Reading comes before waiting, so bytes that have already arrived are returned even if the
    // deadline has passed.
    if (r > 0) return size_t(r);
    // An orderly close by the peer is an error here, so success means at least one byte.
    if (r == 0) return base::Unexpected(base::Error::New("EOF"));
    const int code = base::LastSocketError();
    if (!base::SocketWouldBlock(code)) return base::Unexpected(sysError("read", code));
    if (!waitFor(fd_, POLLIN, deadline)) return base::Unexpected(kTimeout);
  }
}

base::Result<std::string> CLI::readText(Clock::time_point deadline) {
  char buf[2048];
  auto n = readSome(buf, sizeof buf, deadline);
  if (!n) return base::Unexpected(n.error());
  std::string data, reply;
  telnet_.Feed(std::string_view(buf, *n), data, reply);
  // Replies go out before the text is handed on. The text may be empty when a read held only
  // protocol bytes; callers just read again.
  if (!reply.empty()) {
    if (auto err = writeAll(reply, deadline)) return base::Unexpected(err);
  }
  return data;
}

base::Error CLI::writeAll(std::string_view s, Clock::time_point deadline) {
  while (!s.empty()) {
    ssize_t w = ::send(fd_, s.data(), static_cast<int>(s.size()), base::kSendNoSignal);
    if (w > 0) {
      // send may take only part of the text; the loop goes on with the rest.
      s.remove_prefix(size_t(w));
      continue;
    }
    if (w < 0 && !base::SocketWouldBlock(base::LastSocketError())) return sysError("write", base::LastSocketError());
    if (!waitFor(fd_, POLLOUT, deadline)) return kTimeout;
  }
  return {};
}

base::Error CLI::ensure() {
  // An open socket is one whose login has succeeded, since each login failure below closes it.
  if (fd_ != base::kNoSocket) return {};
  if (failed_) return failed_;
  if (Clock::now() >= end_) return failed_ = base::Error::New("cli: time budget spent");
  auto fd = dialTCP(host_, until(limits_.dial));
  if (!fd) return failed_ = fd.error();
  fd_ = *fd;
  // One deadline for the whole dialogue, not one per read.
  const auto deadline = until(limits_.login);
  enum { wantUser, wantPass, wantPrompt } state = wantUser;
  std::string& transcript = transcript_;
  transcript.clear();
  // A fresh filter: a command left half read on an earlier connection would swallow the start of
  // this one.
  telnet_ = {};
  for (;;) {
    auto n = readText(deadline);
    if (!n) {
      close();
      return failed_ = base::Errorf("cli login read: %w", n.error());
    }
    transcript += *n;
    // Bounds the memory a device can use up by sending text without ever showing a prompt.
    if (transcript.size() > limits_.maxAnswer) {
      close();
      return failed_ = base::Errorf("cli login read: %w", base::Errorf("answer exceeds %d bytes", limits_.maxAnswer));
    }
    std::string_view t = trimPrompt(transcript);
    switch (state) {
      case wantUser:
        if (base::HasSuffix(t, "Username:") || base::HasSuffix(t, "login:")) {
          writeAll(user_ + "\r\n", deadline);
          state = wantPass;
        }
        break;
      case wantPass:
        if (base::HasSuffix(t, "Password:")) {
          writeAll(pass_ + "\r\n", deadline);
          state = wantPrompt;
        }
        break;
      case wantPrompt:
        if (base::HasSuffix(t, "#") || base::HasSuffix(t, ">")) return {};
        if (base::HasSuffix(t, "Username:")) state = wantUser;
        break;
    }
  }
}

base::Result<std::string> CLI::Run(std::string_view command) {
  if (auto err = ensure()) return base::Unexpected(err);
  // Covers the command and all pages of its answer together.
  const auto deadline = until(limits_.command);
  if (auto err = writeAll(std::string(command) + "\r\n", deadline)) {
    close();
    return base::Unexpected(err);
  }
  std::string out;
  // Where a pager prompt was cut off while its erasing may still come (npos:
  // none; a plain index, which gcc's flow analysis follows through the loop).
  size_t paged = std::string::npos;
  for (;;) {
    auto n = readText(deadline);
    if (!n) {
      // The rest of this answer would be read as the next one's.
      close();
      return out;
    }
    out += *n;
    if (out.size() > limits_.maxAnswer) {
      close();
      return base::Unexpected(base::Errorf("cli %q: answer exceeds %d bytes", std::string(command), limits_.maxAnswer));
    }
    if (paged != std::string::npos) {
      // Example: "row1\n--More--" is cut to "row1\n" with paged at 5, and a space is sent. If
      // "\b\b \brow2\nOLT#" comes next, 4 bytes are erased at 5 and the text reads
      // "row1\nrow2\nOLT#".
      auto erase = pagerErase(std::string_view(out).substr(paged));
      // Still undecided, so no prompt is looked for while erasing bytes may sit at the end of the
      // text.
      if (!erase) continue;
      out.erase(paged, *erase);
      paged = std::string::npos;
    }
    // A pager's prompt: taken out of the answer and answered with a space,
    // within the same deadline and size limit.
    if (cutPagerPrompt(out)) {
      // An index stays valid when out grows and moves its storage, which a pointer or view would
      // not.
      paged = out.size();
      if (auto err = writeAll(" ", deadline)) {
        close();
        return base::Unexpected(err);
      }
      continue;
    }
    if (endsWithPrompt(out)) return out;
  }
}

std::vector<ONUInfo> ParseONUInfos(std::string_view output) {
  std::vector<ONUInfo> rows;
  for (const auto& line : base::Split(output, "\n")) {
    auto f = base::Fields(line);
    // Rows are known by a "/" in the first field, so headings, rulers and the prompt line normally
    // drop out. The last two columns may be missing and then stay empty.
    if (f.size() < 3 || f[0].find('/') == std::string::npos) continue;
    ONUInfo r;
    r.ID = f[0];
    // The bare word "SN" in this column is not taken as a value; SN stays empty while the rest of
    // the row is kept.
    if (f[1] != "SN") r.SN = f[1];
    r.UpTime = f[2];
    if (f.size() > 3) r.ConfigState = f[3];
    if (f.size() > 4) r.MemberState = f[4];
    rows.push_back(std::move(r));
  }
  return rows;
}

// A reading of 0 can also mean that the label was absent or its value unreadable. The port state
// has EthKnown to tell these apart.
ONUOptical ParseONUOptical(std::string_view output) {
  ONUOptical o;
  o.Voltage = labelValue(output, "Power Feed Voltage(V)");
  o.RX = labelValue(output, "RX Optical Power(dBm)");
  o.TX = labelValue(output, "TX Optical Power(dBm)");
  o.Bias = labelValue(output, "Laser Bias Current(mA)");
  o.Temp = labelValue(output, "Temperature(C)");
  if (auto at = output.find("Port status is"); at != std::string_view::npos) {
    o.EthKnown = true;
    // Searched from the label onwards, so an earlier "Linkup" does not count.
    o.EthUp = output.find("Linkup", at) != std::string_view::npos;
  }
  return o;
}

}  // namespace rodiravo::nusp::fiberolt
