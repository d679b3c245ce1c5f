// The fake console's server (see fake_console_test.hpp), built once for
// every test that uses it.
#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/auth/fake_console_test.hpp"
#include "internal/base/socket_testing.hpp"

namespace rodiravo::auth::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Uses blocking calls throughout: one thread accepts, and each connection gets a thread of its own
// running serve. mu_ guards the handlers, the recorded requests and the list of sockets; tls_ and
// port_ are set before the first thread starts and then stay fixed, so they are read without it.
struct FakeConsole::Impl {
  using HttpHandler = std::function<Reply(const Request&)>;
  // Runs one claim-wait session; unset: the upgrade is answered by `http`.
  using WsHandler = std::function<void(WsConn&, const Request&)>;

  // pki == nullptr: plain HTTP.
  explicit Impl(const TestPKI* pki) : ssl_(asio::ssl::context::tls_server) {
    if (pki) {
      tls_ = true;
      ssl_.use_certificate_chain_file(pki->CertFile());
      ssl_.use_private_key_file(pki->KeyFile(), asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, so servers can run side by side; the number is
    // known after the bind and read back into port_.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, since the loop uses the listening acceptor and the TLS settings at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    // Must be set before the wake-up connection below. Otherwise the loop would serve that
    // connection like a client's and block in accept again, and the join would hang.
    stopping_ = true;
    boost::system::error_code ec;
    {
      // Wake the accept call; the loop sees stopping_ and ends.
      asio::io_context tmp;
      tcp::socket s(tmp);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    // Closed after the join, so no accept call is still using it.
    acceptor_.close(ec);
    {
      // Held just for this block: a connection thread takes mu_ to record its request, so joining
      // while holding it could deadlock.
      std::lock_guard lk(mu_);
      // A client may keep its connection open past the test (an HTTP
      // client's idle pool): its server thread waits in a read.
      for (auto& s : sockets_) base::testing::EndBlockedCalls(s->native_handle());
    }
    // Needs no lock, as the accept thread, which is what adds to conns_, has ended.
    for (auto& t : conns_) t.join();
  }

  std::string URL() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  std::string URLWithHost(const std::string& host) const {
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

  void OnHTTP(HttpHandler h) {
    std::lock_guard lk(mu_);
    http_ = std::move(h);
  }
  void OnWebSocket(WsHandler h) {
    std::lock_guard lk(mu_);
    ws_ = std::move(h);
  }
  // Hands out a copy, so a test can look through it while connection threads go on appending.
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int Connections() const { return connections_; }
  void TLSInTunnel(bool on) { tlsInTunnel_ = on; }

 template <class Stream>
  class WsConnImpl : public WsConn {
   public:
    // Refers to a stream on serveStream's stack, so a handler must not keep the WsConn after it
    // returns.
    explicit WsConnImpl(websocket::stream<Stream&>& ws) : ws_(ws) {}
    bool Text(const std::string& msg) override {
      boost::system::error_code ec;
      ws_.text(true);
      ws_.write(asio::buffer(msg), ec);
      return !ec;
    }
    bool Ping(const std::string& payload) override {
      boost::system::error_code ec;
      // A control frame carries at most 125 bytes of payload, which is the capacity of ping_data.
      ws_.ping(websocket::ping_data(payload.c_str()), ec);
      return !ec;
    }
    bool Close(int code, const std::string& reason) override {
      boost::system::error_code ec;
      websocket::close_reason cr(static_cast<websocket::close_code>(code), reason.c_str());
      ws_.close(cr, ec);
      return !ec;
    }
    int WaitClosed() override {
      // Messages are read and dropped. Reading is also what lets Beast answer pings and notice the
      // peer's close frame; a connection lost without one ends the loop with 0.
      for (;;) {
        beast::flat_buffer b;
        boost::system::error_code ec;
        ws_.read(b, ec);
        if (ec) {
          return ec == websocket::error::closed ? ws_.reason().code : 0;
        }
      }
    }

   private:
    websocket::stream<Stream&>& ws_;
  };

  void acceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) break;
      // Counted before any handshake, so a client that rejects the certificate raises
      // Connections() without adding to Requests(). The destructor's wake-up connection is not
      // counted.
      ++connections_;
      std::lock_guard lk(mu_);
      // The shared pointer keeps the socket object, and so its handle, valid for the destructor
      // even after serve has returned.
      sockets_.push_back(sock);
      conns_.emplace_back([this, sock] { serve(sock); });
    }
  }

  void serve(std::shared_ptr<tcp::socket> sock) {
    if (tls_) {
      asio::ssl::stream<tcp::socket&> s(*sock, ssl_);
      boost::system::error_code ec;
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      serveStream(s);
    } else {
      serveStream(*sock);
    }
  }

  template <class Stream>
  void serveStream(Stream& s) {
    // Lives outside the loop because a read may already have taken in the start of the next
    // request; the parser is made anew, as it handles one message.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 8 << 20 is 8,388,608 bytes (8 MiB); a longer body fails the read and ends the serving of
      // this connection.
      parser.body_limit(8 << 20);
      boost::system::error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      const auto q = r.target.find('?');
      // For "/a?x=1" q is 2, giving path "/a" and query "x=1". Without a '?' q is npos, and substr
      // takes the whole target as the path.
      r.path = r.target.substr(0, q);
      r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent twice keeps its last value.
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();
      HttpHandler h;
      WsHandler w;
      {
        // Recorded before the reply, so a client holding its answer finds its request in
        // Requests(). The handlers are copied and run after the lock is released, so they may call
        // Requests() or OnHTTP() themselves.
        std::lock_guard lk(mu_);
        requests_.push_back(r);
        h = http_;
        w = ws_;
      }
      if (r.method == "CONNECT") {
        // Acting as a proxy: the tunnel leads straight back into this server.
        static constexpr std::string_view kOK = "HTTP/1.1 200 Connection established\r\n\r\n";
        asio::write(s, asio::buffer(kOK), ec);
        if (ec) return;
        // Limits nesting to one level: inner has a different stream type, so this branch drops out
        // for it. Without the check the template would instantiate itself without end. On a plain
        // HTTP server the flag has no effect.
        if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket&>>) {
          if (tlsInTunnel_) {
            // A TLS target behind a TLS proxy: its TLS runs inside the proxy's.
            asio::ssl::stream<Stream&> inner(s, ssl_);
            inner.handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
            serveStream(inner);
            return;
          }
        }
        // Without inner TLS, the tunnelled requests are read by this same loop from the same
        // stream.
        continue;
      }
      if (websocket::is_upgrade(req) && w) {
        websocket::stream<Stream&> ws(s);
        ws.accept(req, ec);
        if (ec) return;
        WsConnImpl<Stream> conn(ws);
        w(conn, r);
        // The stream has switched to WebSocket, so the HTTP loop cannot go on.
        return;
      }
      Reply rep = h ? h(r) : Reply{404, "not found", "text/plain"};
      http::response<http::string_body> res{static_cast<http::status>(rep.status), 11};
      res.set(http::field::content_type, rep.contentType);
      // set replaces a field of the same name, so a scripted Content-Type overrides
      // rep.contentType.
      for (const auto& [k, v] : rep.headers) res.set(k, v);
      res.body() = rep.body;
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec) return;
    }
  }

  bool tls_ = false;
  std::atomic<bool> tlsInTunnel_{false};
  asio::ssl::context ssl_;
  // Declared before the acceptor and the sockets, which are bound to it and must be destroyed
  // first.
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> conns_;
  std::vector<Request> requests_;
  HttpHandler http_;
  WsHandler ws_;
};


FakeConsole::FakeConsole(const TestPKI* pki) : impl_(std::make_unique<Impl>(pki)) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
FakeConsole::~FakeConsole() = default;
std::string FakeConsole::URL() const { return impl_->URL(); }
std::string FakeConsole::URLWithHost(const std::string& host) const { return impl_->URLWithHost(host); }
void FakeConsole::OnHTTP(HttpHandler h) { impl_->OnHTTP(std::move(h)); }
void FakeConsole::OnWebSocket(WsHandler h) { impl_->OnWebSocket(std::move(h)); }
void FakeConsole::TLSInTunnel(bool on) { impl_->TLSInTunnel(on); }
std::vector<Request> FakeConsole::Requests() const { return impl_->Requests(); }
int FakeConsole::Connections() const { return impl_->Connections(); }

}  // namespace rodiravo::auth::testing
