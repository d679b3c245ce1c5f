// In-memory TUN and bind for tests: a MemTUN is fed packets and collects
// what the engine writes; a MemNet joins MemBinds by address so engines in
// one process exchange datagrams without sockets. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/device/wireguard/conn/conn.hpp"
#include "internal/device/wireguard/tun/tun.hpp"

namespace rodiravo::wg::device::testing {

// Hands packets and datagrams between threads through mutex-guarded queues, so an engine can run
// against memory alone. On the TUN side, a test queues packets that Read hands to the engine, and
// Write appends the engine's output to a log the test copies out. On the network side, Open
// registers a bind in the shared MemNet under its address and port; Send looks the destination up
// there and pushes into that bind's queue, from which its receive function takes one datagram at a
// time. Blocking calls sleep on their object's condition variable, so a change to what they wait
// for must notify it, and Close wakes them.
class MemTUN : public tun::Device {
 public:
  // batch > 1: a read takes up to that many queued packets at once.
  explicit MemTUN(int mtu = 1420, int batch = 1) : mtu_(mtu), batch_(batch < 1 ? 1 : batch) {}
  int BatchSize() override { return batch_; }
  base::Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    events_.Close();
    return {};
  }
  base::Channel<int>& Events() override { return events_; }
  base::Result<int> MTU() override {
    std::lock_guard l(mu_);
    if (mtuErr_) return mtuErr_;
    return mtu_;
  }
  base::Result<std::string> Name() override { return std::string("memtun"); }
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    std::unique_lock l(mu_);
    ++waiting_;
    // Wakes WaitForReader, and also WaitForRoom: the pops below do not notify, so a shorter queue
    // is announced when the reader comes back here.
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || !in_.empty(); });
    --waiting_;
    // Closing wins over queued packets: what is still in in_ is not handed out any more.
    if (closed_) return base::Error::New("file already closed");
    const size_t room = std::min({bufs.size(), sizes.size(), static_cast<size_t>(batch_)});
    size_t k = 0;
    for (; k < room && !in_.empty(); ++k) {
      auto p = std::move(in_.front());
      in_.pop_front();
      // Cuts a packet that does not fit behind the headroom: with a 1000-byte buffer and offset
      // 16, a 1420-byte packet yields 984 bytes. The offset must not exceed the buffer's size, or
      // the unsigned subtraction wraps.
      const size_t n = std::min(p.size(), bufs[k].size() - static_cast<size_t>(offset));
      std::copy_n(p.begin(), n, bufs[k].begin() + offset);
      sizes[k] = static_cast<int>(n);
    }
    return static_cast<int>(k);
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override {
    std::unique_lock l(mu_);
    ++writersWaiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || !stallWrites_; });
    --writersWaiting_;
    // Stores a copy without the first offset bytes, which are the caller's headroom. A write
    // released by Close is recorded too and reports success.
    for (auto b : bufs) out_.emplace_back(b.begin() + offset, b.end());
    return static_cast<int>(bufs.size());
  }
  base::Result<int> TryWrite(std::span<std::span<uint8_t>> bufs, int offset) override {
    {
      std::lock_guard l(mu_);
      // Zero means that nothing was taken, which is not an error. The inner scope gives the lock
      // back before Write takes the same non-recursive mutex.
      if (stallWrites_ && !closed_) return 0;
    }
    return Write(bufs, offset);
  }
  // While on, a Write waits (as a TUN whose queue is full would) and a
  // TryWrite takes nothing.
  void StallWrites(bool on) {
    std::lock_guard l(mu_);
    stallWrites_ = on;
    cv_.notify_all();
  }
  // Writes held by the stall.
  int WritersWaiting() {
    std::lock_guard l(mu_);
    // A released writer stays counted until it has reacquired the lock, so the count is reported
    // only while the stall is on.
    return stallWrites_ ? writersWaiting_ : 0;
  }
  size_t WrittenCount() {
    std::lock_guard l(mu_);
    return out_.size();
  }

  // Waits until a reader sits in Read (it took its buffers before).
  void WaitForReader() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || waiting_ > 0; });
  }
  // A feed paced by the engine, as a real TUN's bounded queue paces its
  // writer: waits up to limit while `most` or more injected packets are
  // unread (a reader coming back for more wakes it); true once there is room.
  bool WaitForRoom(size_t most, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    // Close also counts as room, so a feeder does not sit out its limit on a closed TUN.
    return cv_.wait_for(l, limit, [&] { return closed_ || in_.size() < most; });
  }
  void Inject(std::vector<uint8_t> packet) {
    std::lock_guard l(mu_);
    in_.push_back(std::move(packet));
    cv_.notify_all();
  }
  // Queued at once, so that one read can take them all.
  void InjectAll(std::vector<std::vector<uint8_t>> packets) {
    std::lock_guard l(mu_);
    for (auto& p : packets) in_.push_back(std::move(p));
    cv_.notify_all();
  }
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard l(mu_);
    return out_;
  }
  void SetMTU(int mtu) {
    std::lock_guard l(mu_);
    mtu_ = mtu;
  }
  // From here on MTU() fails with this error; passing an empty Error makes it report mtu_ again.
  void SetMTUError(base::Error err) {
    std::lock_guard l(mu_);
    mtuErr_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int writersWaiting_ = 0;
  bool stallWrites_ = false;
  base::Channel<int> events_{16};
  std::deque<std::vector<uint8_t>> in_;
  std::vector<std::vector<uint8_t>> out_;
  int mtu_;
  // Never changes after construction, so BatchSize reads it without the lock.
  const int batch_;
  base::Error mtuErr_;
  bool closed_ = false;
};

