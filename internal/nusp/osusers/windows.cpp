/*
 * Turns the accounts and sessions Windows reports into User and Session records, and carries out
 * account changes, log-offs and restarts. Collect settles the administrators' group name first,
 * then reads the users, the hidden names, each user's groups and last the sessions; of these steps
 * only a failed user listing fails the snapshot, the others leave blanks or a fallback. Names go
 * out through toUTF16, and an account name that does not convert ends a command before it changes
 * anything. Buffers with a handle go back through freeNet or freeWTS after use, on failure too.
 * The methods share just the layer and the clock.
 */
#include "internal/nusp/osusers/windows.hpp"

#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::osusers {

namespace {

constexpr uint32_t kAFInet = 2, kAFInet6 = 23;

// Reads four bytes, lowest first, whatever the host's byte order: 01 02 00 00 gives 513. There is
// no bounds check, so callers must first make sure that off + 4 bytes exist.
uint32_t le32(std::span<const uint8_t> b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
uint64_t le64(std::span<const uint8_t> b, size_t off) { return uint64_t(le32(b, off)) | uint64_t(le32(b, off + 4)) << 32; }

// Digits only: a sign, a space or an empty text is refused, and out is then left untouched.
bool validDecimal32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Tested after every digit, so v cannot overflow 64 bits however long the text is. 4294967295
    // passes, 4294967296 does not.
    if (v > UINT32_MAX) return false;
  }
  out = uint32_t(v);
  return true;
}

base::Error invalidName() { return NewCodedError("invalid_input", "invalid account name"); }

// A UTF-16 password buffer that is wiped and given back on every way out.
class secretUTF16 {
 public:
  // Keeps a reference to w, which must outlive this object. The layer's memory is used only when
  // it can also be given back; otherwise, or when the span is too short for the text and its NUL,
  // the heap takes over.
  secretUTF16(const windowsAccountLayer& w, const std::u16string_view text) : w_(w) {
    size_t units = text.size() + 1;
    if (w_.secretAlloc && w_.secretFree) {
      buf_ = w_.secretAlloc(units);
    }
    if (buf_.size() < units) {
      // A span that is too short still belongs to the layer, so it is returned before buf_ is
      // pointed at the heap.
      if (!buf_.empty()) w_.secretFree(buf_);
      heap_.assign(units, u'\0');
      buf_ = heap_;
      own_ = false;
    }
    std::copy(text.begin(), text.end(), buf_.begin());
    buf_[text.size()] = u'\0';
  }
  ~secretUTF16() {
    // The wipe has to come before the release, since the memory may not be touched afterwards. It
    // covers the whole span, even where the layer gave more units than asked.
    wipeUTF16(buf_);
    if (own_) w_.secretFree(buf_);
  }
  // A copy would release the same span twice, and its buf_ could point into another object's
  // heap_.
  secretUTF16(const secretUTF16&) = delete;
  secretUTF16& operator=(const secretUTF16&) = delete;
  const char16_t* data() const { return buf_.data(); }

 private:
  const windowsAccountLayer& w_;
  std::span<char16_t> buf_;
  std::vector<char16_t> heap_;
  bool own_ = true;
};

}  // namespace

// The three times are the last 24 bytes of the record: 208 + 8 is exactly kWTSInfoWSize, so the
// one size check covers every read. Longer input is accepted and its tail ignored.
std::optional<wtsInfoW> parseWTSInfoW(std::span<const uint8_t> b) {
  if (b.size() < kWTSInfoWSize) return std::nullopt;
  return wtsInfoW{le64(b, 192), le64(b, 200), le64(b, 208)};
}

std::optional<wtsClientAddressStruct> parseWTSClientAddress(std::span<const uint8_t> b) {
  if (b.size() < kWTSClientAddressSize) return std::nullopt;
  wtsClientAddressStruct a;
  a.AddressFamily = le32(b, 0);
  std::memcpy(a.Address.data(), b.data() + 4, a.Address.size());
  return a;
}

