// The ONU object Device.NUSP_ONU.: its collectors (PON driver and optical
// PHY files, the ONU's web pages, the local network state) and its
// settings and commands. Everything the ONU touches on the host goes
// through a Host: one file-system root for the fixed paths, one program
// runner with a fixed search path, one daemon starter. Calls come one at
// a time (the agent's action queue); collectors share nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/transport.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::fiberonu {

struct Host {
  // Prefix of every fixed path ("" is the real root); reported texts keep
  // the unprefixed paths.
  std::string root;
  // Where programs are looked up, never the inherited PATH.
  std::vector<std::string> searchPath{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  // Runs a resolved program (stdout and stderr apart unless merged).
  base::CommandRunner runner;
  // Starts a daemon that outlives the call: no descriptor beyond 0-2 is
  // inherited and its direct child is reaped.
  std::function<base::Error(const std::string& path, const std::vector<std::string>& args)> startDaemon;
  // The folder of backups and restores; empty: the system temporary
  // folder, looked up when used.
  std::string tempDir;
  // Wall-clock now.
  std::function<std::chrono::system_clock::time_point()> now;
  // Pauses between a kill and a restart.
  std::function<void(std::chrono::milliseconds)> pause;

  // A path under root.
  std::string path(std::string_view fixed) const;
  // The program's full path on the search path, or an error.
  base::Result<std::string> lookPath(const std::string& program) const;
  // Looks the program up and runs it; stdout only unless merged.
  base::Result<base::CommandOutput> run(const base::Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args, bool merge = false) const;
  // Whole file text; unreadable and empty read alike as "".
  std::string readText(std::string_view fixed) const;
};

// The process's host: the real root, the system runner and starter.
Host& DefaultHost();

// Starts path with args detached (double fork), no descriptors past 2.
base::Error StartDetached(const std::string& path, const std::vector<std::string>& args);

// Directory in which Upgrade() finds its staged image; empty: the system
// temporary folder, looked up when used. Read and changed under stagingDirMu.
extern std::string stagingDir;
extern std::mutex stagingDirMu;
std::string StagingDir();
void SetStagingDir(std::string dir);

// The system temporary folder (TMPDIR, else /tmp); an error, never an
// exception, when it names no folder.
base::Result<std::string> systemTempDir();

// ---- collectors ----
void CollectONU(const base::Context& ctx, std::string_view phyDir, std::string_view xponDir, std::string_view cgiURL,
                bool enabled, Message& m);
void CollectONU(const Host& h, const base::Context& ctx, std::string_view phyDir, std::string_view xponDir,
                std::string_view cgiURL, bool enabled, Message& m);
void CollectNetwork(const Host& h, const base::Context& ctx, std::string_view phyDir, std::string_view xponDir,
                    std::string_view cgiURL, Message& m);

using SysinfoMap = std::vector<std::pair<std::string, std::string>>;
SysinfoMap parseSysinfo(std::string_view text);
std::optional<SysinfoMap> fetchSysinfo(const base::Context& ctx, std::string_view baseURL);
void applySysinfo(Message& m, const SysinfoMap& info);
void applyPonInfo(Message& m, std::string_view text);
void applyPonData(Message& m, std::string_view text);
std::string parseMode(std::string_view text);
std::string parsePhyStatus(std::string_view text);
std::optional<double> firstFloat(std::string_view text);
std::optional<double> parseDDMIValue(std::string_view text, std::string_view label);
// A key's value in a PON driver file; hexAlways: "ponInfo" reads base 16.
std::optional<uint64_t> ponValue(std::string_view text, std::string_view key, bool hexAlways);
void applySDKState(Message& m);

std::string hexToIP(std::string_view s);

struct stationInfo {
  std::string mac, signal, rxRate, txRate;
  uint64_t rxBytes = 0, txBytes = 0;
  std::string connected, inactive;
};
std::vector<stationInfo> parseStationDump(std::string_view text);
struct kv {
  std::string key, value;
  bool ok = false;
};
kv splitKV(std::string_view s);
std::vector<std::string> wlanInterfaces(const Host& h);

struct wanEntry {
  std::string name;
  bool active = false;
  std::string vlanMode, vlanID, priority, wanMode, linkMode, serviceList, ipAddress, status, encap;
};
std::vector<wanEntry> parseIfconfig(std::string_view out);
void parseWANProc(std::string_view text, std::vector<wanEntry>& entries);

// ---- settings and commands ----
using EnableStore = std::function<base::Error(bool)>;
base::Error SetONUParam(std::string_view phyDir, std::string_view xponDir, std::string_view cgiURL,
                        std::string_view path, const EnableStore& store, const Value& v);
base::Error SetONUParam(const Host& h, std::string_view phyDir, std::string_view xponDir, std::string_view cgiURL,
                        std::string_view path, const EnableStore& store, const Value& v);
base::Error ONUOperate(const base::Context& ctx, std::string_view phyDir, std::string_view xponDir,
                       std::string_view cgiURL, const MessagePtr& m, std::string_view command);
base::Error ONUOperate(const Host& h, const base::Context& ctx, std::string_view phyDir, std::string_view xponDir,
                       std::string_view cgiURL, const MessagePtr& m, std::string_view command);
// ONUOperate with the staging directory of this call (nothing global changes).
base::Error ONUOperateWithDir(const Host& h, const base::Context& ctx, std::string_view phyDir, std::string_view xponDir,
                              std::string_view cgiURL, const MessagePtr& m, std::string_view command,
                              const std::string& staging);
base::Error SetONUNetworkParam(const Host& h, const base::Context& ctx, std::string_view cgiURL, std::string_view path,
                               const Value& v);
base::Error ONUNetworkOperate(const Host& h, const base::Context& ctx, std::string_view cgiURL, const MessagePtr& m,
                              std::string_view command);

// Posts a form to /cgi-bin/<page> of the ONU's web server; any answer is done.
base::Error postCGIForm(const base::Context& ctx, std::string_view cgiURL,
                        std::vector<std::pair<std::string, std::string>> fields, std::string_view page);
// The text of the first input whose path ends with name (or name + ".").
std::string OperateInputString(const MessagePtr& m, std::string_view name);

// The name of the n-th interface line of /proc/net/dev, or "".
std::string resolveIfaceByIndex(const Host& h, uint64_t n);

}  // namespace rodiravo::nusp::fiberonu