class MemEndpoint : public conn::Endpoint {
 public:
  explicit MemEndpoint(base::netip::AddrPort ap) : ap_(ap) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return ap_.String(); }
  std::vector<uint8_t> DstToBytes() const override {
    std::vector<uint8_t> b;
    const auto a = ap_.Addr();
    if (a.Is4()) {
      auto v = a.As4();
      b.assign(v.begin(), v.end());
    } else {
      b.assign(a.As16().begin(), a.As16().end());
    }
    b.push_back(static_cast<uint8_t>(ap_.Port()));
    b.push_back(static_cast<uint8_t>(ap_.Port() >> 8));
    return b;
  }
  base::netip::Addr DstIP() const override { return ap_.Addr(); }
  base::netip::Addr SrcIP() const override { return {}; }
  base::netip::AddrPort AddrPort() const { return ap_; }

 private:
  base::netip::AddrPort ap_;
};

class MemBind;

// Delivers datagrams between binds by address and port.
class MemNet {
 public:
  // Keeps a bare pointer and does not own the bind, which must stay alive until it is detached. An
  // existing entry for the same address would be replaced; Open checks for one first.
  void Attach(const base::netip::AddrPort& ap, MemBind* b) {
    std::lock_guard l(mu_);
    binds_[ap.String()] = b;
  }
  void Detach(const base::netip::AddrPort& ap) {
    std::lock_guard l(mu_);
    binds_.erase(ap.String());
  }
  MemBind* Find(const std::string& ap) {
    std::lock_guard l(mu_);
    auto it = binds_.find(ap);
    return it == binds_.end() ? nullptr : it->second;
  }
  std::mutex mu_;
  std::map<std::string, MemBind*> binds_;
};

