// The engine's transport contract: a Bind opens sockets and hands out one
// receive function per socket family; an Endpoint is a peer's address as
// the bind knows it. Implementations are thread-safe: the engine receives
// on several tasks and sends from many.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::wg::conn {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets any remembered local source address.
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  virtual std::string DstToString() const = 0;
  // Address and port as bytes; the cookie MACs are computed over them.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual base::netip::Addr DstIP() const = 0;
  virtual base::netip::Addr SrcIP() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Fills buffers[i], sizes[i] and endpoints[i] for at least one datagram
// (blocking) and returns how many; an error when the bind is closed.
struct ReceiveFunc {
  std::function<base::Result<int>(std::span<std::span<uint8_t>> buffers, std::span<int> sizes,
                                  std::span<EndpointPtr> endpoints)>
      fn;
  // Display name for log lines ("v4", "v6", ...).
  std::string name;
};

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual int BatchSize() = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<OpenResult> Open(uint16_t port) = 0;
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view s) = 0;
  virtual base::Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) = 0;
  virtual base::Error SetMark(uint32_t mark) = 0;
  // Whether a send to ep may wait long (a stream that can stall): the engine
  // then sends from a task of its own, never from its readers.
  virtual bool SendMayStall(const EndpointPtr&) { return false; }
};

// What a socket error says of itself (the payload of a bind's network
// errors): a temporary one may clear on its own (interrupted, out of
// descriptors, would block, timed out). A receive task ends at once on a
// network error that is not temporary and retries any other error.
struct NetErrorInfo {
  bool temporary = false;
};
inline base::Error NetError(std::string text, bool temporary) {
  return base::Error::WithPayload(std::move(text), NetErrorInfo{temporary});
}
inline bool IsPermanentNetError(const base::Error& err) {
  const auto* info = base::As<NetErrorInfo>(err);
  return info != nullptr && !info->temporary;
}

// The closed error of a bind: receive tasks end quietly on it.
inline const base::Error& ErrNetClosed() {
  static const base::Error& e = base::Error::Sentinel("use of closed network connection");
  return e;
}

// The report of a send that found segmentation offload refused, switched it
// off for the socket and sent again without it: `RetryErr` is the outcome of
// that retry (and what the error unwraps to).
struct ErrUDPGSODisabled {
  std::string onLaddr;
  base::Error RetryErr;
};
// "disabled UDP GSO on %s, NIC(s) may not support checksum offload"
base::Error NewErrUDPGSODisabled(std::string onLaddr, base::Error retryErr);

}  // namespace rodiravo::wg::conn
