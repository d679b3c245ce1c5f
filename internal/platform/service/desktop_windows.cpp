// The desktop call table on Windows: the registry under HKEY_LOCAL_MACHINE,
// terminal-services sessions and user tokens, the process list, and the
// file steps of an uninstall.
#include <windows.h>

#include <aclapi.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/env.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/platform/service/desktop.hpp"

namespace rodiravo::platform::service {

namespace {


// Handle is an integer as wide as a pointer, so these three casts lose nothing either way. They do
// not change ownership: the holder still has to release the value with the call that fits its
// kind.
HKEY hkey(Handle h) { return reinterpret_cast<HKEY>(h); }
HANDLE hnd(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle handle(void* h) { return reinterpret_cast<Handle>(h); }

// Text values are stored as UTF-16 with their NUL; other types keep their bytes.
bool textType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// Reads a value of unknown length by growing the buffer until it fits. Another process may
// lengthen the value between two calls, hence a loop and not a single retry.
base::Result<RegValue> queryValue(HKEY key, const std::wstring& name) {
  std::vector<BYTE> buf(512);
  for (;;) {
    DWORD type = 0, size = static_cast<DWORD>(buf.size());
    LSTATUS rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, buf.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // After ERROR_MORE_DATA size holds the bytes needed: a value of 1400 bytes gets a buffer of
      // 1402 on the next turn.
      buf.resize(size + sizeof(wchar_t));
      continue;
    }
    if (rc != ERROR_SUCCESS) return WindowsCallError("RegQueryValueExW", static_cast<DWORD>(rc));
    // The buffer is usually larger than the value, so only the first size bytes belong to it.
    if (!textType(type)) return RegValue{std::string(buf.begin(), buf.begin() + size), type};
    // The registry does not guarantee a closing NUL, so the length comes from size and not from a
    // search. "abc" stored with its NUL is 8 bytes, thus 4 units, and the loop below cuts it to 3;
    // stored without one it is 6 bytes and stays whole.
    std::wstring_view w(reinterpret_cast<const wchar_t*>(buf.data()), size / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    return RegValue{base::Utf8(w), type};
  }
}

// SIDs that may change a trusted folder: the system, administrators,
// TrustedInstaller; a folder's owner may always rewrite its ACL.
bool trustedSid(PSID sid) {
  static const WELL_KNOWN_SID_TYPE kinds[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid};
  for (WELL_KNOWN_SID_TYPE k : kinds) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    // In and out parameter: the call replaces it with the SID's real length, so it must be set to
    // the full buffer size again for each kind.
    DWORD n = sizeof buf;
    if (::CreateWellKnownSid(k, nullptr, buf, &n) && ::EqualSid(sid, buf)) return true;
  }
  // NT SERVICE\TrustedInstaller: S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID ti = nullptr;
  // The 6 counts the numbers that follow: 80 and the five of the service's SID. If the allocation
  // fails the SID counts as not listed, which makes usersCanWrite answer true rather than false.
  if (!::AllocateAndInitializeSid(&nt, 6, 80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464, 0, 0, &ti)) {
    return false;
  }
  const bool same = ::EqualSid(sid, ti);
  ::FreeSid(ti);
  return same;
}

// True when an account outside trustedSid's list owns the path or is granted a right to change it.
// An error means that the question stayed open, so callers must not read it as false.
base::Result<bool> usersCanWrite(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = base::Utf16(path);
  DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return WindowsCallError("GetNamedSecurityInfoW", rc);
  // owner, dacl and the SIDs inside its entries point into this one block, so it has to live until
  // the function returns; the destructor frees it on each way out.
  struct freer {
    PSECURITY_DESCRIPTOR p;
    ~freer() { ::LocalFree(p); }
  } free{sd};
  if (dacl == nullptr) return true;  // no DACL: everyone has every right
  // The owner is checked before the entries because it can grant itself rights that the list does
  // not show.
  if (owner != nullptr && !trustedSid(owner)) return true;
  // Besides writing data this covers indirect ways: deleting or replacing children, changing the
  // ACL and taking ownership. The generic bits are listed too, since an entry may carry them
  // unmapped.
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                 FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return WindowsLastError("GetAce");
    const auto* head = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries apply to children and not to this object. Deny entries are passed over,
    // so a grant counts even where a deny would override it.
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inside the entry itself, beginning at SidStart; the cast only drops const
    // for the API.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // An entry that gives ordinary users read and execute shares no bit with kWrite and is passed
    // over; one that adds FILE_APPEND_DATA alone already gives true.
    if ((allowed->Mask & kWrite) && !trustedSid(sid)) return true;
  }
  return false;
}

}  // namespace

