/*
 * Feeds hand-built Snapshot values to Append and reads the resulting Message back as text, so the
 * expectations pin the reported field names, limits and spellings. The tests run from the
 * switched-off states through caps and row order down to the helpers that normalise and join
 * values. The last test moves to the Recorder, whose stored Result Append copies into the
 * LastOperation fields.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/nusp/osusers/fake_backend_test.hpp"

namespace rodiravo::nusp::osusers {
namespace {

using testing::user;

// A fixed clock lets LastCollectTime be compared as the exact text 1700000000.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
const std::string P = "Device.NUSP_OSUsers.";

// Keeps a field that was not sent apart from one sent empty: the first reads as "<absent>", the
// second as "". Several tests depend on that difference.
std::string str(const Message& m, const std::string& rest) {
  auto v = m.Get(P + rest);
  return v ? ValueToString(*v) : "<absent>";
}

TEST(Append, NotInstalledAndDisabled) {
  Recorder rec;
  rec.Record({"Error", "unsupported", "this platform has no account backend"});
  Snapshot snap;
  snap.Platform = "macos";
  snap.StatusDetail = "why";
  snap.Users = {user("alice", true, true)};
  // One flag is off in each pass: first not installed but enabled, then installed but disabled.
  // StatusDetail survives only in the first.
  for (bool installed : {false, true}) {
    Message m;
    Append(&m, installed, !installed, kNow, &rec, snap);
    EXPECT_EQ(str(m, "Installed"), installed ? "true" : "false");
    EXPECT_EQ(str(m, "Platform"), "macos");
    EXPECT_EQ(str(m, "LastOperationCode"), "unsupported");
    EXPECT_EQ(str(m, "Status"), installed ? "disabled" : "not_installed");
    EXPECT_EQ(str(m, "StatusDetail"), installed ? "" : "why");
    // The snapshot holds alice, an enabled administrator, so zeros here show that the counts
    // ignore collected users while the feature is off.
    for (const char* n : {"UserNumberOfEntries", "SessionNumberOfEntries", "TotalUsers", "EnabledUsers",
                          "AdministratorCount", "LoggedInCount"}) {
      EXPECT_EQ(str(m, n), "0") << n;
    }
    EXPECT_EQ(str(m, "SupportedOperations"), "");
    for (const char* n : {"LastCollectTime", "AgentAccount", "AdministratorGroup", "User.1.Name"}) {
      EXPECT_EQ(str(m, n), "<absent>") << n;
    }
  }
  Append(nullptr, true, true, kNow, &rec, snap);  // no message: nothing
}

TEST(Append, StatusAndLastCollectTime) {
  Snapshot snap;
  Message m;
  // Without a recorder the LastOperation fields are still sent, as empty text, whereas an empty
  // Platform is left out.
  Append(&m, true, true, kNow, nullptr, snap);
  EXPECT_EQ(str(m, "Status"), "ok");
  EXPECT_EQ(str(m, "LastCollectTime"), "1700000000");
  EXPECT_EQ(str(m, "LastOperationStatus"), "");
  EXPECT_EQ(str(m, "Platform"), "<absent>");
  // A failed read still reports the users it has, but drops LastCollectTime so that the time is
  // not taken for a good collection.
  snap.Status = "read_error";
  snap.StatusDetail = std::string(300, 'd');
  snap.Users = {user("alice", true, false)};
  Message r;
  Append(&r, true, true, kNow, nullptr, snap);
  EXPECT_EQ(str(r, "Status"), "read_error");
  EXPECT_EQ(str(r, "StatusDetail"), std::string(256, 'd'));
  EXPECT_EQ(str(r, "LastCollectTime"), "<absent>");
  EXPECT_EQ(str(r, "User.1.Name"), "alice");
  Message before;
  // A time before the epoch is reported as 0, not as -5.
  Append(&before, true, true, std::chrono::system_clock::time_point(std::chrono::seconds(-5)), nullptr, {});
  EXPECT_EQ(str(before, "LastCollectTime"), "0");
}

TEST(Append, CapsCountsAndCuts) {
  Snapshot snap;
  // Even numbers are enabled, 65 of 130, and u000 to u002 are administrators. Counting just the
  // 128 rows sent would give 64 enabled, so the totals must come from the full list.
  for (int i = 0; i < 130; ++i) snap.Users.push_back(user(base::Sprintf("u%03d", i), i % 2 == 0, i < 3));
  snap.Users[0].FullName = std::string(200, 'f');
  snap.Users[0].UID = std::string(100, 's');
  snap.Users[0].HomeDirectory = std::string(300, 'h');
  // IDs run from 100 to 139. With 32 rows sent, the last one is 100 + 31 = 131, and u129's session
  // is past the cap yet still counts towards LoggedInCount.
  for (int i = 0; i < 40; ++i) {
    Session s;
    s.SessionID = std::to_string(100 + i);
    s.Account = i < 39 ? "U005" : "u129";  // case differs: still that user's
    s.Type = i == 39 ? "rdp" : "Services";
    snap.Sessions.push_back(s);
  }
  Message m;
  Append(&m, true, true, kNow, nullptr, snap);
  EXPECT_EQ(str(m, "TotalUsers"), "130");
  EXPECT_EQ(str(m, "UserNumberOfEntries"), "128");
  EXPECT_EQ(str(m, "EnabledUsers"), "65");
  EXPECT_EQ(str(m, "AdministratorCount"), "3");
  EXPECT_EQ(str(m, "LoggedInCount"), "2");  // u129 has no row but is counted
  EXPECT_EQ(str(m, "SessionNumberOfEntries"), "32");
  EXPECT_EQ(str(m, "Session.32.SessionID"), "131");
  EXPECT_EQ(str(m, "Session.33.SessionID"), "<absent>");
  // A session row turns the raw "Services" into "other", while the user's summary below reads the
  // same raw type as "service".
  EXPECT_EQ(str(m, "Session.1.Type"), "other");
  // Administrators first, then by name: the last two in display order are left out.
  EXPECT_EQ(str(m, "User.1.Name"), "u000");
  EXPECT_EQ(str(m, "User.4.Name"), "u003");
  EXPECT_EQ(str(m, "User.128.Name"), "u127");
  EXPECT_EQ(str(m, "User.1.FullName").size(), 128u);
  EXPECT_EQ(str(m, "User.1.UID").size(), 96u);
  EXPECT_EQ(str(m, "User.1.HomeDirectory").size(), 256u);
  EXPECT_EQ(str(m, "User.6.Name"), "u005");
  EXPECT_EQ(str(m, "User.6.LoggedIn"), "true");
  EXPECT_EQ(str(m, "User.6.SessionType"), "service");
  EXPECT_EQ(str(m, "User.7.SessionType"), "none");
}

TEST(Append, DisplayOrderAndSessionMatching) {
  Snapshot snap;
  User zed = user("zed", true, false);
  zed.Hidden = true;
  User svc = user("Aaa-svc", true, true);
  svc.AccountType = "system";
  User cap = user("aab", true, false);
  cap.AccountType = "System";
  // Aaa-svc is an administrator and first by name, yet its "system" type puts it last. The
  // capitalised "System" of aab does not move it in the order, though it is reported in lower
  // case.
  snap.Users = {svc, user("alice", true, false), zed, user("bob", true, true), cap};
  Session s;
  // Append compares the account with its prefix kept, unlike sameAccount, which drops everything
  // up to the last backslash.
  s.Account = "DESK\\alice";
  snap.Sessions = {s};
  auto sorted = sortedUsers(snap.Users);
  std::vector<std::string> names;
  for (const auto& u : sorted) names.push_back(u.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "aab", "alice", "zed", "Aaa-svc"}));
  EXPECT_EQ(snap.Users[0].Name, "Aaa-svc");  // input untouched
  Message m;
  Append(&m, true, true, kNow, nullptr, snap);
  EXPECT_EQ(str(m, "User.2.AccountType"), "system");
  EXPECT_EQ(str(m, "User.3.Name"), "alice");
  EXPECT_EQ(str(m, "User.3.LoggedIn"), "false");  // the prefixed session is not alice's
  EXPECT_EQ(str(m, "User.3.AccountType"), "");
}

TEST(Append, Normalisers) {
  struct {
    std::string in, type, state;
  } rows[] = {{"RDP-Tcp#0", "other", ""},
              {" Console ", "console", ""},
              {"", "", ""},
              {" ACTIVE ", "other", "active"},
              {"locked", "other", "locked"},
              {"disconnected", "other", "disconnected"}};
  // An unknown type becomes "other" but an empty one stays empty; an unknown state becomes empty.
  for (const auto& r : rows) {
    EXPECT_EQ(NormalizeSessionType(r.in), r.type) << r.in;
    EXPECT_EQ(NormalizeSessionState(r.in), r.state) << r.in;
  }
  EXPECT_EQ(NormalizeAccountType(" Domain "), "domain");
  EXPECT_EQ(NormalizeAccountType("person"), "");
  auto types = [](std::vector<std::string> ts) {
    // Sized once before any address is taken, so the pointers in ps stay valid through the call.
    std::vector<Session> ss(ts.size());
    std::vector<const Session*> ps;
    for (size_t i = 0; i < ts.size(); ++i) {
      ss[i].Type = ts[i];
      ps.push_back(&ss[i]);
    }
    return SummarizeSessionTypes(ps);
  };
  // Console outranks remote, and remote outranks service, whatever the order of the sessions. No
  // sessions at all gives "none".
  EXPECT_EQ(types({"rdp", "console"}), "console");
  EXPECT_EQ(types({"rdp", "Services"}), "remote");
  EXPECT_EQ(types({"Services", "ssh"}), "remote");
  EXPECT_EQ(types({"Services", ""}), "service");
  EXPECT_EQ(types({}), "none");
}

TEST(Append, JoinWithin) {
  std::vector<std::string> ops = {"Reboot", "CreateUser", "DeleteUser", "EnableUser", "DisableUser",
                                  "LogOffSession", "GrantAdministrator", "RevokeAdministrator"};
  std::string all = joinWithin(ops, 256);
  EXPECT_EQ(all, "Reboot,CreateUser,DeleteUser,EnableUser,DisableUser,LogOffSession,GrantAdministrator,"
                 "RevokeAdministrator");
  // The blank entry is skipped. 250 + 1 + 1 makes 252 bytes; a comma and ten more would make 263,
  // over 256, so joining stops there.
  std::vector<std::string> groups = {" ", std::string(250, 'a'), "b", std::string(10, 'c'), "d"};
  EXPECT_EQ(joinWithin(groups, 256), std::string(250, 'a') + ",b");  // "c..." does not fit; "d" is not tried
  EXPECT_EQ(joinWithin({std::string(256, 'x')}, 256), std::string(256, 'x'));
  // Each entry after the first costs 10 bytes with its comma: 51 entries take 509 bytes, and a
  // 52nd would need 519.
  std::vector<std::string> many(60, std::string(9, 'g'));
  std::string g = joinWithin(many, 512);
  EXPECT_EQ(g.size(), 51u * 10 - 1);
  Snapshot snap;
  // 250 + 1 + 6 is 257, one byte too many, so Reboot is dropped whole and not cut.
  snap.SupportedOperations = std::vector<std::string>{std::string(250, 'o'), "Reboot"};
  Message m;
  Append(&m, true, true, kNow, nullptr, snap);
  EXPECT_EQ(str(m, "SupportedOperations"), std::string(250, 'o'));
}

TEST(Recorder, LastAndMessageCut) {
  Recorder rec;
  EXPECT_EQ(rec.Last(), Result{});
  // Reads race with writes here. A Result must come back either empty or with its full 300-byte
  // message, not half replaced.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) rec.Record({"Success", "ok", std::string(300, 'm')});
  });
  for (int i = 0; i < 200; ++i) {
    Result r = rec.Last();
    EXPECT_TRUE(r.Status.empty() || r.Message.size() == 300);
  }
  writer.join();
  Message m;
  // Last returned all 300 bytes above, so the cut to 256 belongs to Append. The outcome is
  // reported even when not installed.
  Append(&m, false, true, kNow, &rec, {});
  EXPECT_EQ(str(m, "LastOperationMessage"), std::string(256, 'm'));
}

}  // namespace
}  // namespace rodiravo::nusp::osusers
