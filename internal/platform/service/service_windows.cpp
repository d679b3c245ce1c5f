// The service manager on Windows: the call table of ConnectWindows over the
// service control manager's API, and detached starts through CreateProcessW.
#include <windows.h>

#include <tlhelp32.h>

#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::platform::service {

namespace {


// Fills the call table that ConnectWindows works on with real service control manager calls. Each
// entry turns UTF-8 into UTF-16 and back, passes handles through as plain values and reports a
// failure as an error that carries the Win32 code. Settings of varying size are read through
// queryBuffer, and the optional levels through queryConfig2 and setConfig2. The table does not
// track handles: whoever gets one closes it through CloseServiceHandle. IsWindowsService stands
// apart and looks at the parent process.
SC_HANDLE sc(Handle h) { return reinterpret_cast<SC_HANDLE>(h); }
Handle handle(SC_HANDLE h) { return reinterpret_cast<Handle>(h); }

// NULL for an empty text: the calls read it as "none" or "unchanged".
const wchar_t* orNull(const std::wstring& s) { return s.empty() ? nullptr : s.c_str(); }

// A double-NUL-terminated list; empty gives NULL.
std::wstring multiString(const std::vector<std::string>& items) {
  // {"a", "b"} becomes a, NUL, b, NUL, NUL. An empty list stays an empty string, which orNull
  // turns into NULL.
  std::wstring out;
  for (const std::string& s : items) {
    out += base::Utf16(s);
    out += L'\0';
  }
  if (!out.empty()) out += L'\0';
  return out;
}

std::vector<std::string> fromMultiString(const wchar_t* p) {
  std::vector<std::string> out;
  if (p == nullptr) return out;
  // An empty item marks the end of the list. The + 1 below steps over the NUL that ends each item.
  while (*p != L'\0') {
    std::wstring_view item(p);
    out.push_back(base::Utf8(item));
    p += item.size() + 1;
  }
  return out;
}

std::string fromWide(const wchar_t* p) { return p ? base::Utf8(p) : std::string(); }

// Calls the query twice when the first buffer is too small, as the API asks.
template <typename Query>
base::Result<std::vector<BYTE>> queryBuffer(const char* call, Query query) {
  std::vector<BYTE> buf(1024);
  // Starts with 1024 bytes and grows up to three times, so a setting that gets longer between two
  // calls is still read. A need of 3000 gives 3000 bytes; a need that is no larger than the buffer
  // doubles it to 2048.
  for (int tries = 0;; ++tries) {
    DWORD need = 0;
    if (query(buf.data(), static_cast<DWORD>(buf.size()), &need)) return buf;
    const DWORD code = ::GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER || tries > 2) return WindowsCallError(call, code);
    buf.resize(need > buf.size() ? need : buf.size() * 2);
  }
}

base::Result<std::vector<BYTE>> queryConfig2(SC_HANDLE h, DWORD level) {
  return queryBuffer("QueryServiceConfig2W", [&](BYTE* p, DWORD n, DWORD* need) {
    return ::QueryServiceConfig2W(h, level, p, n, need) != 0;
  });
}

base::Error setConfig2(SC_HANDLE h, DWORD level, void* info) {
  if (!::ChangeServiceConfig2W(h, level, info)) return WindowsLastError("ChangeServiceConfig2W");
  return {};
}

base::Error setDescription(SC_HANDLE h, const std::string& text) {
  std::wstring w = base::Utf16(text);
  // The structure wants a writable pointer, and w has to live until the call returns. An empty
  // text is passed as an empty string and not as NULL, which clears the description instead of
  // leaving it.
  SERVICE_DESCRIPTIONW d{w.data()};
  return setConfig2(h, SERVICE_CONFIG_DESCRIPTION, &d);
}

// A manager that does not know a settings level (wine's lacks some) has
// that setting at its default.
bool unknownLevel(const base::Error& err) {
  // Works on the payload that WindowsCallError attaches, so the message text plays no part.
  const Win32Error* w = base::As<Win32Error>(err);
  return w && w->Code == ERROR_INVALID_LEVEL;
}

base::Result<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE h) {
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  if (!::QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need)) {
    return WindowsLastError("QueryServiceStatusEx");
  }
  return st;
}

}  // namespace

base::Error WindowsCallError(const char* call, uint32_t code) {
  // The code travels as a payload beside the text, so callers can tell failures apart without
  // parsing a message.
  return base::Error::WithPayload(base::Sprintf("%s: %s", call, base::WindowsErrorText(code)), Win32Error{code});
}

// Has to be called directly after the failed call, since another API call in between may overwrite
// the last error.
base::Error WindowsLastError(const char* call) { return WindowsCallError(call, ::GetLastError()); }

