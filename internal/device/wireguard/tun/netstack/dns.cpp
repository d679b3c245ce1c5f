// Name lookups through the stack (DNS over UDP, then TCP, RFC 1035) and
// dialing by name.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/random.hpp"
#include "internal/device/wireguard/tun/netstack/netstack.hpp"
#include "internal/device/wireguard/tun/netstack/stack_internal.hpp"

namespace rodiravo::wg::tun::netstack {

using base::Error;
using base::Result;

namespace {

// These texts also serve as tags: TryOneName compares error texts with some of them to tell
// protocol failures from network ones, and compares kNoSuchHost by pointer. Use the constants and
// do not repeat the literals.
const char* const kNoSuchHost = "no such host";
const char* const kLameReferral = "lame referral";
const char* const kCannotUnmarshal = "cannot unmarshal DNS message";
const char* const kCannotMarshal = "cannot marshal DNS message";
const char* const kServerMisbehaving = "server misbehaving";
const char* const kInvalidResponse = "invalid DNS response";
const char* const kNoAnswer = "no answer from DNS server";

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

// Masks for the second 16-bit word of the header, whose low four bits are the response code. For
// example, 0x8183 is a response with recursion desired and available, and code 3.
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagAuthoritative = 0x0400;
constexpr uint16_t kFlagTruncated = 0x0200;
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint16_t kFlagRecursionAvailable = 0x0080;

// Reads a big-endian value: bytes 0x01 0x2c give 300. It does not check the range, so callers must
// first make sure that off + 1 is inside b.
uint16_t Get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  int RCode() const { return flags & 0xf; }
};

// A DNS message being read; every reader reports failure by returning false.
struct Msg {
  // Borrowed, not copied: the buffer must outlive this reader and the record data taken from it.
  // Reads start at off and move it forward.
  std::span<const uint8_t> b;
  size_t off = 0;

  bool ReadHeader(Header& h) {
    if (b.size() < 12) return false;
    h.id = Get16(b, 0);
    h.flags = Get16(b, 2);
    h.qd = Get16(b, 4);
    h.an = Get16(b, 6);
    h.ns = Get16(b, 8);
    h.ar = Get16(b, 10);
    // The header has a fixed 12 bytes, so the first question starts here.
    off = 12;
    return true;
  }

  // A name at off (compression pointers followed), as dotted text with a final dot.
  bool ReadName(std::string& out) {
    out.clear();
    size_t p = off;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (p >= b.size()) return false;
      uint8_t len = b[p];
      // Two set top bits mark a compression pointer, whose other 14 bits are an offset from the
      // start of the message. Bytes 0xc0 0x0c lead to offset 12, the name of the first question.
      if ((len & 0xc0) == 0xc0) {
        // Pointers may form a loop, so the 65th jump fails the read.
        if (p + 1 >= b.size() || ++hops > 64) return false;
        size_t target = static_cast<size_t>((len & 0x3f) << 8 | b[p + 1]);
        // Reading resumes after the first pointer, wherever the chain leads; later jumps must not
        // move off again.
        if (!jumped) off = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      // The two remaining prefixes are refused, which leaves plain labels of at most 63 bytes.
      if ((len & 0xc0) != 0) return false;
      if (len == 0) {
        if (!jumped) off = p + 1;
        // The root name has no labels, so it gets its single dot here.
        if (out.empty()) out = ".";
        return out.size() <= 255;
      }
      // Checks the label's own bytes; the byte after them is checked at the top of the next round.
      if (p + 1 + len > b.size()) return false;
      out.append(reinterpret_cast<const char*>(b.data() + p + 1), len);
      out.push_back('.');
      p += 1 + len;
    }
  }

  bool ReadQuestion(std::string& name, uint16_t& type, uint16_t& cls) {
    if (!ReadName(name) || off + 4 > b.size()) return false;
    type = Get16(b, off);
    cls = Get16(b, off + 2);
    off += 4;
    return true;
  }

