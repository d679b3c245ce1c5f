/*
 * Plays the RIO, socket and completion port calls in memory, so the ring bind can be tested on any
 * system. Sockets, queues, ports and buffers are map entries under ids drawn from next_, and mu_
 * guards them all. A send copies its payload straight into the oldest receive posted on the target
 * socket, then puts a result on the completion queue; an armed queue adds one to its port's count,
 * which wakes a waiter through cv_. Memory has to be registered before it is posted, and a queue
 * armed with Notify before its port is waited on.
 */
#include "internal/device/wireguard/conn/winrio/fake.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"

namespace rodiravo::wg::conn::winrio {

namespace {

// The family is stored in host byte order, so it is copied as it stands, unlike the port.
uint16_t familyOf(const uint8_t* a) {
  uint16_t f;
  std::memcpy(&f, a, 2);
  return f;
}
// The port is stored high byte first: bytes 0x13 0x88 give 5000.
uint16_t portOf(const uint8_t* a) { return static_cast<uint16_t>(a[2] << 8 | a[3]); }

// An IPv4 address starts at byte 4 and an IPv6 one at byte 8, so byte 23 is the last byte of ::1.
// Without loopback the address stays all zero.
SockAddr makeAddr(uint16_t family, uint16_t port, bool loopback) {
  SockAddr a{};
  std::memcpy(a.data(), &family, 2);
  a[2] = static_cast<uint8_t>(port >> 8);
  a[3] = static_cast<uint8_t>(port);
  if (loopback && family == kAfInet) {
    a[4] = 127;
    a[7] = 1;
  } else if (loopback) {
    a[23] = 1;
  }
  return a;
}

}  // namespace

// The caller holds mu_. Each hit uses up one failure: after FailNext(call, 2) two calls fail and
// the third goes through. An empty Error means carry on.
base::Error FakePlatform::injected(const std::string& call) {
  auto it = fail_.find(call);
  if (it == fail_.end() || it->second == 0) return {};
  --it->second;
  return base::Errorf("injected failure of %s", call);
}

// Turns a buffer id and offset into a pointer, or null if the id is not registered or the range
// runs past its end. The sum is taken in 64 bits because offset and length could wrap in 32 and
// pass the check.
uint8_t* FakePlatform::resolve(const Buffer& b) {
  auto it = buffers_.find(b.id);
  if (it == buffers_.end() || uint64_t{b.offset} + b.length > it->second.second) return nullptr;
  return it->second.first + b.offset;
}

// Arming lasts for one notification: three results after one Notify add only one to the port's
// count. A reader therefore has to drain the queue and call Notify again. Results for a closed
// queue are dropped.
void FakePlatform::complete(Cq cq, const Result& r) {
  auto it = queues_.find(cq);
  if (it == queues_.end()) return;
  it->second.items.push_back(r);
  if (it->second.armed) {
    it->second.armed = false;
    if (auto p = ports_.find(it->second.port); p != ports_.end()) ++p->second;
  }
  cv_.notify_all();
}

// The caller holds mu_; the pointer is good only until that socket is closed.
FakePlatform::Sock* FakePlatform::boundSock(uint16_t family, uint16_t port) {
  for (auto& [id, s] : socks_) {
    if (s.bound && s.family == family && s.port == port) return &s;
  }
  return nullptr;
}

// Returns true when a posted receive was used up, which includes a datagram too long for it. The
// caller holds mu_.
bool FakePlatform::deliverLocked(uint16_t family, uint16_t port, const uint8_t* data, uint32_t len,
                                 uint16_t fromPort) {
  Sock* d = boundSock(family, port);
  if (d == nullptr || d->posted.empty()) return false;  // nobody listening: dropped like UDP
  // Copied, because pop_front destroys the entry.
  const Posted p = d->posted.front();
  d->posted.pop_front();
  Result r;
  r.requestContext = p.ctx;
  // Looked up again at delivery, since the buffer may have been deregistered after posting. Then
  // nothing is copied, but the completion is still queued.
  uint8_t* dst = resolve(p.data);
  uint8_t* from = resolve(p.remote);
  // A long datagram fills the buffer and loses the rest: 2017 bytes into a 2016-byte buffer copy
  // 2016 and report the error status.
  if (len > p.data.length) {
    r.status = kErrMessageTooLong;
    r.bytesTransferred = p.data.length;
    if (dst) std::memcpy(dst, data, p.data.length);
  } else {
    r.bytesTransferred = len;
    // An empty datagram skips the copy, as its data pointer may be null, and still completes with
    // 0 bytes.
    if (dst && len) std::memcpy(dst, data, len);
  }
  if (from && p.remote.length >= kAddrSize) {
    const SockAddr a = makeAddr(family, fromPort, true);
    std::memcpy(from, a.data(), a.size());
  }
  complete(d->rcq, r);
  return true;
}

// The queue size is ignored, so a queue here never overflows. It starts unarmed.
base::Result<Cq> FakePlatform::CreateIOCPCompletionQueue(uint32_t, Iocp port, uintptr_t, void*) {
  std::lock_guard l(mu_);
  if (auto e = injected("CreateIOCPCompletionQueue")) return base::Unexpected(e);
  const Cq id = next_++;
  queues_[id].port = port;
  return id;
}

// The socket keeps its request queue and both completion queues, and rqs_ leads from the request
// queue back to the socket. ReceiveEx and SendEx find the socket that way.
base::Result<Rq> FakePlatform::CreateRequestQueue(Socket s, uint32_t, uint32_t, uint32_t, uint32_t, Cq receiveCq,
                                                  Cq sendCq, uintptr_t) {
  std::lock_guard l(mu_);
  if (auto e = injected("CreateRequestQueue")) return base::Unexpected(e);
  auto it = socks_.find(s);
  if (it == socks_.end()) return base::Unexpected(SystemError(10038));
  const Rq id = next_++;
  it->second.rq = id;
  it->second.rcq = receiveCq;
  it->second.scq = sendCq;
  rqs_[id] = s;
  return id;
}

// Never blocks: it hands out the oldest results first, up to the span's size, and leaves the rest
// queued. The return value is a count, so an injected failure shows as kCorruptCq.
uint32_t FakePlatform::DequeueCompletion(Cq cq, std::span<Result> results) {
  std::lock_guard l(mu_);
  if (injected("DequeueCompletion")) return kCorruptCq;
  auto it = queues_.find(cq);
  if (it == queues_.end()) return 0;
  uint32_t n = 0;
  while (n < results.size() && !it->second.items.empty()) {
    results[n++] = it->second.items.front();
    it->second.items.pop_front();
  }
  return n;
}

// Only the address range is noted. The memory stays the caller's and must live until
// DeregisterBuffer.
base::Result<BufferId> FakePlatform::RegisterPointer(void* address, uint32_t length) {
  std::lock_guard l(mu_);
  if (auto e = injected("RegisterPointer")) return base::Unexpected(e);
  const BufferId id = next_++;
  buffers_[id] = {static_cast<uint8_t*>(address), length};
  return id;
}

void FakePlatform::DeregisterBuffer(BufferId id) {
  std::lock_guard l(mu_);
  buffers_.erase(id);
}

// Both ranges are checked on posting. The two descriptors are copied, so the caller's Buffer
// structs may go away, but the memory behind them is written when a datagram arrives.
base::Error FakePlatform::ReceiveEx(Rq rq, const Buffer* data, uint32_t count, const Buffer*, const Buffer* remote,
                                    const Buffer*, const Buffer*, uint32_t, uintptr_t requestContext) {
  std::lock_guard l(mu_);
  if (auto e = injected("ReceiveEx")) return e;
  auto r = rqs_.find(rq);
  if (r == rqs_.end() || count != 1 || data == nullptr || remote == nullptr) return SystemError(10022);
  if (resolve(*data) == nullptr || resolve(*remote) == nullptr) return SystemError(10014);
  socks_[r->second].posted.push_back({*data, *remote, requestContext});
  return {};
}

base::Error FakePlatform::SendEx(Rq rq, const Buffer* data, uint32_t count, const Buffer*, const Buffer* remote,
                                 const Buffer*, const Buffer*, uint32_t, uintptr_t requestContext) {
  std::lock_guard l(mu_);
  if (auto e = injected("SendEx")) return e;
  auto r = rqs_.find(rq);
  if (r == rqs_.end() || count != 1 || data == nullptr || remote == nullptr) return SystemError(10022);
  const uint8_t* payload = resolve(*data);
  const uint8_t* to = resolve(*remote);
  if (payload == nullptr || to == nullptr) return SystemError(10014);
  const Sock& s = socks_[r->second];
  // The result is ignored: as with UDP, a send that nobody receives still succeeds and completes.
  deliverLocked(familyOf(to), portOf(to), payload, data->length, s.port);
  Result done;
  done.bytesTransferred = data->length;
  done.requestContext = requestContext;
  // A held completion is not kept for later. Turning the hold off affects new sends only, and
  // slots sent during the hold never complete.
  if (!holdSends_) complete(s.scq, done);
  return {};
}

void FakePlatform::CloseCompletionQueue(Cq cq) {
  std::lock_guard l(mu_);
  queues_.erase(cq);
}

// Results already queued count on the port at once. Otherwise one that arrived between an empty
// dequeue and this call would leave the reader waiting for a wakeup that never comes.
base::Error FakePlatform::Notify(Cq cq) {
  std::lock_guard l(mu_);
  if (auto e = injected("Notify")) return e;
  auto it = queues_.find(cq);
  if (it == queues_.end()) return SystemError(6);
  if (!it->second.items.empty()) {
    if (auto p = ports_.find(it->second.port); p != ports_.end()) ++p->second;
    cv_.notify_all();
  } else {
    it->second.armed = true;
  }
  return {};
}

base::Result<Socket> FakePlatform::OpenSocket(uint16_t family, uint32_t flags) {
  std::lock_guard l(mu_);
  // The plain key fails a socket of either family, the key with the number only that family's.
  if (auto e = injected("OpenSocket")) return base::Unexpected(e);
  if (auto e = injected("OpenSocket:" + std::to_string(family))) return base::Unexpected(e);
  if (flags != kFlagRegisteredIO) return base::Unexpected(SystemError(10022));
  const Socket id = next_++;
  socks_[id].family = family;
  return id;
}

base::Error FakePlatform::LoadFunctionTable(Socket) {
  std::lock_guard l(mu_);
  return injected("LoadFunctionTable");
}

base::Error FakePlatform::BindSocket(Socket s, const SockAddr& addr) {
  std::lock_guard l(mu_);
  if (auto e = injected("BindSocket")) return e;
  auto it = socks_.find(s);
  if (it == socks_.end() || familyOf(addr.data()) != it->second.family) return SystemError(10022);
  uint16_t port = portOf(addr.data());
  // Port 0 picks a number free in both families, so a caller can bind the second family to the
  // port the first one got. A given port clashes only within its own family.
  if (port == 0) {
    while (boundSock(kAfInet, nextPort_) || boundSock(kAfInet6, nextPort_)) ++nextPort_;
    port = nextPort_++;
  } else if (boundSock(it->second.family, port)) {
    return SystemError(10048);
  }
  it->second.port = port;
  it->second.bound = true;
  return {};
}

base::Result<SockAddr> FakePlatform::SocketName(Socket s) {
  std::lock_guard l(mu_);
  if (auto e = injected("SocketName")) return base::Unexpected(e);
  auto it = socks_.find(s);
  if (it == socks_.end()) return base::Unexpected(SystemError(10038));
  return makeAddr(it->second.family, it->second.port, false);
}

// Receives still posted vanish with the socket and complete nothing, so a blocked reader has to be
// woken through its port.
void FakePlatform::CloseSocket(Socket s) {
  std::lock_guard l(mu_);
  auto it = socks_.find(s);
  if (it == socks_.end()) return;
  rqs_.erase(it->second.rq);
  socks_.erase(it);
}

base::Result<Iocp> FakePlatform::CreateIoCompletionPort() {
  std::lock_guard l(mu_);
  if (auto e = injected("CreateIoCompletionPort")) return base::Unexpected(e);
  const Iocp id = next_++;
  ports_[id] = 0;
  return id;
}

// The port's count works like a semaphore. The port is looked up afresh on each wakeup and again
// after the wait, because CloseHandle may erase it meanwhile; the waiter then gets an error
// instead of a count.
base::Error FakePlatform::GetQueuedCompletionStatus(Iocp port) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] {
    auto it = ports_.find(port);
    return it == ports_.end() || it->second > 0;
  });
  auto it = ports_.find(port);
  if (it == ports_.end()) return SystemError(735);  // ERROR_ABANDONED_WAIT_0
  --it->second;
  return {};
}

