/*
 * Moves WireGuard datagrams through Windows registered I/O, with one socket, receive ring and send
 * ring per address family. Open posts a receive for each ring slot and returns one receive
 * function per family, while Send copies a payload and its address into a send slot and queues it.
 * Receives and sends hold mu_ shared, even while they block, and Open and the final teardown hold
 * it exclusively. Close therefore marks the state and wakes the waiters before it asks for the
 * exclusive lock. The value of isOpen_ is 0 when closed, 1 when open and 2 while closing.
 */
#include "internal/device/wireguard/conn/win_ring_bind.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {

namespace {

using winrio::kAddrSize;
using winrio::kMaxDatagram;
using winrio::kPacketsPerRing;

// Family stays in host byte order and the port is big-endian, as in a sockaddr: port 8291 (0x2063)
// is stored as 0x20, 0x63. The zeroed rest is the any-address.
winrio::SockAddr wildcard(uint16_t family, uint16_t port) {
  winrio::SockAddr a{};
  std::memcpy(a.data(), &family, 2);
  a[2] = static_cast<uint8_t>(port >> 8);
  a[3] = static_cast<uint8_t>(port);
  return a;
}

uint16_t portOf(const winrio::SockAddr& a) { return static_cast<uint16_t>(a[2] << 8 | a[3]); }

// Go's net.SplitHostPort, with its error texts.
base::Error splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto addrErr = [&](std::string_view why) { return base::Errorf("address %s: %s", hp, why); };
  // The last colon separates the port. For "[2001:db8::1]:8291" the bracket closes at index 12 and
  // the colon is at 13, so the two are adjacent as line form requires; "[::1]" finds a colon
  // inside the brackets and is caught by the end-of-string test.
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    if (end + 1 != i) return addrErr(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
  }
  // For a bracketed host, j and k skip the one legal pair, so a further bracket in the host or
  // port is an error; otherwise both searches start at 0.
  if (hp.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  port = std::string(hp.substr(i + 1));
  return {};
}

}  // namespace

// The local static is set up once on first use, so callers share one sentinel object.
const base::Error& ErrShortBuffer() {
  static const base::Error& e = base::Error::Sentinel("short buffer");
  return e;
}

const base::Error& ErrNoProgress() {
  static const base::Error& e = base::Error::Sentinel("multiple Read calls return no data or error");
  return e;
}

// ---- endpoint ---------------------------------------------------------------

uint16_t WinRingEndpoint::Family() const {
  uint16_t f;
  std::memcpy(&f, raw_.data(), 2);
  return f;
}

// The IPv4 address follows family and port at byte 4; IPv6 also has four bytes of flow information
// first, so it starts at byte 8. Other families give an empty address.
base::netip::Addr WinRingEndpoint::DstIP() const {
  if (Family() == winrio::kAfInet) return base::netip::AddrFromSlice(raw_.data() + 4, 4);
  if (Family() == winrio::kAfInet6) return base::netip::AddrFromSlice(raw_.data() + 8, 16);
  return {};
}

// Address bytes, then the port in little-endian order, unlike the raw form: 8291 is appended as
// 0x63, 0x20. That makes 6 bytes for IPv4 and 18 for IPv6, without the scope; other families give
// an empty vector.
std::vector<uint8_t> WinRingEndpoint::DstToBytes() const {
  std::vector<uint8_t> b;
  if (Family() == winrio::kAfInet) {
    b.assign(raw_.begin() + 4, raw_.begin() + 8);
  } else if (Family() == winrio::kAfInet6) {
    b.assign(raw_.begin() + 8, raw_.begin() + 24);
  } else {
    return b;
  }
  const uint16_t port = portOf(raw_);
  b.push_back(static_cast<uint8_t>(port));
  b.push_back(static_cast<uint8_t>(port >> 8));
  return b;
}

std::string WinRingEndpoint::DstToString() const {
  const uint16_t port = portOf(raw_);
  if (Family() == winrio::kAfInet) return base::Sprintf("%s:%d", DstIP().String(), port);
  if (Family() == winrio::kAfInet6) {
    uint32_t scope;
    std::memcpy(&scope, raw_.data() + 24, 4);
    if (scope != 0) return base::Sprintf("[%s%%%d]:%d", DstIP().String(), scope, port);
    return base::Sprintf("[%s]:%d", DstIP().String(), port);
  }
  return "";
}