WindowsHost HostWindowsHost() {
  WindowsHost h;
  h.RegOpenKey = [](const std::string& key, bool write) -> base::Result<Handle> {
    HKEY k = nullptr;
    // Reading asks for no more than query rights, so it also works for callers that may not change
    // the machine's keys. Setting and deleting values both need KEY_SET_VALUE, hence write = true.
    const REGSAM access = write ? KEY_QUERY_VALUE | KEY_SET_VALUE : KEY_QUERY_VALUE;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::Utf16(key).c_str(), 0, access, &k);
    if (rc != ERROR_SUCCESS) return WindowsCallError("RegOpenKeyExW", static_cast<DWORD>(rc));
    return handle(k);
  };
  h.RegCreateKey = [](const std::string& key) -> base::Result<Handle> {
    HKEY k = nullptr;
    // Opens the key if it exists already, and creates missing parents on the way; existing values
    // stay.
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::Utf16(key).c_str(), 0, nullptr, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return WindowsCallError("RegCreateKeyExW", static_cast<DWORD>(rc));
    return handle(k);
  };
  h.RegQueryValue = [](Handle key, const std::string& name) { return queryValue(hkey(key), base::Utf16(name)); };
  h.RegSetValue = [](Handle key, const std::string& name, const RegValue& v) -> base::Error {
    // Declared outside the if because data points into it until RegSetValueExW has returned.
    std::wstring text;
    const BYTE* data = reinterpret_cast<const BYTE*>(v.Data.data());
    size_t size = v.Data.size();
    if (textType(v.Type)) {
      text = base::Utf16(v.Data);
      data = reinterpret_cast<const BYTE*>(text.c_str());
      // The size is in bytes and includes the NUL: "ab" is stored as 6 bytes. queryValue strips
      // that NUL again, so text survives a round trip.
      size = (text.size() + 1) * sizeof(wchar_t);
    }
    LSTATUS rc = ::RegSetValueExW(hkey(key), base::Utf16(name).c_str(), 0, v.Type, data, static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS) return WindowsCallError("RegSetValueExW", static_cast<DWORD>(rc));
    return {};
  };
  h.RegDeleteValue = [](Handle key, const std::string& name) -> base::Error {
    LSTATUS rc = ::RegDeleteValueW(hkey(key), base::Utf16(name).c_str());
    if (rc != ERROR_SUCCESS) return WindowsCallError("RegDeleteValueW", static_cast<DWORD>(rc));
    return {};
  };
  h.RegCloseKey = [](Handle key) { ::RegCloseKey(hkey(key)); };

  h.EnumerateSessions = []() -> base::Result<std::vector<WindowsSession>> {
    WTS_SESSION_INFOW* list = nullptr;
    DWORD n = 0;
    if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &n)) return WindowsLastError("WTSEnumerateSessionsW");
    std::vector<WindowsSession> out;
    // The entries are copied out because the list belongs to the terminal-services library and is
    // freed right after.
    for (DWORD i = 0; i < n; ++i) out.push_back({list[i].SessionId, static_cast<uint32_t>(list[i].State)});
    ::WTSFreeMemory(list);
    return out;
  };
  h.QueryUserToken = [](uint32_t session) -> base::Result<Handle> {
    HANDLE token = nullptr;
    // Works only for a caller running as the local system account, and fails for a session that
    // nobody is logged on to.
    if (!::WTSQueryUserToken(session, &token)) return WindowsLastError("WTSQueryUserToken");
    return handle(token);
  };
  h.CreateEnvironmentBlock = [](Handle token) -> base::Result<Handle> {
    void* env = nullptr;
    // FALSE keeps this process's own variables out of the user's block. The block is UTF-16, so
    // the start needs the Unicode environment flag among its creation flags.
    if (!::CreateEnvironmentBlock(&env, hnd(token), FALSE)) return WindowsLastError("CreateEnvironmentBlock");
    return handle(env);
  };
  h.DestroyEnvironmentBlock = [](Handle env) { ::DestroyEnvironmentBlock(hnd(env)); };
  h.CreateProcessAsUser = [](const WindowsProcessStart& s) -> base::Result<std::pair<Handle, Handle>> {
    // These are named copies because CreateProcessAsUserW takes the command line and desktop as
    // writable buffers, and may modify the former in place.
    std::wstring app = base::Utf16(s.Application), line = base::Utf16(s.CommandLine), desktop = base::Utf16(s.Desktop);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessAsUserW(hnd(s.Token), app.c_str(), line.data(), nullptr, nullptr, FALSE, s.Flags,
                                hnd(s.Environment), nullptr, &si, &pi)) {
      return WindowsLastError("CreateProcessAsUserW");
    }
    // Both handles pass to the caller, who has to close the thread's as well as the process's;
    // closing them does not end the process.
    return std::pair<Handle, Handle>{handle(pi.hProcess), handle(pi.hThread)};
  };
  h.CloseHandle = [](Handle x) { ::CloseHandle(hnd(x)); };

  h.ProcessSnapshot = []() -> base::Result<std::vector<WindowsProcessEntry>> {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // This call reports failure with INVALID_HANDLE_VALUE and not with null, unlike OpenProcess
    // below.
    if (snap == INVALID_HANDLE_VALUE) return WindowsLastError("CreateToolhelp32Snapshot");
    std::vector<WindowsProcessEntry> out;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the structure's size is filled in first.
    e.dwSize = sizeof e;
    for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
      out.push_back({e.th32ProcessID, base::Utf8(e.szExeFile)});
    }
    ::CloseHandle(snap);
    return out;
  };
  h.CurrentProcessId = [] { return static_cast<uint32_t>(::GetCurrentProcessId()); };
  h.OpenProcess = [](uint32_t pid) -> base::Result<Handle> {
    // The three rights match the three later uses of the handle: TerminateProcess,
    // ProcessImagePath and WaitForProcess. Leaving one out would make that call fail.
    HANDLE p = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!p) return WindowsLastError("OpenProcess");
    return handle(p);
  };
  h.ProcessImagePath = [](Handle proc) -> base::Result<std::string> {
    wchar_t buf[MAX_PATH];
    // Goes in as the capacity and comes back as the length without the NUL. A path that does not
    // fit is an error, never a shortened path.
    DWORD n = MAX_PATH;
    if (!::QueryFullProcessImageNameW(hnd(proc), 0, buf, &n)) return WindowsLastError("QueryFullProcessImageNameW");
    return base::Utf8(std::wstring_view(buf, n));
  };
  h.TerminateProcess = [](Handle proc, uint32_t code) -> base::Error {
    if (!::TerminateProcess(hnd(proc), code)) return WindowsLastError("TerminateProcess");
    return {};
  };
  h.WaitForProcess = [](Handle proc, uint32_t ms) { ::WaitForSingleObject(hnd(proc), ms); };

  h.IsService = IsWindowsService;
  h.Executable = [] { return base::ExecutablePath(); };
  h.ResolveLinks = [](const std::string& path) -> base::Result<std::string> {
    std::error_code ec;
    // canonical needs an existing path, so a missing file gives an error here and not the text
    // unchanged.
    std::filesystem::path p = std::filesystem::canonical(base::FsPath(path), ec);
    if (ec) return base::Error::New("resolve " + path + ": " + ec.message());
    return base::FsUtf8(p);
  };
  h.Getenv = [](const std::string& name) { return base::Getenv(name); };
  // True for folders as well as files; a failed lookup of whatever kind reads as absent.
  h.FileExists = [](const std::string& path) { return ::GetFileAttributesW(base::Utf16(path).c_str()) != INVALID_FILE_ATTRIBUTES; };
  // A missing folder on the way is a missing file too.
  h.RemoveFile = [](const std::string& path) -> base::Error {
    if (::DeleteFileW(base::Utf16(path).c_str())) return {};
    // Read at once, before another call can overwrite the thread's last error. Callers then have
    // just one code to test for a missing file.
    const DWORD code = ::GetLastError();
    return WindowsCallError("DeleteFileW", code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code);
  };
  h.MkdirAll = [](const std::string& path) -> base::Error {
    std::error_code ec;
    // Folders that exist already are no error, so repeated calls succeed.
    std::filesystem::create_directories(base::FsPath(path), ec);
    if (ec) return base::Error::New("mkdir " + path + ": " + ec.message());
    return {};
  };
  h.WriteEmptyFile = [](const std::string& path) -> base::Error {
    // CREATE_ALWAYS empties a file that exists already, so writing the marker twice ends in the
    // same state.
    HANDLE f = ::CreateFileW(base::Utf16(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (f == INVALID_HANDLE_VALUE) return WindowsLastError("CreateFileW");
    ::CloseHandle(f);
    return {};
  };
  h.Rename = [](const std::string& from, const std::string& to) -> base::Error {
    // Without the copy flag a move to another volume fails instead of turning into a copy and a
    // delete.
    if (!::MoveFileExW(base::Utf16(from).c_str(), base::Utf16(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return WindowsLastError("MoveFileExW");
    }
    return {};
  };
  h.DeleteAtReboot = [](const std::string& path) -> base::Error {
    // A null target together with the delay flag means delete. The request is kept in the
    // machine's registry, so it needs administrator rights.
    if (!::MoveFileExW(base::Utf16(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return WindowsLastError("MoveFileExW");
    return {};
  };
  h.TempDir = [] {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    // A result above MAX_PATH is the size needed and not a length, so buf holds no path then. The
    // fallback ends in a backslash as GetTempPathW's own result does, so a file name can be
    // appended to either.
    return n == 0 || n > MAX_PATH ? std::string("C:\\Windows\\Temp\\") : base::Utf8(std::wstring_view(buf, n));
  };
  h.RemoveAll = [](const std::string& path) -> base::Error {
    std::error_code ec;
    std::filesystem::remove_all(base::FsPath(path), ec);
    if (ec) return base::Error::New("remove " + path + ": " + ec.message());
    return {};
  };
  h.ReadFile = [](const std::string& path) { return base::ReadFile(path); };
  h.FullPath = [](const std::string& path) {
    std::wstring w = base::Utf16(path);
    // With no buffer the call returns the size including the NUL, and with one the length without
    // it: "C:\b" gives 5, then 4. A second result of 5 or more would mean that the path no longer
    // fits, and the input is returned unchanged.
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
    if (n == 0 || n >= out.size()) return path;
    out.resize(n);
    return base::Utf8(out);
  };
  h.UsersCanWrite = usersCanWrite;
  // The line is passed as an argument, so a percent sign in a path is not taken for a format.
  h.Log = [](const std::string& line) { base::Logf("%s", line); };
  return h;
}

}  // namespace rodiravo::platform::service
