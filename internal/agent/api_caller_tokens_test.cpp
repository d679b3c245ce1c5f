// The Windows caller rules over a fake host.
#include "internal/agent/api_caller_tokens.hpp"

#include <gtest/gtest.h>

#include <map>

namespace rodiravo::agent {
namespace {

// Answers from plain fields that each test fills in, so rows, tokens and groups can disagree in
// ways a real system rarely shows. A PID missing from tokens acts as a process that has ended.
class fakeHost : public callerHost {
 public:
  base::Result<std::vector<tcpOwnerRow>> TCPOwnerTable() override {
    if (tableFails) return base::Unexpected(base::Error::New("access denied"));
    return rows;
  }
  base::Result<callerIdentity> TokenIdentity(uint32_t pid) override {
    auto it = tokens.find(pid);
    if (it == tokens.end()) return base::Unexpected(base::Error::New("process gone"));
    // The first SID of an entry is the user and the rest are its groups, so an entry in tokens
    // needs at least one SID.
    return callerIdentity{it->second.front(), {it->second.begin() + 1, it->second.end()}};
  }
  base::Result<std::string> GroupSID(const std::string& name) override {
    auto it = groups.find(name);
    if (it == groups.end()) return base::Unexpected(base::Error::New("no such group"));
    return it->second;
  }
  base::Result<std::string> SelfUserSID() override { return self; }
  std::string AccountName(const std::string&) override { return ""; }
  bool tableFails = false;
  std::string self = "S-1-5-21-1-2-3-500";
  std::vector<tcpOwnerRow> rows;
  std::map<uint32_t, std::vector<std::string>> tokens;
  std::map<std::string, std::string> groups;
};

constexpr uint32_t kLoop = 0x7f000001;
const std::string kUser = "S-1-5-21-1-2-3-1001";
const std::string kOps = "S-1-5-21-1-2-3-1010";

TEST(TokenCaller, TheClientSocketsProcessAndItsGroups) {
  // The server's end 127.0.0.1:9034, the client's 127.0.0.1:50000.
  const tcpFourTuple conn{kLoop, 9034, kLoop, 50000};
  // In sids the user comes first. With groupExists false the GroupSID lookup fails, which must
  // still give a clear yes or no instead of an error.
  const struct {
    const char* name;
    std::vector<std::string> sids;
    bool groupExists;
    bool allowed;
  } rows[] = {
      {"LocalSystem", {kLocalSystemSID}, true, true},
      {"Administrators", {kUser, kAdministratorsSID}, false, true},
      {"the daemon's own user", {"S-1-5-21-1-2-3-500", "S-1-5-32-545"}, false, true},
      {"operator group", {kUser, "S-1-5-32-545", kOps}, true, true},
      {"plain user", {kUser, "S-1-5-32-545"}, true, false},
      {"operator SID but no such group", {kUser, kOps}, false, false},
  };
  for (const auto& r : rows) {
    fakeHost h;
    // The server's own row (same ports, other direction) belongs to another process.
    h.rows = {{kLoop, 9034, kLoop, 50000, 4}, {kLoop, 50000, kLoop, 9034, 77}};
    // Process 4 has LocalSystem's token, so matching the wrong direction would admit even the
    // plain user and fail that case.
    h.tokens = {{4, {kLocalSystemSID}}, {77, r.sids}};
    if (r.groupExists) h.groups["rodiravo"] = kOps;
    auto got = tokenCallerAllowed(h, conn, "rodiravo");
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(*got, r.allowed) << r.name;
  }
}

TEST(TokenCaller, UnidentifiedCallersAreErrors) {
  const tcpFourTuple conn{kLoop, 9034, kLoop, 50000};
  fakeHost noRow;
  // The row differs from conn only in the client's port, 50001 against 50000, which is enough for
  // no match.
  noRow.rows = {{kLoop, 50001, kLoop, 9034, 77}};
  EXPECT_EQ(tokenCallerAllowed(noRow, conn, "rodiravo").error().Text(), "no owner for the client socket");
  // Here the row matches, but tokens is empty, so the error comes from the token step and carries
  // the PID.
  fakeHost gone;
  gone.rows = {{kLoop, 50000, kLoop, 9034, 77}};
  EXPECT_EQ(tokenCallerAllowed(gone, conn, "rodiravo").error().Text(), "token of process 77: process gone");
  fakeHost denied;
  denied.tableFails = true;
  EXPECT_EQ(tokenCallerAllowed(denied, conn, "rodiravo").error().Text(), "tcp owner table: access denied");
  // A table that keeps no owners (wine's) names process 0: no caller, not the idle process's.
  fakeHost noPID;
  noPID.rows = {{kLoop, 50000, kLoop, 9034, 0}};
  // Process 0 is given a privileged token on purpose: if the lookup went on past the missing PID,
  // the call would return true instead of this error.
  noPID.tokens = {{0, {kLocalSystemSID}}};
  EXPECT_EQ(tokenCallerAllowed(noPID, conn, "rodiravo").error().Text(),
            "the TCP owner table names no process for the client socket");
}

TEST(TokenCaller, IPv6RowsInTheirIPv4Form) {
  using A = std::array<uint8_t, 16>;
  const struct {
    A addr;
    std::optional<uint32_t> want;
  } rows[] = {
      {A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, kLoop},
      {A{}, 0u},                                                       // the wildcard
      {A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},  // ::1 is no IPv4 address
      {A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, std::nullopt},
      {A{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ipv4Form(r.addr), r.want);
}

TEST(TokenCaller, NumbersNameOneIdentityEach) {
  // Room for two identities, so the third one below forces a reset. LocalSystem takes no room, as
  // its number is fixed.
  callerNumbers n(2);
  const callerIdentity user{kUser, {"S-1-5-32-545"}};
  const callerIdentity elevated{kUser, {"S-1-5-32-545", kAdministratorsSID}};
  EXPECT_EQ(n.Number(callerIdentity{kLocalSystemSID, {"S-1-5-32-544"}}), 0u);
  // These become 1000 and 1001, the first numbers above the reserved range.
  const uint32_t u = n.Number(user), e = n.Number(elevated);
  // The same user with and without its administrator rights are two callers.
  EXPECT_NE(u, e);
  EXPECT_NE(u, 0u);
  EXPECT_EQ(n.Number(user), u);
  EXPECT_EQ(n.Identity(e), elevated);
  EXPECT_EQ(n.Identity(0)->User, kLocalSystemSID);
  // Numbers are handed out upwards from 1000, so 65534 has not been given to anyone here.
  EXPECT_FALSE(n.Identity(65534));
  // Past its size the table starts afresh; an old number names no one, never the newcomer.
  const uint32_t third = n.Number(callerIdentity{kOps, {}});
  // The reset happens before the newcomer is stored: it gets 1002, and 1000 is no longer known.
  EXPECT_FALSE(n.Identity(u));
  EXPECT_NE(third, u);
  EXPECT_NE(third, e);
  // The user is numbered afresh as 1003, since its earlier entry went with the reset.
  EXPECT_NE(n.Number(user), u);
}

}  // namespace
}  // namespace rodiravo::agent