// ---- bind -------------------------------------------------------------------

WinRingBind::WinRingBind(std::shared_ptr<winrio::Platform> platform) : p_(std::move(platform)) {}

// Close does nothing unless the bind is open, so the teardown is repeated here. Closing a ring
// must therefore tolerate a second call.
WinRingBind::~WinRingBind() {
  (void)Close();
  std::unique_lock l(mu_);
  closeAndZero();
}

// Handles are stored in af as soon as they exist and are not released on failure; the caller must
// run closeAndZero. The rings come first because the request queue needs their completion queues.
// Reading the name back yields the real port when port is 0.
base::Result<uint16_t> WinRingBind::openFamily(afWinRingBind& af, uint16_t family, uint16_t port) {
  auto s = p_->OpenSocket(family, winrio::kFlagRegisteredIO);
  if (!s) return base::Unexpected(s.error());
  af.sock = *s;
  if (auto e = af.rx.Open(*p_)) return base::Unexpected(e);
  if (auto e = af.tx.Open(*p_)) return base::Unexpected(e);
  auto rq = p_->CreateRequestQueue(af.sock, kPacketsPerRing, 1, kPacketsPerRing, 1, af.rx.cq, af.tx.cq, 0);
  if (!rq) return base::Unexpected(rq.error());
  af.rq = *rq;
  if (auto e = p_->BindSocket(af.sock, wildcard(family, port))) return base::Unexpected(e);
  auto name = p_->SocketName(af.sock);
  if (!name) return base::Unexpected(name.error());
  return portOf(*name);
}

// A slot holds the sender's address in its first kAddrSize bytes and the datagram after them. The
// slot pointer travels as the request context, which is how receive finds the data again. Callers
// hold either mu_ exclusively or the receive ring's mutex; af.mu guards the request queue shared
// with sends.
base::Error WinRingBind::insertReceiveRequest(afWinRingBind& af) {
  uint8_t* slot = af.rx.Push();
  if (slot == nullptr) return base::Error::New("ring is full");
  const uint32_t off = af.rx.Offset(slot);
  const winrio::Buffer data{af.rx.id, off + kAddrSize, kMaxDatagram};
  const winrio::Buffer remote{af.rx.id, off, kAddrSize};
  std::lock_guard l(af.mu);
  return p_->ReceiveEx(af.rq, &data, 1, nullptr, &remote, nullptr, nullptr, 0, reinterpret_cast<uintptr_t>(slot));
}

base::Result<OpenResult> WinRingBind::Open(uint16_t port) {
  std::unique_lock l(mu_);
  if (isOpen_.load() != 0) return base::Unexpected(ErrBindAlreadyOpen());
  auto fail = [&](const base::Error& e) {
    closeAndZero();
    return base::Unexpected(e);
  };
  auto p4 = openFamily(v4_, winrio::kAfInet, port);
  if (!p4) return fail(p4.error());
  // IPv6 asks for the port IPv4 got, so both families share one number even when the system picked
  // it. If that port is taken for IPv6, the whole opening fails.
  auto p6 = openFamily(v6_, winrio::kAfInet6, *p4);
  if (!p6) return fail(p6.error());
  for (uint32_t i = 0; i < kPacketsPerRing; ++i) {
    if (auto e = insertReceiveRequest(v4_)) return fail(e);
    if (auto e = insertReceiveRequest(v6_)) return fail(e);
  }
  const uint64_t gen = generation_.fetch_add(1) + 1;
  isOpen_.store(1);
  OpenResult r;
  r.port = *p6;
  // The functions own the bind through self, which keeps the af pointers valid; this needs the
  // bind to be held by a shared_ptr.
  auto self = shared_from_this();
  auto makeFn = [&](afWinRingBind* af) {
    return [self, af, gen](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                           std::span<EndpointPtr> eps) -> base::Result<int> {
      // One call delivers at most one datagram, into the first entry of each span. An empty
      // datagram still returns 1, with sizes[0] at 0.
      if (bufs.empty() || sizes.empty() || eps.empty()) return 0;
      std::shared_lock l(self->mu_);
      // Functions of an earlier opening stay closed.
      if (self->generation_.load() != gen) return base::Unexpected(ErrNetClosed());
      EndpointPtr ep;
      auto n = self->receive(*af, bufs[0], ep);
      sizes[0] = n ? *n : 0;
      eps[0] = n ? ep : nullptr;
      if (!n) return base::Unexpected(n.error());
      return 1;
    };
  };
  r.fns.push_back(ReceiveFunc{makeFn(&v4_), std::string("v4")});
  r.fns.push_back(ReceiveFunc{makeFn(&v6_), std::string("v6")});
  return r;
}

