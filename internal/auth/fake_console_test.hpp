// Test-only: a fake console service on loopback, over TLS with a
// certificate authority made for the run (or plain HTTP), serving scripted
// HTTP replies and scripted claim-wait WebSocket sessions. Included by the
// enrolment tests; not part of the library.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rodiravo::auth::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A CA and a server certificate for 127.0.0.1 made with the openssl tool
// in a fresh temporary folder; removed with the object.
class TestPKI {
 public:
  explicit TestPKI(const std::string& tag = "ca") {
    char tmpl[] = "/tmp/rodiravo-enrol-pki-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string d = dir_;
    std::ofstream(d + "/ext.cnf") << "basicConstraints=CA:FALSE\n"
                                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                     "extendedKeyUsage=serverAuth\n"
                                     "subjectAltName=IP:127.0.0.1,DNS:console.example.test\n";
    const std::string q = " >/dev/null 2>&1";
    ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
              "/ca.key -out " + d + "/ca.pem -days 2 -subj '/CN=Test " + tag +
              "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + q) &&
          run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
              "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1" + q) &&
          run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf" + q);
  }
  ~TestPKI() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }
  std::string KeyFile() const { return dir_ + "/server.key"; }

 private:
  static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  std::string dir_;
  bool ok_ = false;
};

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// The server side of one claim-wait session.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual bool Text(const std::string& msg) = 0;
  virtual bool Ping(const std::string& payload) = 0;
  virtual bool Close(int code, const std::string& reason) = 0;
  // Reads until the peer goes away; returns the close code the peer sent (0: none).
  virtual int WaitClosed() = 0;
};

// HMAC-SHA256 as the console computes it, independent of the agent's code.
inline std::string ConsoleSignature(const std::string& key, const std::string& ts, const std::string& device) {
  const std::string msg = ts + ":" + device;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

// True when the request carries a valid signature for key, made within 300 s.
inline bool SignatureValid(const Request& r, const std::string& key) {
  const std::string ts = r.Header("x-norvale-ts");
  const std::string dev = r.Header("x-norvale-device");
  const std::string sig = r.Header("x-norvale-sig");
  if (ts.empty() || dev.size() != 64 || sig.size() != 64) return false;
  const long long t = std::atoll(ts.c_str());
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  if (t < now - 300 || t > now + 300) return false;
  return ConsoleSignature(key, ts, dev) == sig;
}

class FakeConsole {
 public:
  using HttpHandler = std::function<Reply(const Request&)>;
  // Runs one claim-wait session; unset: the upgrade is answered by `http`.
  using WsHandler = std::function<void(WsConn&, const Request&)>;

  // pki == nullptr: plain HTTP.
  explicit FakeConsole(const TestPKI* pki) : ssl_(asio::ssl::context::tls_server) {
    if (pki) {
      tls_ = true;
      ssl_.use_certificate_chain_file(pki->CertFile());
      ssl_.use_private_key_file(pki->KeyFile(), asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeConsole() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      // Wake the accept call; the loop sees stopping_ and ends.
      asio::io_context tmp;
      tcp::socket s(tmp);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    acceptor_.close(ec);
    {
      std::lock_guard lk(mu_);
      for (auto& s : sockets_) {
        boost::system::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
      }
    }
    for (auto& t : conns_) t.join();
  }

  // After CONNECT, a TLS server handshake inside the tunnel (a wss target).
  void TLSInTunnel(bool on) { tlsInTunnel_ = on; }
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
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int Connections() const { return connections_; }

 private:
  template <class Stream>
  class WsConnImpl : public WsConn {
   public:
    explicit WsConnImpl(websocket::stream<Stream&>& ws) : ws_(ws) {}
    bool Text(const std::string& msg) override {
      boost::system::error_code ec;
      ws_.text(true);
      ws_.write(asio::buffer(msg), ec);
      return !ec;
    }
    bool Ping(const std::string& payload) override {
      boost::system::error_code ec;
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
      ++connections_;
      std::lock_guard lk(mu_);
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
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(8 << 20);
      boost::system::error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      const auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();
      HttpHandler h;
      WsHandler w;
      {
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
        continue;
      }
      if (websocket::is_upgrade(req) && w) {
        websocket::stream<Stream&> ws(s);
        ws.accept(req, ec);
        if (ec) return;
        WsConnImpl<Stream> conn(ws);
        w(conn, r);
        return;
      }
      Reply rep = h ? h(r) : Reply{404, "not found", "text/plain"};
      http::response<http::string_body> res{static_cast<http::status>(rep.status), 11};
      res.set(http::field::content_type, rep.contentType);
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

}  // namespace rodiravo::auth::testing
