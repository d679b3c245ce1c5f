// One client connection to the bus's native unix socket: the hello, an
// object lookup and a method call, each wait bounded by the caller's
// context. Not shared between threads: every native call opens its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms::ubus {

// The call succeeded and its reply held no data.
extern const base::Error& ErrNoData;  // "ubus: no data"

class NativeConn {
 public:
  // Connects and reads the bus's hello.
  static base::Result<std::unique_ptr<NativeConn>> Open(const base::Context& ctx, const std::string& path);
  ~NativeConn();
  NativeConn(const NativeConn&) = delete;
  NativeConn& operator=(const NativeConn&) = delete;

  // Looks the object up and calls its method. The reply's data messages
  // are merged into one object; ErrNoData when there were none. A non-zero
  // bus status is an error carrying the bus Error (object, method, code).
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view object, std::string_view method,
                                    const nlohmann::json& args);
  void Close();

 private:
  explicit NativeConn(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint16_t seq_ = 0;
};

}  // namespace rodiravo::nusp::platforms::ubus
