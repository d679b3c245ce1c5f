// The hub's side of the member TCP link: a bind for the hub engine that is
// its UDP bind plus a TLS listener (TCP 8291 by default). Each accepted
// connection must complete TLS and send "WGT1" within the handshake limit;
// its frames then reach the engine through one extra receive function with
// an endpoint of that connection, so the engine answers the member over the
// same connection for as long as that is the member's newest path (the
// engine follows a member's source address). A connection that sends a bad
// preface, ends inside a frame or stays idle for the read limit is closed;
// nothing else is touched. Thread-safe; the destructor closes and joins
// everything it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/netip.hpp"
#include "internal/device/wireguard/conn/conn.hpp"
#include "internal/device/wireguard/conn/tcp_bind.hpp"
#include "internal/device/wireguard/conn/tls_stream.hpp"

namespace rodiravo::tools::testhub {

struct TLSHubOptions {
  // Where the listener binds; the port of the member link by default.
  base::netip::AddrPort listen{base::netip::IPv6Unspecified(), wg::conn::kHubTCPPort};
  std::string certFile;  // PEM, the hub's certificate (its name, and its address as an IP name)
  std::string keyFile;
  std::chrono::nanoseconds handshakeLimit = wg::conn::kDialLimit;  // TLS and preface
  std::chrono::nanoseconds readLimit = wg::conn::kLinkReadLimit;
  std::chrono::nanoseconds writeLimit = wg::conn::kLinkWriteLimit;
};

// One member connection as the engine's endpoint: the member's TCP address,
// told apart from its UDP endpoint by type.
class MemberLinkEndpoint : public wg::conn::Endpoint {
 public:
  MemberLinkEndpoint(uint64_t id, base::netip::AddrPort remote) : id_(id), remote_(remote) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return remote_.String(); }
  std::vector<uint8_t> DstToBytes() const override;
  base::netip::Addr DstIP() const override { return remote_.Addr(); }
  base::netip::Addr SrcIP() const override { return {}; }
  uint64_t ID() const { return id_; }

 private:
  uint64_t id_;
  base::netip::AddrPort remote_;
};

class TLSHubBind : public wg::conn::Bind {
 public:
  TLSHubBind(std::shared_ptr<wg::conn::Bind> udp, TLSHubOptions opts);
  ~TLSHubBind() override;
  TLSHubBind(const TLSHubBind&) = delete;
  TLSHubBind& operator=(const TLSHubBind&) = delete;

  int BatchSize() override { return udp_->BatchSize(); }
  base::Error Close() override;
  // Opens the UDP bind and the listener; receive functions: the UDP ones,
  // then "tcp".
  base::Result<wg::conn::OpenResult> Open(uint16_t port) override;
  base::Result<wg::conn::EndpointPtr> ParseEndpoint(std::string_view s) override { return udp_->ParseEndpoint(s); }
  // To a member link endpoint: frames over that connection (an error when it
  // has gone); to anything else: the UDP bind.
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const wg::conn::EndpointPtr& ep) override;
  base::Error SetMark(uint32_t mark) override { return udp_->SetMark(mark); }
  bool SendMayStall(const wg::conn::EndpointPtr& ep) override {
    return dynamic_cast<const MemberLinkEndpoint*>(ep.get()) != nullptr;
  }

  // The listener's address while open.
  base::netip::AddrPort ListenAddr();
  // Connections past their preface right now.
  size_t Links();

 private:
  struct member;
  void acceptLoop(std::shared_ptr<wg::conn::TLSListener> l, base::Context closed);
  void serve(std::shared_ptr<member> m, base::Context closed);
  void closeAll();

  const std::shared_ptr<wg::conn::Bind> udp_;
  const TLSHubOptions opts_;
  wg::conn::DatagramQueue rx_{wg::conn::kLinkRxQueue};

  std::mutex mu_;
  std::shared_ptr<wg::conn::TLSListener> listener_;
  base::Context closed_;
  base::CancelFunc setClosed_;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::shared_ptr<member>> members_;
  std::vector<std::jthread> threads_;  // accept loops and connection tasks, joined at Close
};

}  // namespace rodiravo::tools::testhub
