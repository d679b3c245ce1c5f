/*
 * Carries WireGuard datagrams for the hub over UDP and moves them to a framed TCP stream when
 * handshake initiations stay unanswered. FallbackBind::Send makes that switch and starts the dial;
 * the UDP receive functions wrapped by Open watch for answers and switch back. While TCP is in
 * use, a reader task feeds rx_, which the last receive function of Open empties, and a writer task
 * drains what Send has queued on the link. mu_ guards the switching state, is taken before
 * tasksMu_, and is released before any network call, so a slow link cannot stall the receivers.
 */
#include "internal/device/wireguard/conn/tcp_bind.hpp"

#include <algorithm>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/tasks.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {

using namespace std::chrono_literals;

const base::Error& ErrPacketTooLarge() {
  static const base::Error& e = base::Error::Sentinel("packet too large");
  return e;
}

const base::Error& ErrBadPreface() {
  static const base::Error& e = base::Error::Sentinel("bad preface");
  return e;
}

// Reads all four bytes, little-endian, so 01 00 00 00 is type 1 but 01 00 00 01 is not. A shorter
// datagram gives 0, which matches none of the types tested here. The casts come before the shifts
// because a byte shifted by 24 as a signed int could overflow.
uint32_t WGMessageType(std::span<const uint8_t> d) {
  if (d.size() < 4) return 0;
  return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
         static_cast<uint32_t>(d[3]) << 24;
}

namespace {

constexpr size_t kMaxPendingIndices = 8;

// The little-endian word at off (an initiation's sender index at 4, a
// response's receiver index at 8); none when the datagram is shorter.
std::optional<uint32_t> wordAt(std::span<const uint8_t> d, size_t off) {
  if (d.size() < off + 4) return std::nullopt;
  return WGMessageType(d.subspan(off));
}

// Stream deadlines are points on the real steady clock, so this does not use clock_, which a
// caller may replace through the options.
Stream::Deadline realDeadline(std::chrono::nanoseconds limit) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<Stream::Deadline::duration>(limit);
}

// Go's Duration.Round(time.Second) for a positive duration: halves away
// from zero.
std::chrono::seconds roundSeconds(std::chrono::nanoseconds d) {
  // The cast truncates, so adding half a second first rounds: 5.4 s becomes 5.9 s and gives 5, 5.5
  // s becomes 6.0 s and gives 6.
  return std::chrono::duration_cast<std::chrono::seconds>(d + 500ms);
}

}  // namespace

// --- TCPLink ---

base::Error TCPLink::Write(std::span<const uint8_t> datagram, std::chrono::nanoseconds limit) {
  const std::span<const uint8_t> one[] = {datagram};
  return WriteBatch(one, limit);
}

namespace {

// A batch larger than this is sent in several writes.
constexpr size_t kMaxWrite = 256 << 10;

// Appends datagrams from i on as frames while out holds less than limit
// bytes; returns the index of the first not appended. One above 65,535
// bytes stops it with ErrPacketTooLarge in err.
size_t appendFrames(std::vector<uint8_t>& out, std::span<const std::span<const uint8_t>> datagrams, size_t i,
                    size_t limit, base::Error& err) {
  // The limit is checked before a frame is added, so out can pass it by almost one whole frame.
  // trimFrames allows for that in its threshold.
  for (; i < datagrams.size() && out.size() < limit; ++i) {
    const auto d = datagrams[i];
    if (d.size() > kMaxLinkDatagram) {
      err = ErrPacketTooLarge();
      break;
    }
    const size_t at = out.size();
    out.resize(at + 2 + d.size());
    // The length goes high byte first, as Next reads it: 1500 bytes are announced as 05 dc. An
    // empty datagram is a bare 00 00 header.
    out[at] = static_cast<uint8_t>(d.size() >> 8);
    out[at + 1] = static_cast<uint8_t>(d.size());
    if (!d.empty()) std::memcpy(out.data() + at + 2, d.data(), d.size());
  }
  return i;
}

// A buffer that one large batch grew is given back.
void trimFrames(std::vector<uint8_t>& frames) {
  // clear() would keep the capacity, so the memory is released by swapping with an empty vector.
  if (frames.capacity() > kMaxWrite + kMaxLinkDatagram + 2) std::vector<uint8_t>().swap(frames);
}

}  // namespace