// Lock order is the bind's mutex, then the net's: Open and Close call into the net while holding
// mu_, and the net never calls back into a bind.
class MemBind : public conn::Bind, public std::enable_shared_from_this<MemBind> {
 public:
  MemBind(MemNet* net, base::netip::Addr addr) : net_(net), addr_(addr) {}
  int BatchSize() override { return 1; }
  base::Error Close() override {
    std::lock_guard l(mu_);
    // Only an open bind detaches. A repeated Close could otherwise remove another bind that has
    // since opened on the same address and port.
    if (open_) net_->Detach(local());
    open_ = false;
    cv_.notify_all();
    return {};
  }
  base::Result<conn::OpenResult> Open(uint16_t port) override {
    std::lock_guard l(mu_);
    if (open_) return base::Error::New("bind is already open");
    // Port 0 picks the next number from this bind's own counter: 40000 first, then 40001. A number
    // already in use makes Open fail below, without trying another.
    if (port == 0) port = nextPort_++;
    // The key is address plus port, so binds with different addresses can share a port number.
    if (net_->Find(base::netip::AddrPort(addr_, port).String())) {
      return base::Error::New("listen udp4 :" + std::to_string(port) + ": bind: address already in use");
    }
    port_ = port;
    open_ = true;
    ++generation_;
    net_->Attach(local(), this);
    // Ties the receive function to this Open. After a Close and a new Open, open_ is true again,
    // and only the changed generation tells the old function to end instead of taking the new
    // session's datagrams.
    const uint64_t gen = generation_;
    conn::ReceiveFunc fn;
    fn.name = "v4";
    fn.fn = [this, gen](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                        std::span<conn::EndpointPtr> eps) -> base::Result<int> {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !open_ || generation_ != gen || !queue_.empty(); });
      if (!open_ || generation_ != gen) return conn::ErrNetClosed();
      auto [from, data] = std::move(queue_.front());
      queue_.pop_front();
      // A datagram longer than the buffer is cut without an error.
      const size_t n = std::min(data.size(), bufs[0].size());
      std::copy_n(data.begin(), n, bufs[0].begin());
      sizes[0] = static_cast<int>(n);
      eps[0] = std::make_shared<MemEndpoint>(from);
      return 1;
    };
    // Returns the port really used, which is how a caller that asked for 0 learns it.
    return conn::OpenResult{{fn}, port};
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view s) override {
    auto ap = base::netip::ParseAddrPort(s);
    if (!ap) return ap.error();
    return conn::EndpointPtr(std::make_shared<MemEndpoint>(*ap));
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::EndpointPtr& ep) override {
    base::netip::AddrPort from;
    {
      std::lock_guard l(mu_);
      if (!open_) return base::Error::New("address family not supported by protocol");
      from = local();
      // Recorded before the endpoint check and the lookup, so Sent() also lists datagrams that
      // reach nobody.
      for (auto b : bufs) sent_.emplace_back(b.begin(), b.end());
    }
    auto* me = dynamic_cast<MemEndpoint*>(ep.get());
    if (!me) return base::Error::New("endpoint type does not correspond with bind type");
    MemBind* to = net_->Find(me->AddrPort().String());
    if (!to) return {};  // nobody listens: the datagram is lost, as on UDP
    // Runs with this bind's lock released, because deliver locks the receiver. Two binds sending
    // to each other would otherwise deadlock, and so would a bind sending to itself.
    for (auto b : bufs) to->deliver(from, std::vector<uint8_t>(b.begin(), b.end()));
    return {};
  }
  base::Error SetMark(uint32_t) override { return {}; }

  void deliver(base::netip::AddrPort from, std::vector<uint8_t> data) {
    std::lock_guard l(mu_);
    // The receiver may have closed since Find returned it; the datagram is then dropped.
    if (!open_) return;
    queue_.emplace_back(from, std::move(data));
    cv_.notify_all();
  }
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  size_t SentCount() {
    std::lock_guard l(mu_);
    return sent_.size();
  }
  uint16_t Port() {
    std::lock_guard l(mu_);
    return port_;
  }
  // Takes no lock itself, since Open, Close and Send call it with mu_ already held.
  base::netip::AddrPort local() const { return base::netip::AddrPort(addr_, port_); }

 private:
  // Not owned: the net must outlive the bind's use of it.
  MemNet* net_;
  base::netip::Addr addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<base::netip::AddrPort, std::vector<uint8_t>>> queue_;
  std::vector<std::vector<uint8_t>> sent_;
  uint16_t port_ = 0;
  uint16_t nextPort_ = 40000;
  uint64_t generation_ = 0;
  bool open_ = false;
};

}  // namespace rodiravo::wg::device::testing
