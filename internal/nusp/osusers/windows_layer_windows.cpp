// The account backend's Windows calls: network management (accounts and
// local groups), terminal services (sessions), profiles, the token's
// privileges and the shutdown. Records are copied out of the system's
// buffers before the shim returns; the backend frees each buffer through
// the layer. Passwords live in locked pages, wiped before they are freed.
#include <winsock2.h>
#include <windows.h>
#include <lm.h>
#include <sddl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <cstring>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/nusp/osusers/windows.hpp"

namespace rodiravo::nusp::osusers {

namespace {

// The string casts below between wchar_t and char16_t hold only while both are 2 bytes wide;
// elsewhere this stops the build instead of letting text be misread.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

const wchar_t* w(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
// Drops const because the Win32 records declare their text fields as writable pointers. A null
// pointer stays null through both casts, so an absent comment or shutdown message reaches the
// system as absent.
wchar_t* mut(const char16_t* s) { return const_cast<wchar_t*>(w(s)); }
// Copies up to the terminator. Null becomes an empty string, so a missing field and an empty one
// can't be told apart afterwards.
std::u16string u16(const wchar_t* s) {
  return s == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(s));
}
uint64_t handleOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
void* pointerOf(uint64_t h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }

// The strings in the record point into the system's buffer; copying them here lets the result
// outlive netApiBufferFree.
userInfo3 fromInfo3(const USER_INFO_3& u) {
  userInfo3 r;
  r.Name = u16(u.usri3_name);
  r.FullName = u16(u.usri3_full_name);
  r.HomeDir = u16(u.usri3_home_dir);
  r.PasswordAge = u.usri3_password_age;
  r.Priv = u.usri3_priv;
  r.Flags = u.usri3_flags;
  r.LastLogon = u.usri3_last_logon;
  r.AcctExpires = u.usri3_acct_expires;
  r.UserID = u.usri3_user_id;
  return r;
}

base::Error callError(const char* call, DWORD code) {
  return base::Errorf("%s: %s", call, base::WindowsErrorText(code));
}

// Both buffers are 256 characters, terminator included, and a longer name or domain makes the
// lookup fail. The domain must be asked for but is dropped, so the result is "Administrators", not
// "BUILTIN\Administrators".
std::optional<std::u16string> sidName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use{};
  if (!::LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) return std::nullopt;
  return u16(name);
}

}  // namespace

