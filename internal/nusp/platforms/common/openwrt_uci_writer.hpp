// Writing one UCI option or list and making it live: the package file
// rewritten in place of the old one (else the bus, else the uci program),
// then the host-name and time-zone side files and the service reload.
// No lock is taken: one package is never changed from two tasks at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/nusp/platforms/common/openwrt_uci.hpp"

namespace rodiravo::nusp::platforms::ubus {
class Client;
}

namespace rodiravo::nusp::platforms {

// One bus call under the router code's call policy (object, method,
// arguments, time-out) -> reply data.
using openWrtUbusCaller = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& object, const std::string& method, const nlohmann::json& args,
    std::chrono::nanoseconds timeout)>;

struct openWrtUCIWriter {
  openWrtUCIReader reader;                           // UCI folder and command runner
  std::shared_ptr<const ubus::Client> ubusClient;    // null: no bus way
  openWrtUbusCaller callUbus;                        // null: ubusClient's Call
  std::chrono::nanoseconds ubusTimeout = std::chrono::seconds(3);
  std::string hostnamePath = "/proc/sys/kernel/hostname";
  std::string etcHostnamePath = "/etc/hostname";
  std::string tzPath = "/etc/TZ";
  std::string zoneInfoDir = "/usr/share/zoneinfo";
  // Init scripts are looked up and run under this root ("" is "/").
  std::string scriptRoot;
  // A Wi-Fi reload is handed here when set (the coalescer); else it runs
  // at once under the caller's context.
  std::function<void()> requestWiFiReload;

  base::Error setUCIOption(const base::Context& ctx, const std::string& package, const std::string& section,
                           const std::string& option, const std::string& value, bool commit,
                           const std::string& reload) const;
  base::Error deleteUCIOption(const base::Context& ctx, const std::string& package, const std::string& section,
                              const std::string& option, bool commit, const std::string& reload) const;
  base::Error writeUCIOptionViaFile(const std::string& package, const std::string& section, const std::string& option,
                                    const std::string& value) const;
  base::Error writeUCIListViaFile(const std::string& package, const std::string& section, const std::string& list,
                                  const std::vector<std::string>& values) const;
  base::Error setUCIOptionViaUbus(const base::Context& ctx, const std::string& package, const std::string& section,
                                  const std::string& option, const std::string& value, bool commit) const;
  base::Error deleteUCIOptionViaUbus(const base::Context& ctx, const std::string& package,
                                     const std::string& section, const std::string& option, bool commit) const;
  base::Error commitUCIViaUbus(const base::Context& ctx, const std::string& package) const;
  void applyUCIChange(const base::Context& ctx, const std::string& package, const std::string& section,
                      const std::string& option, const std::string& value, const std::string& reload) const;
  base::Error writeProcSysHostname(const std::string& name) const;
  base::Error writeEtcTZ(const std::string& zone) const;
  base::Error reloadScript(const base::Context& ctx, const std::string& name) const;
  base::Error reloadWiFiNow(const base::Context& ctx) const;
  base::Error reloadNonWiFiScript(const base::Context& ctx, const std::string& path) const;

 private:
  base::Result<std::string> bus(const base::Context& ctx, const std::string& object, const std::string& method,
                                const nlohmann::json& args) const;
  base::Error run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) const;
  std::string packagePath(const std::string& package) const;
};

// The end of a chain of symbolic links (path itself when it is no link).
std::string linkTarget(const std::string& path);
// Replaces path atomically, keeping an existing file's mode (a 0600
// wireless file stays 0600); a new file gets `mode`. Creates the folder.
// A link stays a link: its target is replaced.
base::Error atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes text and a line feed in place, then reads it back.
base::Error writeAndVerify(const std::string& path, const std::string& text);
// The POSIX rule on the last line of a zone file.
std::pair<std::string, bool> readTrailingTZ(const std::string& path);

}  // namespace rodiravo::nusp::platforms
