// The Windows caller rules over a fake host.
#include "internal/agent/api_caller_tokens.hpp"

#include <gtest/gtest.h>

#include <map>

namespace rodiravo::agent {
namespace {

class fakeHost : public callerHost {
 public:
  base::Result<std::vector<tcpOwnerRow>> TCPOwnerTable() override {
    if (tableFails) return base::Unexpected(base::Error::New("access denied"));
    return rows;
  }
  base::Result<std::vector<std::string>> TokenSIDs(uint32_t pid) override {
    auto it = tokens.find(pid);
    if (it == tokens.end()) return base::Unexpected(base::Error::New("process gone"));
    return it->second;
  }
  base::Result<std::string> GroupSID(const std::string& name) override {
    auto it = groups.find(name);
    if (it == groups.end()) return base::Unexpected(base::Error::New("no such group"));
    return it->second;
  }
  bool tableFails = false;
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
  const struct {
    const char* name;
    std::vector<std::string> sids;
    bool groupExists;
    bool allowed;
  } rows[] = {
      {"LocalSystem", {kLocalSystemSID}, true, true},
      {"Administrators", {kUser, kAdministratorsSID}, false, true},
      {"operator group", {kUser, "S-1-5-32-545", kOps}, true, true},
      {"plain user", {kUser, "S-1-5-32-545"}, true, false},
      {"operator SID but no such group", {kUser, kOps}, false, false},
  };
  for (const auto& r : rows) {
    fakeHost h;
    // The server's own row (same ports, other direction) belongs to another process.
    h.rows = {{kLoop, 9034, kLoop, 50000, 4}, {kLoop, 50000, kLoop, 9034, 77}};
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
  noRow.rows = {{kLoop, 50001, kLoop, 9034, 77}};
  EXPECT_EQ(tokenCallerAllowed(noRow, conn, "rodiravo").error().Text(), "no owner for the client socket");
  fakeHost gone;
  gone.rows = {{kLoop, 50000, kLoop, 9034, 77}};
  EXPECT_EQ(tokenCallerAllowed(gone, conn, "rodiravo").error().Text(), "token of process 77: process gone");
  fakeHost denied;
  denied.tableFails = true;
  EXPECT_EQ(tokenCallerAllowed(denied, conn, "rodiravo").error().Text(), "tcp owner table: access denied");
}

}  // namespace
}  // namespace rodiravo::agent
