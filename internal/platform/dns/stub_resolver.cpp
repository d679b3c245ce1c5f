// A small stub resolver that asks one given server, never the system's.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/random.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/base/sockets.hpp"
#include "internal/platform/dns/dns.hpp"

namespace rodiravo::platform::dns {

namespace {

// The header holds the id, the flag that asks for recursion and a count of one question. The name
// follows as labels with their lengths, so "ab.example" becomes 2, "ab", 7, "example", 0, and then
// the type and class 1 (Internet).
std::vector<uint8_t> query(uint16_t id, const std::string& host, uint16_t type) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    size_t n = dot - start;
    // A zero length would end the name early, so empty labels are left out. "host." and "host"
    // therefore give the same bytes.
    if (n > 0) {
      q.push_back(static_cast<uint8_t>(n));
      q.insert(q.end(), host.begin() + static_cast<long>(start), host.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

// Skips a possibly compressed name; false when it runs off the end.
bool skipName(const std::vector<uint8_t>& m, size_t& i) {
  while (i < m.size()) {
    uint8_t len = m[i];
    // A compression pointer is two bytes and ends the name. Its target is not followed, so a
    // pointer loop cannot trap the reader.
    if ((len & 0xC0) == 0xC0) {
      i += 2;
      return i <= m.size();
    }
    // This can step past the end; the test below or the loop condition catches it, and i is of no
    // use after false.
    i += 1 + len;
    if (len == 0) return i <= m.size();
  }
  return false;
}

base::netip::Addr from16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::netip::AddrFrom16(b);
}

// ok means that the reply was well formed, even when it held no address.
enum class Answer { ok, noSuchHost, fail };

// Appends to out as it reads, so a reply that breaks off later can leave addresses behind. The
// lookup returns an error in that case and drops them.
Answer parse(const std::vector<uint8_t>& m, uint16_t id, uint16_t type, std::vector<std::string>& out) {
  // A reply needs the 12-byte header, the id of the question and the top bit of the third byte,
  // which marks a response.
  if (m.size() < 12 || ((m[0] << 8) | m[1]) != id || !(m[2] & 0x80)) return Answer::fail;
  int rcode = m[3] & 0x0F;
  if (rcode == 3) return Answer::noSuchHost;
  if (rcode != 0) return Answer::fail;
  int qd = (m[4] << 8) | m[5], an = (m[6] << 8) | m[7];
  size_t i = 12;
  for (int k = 0; k < qd; k++) {
    // Type and class, 4 bytes, follow the name of a question.
    if (!skipName(m, i) || i + 4 > m.size()) return Answer::fail;
    i += 4;
  }
  for (int k = 0; k < an; k++) {
    // The fixed part is type 2, class 2, TTL 4 and data length 2 bytes, so the length sits at i +
    // 8.
    if (!skipName(m, i) || i + 10 > m.size()) return Answer::fail;
    uint16_t t = static_cast<uint16_t>((m[i] << 8) | m[i + 1]);
    size_t len = static_cast<size_t>((m[i + 8] << 8) | m[i + 9]);
    i += 10;
    if (i + len > m.size()) return Answer::fail;
    // Records of another type, such as the CNAMEs that lead to an address, are stepped over by
    // their length.
    if (t == type && (len == 4 || len == 16)) {
      auto a = len == 4 ? base::netip::AddrFrom4({m[i], m[i + 1], m[i + 2], m[i + 3]})
                        : from16(&m[i]);
      out.push_back(a.String());
    }
    i += len;
  }
  return Answer::ok;
}

// The TC bit: the server cut the reply to fit the datagram.
bool truncated(const std::vector<uint8_t>& m) { return m.size() >= 3 && (m[2] & 0x02); }

// Milliseconds left before ctx's deadline (at most cap), 0 when it is over.
int msLeft(const base::Context& ctx, int cap) {
  if (ctx.IsDone()) return 0;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    // Less than one millisecond left rounds down to 0 and so counts as over.
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, cap));
  }
  return cap;
}