windowsAccountLayer systemWindowsAccountLayer() {
  windowsAccountLayer l;
  // One call reads one page. The caller starts with resume at 0 and passes the same variable back
  // while the status is ERROR_MORE_DATA.
  l.netUserEnum = [](uint32_t& resume) {
    netBuffer<std::vector<userInfo3>> page;
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0, handle = resume;
    page.status = ::NetUserEnum(nullptr, 3, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read, &total, &handle);
    resume = handle;
    page.buffer = handleOf(buf);
    // ERROR_MORE_DATA still comes with a valid partial page, so its records are copied as well. On
    // any other failure the records stay empty.
    if (buf != nullptr && (page.status == NERR_Success || page.status == ERROR_MORE_DATA)) {
      const auto* u = reinterpret_cast<const USER_INFO_3*>(buf);
      for (DWORD i = 0; i < read; ++i) page.records.push_back(fromInfo3(u[i]));
    }
    return page;
  };
  l.netUserGetLocalGroups = [](const std::u16string& name) {
    netBuffer<std::vector<std::u16string>> r;
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    // LG_INCLUDE_INDIRECT adds the local groups the account belongs to through a global group.
    // There is no resume handle here, so a partial answer is not read as a list.
    r.status = ::NetUserGetLocalGroups(nullptr, w(name.c_str()), 0, LG_INCLUDE_INDIRECT, &buf, MAX_PREFERRED_LENGTH,
                                       &read, &total);
    r.buffer = handleOf(buf);
    if (buf != nullptr && r.status == NERR_Success) {
      const auto* g = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buf);
      for (DWORD i = 0; i < read; ++i) r.records.push_back(u16(g[i].lgrui0_name));
    }
    return r;
  };
  l.netUserGetInfo = [](const std::u16string& name) {
    netBuffer<userInfo3> r;
    LPBYTE buf = nullptr;
    r.status = ::NetUserGetInfo(nullptr, w(name.c_str()), 3, &buf);
    r.buffer = handleOf(buf);
    if (buf != nullptr && r.status == NERR_Success) r.records = fromInfo3(*reinterpret_cast<const USER_INFO_3*>(buf));
    return r;
  };
  l.netUserSetInfo1008 = [](const std::u16string& name, const userInfo1008& info) -> uint32_t {
    // The level number tells the system which record lies behind the pointer, so 1008 must go with
    // USER_INFO_1008. It replaces the whole flag word: the caller has to start from the account's
    // present flags, or the others are lost.
    USER_INFO_1008 u{info.Flags};
    return ::NetUserSetInfo(nullptr, w(name.c_str()), 1008, reinterpret_cast<LPBYTE>(&u), nullptr);
  };
  l.netUserSetInfo1011 = [](const std::u16string& name, const userInfo1011& info) -> uint32_t {
    // USER_INFO_1 has no full name field, so a new account gets its full name through this
    // separate level.
    USER_INFO_1011 u{mut(info.FullName)};
    return ::NetUserSetInfo(nullptr, w(name.c_str()), 1011, reinterpret_cast<LPBYTE>(&u), nullptr);
  };
  l.netUserAdd = [](const userInfo1& info) -> uint32_t {
    USER_INFO_1 u{};
    // The strings are borrowed from info, not copied, and must stay alive until NetUserAdd
    // returns.
    u.usri1_name = mut(info.Name);
    u.usri1_password = mut(info.Password);
    u.usri1_password_age = info.PasswordAge;
    u.usri1_priv = info.Priv;
    u.usri1_home_dir = mut(info.HomeDir);
    u.usri1_comment = mut(info.Comment);
    u.usri1_flags = info.Flags;
    u.usri1_script_path = mut(info.ScriptPath);
    const DWORD st = ::NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&u), nullptr);
    // The record held the password's address only; nothing to wipe here.
    return st;
  };
  l.netUserDel = [](const std::u16string& name) -> uint32_t { return ::NetUserDel(nullptr, w(name.c_str())); };
  l.netLocalGroupMembers = [](bool add, const std::u16string& group, const localGroupMembersInfo3& m) -> uint32_t {
    // Level 3 names the member by text, so no SID is needed. The closing 1 in both calls is the
    // number of records passed.
    LOCALGROUP_MEMBERS_INFO_3 info{mut(m.DomainAndName)};
    return add ? ::NetLocalGroupAddMembers(nullptr, w(group.c_str()), 3, reinterpret_cast<LPBYTE>(&info), 1)
               : ::NetLocalGroupDelMembers(nullptr, w(group.c_str()), 3, reinterpret_cast<LPBYTE>(&info), 1);
  };
  l.netApiBufferFree = [](uint64_t b) { ::NetApiBufferFree(pointerOf(b)); };
  l.lookupAccountSID = [](const std::u16string& name) -> std::optional<std::u16string> {
    // The first lookup has no buffers and is expected to fail; it is made for the two sizes it
    // writes. A SID size still at 0 means the name was not resolved.
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, w(name.c_str()), nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0) return std::nullopt;
    std::vector<uint8_t> sid(sidSize);
    std::wstring domain(domainSize + 1, L'\0');
    if (!::LookupAccountNameW(nullptr, w(name.c_str()), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
      return std::nullopt;
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid.data(), &text)) return std::nullopt;
    // The text is allocated by the system and released with LocalFree, so it is copied out first.
    std::u16string out = u16(text);
    ::LocalFree(text);
    return out;
  };
  l.wellKnownSIDName = [](uint32_t wellKnown) -> std::optional<std::u16string> {
    // SECURITY_MAX_SID_SIZE fits the largest SID, so no size query is needed. The name returned
    // follows the system's language, for example "Administratoren" on a German one.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(wellKnown), nullptr, sid, &size)) return std::nullopt;
    return sidName(sid);
  };
  l.processUserName = []() -> std::optional<std::u16string> {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    DWORD need = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    std::vector<uint8_t> buf(need);
    std::optional<std::u16string> out;
    // User.Sid points into buf, so the name is looked up while buf is alive. A failure leaves out
    // empty instead of returning early, so the token is closed on both paths.
    if (need != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
      out = sidName(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid);
    }
    ::CloseHandle(token);
    return out;
  };
  l.getenv = [](const std::string& name) { return base::Getenv(name); };
  l.regValues = [](const std::string& key) -> std::optional<std::vector<regEntry>> {
    HKEY k = nullptr;
    // KEY_WOW64_64KEY makes a 32-bit process read the 64-bit view too. A key that can't be opened
    // gives nullopt, while one without values gives an empty list.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::Utf16(key).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::vector<regEntry> out;
    // The limit counts entries kept, not indexes tried, so skipped values don't use it up. The
    // index still advances on a skip.
    for (DWORD i = 0; out.size() < kUserListLimit; ++i) {
      // A registry value name has at most 16383 characters, so with its terminator it fits, and
      // ERROR_MORE_DATA below comes from the data.
      wchar_t name[16384];
      // RegEnumValueW overwrites both lengths, so they are set again for each value; otherwise a
      // short one would shrink the room for the next.
      DWORD nameLen = 16384, type = 0, size = 0;
      BYTE data[8];
      size = sizeof data;
      const LSTATUS rc = ::RegEnumValueW(k, i, name, &nameLen, nullptr, &type, data, &size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      // A value longer than a number is no switch of the list: passed over.
      if (rc == ERROR_MORE_DATA) continue;
      if (rc != ERROR_SUCCESS) break;
      out.push_back({std::u16string(reinterpret_cast<const char16_t*>(name), nameLen), type,
                     std::vector<uint8_t>(data, data + size)});
    }
    ::RegCloseKey(k);
    return out;
  };
  l.wtsEnumerateSessions = [] {
    netBuffer<std::vector<wtsSessionInfo>> r;
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
      r.status = ::GetLastError();
      // The caller detects failure by a nonzero status, so a last error of 0 must not pass for
      // success.
      if (r.status == 0) r.status = ERROR_GEN_FAILURE;
      return r;
    }
    r.buffer = handleOf(list);
    for (DWORD i = 0; i < count; ++i) {
      r.records.push_back({list[i].SessionId, u16(list[i].pWinStationName), static_cast<uint32_t>(list[i].State)});
    }
    return r;
  };
  l.wtsQuerySessionInformation = [](uint32_t session, uint32_t infoClass) {
    wtsBuffer r;
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    r.ok = ::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, static_cast<WTS_INFO_CLASS>(infoClass),
                                         &buf, &bytes);
    r.buffer = handleOf(buf);
    if (r.ok && buf != nullptr) {
      // The layout depends on the class asked for, text or a structure, so the answer is handed on
      // as raw bytes. The count is in bytes, not characters.
      const auto* p = reinterpret_cast<const uint8_t*>(buf);
      r.bytes.assign(p, p + bytes);
    }
    return r;
  };
  l.wtsFreeMemory = [](uint64_t b) { ::WTSFreeMemory(pointerOf(b)); };
  l.wtsLogoffSession = [](uint32_t session) -> base::Error {
    // FALSE means the call doesn't wait, so no error says the logoff was started, not that it has
    // finished.
    if (!::WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, session, FALSE)) return callError("WTSLogoffSession", ::GetLastError());
    return {};
  };
  l.openProcessToken = [](uint32_t access) -> base::Result<uint64_t> {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), access, &token)) {
      return base::Unexpected(callError("OpenProcessToken", ::GetLastError()));
    }
    return handleOf(token);
  };
  l.lookupPrivilegeValue = [](const std::u16string& privilege) -> base::Result<uint64_t> {
    LUID luid{};
    if (!::LookupPrivilegeValueW(nullptr, w(privilege.c_str()), &luid)) {
      return base::Unexpected(callError("LookupPrivilegeValueW", ::GetLastError()));
    }
    // The high part takes the upper half: 5 and 0x13 give 0x0000000500000013.
    return uint64_t{static_cast<uint32_t>(luid.HighPart)} << 32 | luid.LowPart;
  };
  l.adjustTokenPrivileges = [](uint64_t token, std::span<const uint8_t, 16> privileges) -> base::Error {
    TOKEN_PRIVILEGES tp{};
    // The 16 bytes are the count, the LUID's low and high parts and the attributes, four bytes
    // each, which is room for one privilege.
    static_assert(sizeof tp == 16);
    std::memcpy(&tp, privileges.data(), sizeof tp);
    ::SetLastError(ERROR_SUCCESS);
    // Success with ERROR_NOT_ALL_ASSIGNED: the token lacks the privilege.
    if (!::AdjustTokenPrivileges(pointerOf(token), FALSE, &tp, 0, nullptr, nullptr) ||
        ::GetLastError() != ERROR_SUCCESS) {
      return callError("AdjustTokenPrivileges", ::GetLastError());
    }
    return {};
  };
  l.closeHandle = [](uint64_t h) { ::CloseHandle(pointerOf(h)); };
  l.initiateSystemShutdown = [](const char16_t* message, uint32_t delay, bool forceClose, bool reboot,
                                uint32_t reason) -> base::Error {
    // The process token needs the shutdown privilege enabled beforehand, through the three token
    // calls above. The delay is in seconds.
    if (!::InitiateSystemShutdownExW(nullptr, mut(message), delay, forceClose, reboot, reason)) {
      return callError("InitiateSystemShutdownExW", ::GetLastError());
    }
    return {};
  };
  l.deleteProfile = [](const std::u16string& sid) -> base::Error {
    if (!::DeleteProfileW(w(sid.c_str()), nullptr, nullptr)) return callError("DeleteProfileW", ::GetLastError());
    return {};
  };
  l.systemMessage = [](uint32_t code) {
    // Network-management numbers have their texts in netmsg.dll.
    if (code >= NERR_BASE && code <= MAX_NERR) {
      // Loaded as data, so no code of the DLL runs, and looked for in the system directory alone.
      HMODULE m = ::LoadLibraryExW(L"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (m != nullptr) {
        wchar_t* text = nullptr;
        // With ALLOCATE_BUFFER the function stores a pointer at the address given, hence the cast.
        // IGNORE_INSERTS is needed because no arguments are passed for placeholders.
        const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                             FORMAT_MESSAGE_IGNORE_INSERTS,
                                         m, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        std::string s = n > 0 && text != nullptr ? base::Utf8(std::wstring_view(text, n)) : std::string();
        if (text != nullptr) ::LocalFree(text);
        ::FreeLibrary(m);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
        if (!s.empty()) return s;
      }
    }
    return base::WindowsErrorText(code);
  };
  l.secretAlloc = [](size_t units) -> std::span<char16_t> {
    const size_t bytes = units * sizeof(char16_t);
    // Whole pages are taken, so locking them doesn't involve other heap data. On failure the
    // caller gets an empty span and must check for it.
    void* p = ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (p == nullptr) return {};
    // Kept out of the page file where the system allows it.
    (void)::VirtualLock(p, bytes);
    return {static_cast<char16_t*>(p), units};
  };
  l.secretFree = [](std::span<char16_t> s) {
    // The order matters: wiping comes before unlocking, since unlocked pages could be written to
    // the page file with the text in them. The span must start where secretAlloc's did, because
    // MEM_RELEASE takes the base address and a size of 0.
    if (s.empty()) return;
    ::SecureZeroMemory(s.data(), s.size_bytes());
    (void)::VirtualUnlock(s.data(), s.size_bytes());
    ::VirtualFree(s.data(), 0, MEM_RELEASE);
  };
  return l;
}

}  // namespace rodiravo::nusp::osusers