// Wakes one wait without queuing a result, so the woken reader can find its completion queue
// empty.
base::Error FakePlatform::PostQueuedCompletionStatus(Iocp port) {
  std::lock_guard l(mu_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return SystemError(6);
  ++it->second;
  cv_.notify_all();
  return {};
}

void FakePlatform::CloseHandle(Iocp port) {
  std::lock_guard l(mu_);
  ports_.erase(port);
  // All ports share cv_, so every waiter wakes and checks its own port.
  cv_.notify_all();
}

base::Result<uint8_t*> FakePlatform::VirtualAlloc(size_t size) {
  std::lock_guard l(mu_);
  if (auto e = injected("VirtualAlloc")) return base::Unexpected(e);
  // The parentheses zero the memory, as the real VirtualAlloc does.
  uint8_t* p = new uint8_t[size]();
  regions_.insert(p);
  return p;
}

// A pointer not in regions_, such as one already freed, is ignored. Deregister buffers in the
// region first, or resolve would still hand out pointers into it.
void FakePlatform::VirtualFree(uint8_t* p) {
  std::lock_guard l(mu_);
  if (regions_.erase(p)) delete[] p;
}

base::Result<AddrInfo> FakePlatform::ResolveNumeric(const std::string& host, const std::string& port) {
  std::lock_guard l(mu_);
  // A set answer wins before host or port is looked at.
  if (resolveAnswer_) return *resolveAnswer_;
  uint16_t pn = 0;
  auto [pe, ec] = std::from_chars(port.data(), port.data() + port.size(), pn);
  // The whole string must be a number that fits 16 bits: "80x" stops early and "65536" is out of
  // range, and both are refused.
  if (port.empty() || ec != std::errc() || pe != port.data() + port.size()) {
    return base::Unexpected(SystemError(10109));
  }
  std::string h = host;
  uint32_t scope = 0;
  // Only numeric zones work: "fe80::1%3" becomes "fe80::1" with scope 3, while a zone given by
  // interface name is refused.
  if (auto pct = h.find('%'); pct != std::string::npos) {
    const std::string z = h.substr(pct + 1);
    auto [ze, zc] = std::from_chars(z.data(), z.data() + z.size(), scope);
    if (z.empty() || zc != std::errc() || ze != z.data() + z.size()) return base::Unexpected(SystemError(11001));
    h.resize(pct);
  }
  auto a = base::netip::ParseAddr(h);
  if (!a) return base::Unexpected(SystemError(11001));
  AddrInfo ai;
  if (a->Is4()) {
    if (scope != 0) return base::Unexpected(SystemError(11001));
    ai.family = kAfInet;
    ai.addr.assign(16, 0);
    std::memcpy(ai.addr.data(), &ai.family, 2);
    ai.addr[2] = static_cast<uint8_t>(pn >> 8);
    ai.addr[3] = static_cast<uint8_t>(pn);
    const auto b = a->As4();
    std::copy(b.begin(), b.end(), ai.addr.begin() + 4);
  } else {
    ai.family = kAfInet6;
    ai.addr.assign(28, 0);
    std::memcpy(ai.addr.data(), &ai.family, 2);
    ai.addr[2] = static_cast<uint8_t>(pn >> 8);
    ai.addr[3] = static_cast<uint8_t>(pn);
    std::copy(a->As16().begin(), a->As16().end(), ai.addr.begin() + 8);
    // The scope goes in host byte order, unlike the port.
    std::memcpy(ai.addr.data() + 24, &scope, 4);
  }
  return ai;
}

uint32_t FakePlatform::MajorVersion() {
  std::lock_guard l(mu_);
  return major_;
}

// The code travels as the error's payload, so callers can test it without reading the text. A code
// with no entry reads like "winerror 6".
base::Error FakePlatform::SystemError(uint32_t code) {
  static const std::map<uint32_t, std::string> texts = {
      {487, "Attempt to access invalid address."},
      {10040,
       "A message sent on a datagram socket was larger than the internal message buffer or some other network "
       "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
      {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
      {11001, "No such host is known."},
  };
  auto it = texts.find(code);
  return base::Error::WithPayload(it != texts.end() ? it->second : base::Sprintf("winerror %d", code), code);
}

// Replaces any count left for that call. The name must match the string passed to injected
// exactly, or nothing fails.
void FakePlatform::FailNext(const std::string& call, int times) {
  std::lock_guard l(mu_);
  fail_[call] = times;
}

void FakePlatform::HoldSendCompletions(bool hold) {
  std::lock_guard l(mu_);
  holdSends_ = hold;
}

bool FakePlatform::Deliver(uint16_t family, uint16_t port, std::span<const uint8_t> data, uint16_t fromPort) {
  std::lock_guard l(mu_);
  return deliverLocked(family, port, data.data(), static_cast<uint32_t>(data.size()), fromPort);
}

// Takes a port without any clash check or injected failure. The socket counts in LiveObjects until
// CloseSocket is called on it.
Socket FakePlatform::Occupy(uint16_t family, uint16_t port) {
  std::lock_guard l(mu_);
  const Socket id = next_++;
  Sock& s = socks_[id];
  s.family = family;
  s.port = port;
  s.bound = true;
  return id;
}

void FakePlatform::SetResolveAnswer(std::optional<AddrInfo> a) {
  std::lock_guard l(mu_);
  resolveAnswer_ = std::move(a);
}

void FakePlatform::SetMajorVersion(uint32_t v) {
  std::lock_guard l(mu_);
  major_ = v;
}

size_t FakePlatform::PostedReceives(uint16_t family, uint16_t port) {
  std::lock_guard l(mu_);
  Sock* s = boundSock(family, port);
  return s ? s->posted.size() : 0;
}

// Tests compare this with an empty Live to find leaks. Request queues are not counted; they go
// with their socket.
FakePlatform::Live FakePlatform::LiveObjects() {
  std::lock_guard l(mu_);
  Live v;
  v.sockets = static_cast<int>(socks_.size());
  v.queues = static_cast<int>(queues_.size());
  v.ports = static_cast<int>(ports_.size());
  v.buffers = static_cast<int>(buffers_.size());
  v.regions = static_cast<int>(regions_.size());
  return v;
}

// Frees regions nobody released. It takes no lock, so no other thread may still be using the fake.
FakePlatform::~FakePlatform() {
  for (uint8_t* p : regions_) delete[] p;
}

}  // namespace rodiravo::wg::conn::winrio