// Four little-endian 32-bit fields: the entry count, the low and high half of luid, and the
// attributes. A luid of 20 gives 01 00 00 00, 14 00 00 00, 00 00 00 00, 02 00 00 00.
std::array<uint8_t, 16> tokenPrivilegesEnable(uint64_t luid) {
  std::array<uint8_t, 16> b{};
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
  };
  put(0, 1);
  put(4, uint32_t(luid));
  put(8, uint32_t(luid >> 32));
  put(12, 2);  // SE_PRIVILEGE_ENABLED
  return b;
}

std::optional<std::u16string> toUTF16(std::string_view s) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes, so out does not grow again. A reallocation
  // would leave a stray copy of a password in freed memory.
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = base::DecodeRune(s);
    // A width of 1 tells an undecodable byte from a genuine U+FFFD, which takes three bytes and is
    // kept. NUL is refused because the system calls would end the text there.
    if ((r.rune == 0xFFFD && r.width == 1) || r.rune == 0) {
      wipeBytes(out.data(), out.size() * sizeof(char16_t));  // it may be a password
      return std::nullopt;
    }
    s.remove_prefix(r.width);
    if (r.rune < 0x10000) {
      out.push_back(char16_t(r.rune));
    } else {
      // Surrogate pair: for U+1F600, v is 0xF600, which gives 0xD83D and 0xDE00.
      char32_t v = r.rune - 0x10000;
      out.push_back(char16_t(0xD800 + (v >> 10)));
      out.push_back(char16_t(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

// Stops at the first NUL, so fixed-size or terminated texts may be passed whole. A surrogate
// without its partner becomes U+FFFD rather than an error.
std::string fromUTF16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    base::AppendRune(out, c);
  }
  return out;
}

void wipeUTF16(std::span<char16_t> b) { wipeBytes(b.data(), b.size_bytes()); }

// Trims the list's entries but not s, so s must come without surrounding spaces.
bool containsFoldList(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list) {
    if (base::EqualFoldUnicode(base::TrimSpace(e), s)) return true;
  }
  return false;
}

// "RDP-Tcp#3" gives "rdp"; an empty station name gives "other".
std::string windowsSessionType(std::string_view station) {
  std::string n = base::ToLower(base::TrimSpace(station));
  if (n == "console") return "console";
  if (base::HasPrefix(n, "rdp-")) return "rdp";
  return "other";
}

// The first match wins, so a guest-privilege account whose name ends in "$" is "system", not
// "service". The id test still holds when the account bears none of the names listed below it.
std::string windowsAccountType(const std::string& name, const userInfo3& rec) {
  if (rec.Priv == kUserPrivGuest) return "system";
  if (base::HasSuffix(name, "$")) return "service";
  if (rec.UserID == 501 || rec.UserID == 503 || rec.UserID == 504) return "system";
  std::string l = base::ToLower(name);
  if (l == "guest" || l == "defaultaccount" || l == "wdagutilityaccount") return "system";
  return "local";
}

windowsOSUsers::windowsOSUsers(windowsAccountLayer layer, std::function<base::Clock::WallTime()> now)
    : w_(std::move(layer)), now_(std::move(now)) {}

std::vector<std::string> windowsOSUsers::SupportedOperations() {
  return {"Reboot", "LogOffSession", "EnableUser", "DisableUser", "GrantAdministrator", "RevokeAdministrator",
          "CreateUser", "DeleteUser"};
}

// Never returns an empty error, even for status 0. Callers pass 1 when the layer lacks the
// function.
base::Error windowsOSUsers::statusError(uint32_t status) {
  std::string text = w_.systemMessage ? w_.systemMessage(status) : "";
  if (text.empty()) text = "winapi error #" + std::to_string(status);
  return base::Error::New(std::move(text));
}

// Ignores a zero handle, so error paths can call it without checking whether a buffer was handed
// out.
void windowsOSUsers::freeNet(uint64_t buffer) {
  if (buffer && w_.netApiBufferFree) w_.netApiBufferFree(buffer);
}
void windowsOSUsers::freeWTS(uint64_t buffer) {
  if (buffer && w_.wtsFreeMemory) w_.wtsFreeMemory(buffer);
}

