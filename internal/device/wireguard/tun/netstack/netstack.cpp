// The stack, its TUN face and the TCP, UDP and ping connections over it.
//
// lwIP runs without an OS layer of its own: every call into it holds one
// process-wide core lock, and one thread per open stack drives its timers and
// the delivery of packets addressed to our own addresses. That thread is
// joined by Close, so an open/close cycle leaves no thread behind.
#include "internal/device/wireguard/tun/netstack/netstack.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/channel.hpp"
#include "internal/base/format.hpp"
#include "internal/device/wireguard/tun/netstack/stack_internal.hpp"

extern "C" {
#include "lwip/icmp.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/icmp6.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

// Packets enter lwIP through the TUN device's Write and leave through a bounded queue that its
// Read drains, while connection objects turn lwIP's callbacks into blocking reads, writes and
// dials. Callbacks change a connection's state and signal its condition variable; the waiting
// method sleeps with the core lock released, then tests that state again. The device, the dialer
// and the connections share one Stack by shared pointer, and the Stack keeps a plain pointer to
// each registered connection so that shutting down can detach it. CreateNetTUN must come first,
// and after shutdown new dials are refused.
static_assert(LWIP_TCP_SACK_OUT, "the stack is built with TCP selective acknowledgement");

namespace rodiravo::wg::tun::netstack {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;

// Shared error values that the code below returns as they are, so a caller can tell a timeout, a
// cancellation or a closed connection apart without reading the text.
const Error& ErrClosed = Error::Sentinel("file already closed");
const Error& ErrAFNoSupport = Error::Sentinel("address family not supported by protocol");
const Error& ErrTimeout = Error::Sentinel("i/o timeout");
const Error& ErrCanceledOp = Error::Sentinel("operation was canceled");
const Error& ErrConnClosed = Error::Sentinel("use of closed network connection");
const Error& ErrStackInUse = Error::Sentinel("user-space stack already in use");
const Error& ErrEOF = Error::Sentinel("EOF");

namespace {

constexpr size_t kOutQueue = 1024;   // packets the TUN reader has not taken yet
constexpr size_t kDatagramQueue = 512;
constexpr const char* kName = "netstack";

// Not recursive. lwIP callbacks run with it already held, so they must not call LockCore, nor may
// code that holds it destroy a connection or an open stack, because those destructors take the
// lock themselves.
std::mutex g_core;  // every lwIP call runs under it
bool g_initialized = false;
// Set while a stack is open. lwIP keeps its control block lists in globals, and Shutdown aborts
// whatever is on them, so two stacks could not live side by side.
Stack* g_active = nullptr;

constexpr TimePoint kNoDeadline = TimePoint::max();

ip_addr_t ToLwip(const Addr& a0) {
  ip_addr_t ip{};
  Addr a = a0.Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    IP_ADDR4(&ip, b[0], b[1], b[2], b[3]);
  } else {
    std::memcpy(ip.u_addr.ip6.addr, a.As16().data(), 16);
    IP_SET_TYPE_VAL(ip, IPADDR_TYPE_V6);
  }
  return ip;
}

Addr FromLwip(const ip_addr_t& ip) {
  if (IP_IS_V4_VAL(ip)) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &ip_2_ip4(&ip)->addr, 4);
    return base::netip::AddrFrom4(b);
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), ip_2_ip6(&ip)->addr, 16);
  return base::netip::AddrFrom16(b);
}

// There is no success case: ERR_OK would come out of the default branch as an error, so callers
// compare with ERR_OK first. ERR_TIMEOUT maps to the shared ErrTimeout value, which keeps lwIP's
// own timeouts indistinguishable from expired deadlines.
Error LwipError(err_t e) {
  switch (e) {
    case ERR_MEM: return Error::New("no buffer space available");
    case ERR_BUF: return Error::New("no buffer space available");
    case ERR_TIMEOUT: return ErrTimeout;
    case ERR_RTE: return Error::New("no route to host");
    case ERR_VAL: return Error::New("invalid argument");
    case ERR_USE: return Error::New("address already in use");
    case ERR_ALREADY: return Error::New("operation already in progress");
    case ERR_ISCONN: return Error::New("transport endpoint is already connected");
    case ERR_CONN: return Error::New("transport endpoint is not connected");
    case ERR_ABRT: return Error::New("connection aborted");
    case ERR_RST: return Error::New("connection reset by peer");
    case ERR_CLSD: return Error::New("connection closed");
    default: return Error::New(std::string("lwip error ") + lwip_strerr(e));
  }
}

