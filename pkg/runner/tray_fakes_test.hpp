// A fake daemon for the tray tests: the control API on loopback with a
// status the test sets and a record of the control POSTs it received.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http_testing.hpp"

namespace rodiravo::pkg::runner {

using namespace std::chrono_literals;

// Handlers run on the server's threads while a test calls the setters and getters from its own, so
// mu_ guards the replies, the records and hold_. A reply is read when its request comes in, so a
// setter shows from the next request on.
class fakeDaemon {
 public:
  fakeDaemon() {
    srv_.Get("/api/status", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lk(mu_);
      ++reads_;
      r.set_content(status_, "application/json");
    });
    srv_.Get("/api/ping", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu_);
      pings_.push_back(q.get_param_value("target"));
      r.set_content(ping_, "application/json");
    });
    srv_.Get("/api/accounts", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lk(mu_);
      r.set_content(accounts_, "application/json");
    });
    srv_.Post(R"(/api/.*)", [this](const httplib::Request& q, httplib::Response& r) {
      {
        std::lock_guard lk(mu_);
        // A POST without this header still gets the ok reply but is not recorded, so it shows up
        // in a test as a missing entry. Recording comes before the wait below, so Posts() already
        // lists a held request.
        if (q.get_header_value("X-Norvale-Control") == "1")
          posts_.push_back(q.path + (q.params.empty() ? "" : "?" + httplib::detail::params_to_query_str(q.params)));
      }
      {
        // Held requests stay in flight while the test clicks again.
        std::unique_lock lk(mu_);
        // The wait gives mu_ up, so status reads and setters go on meanwhile. After 30 s the reply
        // is sent even if nobody released it.
        held_.wait_for(lk, 30s, [&] { return !hold_; });
      }
      r.set_content(R"({"ok":true})", "application/json");
    });
    port_ = base::testing::ServeOnLoopback(srv_, thread_);
  }
  ~fakeDaemon() {
    // Released first, or the join below could wait on a held handler until its 30 s run out.
    Hold(false);
    srv_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    held_.notify_all();
  }
  void SetPing(std::string s) {
    std::lock_guard lk(mu_);
    ping_ = std::move(s);
  }
  // The target of each ping request ("" for all peers).
  std::vector<std::string> Pings() {
    std::lock_guard lk(mu_);
    return pings_;
  }
  void SetAccounts(std::string s) {
    std::lock_guard lk(mu_);
    accounts_ = std::move(s);
  }
  void SetStatus(std::string s) {
    std::lock_guard lk(mu_);
    status_ = std::move(s);
  }
  // Tests use this as a clock: a count grown by 3 means three more polls arrived.
  int StatusReads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  std::vector<std::string> Posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::condition_variable held_;
  bool hold_ = false;
  std::string status_ = "{}";
  std::string ping_ = R"({"results":[]})";
  std::vector<std::string> pings_;
  std::string accounts_ = R"({"ok":true,"accounts":[]})";
  std::vector<std::string> posts_;
  int reads_ = 0;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace rodiravo::pkg::runner
