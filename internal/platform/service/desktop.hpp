// The tray's start at logon and in open sessions, and the host side of an
// uninstall: other running copies of the executable, the machine search
// path, the executable's own removal. Windows logic runs over WindowsHost,
// a table of the system calls, so it is tested here with a fake; Linux
// uses an XDG autostart entry and /proc. Used from one thread at a time,
// except EnsureTrayAgent (once per process, any thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::platform::service {

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "Norvale";
inline constexpr const char* kEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr uint32_t kRegSZ = 1, kRegExpandSZ = 2;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kWTSActive = 0;
inline constexpr uint32_t kCreateNoWindow = 0x08000000, kCreateUnicodeEnvironment = 0x00000400;

struct RegValue {
  std::string Data;
  uint32_t Type = kRegSZ;
  bool operator==(const RegValue&) const = default;
};
struct WindowsSession {
  uint32_t ID = 0;
  uint32_t State = kWTSActive;
};
struct WindowsProcessStart {
  Handle Token = 0;
  std::string Application;
  std::string CommandLine;
  uint32_t Flags = 0;
  Handle Environment = 0;
  std::string Desktop;
};
struct WindowsProcessEntry {
  uint32_t PID = 0;
  std::string ExeFile;  // the file name only
};

// The Windows calls of this layer. Missing keys, values and files fail
// with Win32Error code 2 (ERROR_FILE_NOT_FOUND).
struct WindowsHost {
  // Keys under HKEY_LOCAL_MACHINE; write asks for set-value access.
  std::function<base::Result<Handle>(const std::string& key, bool write)> RegOpenKey;
  std::function<base::Result<Handle>(const std::string& key)> RegCreateKey;
  std::function<base::Result<RegValue>(Handle key, const std::string& name)> RegQueryValue;
  std::function<base::Error(Handle key, const std::string& name, const RegValue& v)> RegSetValue;
  std::function<base::Error(Handle key, const std::string& name)> RegDeleteValue;
  std::function<void(Handle key)> RegCloseKey;

  // WTSEnumerateSessions (level 1, freed by the call), WTSQueryUserToken,
  // CreateEnvironmentBlock without our environment, CreateProcessAsUser
  // (process and thread handle).
  std::function<base::Result<std::vector<WindowsSession>>()> EnumerateSessions;
  std::function<base::Result<Handle>(uint32_t session)> QueryUserToken;
  std::function<base::Result<Handle>(Handle token)> CreateEnvironmentBlock;
  std::function<void(Handle env)> DestroyEnvironmentBlock;
  std::function<base::Result<std::pair<Handle, Handle>>(const WindowsProcessStart& s)> CreateProcessAsUser;
  std::function<void(Handle h)> CloseHandle;

  // Toolhelp snapshot; OpenProcess (terminate, limited query, synchronize);
  // QueryFullProcessImageNameW into 260 units (longer: an error).
  std::function<base::Result<std::vector<WindowsProcessEntry>>()> ProcessSnapshot;
  std::function<uint32_t()> CurrentProcessId;
  std::function<base::Result<Handle>(uint32_t pid)> OpenProcess;
  std::function<base::Result<std::string>(Handle proc)> ProcessImagePath;
  std::function<base::Error(Handle proc, uint32_t code)> TerminateProcess;
  std::function<void(Handle proc, uint32_t ms)> WaitForProcess;

  std::function<base::Result<bool>()> IsService;
  std::function<base::Result<std::string>()> Executable;
  std::function<base::Result<std::string>(const std::string& path)> ResolveLinks;
  std::function<std::string(const std::string& name)> Getenv;
  std::function<bool(const std::string& path)> FileExists;
  std::function<base::Error(const std::string& path)> RemoveFile;
  std::function<base::Error(const std::string& path)> MkdirAll;        // 0755
  std::function<base::Error(const std::string& path)> WriteEmptyFile;  // 0644
  std::function<base::Error(const std::string& from, const std::string& to)> Rename;
  // MoveFileExW with no new name and MOVEFILE_DELAY_UNTIL_REBOOT.
  std::function<base::Error(const std::string& path)> DeleteAtReboot;
  std::function<std::string()> TempDir;
  // One try at removing a tree; a missing path is no error.
  std::function<base::Error(const std::string& path)> RemoveAll;
  std::function<base::Result<std::string>(const std::string& path)> ReadFile;
  // GetFullPathNameW.
  std::function<std::string(const std::string& path)> FullPath;
  // Whether anyone but administrators and the system may change what is in
  // the folder path (its ACL).
  std::function<base::Result<bool>(const std::string& path)> UsersCanWrite;
  std::function<void(const std::string& line)> Log;
};

// ---- Windows ---------------------------------------------------------

// The real calls (Windows builds only).
WindowsHost HostWindowsHost();

// "C:\ProgramData" (or ProgramData) + "\Norvale\no-tray".
std::string WindowsNoTrayMarker(const WindowsHost& h);
// The Run value's data: the quoted path, then " tray".
std::string TrayCommand(const std::string& exe);
base::Error SetTrayAutostartWindows(const WindowsHost& h, const std::string& exe, bool on);
base::Error RemoveTrayAutostartWindows(const WindowsHost& h);
// The service-start work: Run value refreshed, trays started in the
// active user sessions; only under the service and without the marker.
void TrayAgentWindows(const WindowsHost& h);
// Ends the other processes whose image is exe (case ignored).
void StopOtherInstancesWindows(const WindowsHost& h, const std::string& exe);
// Drops folder from the machine Path; prints the removal to out.
base::Error RemoveFromMachinePath(const WindowsHost& h, const std::string& folder, std::ostream& out);
// Both paths cleaned lexically, compared ignoring case.
bool SameDirWindows(const std::string& a, const std::string& b);
// Lexical clean-up of a Windows path (either slash, "." and "..").
std::string CleanWindowsPath(const std::string& p);
// Moves exe to "<temp>\rodiravo-removed-<ns>.exe" and has it deleted at reboot.
void ParkExecutable(const WindowsHost& h, const std::string& exe, int64_t nowNanos);

// ---- Linux -----------------------------------------------------------

struct LinuxTrayOptions {
  std::string AutostartDir = "/etc/xdg/autostart";
  std::string NoTrayMarker;  // the data folder's "no-tray"
  // Whether systemd started this process as a service.
  std::function<bool()> IsService;
};
inline constexpr const char* kDesktopEntryName = "rodiravo-tray.desktop";
// The autostart entry that runs "<exe> tray".
std::string DesktopEntry(const std::string& exe);
base::Error SetTrayAutostartLinux(const LinuxTrayOptions& o, const std::string& exe, bool on);
base::Error RemoveTrayAutostartLinux(const LinuxTrayOptions& o);
// Rewrites a missing or stale entry at service start (trays of sessions
// already open are not started: a system service has no standard way into
// a user's desktop session).
void TrayAgentLinux(const LinuxTrayOptions& o, const std::string& exe);

struct StopOptions {
  std::string ProcRoot = "/proc";
  // Limits the search to these pids (tests); empty: every process.
  std::vector<int> Only;
  std::chrono::milliseconds Grace{5000};
  base::Clock* Clock = nullptr;  // nullptr: the system clock
};
// SIGTERM to every other process whose /proc/<pid>/exe is exe, SIGKILL to
// those still there after the grace time. Gives the pids it ended.
std::vector<int> StopOtherInstancesLinux(const std::string& exe, const StopOptions& o = {});

}  // namespace rodiravo::platform::service
