#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/format.hpp"
#include "internal/nusp/osusers/windows.hpp"

namespace rodiravo::nusp::osusers {
namespace {

// The result of toUTF16 is dereferenced unchecked, so the text must be valid UTF-8 without a NUL;
// toUTF16 refuses anything else.
std::u16string u(std::string_view s) { return *toUTF16(s); }

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  // Lowest byte first, as Windows lays out integers in memory: 0x203 becomes 03 02 00 00. The
  // buffer must already reach off + 4, since nothing is appended.
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  put32(b, off, uint32_t(v));
  // The upper half follows the lower, which keeps the whole 64-bit value little-endian.
  put32(b, off + 4, uint32_t(v >> 32));
}
std::vector<uint8_t> utf16Bytes(std::string_view s) {
  std::vector<uint8_t> b;
  // Each UTF-16 unit gives two bytes, low one first, so "0" becomes 30 00. The two zero bytes
  // after the loop are the terminator that the system's text answers carry.
  for (char16_t c : u(s)) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
std::vector<uint8_t> wtsInfo(uint64_t lastInput, uint64_t logon, uint64_t current) {
  // The buffer starts zeroed and only the three times are set, at 192, 200 and 208. The size must
  // therefore be at least 216 bytes.
  std::vector<uint8_t> b(kWTSInfoWSize);
  put64(b, 192, lastInput);
  put64(b, 200, logon);
  put64(b, 208, current);
  return b;
}
std::vector<uint8_t> clientAddress(uint32_t family, std::vector<uint8_t> addr) {
  std::vector<uint8_t> b(kWTSClientAddressSize);
  put32(b, 0, family);
  // The address starts at offset 6: four bytes of family, then two unused bytes at the head of the
  // address field. An IPv6 address of 16 bytes ends at offset 22, and an empty list leaves the
  // field all zero.
  std::copy(addr.begin(), addr.end(), b.begin() + 6);
  return b;
}

// A Windows machine in memory. Every buffer it hands out must come back.
struct fakeWindows {
  std::vector<userInfo3> users;
  // Accounts per NetUserEnum page; a test lowers it to force paging.
  size_t pageSize = 100;
  uint32_t enumStatus = 0;
  // Local groups by account name. An account without an entry gets status 2221 rather than an
  // empty list.
  std::map<std::string, std::vector<std::string>> groups;
  std::map<std::string, std::string> sids;
  std::optional<std::string> adminGroupName = "Administrators";
  std::optional<std::string> processUser;
  std::map<std::string, std::string> env;
  std::optional<std::vector<regEntry>> userList;
  std::vector<wtsSessionInfo> sessions;
  // Raw answers by session id and information class. A pair that is absent makes the query fail.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> sessionInfo;
  uint32_t addStatus = 0, delStatus = 0, setStatus = 0, memberStatus = 0, getInfoStatus = 0;
  base::Error tokenErr, privilegeErr, adjustErr, shutdownErr, logoffErr;

  // The calls in the order made, with their arguments. Not all are logged: lookups by name,
  // session queries and the freeing of buffers leave no entry.
  std::vector<std::string> calls;
  // Buffers handed out and not yet freed. Numbers start at 1, so freeing 0 counts as an error.
  std::set<uint64_t> outstanding;
  uint64_t nextBuffer = 1;
  std::set<uint64_t> openHandles;
  std::vector<uint8_t> adjusted;
  bool sawPassword = false, passwordWipedOnFree = false;
  std::string passwordSeen;

  uint64_t alloc() {
    outstanding.insert(nextBuffer);
    return nextBuffer++;
  }

  // The functions capture this, so the fake must stay in place and outlive the backend built from
  // it. In the tests the backend is declared after its fake and is therefore destroyed first.
  windowsAccountLayer layer() {
    windowsAccountLayer w;
    w.netUserEnum = [this](uint32_t& resume) {
      netBuffer<std::vector<userInfo3>> p;
      calls.push_back(base::Sprintf("NetUserEnum %d", resume));
      if (enumStatus) {
        p.status = enumStatus;
        return p;
      }
      // An empty machine answers with success and no buffer, so the backend must cope with having
      // nothing to free.
      if (users.empty()) return p;
      // The resume value is simply the index of the next account. With 700 accounts and pages of
      // 300, the first call returns 0 to 299, sets resume to 300 and reports more data.
      size_t end = std::min(users.size(), size_t(resume) + pageSize);
      p.records.assign(users.begin() + resume, users.begin() + end);
      p.status = end < users.size() ? kErrorMoreData : 0;
      resume = uint32_t(end);
      p.buffer = alloc();
      return p;
    };
    w.netUserGetLocalGroups = [this](const std::u16string& n) {
      netBuffer<std::vector<std::u16string>> r;
      auto it = groups.find(fromUTF16(n));
      if (it == groups.end()) {
        r.status = 2221;
        return r;
      }
      r.buffer = alloc();
      for (const auto& g : it->second) r.records.push_back(u(g));
      return r;
    };
    w.netUserGetInfo = [this](const std::u16string& n) {
      netBuffer<userInfo3> r;
      calls.push_back("NetUserGetInfo " + fromUTF16(n));
      // A failure set by the test returns before a buffer is allocated, so the backend has nothing
      // to give back in that case.
      r.status = getInfoStatus;
      if (getInfoStatus) return r;
      // An unknown name still succeeds, with a default record. The "set info fails" case relies on
      // this: it has no accounts, and its flags are logged as 0x0.
      for (const auto& x : users) {
        if (x.Name == n) r.records = x;
      }
      r.buffer = alloc();
      return r;
    };
    w.netUserSetInfo1008 = [this](const std::u16string& n, const userInfo1008& i) {
      calls.push_back(base::Sprintf("NetUserSetInfo1008 %s %#x", fromUTF16(n), i.Flags));
      return setStatus;
    };
    w.netUserSetInfo1011 = [this](const std::u16string& n, const userInfo1011& i) {
      calls.push_back(base::Sprintf("NetUserSetInfo1011 %s %s", fromUTF16(n), fromUTF16(i.FullName)));
      return setStatus;
    };
    w.netUserAdd = [this](const userInfo1& i) {
      // Read up to the terminator, so the backend must have ended the password with a zero unit
      // before this call.
      passwordSeen = fromUTF16(i.Password);
      sawPassword = true;
      calls.push_back(base::Sprintf("NetUserAdd %s priv=%d flags=%#x comment=%s", fromUTF16(i.Name), i.Priv, i.Flags,
                                    i.Comment ? fromUTF16(i.Comment) : "<null>"));
      return addStatus;
    };
    w.netUserDel = [this](const std::u16string& n) {
      calls.push_back("NetUserDel " + fromUTF16(n));
      // The name stops resolving once the account is gone, as on a real system. A backend that
      // asked for the SID after the deletion would find none and leave the profile behind.
      sids.erase(fromUTF16(n));
      return delStatus;
    };
    w.netLocalGroupMembers = [this](bool add, const std::u16string& g, const localGroupMembersInfo3& m) {
      calls.push_back(base::Sprintf("NetLocalGroup%s %s %s", add ? "Add" : "Del", fromUTF16(g),
                                    fromUTF16(m.DomainAndName)));
      return memberStatus;
    };
    // A number that was never handed out, or was already freed, erases nothing and fails the test.
    w.netApiBufferFree = [this](uint64_t b) { EXPECT_EQ(outstanding.erase(b), 1u) << "double free"; };
    // Both kinds of buffer share one set, so the fake checks that each is freed once but not that
    // the matching function was used.
    w.wtsFreeMemory = w.netApiBufferFree;
    w.lookupAccountSID = [this](const std::u16string& n) -> std::optional<std::u16string> {
      auto it = sids.find(fromUTF16(n));
      if (it == sids.end()) return std::nullopt;
      return u(it->second);
    };
    w.wellKnownSIDName = [this](uint32_t k) -> std::optional<std::u16string> {
      EXPECT_EQ(k, kWinBuiltinAdministratorsSid);
      if (!adminGroupName) return std::nullopt;
      return u(*adminGroupName);
    };
    w.processUserName = [this]() -> std::optional<std::u16string> {
      if (!processUser) return std::nullopt;
      return u(*processUser);
    };
    w.getenv = [this](const std::string& n) { return env.count(n) ? env[n] : ""; };
    // The key is checked here, so a read of another registry path fails the test.
    w.regValues = [this](const std::string& key) {
      EXPECT_EQ(key, kUserListKey);
      return userList;
    };
    w.wtsEnumerateSessions = [this] {
      netBuffer<std::vector<wtsSessionInfo>> r;
      r.records = sessions;
      r.buffer = alloc();
      return r;
    };
    w.wtsQuerySessionInformation = [this](uint32_t id, uint32_t cls) {
      wtsBuffer r;
      auto it = sessionInfo.find({id, cls});
      if (it == sessionInfo.end()) return r;
      r.ok = true;
      r.buffer = alloc();
      r.bytes = it->second;
      return r;
    };
    w.wtsLogoffSession = [this](uint32_t id) {
      calls.push_back(base::Sprintf("WTSLogoffSession %d", id));
      return logoffErr;
    };
    w.openProcessToken = [this](uint32_t access) -> base::Result<uint64_t> {
      calls.push_back(base::Sprintf("OpenProcessToken %#x", access));
      if (tokenErr) return base::Unexpected(tokenErr);
      // Recorded as open until closeHandle removes it. The destructor thereby checks that the
      // token is closed even when a later privilege step fails.
      openHandles.insert(77);
      return uint64_t(77);
    };
    w.lookupPrivilegeValue = [this](const std::u16string& n) -> base::Result<uint64_t> {
      calls.push_back("LookupPrivilegeValue " + fromUTF16(n));
      if (privilegeErr) return base::Unexpected(privilegeErr);
      // High part 5, low part 0x13. The halves differ so that a swap would show in the adjusted
      // bytes.
      return uint64_t(0x0000000500000013);
    };
    w.adjustTokenPrivileges = [this](uint64_t, std::span<const uint8_t, 16> p) {
      // The bytes are kept for a later comparison, because the span's memory belongs to the
      // caller.
      adjusted.assign(p.begin(), p.end());
      calls.push_back("AdjustTokenPrivileges");
      return adjustErr;
    };
    w.closeHandle = [this](uint64_t h) { EXPECT_EQ(openHandles.erase(h), 1u); };
    w.initiateSystemShutdown = [this](const char16_t* m, uint32_t d, bool force, bool reboot, uint32_t reason) {
      calls.push_back(base::Sprintf("InitiateSystemShutdownEx %s %d %t %t %#x", m ? fromUTF16(m) : "<null>", d, force,
                                    reboot, reason));
      return shutdownErr;
    };
    w.deleteProfile = [this](const std::u16string& sid) {
      calls.push_back("DeleteProfile " + fromUTF16(sid));
      // Deleting a profile fails every time here. The "delete with profile" case still expects no
      // error, which fixes the rule that a leftover profile doesn't make the deletion of the
      // account fail.
      return base::Error::New("profile in use");
    };
    // Codes without a text return an empty string, and the backend then writes the number itself,
    // as in "winapi error #2221".
    w.systemMessage = [](uint32_t code) -> std::string {
      if (code == 5) return "Access is denied.";
      if (code == 2224) return "The account already exists.";
      return "";
    };
    w.secretAlloc = [](size_t n) { return std::span<char16_t>(new char16_t[n], n); };
    w.secretFree = [this](std::span<char16_t> b) {
      // The fake doesn't wipe the memory, so the backend must have zeroed it before the call. If
      // secretFree is never called the flag stays false, and the password test fails as well.
      passwordWipedOnFree = std::all_of(b.begin(), b.end(), [](char16_t c) { return c == 0; });
      delete[] b.data();
    };
    return w;
  }
  // Runs at the end of each test or table row, after the backend is gone, so a leak on any path
  // taken is reported there.
  ~fakeWindows() {
    EXPECT_TRUE(outstanding.empty()) << outstanding.size() << " buffers not freed";
    EXPECT_TRUE(openHandles.empty());
  }
};

userInfo3 info(std::string name, uint32_t priv = kUserPrivUser, uint32_t rid = 1001, uint32_t flags = 0) {
  userInfo3 r;
  r.Name = u(name);
  r.Priv = priv;
  r.UserID = rid;
  r.Flags = flags;
  return r;
}

// The clock is fixed so that times derived from an age can be compared exactly.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
windowsOSUsers backendOf(fakeWindows& w) {
  return windowsOSUsers(w.layer(), [] { return kNow; });
}

TEST(WindowsAccounts, PagingStopsAfterTheLimit) {
  fakeWindows w;
  for (int i = 0; i < 700; ++i) w.users.push_back(info(base::Sprintf("user%d", i)));
  w.pageSize = 300;
  auto b = backendOf(w);
  auto users = b.enumerateUsers(kNow);
  ASSERT_TRUE(users);
  // The second page ends at 600 with more data still reported, yet no third call follows. The
  // limit is tested between pages and the last page is kept whole, so the result can exceed it.
  EXPECT_EQ(users->size(), 600u);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"NetUserEnum 0", "NetUserEnum 300"}));
  // Set after the backend was built; the fake reads it on the next call.
  w.enumStatus = 5;
  auto failed = b.Collect(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "NetUserEnum: Access is denied.");
  w.enumStatus = 0;
  w.users.clear();
  EXPECT_TRUE(b.enumerateUsers(kNow)->empty());
}

