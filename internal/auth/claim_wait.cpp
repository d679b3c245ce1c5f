#include "internal/auth/claim_wait.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <mutex>

#include "internal/auth/signing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/json.hpp"
#include "internal/base/resolver.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using base::Errorf;

base::Error DecodeClaimWaitMessage(const nlohmann::json& j, claimWaitMessage& out) {
  if (!j.is_object()) {
    return Errorf("json: cannot unmarshal %s into a claim wait message",
                  j.is_null() ? "null" : j.is_array() ? "array" : j.is_string() ? "string" : "value");
  }
  claimWaitMessage m;
  base::FieldReader r(j, "claimWaitMessage", base::KeyMatch::FoldCase);
  r.String("type", m.Type);
  r.Optional("claim", m.Claim, DecodeClaimConfig);
  if (r.Err()) return r.Err();
  if (Error e = DecodeClaimConfig(j, m.Flat)) return e;
  out = std::move(m);
  return {};
}

std::optional<ClaimConfig> claimConfig(const claimWaitMessage& m) {
  if (m.Claim) return m.Claim;
  if (!m.Flat.Claimed) return std::nullopt;
  return m.Flat;
}

namespace {

std::string closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Host without brackets and port, and the port (default for the scheme).
struct Target {
  std::string host;      // for DNS, SNI and certificate checks
  std::string port;
  std::string hostPort;  // as the Host header writes it
};

Target splitTarget(const std::string& hostPort, bool tls) {
  Target t;
  t.hostPort = hostPort;
  std::string_view hp = hostPort;
  if (!hp.empty() && hp.front() == '[') {
    const auto close = hp.find(']');
    t.host = std::string(hp.substr(1, close - 1));
    if (close + 1 < hp.size() && hp[close + 1] == ':') t.port = std::string(hp.substr(close + 2));
  } else if (const auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(hp.substr(0, colon));
    t.port = std::string(hp.substr(colon + 1));
  } else {
    t.host = std::string(hp);
  }
  if (t.port.empty()) t.port = tls ? "443" : "80";
  return t;
}

// Posts a close from the context's done callback, safely against the
// session ending at the same moment.
constexpr std::size_t kReadChunk = 64 * 1024;

// A move-only completion handler of any type: the layers below are reached
// through one signature, so Beast's and asio's templates above them are
// instantiated once, whatever the stack (plain, TLS, TLS to a proxy, both).
// The session runs one io_context on one thread, so the handler's associated
// executor needs no keeping.
class Done {
 public:
  template <class H>
  explicit Done(H&& h) : p_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
  void operator()(boost::system::error_code ec, std::size_t n) {
    auto p = std::move(p_);
    p->call(ec, n);
  }
  void operator()(boost::system::error_code ec) { (*this)(ec, 0); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(boost::system::error_code ec, std::size_t n) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& h) : h(std::move(h)) {}
    explicit Impl(const H& h) : h(h) {}
    void call(boost::system::error_code ec, std::size_t n) override {
      if constexpr (std::is_invocable_v<H&&, boost::system::error_code, std::size_t>) {
        std::move(h)(ec, n);
      } else {
        std::move(h)(ec);
      }
    }
    H h;
  };
  std::unique_ptr<Base> p_;
};

class Wire;

// One layer of the stack under the WebSocket.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void readSome(std::vector<asio::mutable_buffer> b, Done done) = 0;
  virtual void writeSome(std::vector<asio::const_buffer> b, Done done) = 0;
  virtual void teardown(beast::role_type role, Done done) = 0;
};

// The byte stream Beast sees: a layer behind a pointer, with the TCP socket
// at the bottom of every stack.
class Wire {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = tcp::socket;

  Wire(std::unique_ptr<Layer> layer, tcp::socket& socket) : layer_(std::move(layer)), socket_(&socket) {}

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *socket_; }
  Layer& layer() { return *layer_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    std::vector<asio::mutable_buffer> v;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      v.emplace_back(*it);
    }
    layer_->readSome(std::move(v), Done(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    std::vector<asio::const_buffer> v;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      v.emplace_back(*it);
    }
    layer_->writeSome(std::move(v), Done(std::forward<Handler>(handler)));
  }

 private:
  std::unique_ptr<Layer> layer_;
  tcp::socket* socket_;
};