WindowsAPI HostWindowsAPI() {
  WindowsAPI a;
  a.OpenSCManager = []() -> base::Result<Handle> {
    // The two NULLs mean this machine and its active service database. Full access is requested,
    // which an ordinary user is refused.
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h) return WindowsLastError("OpenSCManagerW");
    return handle(h);
  };
  a.OpenService = [](Handle scm, const std::string& name) -> base::Result<Handle> {
    SC_HANDLE h = ::OpenServiceW(sc(scm), base::Utf16(name).c_str(), SERVICE_ALL_ACCESS);
    if (!h) return WindowsLastError("OpenServiceW");
    return handle(h);
  };
  a.CreateService = [](Handle scm, const std::string& name, const WinServiceConfig& c) -> base::Result<Handle> {
    const std::wstring wname = base::Utf16(name), display = base::Utf16(c.DisplayName),
                       path = base::Utf16(c.BinaryPathName);
    // The NULL account means LocalSystem. Load order group, dependencies and account in c are not
    // passed on here; ChangeServiceConfig is the entry that writes them.
    SC_HANDLE h = ::CreateServiceW(sc(scm), wname.c_str(), display.c_str(), SERVICE_ALL_ACCESS, c.ServiceType,
                                   c.StartType, c.ErrorControl, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h) return WindowsLastError("CreateServiceW");
    if (!c.Description.empty()) {
      // CreateServiceW takes no description, so it is set in a second call. If that fails the
      // caller gets no handle, so it is closed here.
      if (base::Error e = setDescription(h, c.Description)) {
        ::CloseServiceHandle(h);
        return e;
      }
    }
    return handle(h);
  };
  a.QueryServiceConfig = [](Handle svc) -> base::Result<WinServiceConfig> {
    SC_HANDLE h = sc(svc);
    auto buf = queryBuffer("QueryServiceConfigW", [&](BYTE* p, DWORD n, DWORD* need) {
      return ::QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(p), n, need) != 0;
    });
    if (!buf) return buf.error();
    // The text pointers in q point into buf, so they are copied into c while buf is alive.
    const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf->data());
    WinServiceConfig c;
    c.ServiceType = q->dwServiceType;
    c.StartType = q->dwStartType;
    c.ErrorControl = q->dwErrorControl;
    c.BinaryPathName = fromWide(q->lpBinaryPathName);
    c.LoadOrderGroup = fromWide(q->lpLoadOrderGroup);
    c.Dependencies = fromMultiString(q->lpDependencies);
    c.ServiceStartName = fromWide(q->lpServiceStartName);
    c.DisplayName = fromWide(q->lpDisplayName);
    auto desc = queryConfig2(h, SERVICE_CONFIG_DESCRIPTION);
    if (!desc) return desc.error();
    c.Description = fromWide(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(desc->data())->lpDescription);
    // A level that the manager does not know leaves the field of c at its default. Any other error
    // fails the whole read, so an update cannot write back a value that was never read.
    if (auto delayed = queryConfig2(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO)) {
      c.DelayedAutoStart = reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(delayed->data())->fDelayedAutostart;
    } else if (!unknownLevel(delayed.error())) {
      return delayed.error();
    }
    if (auto sid = queryConfig2(h, SERVICE_CONFIG_SERVICE_SID_INFO)) {
      c.SidType = reinterpret_cast<const SERVICE_SID_INFO*>(sid->data())->dwServiceSidType;
    } else if (!unknownLevel(sid.error())) {
      return sid.error();
    }
    return c;
  };
  a.ChangeServiceConfig = [](Handle svc, const WinServiceConfig& c) -> base::Error {
    SC_HANDLE h = sc(svc);
    // The converted texts are kept in named variables because the call below takes pointers into
    // them. An empty group, dependency list or account goes in as NULL, which leaves that setting
    // unchanged.
    const std::wstring path = base::Utf16(c.BinaryPathName), group = base::Utf16(c.LoadOrderGroup),
                       deps = multiString(c.Dependencies), account = base::Utf16(c.ServiceStartName),
                       display = base::Utf16(c.DisplayName);
    // No password: the account's stays as it is.
    if (!::ChangeServiceConfigW(h, c.ServiceType, c.StartType, c.ErrorControl, path.c_str(), orNull(group), nullptr,
                                orNull(deps), orNull(account), nullptr, display.c_str())) {
      return WindowsLastError("ChangeServiceConfigW");
    }
    SERVICE_SID_INFO sid{c.SidType};
    // An unknown level is ignored only if the default was wanted: with SidType 0 nothing is lost,
    // while SidType 1 could not be applied and is reported. Delayed start below follows the same
    // rule. The steps are separate calls, so a late error leaves the earlier ones in effect.
    if (base::Error e = setConfig2(h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid); e && !(unknownLevel(e) && c.SidType == 0)) {
      return e;
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{c.DelayedAutoStart};
    if (base::Error e = setConfig2(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
        e && !(unknownLevel(e) && !c.DelayedAutoStart)) {
      return e;
    }
    return setDescription(h, c.Description);
  };
  a.SetFailureActions = [](Handle svc, uint32_t resetSeconds, const std::vector<WinAction>& actions) -> base::Error {
    std::vector<SC_ACTION> acts;
    for (const WinAction& w : actions) acts.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(w.Type), w.DelayMs});
    // The zeroed structure leaves the reboot message and the command NULL, which means unchanged.
    // lpsaActions borrows from acts, which must live until the call returns.
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = resetSeconds;
    fa.cActions = static_cast<DWORD>(acts.size());
    fa.lpsaActions = acts.data();
    return setConfig2(sc(svc), SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
  };
  a.SetFailureActionsFlag = [](Handle svc, bool onNonCrashFailures) -> base::Error {
    // With the flag set, the failure actions also run when the service stops by itself with an
    // error code, not only when its process dies.
    SERVICE_FAILURE_ACTIONS_FLAG f{onNonCrashFailures};
    return setConfig2(sc(svc), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &f);
  };
  a.QueryServiceStatus = [](Handle svc) -> base::Result<uint32_t> {
    auto st = queryStatus(sc(svc));
    if (!st) return st.error();
    // The raw SERVICE_* state number goes back; translating it is left to the user of the table.
    return st->dwCurrentState;
  };
  a.QueryExitCode = [](Handle svc) -> base::Result<uint32_t> {
    auto st = queryStatus(sc(svc));
    if (!st) return st.error();
    return st->dwWin32ExitCode;
  };
  a.StartService = [](Handle svc) -> base::Error {
    if (!::StartServiceW(sc(svc), 0, nullptr)) return WindowsLastError("StartServiceW");
    return {};
  };
  a.ControlServiceStop = [](Handle svc) -> base::Error {
    SERVICE_STATUS st{};
    // Returns once the service has taken the request, which may be long before it has stopped. st
    // is required by the call, but its content is dropped.
    if (!::ControlService(sc(svc), SERVICE_CONTROL_STOP, &st)) return WindowsLastError("ControlService");
    return {};
  };
  a.DeleteService = [](Handle svc) -> base::Error {
    if (!::DeleteService(sc(svc))) return WindowsLastError("DeleteService");
    return {};
  };
  a.CloseServiceHandle = [](Handle h) { ::CloseServiceHandle(sc(h)); };
  a.CreateProcess = [](const std::vector<std::string>& argv, uint32_t flags) -> base::Result<int> {
    // Held in a variable because CreateProcessW may write into the command line it is given.
    std::wstring line = base::Utf16(WindowsCommandLine(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // Without an application name the program is taken from the first word of the line, so the
    // quoting of a path with blanks decides what runs. FALSE keeps our handles out of the new
    // process.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
      return WindowsLastError("CreateProcessW");
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // Closing the two handles does not end the process; it only gives up our hold on it.
    return static_cast<int>(pi.dwProcessId);
  };
  return a;
}

// The service control manager starts services from services.exe, so the answer is whether our
// parent process has that image name.
base::Result<bool> IsWindowsService() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return WindowsLastError("CreateToolhelp32Snapshot");
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  std::vector<std::pair<DWORD, std::wstring>> images;
  PROCESSENTRY32W e{};
  // Process32FirstW fails if the size is not set beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    // All processes are kept, because the parent may be listed before our own entry tells us its
    // pid.
    images.emplace_back(e.th32ProcessID, e.szExeFile);
  }
  ::CloseHandle(snap);
  bool fromSCM = false;
  for (const auto& [pid, image] : images) {
    // The name is compared without regard to case. If our entry was not found, or the parent has
    // already exited, the result stays false.
    if (pid == parent && parent != 0) fromSCM = ::lstrcmpiW(image.c_str(), L"services.exe") == 0;
  }
  return fromSCM;
}

base::Result<std::unique_ptr<Manager>> Connect() { return ConnectWindows(HostWindowsAPI()); }

// The options have no effect on Windows: the process is always created directly through the call
// table.
base::Result<int> StartDetached(const std::vector<std::string>& argv, const DetachOptions&) {
  if (argv.empty()) return base::Unexpected(base::Error::New("start detached: empty command"));
  return StartDetachedWindows(HostWindowsAPI(), argv);
}

}  // namespace rodiravo::platform::service