  // The data is a view into the message, so it is valid only as long as the message buffer.
  struct RR {
    std::string name;
    uint16_t type = 0, cls = 0;
    std::span<const uint8_t> data;
  };
  bool ReadRR(RR& rr) {
    // Ten fixed bytes follow the name: type, class, a four-byte time to live that is skipped, and
    // the data length.
    if (!ReadName(rr.name) || off + 10 > b.size()) return false;
    rr.type = Get16(b, off);
    rr.cls = Get16(b, off + 2);
    uint16_t rdlen = Get16(b, off + 8);
    off += 10;
    if (off + rdlen > b.size()) return false;
    rr.data = b.subspan(off, rdlen);
    // Steps over the data whatever the type, so a walk can pass records it does not understand.
    off += rdlen;
    return true;
  }
};

// Folds only A to Z, independent of the locale, because a server may return the name in another
// letter case than it was asked in.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

struct Question {
  std::string name;  // with the final dot
  uint16_t type = 0;
};

// Builds a query with one question and hands back its random id, which CheckResponse later
// requires in the reply.
Result<std::vector<uint8_t>> NewRequest(const Question& q, uint16_t& id) {
  uint8_t r[2];
  base::RandomBytes(std::span<uint8_t>(r, 2));
  id = static_cast<uint16_t>(r[0] | r[1] << 8);
  // The id, flags with only recursion desired set, a question count of 1, and three zero record
  // counts.
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(kFlagRecursionDesired >> 8), 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view n = q.name;
  if (n != ".") {
    // Writes each label after its length: "example.com." becomes 7 "example" 3 "com", and the zero
    // byte below ends the name.
    while (!n.empty()) {
      size_t dot = n.find('.');
      std::string_view label = n.substr(0, dot);
      // An empty label, as in "a..b", would end the name early, and a length above 63 would run
      // into the bits that mark a pointer.
      if (label.empty() || label.size() > 63) return Error::New(kCannotMarshal);
      m.push_back(static_cast<uint8_t>(label.size()));
      m.insert(m.end(), label.begin(), label.end());
      // After the final dot the rest is empty, which ends the loop without an empty last label.
      n = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
    }
  }
  m.push_back(0);
  for (uint16_t v : {q.type, kClassIN}) {
    m.push_back(static_cast<uint8_t>(v >> 8));
    m.push_back(static_cast<uint8_t>(v));
  }
  return m;
}

// The response matches our request and question.
bool CheckResponse(uint16_t reqID, const Question& q, const Header& h, const std::string& name, uint16_t type,
                   uint16_t cls) {
  return (h.flags & kFlagResponse) != 0 && h.id == reqID && type == q.type && cls == kClassIN &&
         EqualFoldASCII(name, q.name);
}

// The position is kept as an offset, so it stays right when msg is moved or copied.
struct Answer {
  Header h;
  std::vector<uint8_t> msg;
  size_t answersAt = 0;    // offset of the answer section (or of its first wanted record)
  uint16_t answersLeft = 0;  // records from answersAt to the end of the section
};

// Once the context is done, the I/O error is most likely just its effect, so the cause is reported
// instead: ErrTimeout for a passed deadline, ErrCanceledOp otherwise.
Error RoundTripError(const Error& e, const base::Context& ctx) {
  if (ctx.IsDone()) {
    return base::Is(ctx.Err(), base::ErrDeadlineExceeded) ? ErrTimeout : ErrCanceledOp;
  }
  return e;
}

// Asks one server over UDP, and over TCP only if the UDP reply was truncated; a UDP error is
// returned without trying TCP. The limit applies to each transport anew, so 5 seconds can add up
// to 10, within the parent's own deadline.
Result<Answer> Exchange(Net& net, const base::Context& parent, const Addr& server, const Question& q,
                        std::chrono::nanoseconds limit) {
  uint16_t id = 0;
  auto req = NewRequest(q, id);
  if (!req) return req.error();
  for (bool tcp : {false, true}) {
    auto [ctx, cancel] = base::WithTimeout(parent, limit);
    // Shared because the cancellation hook below holds the connection too.
    std::shared_ptr<Conn> conn;
    AddrPort to(server, 53);
    if (tcp) {
      auto c = net.DialContextTCPAddrPort(ctx, to);
      if (!c) {
        cancel();
        return RoundTripError(c.error(), ctx);
      }
      conn = std::move(*c);
    } else {
      auto c = net.DialUDPAddrPort(AddrPort(), to);
      if (!c) {
        cancel();
        return c.error();
      }
      conn = std::move(*c);
    }
    if (auto dl = ctx.Deadline()) {
      if (Error e = conn->SetDeadline(*dl)) {
        cancel();
        return e;
      }
    }
    // Cancellation ends a waiting read at once.
    auto reg = ctx.OnDone([conn] { (void)conn->SetDeadline(std::chrono::steady_clock::now()); });
    Answer ans;
    Error rerr;
    std::string qname;
    uint16_t qtype = 0, qcls = 0;
    if (!tcp) {
      if (auto w = conn->Write(*req); !w) rerr = w.error();
      // Datagrams that cannot be read or do not match the query are dropped and the wait goes on,
      // so a stray packet does not end the lookup. The connection's deadline bounds the loop.
      while (!rerr) {
        // 512 bytes is the classic limit for DNS over UDP, and the query announces no larger size.
        std::vector<uint8_t> buf(512);
        auto n = conn->Read(buf);
        if (!n) {
          rerr = n.error();
          break;
        }
        buf.resize(*n);
        Msg m{buf};
        Header h;
        if (!m.ReadHeader(h) || !m.ReadQuestion(qname, qtype, qcls)) continue;
        if (!CheckResponse(id, q, h, qname, qtype, qcls)) continue;
        ans.h = h;
        ans.msg = std::move(buf);
        break;
      }
    } else {
      // Over TCP a message follows its two-byte length. A query for "example.com." has 12 + 13 + 4
      // = 29 bytes, so the prefix is 0x00 0x1d.
      std::vector<uint8_t> framed = {static_cast<uint8_t>(req->size() >> 8), static_cast<uint8_t>(req->size())};
      framed.insert(framed.end(), req->begin(), req->end());
      // A stream may deliver a message in pieces, so this reads until the span is full or a read
      // fails.
      auto readFull = [&](std::span<uint8_t> into) -> Error {
        size_t got = 0;
        while (got < into.size()) {
          auto n = conn->Read(into.subspan(got));
          if (!n) return n.error();
          got += *n;
        }
        return {};
      };
      if (auto w = conn->Write(framed); !w) rerr = w.error();
      uint8_t lb[2];
      if (!rerr) rerr = readFull(lb);
      if (!rerr) {
        size_t len = static_cast<size_t>(lb[0] << 8 | lb[1]);
        std::vector<uint8_t> buf(std::max<size_t>(len, 1280));
        buf.resize(len);
        rerr = readFull(buf);
        if (!rerr) {
          Msg m{buf};
          Header h;
          // Unlike over UDP, a bad or foreign message ends the attempt, since this connection was
          // opened for this one query.
          if (!m.ReadHeader(h) || !m.ReadQuestion(qname, qtype, qcls)) {
            rerr = Error::New(kCannotUnmarshal);
          } else if (!CheckResponse(id, q, h, qname, qtype, qcls)) {
            rerr = Error::New(kInvalidResponse);
          } else {
            ans.h = h;
            ans.msg = std::move(buf);
          }
        }
      }
    }
    reg.Stop();
    (void)conn->Close();
    if (rerr) {
      // The context is examined before cancel(), which marks it done itself and would make a plain
      // I/O error look like a cancellation.
      Error e = RoundTripError(rerr, ctx);
      cancel();
      return e;
    }
    cancel();
    // Only the first question is read, so with more of them answersAt would point at a question
    // and not at an answer.
    if (ans.h.qd > 1) return Error::New(kInvalidResponse);
    // Moves on from UDP to TCP. If the TCP reply is truncated as well, the loop ends in kNoAnswer.
    if ((ans.h.flags & kFlagTruncated) != 0) continue;
    Msg m{ans.msg};
    Header h;
    // This header and question were already read successfully above; they are read again just to
    // find where the answers begin.
    m.ReadHeader(h);
    std::string n;
    uint16_t t, c;
    m.ReadQuestion(n, t, c);
    ans.answersAt = m.off;
    return ans;
  }
  return Error::New(kNoAnswer);
}

// Either err is set, or ans and server describe a usable reply.
struct LookupResult {
  Answer ans;
  std::string server;
  Error err;
};

Error DNSErr(std::string text, std::string_view name, std::string server, bool timeout, bool temporary,
             bool notFound) {
  return MakeDNSError(DNSError{std::move(text), std::string(name), std::move(server), timeout, temporary, notFound});
}

// Goes through the server list twice and returns at the first usable reply. A missing name, or a
// reply without the wanted type, is final; other failures move on to the next server, and the last
// of them is reported.
LookupResult TryOneName(Net& net, const base::Context& ctx, const std::vector<Addr>& servers,
                        const std::string& name, uint16_t qtype) {
  LookupResult out;
  if (name.size() > 255) {
    out.err = DNSErr(kCannotMarshal, name, "", false, false, false);
    return out;
  }
  Question q{name, qtype};
  Error last;
  for (int pass = 0; pass < 2; pass++) {
    for (const Addr& srv : servers) {
      std::string server = AddrPort(srv, 53).String();
      auto a = Exchange(net, ctx, srv, q, std::chrono::seconds(5));
      if (!a) {
        const Error& e = a.error();
        bool timeout = base::Is(e, ErrTimeout);
        // Malformed messages are told apart by their text and count as permanent; the remaining
        // failures, such as a timeout, are marked temporary.
        bool proto = e.Text() == kCannotUnmarshal || e.Text() == kInvalidResponse || e.Text() == kNoAnswer ||
                     e.Text() == kCannotMarshal;
        last = DNSErr(e.Text(), name, server, timeout, !proto, false);
        continue;
      }
      // The header's verdict.
      const Header& h = a->h;
      Msg m{a->msg, a->answersAt};
      Msg::RR first;
      // Reads one record ahead to learn whether the answer section can be parsed at all.
      bool haveFirst = h.an > 0 && m.ReadRR(first);
      const char* herr = nullptr;
      bool temporary = false;
      // The order matters: code 3 wins even when the answers are unreadable.
      if (h.RCode() == 3) {
        herr = kNoSuchHost;
      } else if (h.an > 0 && !haveFirst) {
        herr = kCannotUnmarshal;
      } else if (h.RCode() == 0 && (h.flags & kFlagAuthoritative) == 0 &&
                 (h.flags & kFlagRecursionAvailable) == 0 && h.an == 0) {
        herr = kLameReferral;
      } else if (h.RCode() == 2) {
        herr = kServerMisbehaving;
        temporary = true;
      } else if (h.RCode() != 0) {
        herr = kServerMisbehaving;
      }
      if (herr != nullptr) {
        // Compares pointers, which works because herr was set from this very constant.
        bool notFound = herr == kNoSuchHost;
        last = DNSErr(herr, name, server, false, temporary, notFound);
        if (notFound) {
          out.err = last;
          return out;
        }
        continue;
      }
      // Skip to the first answer of the asked type.
      Msg walk{a->msg, a->answersAt};
      bool found = false, bad = false;
      size_t at = walk.off;
      uint16_t i = 0;
      for (; i < h.an; i++) {
        // Noted before ReadRR moves on, so at is the start of the record that matches.
        at = walk.off;
        Msg::RR rr;
        if (!walk.ReadRR(rr)) {
          bad = true;
          break;
        }
        if (rr.type == qtype) {
          found = true;
          break;
        }
      }
      if (bad) {
        last = DNSErr(kCannotUnmarshal, name, server, false, false, false);
        continue;
      }
      // The name may exist without this type, for example when the reply holds only an alias;
      // other servers are not asked.
      if (!found) {
        out.err = DNSErr(kNoSuchHost, name, server, false, false, true);
        return out;
      }
      out.ans = std::move(*a);
      out.ans.answersAt = at;
      // With an alias followed by two addresses, i is 1 and 3 - 1 = 2 records are left. The
      // reference h still points into the moved answer, but its header is plain integers, which a
      // move leaves unchanged.
      out.ans.answersLeft = static_cast<uint16_t>(h.an - i);
      out.server = server;
      return out;
    }
  }
  // Without servers nothing can answer: the name is unknown.
  out.err = last ? last : DNSErr(kNoSuchHost, name, "", false, false, true);
  return out;
}

// Go's net.SplitHostPort.
Error SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto addrErr = [&](const char* why) { return Error::New(base::Sprintf("address %s: %s", hp, why)); };
  // The last colon separates the port, so "[h]:53" gives host "h" and port "53".
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // The closing bracket must stand right before the last colon. "[h]:5:3" has too many colons,
    // while "[h]x:3" lacks a port after the bracket.
    if (end + 1 != i) {
      return addrErr(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
    if (host.find('[') != std::string::npos || host.find(']') != std::string::npos) {
      return addrErr("unexpected '[' in address");
    }
  } else {
    host = std::string(hp.substr(0, i));
    // Without brackets, "a:b:1" leaves "a:b" as the host, which is ambiguous and refused.
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
    if (host.find('[') != std::string::npos) return addrErr("unexpected '[' in address");
    if (host.find(']') != std::string::npos) return addrErr("unexpected ']' in address");
  }
  // May be empty, as in "h:"; DialContext refuses that later.
  port = std::string(hp.substr(i + 1));
  return {};
}

}  // namespace

