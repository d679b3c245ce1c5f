// The system's client of the router's bus (ubus): one method of one object
// called with a JSON argument object, through the bus's native unix socket
// when the URL names this machine, else JSON-RPC over HTTP. A Client is
// read-only after construction and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms::ubus {

// The HTTP sender the client posts JSON-RPC requests with.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual base::Result<base::HttpResponse> Do(const base::Context& ctx, const base::HttpRequest& req) const = 0;
};

// Process-wide sender over the project's HTTP client: no time limit of its
// own (the call's context bounds it), bodies kept up to one byte past the
// reply cap so an oversized reply is seen.
std::shared_ptr<const Doer> DefaultDoer();

// A bus call failure: the bus status or the JSON-RPC error code.
struct Error {
  std::string Object;
  std::string Method;
  int64_t Code = 0;
  std::string Err;  // JSON-RPC error message; empty for a bus status

  std::string String() const;
};
// A base::Error whose text is e.String() and that carries e (base::As<Error>).
base::Error ErrorValue(const Error& e);

struct ClientOptions {
  std::string URL;
  std::string SessionID;
  std::shared_ptr<const Doer> HTTPDoer;  // null: DefaultDoer()
  bool DisableNative = false;
  std::vector<std::string> NativeSocketPaths;  // empty: the bus's usual places
};

extern const std::vector<std::string> kDefaultNativeSocketPaths;
constexpr size_t kMaxHTTPReplyBytes = 4194304;

class Client {
 public:
  explicit Client(ClientOptions opts);  // trims and fills the defaults

  // The reply data as JSON text ("" when the reply carried none). args is
  // a JSON object or null (sent as {}). timeout <= 0: none of its own.
  base::Result<std::string> Call(const base::Context& ctx, const std::string& object, const std::string& method,
                                 const nlohmann::json& args, std::chrono::nanoseconds timeout) const;

  // uci.set with {"config", "section", "values"}.
  base::Error UCISet(const base::Context& ctx, const std::string& package, const std::string& section,
                     const std::map<std::string, std::string>& values, std::chrono::nanoseconds timeout) const;
  // uci.delete with {"config", "section"} and "option" when not blank.
  base::Error UCIDelete(const base::Context& ctx, const std::string& package, const std::string& section,
                        const std::string& option, std::chrono::nanoseconds timeout) const;

  const std::string& URL() const { return url_; }
  const std::vector<std::string>& NativeSocketPaths() const { return nativeSocketPaths_; }

 private:
  struct NativeOutcome;
  NativeOutcome callNative(const base::Context& ctx, const std::string& object, const std::string& method,
                           const nlohmann::json& args, std::chrono::nanoseconds timeout) const;
  base::Result<std::string> callHTTP(const base::Context& ctx, const std::string& object, const std::string& method,
                                     const nlohmann::json& args, const base::Error& nativeErr) const;

  std::string url_;
  std::string sessionID_;  // never put in a log line or an error text
  std::shared_ptr<const Doer> httpDoer_;
  bool disableNative_ = false;
  std::vector<std::string> nativeSocketPaths_;
};

std::shared_ptr<Client> NewClient(ClientOptions opts);

bool isLocalUbusURL(const std::string& url);

// Native calls in flight in the process and callers waiting for room; for tests.
struct NativeSlotsState {
  int InFlight = 0;
  int Waiting = 0;
};
NativeSlotsState nativeSlotsState();
constexpr int kNativeSlots = 4;

}  // namespace rodiravo::nusp::platforms::ubus
