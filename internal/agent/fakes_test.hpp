// Test doubles of the agent's surroundings: a transport that records what
// it sends, a tunnel device manager, an in-memory backend that can block or
// fail, and a controller that speaks to a runtime through its frame handler.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/agent/agent.hpp"
#include "internal/agent/runtime.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_fragment.hpp"

namespace rodiravo::agent::testing {

using namespace std::chrono_literals;

// A key of 32 equal bytes. The same fill in keyB64 and keyHex names the same key, once in the form
// the config takes and once in the form of a peer name.
inline std::string keyB64(uint8_t fill) { return base::Base64Encode(base::Bytes(32, fill)); }
inline std::string keyHex(uint8_t fill) { return base::HexEncode(base::Bytes(32, fill)); }

// Its switches and counters are public, so a test sets a condition directly and reads the effect.
// Of the plain members only sent is guarded by mu.
class fakeTransport : public TunnelDevice {
 public:
  std::atomic<bool> connected{false};
  std::atomic<int> starts{0}, stops{0};
  // An empty Error means success; a test fills one in to make the matching call fail.
  base::Error startErr, localAccessErr;
  std::mutex mu;
  std::vector<base::Bytes> sent;
  NUSPHandler handler;
  std::atomic<bool> running{false};

  bool IsServerConnected() override { return connected; }
  base::Error SendNUSPToServer(std::span<const uint8_t> p) override {
    std::lock_guard l(mu);
    // Recorded before the connection is looked at, so a send that fails as "device not started"
    // shows up in Sent() too.
    sent.emplace_back(p.begin(), p.end());
    return connected ? base::Error{} : base::Error::New("device not started");
  }
  std::vector<base::Bytes> Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  base::Error Start() override {
    // Counts attempts: a start that fails with startErr is included, but leaves running false.
    ++starts;
    if (startErr) return startErr;
    running = true;
    return {};
  }
  base::Error Stop() override {
    // The exchange makes a stop count only if the device was running, so a second Stop in a row
    // leaves stops unchanged.
    if (running.exchange(false)) ++stops;
    return {};
  }
  bool IsRunning() override { return running; }
  base::Error HealthCheck() override { return running ? base::Error{} : base::Error::New("off"); }
  std::string GetPublicKey() override { return keyB64(7); }
  void SetNUSPHandler(NUSPHandler h) override { handler = std::move(h); }
  NUSPGate gate;
  void SetNUSPGate(NUSPGate g) override { gate = std::move(g); }
  base::Result<std::vector<std::string>> EnableLocalAccess() override {
    if (localAccessErr) return base::Unexpected(localAccessErr);
    return std::vector<std::string>{"192.168.1.0/24"};
  }
  base::Error DisableLocalAccess() override { return {}; }
};

// Serves a fixed message; writes change it. Collect can be held at a gate.
class memBackend : public nusp::DataBackend, public nusp::DataAdder {
 public:
  std::mutex mu;
  std::condition_variable cv;
  nusp::Message model;
  bool gated = false;
  bool setGated = false;
  // Raised under mu before a collection can block and lowered once it is let go; AwaitWaiting
  // watches it.
  std::atomic<int> waiting{0};
  base::Error failCollect, failSet;
  std::atomic<int> collects{0}, sets{0}, adds{0};