base::Result<Snapshot> windowsOSUsers::Collect(const base::Context&) {
  Snapshot snap;
  snap.AdministratorGroup = administratorsGroup();
  snap.AgentAccount = agentAccount();
  snap.SupportedOperations = SupportedOperations();
  snap.Platform = "windows";
  auto users = enumerateUsers(now_ ? now_() : std::chrono::system_clock::now());
  if (!users) return base::Unexpected(users.error());
  auto hidden = hiddenAccounts();
  for (auto& u : *users) {
    u.Hidden = hidden.count(base::ToLower(u.Name)) > 0;
    // When the groups cannot be read, the user stays in the list with no groups and Administrator
    // false.
    if (auto groups = userLocalGroups(u.Name)) {
      u.Groups = *groups;
      u.Administrator = containsFoldList(u.Groups, snap.AdministratorGroup);
    }
  }
  snap.Users = std::move(*users);
  snap.Sessions = enumerateSessions();
  snap.Status = "ok";
  return snap;
}

// Follows the pages through resume, which the layer advances by reference. An error on a later
// page discards the users already read.
base::Result<std::vector<User>> windowsOSUsers::enumerateUsers(base::Clock::WallTime now) {
  std::vector<User> out;
  uint32_t resume = 0;
  for (;;) {
    if (!w_.netUserEnum) return base::Unexpected(base::Errorf("NetUserEnum: %w", statusError(1)));
    auto page = w_.netUserEnum(resume);
    // kErrorMoreData is not a failure: this page is valid and another follows.
    if (page.status != 0 && page.status != kErrorMoreData) {
      freeNet(page.buffer);
      return base::Unexpected(base::Errorf("NetUserEnum: %w", statusError(page.status)));
    }
    if (!page.buffer) break;
    for (const auto& rec : page.records) out.push_back(userFromInfo(rec, now));
    freeNet(page.buffer);
    // The limit is tested between pages and a page is never cut, so the result can exceed
    // kUserListLimit.
    if (page.status != kErrorMoreData || out.size() >= kUserListLimit) break;
  }
  return out;
}

User windowsOSUsers::userFromInfo(const userInfo3& rec, base::Clock::WallTime now) {
  User u;
  u.Name = fromUTF16(rec.Name);
  u.FullName = fromUTF16(rec.FullName);
  u.HomeDirectory = fromUTF16(rec.HomeDir);
  u.Enabled = (rec.Flags & kUFAccountDisable) == 0;
  u.LockedOut = (rec.Flags & kUFLockout) != 0;
  u.AuthNeverExpires = (rec.Flags & kUFDontExpirePasswd) != 0;
  u.AccountType = windowsAccountType(u.Name, rec);
  u.UID = accountSID(u.Name);
  // Zero and kTimeqForever both mean that no time is known; the field then stays 0.
  if (rec.LastLogon != 0 && rec.LastLogon != kTimeqForever) u.LastLogonTime = rec.LastLogon;
  if (rec.PasswordAge != 0 && rec.PasswordAge != kTimeqForever) {
    // PasswordAge is a span in seconds, not a date: at time 1000 an age of 400 gives 600. An age
    // reaching back to the epoch or before leaves the field 0.
    int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - rec.PasswordAge;
    if (t > 0) u.AuthLastChangedTime = uint64_t(t);
  }
  if (rec.AcctExpires != 0 && rec.AcctExpires != kTimeqForever) u.AuthExpiresTime = rec.AcctExpires;
  return u;
}

std::string windowsOSUsers::accountSID(const std::string& name) {
  auto n = toUTF16(name);
  if (!n || !w_.lookupAccountSID) return {};
  auto sid = w_.lookupAccountSID(*n);
  return sid ? fromUTF16(*sid) : std::string();
}

// Asks by well-known SID because the group's name differs with the system's language.
// SetAdministrator and Collect both rely on it, so they mean the same group.
std::string windowsOSUsers::administratorsGroup() {
  if (w_.wellKnownSIDName) {
    if (auto n = w_.wellKnownSIDName(kWinBuiltinAdministratorsSid); n && !n->empty()) return fromUTF16(*n);
  }
  return "Administrators";
}

