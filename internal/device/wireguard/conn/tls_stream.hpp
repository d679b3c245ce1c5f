// Byte streams with deadlines, and TLS over TCP for the hub link: a client
// dial that verifies the hub's certificate for its name, and a listener for
// the hub's side. A Stream is safe for one reader and several writers at
// once; Close from any thread wakes every blocked call, and the socket is
// released only when the last owner drops the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::wg::conn {

// "EOF": the peer ended the stream.
const base::Error& ErrEOF();
// "i/o timeout": a deadline passed.
const base::Error& ErrTimeout();

class Stream {
 public:
  // Real (steady) time; the default value means no deadline.
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~Stream() = default;
  // Reads at least one byte; ErrEOF at the end, ErrTimeout past the
  // deadline, ErrNetClosed after Close.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes every byte or fails.
  virtual base::Error Write(std::span<const uint8_t> buf) = 0;
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  // Idempotent; blocked and later calls fail with ErrNetClosed.
  virtual void Close() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

struct TLSClientConfig {
  // PEM file of trusted authorities; empty means the system store (which
  // honours SSL_CERT_FILE and SSL_CERT_DIR).
  std::string caFile;
  // TCP keep-alive period (idle time and probe interval).
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(20);
};

// Connects to target ("192.0.2.1:8291", "[2001:db8::1]:8291", numeric) and
// completes a TLS 1.2+ client handshake within limit. The certificate chain
// must verify and must be valid for serverName: a host name (also sent as
// SNI) or an IP address (matched against the certificate's IP names). An
// empty serverName means the target's address. ctx cancels the attempt.
base::Result<StreamPtr> DialTLS(const base::Context& ctx, std::string_view target, std::string_view serverName,
                                const TLSClientConfig& cfg, std::chrono::nanoseconds limit);

// One accepted TCP connection before and after its server handshake.
class TLSServerConn : public Stream {
 public:
  // Runs the TLS server handshake; fails past the deadline.
  virtual base::Error Handshake(Deadline d) = 0;
  virtual base::netip::AddrPort RemoteAddr() const = 0;
};

// A TCP listener that hands out TLS server connections. Thread-safe; Close
// wakes a blocked Accept.
class TLSListener {
 public:
  virtual ~TLSListener() = default;
  // Waits for the next TCP connection (no handshake yet).
  virtual base::Result<std::shared_ptr<TLSServerConn>> Accept() = 0;
  virtual base::netip::AddrPort Addr() const = 0;
  virtual void Close() = 0;
};

struct TLSServerConfig {
  std::string certFile;  // PEM chain, leaf first
  std::string keyFile;   // PEM private key
  // Highest protocol version offered (0 = the library's highest); only
  // tests lower it, to check that clients refuse old versions.
  int maxVersion = 0;
};

// Listens on addr (port 0 picks one).
base::Result<std::unique_ptr<TLSListener>> ListenTLS(const base::netip::AddrPort& addr, const TLSServerConfig& cfg);

}  // namespace rodiravo::wg::conn
