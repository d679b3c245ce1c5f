// A fake bus daemon for tests: listens on a unix socket path, speaks the
// native message format, answers lookups for the objects it was given
// handlers for and invokes them. It records every message clients sent.
// Served on one thread of its own; all methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/nusp/platforms/ubus/wire.hpp"

namespace rodiravo::nusp::platforms::ubus::testing {

struct FakeReply {
  enum Mode {
    kNormal,         // data messages, then the status
    kSilent,         // never answers (the connection stays open)
    kCloseMidReply,  // half of the first data message, then closes
    kRaw,            // `raw` as sent, then closes
  };
  Mode mode = kNormal;
  int32_t status = 0;
  std::vector<nlohmann::json> data;  // one data message each
  std::vector<uint8_t> raw;
};

using FakeHandler = std::function<FakeReply(const nlohmann::json& args)>;

struct FakeInvocation {
  std::string object;
  std::string method;
  nlohmann::json args;
};

class FakeBus {
 public:
  explicit FakeBus(std::string socketPath);
  ~FakeBus();
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  const std::string& Path() const { return path_; }
  // Registers object (on first use) and its method.
  void Handle(const std::string& object, const std::string& method, FakeHandler h);
  // A method answering with fixed data (empty: no data) and status 0.
  void Reply(const std::string& object, const std::string& method, std::vector<nlohmann::json> data = {});

  std::vector<WireMessage> Received() const;
  std::vector<FakeInvocation> Calls() const;
  int Accepted() const;
  int Open() const;  // connections not yet closed by either side
  // Waits until pred(Accepted(), Open()) holds or `limit` passes.
  bool WaitFor(const std::function<bool(int accepted, int open)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Conn;
  void serve();
  bool handleMessage(Conn& c, const WireMessage& m);
  void closeConn(size_t i);

  std::string path_;
  int listenFD_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, uint32_t> objects_;
  std::map<std::pair<uint32_t, std::string>, FakeHandler> methods_;
  std::vector<WireMessage> received_;
  std::vector<FakeInvocation> calls_;
  int accepted_ = 0;
  int open_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;  // serve thread only
  std::jthread thread_;
};

}  // namespace rodiravo::nusp::platforms::ubus::testing