TEST(WindowsAccounts, AccountFields) {
  fakeWindows w;
  userInfo3 admin = info("Administrator", 2, 500, kUFAccountDisable | kUFDontExpirePasswd);
  admin.FullName = u("Built-in admin");
  admin.HomeDir = u("C:\\Users\\Administrator");
  admin.LastLogon = 1690000000;
  admin.PasswordAge = 3600;
  admin.AcctExpires = 1800000000;
  userInfo3 never = info("never", kUserPrivUser, 1002, kUFLockout);
  // The "forever" value in each of the three time fields must come out as 0, not as a date far in
  // the future.
  never.LastLogon = kTimeqForever;
  never.PasswordAge = kTimeqForever;
  never.AcctExpires = kTimeqForever;
  // Ten accounts, each for one rule of the classification. The lowercase "guest" has an ordinary
  // id and privilege but a reserved name, and "odd$" has a service-like name but guest privilege.
  w.users = {admin,
             never,
             info("Guest", kUserPrivGuest, 501),
             info("DefaultAccount", kUserPrivUser, 503),
             info("WDAGUtilityAccount", kUserPrivUser, 504),
             info("guest", kUserPrivUser, 1200),
             info("svc$", kUserPrivUser, 1003),
             info("odd$", kUserPrivGuest, 1004),
             info("hidden1", kUserPrivUser, 1005),
             info("shown", kUserPrivUser, 1006)};
  w.sids = {{"Administrator", "S-1-5-21-1-500"}};
  w.adminGroupName = "Administratoren";
  // The empty group name must be dropped. The other eight accounts have no entry, so their group
  // query fails with 2221, and the snapshot must succeed all the same.
  w.groups = {{"Administrator", {"Administratoren", "", "Users"}}, {"never", {"administrators"}}};
  // A number of 0 hides an account and 1 doesn't. The entries cover a 4-byte number, an 8-byte
  // number and a text "0", which is not taken as a number.
  w.userList = std::vector<regEntry>{{u("HIDDEN1"), 4, {0, 0, 0, 0}},
                                     {u("shown"), 4, {1, 0, 0, 0}},
                                     {u("never"), 1, utf16Bytes("0")},
                                     {u("guest"), 11, {0, 0, 0, 0, 0, 0, 0, 0}}};
  w.processUser = "agentsvc";
  auto b = backendOf(w);
  auto snap = b.Collect(base::Background());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Platform, "windows");
  EXPECT_EQ(snap->Status, "ok");
  EXPECT_EQ(snap->AdministratorGroup, "Administratoren");
  EXPECT_EQ(snap->AgentAccount, "agentsvc");
  ASSERT_EQ(snap->Users.size(), 10u);
  const User& a = snap->Users[0];
  EXPECT_EQ(a.FullName, "Built-in admin");
  EXPECT_EQ(a.HomeDirectory, "C:\\Users\\Administrator");
  EXPECT_EQ(a.UID, "S-1-5-21-1-500");
  EXPECT_FALSE(a.Enabled);
  EXPECT_TRUE(a.AuthNeverExpires);
  EXPECT_TRUE(a.Administrator);  // against the group's local name
  EXPECT_EQ(a.Groups, (std::vector<std::string>{"Administratoren", "Users"}));
  EXPECT_EQ(a.LastLogonTime, 1690000000u);
  // The age is counted back from the fixed clock: 1700000000 - 3600 = 1699996400.
  EXPECT_EQ(a.AuthLastChangedTime, 1700000000u - 3600);
  EXPECT_EQ(a.AuthExpiresTime, 1800000000u);
  const User& n = snap->Users[1];
  EXPECT_TRUE(n.Enabled);
  EXPECT_TRUE(n.LockedOut);
  EXPECT_FALSE(n.Administrator);  // "administrators" is not this system's group
  EXPECT_EQ(n.UID, "");
  // Summing the three keeps the check to one line; a nonzero time in one of them would show.
  EXPECT_EQ(n.LastLogonTime + n.AuthLastChangedTime + n.AuthExpiresTime, 0u);
  EXPECT_FALSE(n.Hidden);  // a text value does not hide
  std::vector<std::string> types, hidden;
  for (const auto& x : snap->Users) {
    types.push_back(x.AccountType);
    if (x.Hidden) hidden.push_back(x.Name);
  }
  // Guest privilege wins over the trailing "$", so "odd$" is system while "svc$" is service. The
  // lowercase "guest" is system by its name, despite id 1200.
  EXPECT_EQ(types, (std::vector<std::string>{"local", "local", "system", "system", "system", "system", "service",
                                             "system", "local", "local"}));
  EXPECT_EQ(hidden, (std::vector<std::string>{"Guest", "guest", "hidden1"}));  // letter case ignored

  // Fallbacks: no group name, no token user.
  fakeWindows f;
  // The agent's name is taken from the token, then from USERNAME, and last as "SYSTEM". The group
  // name falls back to the English one.
  f.adminGroupName.reset();
  f.env["USERNAME"] = "bob";
  auto fb = backendOf(f);
  EXPECT_EQ(fb.administratorsGroup(), "Administrators");
  EXPECT_EQ(fb.agentAccount(), "bob");
  f.env.clear();
  EXPECT_EQ(fb.agentAccount(), "SYSTEM");
  // No key at all means no hidden accounts, not an error.
  f.userList.reset();
  EXPECT_TRUE(fb.hiddenAccounts().empty());
  auto g = fb.userLocalGroups("nobody");
  // Asked for directly, a failed group query is an error, unlike in Collect, where it doesn't stop
  // the snapshot.
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "NetUserGetLocalGroups: winapi error #2221");
}

