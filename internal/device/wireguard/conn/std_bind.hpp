// The standard bind: one IPv4 and one IPv6 UDP socket of the host on the
// same port. On Linux a call moves a batch: recvmmsg fills many buffers,
// coalesced (GRO) runs are split back into datagrams, and sends go out as
// segmentation-offload runs (UDP GSO) or through sendmmsg; on Windows
// (std_bind_windows.cpp) plain Winsock datagrams. Thread-safe: one
// receive task per socket and any number of senders run at once; Close
// wakes blocked receivers and waits until every call on the sockets has left.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/base/sockets.hpp"
#include "internal/device/wireguard/conn/conn.hpp"

namespace rodiravo::wg::conn {

// "bind is already open"
const base::Error& ErrBindAlreadyOpen();
// "endpoint type does not correspond with bind type"
const base::Error& ErrWrongEndpointType();
// "address family not supported by protocol": a send on a closed bind.
const base::Error& ErrAddressFamily();

// Socket buffer sizes asked of the host for both directions (7 MiB).
inline constexpr int kSocketBufferSize = 7 << 20;

// Datagrams one receive call can return and one send call carries.
inline constexpr int kStdBatchSize = 128;


// A peer's address and port (IPv6 possibly with a zone). No source address
// is ever remembered, so src stays empty.
class StdNetEndpoint : public Endpoint {
 public:
  explicit StdNetEndpoint(base::netip::AddrPort ap) : ap_(ap) {}
  void ClearSrc() override { src_.clear(); }
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return ap_.String(); }
  // The address bytes (4, or 16 plus the zone's bytes), then the port
  // little-endian.
  std::vector<uint8_t> DstToBytes() const override;
  base::netip::Addr DstIP() const override { return ap_.Addr(); }
  base::netip::Addr SrcIP() const override { return {}; }
  const base::netip::AddrPort& AddrPort() const { return ap_; }

 private:
  base::netip::AddrPort ap_;
  std::vector<uint8_t> src_;
};

class StdNetBind : public Bind {
 public:
  StdNetBind();
  ~StdNetBind() override;
  StdNetBind(const StdNetBind&) = delete;
  StdNetBind& operator=(const StdNetBind&) = delete;

  int BatchSize() override { return kStdBatchSize; }
  base::Error Close() override;
  base::Result<OpenResult> Open(uint16_t port) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override;
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override;
  // Sets SO_MARK on both sockets (needs CAP_NET_ADMIN); nothing while closed.
  base::Error SetMark(uint32_t mark) override;
  // Runs fn on each open socket with its family (AF_INET, AF_INET6), for
  // socket options beyond the bind's own; the first error stops. Nothing
  // while closed.
  base::Error ControlSockets(const std::function<base::Error(base::PollSocket fd, int family)>& fn);

  struct Socket;  // one open socket; shared with the receive functions

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> ipv4_;
  std::shared_ptr<Socket> ipv6_;
};

// The standard bind with no sockets open.
std::shared_ptr<Bind> NewStdNetBind();

// The display name of a receive function from its symbol name: trailing
// "-fm" and package path dropped, ".funcN" suffixes dropped, the last
// dotted element kept; names ending in IPv4/IPv6 become "v4"/"v6".
std::string PrettyName(std::string_view symbol, const void* address = nullptr);

}  // namespace rodiravo::wg::conn
