// The account backend of Windows hosts, written over a small layer of
// Windows calls (network management, terminal services, user profiles,
// security, registry, shutdown) so that every decision and byte layout is
// plain code, built and tested anywhere. Only the layer's shim calls
// Windows. The backend keeps no state; its methods may run concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/nusp/osusers/osusers.hpp"

namespace rodiravo::nusp::osusers {

inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kUserPrivGuest = 0, kUserPrivUser = 1;
inline constexpr uint32_t kUFScript = 0x1, kUFAccountDisable = 0x2, kUFLockout = 0x10, kUFNormalAccount = 0x200,
                          kUFDontExpirePasswd = 0x10000;
inline constexpr uint32_t kTimeqForever = 0xFFFFFFFF;
inline constexpr uint32_t kWinBuiltinAdministratorsSid = 26;
inline constexpr uint32_t kWTSUserName = 5, kWTSClientName = 10, kWTSClientAddress = 14, kWTSSessionInfo = 24;
inline constexpr uint32_t kTokenQuery = 0x8, kTokenAdjustPrivilegesQuery = 0x28;
inline constexpr uint32_t kShutdownReasonPlanned = 0x80000000;
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;
inline constexpr size_t kUserListLimit = 512;
inline constexpr const char* kUserListKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";

// USER_INFO_3, the members read.
struct userInfo3 {
  std::u16string Name, FullName, HomeDir;
  uint32_t PasswordAge = 0, Priv = 0, Flags = 0, LastLogon = 0, AcctExpires = 0, UserID = 0;
};
// USER_INFO_1 as handed to NetUserAdd (NUL-terminated texts or null).
struct userInfo1 {
  const char16_t* Name = nullptr;
  const char16_t* Password = nullptr;
  uint32_t PasswordAge = 0, Priv = 0;
  const char16_t* HomeDir = nullptr;
  const char16_t* Comment = nullptr;
  uint32_t Flags = 0;
  const char16_t* ScriptPath = nullptr;
};
struct userInfo1008 {
  uint32_t Flags = 0;
};
struct userInfo1011 {
  const char16_t* FullName = nullptr;
};
struct localGroupMembersInfo3 {
  const char16_t* DomainAndName = nullptr;
};
struct wtsSessionInfo {
  uint32_t SessionID = 0;
  std::u16string WinStationName;
  uint32_t State = 0;
};

// WTSINFOW: the three FILETIME members, from the record's bytes.
struct wtsInfoW {
  uint64_t LastInputTime = 0, LogonTime = 0, CurrentTime = 0;
};
inline constexpr size_t kWTSInfoWSize = 216;
std::optional<wtsInfoW> parseWTSInfoW(std::span<const uint8_t> b);
// WTS_CLIENT_ADDRESS.
struct wtsClientAddressStruct {
  uint32_t AddressFamily = 0;
  std::array<uint8_t, 20> Address{};
};
inline constexpr size_t kWTSClientAddressSize = 24;
std::optional<wtsClientAddressStruct> parseWTSClientAddress(std::span<const uint8_t> b);
// TOKEN_PRIVILEGES with one entry enabling the privilege of luid.
std::array<uint8_t, 16> tokenPrivilegesEnable(uint64_t luid);

// One page or buffer the system allocated: its status, its handle (0: none)
// and what the shim read out of it.
template <class T>
struct netBuffer {
  uint32_t status = 0;
  uint64_t buffer = 0;
  T records{};
};
struct wtsBuffer {
  bool ok = false;
  uint64_t buffer = 0;
  std::vector<uint8_t> bytes;
};
struct regEntry {
  std::u16string name;
  uint32_t type = 0;  // REG_DWORD 4, REG_QWORD 11
  std::vector<uint8_t> data;
};

// The Windows calls the backend makes. A missing function counts as a
// failing call. Network-management statuses are Windows error numbers.
struct windowsAccountLayer {
  std::function<netBuffer<std::vector<userInfo3>>(uint32_t& resume)> netUserEnum;  // level 3, normal accounts
  std::function<netBuffer<std::vector<std::u16string>>(const std::u16string& name)> netUserGetLocalGroups;
  std::function<netBuffer<userInfo3>(const std::u16string& name)> netUserGetInfo;
  std::function<uint32_t(const std::u16string& name, const userInfo1008&)> netUserSetInfo1008;
  std::function<uint32_t(const std::u16string& name, const userInfo1011&)> netUserSetInfo1011;
  std::function<uint32_t(const userInfo1&)> netUserAdd;
  std::function<uint32_t(const std::u16string& name)> netUserDel;
  std::function<uint32_t(bool add, const std::u16string& group, const localGroupMembersInfo3&)> netLocalGroupMembers;
  std::function<void(uint64_t buffer)> netApiBufferFree;
  // LookupAccountNameW and ConvertSidToStringSidW; nullopt on failure.
  std::function<std::optional<std::u16string>(const std::u16string& name)> lookupAccountSID;
  // CreateWellKnownSid then LookupAccountSidW: the account name.
  std::function<std::optional<std::u16string>(uint32_t wellKnown)> wellKnownSIDName;
  // OpenProcessToken(TOKEN_QUERY), GetTokenInformation(TokenUser), LookupAccountSidW.
  std::function<std::optional<std::u16string>()> processUserName;
  std::function<std::string(const std::string& name)> getenv;
  // The values of a key under HKEY_LOCAL_MACHINE (KEY_QUERY_VALUE); nullopt when it cannot be opened.
  std::function<std::optional<std::vector<regEntry>>(const std::string& key)> regValues;
  std::function<netBuffer<std::vector<wtsSessionInfo>>()> wtsEnumerateSessions;  // status 0: ok
  std::function<wtsBuffer(uint32_t session, uint32_t infoClass)> wtsQuerySessionInformation;
  std::function<void(uint64_t buffer)> wtsFreeMemory;
  std::function<base::Error(uint32_t session)> wtsLogoffSession;
  std::function<base::Result<uint64_t>(uint32_t access)> openProcessToken;
  std::function<base::Result<uint64_t>(const std::u16string& privilege)> lookupPrivilegeValue;
  std::function<base::Error(uint64_t token, std::span<const uint8_t, 16> privileges)> adjustTokenPrivileges;
  std::function<void(uint64_t handle)> closeHandle;
  // InitiateSystemShutdownExW on this machine; message null: none.
  std::function<base::Error(const char16_t* message, uint32_t delay, bool forceClose, bool reboot, uint32_t reason)>
      initiateSystemShutdown;
  std::function<base::Error(const std::u16string& sid)> deleteProfile;
  // The system's message for an error number ("" when it has none).
  std::function<std::string(uint32_t code)> systemMessage;
  // Memory for the UTF-16 password; given back wiped. Missing: the heap.
  std::function<std::span<char16_t>(size_t units)> secretAlloc;
  std::function<void(std::span<char16_t>)> secretFree;
};

// The layer of the platform the program was built for; without Windows every call fails.
windowsAccountLayer systemWindowsAccountLayer();

// UTF-8 to UTF-16 (nullopt for a NUL or undecodable input) and back.
std::optional<std::u16string> toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);
void wipeUTF16(std::span<char16_t> b);
bool containsFoldList(const std::vector<std::string>& list, std::string_view s);
std::string windowsSessionType(std::string_view station);
std::string windowsAccountType(const std::string& name, const userInfo3& rec);

