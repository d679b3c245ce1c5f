/*
 * Checks the file functions against real files in temporary folders, and the message rules on
 * small messages built by msgOf. Rename failures are injected through a hook, and the waits
 * between tries go to a recorder instead of a real sleep, so the retry cases run without delay and
 * their timing can be compared exactly. Many message results are compared as ordered path lists,
 * because merge and subset also fix the order of the fields.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/agent/cache_file.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/base/rename_testing.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/registry.hpp"
#include "internal/nusp/schema.hpp"
#include "internal/nusp/message_testing.hpp"

namespace rodiravo::agent {
namespace {

using nusp::Message;
using testing::tempDir;

// Fields follow the order of the list, which the path comparisons below rely on. Each value is set
// as a string, even "true" or "1".
Message msgOf(std::vector<std::pair<std::string, std::string>> kv) {
  Message m;
  for (auto& [k, v] : kv) m.SetString(k, v);
  return m;
}

using nusp::testing::PathsOf;

// Looks in the folder itself, not below it, and takes a path containing ".tmp" as the leftover of
// an unfinished write.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST(CacheFile, EncodesEveryPathInlineAndRoundTrips) {
  (void)nusp::GetSchema();  // the registry gives schema paths their ids
  Message m;
  m.DeviceID = "dev";
  m.SetString("Device.DeviceInfo.Manufacturer", "Norvale");
  m.SetUint("Device.Hosts.HostNumberOfEntries", 3);
  // A precondition: if the id were 0 already, the check after loading would prove nothing about
  // the reset.
  ASSERT_NE(m.Fields()[0].ID(), 0);
  auto bytes = encodeCacheMessage(&m);
  ASSERT_TRUE(bytes);
  EXPECT_NE(m.Fields()[0].ID(), 0);  // the caller's message is untouched
  tempDir dir;
  // The folder "sub" does not exist yet, so this covers its creation too.
  ASSERT_FALSE(writeCacheAtomically(dir.File("sub/cache"), *bytes));
  auto back = loadCacheFile(dir.File("sub/cache"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeviceID, "dev");
  ASSERT_EQ(back->Fields().size(), 2u);
  for (const auto& f : back->Fields()) EXPECT_EQ(f.ID(), 0);
  EXPECT_EQ(PathsOf(*back), PathsOf(m));
}

TEST(CacheFile, TruncatedOrMissingFileGivesNoSnapshot) {
  tempDir dir;
  // Has to exist before the loads: the missing file must log nothing, the damaged one must log its
  // path.
  base::LogCapture log;
  EXPECT_FALSE(loadCacheFile(dir.File("absent")));
  EXPECT_TRUE(log.Messages().empty());
  Message m = msgOf({{"Device.A.X", "1"}, {"Device.A.Y", "2"}});
  auto bytes = encodeCacheMessage(&m);
  ASSERT_TRUE(bytes);
  // Drops the last 3 bytes, so the record ends early and must be refused as a whole, not restored
  // in part.
  bytes->resize(bytes->size() - 3);
  ASSERT_FALSE(base::WriteFile(dir.File("cache"), *bytes, 0600));
  EXPECT_FALSE(loadCacheFile(dir.File("cache")));
  EXPECT_TRUE(log.Contains("[USP] DataModel cache ignored: file=" + dir.File("cache") + " err="));
}

// Renames fail `failures` times; what was waited is recorded.
struct renameFaults {
  int failures;
  int calls = 0;
  std::vector<std::chrono::nanoseconds> waits;
  // The first calls, up to the set number, fail the way rename does, with -1 and errno; later ones
  // do the real rename. The lambda holds this, so the object must stay where it was built.
  base::ScopedRenameHook hook{[this](const char* from, const char* to) {
    if (++calls <= failures) {
      errno = EBUSY;
      return -1;
    }
    return base::testing::SystemRename(from, to);
  }};
  SleepFunc old = SetReplaceSleep([this](std::chrono::nanoseconds d) { waits.push_back(d); });
  explicit renameFaults(int n) : failures(n) {}
  // The body runs before the members are destroyed, so no sleep function is left that writes into
  // a dead waits.
  ~renameFaults() { SetReplaceSleep(old); }
  std::chrono::nanoseconds waited() const {
    std::chrono::nanoseconds s{0};
    for (auto w : waits) s += w;
    return s;
  }
};

TEST(CacheFile, ReplaceRetriesTheRenameAndKeepsOldOrNewFile) {
  tempDir dir;
  const std::string path = dir.File("cache");
  ASSERT_FALSE(replaceFile(path, base::AsBytes(std::string_view("old"))));
  {
    renameFaults f(2);
    EXPECT_FALSE(replaceFile(path, base::AsBytes(std::string_view("new"))));
    // Two failures wait 20 + 40 ms; the third try succeeds.
    EXPECT_EQ(f.waited(), std::chrono::milliseconds(60));
  }
  EXPECT_EQ(*base::ReadFile(path), "new");
#if !defined(_WIN32)  // Windows keeps no modes
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  {
    // A crash between writing and renaming: the target keeps its content.
    renameFaults f(100);
    // 100 failures are far more than the five tries, so no rename gets through.
    auto e = writeCacheAtomically(path, base::AsBytes(std::string_view("lost")));
    ASSERT_TRUE(e);
    EXPECT_THAT(e.Text(), ::testing::StartsWith("commit data model cache: rename "));
    EXPECT_EQ(f.calls, 5);
    // 20 + 40 + 60 + 80 + 100: the wait after the fifth failure counts as well.
    EXPECT_EQ(f.waited(), std::chrono::milliseconds(300));
  }
  EXPECT_EQ(*base::ReadFile(path), "new");
  // The failed write has to remove its temp file too.
  EXPECT_TRUE(tempFiles(dir.Path()).empty());
}

TEST(CacheFile, StatusRecord) {
  tempDir dir;
  // The extra 5 ns show that the time is written with all nine fraction digits.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
  writeDataModelCacheRefreshStatus(dir.File("c"), t, "ready", 10, 2, "");
  // Comparing the whole text also fixes the key order, and shows that an empty error text leaves
  // the key out.
  EXPECT_EQ(*base::ReadFile(dir.File("c.status.json")),
            R"({"updated_at":"2023-11-14T22:13:20.000000005Z","state":"ready","field_count":10,"cellular_field_count":2})");
  writeDataModelCacheRefreshStatus(dir.File("c"), t, "error", 0, 0, "collect data model cache: boom");
  EXPECT_THAT(*base::ReadFile(dir.File("c.status.json")),
              ::testing::EndsWith(R"("state":"error","field_count":0,"cellular_field_count":0,"error":"collect data model cache: boom"})"));
}

TEST(CacheFile, SubsetAndMerge) {
  Message m = msgOf({{"Device.WiFi.Radio.1.Channel", "6"}, {"Device.WiFi.SSID.1.SSID", "x"}, {"Device.IP.X", "y"}});
  // In turn: a subtree, a path that subtree already took, an object name without its dot, which
  // selects nothing, and a padded path that gets trimmed.
  std::vector<std::string> req = {"Device.WiFi.", "Device.WiFi.Radio.1.Channel", "Device.WiFi", " Device.IP.X "};
  EXPECT_EQ(PathsOf(subsetCachedMessage(m, req)),
            (std::vector<std::string>{"Device.WiFi.Radio.1.Channel", "Device.WiFi.SSID.1.SSID", "Device.IP.X"}));
  EXPECT_EQ(PathsOf(subsetCachedMessage(m, {})).size(), 3u);

  // The padded path replaces Device.IP.X where it stands, the blank one is dropped and the new one
  // goes to the end: four fields.
  Message merged = mergeCachedMessageFields(
      &m, {nusp::Field(" Device.IP.X ", nusp::String("z")), nusp::Field("  ", nusp::String("drop")),
           nusp::Field("Device.New", nusp::String("n"))});
  EXPECT_EQ(PathsOf(merged), (std::vector<std::string>{"Device.WiFi.Radio.1.Channel", "Device.WiFi.SSID.1.SSID",
                                                       "Device.IP.X", "Device.New"}));
  EXPECT_EQ(nusp::ValueToString(*merged.Get("Device.IP.X")), "z");
  // The merge worked on a copy, so the source still has its three fields.
  EXPECT_EQ(m.Fields().size(), 3u);

  // Two paths share the object "Device.A.1.", Device.B falls under "Device.", and the blank path
  // counts for neither.
  Message counted = msgOf({{"Device.A.1.X", "1"}, {"Device.A.1.Y", "2"}, {"Device.B", "3"}, {"  ", "4"}});
  auto [objects, values] = dataModelMessageCounts(&counted);
  EXPECT_EQ(objects, 2u);
  EXPECT_EQ(values, 3u);
}

TEST(CacheFile, CellularSnapshotPreservation) {
  // A complete snapshot: instance 1 has rows in the interface, telemetry and control trees. UpTime
  // lies outside the cellular prefixes.
  Message prev = msgOf({{"Device.Cellular.InterfaceNumberOfEntries", "1"},
                        {"Device.Cellular.Interface.1.Enable", "true"},
                        {"Device.Cellular.Interface.1.Status", "Up"},
                        {"Device.NUSP_CellularTelemetry.Interface.1.Presence", "Present"},
                        {"Device.NUSP_CellularTelemetry.Interface.1.RSRP", "-90"},
                        {"Device.NUSP_CellularControl.Interface.1.SMSInboxJSON", "[{\"id\":1}]"},
                        {"Device.DeviceInfo.UpTime", "10"}});
  struct Case {
    std::string state;
    bool kept;
  };
  // A state other than "Absent" keeps the old rows; the mixed case shows that the comparison
  // ignores case.
  for (const Case& c : {Case{"Stale", true}, Case{"aBsEnT", false}}) {
    SCOPED_TRACE(c.state);
    // No indexed row, just a count of 0 and the state, so the state alone decides the outcome.
    Message now = msgOf({{"Device.Cellular.InterfaceNumberOfEntries", "0"},
                         {"Device.NUSP_CellularTelemetry.DiscoveryState", c.state},
                         {"Device.DeviceInfo.UpTime", "20"}});
    Message r = preserveLastCompleteCellularSnapshot(&prev, now);
    if (!c.kept) {
      EXPECT_EQ(PathsOf(r), PathsOf(now));
      continue;
    }
    // The old count replaces the new 0 and so agrees with the one interface kept.
    EXPECT_EQ(nusp::ValueToString(*r.Get("Device.Cellular.InterfaceNumberOfEntries")), "1");
    EXPECT_EQ(nusp::ValueToString(*r.Get("Device.NUSP_CellularTelemetry.Interface.1.RSRP")), "-90");
    EXPECT_EQ(nusp::ValueToString(*r.Get("Device.NUSP_CellularTelemetry.Interface.1.Presence")), "Stale");
    // The tag is checked because the old value was the string "true" and the new one must be a
    // real boolean.
    EXPECT_EQ(r.Get("Device.Cellular.Interface.1.Enable")->Tag, nusp::TypeTag::kFalse);
    EXPECT_EQ(nusp::ValueToString(*r.Get("Device.Cellular.Interface.1.Status")), "Unknown");
    // Not a cellular path, so the newly collected value stays.
    EXPECT_EQ(nusp::ValueToString(*r.Get("Device.DeviceInfo.UpTime")), "20");
  }
  // Indexed data under the GNSS receiver counts as a complete collection.
  Message gnss = msgOf({{"Device.NUSP_GNSS.Receiver.1.Status", "Fix"}});
  // Nothing is carried over from prev, although this message has no interface rows.
  EXPECT_EQ(PathsOf(preserveLastCompleteCellularSnapshot(&prev, gnss)), PathsOf(gnss));

  // The SMS inbox: an emptied or missing inbox keeps its last text, a new one wins.
  const std::string inbox = "Device.NUSP_CellularControl.Interface.1.SMSInboxJSON";
  // A single space counts as blank, the same as a missing field in the next check.
  EXPECT_EQ(nusp::ValueToString(*preserveLastSMSInboxSnapshot(&prev, msgOf({{inbox, " "}})).Get(inbox)), "[{\"id\":1}]");
  EXPECT_EQ(nusp::ValueToString(*preserveLastSMSInboxSnapshot(&prev, msgOf({})).Get(inbox)), "[{\"id\":1}]");
  // Text that is not blank wins without being parsed: "[]x" is not valid JSON.
  EXPECT_EQ(nusp::ValueToString(*preserveLastSMSInboxSnapshot(&prev, msgOf({{inbox, "[]x"}})).Get(inbox)), "[]x");
}

}  // namespace
}  // namespace rodiravo::agent
