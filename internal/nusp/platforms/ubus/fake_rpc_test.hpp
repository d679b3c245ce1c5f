// The bus client tests' helpers: a folder per test and a JSON-RPC endpoint
// on loopback.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/http_testing.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms::ubus::testing {

inline constexpr const char* kSession = "c0ffee0000secret0000session00042";

struct TempDir {
  std::string path = base::MakeTempDir("ubus-test-").value();
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(base::FsPath(path), ec);
  }
};

// A JSON-RPC endpoint on loopback whose answer the test sets.
struct FakeRPC {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::string lastBody, lastType;
  int status = 200;
  std::string reply = R"({"jsonrpc":"2.0","id":1,"result":[0]})";

  FakeRPC() {
    srv.Post("/ubus", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      std::lock_guard g(mu);
      lastBody = req.body;
      lastType = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(reply, "application/json");
    });
    srv.set_keep_alive_max_count(1);  // each request on its own connection: stop() waits for none
    port = base::testing::ServeOnLoopback(srv, thread);
  }
  ~FakeRPC() {
    srv.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/ubus"; }
  void answer(int st, std::string body) {
    std::lock_guard g(mu);
    status = st;
    reply = std::move(body);
  }
  std::string body() {
    std::lock_guard g(mu);
    return lastBody;
  }
};

inline std::string errText(const base::Result<std::string>& r) { return r ? std::string("(ok) ") + *r : r.error().Text(); }

}  // namespace rodiravo::nusp::platforms::ubus::testing