// Holds wmu_ for the whole batch, so batches of concurrent callers do not mix, and one deadline
// covers all its writes. Datagrams ahead of an oversized one are still sent before the error is
// returned. Queue and RunWriter do not take wmu_; they take turns through busy_.
base::Error TCPLink::WriteBatch(std::span<const std::span<const uint8_t>> datagrams, std::chrono::nanoseconds limit) {
  std::lock_guard l(wmu_);
  c_->SetWriteDeadline(realDeadline(limit));
  base::Error err;
  size_t i = 0;
  while (i < datagrams.size() && !err) {
    frames_.clear();
    i = appendFrames(frames_, datagrams, i, kMaxWrite, err);
    if (!frames_.empty()) {
      if (base::Error w = c_->Write(frames_)) err = w;
    }
  }
  trimFrames(frames_);
  return err;
}

// Hands datagrams to the writer task, or writes them on the caller's own thread when the batch is
// large and nothing is ahead of it. One deadline covers all waits for room. After an error,
// earlier datagrams of the batch may already be queued or sent.
base::Error TCPLink::Queue(std::span<const std::span<const uint8_t>> datagrams, std::chrono::nanoseconds limit) {
  const auto deadline = realDeadline(limit);
  size_t left = 0;
  for (const auto& d : datagrams) left += d.size();
  std::unique_lock l(qmu_);
  base::Error err;
  size_t i = 0;
  while (i < datagrams.size() && !err) {
    if (!room_.wait_until(l, deadline, [&] { return queue_.size() < kLinkWriteQueue || closed_ || failed_; })) {
      return ErrTimeout();
    }
    if (failed_) return failed_;
    if (closed_) return ErrNetClosed();
    const size_t from = i;
    // An inline write must find the queue empty and no write running, or its frames would overtake
    // older ones. left counts the payload still to go, without the frame headers.
    if (!busy_ && queue_.empty() && left >= kLinkInlineWrite) {
      busy_ = true;
      i = appendFrames(writing_, datagrams, i, kMaxWrite, err);
      if (base::Error w = writeLocked(l, limit)) return w;
    } else {
      const size_t before = queue_.size();
      i = appendFrames(queue_, datagrams, i, kLinkWriteQueue, err);
      // While a write is running the writer could not start anyway; writeLocked wakes it at the
      // end instead.
      if (queue_.size() > before && writerWaits_ && !busy_) queued_.notify_one();
    }
    for (size_t k = from; k < i; ++k) left -= datagrams[k].size();
  }
  return err;
}

// The caller holds l, has set busy_ and has filled writing_. busy_ keeps writing_ with this thread
// while the lock is released, so others can go on queueing during a slow write. The lock is held
// again on return.
base::Error TCPLink::writeLocked(std::unique_lock<std::mutex>& l, std::chrono::nanoseconds limit) {
  l.unlock();
  c_->SetWriteDeadline(realDeadline(limit));
  base::Error err = c_->Write(writing_);
  writing_.clear();
  trimFrames(writing_);
  l.lock();
  busy_ = false;
  if (err) {
    // The failure sticks: later Queue calls return it, and those waiting for room wake up to do
    // so. A writer asleep on queued_ is woken by the Close in dropLink.
    failed_ = err;
    room_.notify_all();
  } else if (!queue_.empty() && writerWaits_) {
    queued_.notify_one();
  }
  return err;
}