// Waits until fd is ready for events, within ctx; false on time-out or cancel.
bool waitReady(const base::Context& ctx, base::PollSocket fd, short events) {
  for (;;) {
    // Waits in slices of at most a second, so a cancelled ctx is noticed even when it has no
    // deadline.
    const int ms = msLeft(ctx, 1000);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = base::PollSockets(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && !base::SocketWouldBlock(base::LastSocketError())) return true;  // the read or write reports it
  }
}

// One query over TCP (RFC 1035 4.2.2, RFC 7766): a two-byte length before
// each message. The answer of a truncated UDP reply.
base::Result<std::vector<uint8_t>> tcpExchange(const base::Context& ctx, const sockaddr_storage& ss, socklen_t sl,
                                               const std::string& where, const std::vector<uint8_t>& q) {
  base::OwnedSocket sock(base::OpenSocket(ss.ss_family, SOCK_STREAM, 0));
  const base::PollSocket fd = sock.s;
  // Without non-blocking mode, connect, send or recv could outlast ctx; here the waiting is left
  // to waitReady.
  if (!sock.ok() || !base::SetSocketNonBlocking(fd)) {
    return base::Errorf("dial tcp %s: %s", where, base::SocketErrorText());
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), sl) != 0) {
    const int e = base::LastSocketError();
    if (!base::SocketConnectPending(e) && !base::SocketWouldBlock(e)) {
      return base::Errorf("dial tcp %s: %s", where, base::SocketErrorText(e));
    }
  }
  if (!waitReady(ctx, fd, POLLOUT)) return base::Errorf("dial tcp %s: i/o timeout", where);
  // A writable socket only says that the connect has ended. SO_ERROR holds whether it succeeded.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
  if (soErr != 0) return base::Errorf("dial tcp %s: %s", where, base::SocketErrorText(soErr));
  // High byte first: a query of 28 bytes is preceded by 0 and 28.
  std::vector<uint8_t> out = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  out.insert(out.end(), q.begin(), q.end());
  // send may take only part of the message, so the loop goes on from what was sent.
  for (size_t sent = 0; sent < out.size();) {
    if (!waitReady(ctx, fd, POLLOUT)) return base::Errorf("write tcp %s: i/o timeout", where);
    const auto n = ::send(fd, reinterpret_cast<const char*>(out.data() + sent), static_cast<int>(out.size() - sent),
                          base::kSendNoSignal);
    if (n < 0 && base::SocketWouldBlock(base::LastSocketError())) continue;
    if (n < 0) return base::Errorf("write tcp %s: %s", where, base::SocketErrorText());
    sent += static_cast<size_t>(n);
  }
  // The length first, then exactly that many bytes (at most 65535).
  std::vector<uint8_t> in(2);
  // The same loop reads twice: first the 2 length bytes, then the message. Length bytes 1 and 44
  // set want to 300.
  size_t want = 2, got = 0;
  for (bool haveLength = false;;) {
    while (got < want) {
      if (!waitReady(ctx, fd, POLLIN)) return base::Errorf("read tcp %s: i/o timeout", where);
      const auto n = ::recv(fd, reinterpret_cast<char*>(in.data() + got), static_cast<int>(want - got), 0);
      if (n < 0 && base::SocketWouldBlock(base::LastSocketError())) continue;
      if (n < 0) return base::Errorf("read tcp %s: %s", where, base::SocketErrorText());
      // The server closed before the full count arrived, and a partial message is not handed on.
      if (n == 0) return base::Errorf("read tcp %s: EOF", where);
      got += static_cast<size_t>(n);
    }
    if (haveLength) break;
    haveLength = true;
    want = static_cast<size_t>(in[0] << 8 | in[1]);
    in.assign(want, 0);
    got = 0;
    // A zero length gives an empty message, which parse refuses as shorter than a header.
    if (want == 0) break;
  }
  return in;
}

}  // namespace