std::string DNSError::Text() const {
  std::string s = "lookup " + name;
  if (!server.empty()) s += " on " + server;
  return s + ": " + err;
}

Error MakeDNSError(DNSError e) {
  // The text is built first, because e is moved into the payload on the next line.
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

Error MakeDialError(Error cause) {
  std::string text = "dial: " + cause.Text();
  return Error::WithPayload(std::move(text), OpError{"dial", cause}, {cause});
}

// Checks form only. A name may have 253 characters, or 254 with a final dot, and needs at least
// one character that is not a digit or dot: "12.34" fails, "3com.com" passes.
bool IsDomainName(std::string_view s) {
  size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s[l - 1] != '.')) return false;
  // Starting as if after a dot makes a leading dot or hyphen fail the same checks as one inside
  // the name.
  char last = '.';
  bool nonNumeric = false;
  size_t partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      partlen++;
    } else if (c >= '0' && c <= '9') {
      partlen++;
    } else if (c == '-') {
      if (last == '.') return false;
      partlen++;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label may have no dot after it, so its length and ending are checked here.
  if (last == '-' || partlen > 63) return false;
  return nonNumeric;
}

// Gives the next of the remaining attempts an equal share of the time left, but at least 2 seconds
// or whatever is left. With 9 seconds and three attempts it gets 3; with 3 seconds, the share of 1
// is raised to 2; with 1 second, it gets that 1. The result is never later than the deadline.
Result<TimePoint> PartialDeadline(TimePoint now, std::optional<TimePoint> deadline, int remaining) {
  if (!deadline) return TimePoint{};
  auto left = *deadline - now;
  if (left <= TimePoint::duration::zero()) return ErrTimeout;
  auto share = left / std::max(remaining, 1);
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = left < kSaneMinimum ? left : std::chrono::duration_cast<TimePoint::duration>(kSaneMinimum);
  return now + share;
}

