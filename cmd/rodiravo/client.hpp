// The command line's client of the daemon's loopback control API: GET and
// POST with their reply caps, time-outs and error texts, the platform's
// texts for the unreachable daemon and its restart, and the argument
// reordering that lets flags follow positional arguments.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/rodiravo/api.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::cli {

// Texts that name the platform's service tools.
struct PlatformTexts {
  const char* daemonDown;     // the daemon-unreachable error
  const char* restartHint;    // how to restart the daemon
  const char* updatePrivilege;  // "%s is not writable; ..." with the folder
};
const PlatformTexts& WindowsTexts();
const PlatformTexts& LinuxTexts();
// The texts of the platform this program was built for.
const PlatformTexts& Texts();

// The one error of every transport failure.
const base::Error& ErrDaemonUnreachable();

// "http://127.0.0.1:" and the control API's port (an untrusted port file
// is reported on stderr and passed over).
std::string ControlBaseURL();

// How long a connection's server end may wait in its listener's queue
// before the check gives up.
inline constexpr std::chrono::milliseconds kOwnerWait{5000};
// The check of every connection to the daemon, made before anything is
// sent on it: its server end must be held by root or by this user. A
// request whose connection fails it for another user's end makes the
// process say so and exit with status 2.
base::Error CheckControlConnection(const base::HttpConnection& c, std::chrono::milliseconds wait);

inline constexpr size_t kGetCap = 8 << 20;
inline constexpr size_t kPostCap = 1 << 20;

// The reply body of one request decoded into `reply`; no error means a
// reply arrived and decoded, whatever its status.
template <class R>
base::Error daemonGetFrom(const std::string& base, const std::string& path, std::chrono::milliseconds timeout, R& reply);
template <class R>
base::Error daemonPostTo(const std::string& base, const std::string& path, std::chrono::milliseconds timeout, R& reply);

template <class R>
base::Error daemonGet(const std::string& path, std::chrono::milliseconds timeout, R& reply) {
  return daemonGetFrom(ControlBaseURL(), path, timeout, reply);
}
template <class R>
base::Error daemonPost(const std::string& path, std::chrono::milliseconds timeout, R& reply) {
  return daemonPostTo(ControlBaseURL(), path, timeout, reply);
}

// Moves flags before positional arguments ("--" ends the flags; every flag
// but json takes the next argument as its value unless it holds "=").
std::vector<std::string> reorderFlags(const std::vector<std::string>& args);

namespace detail {
// The raw exchange: the decoded JSON body or the request's error.
base::Error exchange(const std::string& method, const std::string& base, const std::string& path,
                     std::chrono::milliseconds timeout, std::function<base::Error(const nlohmann::json&)> decode);
}  // namespace detail

template <class R>
base::Error daemonGetFrom(const std::string& base, const std::string& path, std::chrono::milliseconds timeout, R& reply) {
  return detail::exchange("GET", base, path, timeout, [&](const nlohmann::json& j) { return Decode(j, reply); });
}
template <class R>
base::Error daemonPostTo(const std::string& base, const std::string& path, std::chrono::milliseconds timeout, R& reply) {
  return detail::exchange("POST", base, path, timeout, [&](const nlohmann::json& j) { return Decode(j, reply); });
}

}  // namespace rodiravo::cli
