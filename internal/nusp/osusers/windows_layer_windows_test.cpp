// The account backend over the system's own calls (wine's in CI): what the
// system answers is read, and what it cannot answer is an error, never an
// empty success. Nothing here changes an account.
#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/nusp/osusers/windows.hpp"

namespace rodiravo::nusp::osusers {
namespace {

TEST(WindowsAccountLayer, NamesAndSIDs) {
  const windowsAccountLayer l = systemWindowsAccountLayer();
  auto me = l.processUserName();
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->empty());
  auto sid = l.lookupAccountSID(*me);
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->rfind(u"S-1-5-", 0), 0u);
  EXPECT_FALSE(l.lookupAccountSID(u"no-such-account-of-rodiravo"));
  EXPECT_EQ(l.wellKnownSIDName(kWinBuiltinAdministratorsSid), std::u16string(u"Administrators"));
  EXPECT_FALSE(l.regValues("SOFTWARE\\NoSuchKeyOfRodiravo"));
  // NERR_UserNotFound has its text in netmsg.dll, or the system's own.
  EXPECT_FALSE(l.systemMessage(2221).empty());

  auto secret = l.secretAlloc(64);
  ASSERT_EQ(secret.size(), 64u);
  secret[63] = u'x';
  l.secretFree(secret);
}

TEST(WindowsAccountLayer, TheSnapshotOrTheSystemsError) {
  windowsOSUsers users(systemWindowsAccountLayer(), nullptr);
  auto snap = users.Collect(base::Background());
  if (!snap) {
    EXPECT_EQ(snap.error().Text().rfind("NetUserEnum: ", 0), 0u) << snap.error().Text();
    return;
  }
  EXPECT_EQ(snap->Status, "ok");
  EXPECT_EQ(snap->AdministratorGroup, "Administrators");
  EXPECT_FALSE(snap->AgentAccount.empty());
  ASSERT_FALSE(snap->Users.empty());
  for (const auto& u : snap->Users) EXPECT_FALSE(u.Name.empty());
}

TEST(WindowsAccountLayer, AnAccountThatIsNotThereIsAnError) {
  windowsOSUsers users(systemWindowsAccountLayer(), nullptr);
  base::Error e = users.SetUserEnabled(base::Background(), "no-such-account-of-rodiravo", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("NetUserGetInfo: ", 0), 0u) << e.Text();
  EXPECT_TRUE(users.LogOffSession(base::Background(), "not a number"));
}

}  // namespace
}  // namespace rodiravo::nusp::osusers