// Meant for one thread per link, as writerWaits_ is a single flag. Frames still queued when the
// link closes are discarded.
base::Error TCPLink::RunWriter(std::chrono::nanoseconds limit) {
  std::unique_lock l(qmu_);
  for (;;) {
    writerWaits_ = true;
    queued_.wait(l, [&] { return (!queue_.empty() && !busy_) || closed_ || failed_; });
    writerWaits_ = false;
    if (failed_) return failed_;
    if (closed_) return ErrNetClosed();
    busy_ = true;
    // writing_ is empty here, so the swap empties the queue at once and both buffers keep their
    // memory for the next round. All waiters for room can then go on.
    writing_.swap(queue_);
    room_.notify_all();
    if (base::Error err = writeLocked(l, limit)) return err;
  }
}

// Draws on the same buffer as Next, so bytes that arrived together with the preface stay there for
// the first frame.
base::Error TCPLink::readFull(std::span<uint8_t> out) {
  while (!out.empty()) {
    if (start_ == end_) {
      start_ = end_ = 0;
      auto n = c_->Read(buf_);
      if (!n) return n.error();
      end_ = *n;
    }
    const size_t k = std::min(out.size(), end_ - start_);
    std::memcpy(out.data(), buf_.data() + start_, k);
    start_ += k;
    out = out.subspan(k);
  }
  return {};
}

// Makes at least n unread bytes lie in one piece from start_; n must not exceed the size of buf_.
// Each read asks for all the space left, so one call can bring in several frames that later calls
// serve without reading.
base::Error TCPLink::fill(size_t n) {
  if (end_ - start_ >= n) return {};
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ + n > buf_.size()) {
    // A frame cut by the last read: its start moves to the front.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto r = c_->Read(std::span<uint8_t>(buf_).subspan(end_));
    if (!r) return r.error();
    end_ += *r;
  }
  return {};
}

// Returns a view into buf_ that holds only until the next read on this link. The length is taken
// before the second fill and the data pointer after it, because fill may move the frame and change
// start_. A header of 05 dc asks for 1502 bytes in all.
base::Result<std::span<const uint8_t>> TCPLink::Next(std::chrono::nanoseconds limit) {
  c_->SetReadDeadline(realDeadline(limit));
  if (base::Error err = fill(2)) return err;
  const size_t n = static_cast<size_t>(buf_[start_]) << 8 | buf_[start_ + 1];
  if (base::Error err = fill(2 + n)) {
    // The stream ended inside a frame.
    return base::Is(err, ErrEOF()) ? base::Error::New("unexpected EOF") : err;
  }
  const std::span<const uint8_t> d(buf_.data() + start_ + 2, n);
  start_ += 2 + n;
  return d;
}

base::Result<std::vector<uint8_t>> TCPLink::Read(std::chrono::nanoseconds limit) {
  auto d = Next(limit);
  if (!d) return d.error();
  return std::vector<uint8_t>(d->begin(), d->end());
}

// --- DatagramQueue ---

base::Error DatagramQueue::Push(const base::Context& ctx, std::span<const uint8_t> d, EndpointPtr from) {
  std::unique_lock l(mu_);
  if (q_.size() >= cap_) {
    ++pushers_;
    notFull_.wait(l, ctx.StopToken(), [&] { return q_.size() < cap_; });
    --pushers_;
    // Tests the room again rather than the context: if a place came free, the datagram is still
    // queued even after cancellation.
    if (q_.size() >= cap_) return ctx.Err();
  }
  std::vector<uint8_t> data;
  if (!spare_.empty()) {
    data = std::move(spare_.back());
    spare_.pop_back();
  }
  data.assign(d.begin(), d.end());
  q_.push_back(entry{std::move(data), std::move(from)});
  if (poppers_ > 0) notEmpty_.notify_one();
  return {};
}