class windowsOSUsers : public Backend {
 public:
  windowsOSUsers(windowsAccountLayer layer, std::function<base::Clock::WallTime()> now);

  base::Result<Snapshot> Collect(const base::Context& ctx) override;
  base::Error CreateUser(const base::Context& ctx, const CreateRequest& req) override;
  base::Error DeleteUser(const base::Context& ctx, const std::string& name, bool removeHome) override;
  base::Error LogOffSession(const base::Context& ctx, const std::string& sessionID) override;
  base::Error Reboot(const base::Context& ctx, uint64_t delaySeconds, const std::string& message) override;
  base::Error SetAdministrator(const base::Context& ctx, const std::string& name, bool admin) override;
  base::Error SetUserEnabled(const base::Context& ctx, const std::string& name, bool enabled) override;
  std::vector<std::string> SupportedOperations() override;

  base::Result<std::vector<User>> enumerateUsers(base::Clock::WallTime now);
  User userFromInfo(const userInfo3& rec, base::Clock::WallTime now);
  std::string accountSID(const std::string& name);
  std::string administratorsGroup();
  base::Result<std::vector<std::string>> userLocalGroups(const std::string& name);
  std::set<std::string> hiddenAccounts();
  std::string agentAccount();
  std::vector<Session> enumerateSessions();

 private:
  base::Error statusError(uint32_t status);
  std::string wtsQueryString(uint32_t id, uint32_t infoClass);
  std::optional<wtsInfoW> wtsQuerySessionInfo(uint32_t id);
  std::string wtsQueryClientAddress(uint32_t id);
  base::Error enableShutdownPrivilege();
  void freeNet(uint64_t buffer);
  void freeWTS(uint64_t buffer);

  windowsAccountLayer w_;
  std::function<base::Clock::WallTime()> now_;
};

}  // namespace rodiravo::nusp::osusers