base::Result<std::vector<std::string>> windowsOSUsers::userLocalGroups(const std::string& name) {
  auto n = toUTF16(name);
  if (!n) return base::Unexpected(base::Error::New("invalid argument"));
  if (!w_.netUserGetLocalGroups) return base::Unexpected(base::Errorf("NetUserGetLocalGroups: %w", statusError(1)));
  auto r = w_.netUserGetLocalGroups(*n);
  if (r.status != 0 || !r.buffer) {
    freeNet(r.buffer);
    return base::Unexpected(base::Errorf("NetUserGetLocalGroups: %w", statusError(r.status)));
  }
  std::vector<std::string> out;
  for (const auto& g : r.records) {
    if (!g.empty()) out.push_back(fromUTF16(g));
  }
  freeNet(r.buffer);
  return out;
}

// A name is hidden when its registry value is a zero DWORD or QWORD; other types and short data
// are ignored. Names are lowercased here and again in Collect's lookup, and both must stay so.
std::set<std::string> windowsOSUsers::hiddenAccounts() {
  std::set<std::string> out;
  if (!w_.regValues) return out;
  auto values = w_.regValues(kUserListKey);
  if (!values) return out;
  for (const auto& v : *values) {
    bool zero = (v.type == 4 && v.data.size() >= 4 && le32(v.data, 0) == 0) ||
                (v.type == 11 && v.data.size() >= 8 && le64(v.data, 0) == 0);
    if (zero) out.insert(base::ToLower(fromUTF16(v.name)));
  }
  return out;
}

// Falls back from the process token to the USERNAME variable and then to a fixed name, so the
// result is not blank when the first two have nothing.
std::string windowsOSUsers::agentAccount() {
  if (w_.processUserName) {
    if (auto n = w_.processUserName(); n && !n->empty()) return fromUTF16(*n);
  }
  if (w_.getenv) {
    if (auto u = w_.getenv("USERNAME"); !u.empty()) return u;
  }
  return "SYSTEM";
}

std::string windowsOSUsers::wtsQueryString(uint32_t id, uint32_t infoClass) {
  if (!w_.wtsQuerySessionInformation) return {};
  auto r = w_.wtsQuerySessionInformation(id, infoClass);
  std::string out;
  if (r.ok && r.buffer) {
    std::u16string s;
    // Pairs bytes into little-endian units; an odd last byte is dropped.
    for (size_t i = 0; i + 1 < r.bytes.size(); i += 2) {
      char16_t c = char16_t(r.bytes[i] | r.bytes[i + 1] << 8);
      if (c == 0) break;
      s.push_back(c);
    }
    out = std::string(base::TrimSpace(fromUTF16(s)));
  }
  freeWTS(r.buffer);
  return out;
}

std::optional<wtsInfoW> windowsOSUsers::wtsQuerySessionInfo(uint32_t id) {
  if (!w_.wtsQuerySessionInformation) return std::nullopt;
  auto r = w_.wtsQuerySessionInformation(id, kWTSSessionInfo);
  std::optional<wtsInfoW> out;
  if (r.ok && r.buffer) out = parseWTSInfoW(r.bytes);
  freeWTS(r.buffer);
  return out;
}

std::string windowsOSUsers::wtsQueryClientAddress(uint32_t id) {
  if (!w_.wtsQuerySessionInformation) return {};
  auto r = w_.wtsQuerySessionInformation(id, kWTSClientAddress);
  std::optional<wtsClientAddressStruct> a;
  if (r.ok && r.buffer) a = parseWTSClientAddress(r.bytes);
  freeWTS(r.buffer);
  if (!a) return {};
  base::netip::Addr addr;
  if (a->AddressFamily == kAFInet) {
    // The address starts two bytes into the field, after the port.
    addr = base::netip::AddrFromSlice(a->Address.data() + 2, 4);
  } else if (a->AddressFamily == kAFInet6) {
    addr = base::netip::AddrFromSlice(a->Address.data() + 2, 16);
  } else {
    return {};
  }
  if (addr.IsUnspecified()) return {};
  return addr.String();
}