// Waits only while the queue is empty, then takes what is there without waiting to fill the batch.
// Datagrams already queued are handed out even after cancellation. One longer than its buffer is
// cut to fit.
base::Result<int> DatagramQueue::Pop(const base::Context& ctx, std::span<std::span<uint8_t>> bufs,
                                     std::span<int> sizes, std::span<EndpointPtr> eps) {
  // Kept for reuse: buffers of ordinary datagrams, at most a queue's worth.
  constexpr size_t kSpareLimit = 4096;
  std::unique_lock l(mu_);
  if (q_.empty()) {
    ++poppers_;
    notEmpty_.wait(l, ctx.StopToken(), [&] { return !q_.empty(); });
    --poppers_;
    if (q_.empty()) return ctx.Err();
  }
  const size_t count = std::min({bufs.size(), sizes.size(), eps.size(), q_.size()});
  for (size_t i = 0; i < count; ++i) {
    entry& e = q_.front();
    const size_t n = std::min(e.data.size(), bufs[i].size());
    if (n > 0) std::memcpy(bufs[i].data(), e.data.data(), n);
    sizes[i] = static_cast<int>(n);
    eps[i] = std::move(e.from);
    if (e.data.capacity() <= kSpareLimit && spare_.size() < cap_) spare_.push_back(std::move(e.data));
    q_.pop_front();
  }
  // One batch can free several places, so all blocked pushers are woken.
  if (pushers_ > 0) notFull_.notify_all();
  return static_cast<int>(count);
}

size_t DatagramQueue::Size() {
  std::lock_guard l(mu_);
  return q_.size();
}

// Has to run before the first Next, since the four bytes carry no length header. ErrBadPreface
// means wrong bytes; a failed read returns its own error.
base::Error TCPLink::ReadPreface(std::chrono::nanoseconds limit) {
  c_->SetReadDeadline(realDeadline(limit));
  std::array<uint8_t, 4> p{};
  if (base::Error err = readFull(p)) return err;
  if (p != kHubLinkPreface) return ErrBadPreface();
  return {};
}

// The reader task, the writer task and Send may all close the same link; only the first call acts.
// The flag is set under qmu_ so that no waiter misses it between its check and its sleep.
void TCPLink::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard l(qmu_);
      closed_ = true;
      queued_.notify_all();
      room_.notify_all();
    }
    c_->Close();
  });
}

HubDialer NewTLSHubDialer(TLSClientConfig cfg, std::chrono::nanoseconds limit) {
  return [cfg = std::move(cfg), limit](const base::Context& ctx, const std::string& target,
                                       const std::string& hubName) { return DialTLS(ctx, target, hubName, cfg, limit); };
}

// --- FallbackBind ---

FallbackBind::FallbackBind(std::shared_ptr<Bind> inner, FallbackOptions opts)
    : inner_(std::move(inner)), opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::SystemClock()) {
  if (!opts_.dialer) opts_.dialer = NewTLSHubDialer(TLSClientConfig{opts_.caFile, kLinkKeepAlive}, kDialLimit);
  // life_ lasts as long as the bind and cancels dials; closed_ covers a single opening and is
  // replaced by Open.
  std::tie(life_, endLife_) = base::WithCancel(base::Background());
  std::tie(closed_, setClosed_) = base::WithCancel(base::Background());
}

// Cancelling and closing come first so that the tasks return and can be joined. dialTask starts
// its reader and writer under mu_ after checking the closed signal, so once that is set here no
// further tasks appear. The joins run without a lock because tasks take both mutexes.
FallbackBind::~FallbackBind() {
  std::shared_ptr<TCPLink> link;
  {
    std::lock_guard l(mu_);
    setClosed_();
    link = std::move(link_);
  }
  endLife_();
  if (link) link->Close();
  std::list<task> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

std::shared_ptr<FallbackBind> NewFallbackBind(std::shared_ptr<Bind> inner, FallbackOptions opts) {
  return std::make_shared<FallbackBind>(std::move(inner), std::move(opts));
}

void FallbackBind::startTask(std::function<void()> fn) {
  std::lock_guard l(tasksMu_);
  // Join what has finished, so a long run does not pile up threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // done is the last thing a thread sets, so this join is short and needs no mutex the caller
    // may hold. A task that calls startTask has its own flag still false and thus never joins
    // itself.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(task{std::jthread([fn = std::move(fn), done] {
                          (void)base::RunGuarded([&] {
                            fn();
                            return base::Error{};
                          }, "[WG] hub link");
                          done->store(true);
                        }),
                        done});
}