// Waits on cv until pred, the deadline, or ctx (when given) ends it.
template <class Pred>
Error WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, TimePoint dl,
                const base::Context* ctx, Pred pred) {
  // Without a context this token can never be stopped, so the waits below end only by the
  // predicate or the deadline.
  std::stop_token st = ctx ? ctx->StopToken() : std::stop_token();
  // The predicate is tested before the context and the deadline, so a result that is already there
  // wins: buffered data is still returned when the deadline has passed. Each wait releases the
  // core lock, which is what lets the driver and other threads deliver the awaited event.
  while (!pred()) {
    if (ctx && ctx->IsDone()) {
      return base::Is(ctx->Err(), base::ErrDeadlineExceeded) ? ErrTimeout : ErrCanceledOp;
    }
    if (dl != kNoDeadline && std::chrono::steady_clock::now() >= dl) return ErrTimeout;
    if (dl == kNoDeadline) {
      cv.wait(lk, st, [&] { return pred(); });
    } else {
      cv.wait_until(lk, st, dl, [&] { return pred(); });
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- the stack

struct Stack {
  netif nif{};
  int mtu = 0;
  std::vector<Addr> dnsServers;
  bool hasV4 = false;
  bool hasV6 = false;
  bool up = false;  // core lock
  bool stopDriver = false;
  std::condition_variable_any wake;
  std::thread driver;
  // Pointers that own nothing. A connection adds itself when it starts and removes itself in
  // DetachLocked, so no entry may outlast its object.
  std::set<ConnBase*> conns;  // core lock
  base::Channel<int> events{10};
  base::Channel<std::vector<uint8_t>> outgoing{kOutQueue};

  ~Stack() { (void)Shutdown(); }
  Error Shutdown();
};

std::unique_lock<std::mutex> LockCore() { return std::unique_lock<std::mutex>(g_core); }

// Callers need the core lock for a dependable answer, since up changes under it.
bool StackUp(const Stack& s) { return s.up; }
bool StackHasV4(const Stack& s) { return s.hasV4; }
bool StackHasV6(const Stack& s) { return s.hasV6; }
const std::vector<Addr>& StackDNSServers(const Stack& s) { return s.dnsServers; }

namespace {

// Packets our own addresses sent to themselves wait in lwIP's loop queue.
void PollLoop(Stack& s) {
  // Once the stack is down this does nothing, so connections may still kick it while Shutdown
  // detaches them.
  if (s.up) netif_poll(&s.nif);
}

// Flattens the possibly chained pbuf into a buffer of its own, because lwIP keeps the pbuf and may
// need it again to retransmit. A packet dropped here still reports ERR_OK: lwIP sees it as lost on
// the way, and TCP recovers by resending.
err_t OutputPacket(netif* n, pbuf* p) {
  auto* s = static_cast<Stack*>(n->state);
  if (!s->up) return ERR_OK;
  std::vector<uint8_t> pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  // A reader that falls behind loses packets; the stack never waits for it.
  s->outgoing.TrySend(std::move(pkt));
  return ERR_OK;
}

// The next hop is ignored, as there is no link layer and one reader takes all packets.
err_t Output4(netif* n, pbuf* p, const ip4_addr_t*) { return OutputPacket(n, p); }
err_t Output6(netif* n, pbuf* p, const ip6_addr_t*) { return OutputPacket(n, p); }

err_t NetifInit(netif* n) {
  auto* s = static_cast<Stack*>(n->state);
  n->name[0] = 'n';
  n->name[1] = 's';
  // lwIP stores the MTU in 16 bits. The clamp keeps 1420 as it is, turns 70000 into 65535 and a
  // negative value into 0, where a bare cast would wrap 70000 to 4464.
  n->mtu = static_cast<u16_t>(std::clamp(s->mtu, 0, 65535));
  n->mtu6 = n->mtu;
  n->output = Output4;
  n->output_ip6 = Output6;
  n->flags = 0;
  return ERR_OK;
}

// Body of the driver thread. It holds the core lock except while waiting, so timer callbacks run
// under the same rule as calls from other threads.
void Drive(Stack* s) {
  auto lk = LockCore();
  while (!s->stopDriver) {
    sys_check_timeouts();
    PollLoop(*s);
    u32_t next = sys_timeouts_sleeptime();
    // Sleeps until the next timer but at most 100 ms: 40 stays 40, 250 becomes 100. The cap
    // matters because only Shutdown signals wake, so a timer that another thread adds during the
    // sleep would otherwise go unnoticed until the old one expired.
    auto wait = std::chrono::milliseconds(std::min<u32_t>(next, 100));
    s->wake.wait_for(lk, wait, [&] { return s->stopDriver; });
  }
}

void AbortAll(tcp_pcb* list_head, tcp_pcb** head) {
  (void)list_head;
  while (*head != nullptr) tcp_abort(*head);
}

}  // namespace

// Order matters throughout: stop output, detach connections, clear lwIP's lists, remove the
// interface, then end the thread. A second call finds up false and returns at once, which also
// makes the destructor harmless after an explicit Close or a failed creation.
Error Stack::Shutdown() {
  auto lk = LockCore();
  if (!up) return {};
  up = false;  // from here on the stack sends nothing more
  // Connections first: each frees its own control block.
  std::vector<ConnBase*> open(conns.begin(), conns.end());
  // Walks a copy because DetachLocked erases the connection from conns, which would invalidate an
  // iterator into the set. The objects belong to their callers and live on in the closed state.
  for (ConnBase* c : open) c->DetachLocked();
  conns.clear();
  // Control blocks of connections closed earlier still linger (closing
  // handshakes, TIME_WAIT); with the interface gone they can never finish.
  AbortAll(tcp_active_pcbs, &tcp_active_pcbs);
  AbortAll(tcp_tw_pcbs, &tcp_tw_pcbs);
  AbortAll(tcp_bound_pcbs, &tcp_bound_pcbs);
  netif_remove(&nif);
  stopDriver = true;
  wake.notify_all();
  // The driver needs the core lock to leave its wait and see stopDriver, so joining with the lock
  // held would deadlock.
  lk.unlock();
  if (driver.joinable()) driver.join();
  lk.lock();
  // Cleared only after the join, so CreateNetTUN cannot start a second driver while the old one is
  // still running.
  if (g_active == this) g_active = nullptr;
  lk.unlock();
  events.Close();
  // Ends a TUN Read that is blocked on the queue; it then reports ErrClosed.
  outgoing.Close();
  return {};
}

void RegisterConn(Stack& s, ConnBase* c) { s.conns.insert(c); }
void UnregisterConn(Stack& s, ConnBase* c) { s.conns.erase(c); }
// For connections to call after handing lwIP something to send. Traffic to one of our own
// addresses is then delivered at once instead of at the driver's next round, up to 100 ms later.
void KickLocked(Stack& s) { PollLoop(s); }

// ---------------------------------------------------------------- TUN face

namespace {

class NetTun final : public Device {
 public:
  explicit NetTun(std::shared_ptr<Stack> s) : s_(std::move(s)) {}

  int BatchSize() override { return 1; }
  Error Close() override { return s_->Shutdown(); }
  base::Channel<int>& Events() override { return s_->events; }
  Result<int> MTU() override { return s_->mtu; }
  Result<std::string> Name() override { return std::string(kName); }

  // Hands over one packet per call, in bufs[0], and blocks without a time limit until there is one
  // or the stack shuts down.
  Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    if (bufs.empty() || sizes.empty()) return Error::New("no buffer to read into");
    auto pkt = s_->outgoing.Recv(base::Background());
    if (!pkt) return ErrClosed;
    std::span<uint8_t> b = bufs[0];
    // A negative offset counts as 0 and one past the end leaves no room, so the subtraction below
    // cannot wrap. A packet too long for the buffer is cut: 1500 bytes into a 1400-byte buffer at
    // offset 16 yields 1384.
    size_t off = std::min<size_t>(static_cast<size_t>(std::max(offset, 0)), b.size());
    size_t n = std::min(pkt->size(), b.size() - off);
    std::memcpy(b.data() + off, pkt->data(), n);
    sizes[0] = static_cast<int>(n);
    return 1;
  }

  Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override {
    size_t off = static_cast<size_t>(std::max(offset, 0));
    for (std::span<uint8_t> b : bufs) {
      // Also guarantees that pkt[0] exists for the version check.
      if (b.size() <= off) continue;
      std::span<uint8_t> pkt = b.subspan(off);
      // The IP version is the high half of the first byte: 0x45 gives 4 and 0x60 gives 6. With any
      // other value the call stops, though packets earlier in the batch have already been
      // delivered.
      uint8_t version = pkt[0] >> 4;
      if (version != 4 && version != 6) return ErrAFNoSupport;
      if (pkt.size() > 0xffff + 40) continue;  // no IP packet is this long
      // Taken anew for each packet, so a large batch does not keep the driver and the connections
      // out until its end. That is also why up is checked on every round.
      auto lk = LockCore();
      if (!s_->up) return ErrClosed;
      pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(std::min<size_t>(pkt.size(), 0xffff)), PBUF_RAM);
      if (p == nullptr) continue;  // out of memory: the packet is lost, as on a wire
      pbuf_take(p, pkt.data(), p->tot_len);
      // lwIP owns the pbuf once input returns ERR_OK; only on failure is it still ours to free.
      if (s_->nif.input(p, &s_->nif) != ERR_OK) pbuf_free(p);
      PollLoop(*s_);
    }
    // Skipped and lost packets count as written too, so the caller has no reason to send them
    // again.
    return static_cast<int>(bufs.size());
  }

 private:
  std::shared_ptr<Stack> s_;
};

}  // namespace

Result<NetTUN> CreateNetTUN(std::span<const Addr> localAddresses, std::span<const Addr> dnsServers, int mtu) {
  auto s = std::make_shared<Stack>();  // destroyed after the lock is released
  auto lk = LockCore();
  if (g_active != nullptr) return ErrStackInUse;
  // lwip_init sets up process-wide state, so it runs once and later stacks reuse it.
  if (!g_initialized) {
    lwip_init();
    g_initialized = true;
  }
  s->mtu = mtu;
  s->dnsServers.assign(dnsServers.begin(), dnsServers.end());
  if (netif_add_noaddr(&s->nif, s.get(), NetifInit, ip_input) == nullptr) {
    return Errorf("CreateNIC: %v", LwipError(ERR_IF));
  }
  // Every failure after netif_add must go through here: lwIP would otherwise keep a link to nif
  // inside a Stack that is about to be freed. The destructor does not cover this, since Shutdown
  // returns early while up is false.
  auto fail = [&](Error e) -> Result<NetTUN> {
    netif_remove(&s->nif);
    return e;
  };
  for (const Addr& a0 : localAddresses) {
    Addr a = a0.Unmap();
    ip_addr_t ip = ToLwip(a);
    if (a.Is4()) {
      if (s->hasV4) {
        return fail(Errorf("AddProtocolAddress(%v): %v", a.String(), Error::New("one IPv4 address per interface")));
      }
      ip4_addr_t mask;
      // A host mask leaves no on-link subnet, so other destinations fall through to the default
      // interface set below.
      IP4_ADDR(&mask, 255, 255, 255, 255);
      netif_set_addr(&s->nif, ip_2_ip4(&ip), &mask, nullptr);
      s->hasV4 = true;
    } else if (a.Is6()) {
      s8_t idx = -1;
      err_t e = netif_add_ip6_address(&s->nif, ip_2_ip6(&ip), &idx);
      if (e != ERR_OK || idx < 0) {
        // A missing index with ERR_OK is reported as ERR_VAL, since LwipError would otherwise
        // describe a success.
        return fail(Errorf("AddProtocolAddress(%v): %v", a.String(), LwipError(e == ERR_OK ? static_cast<err_t>(ERR_VAL) : e)));
      }
      // Marks the address usable right away. In its initial tentative state lwIP would not pick it
      // as a source until duplicate address detection had finished.
      netif_ip6_addr_set_state(&s->nif, idx, IP6_ADDR_PREFERRED);
      s->hasV6 = true;
    } else {
      return fail(Errorf("AddProtocolAddress(%v): %v", a.String(), Error::New("invalid address")));
    }
  }
  // Every destination goes out through this interface (0.0.0.0/0, ::/0).
  netif_set_default(&s->nif);
  netif_set_up(&s->nif);
  netif_set_link_up(&s->nif);
  s->up = true;
  g_active = s.get();
  // The new thread blocks on the core lock until the unlock below, so it first sees the stack
  // fully set up.
  s->driver = std::thread(Drive, s.get());
  s->events.TrySend(EventUp);
  lk.unlock();
  NetTUN out;
  out.device = std::make_shared<NetTun>(s);
  out.net = std::make_shared<Net>(s);
  return out;
}

// ---------------------------------------------------------------- TCP

namespace {

// A stream connection whose fields are all guarded by the core lock. lwIP holds a plain pointer to
// it as callback argument, which DetachLocked has to clear before the object goes away; the
// destructor ensures this through Close and so must run without the lock.
class TcpConn final : public Conn, public ConnBase {
 public:
  explicit TcpConn(std::shared_ptr<Stack> s) : s_(std::move(s)) {}
  ~TcpConn() override { (void)Close(); }

  // Core lock held.
  Error Start(const base::Context& ctx, std::unique_lock<std::mutex>& lk, const AddrPort& to) {
    Addr a = to.Addr().Unmap();
    pcb_ = tcp_new_ip_type(a.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (pcb_ == nullptr) return LwipError(ERR_MEM);
    // Registered before the wait, so a Shutdown during the handshake finds this connection and
    // ends the dial with ErrConnClosed.
    RegisterConn(*s_, this);
    registered_ = true;
    tcp_arg(pcb_, this);
    tcp_err(pcb_, OnErr);
    tcp_recv(pcb_, OnRecv);
    tcp_sent(pcb_, OnSent);
    ip_addr_t dst = ToLwip(a);
    remote_ = AddrPort(a, to.Port());
    if (err_t e = tcp_connect(pcb_, &dst, to.Port(), OnConnected); e != ERR_OK) {
      DetachLocked();
      return LwipError(e);
    }
    KickLocked(*s_);
    // A handshake with one of our own addresses may already have finished inside the kick above;
    // the predicate is tested first, so that signal is not missed.
    Error werr = WaitUntil(cv_, lk, kNoDeadline, &ctx, [&] { return connected_ || err_ || closed_; });
    if (connected_) {
      local_ = AddrPort(FromLwip(pcb_->local_ip), pcb_->local_port);
      return {};
    }
    // lwIP's own error goes first, then timeout or cancellation; what remains is a close during
    // the wait.
    Error e = err_ ? err_ : werr ? werr : ErrConnClosed;
    DetachLocked();
    return e;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto lk = LockCore();
    Error werr = WaitUntil(cv_, lk, rdl_, nullptr,
                           [&] { return closed_ || rxOff_ < rx_.size() || eof_ || err_; });
    // The order of these checks is the contract: a local close hides everything, then buffered
    // bytes are handed out, and only when they are used up do end of stream, a connection error or
    // the timeout show.
    if (closed_) return ErrConnClosed;
    if (rxOff_ < rx_.size()) {
      size_t n = std::min(buf.size(), rx_.size() - rxOff_);
      std::memcpy(buf.data(), rx_.data() + rxOff_, n);
      // rxOff_ marks the part already read, so a short read moves no bytes. With 10 bytes
      // buffered, a read of 4 sets it to 4; the next takes the other 6 and resets the buffer.
      rxOff_ += n;
      if (rxOff_ == rx_.size()) {
        rx_.clear();
        rxOff_ = 0;
      }
      if (pcb_ != nullptr) {
        // Reopens the receive window only for bytes the caller has taken, so a slow reader slows
        // the peer and rx_ stays bounded by the window. tcp_recved takes 16 bits: 100000 bytes go
        // as 65535 and 34465.
        for (size_t left = n; left > 0;) {
          u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
          tcp_recved(pcb_, step);
          left -= step;
        }
        KickLocked(*s_);
      }
      return n;
    }
    if (eof_) return ErrEOF;
    if (err_) return err_;
    return werr;
  }

  // Returns once all data is queued in lwIP, not when the peer has acknowledged it. Empty data
  // returns 0 without looking at the connection.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    auto lk = LockCore();
    size_t done = 0;
    while (done < data.size()) {
      Error werr = WaitUntil(cv_, lk, wdl_, nullptr, [&] {
        // Needs room in both bytes and queued segments, as tcp_write can fail on either limit. The
        // null test must precede the macros, because OnErr clears pcb_ while this thread waits.
        return closed_ || err_ || pcb_ == nullptr || (tcp_sndbuf(pcb_) > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN);
      });
      if (closed_) return ErrConnClosed;
      if (err_) return err_;
      if (pcb_ == nullptr) return ErrConnClosed;
      if (werr) return werr;
      size_t n = std::min<size_t>({data.size() - done, tcp_sndbuf(pcb_), 0xffff});
      // lwIP holds segments until they are acknowledged, long after this call may have returned,
      // so it must copy the caller's bytes.
      err_t e = tcp_write(pcb_, data.data() + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
      if (e == ERR_MEM) {
        tcp_output(pcb_);
        KickLocked(*s_);
        // Allocation can fail even with room in the send buffer. Sending what is queued and
        // sleeping with the lock released lets acknowledgements free memory; the 10 ms limit
        // retries even if none arrive.
        cv_.wait_for(lk, std::chrono::milliseconds(10));
        continue;
      }
      if (e != ERR_OK) return LwipError(e);
      done += n;
      tcp_output(pcb_);
      KickLocked(*s_);
    }
    return done;
  }

  Error Close() override {
    auto lk = LockCore();
    if (closed_) return {};
    DetachLocked();
    return {};
  }

  // Core lock held.
  void DetachLocked() override {
    if (pcb_ != nullptr) {
      // The callbacks go first because tcp_abort reports through the error callback, and because
      // after tcp_close the control block lives on through the closing handshake, when this object
      // may be gone.
      tcp_arg(pcb_, nullptr);
      tcp_err(pcb_, nullptr);
      tcp_recv(pcb_, nullptr);
      tcp_sent(pcb_, nullptr);
      // With the stack down a closing handshake could not complete, so the block is aborted.
      // Otherwise tcp_close ends the stream in order, or resets it if received bytes were never
      // read.
      if (!s_->up || tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
      pcb_ = nullptr;
      KickLocked(*s_);
    }
    if (registered_) {
      UnregisterConn(*s_, this);
      registered_ = false;
    }
    // Wakes blocked reads and writes, which test closed_ before touching rx_ or pcb_.
    closed_ = true;
    rx_.clear();
    cv_.notify_all();
  }

  // Needs no lock: both addresses are set while dialing, before the caller gets the object, and do
  // not change later.
  NetAddr LocalAddr() override { return {"tcp", local_.String()}; }
  NetAddr RemoteAddr() override { return {"tcp", remote_.String()}; }
  Error SetDeadline(TimePoint t) override {
    auto lk = LockCore();
    rdl_ = wdl_ = t;
    cv_.notify_all();
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    auto lk = LockCore();
    rdl_ = t;
    cv_.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    auto lk = LockCore();
    wdl_ = t;
    cv_.notify_all();
    return {};
  }

 private:
  static err_t OnConnected(void* arg, tcp_pcb*, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (c == nullptr) return ERR_OK;
    c->connected_ = true;
    c->cv_.notify_all();
    return ERR_OK;
  }
  // A null pbuf is the peer's end of stream. Otherwise the bytes are copied and the pbuf freed
  // here, as returning ERR_OK means it was taken. The window is not reopened here but in Read.
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (c == nullptr) {
      if (p != nullptr) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
      }
      return ERR_OK;
    }
    if (p == nullptr) {
      c->eof_ = true;
    } else {
      size_t at = c->rx_.size();
      c->rx_.resize(at + p->tot_len);
      pbuf_copy_partial(p, c->rx_.data() + at, p->tot_len, 0);
      pbuf_free(p);
    }
    c->cv_.notify_all();
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    if (auto* c = static_cast<TcpConn*>(arg)) c->cv_.notify_all();
    return ERR_OK;
  }
  // lwIP has freed the control block already.
  static void OnErr(void* arg, err_t e) {
    auto* c = static_cast<TcpConn*>(arg);
    if (c == nullptr) return;
    c->pcb_ = nullptr;
    // A reset before the handshake completes means nobody accepted the connection, hence
    // "connection refused"; the same code later reads "connection reset by peer".
    if (!c->connected_ && e == ERR_RST) {
      c->err_ = Error::New("connection refused");
    } else {
      c->err_ = LwipError(e);
    }
    c->cv_.notify_all();
  }

  std::shared_ptr<Stack> s_;
  tcp_pcb* pcb_ = nullptr;
  bool registered_ = false;
  bool connected_ = false;
  bool eof_ = false;
  bool closed_ = false;
  Error err_;
  std::vector<uint8_t> rx_;
  size_t rxOff_ = 0;
  std::condition_variable_any cv_;
  TimePoint rdl_ = kNoDeadline;
  TimePoint wdl_ = kNoDeadline;
  AddrPort local_;
  AddrPort remote_;
};

// ---------------------------------------------------------------- UDP

struct Datagram {
  std::vector<uint8_t> data;
  AddrPort from;
};

// What a datagram connection has received, under the core lock. lwIP's
// receive callbacks push into it and never wait: a full inbox drops.
struct DatagramInbox {
  std::deque<Datagram> q;
  std::condition_variable_any cv;
  TimePoint readDeadline = kNoDeadline;
  bool closed = false;

  void Push(const pbuf* p, u16_t offset, AddrPort from) {
    if (q.size() >= kDatagramQueue) return;
    Datagram d;
    // offset must not exceed tot_len, or the subtraction wraps to a huge size.
    d.data.resize(p->tot_len - offset);
    pbuf_copy_partial(p, d.data.data(), static_cast<u16_t>(d.data.size()), offset);
    d.from = from;
    q.push_back(std::move(d));
    cv.notify_all();
  }
  Error Wait(std::unique_lock<std::mutex>& lk) {
    return WaitUntil(cv, lk, readDeadline, nullptr, [&] { return closed || !q.empty(); });
  }
  // Copies the oldest datagram into buf (cut to its room) and drops it.
  size_t Pop(std::span<uint8_t> buf, AddrPort& from) {
    Datagram d = std::move(q.front());
    q.pop_front();
    size_t n = std::min(buf.size(), d.data.size());
    std::memcpy(buf.data(), d.data.data(), n);
    from = d.from;
    return n;
  }
  void SetReadDeadline(TimePoint t) {
    readDeadline = t;
    cv.notify_all();
  }
  void Close() {
    closed = true;
    q.clear();
    cv.notify_all();
  }
};

class UdpConn final : public UDPConn, public ConnBase {
 public:
  explicit UdpConn(std::shared_ptr<Stack> s) : s_(std::move(s)) {}
  ~UdpConn() override { (void)Close(); }

  // Core lock held. A failure can leave the control block and the registration in place; the
  // dialing function then calls DetachLocked.
  Error Start(const AddrPort& laddr, const AddrPort& raddr) {
    bool v4 = true;
    // The local address decides the family, then the remote one. With neither, IPv4 is used unless
    // the stack has only IPv6 addresses.
    if (laddr.Addr().IsValid()) v4 = laddr.Addr().Unmap().Is4();
    else if (raddr.Addr().IsValid()) v4 = raddr.Addr().Unmap().Is4();
    else v4 = s_->hasV4 || !s_->hasV6;
    v4_ = v4;
    pcb_ = udp_new_ip_type(v4 ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (pcb_ == nullptr) return LwipError(ERR_MEM);
    RegisterConn(*s_, this);
    registered_ = true;
    udp_recv(pcb_, OnRecv, this);
    if (laddr.Addr().IsValid() || laddr.Port() != 0) {
      ip_addr_t ip = laddr.Addr().IsValid() ? ToLwip(laddr.Addr()) : ip_addr_t{};
      // A zeroed ip_addr_t counts as IPv4, so an IPv6 connection bound to just a port needs its
      // type set explicitly.
      if (!laddr.Addr().IsValid()) IP_SET_TYPE_VAL(ip, v4 ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
      if (err_t e = udp_bind(pcb_, &ip, laddr.Port()); e != ERR_OK) return LwipError(e);
    } else if (err_t e = udp_bind(pcb_, v4 ? IP4_ADDR_ANY : IP6_ADDR_ANY, 0); e != ERR_OK) {
      return LwipError(e);
    }
    if (raddr.Addr().IsValid() || raddr.Port() != 0) {
      ip_addr_t ip = ToLwip(raddr.Addr().IsValid() ? raddr.Addr() : (v4 ? Addr() : Addr()));
      // Besides fixing the target of Write, this makes lwIP deliver only datagrams from that peer.
      if (err_t e = udp_connect(pcb_, &ip, raddr.Port()); e != ERR_OK) return LwipError(e);
      remote_ = AddrPort(raddr.Addr().Unmap(), raddr.Port());
      connected_ = true;
    }
    return {};
  }

  Result<std::pair<size_t, AddrPort>> ReadFrom(std::span<uint8_t> buf) override {
    auto lk = LockCore();
    Error werr = in_.Wait(lk);
    if (in_.closed) return ErrConnClosed;
    if (werr) return werr;
    AddrPort from;
    size_t n = in_.Pop(buf, from);
    return std::pair<size_t, AddrPort>(n, from);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = ReadFrom(buf);
    if (!r) return r.error();
    return r->first;
  }

  Result<size_t> WriteTo(std::span<const uint8_t> data, const AddrPort& to) override {
    return send(data, &to);
  }
  Result<size_t> Write(std::span<const uint8_t> data) override { return send(data, nullptr); }

  Error Close() override {
    auto lk = LockCore();
    if (in_.closed) return {};
    DetachLocked();
    return {};
  }
  void DetachLocked() override {
    if (pcb_ != nullptr) {
      // No callback can follow this, so OnRecv may use its argument without a null check.
      udp_remove(pcb_);
      pcb_ = nullptr;
    }
    if (registered_) {
      UnregisterConn(*s_, this);
      registered_ = false;
    }
    in_.Close();
  }

  NetAddr LocalAddr() override {
    auto lk = LockCore();
    if (pcb_ == nullptr) return {"udp", ""};
    return {"udp", AddrPort(FromLwip(pcb_->local_ip), pcb_->local_port).String()};
  }
  NetAddr RemoteAddr() override { return {"udp", connected_ ? remote_.String() : std::string()}; }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    auto lk = LockCore();
    in_.SetReadDeadline(t);
    return {};
  }
  // Sends never wait: a datagram is queued or dropped at once.
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  Result<size_t> send(std::span<const uint8_t> data, const AddrPort* to) {
    // Leaves room for the UDP header and an IPv6 header within 16 bits, so the limit is 65487
    // bytes for either family.
    if (data.size() > 0xffff - 8 - 40) return Error::New("message too long");
    auto lk = LockCore();
    if (in_.closed || pcb_ == nullptr) return ErrConnClosed;
    if (to == nullptr && !connected_) return Error::New("destination address required");
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
    if (p == nullptr) return LwipError(ERR_MEM);
    // An empty datagram is valid and still sent; pbuf_take is skipped because the span's pointer
    // may be null.
    if (!data.empty()) pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
    err_t e;
    if (to != nullptr) {
      if (to->Addr().Unmap().Is4() != v4_) {
        pbuf_free(p);
        return ErrAFNoSupport;
      }
      ip_addr_t ip = ToLwip(to->Addr());
      e = udp_sendto(pcb_, p, &ip, to->Port());
    } else {
      e = udp_send(pcb_, p);
    }
    // lwIP does not take over the pbuf on sending, so it is freed whether or not the send worked.
    pbuf_free(p);
    KickLocked(*s_);
    if (e != ERR_OK) return LwipError(e);
    return data.size();
  }

  static void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    static_cast<UdpConn*>(arg)->in_.Push(p, 0, AddrPort(FromLwip(*addr), port));
    pbuf_free(p);
  }

  std::shared_ptr<Stack> s_;
  udp_pcb* pcb_ = nullptr;
  bool v4_ = true;
  bool registered_ = false;
  bool connected_ = false;
  AddrPort remote_;
  DatagramInbox in_;
};

// ---------------------------------------------------------------- ping

class IcmpConn final : public PingConn, public ConnBase {
 public:
  explicit IcmpConn(std::shared_ptr<Stack> s) : s_(std::move(s)) {}
  ~IcmpConn() override { (void)Close(); }

  Error Start(const Addr& laddr, const Addr& raddr) {
    v6_ = laddr.Unmap().Is6() || raddr.Unmap().Is6();
    laddr_.addr = laddr.IsValid() ? laddr.Unmap() : (v6_ ? base::netip::AddrFrom16({}) : base::netip::AddrFrom4({}));
    pcb_ = raw_new_ip_type(v6_ ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4, v6_ ? IP6_NEXTH_ICMP6 : IP_PROTO_ICMP);
    if (pcb_ == nullptr) return Errorf("ping socket: endpoint: %s", LwipError(ERR_MEM));
    RegisterConn(*s_, this);
    registered_ = true;
    if (v6_) {
      // ICMPv6 checksums cover the pseudo-header: lwIP fills them in.
      pcb_->chksum_reqd = 1;
      pcb_->chksum_offset = 2;
    }
    raw_recv(pcb_, OnRecv, this);
    if (laddr.IsValid()) {
      ip_addr_t ip = ToLwip(laddr);
      if (err_t e = raw_bind(pcb_, &ip); e != ERR_OK) return Errorf("ping bind: %s", LwipError(e));
    }
    if (raddr.IsValid()) {
      ip_addr_t ip = ToLwip(raddr);
      if (err_t e = raw_connect(pcb_, &ip); e != ERR_OK) return Errorf("ping connect: %s", LwipError(e));
      raddr_.addr = raddr.Unmap();
    }
    return {};
  }

  Result<std::pair<size_t, PingAddr>> ReadFrom(std::span<uint8_t> buf) override {
    auto lk = LockCore();
    (void)in_.Wait(lk);
    // A closed connection ends a waiting read the way its timer would.
    if (in_.closed || in_.q.empty()) return ErrTimeout;
    AddrPort from;
    size_t n = in_.Pop(buf, from);
    return std::pair<size_t, PingAddr>(n, PingAddr{from.Addr()});
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = ReadFrom(buf);
    if (!r) return r.error();
    return r->first;
  }

  Result<size_t> WriteTo(std::span<const uint8_t> data, const PingAddr& to) override {
    Addr a = to.addr.Unmap();
    if (!a.IsValid()) return Error::New("ping write: wrong net.Addr type");
    if (a.Is6() != v6_) return Error::New("ping write: mismatched protocols");
    // Eight bytes is the ICMP echo header, and the checksum code below writes inside it; the upper
    // limit is 65475 bytes.
    if (data.size() < 8 || data.size() > 0xffff - 60) {
      return Errorf("ping write: %s", Error::New("invalid argument"));
    }
    auto lk = LockCore();
    if (in_.closed || pcb_ == nullptr) return Errorf("ping write: %s", ErrConnClosed);
    pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(data.size()), PBUF_RAM);
    if (p == nullptr) return Errorf("ping write: %s", LwipError(ERR_MEM));
    pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
    // PBUF_RAM memory is one contiguous piece, so the message can be indexed and summed through
    // payload.
    auto* b = static_cast<uint8_t*>(p->payload);
    // The checksum field is part of the sum, so a value left by the caller would spoil the result,
    // here or in lwIP's ICMPv6 calculation.
    b[2] = b[3] = 0;
    if (!v6_) {
      u16_t sum = inet_chksum(b, static_cast<u16_t>(data.size()));
      // inet_chksum returns the sum ready in network order, so its bytes are copied without
      // swapping.
      std::memcpy(b + 2, &sum, 2);
    }
    ip_addr_t ip = ToLwip(a);
    err_t e = raw_sendto(pcb_, p, &ip);
    pbuf_free(p);
    KickLocked(*s_);
    if (e != ERR_OK) return Errorf("ping write: %s", LwipError(e));
    return data.size();
  }
  // Without a remote address raddr_ stays invalid, and WriteTo rejects the message.
  Result<size_t> Write(std::span<const uint8_t> data) override { return WriteTo(data, raddr_); }

  Error Close() override {
    auto lk = LockCore();
    if (in_.closed) return {};
    DetachLocked();
    return {};
  }
  void DetachLocked() override {
    if (pcb_ != nullptr) {
      raw_remove(pcb_);
      pcb_ = nullptr;
    }
    if (registered_) {
      UnregisterConn(*s_, this);
      registered_ = false;
    }
    in_.Close();
  }

  PingAddr LocalPingAddr() override { return laddr_; }
  PingAddr RemotePingAddr() override { return raddr_; }
  NetAddr LocalAddr() override { return {laddr_.Network(), laddr_.String()}; }
  NetAddr RemoteAddr() override { return {raddr_.Network(), raddr_.String()}; }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    auto lk = LockCore();
    in_.SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return Error::New("not implemented"); }

 private:
  // Sees every ICMP packet before lwIP's own handling; takes copies of echo
  // replies and leaves the packet to lwIP (which answers echo requests).
  static u8_t OnRecv(void* arg, raw_pcb*, pbuf* p, const ip_addr_t* addr) {
    auto* c = static_cast<IcmpConn*>(arg);
    // The pbuf still starts at the IP header here, so hlen skips to the ICMP message. With a
    // 20-byte IPv4 header, anything under 28 bytes is too short for an echo reply.
    u16_t hlen = static_cast<u16_t>(ip_current_header_tot_len());
    if (p->tot_len < hlen + 8) return 0;
    uint8_t type = pbuf_get_at(p, hlen);
    if (type != (c->v6_ ? ICMP6_TYPE_EREP : ICMP_ER)) return 0;
    // The echo identifier is not compared, so replies to another connection's pings can arrive
    // here too, and the reader has to match them.
    c->in_.Push(p, hlen, AddrPort(FromLwip(*addr), 0));
    // Zero tells lwIP the packet was not consumed, so the pbuf remains lwIP's and must not be
    // freed here.
    return 0;
  }

  std::shared_ptr<Stack> s_;
  raw_pcb* pcb_ = nullptr;
  bool v6_ = false;
  bool registered_ = false;
  PingAddr laddr_;
  PingAddr raddr_;
  DatagramInbox in_;
};

}  // namespace