template <class Handler>
void async_teardown(beast::role_type role, Wire& w, Handler&& handler) {
  w.layer().teardown(role, Done(std::forward<Handler>(handler)));
}

// Beast's last resort on a WebSocket timeout: close the socket, as it does
// for a TCP stream.
inline void beast_close_socket(Wire& w) {
  boost::system::error_code ignored;
  w.lowest_layer().close(ignored);
}

// The TCP stream itself (owned by the session).
class TCPLayer final : public Layer {
 public:
  explicit TCPLayer(beast::tcp_stream& s) : s_(s) {}
  void readSome(std::vector<asio::mutable_buffer> b, Done done) override {
    s_.async_read_some(b, std::move(done));
  }
  void writeSome(std::vector<asio::const_buffer> b, Done done) override {
    s_.async_write_some(b, std::move(done));
  }
  void teardown(beast::role_type role, Done done) override {
    using websocket::async_teardown;
    async_teardown(role, s_, std::move(done));
  }

 private:
  beast::tcp_stream& s_;
};

// TLS over the layers below: to the target, or to an https proxy.
class TLSLayer final : public Layer {
 public:
  TLSLayer(Wire next, asio::ssl::context& ctx) : s_(std::move(next), ctx) {}
  beast::ssl_stream<Wire>& stream() { return s_; }
  void readSome(std::vector<asio::mutable_buffer> b, Done done) override {
    s_.async_read_some(b, std::move(done));
  }
  void writeSome(std::vector<asio::const_buffer> b, Done done) override {
    s_.async_write_some(b, std::move(done));
  }
  void teardown(beast::role_type role, Done done) override {
    using websocket::async_teardown;
    async_teardown(role, s_, std::move(done));
  }

 private:
  beast::ssl_stream<Wire> s_;
};

// The layer under the WebSocket (and under its TLS) with a time limit on
// each write: Beast answers pings inside its read and reports nothing of the
// write. Below it is the TCP stream, or TLS to an https proxy over it.
class WriteLimitedLayer final : public Layer {
 public:
  WriteLimitedLayer(Wire next, asio::io_context& ioc) : next_(std::move(next)), timer_(ioc) {}

  Wire& next() { return next_; }

  // A limit of zero or less means none.
  void SetWriteLimit(std::chrono::milliseconds limit, std::function<void()> onExpire) {
    limit_ = limit;
    onExpire_ = std::move(onExpire);
  }

  void readSome(std::vector<asio::mutable_buffer> b, Done done) override {
    next_.layer().readSome(std::move(b), std::move(done));
  }

  void writeSome(std::vector<asio::const_buffer> b, Done done) override {
    const bool limited = limit_.count() > 0;
    if (limited) {
      timer_.expires_after(limit_);
      timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec && onExpire_) onExpire_();
      });
    }
    next_.layer().writeSome(std::move(b), Done([this, limited, h = std::move(done)](
                                                   boost::system::error_code ec, std::size_t n) mutable {
      if (limited) timer_.cancel();
      h(ec, n);
    }));
  }

  void teardown(beast::role_type role, Done done) override { next_.layer().teardown(role, std::move(done)); }

 private:
  Wire next_;
  asio::steady_timer timer_;
  std::chrono::milliseconds limit_{0};
  std::function<void()> onExpire_;
};

struct Canceller {
  std::mutex mu;
  asio::io_context* ioc = nullptr;
  std::function<void()> onCancel;
};

class Session {
 public:
  Session(const base::Context& ctx, const ClaimWaitTimings& timings)
      : ctx_(ctx), timings_(timings), timer_(ioc_) {}

