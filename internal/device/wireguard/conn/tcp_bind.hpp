// The hub-link fallback bind: wraps the engine's UDP bind and, when UDP to
// the hub stays unanswered, carries the hub's datagrams over one TLS
// connection to TCP port 8291 of the hub ("WGT1", then frames of a 2-byte
// big-endian length and the datagram). UDP probes at a slow pace bring the
// link back to UDP once the hub answers there. Every other peer always
// uses UDP. Thread-safe: senders, receive tasks, the dial task and the link's
// reader and writer run at once; the destructor ends and joins its own tasks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/device/wireguard/conn/conn.hpp"
#include "internal/device/wireguard/conn/tls_stream.hpp"

namespace rodiravo::wg::conn {

inline constexpr uint16_t kHubTCPPort = 8291;
inline constexpr std::chrono::seconds kUDPSilence{16};      // switch after more than this
inline constexpr std::chrono::seconds kProbeInterval{300};  // UDP probes after more than this
inline constexpr std::chrono::seconds kDialGap{5};
inline constexpr std::chrono::seconds kDialLimit{10};
inline constexpr std::chrono::seconds kLinkKeepAlive{20};
inline constexpr std::chrono::seconds kLinkWriteLimit{10};
inline constexpr std::chrono::seconds kLinkReadLimit{180};
inline constexpr size_t kMaxLinkDatagram = 65535;
inline constexpr size_t kLinkRxQueue = 256;
inline constexpr size_t kLinkReadBuffer = 64 * 1024;
// Frames a link queues for its writer before senders wait.
inline constexpr size_t kLinkWriteQueue = 256 * 1024;
// A send of at least this many bytes (a TLS record's worth) to an idle
// link is written by its sender: it is a batch already, and handing it to
// the writer would only add a wake-up.
inline constexpr size_t kLinkInlineWrite = 16 * 1024;
inline constexpr std::array<uint8_t, 4> kHubLinkPreface = {'W', 'G', 'T', '1'};

// "packet too large": a datagram that does not fit a frame.
const base::Error& ErrPacketTooLarge();
// "bad preface": a stream that did not begin with "WGT1".
const base::Error& ErrBadPreface();

// The first four bytes as a little-endian number; 0 when shorter.
uint32_t WGMessageType(std::span<const uint8_t> datagram);

// One stream of framed datagrams. Write is safe from several tasks (frames
// stay whole); Read and ReadPreface from one reader at a time; Close acts
// once, from anywhere.
class TCPLink {
 public:
  // The read buffer holds the largest frame whole.
  TCPLink(std::string addr, StreamPtr c) : addr_(std::move(addr)), c_(std::move(c)), buf_(kLinkReadBuffer + 2) {}
  TCPLink(const TCPLink&) = delete;
  TCPLink& operator=(const TCPLink&) = delete;

  // The dialled target or the peer's address, as text.
  const std::string& Addr() const { return addr_; }
  // Sends one frame within limit; ErrPacketTooLarge above 65,535 bytes.
  base::Error Write(std::span<const uint8_t> datagram, std::chrono::nanoseconds limit);
  // Sends the datagrams as consecutive frames with one stream write (one
  // pass through TLS); stops at one above 65,535 bytes (ErrPacketTooLarge)
  // after sending those before it.
  base::Error WriteBatch(std::span<const std::span<const uint8_t>> datagrams, std::chrono::nanoseconds limit);
  // The next datagram; fails when no whole frame arrives within limit.
  base::Result<std::vector<uint8_t>> Read(std::chrono::nanoseconds limit);
  // The next datagram as a view into the link's buffer, valid until the
  // next read; fails like Read.
  base::Result<std::span<const uint8_t>> Next(std::chrono::nanoseconds limit);
  // Reads the 4-byte preface within limit (the accepting side).
  base::Error ReadPreface(std::chrono::nanoseconds limit);
  // Write-behind, so a sender of small datagrams never waits for TLS and
  // the socket: Queue adds the frames for RunWriter, which writes whatever
  // has gathered in one stream write. A send of kLinkInlineWrite bytes or
  // more, with nothing queued or being written, is written by the caller
  // within limit. A sender waits only while kLinkWriteQueue bytes are
  // queued, and fails with ErrTimeout once limit passes so; a failed write
  // fails every later Queue. Stops at a datagram above 65,535 bytes like
  // WriteBatch.
  base::Error Queue(std::span<const std::span<const uint8_t>> datagrams, std::chrono::nanoseconds limit);
  // Writes what is queued, each write within limit, until Close
  // (ErrNetClosed) or a write fails (its error). One writer per link.
  base::Error RunWriter(std::chrono::nanoseconds limit);
  void Close();

 private:
  base::Error readFull(std::span<uint8_t> out);
  // Reads until the buffer holds at least n bytes from start_.
  base::Error fill(size_t n);
  // Writes writing_ within limit with qmu_ let go (busy_ set by the
  // caller), then clears busy_; a failure is kept for every later Queue.
  base::Error writeLocked(std::unique_lock<std::mutex>& l, std::chrono::nanoseconds limit);

