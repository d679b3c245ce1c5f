// The host's NTP client: which of chrony, systemd-timesyncd, ntpd and
// busybox ntpd runs or is installed, with its servers, and the files the
// server changes write. ntpEnv is thread-safe: its process scan is cached
// for 30 s under its own lock; every other read goes to the files afresh.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {

struct ntpProcess {
  int pid = 0;
  std::string kind;
  std::vector<std::string> args;
};

inline constexpr std::string_view kNTPBlockBegin = "# BEGIN rodiravo NTP servers";
inline constexpr std::string_view kNTPBlockEnd = "# END rodiravo NTP servers";
inline constexpr std::string_view kNTPDisabledPrefix = "#rodiravo-disabled: ";
inline constexpr std::string_view kNTPManagedLine = "# Managed by rodiravo (NTP control from the console)";
inline constexpr std::string_view kChronySourcesFile = "norvale.sources";

class ntpEnv {
 public:
  explicit ntpEnv(base::Clock* clock = &base::SystemClock());
  ntpEnv(const ntpEnv&) = delete;
  ntpEnv& operator=(const ntpEnv&) = delete;

  // Paths, fixed before first use.
  std::string procDir = "/proc";
  std::string timesyncdConf = "/etc/systemd/timesyncd.conf";
  std::string timesyncdDropIn = "/etc/systemd/timesyncd.conf.d/90-norvale-ntp.conf";
  std::vector<std::string> timesyncdUnits = {"/lib/systemd/system/systemd-timesyncd.service",
                                             "/usr/lib/systemd/system/systemd-timesyncd.service",
                                             "/etc/systemd/system/systemd-timesyncd.service"};
  std::vector<std::string> chronyConfs = {"/etc/chrony/chrony.conf", "/etc/chrony.conf"};
  std::string ntpConf = "/etc/ntp.conf";
  // Debian's ntpsec reads its own file (the reference layout reads ntpConf).
  std::string ntpsecConf = "/etc/ntpsec/ntp.conf";
  // Where unit files live; a regular file there is a service's real name,
  // a link an alias.
  std::vector<std::string> unitDirs = {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"};
  std::string initDir = "/etc/init.d";
  std::string systemdRunDir = "/run/systemd/system";
  std::function<base::Result<std::string>(const std::string&)> lookPath;

  void invalidate();
  std::vector<ntpProcess> processes();
  std::string chronyConf() const;
  // The file a client reads: the one the command line of its process pid
  // names (a system account's, a root-owned plain file), else its layout's.
  std::string configFile(const std::string& client, const std::vector<std::string>& args, int pid) const;
  // ntpServiceNames with the names that have a unit file of their own first.
  std::vector<std::string> serviceNames(const std::string& client) const;
  bool timesyncdInstalled() const;
  bool hasSystemd() const;
  ntpClientRecord detect();
  // conf: the file the client reads, when known.
  std::vector<std::string> readServers(const std::string& name, const std::vector<std::string>& args,
                                       const std::string& conf = "") const;
  std::vector<std::string> readTimesyncdServers() const;
  // Whether pid, read again now, is still a process of that client: the
  // cached scan may be old and the pid reused.
  bool stillRuns(int pid, const std::string& kind) const;

 private:
  base::Clock* clock_;
  std::mutex mu_;
  base::Clock::SteadyTime scannedAt_{};
  bool scanned_ = false;
  std::vector<ntpProcess> procs_;
};

std::vector<ntpProcess> scanNTPProcesses(const std::string& dir);
std::vector<std::string> busyboxNTPPeers(const std::vector<std::string>& args);
bool isBusyboxNTPdArgs(const std::vector<std::string>& args);
std::vector<std::string> parseNTPConfServers(std::string_view text);
std::vector<std::string> chronySourceDirs(std::string_view text);
std::string rewriteNTPConfServers(std::string_view text, const std::vector<std::string>& servers, bool withBlock);
// (changed, error): nothing is written when the file already holds content.
base::Result<bool> writeFileIfChanged(const std::string& path, const std::string& content);
base::Result<bool> removeFileIfExists(const std::string& path);
// The service names of a client, tried in order as units and init scripts.
std::vector<std::string> ntpServiceNames(const std::string& client);
// Whether a file a process's command line names is taken: the process (pid
// under procDir) runs as a system account and the file is root's own plain
// file (host_ntp_<platform>.cpp).
bool systemProcessFile(const std::string& procDir, int pid, const std::string& path);

}  // namespace rodiravo::nusp::platforms