  base::Result<ClaimConfig> Run(const std::string& wsURL, std::string_view deviceID) {
    // The handshake limit counts from the call, TLS set-up included.
    handshakeDeadline_ = std::chrono::steady_clock::now() + timings_.handshake;
    auto u = parseURL(wsURL);
    if (!u) return Errorf("claim wait websocket failed: %w", u.error());
    const bool tls = u->scheme == "wss";
    target_ = splitTarget(u->host, tls);
    resource_ = u->path + "?" + u->rawQuery;
    auto headers = signedAgentHeaders(deviceID);
    if (!headers) return Errorf("claim wait websocket failed: %w", headers.error());
    headers_ = std::move(*headers);
    proxy_ = base::ProxyForURL(wsURL);

    canceller_ = std::make_shared<Canceller>();
    canceller_->ioc = &ioc_;
    canceller_->onCancel = [this] {
      cancelled_ = true;
      closeNow_();
    };
    auto canceller = canceller_;
    reg_ = ctx_.OnDone([canceller] {
      std::lock_guard lk(canceller->mu);
      if (canceller->ioc) asio::post(*canceller->ioc, [canceller] { canceller->onCancel(); });
    });

    base::Result<ClaimConfig> r = Error::New("unreachable");
    // An https proxy gets TLS of its own; a wss target then runs TLS inside it.
    bool proxyTLS = false;
    if (!proxy_.empty()) {
      auto pu = parseURL(proxy_);
      if (!pu) return Errorf("claim wait websocket failed: %w", Errorf("proxy: %w", pu.error()));
      if (pu->scheme != "http" && pu->scheme != "https") {
        return Errorf("claim wait websocket failed: %w",
                      Errorf("proxy: unsupported proxy scheme %q", pu->scheme));
      }
      proxyTLS = pu->scheme == "https";
      proxyTarget_ = splitTarget(pu->host, proxyTLS);
    }
    asio::ssl::context sslctx(asio::ssl::context::tls_client);
    if (tls || proxyTLS) {
      if (Error e = setupTLS(sslctx)) return Errorf("claim wait websocket failed: %w", e);
    }
    r = session(tls, proxyTLS, sslctx);
    closeNow_ = [] {};
    finish();
    return r;
  }

  ~Session() { finish(); }

 private:
  void finish() {
    reg_.Stop();
    if (canceller_) {
      std::lock_guard lk(canceller_->mu);
      canceller_->ioc = nullptr;
    }
  }

  Error setupTLS(asio::ssl::context& sslctx) {
    boost::system::error_code ec;
    sslctx.set_verify_mode(asio::ssl::verify_peer, ec);
    SSL_CTX_set_min_proto_version(sslctx.native_handle(), TLS1_2_VERSION);
    const std::string caFile = CurrentEnrolmentSettings().ca_file;
    if (!caFile.empty()) {
      sslctx.load_verify_file(caFile, ec);
    } else {
      sslctx.set_default_verify_paths(ec);
    }
    if (ec) return Error::New("tls setup: " + ec.message());
    return {};
  }

  // Runs the loop until the started operation completes.
  template <class Start>
  boost::system::error_code await(Start&& start) {
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    while (!result) {
      if (ioc_.run_one() == 0) {
        ioc_.restart();
        if (!result) return asio::error::operation_aborted;
      }
    }
    return *result;
  }