// Returns a literal address without any query; for a name it asks for each address family the
// stack has, at the same time.
Result<std::vector<std::string>> Net::LookupContextHost(const base::Context& ctx, std::string_view host) {
  bool v4 = StackHasV4(*s_), v6 = StackHasV6(*s_);
  // A stack without addresses refuses even literal ones, as nothing could be reached.
  if (host.empty() || (!v4 && !v6)) return DNSErr(kNoSuchHost, host, "", false, false, true);
  std::string_view bare = host;
  if (host.find(':') != std::string_view::npos) {
    // A zone after the last percent sign is cut off, so the returned text does not carry it.
    if (size_t pct = host.rfind('%'); pct != std::string_view::npos) bare = host.substr(0, pct);
  }
  if (auto ip = base::netip::ParseAddr(bare)) return std::vector<std::string>{ip->String()};
  if (!IsDomainName(host)) return DNSErr(kNoSuchHost, host, "", false, false, true);

  std::string fqdn = std::string(host) + ".";
  const std::vector<Addr>& servers = StackDNSServers(*s_);
  std::vector<uint16_t> types;
  if (v4) types.push_back(kTypeA);
  if (v6) types.push_back(kTypeAAAA);
  // Sized before the threads start, so each writes to its own slot and no lock is needed.
  std::vector<LookupResult> results(types.size());
  {
    // The threads join when this block ends, which is what makes it right to read results below
    // and to capture locals by reference.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < types.size(); i++) {
      tasks.emplace_back([&, i] { results[i] = TryOneName(*this, ctx, servers, fqdn, types[i]); });
    }
  }
  std::vector<std::string> addr4, addr6;
  Error lastErr;
  for (LookupResult& r : results) {
    if (r.err) {
      // The first failed lookup is kept, but it counts only if no address turns up in the end.
      if (!lastErr) lastErr = r.err;
      continue;
    }
    Msg m{r.ans.msg, r.ans.answersAt};
    // Answers from the first one of the asked type to the end of the section.
    for (uint16_t k = 0; k < r.ans.answersLeft; k++) {
      Msg::RR rr;
      if (!m.ReadRR(rr)) {
        lastErr = DNSErr(kCannotMarshal, host, r.server, false, false, false);
        break;
      }
      // The length is checked before the copy; aliases and other types are passed over.
      if (rr.type == kTypeA && rr.data.size() == 4) {
        std::array<uint8_t, 4> b{};
        std::memcpy(b.data(), rr.data.data(), 4);
        addr4.push_back(base::netip::AddrFrom4(b).String());
      } else if (rr.type == kTypeAAAA && rr.data.size() == 16) {
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), rr.data.data(), 16);
        addr6.push_back(base::netip::AddrFrom16(b).String());
      }
    }
  }
  std::vector<std::string> out;
  // IPv6 addresses come first when the stack has IPv6, and DialContext tries them in this order.
  if (v6) {
    out = addr6;
    out.insert(out.end(), addr4.begin(), addr4.end());
  } else {
    out = addr4;
    out.insert(out.end(), addr6.begin(), addr6.end());
  }
  // A host with only IPv4 addresses therefore resolves although its IPv6 query failed.
  if (out.empty() && lastErr) return lastErr;
  return out;
}