base::Result<int> WinRingBind::receive(afWinRingBind& af, std::span<uint8_t> buf, EndpointPtr& ep) {
  if (!open()) return base::Unexpected(ErrNetClosed());
  // Held through the wait too, so each family has one receiver at a time.
  std::lock_guard rl(af.rx.mu);
  for (;;) {
    winrio::Result res[1];
    uint32_t count = 0;
    // Polls up to 15 times, yielding between tries, before paying for a blocking wait.
    for (int tries = 0; tries < 15; ++tries) {
      if (tries > 0) {
        if (!open()) return base::Unexpected(ErrNetClosed());
        std::this_thread::yield();
      }
      count = p_->DequeueCompletion(af.rx.cq, res);
      if (count != 0) break;
    }
    if (count == 0) {
      if (auto e = p_->Notify(af.rx.cq)) return base::Unexpected(e);
      if (auto e = p_->GetQueuedCompletionStatus(af.rx.iocp)) return base::Unexpected(e);
      // The wake may come from Close rather than from a datagram, so the state is checked before
      // the queue is read.
      if (!open()) return base::Unexpected(ErrNetClosed());
      count = p_->DequeueCompletion(af.rx.cq, res);
      if (count == 0) return base::Unexpected(ErrNoProgress());
    }
    // A corrupt queue is the system's fault; the receive task ends on it.
    if (count == winrio::kCorruptCq) return base::Unexpected(base::Error::New("cq is corrupt"));
    const auto* slot = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(res[0].requestContext));
    int n = 0;
    if (res[0].status == 0) {
      // A datagram larger than buf is cut without an error: 1500 bytes into a 1400-byte buffer
      // return 1400. Data and address are copied out now because the slot is about to be reused.
      n = static_cast<int>(std::min<size_t>(res[0].bytesTransferred, buf.size()));
      std::memcpy(buf.data(), slot + kAddrSize, static_cast<size_t>(n));
      winrio::SockAddr raw;
      std::memcpy(raw.data(), slot, kAddrSize);
      ep = std::make_shared<WinRingEndpoint>(raw);
    }
    // Keep every slot posted: the one just completed goes straight back.
    af.rx.Return(1);
    if (auto e = insertReceiveRequest(af)) return base::Unexpected(e);
    if (res[0].status == winrio::kErrMessageTooLong) {
      // Without this check a steady run of oversized datagrams could hide a Close, since a dequeue
      // that succeeds on its first try skips the check above.
      if (!open()) return base::Unexpected(ErrNetClosed());
      continue;  // too long for a slot: dropped
    }
    if (res[0].status != 0) return base::Unexpected(p_->SystemError(static_cast<uint32_t>(res[0].status)));
    return n;
  }
}

