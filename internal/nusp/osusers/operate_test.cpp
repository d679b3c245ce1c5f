/*
 * Drives Operate against a fake backend that records its calls, comparing both the Result and the
 * calls that were made. Most cases start from one made-up desktop, whose accounts and sessions are
 * chosen so that each guard has something to trip on. A large table covers the usual answers; the
 * smaller tests cover guard order, failed collection, input limits and error codes. The last one
 * checks name matching and the result message directly.
 */
#include <gtest/gtest.h>

#include "internal/nusp/osusers/fake_backend_test.hpp"

namespace rodiravo::nusp::osusers {
namespace {

using testing::fakeBackend;
using testing::user;

// Sets the fields under the exact keys given, so a case can use a bare name, a full path or an odd
// prefix to exercise the input lookup.
Message in(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Message m;
  for (const auto& [k, v] : kv) m.SetString(k, v);
  return m;
}

// Builds the exact path the command table holds, for instance "Device.NUSP_OSUsers.Reboot()" from
// "Reboot".
std::string cmd(const std::string& op) { return "Device.NUSP_OSUsers." + op + "()"; }

// A desktop: the agent runs as SYSTEM, alice is the only enabled administrator.
fakeBackend desktop() {
  fakeBackend b;
  // The prefix differs from the plain "system" of session 7, so the self checks pass only if
  // prefix and case are both ignored. No user in the list has this name, which leaves the self
  // check as the sole guard for it.
  b.snap.AgentAccount = "NT AUTHORITY\\SYSTEM";
  // Bob is an enabled plain user with a session, carol a disabled administrator, and DESK\Dave a
  // disabled plain user with a prefix. Carol's rights don't make alice any less the last enabled
  // administrator.
  b.snap.Users = {user("alice", true, true), user("bob", true, false), user("carol", false, true),
                  user("DESK\\Dave", false, false)};
  Session s;
  s.SessionID = "2";
  s.Account = "bob";
  Session self;
  self.SessionID = "7";
  self.Account = "system";
  b.snap.Sessions = {s, self};
  return b;
}

// One table case: the command and its input, the complete Result expected, and the backend calls
// it should cause.
struct row {
  std::string name, command;
  Message input;
  Result want;
  std::vector<std::string> calls;  // after Collect
};

TEST(Operate, RefusalsAndOutcomes) {
  // One byte over the 256-byte password limit; the "create admin" row uses exactly 256 bytes, and
  // a 128-byte name, to show that the limits themselves are allowed.
  const std::string tooLong(257, 'p');
  // An empty call list means that nothing was changed: the command was refused or the account was
  // already in the wanted state. "enable last admin" and "disable disabled admin" are of the
  // second kind and still report success. "reboot lower name" shows that input names are
  // case-sensitive: the delay is not found, so the reboot is immediate.
  std::vector<row> rows = {
      {"unknown path", "  Device.NUSP_OSUsers.Frobnicate() ", {},
       {"Error", "unsupported", "Device.NUSP_OSUsers.Frobnicate() is not a Device.NUSP_OSUsers command"}, {}},
      {"other case", "device.nusp_osusers.reboot()", {},
       {"Error", "unsupported", "device.nusp_osusers.reboot() is not a Device.NUSP_OSUsers command"}, {}},
      {"reboot now", " " + cmd("Reboot") + " ", {}, {"Success", "ok", "Rebooting now"}, {"Reboot 0"}},
      {"reboot 3600", cmd("Reboot"), in({{"RebootDelay", "3600"}}), {"Success", "ok", "Rebooting in 3600 seconds"},
       {"Reboot 3600"}},
      {"reboot 3601", cmd("Reboot"), in({{"Device.NUSP_OSUsers.RebootDelay", "3601"}}),
       {"Error", "invalid_input", "RebootDelay must be at most 3600 seconds"}, {}},
      {"reboot suffix path", cmd("Reboot"), in({{"X.RebootDelay", "12"}}), {"Success", "ok", "Rebooting in 12 seconds"},
       {"Reboot 12"}},
      {"reboot lower name", cmd("Reboot"), in({{"rebootdelay", "12"}}), {"Success", "ok", "Rebooting now"}, {"Reboot 0"}},
      {"logoff missing", cmd("LogOffSession"), {}, {"Error", "invalid_input", "LogOffSession requires a SessionID input"},
       {}},
      {"logoff unknown", cmd("LogOffSession"), in({{"SessionID", " 9 "}}),
       {"Error", "session_not_found", "no live session 9"}, {}},
      {"logoff self", cmd("LogOffSession"), in({{"SessionID", "7"}}),
       {"Error", "self_target", "session 7 belongs to the agent's own account NT AUTHORITY\\SYSTEM"}, {}},
      {"logoff", cmd("LogOffSession"), in({{"SessionID", "2"}}), {"Success", "ok", "Signed bob out of session 2"},
       {"LogOffSession 2"}},
      {"create dash", cmd("CreateUser"), in({{"NewName", "-x"}}),
       {"Error", "invalid_input", "an account name cannot start with \"-\""}, {}},
      {"create empty", cmd("CreateUser"), {}, {"Error", "invalid_input", "an account name is required"}, {}},
      {"create blank inside", cmd("CreateUser"), in({{"NewName", "a b"}}),
       {"Error", "invalid_input", "the account name may only hold letters, digits, dot, dash and underscore"}, {}},
      {"create non-ascii", cmd("CreateUser"), in({{"NewName", "jos\xc3\xa9"}}),
       {"Error", "invalid_input", "the account name may only hold letters, digits, dot, dash and underscore"}, {}},
      {"create NUL", cmd("CreateUser"), in({{"NewName", std::string("ev\0il", 5)}}),
       {"Error", "invalid_input", "the account name may only hold letters, digits, dot, dash and underscore"}, {}},
      {"create 129", cmd("CreateUser"), in({{"NewName", std::string(129, 'n')}}),
       {"Error", "invalid_input", "the account name is longer than 128 characters"}, {}},
      {"create exists case", cmd("CreateUser"), in({{"NewName", "ALICE"}}),
       {"Error", "exists", "an account named ALICE already exists"}, {}},
      {"create exists prefix", cmd("CreateUser"), in({{"NewName", "dave"}}),
       {"Error", "exists", "an account named dave already exists"}, {}},
      {"create self", cmd("CreateUser"), in({{"NewName", "System"}}),
       {"Error", "self_target", "System is the account the agent runs as"}, {}},
      {"create long password", cmd("CreateUser"), in({{"NewName", "eve"}, {"Password", tooLong}}),
       {"Error", "invalid_input", "the initial password is longer than 256 characters"}, {}},
      {"create admin", cmd("CreateUser"),
       in({{"NewName", std::string(128, 'n')}, {"Password", std::string(256, 'p')}, {"NewAdministrator", "Yes"}}),
       {"Success", "ok", "Created administrator account " + std::string(128, 'n')},
       {"CreateUser " + std::string(128, 'n') + " true"}},
      {"target missing", cmd("DisableUser"), {}, {"Error", "invalid_input", "DisableUser requires a Target input"}, {}},
      {"target self not collected", cmd("DeleteUser"), in({{"Target", "WORKGROUP\\system"}}),
       {"Error", "self_target", "WORKGROUP\\system is the account the agent runs as"}, {}},
      {"target unknown", cmd("EnableUser"), in({{"Target", "zed"}}), {"Error", "not_found", "no local account named zed"},
       {}},
      {"disable last admin", cmd("DisableUser"), in({{"Target", "Alice"}}),
       {"Error", "last_admin", "alice is the last enabled administrator on this device"}, {}},
      {"revoke last admin", cmd("RevokeAdministrator"), in({{"Target", "alice"}}),
       {"Error", "last_admin", "alice is the last enabled administrator on this device"}, {}},
      {"delete last admin", cmd("DeleteUser"), in({{"Target", "alice"}}),
       {"Error", "last_admin", "alice is the last enabled administrator on this device"}, {}},
      {"enable last admin", cmd("EnableUser"), in({{"Target", "alice"}}), {"Success", "ok", "alice was already enabled"},
       {}},
      {"grant last admin", cmd("GrantAdministrator"), in({{"Target", "alice"}}),
       {"Success", "ok", "alice was already an administrator"}, {}},
      {"disable disabled admin", cmd("DisableUser"), in({{"Target", "carol"}}),
       {"Success", "ok", "carol was already disabled"}, {}},
      {"revoke non-admin", cmd("RevokeAdministrator"), in({{"Target", "bob"}}),
       {"Success", "ok", "bob was not an administrator"}, {}},
      {"delete logged in", cmd("DeleteUser"), in({{"Target", "BOB"}}),
       {"Error", "in_use", "bob is logged in; sign the session off first"}, {}},
      {"delete by collected name", cmd("DeleteUser"), in({{"Target", "dave"}, {"RemoveHomeDirectory", "1"}}),
       {"Success", "ok", "Deleted account DESK\\Dave"}, {"DeleteUser DESK\\Dave true"}},
      {"enable", cmd("EnableUser"), in({{"Target", "carol"}}), {"Success", "ok", "Enabled carol"},
       {"SetUserEnabled carol true"}},
      {"disable", cmd("DisableUser"), in({{"Target", "bob"}}), {"Success", "ok", "Disabled bob"},
       {"SetUserEnabled bob false"}},
      {"grant", cmd("GrantAdministrator"), in({{"Target", "bob"}}), {"Success", "ok", "Granted administrator to bob"},
       {"SetAdministrator bob true"}},
      {"revoke", cmd("RevokeAdministrator"), in({{"Target", "carol"}}),
       {"Success", "ok", "Revoked administrator from carol"}, {"SetAdministrator carol false"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new backend for each row, so recorded calls don't carry over from one case to the next.
    fakeBackend b = desktop();
    EXPECT_EQ(Operate(base::Background(), &b, true, r.command, &r.input), r.want);
    std::vector<std::string> calls = b.calls;
    // Collect is removed only if present, because Reboot and refusals that come before collection
    // don't call it. The table can then list just the calls that act.
    if (!calls.empty() && calls[0] == "Collect") calls.erase(calls.begin());
    EXPECT_EQ(calls, r.calls);
  }
}

TEST(Operate, GuardsBeforeTheBackend) {
  fakeBackend b = desktop();
  Message none;
  // Both the backend and the enabled flag are missing here, and the missing backend is reported
  // first.
  EXPECT_EQ(Operate(base::Background(), nullptr, false, cmd("Reboot"), &none),
            (Result{"Error", "unsupported", "this platform has no account backend"}));
  EXPECT_EQ(Operate(base::Background(), &b, false, cmd("Reboot"), &none),
            (Result{"Error", "unsupported", "account operations are disabled on this device"}));
  // Replaces the supported list with one padded, lower-case entry, which must still permit Reboot
  // and nothing else.
  b.ops = {"  reboot "};
  // A null input counts as no inputs, so the delay is 0 and the reboot goes ahead.
  EXPECT_EQ(Operate(base::Background(), &b, true, cmd("Reboot"), nullptr).Code, "ok");
  // The Target is missing as well, but support is checked earlier and decides the answer.
  EXPECT_EQ(Operate(base::Background(), &b, true, cmd("EnableUser"), nullptr),
            (Result{"Error", "unsupported", "EnableUser is not in SupportedOperations on this device"}));
  // A second enabled administrator lifts the last-admin guard.
  b = desktop();
  b.snap.Users.push_back(user("root2", true, true));
  Message t = in({{"Target", "alice"}});
  EXPECT_EQ(Operate(base::Background(), &b, true, cmd("DisableUser"), &t).Message, "Disabled alice");
}

TEST(Operate, CollectFailureAnswersFirstButRebootStillRuns) {
  fakeBackend b = desktop();
  // The text contains "access is denied" once lower-cased, which is what gives permission_denied
  // below.
  b.collectErr = base::Error::New("NetUserEnum: Access is denied.");
  // This name would be refused as invalid_input, but names are only checked after a successful
  // collection, so the collection error wins.
  Message bad = in({{"NewName", "-bad"}});
  EXPECT_EQ(Operate(base::Background(), &b, true, cmd("CreateUser"), &bad),
            (Result{"Error", "permission_denied", "CreateUser: NetUserEnum: Access is denied."}));
  EXPECT_EQ(Operate(base::Background(), &b, true, cmd("Reboot"), nullptr).Code, "ok");
  // Shows that the reboot reached the backend although collection still fails.
  EXPECT_EQ(b.calls.back(), "Reboot 0");
}

TEST(Operate, RebootInputs) {
  // Signs, fractions and words fail the digits-only rule. The last value is 2 to the power of 64,
  // one more than 64 bits can hold, so it fails as a number and doesn't reach the 3600 limit.
  for (std::string bad : {"-1", "1.5", "soon", "+5", "18446744073709551616"}) {
    fakeBackend b;
    Message m = in({{"RebootDelay", bad}});
    EXPECT_EQ(Operate(base::Background(), &b, true, cmd("Reboot"), &m),
              (Result{"Error", "invalid_input", "RebootDelay must be a whole number of seconds"}))
        << bad;
    // The input is refused before any backend call, Collect included.
    EXPECT_TRUE(b.calls.empty());
  }
  fakeBackend b;
  // Overlong text is not an error for a reboot: the first 256 bytes are passed on.
  Message m = in({{"RebootMessage", std::string(300, 'm')}});
  Operate(base::Background(), &b, true, cmd("Reboot"), &m);
  EXPECT_EQ(b.rebootMessage, std::string(256, 'm'));
}

TEST(Operate, CreateRequestAndPassword) {
  fakeBackend b = desktop();
  // Blanks around a password are part of it; the full name is cut at 128 bytes.
  Message m = in({{"NewName", " eve "}, {"NewFullName", std::string(200, 'f')}, {"Password", "  s3cret  "}});
  // The name is trimmed before it is checked and used, so the blanks around "eve" are neither
  // refused nor stored.
  EXPECT_EQ(Operate(base::Background(), &b, true, cmd("CreateUser"), &m).Message, "Created account eve");
  EXPECT_EQ(b.lastCreate.Name, "eve");
  EXPECT_EQ(b.lastCreate.FullName, std::string(128, 'f'));
  EXPECT_EQ(b.lastCreate.Password, "  s3cret  ");
  // With no NewAdministrator field the account is created without administrator rights.
  EXPECT_FALSE(b.lastCreate.Administrator);
  // A 256-byte password counts its blanks as sent.
  m = in({{"NewName", "eve"}, {"Password", " " + std::string(256, 'p')}});
  // The leading blank makes 257 bytes. Trimming would leave 256 and let it through, so this fails
  // if the password is ever trimmed.
  EXPECT_EQ(Operate(base::Background(), &b, true, cmd("CreateUser"), &m).Code, "invalid_input");
}

TEST(Operate, BackendErrors) {
  // Each error is paired with the code it should get. "cannot be found" is a known phrase but
  // "could not be found" is not, so the latter falls back to policy_denied. The doubly wrapped
  // coded error keeps its own message, without the "DeleteUser: " prefix or the wrapping text.
  struct {
    base::Error err;
    Result want;
  } rows[] = {
      {base::Error::New("NetUserDel: Access is denied."),
       {"Error", "permission_denied", "DeleteUser: NetUserDel: Access is denied."}},
      {base::Error::New("the account already exists"), {"Error", "exists", "DeleteUser: the account already exists"}},
      {base::Error::New("user name could not be found"), {"Error", "policy_denied", "DeleteUser: user name could not be found"}},
      {base::Error::New("The user name cannot be found."), {"Error", "not_found", "DeleteUser: The user name cannot be found."}},
      {base::Error::New("blocked by MDM"), {"Error", "policy_denied", "DeleteUser: blocked by MDM"}},
      {base::Error::New("user is logged on"), {"Error", "in_use", "DeleteUser: user is logged on"}},
      {base::Error::New("call not implemented"), {"Error", "unsupported", "DeleteUser: call not implemented"}},
      {base::Error::New("weird"), {"Error", "policy_denied", "DeleteUser: weird"}},
      {base::Wrap(base::Wrap(NewCodedError("invalid_input", "invalid account name"), "a"), "b"),
       {"Error", "invalid_input", "invalid account name"}},
      // Only single-cause wrapping is followed.
      {base::Join({NewCodedError("invalid_input", "x"), base::Error::New("y")}), {"Error", "policy_denied", "DeleteUser: x\ny"}},
  };
  for (auto& r : rows) {
    fakeBackend b = desktop();
    b.opErr = r.err;
    // Carol is disabled and has no session, so neither the last-administrator nor the in-use guard
    // stops the deletion and the backend's error is reached.
    Message m = in({{"Target", "carol"}});
    EXPECT_EQ(Operate(base::Background(), &b, true, cmd("DeleteUser"), &m), r.want) << r.err.Text();
  }
}

TEST(Operate, SameAccountAndResultMessage) {
  EXPECT_TRUE(sameAccount(" DOMAIN\\Alice ", "alice"));
  // Only the part after the last backslash counts, and case is ignored beyond ASCII too.
  EXPECT_TRUE(sameAccount("a\\b\\ÉVE", "éve"));
  // Two empty names are not the same account; otherwise an unset agent account would match blank
  // names.
  EXPECT_FALSE(sameAccount("", ""));
  EXPECT_FALSE(sameAccount("alice", "  "));
  EXPECT_FALSE(sameAccount("alice", "alicia"));
  Message m = ResultMessage({"Error", "exists", std::string(300, 'x')});
  // Asserted, not just expected, because the lines below index the fields and must not run if
  // there are fewer than three.
  ASSERT_EQ(m.Fields().size(), 3u);
  EXPECT_EQ(m.Fields()[0].Path, "Device.NUSP_OSUsers.LastOperationStatus");
  EXPECT_EQ(m.Fields()[1].Val.AsString(), "exists");
  // ResultMessage makes its own cut to 256 bytes, separate from the one Append applies.
  EXPECT_EQ(m.Fields()[2].Val.AsString(), std::string(256, 'x'));
}

}  // namespace
}  // namespace rodiravo::nusp::osusers
