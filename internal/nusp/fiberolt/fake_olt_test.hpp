// Test fixtures that play the OLT: a web API on loopback that records every
// request and answers from a table the test fills, and a scripted
// command-line service on a loopback TCP port.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http_testing.hpp"
#include "internal/base/socket_testing.hpp"
#include "internal/base/sockets.hpp"

namespace rodiravo::nusp::fiberolt::testing {

// Copied field by field while the handler runs, since the httplib request does not outlive the
// call.
struct recorded {
  std::string method, path, body, cookie, contentType;
  httplib::MultipartFormDataMap files;
};

// Tests fill this by position, as in answer{500, "down", {}, {}}, so the order of the fields
// matters.
struct answer {
  int status = 200;
  std::string body = "{}";
  std::vector<std::string> cookies;  // Set-Cookie headers
  std::string location;
};

class fakeOLT {
 public:
  using handler = std::function<answer(const httplib::Request&)>;

  fakeOLT() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      handler fn;
      {
        // The lock covers recording and lookup only. The handler is copied out and runs after
        // unlocking, so it may itself call on or seen without deadlock.
        std::lock_guard l(mu_);
        recorded r{req.method, req.path, req.body, req.get_header_value("Cookie"), req.get_header_value("Content-Type"),
                   req.files};
        seen_.push_back(std::move(r));
        auto it = routes_.find(req.path);
        if (it != routes_.end()) fn = it->second;
      }
      answer a;
      // A route set by the test wins over the built-in login, which is how a test makes
      // /login/Auth refuse. Another path without a route gets 404.
      if (fn) {
        a = fn(req);
      } else if (req.path == "/login/Auth") {
        a.body = R"({"errCode":"success"})";
        a.cookies = {"sid=1; Path=/"};
      } else {
        a.status = 404;
        a.body = "no such form";
      }
      res.status = a.status;
      // headers is a multimap, so two cookies go out as two Set-Cookie lines instead of one
      // replacing the other.
      for (const auto& c : a.cookies) res.headers.emplace("Set-Cookie", c);
      if (!a.location.empty()) res.set_header("Location", a.location);
      res.set_content(a.body, "application/json");
    };
    srv_.Post(R"(.*)", h);
    srv_.Get(R"(.*)", h);
    port_ = base::testing::ServeOnLoopback(srv_, thread_);
  }
  ~fakeOLT() {
    // The server has to stop before the join, which would otherwise wait for a thread that is
    // still serving.
    srv_.stop();
    thread_.join();
  }

  // Setting a path again replaces its handler from the next request on, so one test can change the
  // device's behaviour midway.
  void on(const std::string& path, handler h) {
    std::lock_guard l(mu_);
    routes_[path] = std::move(h);
  }
  void json(const std::string& path, std::string body) {
    on(path, [body](const httplib::Request&) { return answer{200, body, {}, {}}; });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<recorded> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : seen()) out.push_back(r.path);
    return out;
  }
  void clear() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, handler> routes_;
  std::vector<recorded> seen_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// A command-line service on loopback: each connection runs script with a
// reader of lines sent by the client and a writer.
class fakeCLI {
 public:
  struct conn {
    base::PollSocket fd;
    // The Telnet commands the client sent (three bytes each), kept apart.
    std::string telnet{};
    // The next line the client sent (CR LF and Telnet commands removed);
    // false when it closed.
    bool readLine(std::string& line) {
      line.clear();
      char c;
      // One byte per call, so nothing after the line feed is taken from the socket and the next
      // read starts there.
      while (::recv(fd, &c, 1, 0) == 1) {
        // The cast matters where char is signed: the byte would otherwise compare as -1 against
        // 255 and not match.
        if (static_cast<uint8_t>(c) == 0xff) {
          char rest[2];
          if (::recv(fd, rest, 2, MSG_WAITALL) != 2) return false;
          telnet += std::string{c, rest[0], rest[1]};
          continue;
        }
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return true;
        }
        line.push_back(c);
      }
      return false;
    }
    void write(const std::string& s) { ::send(fd, s.data(), static_cast<int>(s.size()), base::kSendNoSignal); }
    // The next byte the client sent, Telnet commands kept apart as above.
    bool readByte(char& b) {
      std::string line;
      char c;
      while (::recv(fd, &c, 1, 0) == 1) {
        if (static_cast<uint8_t>(c) == 0xff) {
          char rest[2];
          if (::recv(fd, rest, 2, MSG_WAITALL) != 2) return false;
          telnet += std::string{c, rest[0], rest[1]};
          continue;
        }
        b = c;
        return true;
      }
      return false;
    }
    // Waits until the client closes.
    void drain() {
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  };
  using script = std::function<void(conn&)>;

  explicit fakeCLI(script s) : script_(std::move(s)) {
    lfd_ = base::testing::ListenLoopbackTCP(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        const base::PollSocket fd = ::accept(lfd_, nullptr, nullptr);
        // A connection accepted once stop_ is set is closed at once, without being counted or
        // given to the script.
        if (fd == base::kNoSocket || stop_) {
          if (fd != base::kNoSocket) base::CloseSocket(fd);
          return;
        }
        ++connections;
        {
          std::lock_guard l(mu_);
          fds_.push_back(fd);
        }
        // workers_ needs no lock: this thread alone appends to it, and the destructor reads it
        // after joining this thread.
        workers_.emplace_back([this, fd] {
          conn c{fd, {}};
          script_(c);
          ::shutdown(fd, base::kShutdownBoth);
        });
      }
    });
  }
  ~fakeCLI() {
    // stop_ is set before the listener is shut down so that the accept thread, once woken, returns
    // instead of serving. After its join no socket or worker can be added; the shutdowns then make
    // scripts blocked in recv return, so the workers can be joined.
    stop_ = true;
    ::shutdown(lfd_, base::kShutdownBoth);
    base::testing::WakeLoopbackAccept(port_);
    thread_.join();
    {
      std::lock_guard l(mu_);
      for (base::PollSocket fd : fds_) ::shutdown(fd, base::kShutdownBoth);
    }
    for (auto& w : workers_) w.join();
    // Closing waits until the workers have ended, because a descriptor closed earlier could be
    // reused by the system while a script still reads from it.
    for (base::PollSocket fd : fds_) base::CloseSocket(fd);
    base::CloseSocket(lfd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> connections{0};

 private:
  script script_;
  base::PollSocket lfd_ = base::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<base::PollSocket> fds_;
};

}  // namespace rodiravo::nusp::fiberolt::testing
