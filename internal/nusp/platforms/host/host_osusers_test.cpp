/*
 * Checks the stored switches for OS features and the account part of the host backend, without
 * touching real accounts. The switch tests each point the process at a file in a temp folder, then
 * compare what a set writes with what later reads return from the cache. The account tests build a
 * backend through one fixture, which gives the windows kind an account layer answering from
 * memory. They then collect into a message or run a command, and check the fields, the log and the
 * recorded calls. The last operation result is kept for the process, so it outlives a single
 * backend.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/osusers/windows.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/os_features.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::recordingRunner;
using testing::tempDir;

std::string fileText(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<missing>";
}

// Both known features are on while no file exists. Names must match exactly, so "OSUsers" reads as
// off like the unknown "wifi", and setting an unknown one reports no error and writes no file.
TEST(OSFeatures, SwitchFile) {
  tempDir d;
  std::string path = d.file("state/sub/nusp-os-features.json");
  ScopedOSFeatureFile scope(path);
  EXPECT_TRUE(osFeatureEnabled("osusers"));
  EXPECT_TRUE(osFeatureEnabled("neighbors"));
  EXPECT_FALSE(osFeatureEnabled("OSUsers"));
  EXPECT_FALSE(osFeatureEnabled("wifi"));
  EXPECT_FALSE(setOSFeatureEnabled("wifi", false));
  EXPECT_FALSE(base::FileExists(path));

  // The first set also creates the missing folders state/sub.
  ASSERT_FALSE(setOSFeatureEnabled("osusers", false));
  EXPECT_EQ(fileText(path), R"({"osusers_enabled":false})");
#if !defined(_WIN32)  // Windows keeps no modes
  struct stat st {};
  // The file must be readable and writable by its owner alone.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_FALSE(osFeatureEnabled("osusers"));
  ASSERT_FALSE(setOSFeatureEnabled("neighbors", false));
  EXPECT_EQ(fileText(path), R"({"neighbors_enabled":false,"osusers_enabled":false})");

  // A hand edit is not seen until the next set, which merges into it.
  d.write("state/sub/nusp-os-features.json", R"({"neighbors_enabled":true,"osusers_enabled":false,"x":1})");
  EXPECT_FALSE(osFeatureEnabled("neighbors"));
  // The set starts from the file, not from the cache: neighbors comes in as true from the hand
  // edit, osusers is changed, and the unknown key "x" is dropped on writing.
  ASSERT_FALSE(setOSFeatureEnabled("osusers", true));
  EXPECT_EQ(fileText(path), R"({"neighbors_enabled":true,"osusers_enabled":true})");
  EXPECT_TRUE(osFeatureEnabled("neighbors"));
  EXPECT_EQ(readOSFeatureState(), (std::pair<std::optional<bool>, std::optional<bool>>{true, true}));
}

// A file that does not parse counts as having no switches, so both features are on, and the next
// set replaces it with just the switch it was given.
TEST(OSFeatures, BrokenFileAndFailedWrites) {
  tempDir d;
  std::string path = d.write("nusp-os-features.json", "not json{");
  {
    ScopedOSFeatureFile scope(path);
    EXPECT_TRUE(osFeatureEnabled("osusers"));
    EXPECT_TRUE(osFeatureEnabled("neighbors"));
    ASSERT_FALSE(setOSFeatureEnabled("neighbors", false));
    EXPECT_EQ(fileText(path), R"({"neighbors_enabled":false})");

    // A crash before the rename leaves the old switches readable and the cache as it was.
    {
      // Makes the rename fail like a full stop in mid-write. The block limits the hook to this one
      // set.
      base::ScopedRenameHook crash([](const char*, const char*) {
        errno = EIO;
        return -1;
      });
      EXPECT_TRUE(setOSFeatureEnabled("osusers", false));
    }
    EXPECT_EQ(fileText(path), R"({"neighbors_enabled":false})");
    // The set failed, so the cache must keep the old value too; updating it before the file was in
    // place would show false here.
    EXPECT_TRUE(osFeatureEnabled("osusers"));
  }
  // A reload sees the file intact.
  {
    // A new scope on the same path loads the file again instead of using the cache, which shows
    // what really reached the disk.
    ScopedOSFeatureFile scope(path);
    EXPECT_FALSE(osFeatureEnabled("neighbors"));
    EXPECT_TRUE(osFeatureEnabled("osusers"));
  }
  // The state folder cannot be made: a file stands where it should be.
  d.write("blocker", "x");
  // "blocker" is a regular file, so no folder can be made at that path. The set must report the
  // error and leave the feature on.
  ScopedOSFeatureFile scope(d.file("blocker/nusp-os-features.json"));
  EXPECT_TRUE(osFeatureEnabled("osusers"));
  base::Error err = setOSFeatureEnabled("osusers", false);
  EXPECT_TRUE(err);
  EXPECT_TRUE(osFeatureEnabled("osusers"));
}

// Only Bool(true) turns the feature on. Any other value in the rows, String("true") and Uint(1)
// included, is accepted without an error and turns it off. A path other than Enable is refused
// before a file is written.
TEST(OSFeatures, EnableParam) {
  tempDir d;
  std::string path = d.file("nusp-os-features.json");
  ScopedOSFeatureFile scope(path);
  EXPECT_TRUE(base::Is(setOSUsersParam("Device.NUSP_OSUsers.Status", Bool(true)), ErrPathUnsupported));
  EXPECT_FALSE(base::FileExists(path));
  struct {
    Value v;
    bool on;
  } rows[] = {{String("true"), false}, {Bool(true), true}, {Uint(1), false}, {Bool(false), false}, {Bool(true), true}};
  for (const auto& r : rows) {
    ASSERT_FALSE(setOSUsersParam("  Device.NUSP_OSUsers.Enable ", r.v));
    EXPECT_EQ(osFeatureEnabled("osusers"), r.on) << ValueToString(r.v);
  }
}

// Reads and writes the switches from two threads at once; the final file shows that no write was
// lost.
TEST(OSFeatures, SeveralTasks) {
  tempDir d;
  ScopedOSFeatureFile scope(d.file("nusp-os-features.json"));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    for (; !stop; ++reads) {
      (void)osFeatureEnabled("osusers");
      std::this_thread::yield();  // on one core the writes run only once the reader gives way
    }
  });
  // The writes start once the reader reads, and each gives way to it.
  EXPECT_TRUE(base::testing::Eventually([&] { return reads > 0; }));
  // Even rounds set neighbors, odd ones osusers, to true when i divides by 3. The last even round
  // is 48, which gives true, and the last odd one is 49, which gives false: the values expected in
  // the file below.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(setOSFeatureEnabled(i % 2 ? "osusers" : "neighbors", i % 3 == 0));
    std::this_thread::yield();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(fileText(d.file("nusp-os-features.json")), R"({"neighbors_enabled":true,"osusers_enabled":false})");
}

// A Windows machine with two accounts and one session, answering from memory.
osusers::windowsAccountLayer smallWindows(std::vector<std::string>* calls, std::string* password) {
  using namespace osusers;
  // The lambdas keep the two pointers, so the call list and the password must outlive the backend
  // built from this layer.
  windowsAccountLayer w;
  w.netUserEnum = [](uint32_t&) {
    netBuffer<std::vector<userInfo3>> p;
    p.buffer = 1;
    for (const char* n : {"alice", "bob"}) {
      userInfo3 u;
      u.Name = *toUTF16(n);
      u.Priv = kUserPrivUser;
      u.UserID = 1001;
      p.records.push_back(u);
    }
    return p;
  };
  w.netUserGetLocalGroups = [](const std::u16string& n) {
    netBuffer<std::vector<std::u16string>> r;
    r.buffer = 2;
    // Makes alice the one administrator, which is where the AdministratorCount of 1 comes from.
    r.records = {n == u"alice" ? u"Administrators" : u"Users"};
    return r;
  };
  w.processUserName = [] { return std::optional<std::u16string>(u"SYSTEM"); };
  w.wtsEnumerateSessions = [] {
    netBuffer<std::vector<wtsSessionInfo>> r;
    r.buffer = 3;
    r.records = {{1, u"Console", 0}};
    return r;
  };
  w.wtsQuerySessionInformation = [](uint32_t, uint32_t cls) {
    wtsBuffer r;
    // Any query but the user name comes back with ok unset.
    if (cls != kWTSUserName) return r;
    r.ok = true;
    r.buffer = 4;
    // "bob" in little-endian UTF-16 with its terminator: four units, eight bytes. This ties the
    // console session to bob, the second account.
    r.bytes = {'b', 0, 'o', 0, 'b', 0, 0, 0};
    return r;
  };
  // The password is kept apart from the call list, so a test can check that it arrives unchanged
  // while the list holds names alone.
  w.netUserAdd = [calls, password](const userInfo1& i) {
    *password = fromUTF16(i.Password);
    calls->push_back("NetUserAdd " + fromUTF16(i.Name));
    return uint32_t(0);
  };
  w.netUserGetInfo = [](const std::u16string&) {
    netBuffer<userInfo3> r;
    r.buffer = 5;
    return r;
  };
  w.netUserSetInfo1008 = [calls](const std::u16string& n, const userInfo1008&) {
    calls->push_back("NetUserSetInfo1008 " + fromUTF16(n));
    return uint32_t(0);
  };
  return w;
}

// The temp folder is declared first because the switch file's path is made from it; being
// destroyed last, it also outlasts the scope that uses it. The clock stands still, so collect
// times can be compared exactly.
struct glueFixture {
  tempDir d;
  recordingRunner r;
  base::FakeClock clock{base::Clock::WallTime(std::chrono::seconds(1700000000))};
  ScopedOSFeatureFile features{d.file("nusp-os-features.json")};
  std::vector<std::string> calls;
  std::string password;

  std::shared_ptr<hostBackend> backend(const std::string& kind) {
    Options o;
    o.StatePath = d.file("host.json");
    o.CommandRunner = r.runner();
    o.Now = &clock;
    auto b = newHostBackend(kind, o);
    // The backend points into this fixture's calls and password, so it must not be used after the
    // fixture is gone. Other kinds get no account backend.
    if (kind == "windows") b->osUsers = std::make_shared<osusers::windowsOSUsers>(smallWindows(&calls, &password), nullptr);
    return b;
  }
};

// Gives "<absent>" for a missing field, so tests can tell it from an empty one.
std::string text(const Message& m, const std::string& rest) {
  auto v = m.Get("Device.NUSP_OSUsers." + rest);
  return v ? ValueToString(*v) : "<absent>";
}

// Takes the keys as they are: commands get bare names such as "NewName", without the path in
// front.
MessagePtr input(std::initializer_list<std::pair<std::string, std::string>> kv) {
  auto m = std::make_shared<Message>();
  for (const auto& [k, v] : kv) m->SetString(k, v);
  return m;
}

// Without an account backend both calls still answer: the collection says not_installed, and a
// command returns a message with the reason instead of an error. Linux gets no Platform field,
// since its platform word is empty.
TEST(OSUsersGlue, OtherKindsHaveNoAccountBackend) {
  glueFixture f;
  for (const char* kind : {"linux", "macos"}) {
    auto b = f.backend(kind);
    EXPECT_EQ(b->osUsersFor(), nullptr);
    Message m;
    b->collectOSUsers(base::Background(), m);
    EXPECT_EQ(text(m, "Installed"), "false");
    EXPECT_EQ(text(m, "Status"), "not_installed");
    EXPECT_EQ(text(m, "Platform"), std::string(kind) == "macos" ? "macos" : "<absent>");
    auto out = b->OSUsersOperate(base::Background(), "Device.NUSP_OSUsers.Reboot()", nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(text(**out, "LastOperationMessage"), "this platform has no account backend");
  }
}

TEST(OSUsersGlue, WindowsCollectsRunsAndRecords) {
  glueFixture f;
  auto b = f.backend("windows");
  Message m;
  b->collectOSUsers(base::Background(), m);
  EXPECT_EQ(text(m, "Installed"), "true");
  EXPECT_EQ(text(m, "Platform"), "windows");
  EXPECT_EQ(text(m, "Status"), "ok");
  EXPECT_EQ(text(m, "LastCollectTime"), "1700000000");
  EXPECT_EQ(text(m, "AgentAccount"), "SYSTEM");
  EXPECT_EQ(text(m, "AdministratorCount"), "1");
  EXPECT_EQ(text(m, "User.1.Name"), "alice");
  EXPECT_EQ(text(m, "User.2.SessionType"), "console");
  EXPECT_EQ(text(m, "SupportedOperations"),
            "Reboot,LogOffSession,EnableUser,DisableUser,GrantAdministrator,RevokeAdministrator,CreateUser,DeleteUser");

  base::LogCapture logs;
  // The spaces around the command are trimmed, also in the log, but those around the password
  // belong to it and must reach the account layer.
  auto out = b->OSUsersOperate(base::Background(), " Device.NUSP_OSUsers.CreateUser() ",
                               input({{"NewName", "eve"}, {"Password", " hunter2-secret "}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(text(**out, "LastOperationStatus"), "Success");
  EXPECT_EQ(text(**out, "LastOperationMessage"), "Created account eve");
  EXPECT_EQ(f.password, " hunter2-secret ");
  out = b->OSUsersOperate(base::Background(), "Device.NUSP_OSUsers.DisableUser()", input({{"Target", "bob"}}));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"NetUserAdd eve", "NetUserSetInfo1008 bob"}));
  // An unknown command is a result as well: it reaches no account call, yet it is logged and
  // recorded as the last operation.
  out = b->OSUsersOperate(base::Background(), "Device.NUSP_OSUsers.Nope()", nullptr);
  EXPECT_EQ(text(**out, "LastOperationCode"), "unsupported");
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                                 "[USP] OSUsers Operate: cmd=Device.NUSP_OSUsers.CreateUser() status=Success code=ok",
                                 "[USP] OSUsers Operate: cmd=Device.NUSP_OSUsers.DisableUser() status=Success code=ok",
                                 "[USP] OSUsers Operate: cmd=Device.NUSP_OSUsers.Nope() status=Error code=unsupported"}));
  // Neither the log lines nor anything else captured may show the password.
  EXPECT_FALSE(logs.Contains("hunter2"));
  Message after;
  // A fresh message gets the result of the last command, here the refused one, through the
  // process's recorder.
  b->collectOSUsers(base::Background(), after);
  EXPECT_EQ(text(after, "LastOperationCode"), "unsupported");
  EXPECT_EQ(text(after, "LastOperationMessage"), "Device.NUSP_OSUsers.Nope() is not a Device.NUSP_OSUsers command");
  EXPECT_EQ(osUsersRecorder().Last().Status, "Error");
}

// Returns err if it is set and snap otherwise, and counts the collections, so a test can prove
// that the backend was not asked.
struct scriptedBackend : osusers::Backend {
  base::Error err;
  int collects = 0;
  osusers::Snapshot snap;
  base::Result<osusers::Snapshot> Collect(const base::Context&) override {
    ++collects;
    if (err) return base::Unexpected(err);
    return snap;
  }
  base::Error CreateUser(const base::Context&, const osusers::CreateRequest&) override { return {}; }
  base::Error DeleteUser(const base::Context&, const std::string&, bool) override { return {}; }
  base::Error LogOffSession(const base::Context&, const std::string&) override { return {}; }
  base::Error Reboot(const base::Context&, uint64_t, const std::string&) override { return {}; }
  base::Error SetAdministrator(const base::Context&, const std::string&, bool) override { return {}; }
  base::Error SetUserEnabled(const base::Context&, const std::string&, bool) override { return {}; }
  std::vector<std::string> SupportedOperations() override { return {"Reboot"}; }
};

TEST(OSUsersGlue, CollectionFailuresSwitchAndPlatform) {
  glueFixture f;
  auto b = f.backend("windows");
  auto s = std::make_shared<scriptedBackend>();
  b->osUsers = s;
  struct {
    // The capitals in the first text check that case is ignored; the second has no permission
    // words and so falls to read_error.
    std::string err, status;
  } rows[] = {{"NetUserEnum: ACCESS IS DENIED.", "permission_denied"}, {"NetUserEnum: RPC failed", "read_error"}};
  for (const auto& r : rows) {
    s->err = base::Error::New(r.err);
    Message m;
    b->collectOSUsers(base::Background(), m);
    EXPECT_EQ(text(m, "Status"), r.status);
    EXPECT_EQ(text(m, "StatusDetail"), r.err);
    EXPECT_EQ(text(m, "SupportedOperations"), "");
    // A failed collection must not pass for a fresh one, so no collect time is given.
    EXPECT_EQ(text(m, "LastCollectTime"), "<absent>");
  }
  // A backend's own platform word is replaced; an absent list comes from the backend.
  s->err = {};
  s->snap.Platform = "macos";
  Message m;
  b->collectOSUsers(base::Background(), m);
  EXPECT_EQ(text(m, "Platform"), "windows");
  EXPECT_EQ(text(m, "SupportedOperations"), "Reboot");

  int before = s->collects;
  // The desktop setter hands the path over to this.
  ASSERT_FALSE(b->setOSUsersParam("Device.NUSP_OSUsers.Enable", String("true")));
  Message off;
  b->collectOSUsers(base::Background(), off);
  // With the feature off the backend is not asked at all, but it still counts as installed:
  // "disabled" is not the same as "not_installed".
  EXPECT_EQ(s->collects, before);
  EXPECT_EQ(text(off, "Installed"), "true");
  EXPECT_EQ(text(off, "Status"), "disabled");
  EXPECT_EQ(fileText(f.d.file("nusp-os-features.json")), R"({"osusers_enabled":false})");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