std::vector<Session> windowsOSUsers::enumerateSessions() {
  std::vector<Session> out;
  if (!w_.wtsEnumerateSessions) return out;
  auto list = w_.wtsEnumerateSessions();
  if (list.status != 0 || !list.buffer) {
    freeWTS(list.buffer);
    return out;
  }
  for (const auto& si : list.records) {
    Session s;
    s.Account = wtsQueryString(si.SessionID, kWTSUserName);
    // A session without a user name has nobody logged on, so it is left out.
    if (s.Account.empty()) continue;
    s.SessionID = std::to_string(si.SessionID);
    s.Type = windowsSessionType(fromUTF16(si.WinStationName));
    switch (si.State) {
      case 0: s.State = "active"; break;
      case 1: case 2: case 3: case 5: s.State = "idle"; break;
      case 4: s.State = "disconnected"; break;
      default: break;
    }
    s.ClientName = wtsQueryString(si.SessionID, kWTSClientName);
    s.ClientAddress = wtsQueryClientAddress(si.SessionID);
    if (auto info = wtsQuerySessionInfo(si.SessionID)) {
      // FILETIME counts 100 ns steps from 1601: a value 10000000 above kFiletimeUnixEpoch gives 1.
      // The comparison keeps the unsigned subtraction from wrapping.
      if (info->LogonTime > kFiletimeUnixEpoch) s.LoginTime = (info->LogonTime - kFiletimeUnixEpoch) / 10000000;
      // Without an earlier input time the idle time stays 0, and the difference cannot wrap.
      if (info->LastInputTime > 0 && info->LastInputTime < info->CurrentTime) {
        s.IdleSeconds = (info->CurrentTime - info->LastInputTime) / 10000000;
      }
    }
    out.push_back(std::move(s));
  }
  freeWTS(list.buffer);
  return out;
}

base::Error windowsOSUsers::SetUserEnabled(const base::Context&, const std::string& name, bool enabled) {
  auto n = toUTF16(name);
  if (!n) return invalidName();
  if (!w_.netUserGetInfo) return base::Errorf("NetUserGetInfo: %w", statusError(1));
  auto info = w_.netUserGetInfo(*n);
  freeNet(info.buffer);
  if (info.status != 0) return base::Errorf("NetUserGetInfo: %w", statusError(info.status));
  // Starts from the current flags because the call replaces them all. Enabling 0x202 writes 0x200;
  // a flag such as kUFDontExpirePasswd survives.
  uint32_t flags = info.records.Flags;
  flags = enabled ? flags & ~kUFAccountDisable : flags | kUFAccountDisable;
  uint32_t st = w_.netUserSetInfo1008 ? w_.netUserSetInfo1008(*n, userInfo1008{flags}) : 1;
  if (st != 0) return base::Errorf("NetUserSetInfo: %w", statusError(st));
  return {};
}

base::Error windowsOSUsers::SetAdministrator(const base::Context&, const std::string& name, bool admin) {
  auto group = toUTF16(administratorsGroup());
  if (!group) return base::Error::New("invalid argument");
  auto n = toUTF16(name);
  if (!n) return invalidName();
  uint32_t st = w_.netLocalGroupMembers ? w_.netLocalGroupMembers(admin, *group, localGroupMembersInfo3{n->c_str()}) : 1;
  if (st != 0) return base::Errorf("NetLocalGroup members: %w", statusError(st));
  return {};
}

