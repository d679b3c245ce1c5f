// The service and uninstall commands over a host: the service manager,
// the firewall, the tray's logon start and the uninstall's file and
// process steps. The Linux host drives systemd; the Windows host is built
// from the Windows call tables (tests give fakes of both).
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/command.hpp"
#include "internal/platform/firewall/firewall.hpp"
#include "internal/platform/service/desktop.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::cli {

inline constexpr const char* kServiceName = "rodiravo";
inline constexpr const char* kServiceDisplayName = "Norvale Overlay Networking";
inline constexpr const char* kServiceDescription = "Norvale secure overlay networking agent.";

struct ServiceHost {
  std::function<base::Result<std::unique_ptr<platform::service::Manager>>()> Connect;
  // The running executable, symbolic links resolved.
  std::function<base::Result<std::string>()> Executable;
  // Refuses an executable that users other than administrators can replace.
  std::function<base::Error(const std::string& exe)> CheckExecutable;
  std::function<std::string(const std::string& path)> Absolute;
  // Set for the service (Linux: the state folder install saw, since a
  // system service has no HOME to find it by).
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment;
  std::shared_ptr<platform::firewall::Firewall> Firewall;  // null: none here
  std::function<base::Error(const std::string& exe, bool on)> SetTrayAutostart;
  std::function<base::Error()> RemoveTrayAutostart;
  // Install's last word (Linux: the API's operator group).
  std::function<void(std::ostream& out, std::ostream& err)> AfterInstall;
  std::function<std::string(int lines)> LogTail;

  // Uninstall.
  std::string InstallDir;
  std::string DataDir;
  std::function<void(const std::string& exe)> StopOthers;
  std::function<base::Error(std::ostream& out)> RemoveFromSearchPath;  // null: none here
  std::function<base::Error(const std::string& exe)> RemoveExecutable;
  std::function<bool(const std::string& a, const std::string& b)> SameDir;
  // One try at removing a tree; a missing path is no error.
  std::function<base::Error(const std::string& path)> RemoveAll;
  // Purge. Refuses a data folder that is not the agent's own (checked before
  // anything is removed); null: every data folder is.
  std::function<base::Error(const std::string& dir)> CheckPurgeDir;
  // When set, purge removes only these entries of the data folder, and the
  // folder itself when nothing else is left in it; otherwise the whole folder.
  std::vector<std::string> StateNames;
  std::function<bool(const std::string& dir)> RemoveDirIfEmpty;

  base::Clock* Clock = nullptr;  // nullptr: the system clock
  std::ostream* Out = &std::cout;
  std::ostream* Err = &std::cerr;
};

// The host of this platform.
ServiceHost& serviceHost();

int runServiceCommand(const std::vector<std::string>& args, ServiceHost& h);
int runUninstall(const std::vector<std::string>& args, ServiceHost& h);
inline int runServiceCommand(const std::vector<std::string>& args) { return runServiceCommand(args, serviceHost()); }
inline int runUninstall(const std::vector<std::string>& args) { return runUninstall(args, serviceHost()); }

// "Last lines of <path>:\n  a\n  b", or "No service log at <path>." when
// text could not be read.
std::string serviceLogTailText(const std::string& path, const base::Result<std::string>& text, int lines);
std::string stateName(uint32_t state);
std::string startTypeName(uint32_t type);

// The folder of a path (either slash); a root stays itself.
std::string dirOf(const std::string& path);
base::Error unsafeFolder(const std::string& dir, const std::string& who, const std::string& example);

// The Windows host over the call tables.
ServiceHost windowsServiceHost(platform::service::WindowsAPI api, platform::service::WindowsHost host,
                               std::shared_ptr<platform::firewall::Firewall> fw);

// The Linux host; every folder and program is a setting.
struct LinuxServiceOptions {
  base::CommandRunner Run;  // systemctl, journalctl, groupadd; empty: the host's
  std::string Systemctl = "systemctl";
  std::string Journalctl = "journalctl";
  std::string Groupadd = "groupadd";
  std::string UnitDir = "/etc/systemd/system";
  std::string AutostartDir = "/etc/xdg/autostart";
  std::string InstallDir = "/opt/norvale";
  std::string DataDir;        // empty: the state folder
  std::string GroupFile = "/etc/group";
  std::string PasswdFile = "/etc/passwd";  // home folders, which purge never takes
  std::string OperatorGroup;  // empty: the API's
  std::function<base::Result<std::string>()> Executable;  // empty: /proc/self/exe
  platform::service::StopOptions Stop;
};
ServiceHost linuxServiceHost(LinuxServiceOptions o);

// The tray's registration at service start: once per process.
void EnsureTrayAgent();

}  // namespace rodiravo::cli
