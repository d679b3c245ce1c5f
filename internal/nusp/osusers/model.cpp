/*
 * Turns a snapshot of accounts and sessions into message parameters and keeps the result of the
 * last operation. Append writes the fixed fields first, stops early with zeroed counts when the
 * component is absent or disabled, then links sessions to users by lower-cased account name and
 * writes the numbered rows. Text is normalised or cut to a length on the way out, and the snapshot
 * itself is not changed. Recorder is the one piece of shared state here, guarded by its mutex.
 */
#include <algorithm>
#include <unordered_map>

#include "internal/base/strings.hpp"
#include "internal/nusp/osusers/osusers.hpp"

namespace rodiravo::nusp::osusers {

namespace {

constexpr size_t kMaxUserRows = 128, kMaxSessionRows = 32;

// The limit counts bytes; shorter text is returned whole.
std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string path(std::string_view prefix, std::string_view rest) {
  std::string p(prefix);
  p += rest;
  return p;
}

void appendLastOperation(Message& m, std::string_view prefix, const Recorder* rec) {
  // Last is read once, so the three fields describe the same operation even if another is recorded
  // meanwhile. A null recorder gives a default Result.
  Result r = rec ? rec->Last() : Result{};
  m.SetString(path(prefix, "LastOperationStatus"), r.Status);
  m.SetString(path(prefix, "LastOperationCode"), r.Code);
  m.SetString(path(prefix, "LastOperationMessage"), cut(r.Message, 256));
}

// Writes the counts as explicit zeros, so a reader sees an empty table rather than missing
// parameters.
void appendEmpty(Message& m, std::string_view prefix, std::string_view status, std::string_view detail) {
  m.SetString(path(prefix, "Status"), status);
  m.SetString(path(prefix, "StatusDetail"), cut(detail, 256));
  for (const char* n : {"UserNumberOfEntries", "SessionNumberOfEntries", "TotalUsers", "EnabledUsers",
                        "AdministratorCount", "LoggedInCount"}) {
    m.SetUint(path(prefix, n), 0);
  }
  m.SetString(path(prefix, "SupportedOperations"), "");
}

// Lower sorts first: ordinary accounts 0, hidden ones 1, system and service accounts 2 whether
// hidden or not. Compares AccountType as collected, before NormalizeAccountType runs.
int rank(const User& u) {
  if (u.AccountType == "system" || u.AccountType == "service") return 2;
  return u.Hidden ? 1 : 0;
}

// An exact match, so callers pass text that is already trimmed and lower-cased.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

void Recorder::Record(Result r) {
  std::lock_guard lock(mu_);
  last_ = std::move(r);
}

Result Recorder::Last() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so the caller's Result cannot change under it.
  return last_;
}

std::vector<User> sortedUsers(const std::vector<User>& users) {
  std::vector<User> out = users;
  // Order is rank, then administrators, then name without regard to case. A visible "bob" who is
  // administrator precedes "Alice" who is not, and a hidden administrator follows both. Stable
  // sorting keeps the collected order for equal users.
  std::stable_sort(out.begin(), out.end(), [](const User& a, const User& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.Administrator != b.Administrator) return a.Administrator;
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return out;
}

std::string NormalizeAccountType(std::string_view t) {
  std::string v = base::ToLower(base::TrimSpace(t));
  return oneOf(v, {"local", "domain", "cloud", "system", "service"}) ? v : "";
}

std::string NormalizeSessionType(std::string_view t) {
  std::string v = base::ToLower(base::TrimSpace(t));
  // Empty stays empty, meaning not reported, while an unknown word becomes "other". The account
  // type and session state normalisers turn unknown words into empty text instead.
  if (v.empty() || oneOf(v, {"console", "rdp", "ssh", "screensharing", "other"})) return v;
  return "other";
}

std::string NormalizeSessionState(std::string_view t) {
  std::string v = base::ToLower(base::TrimSpace(t));
  return oneOf(v, {"active", "idle", "locked", "disconnected"}) ? v : "";
}

// Console beats remote, and remote beats service. An ssh session with an "other" session gives
// "remote"; adding a console session anywhere in the list gives "console".
std::string SummarizeSessionTypes(const std::vector<const Session*>& sessions) {
  if (sessions.empty()) return "none";
  std::string answer;
  for (const Session* s : sessions) {
    std::string t = NormalizeSessionType(s->Type);
    if (t == "console") return "console";
    if (t == "rdp" || t == "ssh" || t == "screensharing") {
      answer = "remote";
    } else if (answer != "remote") {
      answer = "service";
    }
  }
  return answer;
}

std::string joinWithin(const std::vector<std::string>& list, size_t limit) {
  std::string out;
  for (const auto& raw : list) {
    auto e = base::TrimSpace(raw);
    if (e.empty()) continue;
    // Counts the comma before it is added. With limit 4, "a" and "bb" need 1 + 1 + 2 = 4 and fit;
    // a further "c" would need 6.
    size_t need = out.size() + (out.empty() ? 0 : 1) + e.size();
    // Stops instead of skipping, so the result is an unbroken run from the start of the list, with
    // no item cut in half.
    if (need > limit) break;
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

void Append(Message* msg, bool installed, bool enabled, std::chrono::system_clock::time_point now,
            const Recorder* recorder, const Snapshot& snap) {
  if (!msg) return;
  Message& m = *msg;
  const std::string_view P = kPrefix;
  m.SetBool(path(P, "Installed"), installed);
  m.SetBool(path(P, "Enable"), enabled);
  if (!snap.Platform.empty()) m.SetString(path(P, "Platform"), snap.Platform);
  appendLastOperation(m, P, recorder);
  // Tested before enabled, so a component that is both absent and disabled reports
  // "not_installed".
  if (!installed) return appendEmpty(m, P, "not_installed", snap.StatusDetail);
  if (!enabled) return appendEmpty(m, P, "disabled", "");

  std::string status = snap.Status.empty() ? "ok" : snap.Status;
  m.SetString(path(P, "Status"), status);
  m.SetString(path(P, "StatusDetail"), cut(snap.StatusDetail, 256));
  // With another status the collect time stays unset, but the users and sessions in the snapshot
  // are still written below.
  if (status == "ok") {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A time before 1970 is negative and would wrap to a huge unsigned number, so it becomes 0.
    m.SetUint(path(P, "LastCollectTime"), secs > 0 ? uint64_t(secs) : 0);
  }
  m.SetString(path(P, "AgentAccount"), cut(snap.AgentAccount, 128));
  m.SetString(path(P, "AdministratorGroup"), cut(snap.AdministratorGroup, 64));
  m.SetString(path(P, "SupportedOperations"),
              joinWithin(snap.SupportedOperations.value_or(std::vector<std::string>{}), 256));

  // Holds pointers into snap.Sessions, valid because the snapshot outlives this call and is not
  // modified. Lower-cased keys let a session of "Bob" match the user "bob".
  std::unordered_map<std::string, std::vector<const Session*>> byAccount;
  for (const auto& s : snap.Sessions) byAccount[base::ToLower(s.Account)].push_back(&s);
  // Gives sessionsOf something lasting to refer to when a user has no session, as it returns a
  // reference.
  static const std::vector<const Session*> kNone;
  auto sessionsOf = [&](const User& u) -> const std::vector<const Session*>& {
    auto it = byAccount.find(base::ToLower(u.Name));
    return it == byAccount.end() ? kNone : it->second;
  };

  uint64_t enabledUsers = 0, admins = 0, loggedIn = 0;
  // Counts the whole snapshot, not just the rows written: 200 users give TotalUsers 200 and
  // UserNumberOfEntries 128. A session whose account matches no user adds nothing to
  // LoggedInCount.
  for (const auto& u : snap.Users) {
    enabledUsers += u.Enabled;
    admins += u.Administrator;
    loggedIn += !sessionsOf(u).empty();
  }
  m.SetUint(path(P, "TotalUsers"), snap.Users.size());
  m.SetUint(path(P, "EnabledUsers"), enabledUsers);
  m.SetUint(path(P, "AdministratorCount"), admins);
  m.SetUint(path(P, "LoggedInCount"), loggedIn);
  m.SetUint(path(P, "UserNumberOfEntries"), std::min(snap.Users.size(), kMaxUserRows));

  // Sorting before the cap means that hidden, system and service accounts are the first to be left
  // out.
  auto users = sortedUsers(snap.Users);
  for (size_t i = 0; i < users.size() && i < kMaxUserRows; ++i) {
    const User& u = users[i];
    const auto& sess = sessionsOf(u);
    // Row numbers start at 1, so users[0] becomes User.1.
    std::string R = path(P, "User.") + std::to_string(i + 1) + ".";
    m.SetString(R + "Name", cut(u.Name, 128));
    m.SetString(R + "FullName", cut(u.FullName, 128));
    m.SetString(R + "UID", cut(u.UID, 96));
    m.SetBool(R + "Enabled", u.Enabled);
    m.SetBool(R + "Administrator", u.Administrator);
    m.SetString(R + "Groups", joinWithin(u.Groups, 512));
    m.SetString(R + "AccountType", NormalizeAccountType(u.AccountType));
    m.SetBool(R + "Hidden", u.Hidden);
    m.SetBool(R + "LockedOut", u.LockedOut);
    m.SetString(R + "HomeDirectory", cut(u.HomeDirectory, 256));
    m.SetString(R + "Shell", cut(u.Shell, 128));
    m.SetUint(R + "LastLogonTime", u.LastLogonTime);
    m.SetBool(R + "LoggedIn", !sess.empty());
    m.SetString(R + "SessionType", SummarizeSessionTypes(sess));
    m.SetUint(R + "AuthLastChangedTime", u.AuthLastChangedTime);
    m.SetUint(R + "AuthExpiresTime", u.AuthExpiresTime);
    m.SetBool(R + "AuthNeverExpires", u.AuthNeverExpires);
    m.SetUint(R + "CreatedTime", u.CreatedTime);
  }

  m.SetUint(path(P, "SessionNumberOfEntries"), std::min(snap.Sessions.size(), kMaxSessionRows));
  // Sessions keep their collected order, so those past the 32nd get no row; they still count for
  // their users above.
  for (size_t i = 0; i < snap.Sessions.size() && i < kMaxSessionRows; ++i) {
    const Session& s = snap.Sessions[i];
    std::string S = path(P, "Session.") + std::to_string(i + 1) + ".";
    m.SetString(S + "SessionID", cut(s.SessionID, 64));
    m.SetString(S + "Account", cut(s.Account, 128));
    m.SetString(S + "Type", NormalizeSessionType(s.Type));
    m.SetString(S + "State", NormalizeSessionState(s.State));
    m.SetString(S + "ClientName", cut(s.ClientName, 128));
    m.SetString(S + "ClientAddress", cut(s.ClientAddress, 64));
    m.SetUint(S + "LoginTime", s.LoginTime);
    m.SetUint(S + "IdleSeconds", s.IdleSeconds);
  }
}

}  // namespace rodiravo::nusp::osusers
