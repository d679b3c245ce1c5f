// Test-only: a fake console service on loopback, over TLS with a
// certificate authority made for the run (or plain HTTP), serving scripted
// HTTP replies and scripted claim-wait WebSocket sessions. Included by the
// enrolment tests; not part of the library. The server itself is built
// once in fake_console_testlib.cpp: Boost.Beast costs each file that
// includes it a minute of compiling.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

#include "internal/base/test_ca_testing.hpp"

namespace rodiravo::auth::testing {

// A CA and a server certificate for 127.0.0.1, removed with the object.
using TestPKI = base::testing::TestCA;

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
  explicit FakeConsole(const TestPKI* pki);
  ~FakeConsole();
  FakeConsole(const FakeConsole&) = delete;
  FakeConsole& operator=(const FakeConsole&) = delete;

  std::string URL() const;
  std::string URLWithHost(const std::string& host) const;
  void OnHTTP(HttpHandler h);
  void OnWebSocket(WsHandler h);
  // After CONNECT, a TLS server handshake inside the tunnel (a wss target).
  void TLSInTunnel(bool on);
  std::vector<Request> Requests() const;
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rodiravo::auth::testing
