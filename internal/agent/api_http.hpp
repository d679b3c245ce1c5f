// The loopback HTTP server under the local control API: one I/O thread
// (Boost.Beast) and a bounded pool for handlers, which may block (ping, a
// wait for an exit node). Its limits keep a local program from starving the
// daemon: headers within 5 s and at most 8 KiB, bodies over 1 KiB refused,
// at most 64 connections, idle keep-alive closed after 30 s. With an owner
// lookup the connections are split: privileged users (root, the daemon's
// user) have 64 of their own, operators 32 of theirs, everyone else 64,
// and inside each part a user has a share of 16. A newcomer whose user
// holds fewer than another makes room by closing one of that user's
// connections that is idle or still sending its request (never one whose
// request runs), so no set of local users can lock out root, the
// operators, or a user with fewer connections than they hold. Only requests
// whose Host names this port on the loopback and that carry no Origin reach
// the handler, so a web page cannot drive the API (DNS rebinding, CORS).
//
// Thread-safe; Shutdown may be called from any thread except a handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::agent {

using queryParams = std::vector<std::pair<std::string, std::string>>;

// The query as Go's url.ParseQuery reads it: pairs split at '&', '+' as a
// blank, percent escapes decoded; a pair with a ';' or a bad escape is
// dropped. Order is kept.
queryParams parseQuery(std::string_view rawQuery);

// Both ends of a TCP connection over IPv4 (addresses and ports in host order).
struct tcpFourTuple {
  uint32_t LocalAddr = 0;
  uint16_t LocalPort = 0;
  uint32_t RemoteAddr = 0;
  uint16_t RemotePort = 0;
};

struct apiRequest {
  std::string Method;
  std::string Path;  // the target up to '?', as sent
  queryParams Query;
  std::vector<std::pair<std::string, std::string>> Headers;  // as sent, in order
  tcpFourTuple Conn;
  // The owner of the client socket, looked up when the connection was
  // accepted; none when the server has no owner lookup.
  std::optional<base::Result<uint32_t>> Caller;
  base::Context Ctx;  // ends with the connection or the server

  // The first value of a header (names without regard to case); "" when none.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter; "" when absent.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  // Every value of a parameter, in order.
  std::vector<std::string> Params(std::string_view name) const;
};

struct apiReply {
  int Status = 200;
  std::string ContentType;  // empty: no body
  std::string Body;
};

// One JSON object and a line end.
apiReply jsonReply(int status, const nlohmann::ordered_json& j);
// "text/plain; charset=utf-8", the message and a line end.
apiReply textReply(int status, std::string_view msg);

using apiHandler = std::function<apiReply(const apiRequest&)>;

struct httpServerOptions {
  apiHandler Handler;
  // OPTIONS answered 204 before the handler (the full server).
  bool AnswerOptions = true;
  std::chrono::milliseconds HeaderTimeout{5000};
  std::chrono::milliseconds IdleTimeout{30000};
  size_t MaxHeaderBytes = 8 * 1024;
  size_t MaxBodyBytes = 1024;
  size_t MaxConnections = 64;
  // Who owns the client socket of a new connection, asked once at accept.
  // None: every connection counts against MaxConnections alone.
  std::function<base::Result<uint32_t>(const tcpFourTuple&)> Owner;
  // Users with MaxConnections of their own (root, the daemon's user).
  std::function<bool(uint32_t)> Privileged;
  // Users with MaxOperatorConnections of their own (the operator group).
  std::function<bool(uint32_t)> Operator;
  size_t MaxOperatorConnections = 32;
  // The share of one other user (or of all whose owner is unknown).
  size_t MaxPerUser = 16;
};

class httpServer {
 public:
  explicit httpServer(httpServerOptions opts);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Listens on 127.0.0.1:port; the error is the socket's ("bind: address already in use").
  base::Error Listen(int port);
  int Port() const;
  // Starts serving on a thread of its own.
  void Serve();
  // Stops accepting, lets running requests finish within grace, then closes
  // everything. "context deadline exceeded" when requests had to be cut.
  base::Error Shutdown(std::chrono::milliseconds grace);
  // Connections open now (for tests).
  size_t Connections() const;

  struct impl;  // the server's state, shared with its connections

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace rodiravo::agent