std::string PingAddr::Network() const {
  if (!addr.IsValid()) return "ping";
  return addr.Unmap().Is4() ? "ping4" : "ping6";
}

Result<std::unique_ptr<Conn>> Net::DialContextTCPAddrPort(const base::Context& ctx, const AddrPort& addr) {
  // Locals are destroyed in reverse order. Declared after the lock, a failed connection would call
  // Close with the core lock still held and deadlock.
  auto c = std::make_unique<TcpConn>(s_);  // destroyed after the lock is released
  auto lk = LockCore();
  if (!s_->up) return ErrConnClosed;
  if (Error e = c->Start(ctx, lk, addr)) return e;
  return std::unique_ptr<Conn>(std::move(c));
}

Result<std::unique_ptr<UDPConn>> Net::DialUDPAddrPort(const AddrPort& laddr, const AddrPort& raddr) {
  auto c = std::make_unique<UdpConn>(s_);  // destroyed after the lock is released
  auto lk = LockCore();
  if (!s_->up) return ErrConnClosed;
  if (Error e = c->Start(laddr, raddr)) {
    // Undoes a partial start while the lock is still held; the destructor's Close then finds
    // nothing left to do.
    c->DetachLocked();
    return e;
  }
  return std::unique_ptr<UDPConn>(std::move(c));
}

Result<std::unique_ptr<PingConn>> Net::DialPingAddr(const Addr& laddr, const Addr& raddr) {
  if (!laddr.IsValid() && !raddr.IsValid()) return Error::New("ping dial: invalid address");
  auto c = std::make_unique<IcmpConn>(s_);  // destroyed after the lock is released
  auto lk = LockCore();
  if (!s_->up) return Errorf("ping socket: endpoint: %s", ErrConnClosed);
  if (Error e = c->Start(laddr, raddr)) {
    c->DetachLocked();
    return e;
  }
  return std::unique_ptr<PingConn>(std::move(c));
}

}  // namespace rodiravo::wg::tun::netstack