  void arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      timedOut_ = true;
      closeNow_();
    });
  }

  // The error of a failed step: the context's end, a passed deadline, or the cause.
  Error stepError(const boost::system::error_code& ec) {
    if (cancelled_ || ctx_.IsDone()) {
      if (Error e = ctx_.Err()) return e;
    }
    if (timedOut_) return Error::New("i/o timeout");
    return Error::New(ec.message());
  }

  // SNI and a host-name check for one TLS client step.
  Error tlsHandshake(beast::ssl_stream<Wire>& sslStream, const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(sslStream.native_handle(), host.c_str());
    sslStream.set_verify_callback(asio::ssl::host_name_verification(host));
    ec = await([&](auto h) { sslStream.async_handshake(asio::ssl::stream_base::client, h); });
    if (ec) return stepError(ec);
    return {};
  }

  base::Result<ClaimConfig> session(bool targetTLS, bool proxyTLS, asio::ssl::context& sslctx) {
    // From the bottom: TCP, TLS to an https proxy, the write limit, TLS to
    // a wss target, the WebSocket.
    beast::tcp_stream tcpStream(ioc_);
    tcp::socket& socket = tcpStream.socket();
    Wire wire(std::make_unique<TCPLayer>(tcpStream), socket);
    TLSLayer* proxyTLSLayer = nullptr;
    if (proxyTLS) {
      auto l = std::make_unique<TLSLayer>(std::move(wire), sslctx);
      proxyTLSLayer = l.get();
      wire = Wire(std::move(l), socket);
    }
    auto limitedOwner = std::make_unique<WriteLimitedLayer>(std::move(wire), ioc_);
    WriteLimitedLayer& limited = *limitedOwner;
    wire = Wire(std::move(limitedOwner), socket);
    TLSLayer* targetTLSLayer = nullptr;
    if (targetTLS) {
      auto l = std::make_unique<TLSLayer>(std::move(wire), sslctx);
      targetTLSLayer = l.get();
      wire = Wire(std::move(l), socket);
    }
    websocket::stream<Wire> ws(std::move(wire));
    // The limited layer as a stream of its own, for the proxy's CONNECT.
    Wire& limitedWire = targetTLS ? targetTLSLayer->stream().next_layer() : ws.next_layer();

    // Pending reads and writes are ended first: a close alone leaves a send
    // that waits for room pending under wine (the peer never reads), so its
    // completion, and the wait for it, never came.
    closeNow_ = [&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    };
    if (ctx_.IsDone()) return Errorf("claim wait websocket failed: %w", ctx_.Err());

    // Opening: dial (through a proxy when the environment names one), TLS, upgrade.
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(handshakeDeadline_ - std::chrono::steady_clock::now()));
    if (Error e = dial(tcpStream, limitedWire, proxyTLSLayer)) {
      closeNow_();
      return Errorf("claim wait websocket failed: %w", e);
    }
    if (targetTLS) {
      if (Error e = tlsHandshake(targetTLSLayer->stream(), target_.host)) {
        closeNow_();
        return Errorf("claim wait websocket failed: %w", e);
      }
    }
    const HeaderList headers = headers_;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    auto ec = await([&](auto h) { ws.async_handshake(res, target_.hostPort, resource_, h); });
    if (ec) {
      Error cause = ec == websocket::error::upgrade_declined ? Error::New("websocket: bad handshake")
                                                             : stepError(ec);
      closeNow_();
      if (res.result_int() != 0 && !cancelled_ && !timedOut_) {
        return Errorf("claim wait websocket failed: %w (status %d)", cause, res.result_int());
      }
      return Errorf("claim wait websocket failed: %w", cause);
    }

    // Waiting: every message, ping or pong moves the read deadline.
    // The size limit is ours: the message is read piece by piece and given
    // up, with a close frame of status 1009, once it passes the limit.
    ws.read_message_max(0);
    limited.SetWriteLimit(timings_.write, [this] {
      timedOut_ = true;
      closeNow_();
    });
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping || kind == websocket::frame_type::pong) {
        arm(timings_.read);
      }
    });
    arm(timings_.read);
    for (;;) {
      beast::flat_buffer buf;
      bool tooBig = false;
      do {
        ec = await([&](auto h) { ws.async_read_some(buf, kReadChunk, h); });
        if (!ec && buf.size() > timings_.max_message) tooBig = true;
      } while (!ec && !tooBig && !ws.is_message_done());
      if (tooBig) {
        arm(std::chrono::milliseconds(1000));
        await([&](auto h) { ws.async_close(websocket::close_code::too_big, h); });
        closeNow_();
        return Errorf("claim wait websocket read: %w", Error::New("websocket: read limit exceeded"));
      }
      if (ec) {
        Error cause;
        if (ec == websocket::error::closed) {
          const auto& reason = ws.reason();
          std::string text = "websocket: close " + std::to_string(reason.code);
          if (const std::string name = closeCodeName(reason.code); !name.empty()) text += " (" + name + ")";
          if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
          cause = Error::New(text);
        } else {
          cause = stepError(ec);
        }
        closeNow_();
        return Errorf("claim wait websocket read: %w", cause);
      }
      const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      auto j = limitDecode(data);
      claimWaitMessage msg;
      Error derr = j ? DecodeClaimWaitMessage(*j, msg) : j.error();
      if (derr) {
        closeNow_();
        return Errorf("claim wait websocket read: %w", derr);
      }
      if (auto claim = claimConfig(msg); claim && claim->Claimed) {
        timer_.cancel();
        closeNow_();
        return *claim;
      }
      arm(timings_.read);
    }
  }

  // Connects to the target or the proxy; through a proxy, TLS to it when
  // it is an https one, then CONNECT to the target.
  Error dial(beast::tcp_stream& stream, Wire& layer, TLSLayer* proxyTLSLayer) {
    std::string host = target_.host;
    std::string port = target_.port;
    std::string proxyAuth;
    if (!proxy_.empty()) {
      host = proxyTarget_.host;
      port = proxyTarget_.port;
      // Credentials stay in the proxy URL's user part ("user:pass@host").
      const auto scheme = proxy_.find("://");
      const std::string_view authority = std::string_view(proxy_).substr(scheme + 3);
      const std::string_view hostPart = authority.substr(0, authority.find_first_of("/?#"));
      if (const auto at = hostPart.rfind('@'); at != std::string_view::npos) {
        proxyAuth = "Basic " + base64(hostPart.substr(0, at));
      }
    }
    // The name is resolved on this thread, bound to the context and to the
    // handshake's time limit; nothing is left running when the wait ends.
    auto [lctx, lcancel] = base::WithDeadline(ctx_, handshakeDeadline_);
    auto addrs = base::LookupHost(lctx, host);
    lcancel();
    if (!addrs) {
      if (ctx_.IsDone()) return ctx_.Err();
      if (lctx.IsDone()) return Errorf("dial tcp: lookup %s: i/o timeout", host);
      return Errorf("dial tcp: %w", addrs.error());
    }
    const auto portNum = static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10));
    std::vector<tcp::endpoint> results;
    for (const auto& a : *addrs) {
      boost::system::error_code aec;
      auto ip = asio::ip::make_address(a.WithZone("").String(), aec);
      if (!aec) results.emplace_back(ip, portNum);
    }
    boost::system::error_code ec;
    ec = await([&](auto h) { stream.async_connect(results, h); });
    if (ec) return stepError(ec);
    if (proxy_.empty()) return {};
    if (proxyTLSLayer) {
      if (Error e = tlsHandshake(proxyTLSLayer->stream(), proxyTarget_.host)) return Errorf("proxy: %w", e);
    }

    http::request<http::empty_body> req(http::verb::connect, target_.host.find(':') != std::string::npos
                                                                 ? "[" + target_.host + "]:" + target_.port
                                                                 : target_.host + ":" + target_.port, 11);
    req.set(http::field::host, req.target());
    if (!proxyAuth.empty()) req.set(http::field::proxy_authorization, proxyAuth);
    ec = await([&](auto h) { http::async_write(layer, req, h); });
    if (ec) return stepError(ec);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    ec = await([&](auto h) { http::async_read_header(layer, buf, parser, h); });
    if (ec) return stepError(ec);
    if (parser.get().result_int() != 200) {
      return Errorf("proxy: %s", std::string(parser.get().reason()));
    }
    return {};
  }

  base::Context ctx_;
  ClaimWaitTimings timings_;
  asio::io_context ioc_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point handshakeDeadline_;
  Target target_;
  Target proxyTarget_;
  std::string resource_;
  std::string proxy_;
  HeaderList headers_;
  std::shared_ptr<Canceller> canceller_;
  base::DoneRegistration reg_;
  std::function<void()> closeNow_ = [] {};
  bool cancelled_ = false;
  bool timedOut_ = false;
};

}  // namespace

base::Result<ClaimConfig> WaitClaimConfig(const base::Context& ctx, std::string_view serverURL,
                                          std::string_view deviceID, std::string_view publicKey,
                                          const ClaimWaitTimings& timings) {
  auto url = claimWaitURL(serverURL, publicKey);
  if (!url) return url.error();
  Session s(ctx, timings);
  return s.Run(*url, deviceID);
}

base::Result<ClaimConfig> WaitClaimConfig(const base::Context& ctx, std::string_view serverURL,
                                          std::string_view deviceID, std::string_view publicKey) {
  return WaitClaimConfig(ctx, serverURL, deviceID, publicKey, ClaimWaitTimings{});
}

}  // namespace rodiravo::auth