  // Ignores the paths and returns a copy of the whole model. The gate is polled every 5 ms because
  // the end of a context does not signal cv. A context that ends opens the gate for this call,
  // which then gives its normal result and no context error.
  base::Result<nusp::Message> Collect(const base::Context& ctx, nusp::PathList) override {
    std::unique_lock l(mu);
    ++collects;
    ++waiting;
    cv.notify_all();
    while (gated && !ctx.IsDone()) cv.wait_for(l, 5ms);
    --waiting;
    if (failCollect) return base::Unexpected(failCollect);
    return model;
  }
  base::Error Set(const base::Context&, std::string_view path, const nusp::Value& v) override {
    std::unique_lock l(mu);
    // Counted before the gate and the checks, so held, failed and unsupported writes are included.
    ++sets;
    // Held without regard to the caller's context: a write that hangs.
    while (setGated) cv.wait_for(l, 5ms);
    if (failSet) return failSet;
    // Only this subtree is writable, so a path that a decorator should have kept for itself comes
    // back as an error.
    if (!path.starts_with("Device.DeviceInfo.")) return nusp::ErrPathUnsupported;
    model.Set(path, v);
    return {};
  }
  base::Error Delete(const base::Context&, nusp::PathList) override { return nusp::ErrPathUnsupported; }
  base::Result<std::vector<std::string>> Add(const base::Context&, std::string_view, const nusp::MessagePtr&) override {
    ++adds;
    return base::Unexpected(nusp::ErrPathUnsupported);
  }
  void Put(std::string_view path, std::string_view text) {
    std::lock_guard l(mu);
    model.SetString(path, text);
  }
  void GateSets(bool on) {
    std::lock_guard l(mu);
    setGated = on;
    // Wakes held writers at once, without leaving them to their next 5 ms poll.
    cv.notify_all();
  }
  void Gate(bool on) {
    std::lock_guard l(mu);
    gated = on;
    cv.notify_all();
  }
  // Waits until n collections are held at the gate.
  void AwaitWaiting(int n) {
    // Collect signals cv when it raises waiting. The 10 s bound turns a collection that never
    // comes into a test failure instead of a hang. A failed ASSERT leaves only this helper, and
    // the calling test goes on.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return waiting.load() >= n; }));
  }
};

// Owns a directory for the length of a test. Pass it by reference: a copy would delete the
// directory when it is destroyed, while the first object still uses it.
class tempDir {
 public:
  tempDir() : path_(base::MakeTempDir("rdv-agent-").value()) {}
  ~tempDir() {
    // The overload with an error code reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(base::FsPath(path_), ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline config::Config testConfig() {
  config::Config c;
  c.DeviceID = "dev-1";
  c.PrivateKey = keyB64(1);
  // The same 0xc0 fill as the default peer of the controller class below, so both name one key.
  c.Server.PublicKey = keyB64(0xc0);
  c.Server.Endpoint = "127.0.0.1";
  return c;
}

inline RuntimeOptions testOptions(const tempDir& dir, std::shared_ptr<nusp::DataBackend> backend,
                                  std::shared_ptr<base::Clock> clock = nullptr) {
  RuntimeOptions o;
  o.Backend = std::move(backend);
  o.Clock = std::move(clock);
  const std::string root = dir.Path();
  // Captures the path by value, so the callback does not refer to dir. The directory still has to
  // outlive whatever writes there.
  o.StatePath = [root](const std::string& n) { return root + "/" + n; };
  o.SerialNumber = [] { return base::Result<std::string>(std::string("NORVALE-TEST")); };
  // A request's time limit only bounds a hang here; a sanitizer build on a
  // busy machine can need more than the 5 s a controller gets.
  o.RequestTimeout = std::chrono::seconds(60);
  return o;
}

// The controller's side of the frame handler: requests in, datagrams out.
class controller {
 public:
  explicit controller(std::shared_ptr<uspRuntime> rt, std::string peer = keyHex(0xc0))
      : rt_(std::move(rt)), peer_(std::move(peer)) {}

  // Sends req (with pad zero bytes after it) and returns the datagrams.
  std::vector<base::Bytes> Datagrams(const nusp::USPAgentRequest& req, size_t pad = 0, base::Error* err = nullptr) {
    auto bytes = nusp::EncodeUSPAgentRequest(req);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    base::Bytes payload = *bytes;
    // Zero bytes after the encoded request make the payload larger without changing what was
    // encoded.
    payload.resize(payload.size() + pad, 0);
    std::vector<base::Bytes> out;
    std::mutex mu;
    // Each datagram is copied, because the view is only lent for the call.
    auto e = rt_->handleFrameFromPeer(peer_, payload, [&](base::ByteView d) -> base::Error {
      std::lock_guard l(mu);
      out.emplace_back(d.begin(), d.end());
      return {};
    });
    if (err) *err = e;
    return out;
  }
  // Undoes the answer path: decode each fragment, reassemble, then decode the response. A set that
  // cannot be joined is recorded as a failure and gives an empty response, so the caller's own
  // checks still run.
  static nusp::USPAgentResponse Join(const std::vector<base::Bytes>& datagrams) {
    std::vector<nusp::USPControlFragment> frags;
    for (const auto& d : datagrams) {
      auto f = nusp::DecodeUSPControlFragment(d);
      EXPECT_TRUE(f.IsFragment && !f.Err);
      frags.push_back(f.Fragment);
    }
    auto joined = nusp::ReassembleUSPControlFragments(frags);
    EXPECT_TRUE(joined) << joined.error().Text();
    if (!joined) return {};
    auto dec = nusp::DecodeUSPAgentResponse(*joined);
    EXPECT_FALSE(dec.Err) << dec.Err.Text();
    return dec.Response;
  }
  nusp::USPAgentResponse Call(const nusp::USPAgentRequest& req, size_t pad = 0) { return Join(Datagrams(req, pad)); }

 private:
  std::shared_ptr<uspRuntime> rt_;
  std::string peer_;
};

inline nusp::USPAgentRequest request(nusp::USPAgentMethod m, uint64_t id, std::vector<std::string> paths = {},
                                     uint64_t seq = 0) {
  nusp::USPAgentRequest r;
  r.ID = id;
  r.Method = m;
  r.Paths = std::move(paths);
  // A seq of 0 leaves the metadata key out altogether, which differs from sending the text "0".
  if (seq) r.Metadata[std::string(nusp::kMetaRequestSequence)] = std::to_string(seq);
  return r;
}

}  // namespace rodiravo::agent::testing
