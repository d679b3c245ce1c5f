// Test helpers for the local control API: a fake agent behind the API, a
// fake exit-node controller, a private network namespace for the test
// thread and a raw HTTP client.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/api_server.hpp"
#include "internal/base/sockets.hpp"

namespace rodiravo::agent::apitest {

using nlohmann::ordered_json;

// Records each command as one line of text in calls and answers from fields the test presets. The
// overrides all take mu, so a test that changes status, err or use while a server is running must
// hold mu too.
class fakeExit : public ExitController {
 public:
  std::mutex mu;
  controlapi::ExitNodeStatus status = noExitNodeStatus();
  std::vector<std::string> calls;
  base::Error err;
  std::optional<ExitUseResult> use;

  controlapi::ExitNodeStatus ExitStatus() override {
    std::lock_guard l(mu);
    return status;
  }
  // The call is recorded even when err is set, but status.offering changes only on success, so a
  // test can tell a refused call from an applied one.
  base::Error SetExitOffer(bool on) override {
    std::lock_guard l(mu);
    calls.push_back(on ? "offer on" : "offer off");
    if (!err) status.offering = on;
    return err;
  }
  base::Result<std::optional<ExitUseResult>> UseExitNode(const std::string& target,
                                                         std::chrono::nanoseconds wait) override {
    std::lock_guard l(mu);
    // The wait is logged in whole milliseconds, cut rather than rounded: target "a" with 1.5 s
    // gives "use a 1500". A preset err wins over use, and an unset use comes back as a successful
    // but empty result.
    calls.push_back("use " + target + " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    if (err) return base::Unexpected(err);
    return use;
  }
  base::Error ClearExitNode() override {
    std::lock_guard l(mu);
    calls.push_back("clear");
    return err;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
};

class fakeBackend : public APIBackend {
 public:
  std::mutex mu;
  config::Config cfg;
  bool running = true;
  // Atomic because Connect and Disconnect write it without holding mu while the getters read it.
  std::atomic<bool> dev{false};
  std::optional<std::vector<device::PeerInfo>> peers;
  base::Error connectErr, localErr;
  std::vector<std::string> calls;
  std::shared_ptr<fakeExit> exit = std::make_shared<fakeExit>();

  config::Config ConfigSnapshot() override {
    std::lock_guard l(mu);
    return cfg;
  }
  bool IsRunning() override { return running; }
  bool DeviceRunning() override { return dev; }
  std::string PublicKey() override { return "cHVi"; }
  base::Result<std::pair<uint64_t, uint64_t>> TransferStats() override {
    if (!dev) return base::Unexpected(base::Error::New("device not started"));
    return std::pair<uint64_t, uint64_t>{1000, 2000};
  }
  std::optional<std::vector<device::PeerInfo>> Peers() override {
    std::lock_guard l(mu);
    // A stopped device and an unset list look the same to the caller: both give an empty optional.
    return dev ? peers : std::nullopt;
  }
  std::optional<device::HubLinkStatus> hubLink;
  std::optional<device::HubLinkStatus> HubLink() override {
    std::lock_guard l(mu);
    return dev ? hubLink : std::nullopt;
  }
  base::Error Connect() override {
    record("connect");
    // The attempt is already recorded at this point; a preset error leaves dev as it was.
    if (connectErr) return connectErr;
    dev = true;
    return {};
  }
  base::Error Disconnect() override {
    record("disconnect");
    dev = false;
    return {};
  }
  base::Error SetLocalAccess(bool on) override {
    record(on ? "local on" : "local off");
    return localErr;
  }
  std::shared_ptr<ExitController> Exit() override { return exit; }
  std::optional<RequestCounts> requests;
  std::optional<RequestCounts> NUSPRequests() override {
    std::lock_guard l(mu);
    return requests;
  }
  // Takes mu itself. The mutex is not recursive, so a caller that already holds it would deadlock.
  void record(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
};

// A connected loopback socket; kNoSocket on failure. mapped: an IPv6
// socket to ::ffff:127.0.0.1, which reaches the IPv4 listener too.
inline base::PollSocket dialLoopback(int port, bool mapped = false) {
  if (base::StartSockets()) return base::kNoSocket;
  const base::PollSocket fd = base::OpenSocket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd == base::kNoSocket) return fd;
  if (mapped) {
    // Winsock's IPv6 sockets are IPv6-only unless told otherwise.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  // Large enough and aligned for both address families, so one connect call serves either; len
  // carries the size of the one filled in.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (mapped) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    // The storage starts zeroed, so bytes 0 to 9 and 13 to 14 stay 0 and these four assignments
    // complete ::ffff:127.0.0.1.
    s6->sin6_addr.s6_addr[10] = 0xff;
    s6->sin6_addr.s6_addr[11] = 0xff;
    s6->sin6_addr.s6_addr[12] = 127;
    s6->sin6_addr.s6_addr[15] = 1;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *s4;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    base::CloseSocket(fd);
    return base::kNoSocket;
  }
  return fd;
}

// Reads until the peer closes (or 10 s pass without a byte).
inline std::string readAll(base::PollSocket fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    // The 10 s limit applies to each wait, not to the whole reply. A timeout or an error ends the
    // loop just as a close does, so the text returned may be partial.
    if (base::PollSockets(&p, 1, 10000) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct rawReply {
  int status = 0;
  std::string head;
  std::string body;
};

inline rawReply parseRaw(const std::string& raw) {
  rawReply r;
  size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long with the code at offset 9, so anything shorter holds no
  // status. Without the blank line after the headers the status stays 0 as well.
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  r.head = raw.substr(0, end);
  // Four bytes are skipped for the blank line; the body is kept as received, with no chunked
  // decoding.
  r.body = raw.substr(end + 4);
  return r;
}

// One request on its own connection ("Connection: close" added).
inline rawReply httpDo(int port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {}, bool host = true, bool mapped = false) {
  const base::PollSocket fd = dialLoopback(port, mapped);
  // A failed connection gives status 0, the same as an unparsable reply.
  if (fd == base::kNoSocket) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  // Tests pass host as false to send a request without a Host header. The extra headers are given
  // without their line ending.
  if (host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // readAll stops when the peer closes, so on a connection kept open the call would last until the
  // 10 s wait runs out.
  req += "Connection: close\r\n\r\n";
  (void)::send(fd, req.data(), static_cast<int>(req.size()), base::kSendNoSignal);
  std::string raw = readAll(fd);
  base::CloseSocket(fd);
  return parseRaw(raw);
}

}  // namespace rodiravo::agent::apitest