// Finished sends are collected first to free slots, and the call blocks only when the ring is full
// and none has finished. The caller holds mu_ shared.
base::Error WinRingBind::sendFamily(afWinRingBind& af, const WinRingEndpoint& ep, std::span<const uint8_t> buf) {
  if (!open()) return ErrNetClosed();
  if (buf.size() > kMaxDatagram) return ErrShortBuffer();
  std::lock_guard tl(af.tx.mu);
  auto& results = af.txDone;
  uint32_t count = p_->DequeueCompletion(af.tx.cq, results);
  // Must come before Return, which would otherwise take the corrupt marker for a number of slots.
  if (count == winrio::kCorruptCq) return base::Error::New("cq is corrupt");
  if (count == 0 && af.tx.isFull) {
    if (auto e = p_->Notify(af.tx.cq)) return e;
    if (auto e = p_->GetQueuedCompletionStatus(af.tx.iocp)) return e;
    if (!open()) return ErrNetClosed();
    count = p_->DequeueCompletion(af.tx.cq, results);
    if (count == winrio::kCorruptCq) return base::Error::New("cq is corrupt");
    if (count == 0) return ErrNoProgress();
  }
  af.tx.Return(count);
  uint8_t* slot = af.tx.Push();
  if (slot == nullptr) return base::Error::New("ring is full");
  std::memcpy(slot, ep.Raw().data(), kAddrSize);
  if (!buf.empty()) std::memcpy(slot + kAddrSize, buf.data(), buf.size());
  const uint32_t off = af.tx.Offset(slot);
  const winrio::Buffer data{af.tx.id, off + kAddrSize, static_cast<uint32_t>(buf.size())};
  const winrio::Buffer remote{af.tx.id, off, kAddrSize};
  // Taken after the ring mutex, the same order as in receive, and held just for the queue call.
  std::lock_guard l(af.mu);
  return p_->SendEx(af.rq, &data, 1, nullptr, &remote, nullptr, nullptr, 0, 0);
}

// Stops at the first failure, when earlier buffers may already be queued. A null endpoint fails
// the cast and gives ErrWrongEndpointType.
base::Error WinRingBind::Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) {
  const auto* we = dynamic_cast<const WinRingEndpoint*>(ep.get());
  if (we == nullptr) return ErrWrongEndpointType();
  std::shared_lock l(mu_);
  for (const auto& b : bufs) {
    base::Error err;
    switch (we->Family()) {
      case winrio::kAfInet:
        err = sendFamily(v4_, *we, b);
        break;
      case winrio::kAfInet6:
        err = sendFamily(v6_, *we, b);
        break;
      default:
        break;  // no socket of that family: nothing to send
    }
    if (err) return err;
  }
  return {};
}

base::Error WinRingBind::Close() {
  {
    std::shared_lock l(mu_);
    if (isOpen_.load() != 1) return {};
    // Set before the wake-ups so that woken calls see the closing state. One post per ring is
    // enough, because a waiter holds that ring's mutex.
    isOpen_.store(2);
    // Waiters hold the shared lock: wake them before asking for it whole.
    for (auto* ring : {&v4_.rx, &v4_.tx, &v6_.rx, &v6_.tx}) (void)p_->PostQueuedCompletionStatus(ring->iocp);
  }
  // Granted once the running receives and sends have left, so no handle is closed under them. An
  // Open that slips in before this still sees a nonzero state and is refused.
  std::unique_lock l(mu_);
  closeAndZero();
  return {};
}

// Needs mu_ held exclusively. It also cleans up a half-finished opening, where a socket of 0 means
// none was made. generation_ is left alone so that the next Open outdates earlier receive
// functions.
void WinRingBind::closeAndZero() {
  isOpen_.store(0);
  for (auto* af : {&v4_, &v6_}) {
    af->rx.Close(*p_);
    af->tx.Close(*p_);
    af->rq = 0;
    if (af->sock != 0) p_->CloseSocket(af->sock);
    af->sock = 0;
  }
}

base::Result<EndpointPtr> WinRingBind::ParseEndpoint(std::string_view s) {
  std::string host, port;
  if (auto e = splitHostPort(s, host, port)) return base::Unexpected(e);
  auto ai = p_->ResolveNumeric(host, port);
  if (!ai) return base::Unexpected(ai.error());
  // The size test keeps the copy below within raw; a shorter IPv4 address leaves the tail zeroed.
  if ((ai->family != winrio::kAfInet && ai->family != winrio::kAfInet6) || ai->addr.size() > kAddrSize) {
    return base::Unexpected(p_->SystemError(winrio::kErrInvalidAddress));
  }
  winrio::SockAddr raw{};
  std::memcpy(raw.data(), ai->addr.data(), ai->addr.size());
  return EndpointPtr(std::make_shared<WinRingEndpoint>(raw));
}

// Falls back to the standard socket bind when registered I/O cannot be initialized.
std::shared_ptr<Bind> NewWinRingBind() {
  if (winrio::Initialize()) return std::make_shared<WinRingBind>(winrio::GetPlatform());
  return NewStdNetBind();
}

}  // namespace rodiravo::wg::conn