Result<std::vector<std::string>> Net::LookupHost(std::string_view host) {
  return LookupContextHost(base::Background(), host);
}

Result<std::unique_ptr<Conn>> Net::Dial(std::string_view network, std::string_view address) {
  return DialContext(base::Background(), network, address);
}

// Expects proto without its family digit; anything but tcp and udp is treated as ping, which
// DialContext has ensured. The context is used for tcp alone, and ping ignores the port.
Result<std::unique_ptr<Conn>> Net::dialOne(const base::Context& ctx, std::string_view proto, const AddrPort& ap) {
  if (proto == "tcp") return DialContextTCPAddrPort(ctx, ap);
  if (proto == "udp") {
    auto c = DialUDPAddrPort(AddrPort(), ap);
    if (!c) return c.error();
    return std::unique_ptr<Conn>(std::move(*c));
  }
  auto c = DialPingAddr(Addr(), ap.Addr());
  if (!c) return c.error();
  return std::unique_ptr<Conn>(std::move(*c));
}

// Splits the address, resolves the host, filters the results by family, then tries them one after
// another until one connects.
Result<std::unique_ptr<Conn>> Net::DialContext(const base::Context& ctx, std::string_view network,
                                               std::string_view address) {
  std::string_view proto = network;
  char family = 0;
  // "tcp4" becomes "tcp" with family '4'; plain "tcp" leaves family 0, which accepts both.
  if (!proto.empty() && (proto.back() == '4' || proto.back() == '6')) {
    family = proto.back();
    proto.remove_suffix(1);
  }
  if (proto != "tcp" && proto != "udp" && proto != "ping") {
    return MakeDialError(Error::New("unknown network " + std::string(network)));
  }
  std::string host, portText;
  uint16_t port = 0;
  if (proto == "ping") {
    host = std::string(address);
  } else {
    if (Error e = SplitHostPort(address, host, portText)) return MakeDialError(e);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // The whole text must be a number up to 65535, so "80x", "65536" and service names are
    // refused.
    if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || v > 65535) {
      return MakeDialError(Error::New("port must be numeric"));
    }
    port = static_cast<uint16_t>(v);
  }
  auto addrs = LookupContextHost(ctx, host);
  if (!addrs) return MakeDialError(addrs.error());
  std::vector<AddrPort> candidates;
  for (const std::string& t : *addrs) {
    auto ip = base::netip::ParseAddr(t);
    if (!ip) continue;
    Addr a = *ip;
    // An IPv4 address mapped into IPv6 counts as IPv4 here.
    if ((family == '4' && !a.Unmap().Is4()) || (family == '6' && !(a.Is6() && !a.Is4In6()))) continue;
    candidates.emplace_back(a, port);
  }
  // Tells addresses of the wrong family apart from no addresses at all.
  if (candidates.empty() && !addrs->empty()) return MakeDialError(Error::New("no suitable address found"));
  if (candidates.empty()) return MakeDialError(Error::New("missing address"));
  Error firstErr;
  for (size_t i = 0; i < candidates.size(); i++) {
    if (ctx.IsDone()) {
      return MakeDialError(base::Is(ctx.Err(), base::ErrDeadlineExceeded) ? ErrTimeout : ErrCanceledOp);
    }
    base::Context attempt = ctx;
    base::CancelFunc cancel;
    if (auto dl = ctx.Deadline()) {
      // The count includes the current candidate, so the last one may use all the time left.
      auto pd = PartialDeadline(std::chrono::steady_clock::now(), dl, static_cast<int>(candidates.size() - i));
      if (!pd) {
        if (!firstErr) firstErr = MakeDialError(ErrTimeout);
        break;
      }
      if (*pd < *dl) std::tie(attempt, cancel) = base::WithDeadline(ctx, *pd);
    }
    auto c = dialOne(attempt, proto, candidates[i]);
    cancel();
    if (c) return c;
    // The first failure is the one reported, as it belongs to the preferred address.
    if (!firstErr) firstErr = MakeDialError(c.error());
  }
  // Set by now, since there is at least one candidate and each way out of the loop records an
  // error.
  return firstErr;
}

}  // namespace rodiravo::wg::tun::netstack