// The account exists once netUserAdd succeeds, and later failures do not remove it. A failed full
// name goes unreported, while a failed administrator grant is returned as an error.
base::Error windowsOSUsers::CreateUser(const base::Context& ctx, const CreateRequest& req) {
  auto n = toUTF16(req.Name);
  if (!n) return invalidName();
  auto pw16 = toUTF16(req.Password);
  if (!pw16) return NewCodedError("invalid_input", "invalid initial password");
  std::optional<secretUTF16> pw;
  // Built in place, since the type cannot be copied. The plain UTF-16 copy is wiped right after,
  // leaving one buffer for the call.
  pw.emplace(w_, *pw16);
  wipeUTF16(std::span<char16_t>(pw16->data(), pw16->size()));
  std::optional<std::u16string> full;
  if (!req.FullName.empty()) full = toUTF16(req.FullName);
  userInfo1 info;
  info.Name = n->c_str();
  info.Password = pw->data();
  info.Priv = kUserPrivUser;
  info.Flags = kUFScript | kUFNormalAccount;
  if (full) info.Comment = full->c_str();
  uint32_t st = w_.netUserAdd ? w_.netUserAdd(info) : 1;
  // Wipes and releases the password as soon as the call is over, before the status is looked at.
  // info.Password dangles from here on.
  pw.reset();
  if (st != 0) return base::Errorf("NetUserAdd: %w", statusError(st));
  // The level 1 record has no full name member, so the name needs its own call once the account
  // exists.
  if (full && w_.netUserSetInfo1011) w_.netUserSetInfo1011(*n, userInfo1011{full->c_str()});
  if (req.Administrator) {
    if (auto err = SetAdministrator(ctx, req.Name, true)) {
      return base::Errorf("account created but not made an administrator: %w", err);
    }
  }
  return {};
}

base::Error windowsOSUsers::DeleteUser(const base::Context&, const std::string& name, bool removeHome) {
  auto n = toUTF16(name);
  if (!n) return invalidName();
  // Looked up before the deletion, because afterwards the name no longer resolves and the profile
  // is found by SID.
  std::string sid = accountSID(name);
  uint32_t st = w_.netUserDel ? w_.netUserDel(*n) : 1;
  if (st != 0) return base::Errorf("NetUserDel: %w", statusError(st));
  if (removeHome && !sid.empty() && w_.deleteProfile) {
    // The account is already gone, so a profile that cannot be deleted does not turn the result
    // into an error.
    if (auto s = toUTF16(sid)) (void)w_.deleteProfile(*s);
  }
  return {};
}

base::Error windowsOSUsers::LogOffSession(const base::Context&, const std::string& sessionID) {
  uint32_t id = 0;
  if (!validDecimal32(base::TrimSpace(sessionID), id)) {
    return NewCodedError("invalid_input", base::Sprintf("%q is not a Windows session id", sessionID));
  }
  base::Error err = w_.wtsLogoffSession ? w_.wtsLogoffSession(id) : statusError(1);
  if (err) return base::Errorf("WTSLogoffSession: %v", err);
  return {};
}

// Windows leaves this privilege disabled in a token even when the account holds it, so it must be
// enabled before a shutdown call. The token is closed whether or not the lookup succeeds.
base::Error windowsOSUsers::enableShutdownPrivilege() {
  if (!w_.openProcessToken || !w_.lookupPrivilegeValue || !w_.adjustTokenPrivileges) return statusError(1);
  auto token = w_.openProcessToken(kTokenAdjustPrivilegesQuery);
  if (!token) return token.error();
  base::Error err;
  auto luid = w_.lookupPrivilegeValue(u"SeShutdownPrivilege");
  if (!luid) {
    err = luid.error();
  } else {
    auto tp = tokenPrivilegesEnable(*luid);
    err = w_.adjustTokenPrivileges(*token, tp);
  }
  if (w_.closeHandle) w_.closeHandle(*token);
  return err;
}

base::Error windowsOSUsers::Reboot(const base::Context&, uint64_t delaySeconds, const std::string& message) {
  if (auto err = enableShutdownPrivilege()) {
    return NewCodedError("permission_denied", base::Sprintf("the agent may not restart this machine: %v", err));
  }
  std::optional<std::u16string> msg;
  // A blank or unconvertible message does not stop the restart; it goes ahead without a text.
  if (auto m = base::TrimSpace(message); !m.empty()) msg = toUTF16(m);
  if (!w_.initiateSystemShutdown) return base::Errorf("InitiateSystemShutdownEx: %v", statusError(1));
  // The two flags mean that applications are not forced to close, and that the machine restarts
  // instead of staying off.
  auto err = w_.initiateSystemShutdown(msg ? msg->c_str() : nullptr, uint32_t(delaySeconds), false, true,
                                       kShutdownReasonPlanned);
  if (err) return base::Errorf("InitiateSystemShutdownEx: %v", err);
  return {};
}

}  // namespace rodiravo::nusp::osusers
