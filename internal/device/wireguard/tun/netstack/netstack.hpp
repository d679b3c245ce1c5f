// A TUN device backed by a user-space TCP/IP stack (lwIP): the engine side
// reads the packets the stack sends and writes the packets it receives, and a
// Net handle opens TCP, UDP and ping connections over the same stack.
//
// lwIP keeps its state in globals, so one stack serves the process: its
// interface is added by CreateNetTUN and removed by Close, and a second
// CreateNetTUN while one is open is refused. Packets the engine side does not
// read are dropped once 1024 are queued; the stack never waits for a reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/device/wireguard/tun/tun.hpp"

namespace rodiravo::wg::tun::netstack {

using Addr = base::netip::Addr;
using AddrPort = base::netip::AddrPort;
using TimePoint = std::chrono::steady_clock::time_point;

// Shared error values.
extern const base::Error& ErrClosed;         // "file already closed"
extern const base::Error& ErrAFNoSupport;    // "address family not supported by protocol"
extern const base::Error& ErrTimeout;        // "i/o timeout"
extern const base::Error& ErrCanceledOp;     // "operation was canceled"
extern const base::Error& ErrConnClosed;     // "use of closed network connection"
extern const base::Error& ErrStackInUse;     // "user-space stack already in use"

// Payload of DNS errors (As<DNSError>).
struct DNSError {
  std::string err;
  std::string name;
  std::string server;
  bool isTimeout = false;
  bool isTemporary = false;
  bool isNotFound = false;
  std::string Text() const;
};
base::Error MakeDNSError(DNSError e);

// Payload of dial errors (As<OpError>): operation "dial" and its cause.
struct OpError {
  std::string op;
  base::Error cause;
};
base::Error MakeDialError(base::Error cause);

// An address as a connection reports it: "tcp"/"udp"/"ping4"/... and text.
struct NetAddr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
};

// One IP address of a ping connection.
struct PingAddr {
  Addr addr;
  std::string Network() const;
  std::string String() const { return addr.IsValid() ? addr.String() : std::string(); }
};

// A connection over the stack. Thread-safe; Close wakes waiting calls.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual base::Error Close() = 0;
  virtual NetAddr LocalAddr() = 0;
  virtual NetAddr RemoteAddr() = 0;
  virtual base::Error SetDeadline(TimePoint t) = 0;
  virtual base::Error SetReadDeadline(TimePoint t) = 0;
  virtual base::Error SetWriteDeadline(TimePoint t) = 0;
};

// A UDP socket; ReadFrom/WriteTo also work when it is not connected.
class UDPConn : public Conn {
 public:
  virtual base::Result<std::pair<size_t, AddrPort>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> WriteTo(std::span<const uint8_t> data, const AddrPort& to) = 0;
};

// ICMP echo over the stack: the bytes written are one ICMP message (the
// checksum is filled in), the bytes read are one ICMP echo reply.
class PingConn : public Conn {
 public:
  virtual base::Result<std::pair<size_t, PingAddr>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> WriteTo(std::span<const uint8_t> data, const PingAddr& to) = 0;
  virtual PingAddr LocalPingAddr() = 0;
  virtual PingAddr RemotePingAddr() = 0;
};

struct Stack;

// The socket face of a stack (shares the stack with the TUN face).
class Net {
 public:
  explicit Net(std::shared_ptr<Stack> s) : s_(std::move(s)) {}

  base::Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address);
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address);
  base::Result<std::unique_ptr<Conn>> DialContextTCPAddrPort(const base::Context& ctx, const AddrPort& addr);
  // An unset laddr/raddr (invalid address and port 0) is left unbound/unconnected.
  base::Result<std::unique_ptr<UDPConn>> DialUDPAddrPort(const AddrPort& laddr, const AddrPort& raddr);
  base::Result<std::unique_ptr<PingConn>> DialPingAddr(const Addr& laddr, const Addr& raddr);
  base::Result<std::vector<std::string>> LookupContextHost(const base::Context& ctx, std::string_view host);
  base::Result<std::vector<std::string>> LookupHost(std::string_view host);

 private:
  base::Result<std::unique_ptr<Conn>> dialOne(const base::Context& ctx, std::string_view proto,
                                              const AddrPort& ap);
  std::shared_ptr<Stack> s_;
};

struct NetTUN {
  std::shared_ptr<Device> device;
  std::shared_ptr<Net> net;
};

// Brings the stack up with the given local addresses (each a full-length
// prefix), DNS servers and MTU; a default route per family present.
base::Result<NetTUN> CreateNetTUN(std::span<const Addr> localAddresses, std::span<const Addr> dnsServers,
                                  int mtu);

// Exposed for tests.
base::Result<TimePoint> PartialDeadline(TimePoint now, std::optional<TimePoint> deadline, int remaining);
bool IsDomainName(std::string_view s);

}  // namespace rodiravo::wg::tun::netstack