// An address that does not parse changes nothing. A new name alone is kept for the next dial,
// while a new address starts afresh on UDP. A dial still running for the old hub is discarded by
// dialTask.
void FallbackBind::SetHub(const base::netip::AddrPort& hub, const std::string& hubName) {
  auto ep = inner_->ParseEndpoint(hub.String());
  if (!ep) return;
  std::shared_ptr<TCPLink> old;
  {
    std::lock_guard l(mu_);
    hubName_ = hubName;
    if (hub == hub_) return;
    hub_ = hub;
    hubEP_ = *ep;
    pendingInit_.reset();
    pendingIndices_.clear();
    useTCP_ = false;
    probedWithResponse_ = false;
    old = std::move(link_);
  }
  if (old) old->Close();
}

// Only a send to the hub over TCP can wait, for room in the link's queue. mu_ is released first
// because IsHub locks it itself.
bool FallbackBind::SendMayStall(const EndpointPtr& ep) {
  {
    std::lock_guard l(mu_);
    if (!useTCP_) return false;
  }
  return IsHub(ep);
}

bool FallbackBind::IsHub(const EndpointPtr& ep) {
  if (!ep) return false;
  base::netip::AddrPort hub;
  {
    std::lock_guard l(mu_);
    hub = hub_;
  }
  if (!hub.IsValid()) return false;
  // Every send asks: the standard endpoint's address, no text round trip.
  base::netip::AddrPort ap;
  if (const auto* se = dynamic_cast<const StdNetEndpoint*>(ep.get())) {
    ap = se->AddrPort();
  } else {
    auto parsed = base::netip::ParseAddrPort(ep->DstToString());
    if (!parsed) return false;
    ap = *parsed;
  }
  return ap.Addr().Unmap() == hub.Addr().Unmap() && ap.Port() == hub.Port();
}

bool FallbackBind::UsingTCP() {
  std::lock_guard l(mu_);
  return useTCP_;
}

base::Result<OpenResult> FallbackBind::Open(uint16_t port) {
  auto r = inner_->Open(port);
  if (!r) return r.error();
  base::Context closed;
  {
    std::lock_guard l(mu_);
    // The signal of an opening that was never closed ends with the new one.
    setClosed_();
    std::tie(closed_, setClosed_) = base::WithCancel(base::Background());
    closed = closed_;
  }
  OpenResult out;
  out.port = r->port;
  for (auto& f : r->fns) {
    ReceiveFunc w;
    w.name = "watchUDP";
    // Captures this, so the bind must outlive the functions it returns. Datagrams and errors pass
    // through unchanged.
    w.fn = [this, inner = f.fn](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                std::span<EndpointPtr> eps) -> base::Result<int> {
      auto n = inner(bufs, sizes, eps);
      const int count = n ? *n : 0;
      for (int i = 0; i < count; ++i) {
        const auto d = std::span<const uint8_t>(bufs[i].data(), static_cast<size_t>(sizes[i]));
        const uint32_t type = WGMessageType(d);
        // Lets ordinary traffic through without taking mu_. The relaxed read is only a filter; the
        // flag is checked again under the lock.
        if (type != 2 && (type != 4 || !probedWithResponse_.load(std::memory_order_relaxed))) continue;
        const bool fromHub = IsHub(eps[i]);
        std::shared_ptr<TCPLink> old;
        {
          std::lock_guard l(mu_);
          // A response from another address still counts if it names the index of a remembered
          // initiation.
          if (!fromHub && !(type == 2 && answersPendingLocked(d))) continue;
          // Transport data over UDP only answers a response probe: before
          // one the hub sends over TCP, so it proves nothing of UDP.
          if (type == 4 && !(useTCP_ && probedWithResponse_)) continue;
          pendingInit_.reset();
          pendingIndices_.clear();
          if (useTCP_) {
            base::Logf("[WG] UDP to the hub answers again; leaving the TCP fallback");
            useTCP_ = false;
            probedWithResponse_ = false;
            old = std::move(link_);
          }
        }
        if (old) old->Close();
      }
      return n;
    };
    out.fns.push_back(std::move(w));
  }
  ReceiveFunc tcp;
  tcp.name = "Open";
  // The reader queues datagrams without an endpoint; the hub's is filled in here. closed is a
  // copy, so this function ends with its own opening even if the bind is opened again.
  tcp.fn = [this, closed](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                          std::span<EndpointPtr> eps) -> base::Result<int> {
    // What has been read goes out in this call, as far as buffers go.
    auto n = rx_.Pop(closed, bufs, sizes, eps);
    if (!n) return ErrNetClosed();
    EndpointPtr hub;
    {
      std::lock_guard l(mu_);
      hub = hubEP_;
    }
    for (int i = 0; i < *n; ++i) eps[i] = hub;
    return *n;
  };
  out.fns.push_back(std::move(tcp));
  return out;
}

