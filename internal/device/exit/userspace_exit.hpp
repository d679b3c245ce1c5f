// The user-space exit forwarder: terminates, inside the process, the TCP
// and UDP flows that overlay peers send to outside destinations and
// re-creates each from the host's own sockets, so the host's routing and
// address translation carry them; IPv4 echo requests are answered by
// pinging the destination from the host. Replies go back through `send`.
//
// Stack: libslirp. A connection attempt is answered only once the host's
// own connect has finished (SYN-ACK on success, reset on refusal), it
// takes any destination and answers from any source, and each instance is
// a separate stack, so an exit forwarder and a LAN forwarder run side by
// side. The process's lwIP core (the netstack TUN) has none of that: it
// completes the handshake before the host is asked and holds one stack per
// process. Host-loopback forwarding, DNS and DHCP of libslirp stay off.
// libslirp dials TCP by itself, so what the forwarder must refuse or bound
// is decided in front of it: TCP to the host's own addresses, the TCP
// attempt limit, the dial time limit. UDP flows do not enter the stack:
// each gets a connected host socket of its own, polled on the stack's task,
// refused when it lands on the host itself and closed after its idle limit.
// The stack runs IPv4 and IPv6; echo requests are answered for IPv4 only.
//
// inject and close are thread-safe; inject never blocks on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::device::exit {

using SendFunc = std::function<bool(std::span<const uint8_t> pkt)>;

// The host's ICMP echo facility.
class icmpEchoer {
 public:
  virtual ~icmpEchoer() = default;
  virtual void close() {}
  // True when the destination answered within the limit.
  virtual bool echo(const base::netip::Addr& dst, std::span<const uint8_t> data, std::chrono::milliseconds limit) = 0;
};
// Linux: an ICMP datagram socket per echo, else a raw one; Windows:
// IcmpSendEcho. None when the host has neither.
std::unique_ptr<icmpEchoer> newICMPEchoer();

struct EchoTarget {
  base::netip::Addr dst;
  std::vector<uint8_t> data;
  bool valid = false;
};
EchoTarget icmpv4EchoTarget(std::span<const uint8_t> pkt);
// The reply the destination would send; empty when the request is invalid.
std::vector<uint8_t> icmpv4EchoReply(std::span<const uint8_t> pkt);

struct userspaceExitLimits {
  size_t linkQueue = 1024;  // packets waiting to enter the stack
  size_t pings = 64;        // echoes in flight
  std::chrono::milliseconds echoLimit{3000};
  size_t udpFlows = 1024;     // UDP flows running
  size_t tcpAttempts = 1024;  // TCP connection attempts waiting for the host dial
  std::chrono::milliseconds dialLimit{10000};  // an attempt not answered by then is reset
  std::chrono::milliseconds dnsIdle{15000};    // UDP flows to port 53
  std::chrono::milliseconds udpIdle{120000};   // other UDP flows
  base::Clock* clock = nullptr;                // the flow timers' clock; the system's when null
};

class userspaceExit {
 public:
  ~userspaceExit();
  userspaceExit(const userspaceExit&) = delete;
  userspaceExit& operator=(const userspaceExit&) = delete;

  // Takes one packet from a peer; the caller keeps its buffer.
  void inject(std::span<const uint8_t> pkt);
  // Stops the forwarder; returns when all its tasks have ended. Idempotent.
  void close();

  // For tests: replaces the echo facility and the own-address test.
  void setEchoerForTest(std::unique_ptr<icmpEchoer> e);
  void setOwnForTest(std::function<bool(const base::netip::Addr&)> f);
  // For tests: flows to the host's loopback go through, so a server of the
  // test there stands in for an outside destination.
  void openLoopbackForTest() { loopbackOpen_.store(true); }
  int mtu() const { return mtu_; }
  // Packets dropped because the link queue was full.
  uint64_t queueDrops() const { return drops_.load(); }
  // Datagrams of new UDP flows dropped because every flow slot was taken.
  uint64_t udpFlowDrops() const { return udpDrops_.load(); }
  // UDP flows open now (each holds a host socket).
  size_t udpFlowCount();

  struct impl;

 private:
  friend base::Result<std::unique_ptr<userspaceExit>> newUserspaceExit(int mtu, SendFunc send,
                                                                         userspaceExitLimits limits);
  userspaceExit(int mtu, SendFunc send, userspaceExitLimits limits);
  bool hostAddress(const base::netip::Addr& a);
  void ping(std::vector<uint8_t> pkt);
  void refuseTCP(std::span<const uint8_t> pkt, size_t ihl);
  // A peer's datagram (transport header at off): to its flow's host socket.
  void udpFromPeer(std::span<const uint8_t> pkt, size_t off);
  // On the stack's task: the flows' sockets to poll (into the stack's
  // record), a readable one, the idle ones.
  void udpPollSet();
  void udpReadable(const std::string& key);
  void expireUDP();
  bool admitSYN(std::span<const uint8_t> pkt, size_t ihl);
  // On the stack's task: a packet the stack sends to a peer, and the
  // periodic reset of attempts the host dial did not answer in time.
  void fromStack(std::span<const uint8_t> pkt);
  void expireAttempts();

  const int mtu_;
  const SendFunc send_;
  const userspaceExitLimits limits_;
  std::unique_ptr<impl> impl_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> drops_{0};

  std::mutex echoMu_;
  std::unique_ptr<icmpEchoer> echo_;
  std::condition_variable echoCv_;
  size_t echoes_ = 0;
  struct echoTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<echoTask> echoThreads_;

  // Flow bookkeeping: UDP flows by their last datagram in either direction
  // (in the stack's record, beside their host sockets), TCP attempts by
  // when their SYN came. Keys: source, destination, ports.
  std::mutex flowMu_;
  struct attempt {
    std::chrono::steady_clock::time_point at;
    std::vector<uint8_t> syn;  // IP and TCP headers of the SYN
  };
  std::unordered_map<std::string, attempt> syns_;
  std::atomic<uint64_t> udpDrops_{0};
  base::Clock& flowClock_;

  std::mutex ownMu_;
  std::function<bool(const base::netip::Addr&)> ownOverride_;
  std::optional<std::unordered_set<base::netip::Addr>> own_;
  std::chrono::steady_clock::time_point ownAt_{};
  std::atomic<bool> loopbackOpen_{false};
};

// MTU 0 or less: 1420. Errors: "exit stack NIC: %v".
base::Result<std::unique_ptr<userspaceExit>> newUserspaceExit(int mtu, SendFunc send,
                                                               userspaceExitLimits limits = {});

}  // namespace rodiravo::device::exit