TEST(WindowsAccounts, Sessions) {
  fakeWindows w;
  // FILETIME counts in units of 100 nanoseconds, so a second is 10000000 of them.
  const uint64_t epoch = kFiletimeUnixEpoch, sec = 10000000;
  w.sessions = {{0, u("Services"), 4}, {1, u("Console"), 0}, {2, u("RDP-Tcp#0"), 5}, {3, u("rdp-tcp#1"), 4},
                {4, u("x"), 6}, {5, u("y"), 9}};
  // The spaces around the names must be trimmed. Session 0 gets no name, which is what keeps it
  // out of the result.
  for (uint32_t id = 1; id <= 5; ++id) w.sessionInfo[{id, kWTSUserName}] = utf16Bytes(base::Sprintf(" user%d ", id));
  w.sessionInfo[{2, kWTSClientName}] = utf16Bytes("LAPTOP");
  w.sessionInfo[{2, kWTSClientAddress}] = clientAddress(2, {192, 168, 1, 20});
  w.sessionInfo[{3, kWTSClientAddress}] = clientAddress(23, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  w.sessionInfo[{4, kWTSClientAddress}] = clientAddress(2, {0, 0, 0, 0});
  w.sessionInfo[{5, kWTSClientAddress}] = clientAddress(23, {});
  // The loose units test rounding down: a logon at 50 s and 9 units gives 50, and 160 s and 5
  // units less 100 s gives an idle time of 60.
  w.sessionInfo[{1, kWTSSessionInfo}] = wtsInfo(epoch + 100 * sec, epoch + 50 * sec + 9, epoch + 160 * sec + 5);
  w.sessionInfo[{2, kWTSSessionInfo}] = wtsInfo(0, epoch, epoch + 10 * sec);
  // A logon one unit before the Unix epoch must give 0 and not wrap around to a huge number. The
  // last input equals the current time, so idle is 0 too.
  w.sessionInfo[{3, kWTSSessionInfo}] = wtsInfo(epoch + 20 * sec, epoch - 1, epoch + 20 * sec);
  w.sessionInfo[{4, kWTSSessionInfo}] = std::vector<uint8_t>(kWTSInfoWSize - 1, 0xff);  // short: no times
  auto b = backendOf(w);
  auto s = b.enumerateSessions();
  ASSERT_EQ(s.size(), 5u);  // the services session has no user
  EXPECT_EQ(s[0].SessionID, "1");
  EXPECT_EQ(s[0].Account, "user1");
  EXPECT_EQ(s[0].Type, "console");
  EXPECT_EQ(s[0].State, "active");
  EXPECT_EQ(s[0].LoginTime, 50u);
  EXPECT_EQ(s[0].IdleSeconds, 60u);
  EXPECT_EQ(s[1].Type, "rdp");
  EXPECT_EQ(s[1].State, "idle");
  EXPECT_EQ(s[1].ClientName, "LAPTOP");
  EXPECT_EQ(s[1].ClientAddress, "192.168.1.20");
  // Session 2 logged on exactly at the epoch, which gives 0, and its last input of 0 means
  // unknown, so no idle time is worked out from it.
  EXPECT_EQ(s[1].LoginTime + s[1].IdleSeconds, 0u);
  EXPECT_EQ(s[2].Type, "rdp");
  EXPECT_EQ(s[2].State, "disconnected");
  EXPECT_EQ(s[2].ClientAddress, "2001:db8::1");
  EXPECT_EQ(s[2].LoginTime + s[2].IdleSeconds, 0u);
  // A station name that is neither console nor rdp gives "other", while the state numbers 6 and 9
  // have no text and stay empty.
  EXPECT_EQ(s[3].Type, "other");
  EXPECT_EQ(s[3].State, "");
  EXPECT_EQ(s[3].ClientAddress, "");
  EXPECT_EQ(s[3].LoginTime, 0u);
  EXPECT_EQ(s[4].State, "");
  EXPECT_EQ(s[4].ClientAddress, "");
}

TEST(WindowsAccounts, Operations) {
  // An empty err means success, and an empty code means the error carries no code. The calls must
  // match in full, so an extra call or a missing one fails the row.
  struct row {
    std::string name;
    std::function<void(fakeWindows&)> setup;
    std::function<base::Error(windowsOSUsers&)> run;
    std::string err, code;
    std::vector<std::string> calls;
  };
  auto bg = base::Background();
  // Enabling clears bit 0x2 and disabling sets it, with the other bits kept: 0x203 becomes 0x201
  // and back. Session ids must fit 32 bits, so 4294967295 is accepted and 4294967296 refused.
  // Refused input must leave the call list empty, which shows that it is checked before the system
  // is touched.
  std::vector<row> rows = {
      {"enable", [](fakeWindows& w) { w.users = {info("bob", 1, 1001, 0x203)}; },
       [&](windowsOSUsers& b) { return b.SetUserEnabled(bg, "bob", true); }, "", "",
       {"NetUserGetInfo bob", "NetUserSetInfo1008 bob 0x201"}},
      {"disable", [](fakeWindows& w) { w.users = {info("bob", 1, 1001, 0x201)}; },
       [&](windowsOSUsers& b) { return b.SetUserEnabled(bg, "bob", false); }, "", "",
       {"NetUserGetInfo bob", "NetUserSetInfo1008 bob 0x203"}},
      {"get info fails", [](fakeWindows& w) { w.getInfoStatus = 2221; },
       [&](windowsOSUsers& b) { return b.SetUserEnabled(bg, "bob", false); }, "NetUserGetInfo: winapi error #2221", "",
       {"NetUserGetInfo bob"}},
      {"set info fails", [](fakeWindows& w) { w.setStatus = 5; },
       [&](windowsOSUsers& b) { return b.SetUserEnabled(bg, "bob", true); }, "NetUserSetInfo: Access is denied.", "",
       {"NetUserGetInfo bob", "NetUserSetInfo1008 bob 0x0"}},
      {"nul name", nullptr, [&](windowsOSUsers& b) { return b.SetUserEnabled(bg, std::string("a\0b", 3), true); },
       "invalid account name", "invalid_input", {}},
      {"grant", nullptr, [&](windowsOSUsers& b) { return b.SetAdministrator(bg, "bob", true); }, "", "",
       {"NetLocalGroupAdd Administrators bob"}},
      {"revoke fails", [](fakeWindows& w) { w.memberStatus = 5; },
       [&](windowsOSUsers& b) { return b.SetAdministrator(bg, "bob", false); },
       "NetLocalGroup members: Access is denied.", "", {"NetLocalGroupDel Administrators bob"}},
      {"delete with profile", [](fakeWindows& w) { w.sids["eve"] = "S-1-5-21-9"; },
       [&](windowsOSUsers& b) { return b.DeleteUser(bg, "eve", true); }, "", "",
       {"NetUserDel eve", "DeleteProfile S-1-5-21-9"}},
      {"delete without sid", nullptr, [&](windowsOSUsers& b) { return b.DeleteUser(bg, "eve", true); }, "", "",
       {"NetUserDel eve"}},
      {"delete keeps profile", [](fakeWindows& w) { w.sids["eve"] = "S-1-5-21-9"; },
       [&](windowsOSUsers& b) { return b.DeleteUser(bg, "eve", false); }, "", "", {"NetUserDel eve"}},
      {"delete fails", [](fakeWindows& w) { w.delStatus = 5; },
       [&](windowsOSUsers& b) { return b.DeleteUser(bg, "eve", true); }, "NetUserDel: Access is denied.", "",
       {"NetUserDel eve"}},
      {"logoff", nullptr, [&](windowsOSUsers& b) { return b.LogOffSession(bg, " 2 "); }, "", "",
       {"WTSLogoffSession 2"}},
      {"logoff word", nullptr, [&](windowsOSUsers& b) { return b.LogOffSession(bg, "console"); },
       "\"console\" is not a Windows session id", "invalid_input", {}},
      {"logoff beyond 32 bits", nullptr, [&](windowsOSUsers& b) { return b.LogOffSession(bg, "4294967296"); },
       "\"4294967296\" is not a Windows session id", "invalid_input", {}},
      {"logoff sign", nullptr, [&](windowsOSUsers& b) { return b.LogOffSession(bg, "+3"); },
       "\"+3\" is not a Windows session id", "invalid_input", {}},
      {"logoff fails", [](fakeWindows& w) { w.logoffErr = base::Error::New("The RPC server is unavailable."); },
       [&](windowsOSUsers& b) { return b.LogOffSession(bg, "4294967295"); },
       "WTSLogoffSession: The RPC server is unavailable.", "", {"WTSLogoffSession 4294967295"}},
      {"reboot now", nullptr, [&](windowsOSUsers& b) { return b.Reboot(bg, 0, "  "); }, "", "",
       {"OpenProcessToken 0x28", "LookupPrivilegeValue SeShutdownPrivilege", "AdjustTokenPrivileges",
        "InitiateSystemShutdownEx <null> 0 false true 0x80000000"}},
      {"reboot later", nullptr, [&](windowsOSUsers& b) { return b.Reboot(bg, 3600, " bye "); }, "", "",
       {"OpenProcessToken 0x28", "LookupPrivilegeValue SeShutdownPrivilege", "AdjustTokenPrivileges",
        "InitiateSystemShutdownEx bye 3600 false true 0x80000000"}},
      {"reboot no privilege", [](fakeWindows& w) { w.adjustErr = base::Error::New("Not all privileges assigned."); },
       [&](windowsOSUsers& b) { return b.Reboot(bg, 0, ""); },
       "the agent may not restart this machine: Not all privileges assigned.", "permission_denied",
       {"OpenProcessToken 0x28", "LookupPrivilegeValue SeShutdownPrivilege", "AdjustTokenPrivileges"}},
      {"reboot no token", [](fakeWindows& w) { w.tokenErr = base::Error::New("Access is denied."); },
       [&](windowsOSUsers& b) { return b.Reboot(bg, 0, ""); },
       "the agent may not restart this machine: Access is denied.", "permission_denied", {"OpenProcessToken 0x28"}},
      {"reboot lookup fails", [](fakeWindows& w) { w.privilegeErr = base::Error::New("no such privilege"); },
       [&](windowsOSUsers& b) { return b.Reboot(bg, 0, ""); },
       "the agent may not restart this machine: no such privilege", "permission_denied",
       {"OpenProcessToken 0x28", "LookupPrivilegeValue SeShutdownPrivilege"}},
      {"reboot fails", [](fakeWindows& w) { w.shutdownErr = base::Error::New("A system shutdown is in progress."); },
       [&](windowsOSUsers& b) { return b.Reboot(bg, 5, ""); },
       "InitiateSystemShutdownEx: A system shutdown is in progress.", "",
       {"OpenProcessToken 0x28", "LookupPrivilegeValue SeShutdownPrivilege", "AdjustTokenPrivileges",
        "InitiateSystemShutdownEx <null> 5 false true 0x80000000"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh fake for each row keeps the calls apart and runs the leak check per row.
    fakeWindows w;
    // Rows with nullptr as setup hold an empty function, and calling that would throw.
    if (r.setup) r.setup(w);
    auto b = backendOf(w);
    base::Error err = r.run(b);
    EXPECT_EQ(err.Text(), r.err);
    const CodedError* c = asCoded(err);
    // asCoded gives null for an error without a code, and the row then expects an empty code.
    EXPECT_EQ(c ? c->Code : "", r.code);
    EXPECT_EQ(w.calls, r.calls);
  }
  fakeWindows w;
  auto b = backendOf(w);
  ASSERT_FALSE(b.Reboot(bg, 0, ""));
  // Little-endian fields of four bytes: count 1, the LUID's low part 0x13, its high part 5, then
  // attributes 2, which enables the privilege.
  EXPECT_EQ(w.adjusted, (std::vector<uint8_t>{1, 0, 0, 0, 0x13, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(WindowsAccounts, CreateUserWipesThePassword) {
  // The last two steps can fail separately: if the account can't be added, no group call follows.
  // If the group step fails, the account stays, no NetUserDel is made, and the error says so.
  struct row {
    std::string name;
    CreateRequest req;
    uint32_t addStatus, memberStatus;
    std::string err;
    std::vector<std::string> calls;
  };
  // The full name is sent twice, as the comment of the new account and then through level 1011. An
  // empty one gives a null comment and skips the second call.
  std::vector<row> rows = {
      {"plain", {"eve", "", false, "s3cret pw"}, 0, 0, "", {"NetUserAdd eve priv=1 flags=0x201 comment=<null>"}},
      {"admin with full name", {"eve", "Eve Ex", true, "s3cret pw"}, 0, 0, "",
       {"NetUserAdd eve priv=1 flags=0x201 comment=Eve Ex", "NetUserSetInfo1011 eve Eve Ex",
        "NetLocalGroupAdd Administrators eve"}},
      {"exists", {"eve", "", true, "s3cret pw"}, 2224, 0, "NetUserAdd: The account already exists.",
       {"NetUserAdd eve priv=1 flags=0x201 comment=<null>"}},
      {"admin step fails", {"eve", "", true, "s3cret pw"}, 0, 5,
       "account created but not made an administrator: NetLocalGroup members: Access is denied.",
       {"NetUserAdd eve priv=1 flags=0x201 comment=<null>", "NetLocalGroupAdd Administrators eve"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeWindows w;
    w.addStatus = r.addStatus;
    w.memberStatus = r.memberStatus;
    auto b = backendOf(w);
    base::Error err = b.CreateUser(base::Background(), r.req);
    EXPECT_EQ(err.Text(), r.err);
    EXPECT_EQ(w.calls, r.calls);
    EXPECT_EQ(w.passwordSeen, "s3cret pw");
    // Checked on the failing rows as well, so the wipe must not depend on the account having been
    // created.
    EXPECT_TRUE(w.passwordWipedOnFree);
    // The password must not leak into the error text, which may be passed on or logged.
    EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
  }
  fakeWindows w;
  auto b = backendOf(w);
  // The explicit length keeps the NUL inside the string. Windows would stop reading there and set
  // the shorter password "pa", so the backend must refuse it before NetUserAdd is called.
  auto err = b.CreateUser(base::Background(), {"eve", "", false, std::string("pa\0ss", 5)});
  EXPECT_EQ(err.Text(), "invalid initial password");
  EXPECT_EQ(asCoded(err)->Code, "invalid_input");
  EXPECT_FALSE(w.sawPassword);
  // The byte 0xff can't occur in UTF-8, so the name has no UTF-16 form and is refused.
  err = b.CreateUser(base::Background(), {"\xff", "", false, "x"});
  EXPECT_EQ(err.Text(), "invalid account name");
}

TEST(WindowsAccounts, TextHelpers) {
  // The emoji lies outside the basic plane and takes two UTF-16 units, so the round trip covers
  // surrogate pairs.
  EXPECT_EQ(fromUTF16(u("Zoë 😀")), "Zoë 😀");
  EXPECT_FALSE(toUTF16(std::string("a\0", 2)));
  EXPECT_EQ(windowsSessionType(" Console "), "console");
  // Spaces around an entry and letter case are both ignored in the comparison.
  EXPECT_TRUE(containsFoldList({" ADMINISTRATOREN "}, "administratoren"));
  // One byte less than the 24 of WTS_CLIENT_ADDRESS, so it must be refused rather than read past
  // its end.
  EXPECT_FALSE(parseWTSClientAddress(std::vector<uint8_t>(23)));
}

}  // namespace
}  // namespace rodiravo::nusp::osusers
