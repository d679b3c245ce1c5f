// Test-only HTTP(S) server on loopback with a CA made for the run. Replies
// are written raw, so a test can cut one short or make it slow.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/socket_testing.hpp"
#include "internal/base/test_ca_testing.hpp"

namespace rodiravo::testing {

// A CA and a server certificate for 127.0.0.1, removed with the object.
using TestCA = base::testing::TestCA;

struct HttpSeen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
};

struct HttpScript {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of the body written before the connection is dropped; -1: all.
  long long cut_after = -1;
  // Pause between pieces of 64 KiB.
  std::chrono::milliseconds pace{0};
};

class TestHttpServer {
 public:
  using Handler = std::function<HttpScript(const HttpSeen&)>;

  // ca == nullptr: plain HTTP.
  TestHttpServer(const TestCA* ca, Handler h) : ssl_(boost::asio::ssl::context::tls_server), handler_(std::move(h)) {
    if (ca) {
      tls_ = true;
      ssl_.use_certificate_chain_file(ca->CertFile());
      ssl_.use_private_key_file(ca->KeyFile(), boost::asio::ssl::context::pem);
    }
    using tcp = boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestHttpServer() {
    using tcp = boost::asio::ip::tcp;
    stopping_ = true;
    boost::system::error_code ec;
    {
      boost::asio::io_context tmp;
      tcp::socket s(tmp);
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& s : socks_) base::testing::EndBlockedCalls(s->native_handle());
    }
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  std::vector<HttpSeen> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  void acceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) break;
      std::lock_guard lk(mu_);
      socks_.push_back(sock);
      conns_.emplace_back([this, sock] {
        if (tls_) {
          boost::asio::ssl::stream<tcp::socket&> s(*sock, ssl_);
          boost::system::error_code hec;
          s.handshake(boost::asio::ssl::stream_base::server, hec);
          if (!hec) serve(s);
        } else {
          serve(*sock);
        }
      });
    }
  }
  template <class S>
  void serve(S& s) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> p;
    p.body_limit(1ull << 32);
    boost::system::error_code ec;
    http::read(s, buf, p, ec);
    if (ec) return;
    const auto& req = p.get();
    HttpSeen seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    seen.body = req.body();
    seen.chunked = req.chunked();
    {
      std::lock_guard lk(mu_);
      seen_.push_back(seen);
    }
    HttpScript sc = handler_(seen);
    std::string head = "HTTP/1.1 " + std::to_string(sc.status) + " X\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(sc.body.size()) + "\r\n";
    for (const auto& [k, v] : sc.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    boost::asio::write(s, boost::asio::buffer(head), ec);
    const size_t n = sc.cut_after < 0 ? sc.body.size() : std::min<size_t>(sc.cut_after, sc.body.size());
    for (size_t off = 0; off < n && !ec && !stopping_; off += 65536) {
      if (sc.pace.count() > 0) std::this_thread::sleep_for(sc.pace);
      boost::asio::write(s, boost::asio::buffer(sc.body.data() + off, std::min<size_t>(65536, n - off)), ec);
    }
    if constexpr (!std::is_same_v<S, tcp::socket>) {
      if (sc.cut_after < 0) s.shutdown(ec);
    }
    s.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  boost::asio::ssl::context ssl_;
  bool tls_ = false;
  unsigned short port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::vector<std::thread> conns_;
  std::vector<HttpSeen> seen_;
};

}  // namespace rodiravo::testing