base::Error FallbackBind::Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) {
  if (!IsHub(ep)) return inner_->Send(bufs, ep);
  const Time now = clock_.SteadyNow();
  std::unique_lock l(mu_);
  // pendingInit_ is the time of the first unanswered initiation. Once the limit has passed, this
  // very batch already takes the TCP branch below.
  if (!useTCP_ && pendingInit_ && now - *pendingInit_ > kUDPSilence) {
    base::Logf("[WG] No handshake answer from the hub over UDP for %s; switching the hub link to TCP %d",
               roundSeconds(now - *pendingInit_), kHubTCPPort);
    useTCP_ = true;
    lastProbe_ = now;
    pendingIndices_.clear();
  }
  if (useTCP_) {
    // A probe is the first handshake message after the pace: an initiation,
    // or a response when the hub started the handshake (the hub may keep
    // the initiator's part for good, and then no initiation of ours comes).
    std::vector<std::span<const uint8_t>> probes, viaTCP;
    for (const auto& b : bufs) {
      const uint32_t type = WGMessageType(b);
      // Setting lastProbe_ allows one probe per batch at most. A probe goes over UDP only, so that
      // an answer there proves UDP works.
      if ((type == 1 || type == 2) && now - lastProbe_ > opts_.probeInterval) {
        probes.push_back(b);
        lastProbe_ = now;
        probedWithResponse_ = type == 2;
        if (type == 1) rememberInitiationLocked(b);
      } else {
        viaTCP.push_back(b);
      }
    }
    std::shared_ptr<TCPLink> link = link_;
    if (!link) dialLocked(now);
    // Queue may wait for room, and the receive functions need mu_, so it is released first. The
    // local copy keeps the link alive if another thread drops it.
    l.unlock();
    if (!probes.empty()) (void)inner_->Send(probes, ep);
    if (link && !viaTCP.empty() && link->Queue(viaTCP, opts_.writeLimit)) dropLink(link);
    // Without a link the datagrams are dropped; the engine retransmits
    // handshakes by itself.
    return {};
  }
  for (const auto& b : bufs) {
    if (WGMessageType(b) != 1) continue;
    // Repeats do not restart the clock: with initiations at 0 s and 5 s the silence counts from 0
    // s. All this is recorded before sending, so a quick answer finds its index.
    if (!pendingInit_) pendingInit_ = now;
    rememberInitiationLocked(b);
  }
  l.unlock();
  return inner_->Send(bufs, ep);
}

// Keeps the newest eight indices; a ninth pushes out the oldest.
void FallbackBind::rememberInitiationLocked(std::span<const uint8_t> initiation) {
  auto index = wordAt(initiation, 4);
  if (!index) return;
  if (pendingIndices_.size() == kMaxPendingIndices) pendingIndices_.erase(pendingIndices_.begin());
  pendingIndices_.push_back(*index);
}