// Asks for IPv4 and then IPv6 addresses over one UDP socket and returns both sets in that order. A
// failed exchange for either type fails the whole lookup, while a type without addresses does not,
// as long as the other has some.
base::Result<std::vector<std::string>> lookupHostWithServer(const base::Context& ctx, const std::string& server,
                                                            const std::string& host, uint16_t port) {
  auto addr = base::netip::ParseAddr(server);
  // The server must be an IP address in text form; a name would itself need a resolver.
  if (!addr) return addr.error();
  // An IPv6 address gets brackets to keep its colons apart from the port. The text is used only in
  // error messages.
  std::string where = server.find(':') != std::string::npos ? "[" + server + "]:" + std::to_string(port)
                                                            : server + ":" + std::to_string(port);
  sockaddr_storage ss{};
  const socklen_t sl = base::ToSockaddr(base::netip::AddrPort(*addr, port), ss);
  base::OwnedSocket sock(base::OpenSocket(ss.ss_family, SOCK_DGRAM, 0));
  const base::PollSocket fd = sock.s;
  if (!sock.ok()) return base::Errorf("dial udp %s: %s", where, base::SocketErrorText());
  // Connecting a UDP socket sends nothing. It fixes the peer, so the system passes on only
  // datagrams from that address and port.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    return base::Errorf("dial udp %s: %s", where, base::SocketErrorText());
  }
  std::vector<std::string> out;
  bool noSuch = false;
  // Type 1 is A and type 28 is AAAA.
  for (uint16_t type : {uint16_t{1}, uint16_t{28}}) {
    // Each question has its own random id, so a late reply to the first is not normally taken for
    // the second.
    uint16_t id = static_cast<uint16_t>(base::RandomU32());
    auto q = query(id, host, type);
    if (::send(fd, reinterpret_cast<const char*>(q.data()), static_cast<int>(q.size()), 0) < 0) {
      return base::Errorf("lookup %s on %s: %s", host, where, base::SocketErrorText());
    }
    for (;;) {
      int waitMs = 1000;
      if (auto d = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
        waitMs = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      if (ctx.IsDone() || waitMs == 0) return base::Errorf("lookup %s on %s: i/o timeout", host, where);
      pollfd p{fd, POLLIN, 0};
      int n = base::PollSockets(&p, 1, std::min(waitMs, 1000));
      // Only a slice of the wait is over; the deadline and cancellation are tested again at the
      // top.
      if (n == 0) continue;
      if (n < 0 && base::SocketWouldBlock(base::LastSocketError())) continue;
      std::vector<uint8_t> buf(1232);
      const auto got = ::recv(fd, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
      if (got < 0) return base::Errorf("lookup %s on %s: %s", host, where, base::SocketErrorText());
      buf.resize(static_cast<size_t>(got));
      bool overTCP = false;
      // Tests the id before going to TCP, so a stray datagram with the truncation bit does not
      // open a connection.
      if (buf.size() >= 12 && ((buf[0] << 8) | buf[1]) == id && (buf[2] & 0x80) && truncated(buf)) {
        // Too large for UDP: the same question over TCP (RFC 1035 4.2.1).
        auto full = tcpExchange(ctx, ss, sl, where, q);
        if (!full) return base::Errorf("lookup %s on %s: %w", host, where, full.error());
        buf = std::move(*full);
        overTCP = true;
      }
      auto a = parse(buf, id, type, out);
      // parse reports a stray datagram and a bad reply alike, and the id tells them apart. After
      // TCP there is no further reply to wait for, so a wrong id is an error there.
      if (a == Answer::fail && !overTCP && (buf.size() < 2 || ((buf[0] << 8) | buf[1]) != id)) continue;  // not ours
      if (a == Answer::fail) return base::Errorf("lookup %s on %s: server misbehaving", host, where);
      // The other type is still asked for; this only picks the error text when no address was
      // found.
      if (a == Answer::noSuchHost) noSuch = true;
      break;
    }
  }
  if (out.empty()) {
    return base::Errorf("lookup %s on %s: %s", host, where, noSuch ? "no such host" : "no answer");
  }
  return out;
}

}  // namespace rodiravo::platform::dns