  const std::string addr_;
  const StreamPtr c_;
  std::mutex wmu_;
  std::vector<uint8_t> frames_;  // under wmu_: the frames of one write
  std::mutex qmu_;
  std::condition_variable queued_, room_;
  std::vector<uint8_t> queue_;    // under qmu_: frames for the writer
  std::vector<uint8_t> writing_;  // whoever set busy_: the frames of its write
  bool writerWaits_ = false, closed_ = false;  // under qmu_
  bool busy_ = false;                           // under qmu_: the writer or a sender writes
  base::Error failed_;                          // under qmu_
  std::once_flag once_;
  std::vector<uint8_t> buf_;  // the reader's buffer
  size_t start_ = 0, end_ = 0;
};

// The datagrams read from links and not yet received, each with the
// endpoint it came from: a bounded queue that hands over as many as the
// receiver offers buffers for, and keeps the buffers of received datagrams
// for the next ones. Thread-safe.
class DatagramQueue {
 public:
  explicit DatagramQueue(size_t capacity) : cap_(capacity) {}
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  // Queues a copy of d once there is room; ctx's error when it ends first.
  base::Error Push(const base::Context& ctx, std::span<const uint8_t> d, EndpointPtr from);
  // Waits for a datagram, then moves as many queued ones as there are
  // buffers, in order, each cut to its buffer; ctx's error when it ends
  // first.
  base::Result<int> Pop(const base::Context& ctx, std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                        std::span<EndpointPtr> eps);
  size_t Size();

 private:
  struct entry {
    std::vector<uint8_t> data;
    EndpointPtr from;
  };
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_;
  int poppers_ = 0, pushers_ = 0;  // waiting, so a hand-off without one wakes nobody
  std::deque<entry> q_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of received datagrams
};

// Opens a verified stream to target ("192.0.2.1:8291", "[2001:db8::1]:8291")
// for hubName.
using HubDialer =
    std::function<base::Result<StreamPtr>(const base::Context& ctx, const std::string& target, const std::string& hubName)>;

// The TLS dialer of the hub link: certificate verified for hubName against
// cfg's authorities, connect and handshake within limit.
HubDialer NewTLSHubDialer(TLSClientConfig cfg = {}, std::chrono::nanoseconds limit = kDialLimit);

struct FallbackOptions {
  // Time of the link's state rules (not of socket deadlines). Must outlive
  // the bind. Null means the system clock.
  base::Clock* clock = nullptr;
  // Null means NewTLSHubDialer with caFile.
  HubDialer dialer;
  // Trusted authorities for the hub's certificate; empty: the system store.
  std::string caFile;
  std::chrono::nanoseconds writeLimit = kLinkWriteLimit;
  std::chrono::nanoseconds readLimit = kLinkReadLimit;
  // Pace of the UDP probes while on TCP; only tests shorten it.
  std::chrono::nanoseconds probeInterval = kProbeInterval;
};

class FallbackBind : public Bind {
 public:
  FallbackBind(std::shared_ptr<Bind> inner, FallbackOptions opts);
  ~FallbackBind() override;
  FallbackBind(const FallbackBind&) = delete;
  FallbackBind& operator=(const FallbackBind&) = delete;

  // Sets the hub's UDP address and the name its certificate must carry. A
  // new address returns the link to UDP; text the inner bind refuses
  // changes nothing.
  void SetHub(const base::netip::AddrPort& hub, const std::string& hubName);
  // True when ep is the hub's address and port (IPv4-mapped counts as IPv4).
  bool IsHub(const EndpointPtr& ep);
  // The hub over TCP: a send waits while the link's write queue is full.
  bool SendMayStall(const EndpointPtr& ep) override;

  int BatchSize() override { return inner_->BatchSize(); }
  base::Error Close() override;
  base::Result<OpenResult> Open(uint16_t port) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override { return inner_->ParseEndpoint(s); }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override;
  base::Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }

  // True while the hub link runs over TCP (for status and tests).
  bool UsingTCP();

 private:
  using Time = base::Clock::SteadyTime;

  void rememberInitiationLocked(std::span<const uint8_t> initiation);
  // True when response answers one of pendingIndices_.
  bool answersPendingLocked(std::span<const uint8_t> response) const;
  void dialLocked(Time now);
  void dialTask(base::netip::AddrPort hub, std::string hubName, base::Context closed);
  void readerTask(std::shared_ptr<TCPLink> link, base::Context closed);
  void writerTask(std::shared_ptr<TCPLink> link);
  // Forgets link if it is still the current one, and closes it.
  void dropLink(const std::shared_ptr<TCPLink>& link);
  base::Result<std::shared_ptr<TCPLink>> dialTCPLink(const base::netip::Addr& addr, const std::string& hubName);
  void startTask(std::function<void()> fn);

  const std::shared_ptr<Bind> inner_;
  FallbackOptions opts_;
  base::Clock& clock_;
  // Ends a dial in progress when the bind is destroyed.
  base::Context life_;
  base::CancelFunc endLife_;

  std::mutex mu_;
  base::netip::AddrPort hub_;
  std::string hubName_;
  EndpointPtr hubEP_;
  std::optional<Time> pendingInit_;
  // Sender indices of the initiations sent to the hub over UDP while it has
  // not answered: a response that names one is the hub's answer from
  // whatever address it comes (a hub with several addresses may answer from
  // another than the one we send to).
  std::vector<uint32_t> pendingIndices_;
  bool useTCP_ = false;
  std::shared_ptr<TCPLink> link_;
  bool dialing_ = false;
  std::optional<Time> lastDial_;
  Time lastProbe_{};
  // The last probe was a handshake response: the hub confirms it with a
  // transport message, not a response. Written under mu_; read without it
  // first, so data from the hub costs no lock on the receive path.
  std::atomic<bool> probedWithResponse_{false};
  DatagramQueue rx_{kLinkRxQueue};
  base::Context closed_;
  base::CancelFunc setClosed_;

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::list<task> tasks_;
};

std::shared_ptr<FallbackBind> NewFallbackBind(std::shared_ptr<Bind> inner, FallbackOptions opts = {});

}  // namespace rodiravo::wg::conn