bool FallbackBind::answersPendingLocked(std::span<const uint8_t> response) const {
  auto index = wordAt(response, 8);
  return index && std::find(pendingIndices_.begin(), pendingIndices_.end(), *index) != pendingIndices_.end();
}

void FallbackBind::dialLocked(Time now) {
  // One dial runs at a time, and the gap is counted from the start of the last one, so frequent
  // sends do not cause a burst of attempts. The caller holds mu_.
  if (dialing_ || (lastDial_ && now - *lastDial_ < kDialGap) || !hub_.IsValid()) return;
  dialing_ = true;
  lastDial_ = now;
  startTask([this, hub = hub_, name = hubName_, closed = closed_] { dialTask(hub, name, closed); });
}

base::Result<std::shared_ptr<TCPLink>> FallbackBind::dialTCPLink(const base::netip::Addr& addr,
                                                                 const std::string& hubName) {
  std::string host = addr.String();
  const std::string target =
      host.find(':') != std::string::npos ? base::Sprintf("[%s]:%d", host, kHubTCPPort) : base::Sprintf("%s:%d", host, kHubTCPPort);
  // Runs without mu_, as a dial can take long; life_ ends it when the bind is destroyed. The
  // preface must go out before any frame.
  auto c = opts_.dialer(life_, target, hubName);
  if (!c) return c.error();
  (*c)->SetWriteDeadline(realDeadline(opts_.writeLimit));
  if (base::Error err = (*c)->Write(kHubLinkPreface)) {
    (*c)->Close();
    return err;
  }
  return std::make_shared<TCPLink>(target, *c);
}

void FallbackBind::dialTask(base::netip::AddrPort hub, std::string hubName, base::Context closed) {
  auto link = dialTCPLink(hub.Addr(), hubName);
  std::shared_ptr<TCPLink> stale;
  {
    std::lock_guard l(mu_);
    dialing_ = false;
    // The bind may have been closed, returned to UDP or been given another hub during the dial.
    // The link is then not installed but closed after the lock is released.
    if (link && !closed.IsDone() && useTCP_ && hub_ == hub) {
      link_ = *link;
      base::Logf("[WG] Hub link now runs over TCP %s", link_->Addr());
      startTask([this, ln = *link, closed] { readerTask(ln, closed); });
      startTask([this, ln = *link] { writerTask(ln); });
    } else if (link) {
      stale = *link;
    }
  }
  if (!link) base::Logf("[WG] TCP fallback to %s: %v", hub.Addr().String(), link.error());
  if (stale) stale->Close();
}

// Each Next gets a fresh readLimit, so a link that delivers no full frame for that long is
// dropped. Push copies the view before the next read reuses the buffer.
void FallbackBind::readerTask(std::shared_ptr<TCPLink> link, base::Context closed) {
  for (;;) {
    // Frames are copied from the link's buffer straight into the queue.
    auto d = link->Next(opts_.readLimit);
    if (!d) break;
    if (rx_.Push(closed, *d, nullptr)) break;
  }
  dropLink(link);
}

void FallbackBind::writerTask(std::shared_ptr<TCPLink> link) {
  (void)link->RunWriter(opts_.writeLimit);
  dropLink(link);
}

void FallbackBind::dropLink(const std::shared_ptr<TCPLink>& link) {
  {
    std::lock_guard l(mu_);
    // Clears link_ only if it is still this link; a late drop of an old one must not remove its
    // successor.
    if (link_ == link) link_.reset();
  }
  link->Close();
}

// Wakes the TCP receive function and a blocked reader, and makes a running dial discard its
// result. Tasks are not joined here, and useTCP_ stays as it is, so a reopened bind goes on with
// TCP.
base::Error FallbackBind::Close() {
  std::shared_ptr<TCPLink> link;
  {
    std::lock_guard l(mu_);
    setClosed_();
    link = std::move(link_);
  }
  if (link) link->Close();
  return inner_->Close();
}

}  // namespace rodiravo::wg::conn
