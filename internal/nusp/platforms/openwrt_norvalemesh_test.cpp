/*
 * Checks the NorvaleMesh support of the OpenWrt backend: reading the daemon's JSON status file,
 * turning it and the config into fields, storing settings, and building and parsing radio
 * commands. The decoder, the path search and the age rules are tested alone first. The collector
 * tests then combine config, key files and a status document in a meshTree, and the settings tests
 * write through Set on a setFixture and compare the config file. Status reads get a fixed time,
 * kMeshStatusNow, and file times are set relative to it, so ages do not depend on the real clock.
 */
#include "internal/nusp/platforms/mesh/openwrt_norvalemesh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::fieldTexts;
using testing::openWrtFixture;
using testing::tempDir;
using clk = std::chrono::system_clock;

const std::string kObj = "Device.NUSP_NorvaleMesh.";
// Passed to the reader as the current time and used as the default file time, so a document
// written without an explicit time has age 0.
const clk::time_point kMeshStatusNow = clk::time_point(std::chrono::seconds(1800000000));

// Sets the file's modification time to t.
void setMTime(const std::string& path, clk::time_point t) {
  // The error code overload turns a failure into a test failure instead of an exception. ASSERT
  // leaves just this helper, so the calling test carries on.
  std::error_code ec;
  std::filesystem::last_write_time(base::FsPath(path), std::chrono::file_clock::from_sys(t), ec);
  ASSERT_FALSE(ec) << ec.message();
}

// Returns the first field with this path. The marker text keeps a missing field apart from one
// that is present but empty, a difference several tests depend on.
std::string field(const Message& m, const std::string& path) {
  for (const auto& f : m.Fields()) {
    if (f.Path == path) return ValueToString(f.Val);
  }
  return "<absent>";
}
bool has(const Message& m, const std::string& path) { return field(m, path) != "<absent>"; }

// The base for most documents below: a leaf with an id. Tests add the parts they need, since the
// schema number alone is enough for a document to be accepted.
json baseDoc() { return json{{"schema", 1}, {"node_id", "00112233445566778899aabbccddeeff"}, {"role", "leaf"}}; }

TEST(NorvaleMeshStatus, DecoderRefusesWrongTypesAndRanges) {
  // A wrong type or range in a known key refuses the whole document. Integers must be written as
  // integers, so 1.0 and 1e3 fail although their values are whole. 18446744073709551615 is the
  // largest unsigned 64-bit number and passes, one more does not; 9223372036854775808 is one too
  // many for the signed noise_dbm. A null rtt_ns counts as not given.
  const struct {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({"schema":1})", true},
      {R"({"schema":1,"nodes":[{"rtt_ns":null}],"surveys":[{"freq_mhz":5180}]})", true},
      {R"({"schema":1,"uptime_s":18446744073709551615})", true},
      {R"({"schema":2})", false},
      {R"({"role":"controller"})", false},
      {R"({"schema":1.0})", false},
      {R"({"schema":"1"})", false},
      {R"({"schema":1,"uptime_s":-1})", false},
      {R"({"schema":1,"uptime_s":18446744073709551616})", false},
      {R"({"schema":1,"uptime_s":1e3})", false},
      {R"({"schema":1,"uptime_s":2.5})", false},
      {R"({"schema":1,"role":7})", false},
      {R"({"schema":1,"surveys":{"freq_mhz":1}})", false},
      {R"({"schema":1,"surveys":[{"noise_dbm":9223372036854775808}]})", false},
      {R"({"schema":1,"surveys":[{"utilization_pct":"12"}]})", false},
      {R"({"schema":1,"metrics":{"latency_ns":{"full_rtt_p50":-5}}})", false},
      {R"({"schema":1,"radios":[{"mac":112233445566}]})", false},
      {R"({"schema":1,"nodes":[{"rtt_ns":{"p50":1.5}}]})", false},
      {R"({"schema":1,"backhaul":{"up":"true"}})", false},
      // An unknown key nesting deeper than any known one is skipped.
      {R"({"schema":1,"x":[[[[[[[[[1]]]]]]]]]})", true},
      {R"({"schema":1,"x":{"y":[[[[[[[[{"z":1}]]]]]]]]},"uptime_s":-1})", false},
      {R"([1])", false},
      {R"({"schema":1)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeNorvaleMeshStatus(c.doc).has_value(), c.ok) << c.doc;
  }
  // At the file's size limit: 260,000 levels of an unknown key, then known fields.
  const std::string deep = R"({"schema":1,"x":)" + std::string(260000, '[') + std::string(260000, ']') +
                           R"(,"uptime_s":42})";
  // The text is 16 + 260,000 + 260,000 + 15 = 520,031 bytes. A decoder that called itself once per
  // level could run out of stack on it, so unknown values have to be skipped without recursion of
  // that depth.
  ASSERT_LE(deep.size(), kNorvaleMeshStatusMaxBytes);
  auto d = decodeNorvaleMeshStatus(deep);
  ASSERT_TRUE(d) << d.error().Text();
  // Reading 42 proves that the skip ended at exactly the matching bracket and that known fields
  // after it are still decoded.
  EXPECT_EQ(d->uptime_s, 42u);
  // Absent and zero must stay distinguishable: a null rtt_ns leaves the optional empty, while an
  // object with p50 0 fills it. A survey without utilization_pct has no value either.
  auto s = decodeNorvaleMeshStatus(R"({"schema":1,"nodes":[{"rtt_ns":null},{"rtt_ns":{"p50":0}}],
                                      "surveys":[{"freq_mhz":5180}]})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->nodes[0].rtt_ns.has_value());
  EXPECT_TRUE(s->nodes[1].rtt_ns.has_value());
  EXPECT_FALSE(s->surveys[0].utilization_pct.has_value());
}

TEST(NorvaleMeshStatus, StatusArgument) {
  // The slash counts towards the length, so these paths have 257 and 256 characters, just above
  // and exactly at the accepted limit.
  const std::string p257 = "/" + std::string(256, 'a');
  const std::string p256 = "/" + std::string(255, 'a');
  // The option may have one or two dashes, with its value attached by = or in the next argument,
  // and a lone -- ends the search. The first status option decides: a relative path there is not
  // rescued by a valid one later. The path must be absolute and already clean, without doubled or
  // trailing slashes and without . or .. parts. Otherwise the result is empty.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--status", "/run/s.json"}, "/run/s.json"},
      {{"-status=/run/s.json"}, "/run/s.json"},
      {{"-v", "--status=/run/s.json"}, "/run/s.json"},
      {{"---status", "/run/s.json"}, ""},
      {{"--", "--status", "/run/s.json"}, ""},
      {{"--status", "run/s.json", "--status", "/run/s.json"}, ""},
      {{"--status=/run//s.json"}, ""},
      {{"--status=/run/s.json/"}, ""},
      {{"--status=/run/./s.json"}, ""},
      {{"--status=/run/../s.json"}, ""},
      {{"--status"}, ""},
      {{"status", "/run/s.json"}, ""},
      {{"--status", p257}, ""},
      {{"--status", p256}, p256},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(norvaleMeshStatusArg(c.args), c.want) << base::Join(c.args, " ");
}

TEST(NorvaleMeshStatus, FormatMAC) {
  // The input must be exactly 12 hex digits without separators, in either case. Anything else,
  // even a MAC that already has colons, gives an empty string.
  EXPECT_EQ(formatNorvaleMeshMAC("AABBCCDDEEFF"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(formatNorvaleMeshMAC("aabbccddeeff"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(formatNorvaleMeshMAC("aa:bb:cc:dd:ee:ff"), "");
  EXPECT_EQ(formatNorvaleMeshMAC("aabbccddeefg"), "");
  EXPECT_EQ(formatNorvaleMeshMAC(""), "");
}

struct statusTree {
  tempDir dir;
  std::string root = dir.file("root");
  std::string file = dir.file("root/tmp/nvmesh-status.json");
  statusTree() { std::filesystem::create_directories(root + "/tmp"); }
  // The time is set after the write, because writing would reset it to the real clock.
  void write(const std::string& text, clk::time_point mtime = kMeshStatusNow) {
    dir.write("root/tmp/nvmesh-status.json", text);
    setMTime(file, mtime);
  }
};

TEST(NorvaleMeshStatus, RefusedFilesKeepThePath) {
  statusTree t;
  // One byte above the limit; the refused case below takes its padding from this string.
  const std::string big(kNorvaleMeshStatusMaxBytes + 1, ' ');
  std::string exact = R"({"schema":1})";
  // Blanks after a JSON value are legal, so a file of exactly the maximum size is still a valid
  // document and must be read.
  exact.resize(kNorvaleMeshStatusMaxBytes, ' ');
  // The third text starts with a valid 12-byte document and is filled up to the limit plus one, so
  // its size is the sole reason for the refusal.
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {exact, true}, {"", false}, {"{\"schema\":1}" + big.substr(12), false}}) {
    t.write(text);
    auto r = readNorvaleMeshStatus(kMeshStatusNow, t.root);
    EXPECT_EQ(r.ok, ok) << text.size();
    // The path is given as seen from inside the root, and it is reported even when the document is
    // refused, so the collector can still name the file.
    EXPECT_EQ(r.path, "/tmp/nvmesh-status.json");
  }
  // A directory, a FIFO (must not stall the read) and a link.
  std::filesystem::remove(t.file);
  // Something other than a regular file under the expected name must be refused, not read.
  std::filesystem::create_directory(t.file);
  EXPECT_FALSE(readNorvaleMeshStatus(kMeshStatusNow, t.root).ok);
  std::filesystem::remove(t.file);
#if !defined(_WIN32)  // no FIFOs in the file system there
  // Opening a FIFO for reading normally waits until someone opens it for writing. No writer exists
  // here, so a plain open would hang the test.
  ASSERT_EQ(::mkfifo(t.file.c_str(), 0600), 0);
  auto r = readNorvaleMeshStatus(kMeshStatusNow, t.root);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, "/tmp/nvmesh-status.json");
  std::filesystem::remove(t.file);
  // The target is a valid document, which leaves the link itself as the reason for the refusal.
  t.dir.write("real.json", R"({"schema":1})");
  std::filesystem::create_symlink(t.dir.file("real.json"), t.file);
  EXPECT_FALSE(readNorvaleMeshStatus(kMeshStatusNow, t.root).ok);
#endif
}

TEST(NorvaleMeshStatus, AgeFromModificationTimeAndAt) {
  statusTree t;
  // Written with nanoseconds, so that the cases one nanosecond past the limit survive the trip
  // through text.
  const auto at = [](clk::time_point p) { return base::FormatRFC3339Nano(base::TimePoint(p.time_since_epoch())); };
  // A document is fresh up to and including 15 s. A readable "at" of 15 s ago gives age 15 s
  // although the file itself is 1 s old, while "yesterday" and a month 13 fall back to the file
  // time. Times in the future count as age 0. Signed 64-bit nanoseconds span about 292 years: 1700
  // is some 327 years before the test's time, so its age must stop at the maximum.
  const struct {
    clk::time_point mtime;
    std::string at;
    std::chrono::nanoseconds age;
    bool fresh;
  } cases[] = {
      {kMeshStatusNow - 15s, "", 15s, true},
#if !defined(_WIN32)  // file times there step by 100 ns, and are set here to the second
      {kMeshStatusNow - 15s - 1ns, "", 15s + 1ns, false},
#endif
      {kMeshStatusNow - 1s, at(kMeshStatusNow - 15s), 15s, true},
      {kMeshStatusNow - 1s, at(kMeshStatusNow - 15s - 1ns), 15s + 1ns, false},
      {kMeshStatusNow - 1s, at(kMeshStatusNow - 120s), 120s, false},
      {kMeshStatusNow - 3s, "yesterday", 3s, true},
      {kMeshStatusNow + 10s, at(kMeshStatusNow + 20s), 0s, true},
      {kMeshStatusNow + 10s, at(kMeshStatusNow - 4s), 4s, true},
      // Dates centuries back saturate instead of wrapping into the future.
      {kMeshStatusNow - 1s, "1700-01-01T00:00:00Z", std::chrono::nanoseconds::max(), false},
      {kMeshStatusNow - 1s, "1600-06-01T12:00:00+02:00", std::chrono::nanoseconds::max(), false},
      {kMeshStatusNow - 1s, "0001-01-01T00:00:00Z", std::chrono::nanoseconds::max(), false},
      {kMeshStatusNow - 1s, "1600-13-01T00:00:00Z", 1s, true},
  };
  for (const auto& c : cases) {
    json d = baseDoc();
    // An empty string means that the document has no "at" key at all, which differs from one that
    // cannot be read.
    if (!c.at.empty()) d["at"] = c.at;
    t.write(d.dump(), c.mtime);
    auto r = readNorvaleMeshStatus(kMeshStatusNow, t.root);
    // Age does not affect ok: a document that is too old is still decoded, and the caller has to
    // ask fresh() separately.
    ASSERT_TRUE(r.ok) << c.at;
    EXPECT_EQ(r.age, c.age) << c.at;
    EXPECT_EQ(r.fresh(), c.fresh) << c.at;
  }
}

// A /proc of the tree's own: the walk's rules without running anything.
TEST(NorvaleMeshStatus, ProcWalkOfAFixtureTree) {
  tempDir dir;
  // Lays out one process as Linux does: cmdline holds the arguments, each ended by a zero byte,
  // and comm the process name with a newline.
  const auto proc = [&](const std::string& pid, const std::string& cmdline, const std::string& comm) {
    dir.write("proc/" + pid + "/cmdline", cmdline);
    dir.write("proc/" + pid + "/comm", comm);
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the text. As a plain C string it would end at the
  // first one and lose the arguments behind it.
  proc("1", "/sbin/init\0"s, "init\n");
  proc("10", "nmeshd\0"s, "nmeshd\n");                                        // no arguments
  proc("100", "/usr/sbin/nmeshd\0--\0--status\0/tmp/a.json\0"s, "nmeshd\n");   // stops at --
  // The option sits behind an argument of 8,200 bytes and is not found: a very long command line
  // gives no path.
  proc("2", "/usr/sbin/nmeshd\0" + std::string(8200, 'x') + "\0--status=/tmp/b.json\0"s, "nmeshd\n");
  proc("self", "/usr/sbin/nmeshd\0--status=/tmp/self.json\0"s, "nmeshd\n");
  // 4294967296 is 2 to the power of 32, one more than a 32-bit number can hold, so it does not
  // pass as a process id. The "self" entry above fails for not being a number.
  proc("4294967296", "/usr/sbin/nmeshd\0--status=/tmp/big.json\0"s, "nmeshd\n");
  // Six entries and still no path: each one is either not the daemon, not a process id, or has no
  // usable status option.
  EXPECT_EQ(norvaleMeshStatusPath(dir.path()), "");
  proc("3", "/opt/bin/mesh\0-status\0/run/c.json\0"s, "nmeshd\n");            // comm rule
  EXPECT_EQ(norvaleMeshStatusPath(dir.path()), "/run/c.json");
  proc("25", "/opt/nmeshd\0--status=/run/d.json\0"s, "sh\n");                 // argv[0] rule; "25" < "3"
  // Processes are taken in the text order of their ids and the first usable path wins. Taken by
  // number, 3 would come before 25 and the answer would still be /run/c.json.
  EXPECT_EQ(norvaleMeshStatusPath(dir.path()), "/run/d.json");
  // The file at the default place takes precedence over the running processes, even when it is
  // empty.
  dir.write("tmp/nvmesh-status.json", "");
  EXPECT_EQ(norvaleMeshStatusPath(dir.path()), "/tmp/nvmesh-status.json");
}

// ---- collector ----

struct meshTree {
  // Declared first because root is derived from it. A new tree stands for an installed daemon with
  // a control key, but without a config file or a status document.
  tempDir dir;
  std::string root = dir.file("root");
  openWrtUCIReader uci;
  meshTree() {
    // The config directory lies beside root, not inside it, so the config and the daemon's files
    // are set up separately.
    uci.uciDir = dir.file("config");
    dir.write("root/usr/sbin/nmeshd", "");
    dir.write("root/etc/nmeshd/control.key", "k");
  }
  // Each call replaces the file. The section has type global here and type nvmesh in setFixture,
  // and both are read, so its name, not its type, is what identifies it.
  void config(const std::string& options) { dir.write("config/nvmesh", "config global 'global'\n" + options); }
  void status(const json& d, clk::time_point mtime = kMeshStatusNow) {
    dir.write("root/tmp/nvmesh-status.json", d.dump());
    setMTime(dir.file("root/tmp/nvmesh-status.json"), mtime);
  }
  Message collect() {
    Message m;
    appendNorvaleMeshFields(m, root, uci, kMeshStatusNow);
    return m;
  }
};

// Enabled, a network id and a controller id: together with the key file that meshTree creates,
// this is what the default relay role needs to get past the configuration checks.
const char* kConfigured =
    "\toption enabled '1'\n\toption net '0011223344556677'\n\toption controller_id "
    "'00112233445566778899aabbccddeeff'\n";

TEST(NorvaleMeshCollector, NotInstalledWritesTwoFields) {
  meshTree t;
  // Without the daemon the collection stops after two fields, although the control key is still in
  // place.
  std::filesystem::remove(t.dir.file("root/usr/sbin/nmeshd"));
  EXPECT_THAT(fieldTexts(t.collect()),
              ElementsAre(kObj + "Installed=false", kObj + "Status=not_installed"));
}

TEST(NorvaleMeshCollector, DefaultsWithoutConfig) {
  meshTree t;
  // No config file exists, so these values are the built-in defaults. The matcher asks for a
  // subset, so fields that are not listed do not fail the test.
  Message m = t.collect();
  EXPECT_THAT(fieldTexts(m), ::testing::IsSupersetOf({
                                 kObj + "Installed=true", kObj + "Enable=false", kObj + "Role=relay",
                                 kObj + "Port=48213", kObj + "Steering=true", kObj + "Mesh11s.Forwarding=true",
                                 kObj + "Backhaul.Interface=nmbhsta0", kObj + "Backhaul.Frequency=0",
                                 kObj + "Mesh11sSupported=false", kObj + "TDMASupported=false",
                                 kObj + "SupportedOperations=Restart,Radio.SetChannel,Radio.SetTxPower",
                                 kObj + "Status=disabled", kObj + "StatusDetail=network id is not set",
                                 kObj + "StatusFile=", kObj + "StatusAge=0", kObj + "NodeID=",
                             }));
  // The zeros of the counters, in their order, and no rows.
  std::vector<std::string> tail;
  // Collects what follows NodeID in the order written. The comparison after it is exact, so a
  // field added to that part of the collector has to be added here as well.
  bool after = false;
  for (const auto& f : m.Fields()) {
    if (f.Path == kObj + "NodeID") after = true;
    else if (after) tail.push_back(f.Path.substr(kObj.size()) + "=" + ValueToString(f.Val));
  }
  EXPECT_THAT(tail, ElementsAre("Uptime=0", "ControllerAlive=false", "AgentsConfigured=0", "Transport=",
                                "MeshConnected=false", "TransportInterfaces=0", "ActiveNodes=0", "StaleNodes=0",
                                "BackhaulLinks=0", "MLORadios=0", "ChannelConflicts=0", "AuthFailures=0",
                                "DecodeErrors=0", "ExchangeSuccess=0", "NodeNumberOfEntries=0",
                                "SurveyNumberOfEntries=0", "DistanceNumberOfEntries=0",
                                "PlanChannelNumberOfEntries=0", "PlanHealNumberOfEntries=0", "Metrics.TxFrames=0",
                                "Metrics.RxFrames=0", "Metrics.TxBytes=0", "Metrics.RxBytes=0",
                                "Metrics.ExchangesStarted=0", "Metrics.ExchangesComplete=0",
                                "Metrics.LatencyNumberOfEntries=0", "SteeringSent=0", "VendorIEInjected=0",
                                "Metrics.FramesPerSecond=0", "SteeringAvailable=false"));
}

TEST(NorvaleMeshCollector, OptionRules) {
  // The flags read 'true' and 'yes' as off; ' 1 ' is on once trimmed. Bad numbers are treated in
  // two ways: an unusable port or backhaul_freq leaves its field out, while mesh11s_freq above
  // 7125 and busy_poll_us above 1000 are reported as 0. An unknown role falls back to relay, and
  // ids and MACs are put in lowercase.
  const struct {
    std::string options;
    std::vector<std::pair<std::string, std::string>> want;  // "<absent>" for a missing field
  } cases[] = {
      {"\toption enabled 'true'\n", {{"Enable", "false"}}},
      {"\toption enabled ' 1 '\n", {{"Enable", "true"}}},
      {"\toption role 'Root'\n", {{"Role", "relay"}}},
      {"\toption steering '0'\n", {{"Steering", "false"}}},
      {"\toption steering 'yes'\n", {{"Steering", "false"}}},
      {"\toption port '0'\n", {{"Port", "<absent>"}}},
      {"\toption port '70000'\n", {{"Port", "<absent>"}}},
      {"\toption port 'many'\n", {{"Port", "<absent>"}}},
      {"\toption port ' 8080 '\n", {{"Port", "8080"}}},
      {"\toption backhaul_freq 'word'\n", {{"Backhaul.Frequency", "<absent>"}}},
      {"\toption mesh11s_freq '7125'\n\toption busy_poll_us '1001'\n",
       {{"Mesh11s.Frequency", "7125"}, {"BusyPoll", "0"}}},
      {"\toption mesh11s_freq '7126'\n", {{"Mesh11s.Frequency", "0"}}},
      {"\toption net 'AABBCCDDEEFF0011'\n\toption backhaul_bssid 'AA:BB:CC:DD:EE:FF'\n",
       {{"NetworkID", "aabbccddeeff0011"}, {"Backhaul.BSSID", "aa:bb:cc:dd:ee:ff"}}},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so that options from one case cannot affect the next.
    meshTree t;
    t.config(c.options);
    Message m = t.collect();
    for (const auto& [p, v] : c.want) EXPECT_EQ(field(m, kObj + p), v) << c.options;
  }
}

TEST(NorvaleMeshCollector, KeysAndMisconfiguration) {
  // Which key counts depends on the role: a root needs its agent keystore, a relay its control key
  // file. In the second row the control key exists and KeyPresent is still false. A disabled
  // service keeps the status "disabled", but the detail names what is not set.
  const struct {
    std::string options;
    bool keystore;
    std::string keyPresent, status, detail;
  } cases[] = {
      {"\toption enabled '1'\n\toption role 'root'\n\toption net '0011223344556677'\n", true, "true", "starting",
       ""},
      {"\toption enabled '1'\n\toption role 'root'\n\toption net '0011223344556677'\n", false, "false",
       "misconfigured", "the root's agent keystore (/etc/nmeshd/agents.txt) is missing"},
      {"\toption enabled '1'\n\toption net '0011223344556677'\n\toption key_file '/etc/custom.key'\n", false,
       "false", "misconfigured", "the control key file (/etc/custom.key) is missing"},
      {"\toption enabled '1'\n\toption net '0011223344556677'\n", false, "true", "misconfigured",
       "controller id is not set"},
      {"\toption enabled '0'\n", false, "true", "disabled", "network id is not set"},
  };
  for (const auto& c : cases) {
    meshTree t;
    // Removes the key that the tree created and restores it unless the case names its own key
    // file. In that case neither the default nor the custom key exists.
    std::filesystem::remove(t.dir.file("root/etc/nmeshd/control.key"));
    if (c.options.find("custom") == std::string::npos) t.dir.write("root/etc/nmeshd/control.key", "k");
    // An empty file is enough, since the check is for its presence and not its content.
    if (c.keystore) t.dir.write("root/etc/nmeshd/agents.txt", "");
    t.config(c.options);
    Message m = t.collect();
    EXPECT_EQ(field(m, kObj + "KeyPresent"), c.keyPresent) << c.options;
    EXPECT_EQ(field(m, kObj + "Status"), c.status) << c.options;
    EXPECT_EQ(field(m, kObj + "StatusDetail"), c.detail) << c.options;
  }
}

TEST(NorvaleMeshCollector, StaleAndRefusedDocuments) {
  meshTree t;
  t.config(kConfigured);
  json d = baseDoc();
  // These values must not show up later: the document is 20 s old and past the 15 s limit.
  d["backhaul"] = {{"managed", true}, {"up", true}};
  d["uptime_s"] = 77;
  d["surveys"] = json::array({{{"freq_mhz", 5180}}});
  t.status(d, kMeshStatusNow - 20s);
  Message m = t.collect();
  // A stale document still supplies its age and the node id, but live values fall back to their
  // defaults: Managed is false and Uptime is 0 instead of 77, and the survey row is missing.
  EXPECT_EQ(field(m, kObj + "Status"), "stopped");
  EXPECT_EQ(field(m, kObj + "StatusAge"), "20");
  EXPECT_EQ(field(m, kObj + "NodeID"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(field(m, kObj + "Backhaul.Managed"), "false");
  EXPECT_EQ(field(m, kObj + "Uptime"), "0");
  EXPECT_FALSE(has(m, kObj + "Survey.1.Frequency"));

  // Wrong schema, no schema, a negative counter and an empty file are each refused. The service is
  // then "starting" rather than "stopped", the file is still named, and nothing from its content
  // is used, not even the node id.
  for (const std::string bad : {R"({"schema":2})", R"({"node_id":"x"})", R"({"schema":1,"uptime_s":-1})", ""}) {
    t.dir.write("root/tmp/nvmesh-status.json", bad);
    m = t.collect();
    EXPECT_EQ(field(m, kObj + "Status"), "starting") << bad;
    EXPECT_EQ(field(m, kObj + "StatusFile"), "/tmp/nvmesh-status.json");
    EXPECT_EQ(field(m, kObj + "NodeID"), "");
    EXPECT_EQ(field(m, kObj + "Uptime"), "0");
  }
}

// Builds a node whose numbers follow from i, so that rows can be told apart. The id is i as 32 hex
// digits, which with the final zero byte fills the 33 characters. The 1999 ns in p50 shows that
// conversion to microseconds cuts off instead of rounding.
json node(int i, bool stale) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i);
  json n = {{"id", id}, {"stale", stale}, {"age_s", i}, {"reports", 2 * i}, {"report_age_s", 3}, {"rtt_us", 800},
            {"rtt_ns", {{"p50", 1999}, {"p95", 250000}}}};
  return n;
}

TEST(NorvaleMeshCollector, RootDocumentWithLimits) {
  meshTree t;
  t.config(kConfigured);
  json d = baseDoc();
  // The document's role makes this node the controller, so ControllerAlive is expected true
  // although the controller block below says alive is false.
  d["role"] = "controller";
  // The same id as the second row of the node list, which is what makes Node.2.Self true.
  d["node_id"] = node(2, false)["id"];
  d["topology"] = {{"mesh_connected", true}};
  d["controller"] = {{"alive", false}};
  // A negative rate becomes 0, while a percentage of 150 is passed on unchanged. The second
  // latency group has a p95 but no p50 and gets no row.
  d["metrics"] = {{"frames_per_sec", -3},
                  {"exchange_success_pct", 150},
                  {"latency_ns", {{"full_rtt_p50", 1999}, {"query_to_report_p95", 5000}}}};
  // Peer and radio match the link of node 1, yet that link must report no telemetry: these
  // measurements belong to the node that wrote the document, which is node 2.
  d["link_telemetry"] = json::array({{{"peer_mac", "AABBCCDDEEFF"}, {"radio", 0}, {"tx_mbps", 1}}});
  for (int i = 1; i <= 70; ++i) {
    json n = node(i, i == 3);
    if (i == 1) {
      n["links"] = json::array({{{"peer_mac", "aabbccddeeff"}, {"radio", 0}}});
      // Without a fix the coordinates are not written, even though the document has them. Node 2
      // has a fix and shows all three.
      n["position"] = {{"fix", false}, {"lat", 1.5}, {"lon", 2.5}, {"alt_m", 3}};
    }
    if (i == 2) n["position"] = {{"fix", true}, {"lat", 48.25}, {"lon", -3.5}, {"alt_m", -12}};
    d["nodes"].push_back(n);
  }
  // Twenty surveys against a limit of 16. Just the first has a utilization; the others report 0.
  for (int i = 0; i < 20; ++i) {
    json s = {{"freq_mhz", 5180 + 20 * i}, {"noise_dbm", -95}};
    if (i == 0) s["utilization_pct"] = 12.5;
    d["surveys"].push_back(s);
  }
  d["distances"] = json::array({{{"a", "x"}, {"b", "y"}, {"meters", 12.75}}});
  // The second change gives neither radio nor channels, so these are written as 0. Its band code
  // has no name and yields an empty Band, while code 2 is written as 5GHz.
  d["plan"] = {{"channels", json::array({{{"node", "x"}, {"radio", 1}, {"band_code", 2}, {"from", 36}, {"to", 44}},
                                         {{"node", "y"}, {"band_code", 4}}})},
               {"heals", json::array({{{"node", "x"}, {"kind", "reassoc"}, {"reason", "lost"}}})}};
  t.status(d);
  Message m = t.collect();
  EXPECT_EQ(field(m, kObj + "Status"), "running");
  EXPECT_EQ(field(m, kObj + "ControllerAlive"), "true");
  EXPECT_EQ(field(m, kObj + "MeshConnected"), "true");
  EXPECT_EQ(field(m, kObj + "Metrics.FramesPerSecond"), "0");
  EXPECT_EQ(field(m, kObj + "ExchangeSuccess"), "150");
  // p50 of 1999 ns becomes 1, and the missing percentiles are written as 0.
  EXPECT_THAT(fieldTexts(m, kObj + "Metrics.Latency"),
              ElementsAre(kObj + "Metrics.Latency.1.Name=full_rtt",
                          kObj + "Metrics.Latency.1.P50=1", kObj + "Metrics.Latency.1.P95=0",
                          kObj + "Metrics.Latency.1.P99=0", kObj + "Metrics.LatencyNumberOfEntries=1"));
  // The count is the number of rows written, not the 70 nodes in the document, so it agrees with
  // the last row, 64.
  EXPECT_EQ(field(m, kObj + "NodeNumberOfEntries"), "64");
  EXPECT_TRUE(has(m, kObj + "Node.64.ID"));
  EXPECT_FALSE(has(m, kObj + "Node.65.ID"));
  EXPECT_EQ(field(m, kObj + "SurveyNumberOfEntries"), "16");
  EXPECT_FALSE(has(m, kObj + "Survey.17.Frequency"));
  EXPECT_THAT(fieldTexts(m, kObj + "Survey.1."),
              ElementsAre(kObj + "Survey.1.Frequency=5180", kObj + "Survey.1.Noise=-95",
                          kObj + "Survey.1.Utilization=12.5"));
  EXPECT_EQ(field(m, kObj + "Survey.2.Utilization"), "0");
  // The exact list pins the order as well. RTT is taken from rtt_us as it is, and RTTP95 is 250000
  // ns turned into 250.
  EXPECT_THAT(fieldTexts(m, kObj + "Node.1."),
              ElementsAre(kObj + "Node.1.ID=00000000000000000000000000000001", kObj + "Node.1.Self=false",
                          kObj + "Node.1.Stale=false", kObj + "Node.1.TelemetryStale=false", kObj + "Node.1.Age=1",
                          kObj + "Node.1.Reports=2", kObj + "Node.1.ReportAge=3", kObj + "Node.1.RTT=800",
                          kObj + "Node.1.RTTP50=1", kObj + "Node.1.RTTP95=250", kObj + "Node.1.HasFix=false",
                          kObj + "Node.1.RadioNumberOfEntries=0", kObj + "Node.1.Link.1.PeerMAC=aa:bb:cc:dd:ee:ff",
                          kObj + "Node.1.Link.1.Radio=0", kObj + "Node.1.Link.1.SignalStrength=0",
                          kObj + "Node.1.Link.1.Age=0", kObj + "Node.1.Link.1.Confidence=0",
                          kObj + "Node.1.Link.1.Backhaul=false", kObj + "Node.1.Link.1.Bidirectional=false",
                          kObj + "Node.1.Link.1.MLO=false", kObj + "Node.1.Link.1.Approximate=false",
                          kObj + "Node.1.Link.1.HasTelemetry=false", kObj + "Node.1.LinkNumberOfEntries=1"));
  EXPECT_EQ(field(m, kObj + "Node.2.Self"), "true");
  EXPECT_EQ(field(m, kObj + "Node.2.Latitude"), "48.25");
  EXPECT_EQ(field(m, kObj + "Node.2.Longitude"), "-3.5");
  EXPECT_EQ(field(m, kObj + "Node.2.Altitude"), "-12");
  // A stale node has no round-trip fields.
  EXPECT_FALSE(has(m, kObj + "Node.3.RTT"));
  EXPECT_FALSE(has(m, kObj + "Node.3.RTTP50"));
  EXPECT_FALSE(has(m, kObj + "Node.3.RTTP95"));
  // The count comes before the distance rows here, whereas the latency count above follows its
  // rows; the order within the message is part of the check.
  EXPECT_THAT(fieldTexts(m, kObj + "Distance"),
              ElementsAre(kObj + "DistanceNumberOfEntries=1", kObj + "Distance.1.A=x", kObj + "Distance.1.B=y",
                          kObj + "Distance.1.Meters=12.75"));
  EXPECT_THAT(fieldTexts(m, kObj + "PlanChannel.2."),
              ElementsAre(kObj + "PlanChannel.2.Node=y", kObj + "PlanChannel.2.Radio=0", kObj + "PlanChannel.2.Band=",
                          kObj + "PlanChannel.2.From=0", kObj + "PlanChannel.2.To=0"));
  EXPECT_EQ(field(m, kObj + "PlanChannel.1.Band"), "5GHz");
  EXPECT_EQ(field(m, kObj + "PlanHeal.1.Reason"), "lost");
}

TEST(NorvaleMeshCollector, LeafNodeFromTopLevelFields) {
  meshTree t;
  t.config("\toption enabled '0'\n");
  json d = baseDoc();
  d["controller"] = {{"alive", true}};
  d["topology"] = {{"mesh_connected", true}};
  // p99 of 9999 ns becomes 9, cut off and not rounded.
  d["metrics"] = {{"latency_ns", {{"query_to_report_p50", 4000}, {"query_to_report_p99", 9999}}}};
  // Utilization 300 is passed on without a limit and the power keeps its sign. A link number of 0
  // is written because mlo is set; zero is a valid value there and not a missing one.
  d["radios"] = json::array({{{"index", 1}, {"band", "5GHz"}, {"channel", 36}, {"width_mhz", 80},
                              {"tx_power_dbm", -2}, {"utilization", 300}, {"mlo", true}, {"mld_link", 0},
                              {"mac", "AABBCCDDEEFF"}, {"iface", "wlan0-1"}}});
  // The same peer on two radios. Telemetry is matched by MAC, regardless of case, and by radio, so
  // the first link gets it and the second does not.
  d["links"] = json::array({{{"peer_mac", "aabbccddee01"}, {"radio", 1}, {"rssi_dbm", -60}},
                            {{"peer_mac", "aabbccddee01"}, {"radio", 2}}});
  // Rates go from Mbit/s to kbit/s and lose the fraction: 0.5 gives 500, and 0.0004 gives 0.4,
  // which becomes 0.
  d["link_telemetry"] = json::array({{{"peer_mac", "AABBCCDDEE01"}, {"radio", 1}, {"tx_mbps", 0.5},
                                      {"rx_mbps", 0.0004}, {"tx_bytes", 10}, {"rx_bytes", 20}, {"tx_retries", 3},
                                      {"tx_failed", 4}, {"inactive_ms", 5}}});
  d["position"] = {{"fix", true}, {"lat", 1.25}, {"lon", 2.5}, {"alt_m", 7}};
  t.status(d);
  Message m = t.collect();
  // Disabled, yet the fresh document's values are written.
  EXPECT_EQ(field(m, kObj + "Status"), "disabled");
  EXPECT_EQ(field(m, kObj + "ControllerAlive"), "true");
  // The document says mesh_connected is true, but for a leaf that value is not taken over; the
  // controller document above does set it.
  EXPECT_EQ(field(m, kObj + "MeshConnected"), "false");
  EXPECT_EQ(field(m, kObj + "Metrics.Latency.1.Name"), "query_to_report");
  EXPECT_EQ(field(m, kObj + "Metrics.Latency.1.P99"), "9");
  EXPECT_EQ(field(m, kObj + "NodeNumberOfEntries"), "1");
  // The document has no node list, so the single row is put together from its top-level fields:
  // its own id, position, radios and links. The round-trip fields are missing because a leaf has
  // no such values for itself.
  EXPECT_THAT(fieldTexts(m, kObj + "Node.1."),
              ElementsAre(kObj + "Node.1.ID=00112233445566778899aabbccddeeff", kObj + "Node.1.Self=true",
                          kObj + "Node.1.Stale=false", kObj + "Node.1.TelemetryStale=false", kObj + "Node.1.Age=0",
                          kObj + "Node.1.Reports=0", kObj + "Node.1.ReportAge=0", kObj + "Node.1.HasFix=true",
                          kObj + "Node.1.Latitude=1.25", kObj + "Node.1.Longitude=2.5", kObj + "Node.1.Altitude=7",
                          kObj + "Node.1.RadioNumberOfEntries=1", kObj + "Node.1.Radio.1.Index=1",
                          kObj + "Node.1.Radio.1.Band=5GHz", kObj + "Node.1.Radio.1.Channel=36",
                          kObj + "Node.1.Radio.1.Width=80", kObj + "Node.1.Radio.1.TxPower=-2",
                          kObj + "Node.1.Radio.1.Utilization=300", kObj + "Node.1.Radio.1.Backhaul=false",
                          kObj + "Node.1.Radio.1.MLO=true", kObj + "Node.1.Radio.1.MLDLink=0",
                          kObj + "Node.1.Radio.1.MAC=aa:bb:cc:dd:ee:ff", kObj + "Node.1.Radio.1.Interface=wlan0-1",
                          kObj + "Node.1.Link.1.PeerMAC=aa:bb:cc:dd:ee:01", kObj + "Node.1.Link.1.Radio=1",
                          kObj + "Node.1.Link.1.SignalStrength=-60", kObj + "Node.1.Link.1.Age=0",
                          kObj + "Node.1.Link.1.Confidence=0", kObj + "Node.1.Link.1.Backhaul=false",
                          kObj + "Node.1.Link.1.Bidirectional=false", kObj + "Node.1.Link.1.MLO=false",
                          kObj + "Node.1.Link.1.Approximate=false", kObj + "Node.1.Link.1.HasTelemetry=true",
                          kObj + "Node.1.Link.1.TxRate=500", kObj + "Node.1.Link.1.RxRate=0",
                          kObj + "Node.1.Link.1.BytesSent=10", kObj + "Node.1.Link.1.BytesReceived=20",
                          kObj + "Node.1.Link.1.Retransmissions=3", kObj + "Node.1.Link.1.Failed=4",
                          kObj + "Node.1.Link.1.InactiveTime=5", kObj + "Node.1.Link.2.PeerMAC=aa:bb:cc:dd:ee:01",
                          kObj + "Node.1.Link.2.Radio=2", kObj + "Node.1.Link.2.SignalStrength=0",
                          kObj + "Node.1.Link.2.Age=0", kObj + "Node.1.Link.2.Confidence=0",
                          kObj + "Node.1.Link.2.Backhaul=false", kObj + "Node.1.Link.2.Bidirectional=false",
                          kObj + "Node.1.Link.2.MLO=false", kObj + "Node.1.Link.2.Approximate=false",
                          kObj + "Node.1.Link.2.HasTelemetry=false", kObj + "Node.1.LinkNumberOfEntries=2"));
  // Both values print as the same kind of text, so the type has to be checked apart from it: the
  // radio's own address is typed as a MAC, the peer's as a string.
  for (const auto& f : m.Fields()) {
    if (f.Path == kObj + "Node.1.Radio.1.MAC") {
      EXPECT_EQ(f.Val.Tag, TypeTag::kMAC);
    }
    if (f.Path == kObj + "Node.1.Link.1.PeerMAC") {
      EXPECT_EQ(f.Val.Tag, TypeTag::kString);
    }
  }
}

TEST(NorvaleMeshNodeRows, RadioAndLinkLimits) {
  // Filled directly rather than from JSON, to reach the limits of the row writer without the
  // decoder in between.
  norvaleMeshNode n;
  n.id = "x";
  // Ten radios against a limit of eight. Rows count from 1, so index i becomes Radio.(i + 1).
  for (int i = 0; i < 10; ++i) {
    norvaleMeshRadio r;
    r.index = uint64_t(i);
    // Addresses with dashes are not accepted, so Radio.2 gets no MAC field at all.
    r.mac = i == 1 ? "aa-bb-cc-dd-ee-ff" : "";
    // Three kinds of bad name: one with a blank, one of 16 characters where 15 are allowed, and
    // one with a slash. Unlike a bad MAC, they are written as an empty string.
    r.iface = i == 2 ? "wlan0 1" : i == 3 ? "abcdefghijklmnop" : "w/x";
    n.radios.push_back(r);
  }
  n.radios[4].mlo = false;
  // The link number must be ignored because mlo is false.
  n.radios[4].mld_link = 3;
  // Forty links, the third of them with an address in the wrong form.
  for (int i = 0; i < 40; ++i) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "aabbccdd%04x", i);
    norvaleMeshLink l;
    l.peer_mac = i == 2 ? "aa:bb:cc:dd:ee:ff" : mac;
    n.links.push_back(l);
  }
  norvaleMeshLinkTelemetry huge;
  // Matches the first link, aabbccdd0000, despite the uppercase; neither side sets a radio.
  huge.peer_mac = "AABBCCDD0000";
  huge.tx_mbps = 1e300;
  huge.rx_mbps = -5;
  n.telemetry = {huge};
  Message m;
  appendNorvaleMeshNode(m, "P.", false, n);
  EXPECT_EQ(field(m, "P.RadioNumberOfEntries"), "8");
  EXPECT_TRUE(has(m, "P.Radio.8.Index"));
  EXPECT_FALSE(has(m, "P.Radio.9.Index"));
  EXPECT_FALSE(has(m, "P.Radio.2.MAC"));
  EXPECT_FALSE(has(m, "P.Radio.5.MLDLink"));
  for (int r : {1, 3, 4}) EXPECT_EQ(field(m, base::Sprintf("P.Radio.%d.Interface", r)), "");
  // The limit of 32 is applied before the bad address is dropped, which leaves 32 - 1 = 31 rows.
  // Applied afterwards, it would give 32.
  EXPECT_EQ(field(m, "P.LinkNumberOfEntries"), "31");
  // Rows close up over the dropped link: the one made with i = 3 becomes Link.3, so there is no
  // gap in the numbering.
  EXPECT_EQ(field(m, "P.Link.3.PeerMAC"), "aa:bb:cc:dd:00:03");
  EXPECT_FALSE(has(m, "P.Link.32.PeerMAC"));
  // Rates are clamped to the unsigned range, never overflowed.
  EXPECT_EQ(field(m, "P.Link.1.TxRate"), "18446744073709551615");
  // A negative rate becomes 0 and does not wrap round to a huge unsigned number.
  EXPECT_EQ(field(m, "P.Link.1.RxRate"), "0");
}

// ---- settings ----

struct setFixture {
  // Declared before the backend, which is built from it. The root is then pointed into the tree,
  // so that the daemon and script files created here make the service count as installed.
  openWrtFixture f;
  std::shared_ptr<OpenWrtBackend> b = f.backend();
  setFixture() {
    b->norvaleMeshRoot = f.dir.file("root");
    f.dir.write("root/usr/sbin/nmeshd", "");
    f.dir.write("root/etc/init.d/nmeshd", "#!/bin/sh\n");
    // The port is there from the start so that one setting replaces an existing line while the
    // others add a new one.
    f.dir.write("config/nvmesh", "config nvmesh 'global'\n\toption port '1'\n");
  }
};

TEST(NorvaleMeshSettings, NotInstalledBeforeThePath) {
  setFixture s;
  std::filesystem::remove(s.f.dir.file("root/usr/sbin/nmeshd"));
  // The list mixes a setting, a read-only field and a command input. They get the same message,
  // because installation is checked before the path is looked at.
  for (const char* p : {"Enable", "Status", "Radio.Channel"}) {
    auto err = s.b->Set(base::Background(), kObj + p, Bool(true));
    EXPECT_EQ(err.String(), "NorvaleMesh is not installed on this device") << p;
  }
  std::filesystem::create_directories(s.f.dir.file("root/usr/sbin/nmeshd"));  // any kind of entry
  // Status values and the inputs of radio commands cannot be set, and parameter names are
  // case-sensitive, so "enable" is unknown.
  for (const char* p : {"Status", "NodeID", "Radio.Channel", "Radio.Probe", "enable"}) {
    EXPECT_TRUE(s.b->Set(base::Background(), kObj + p, Bool(true)).SameAs(ErrPathUnsupported)) << p;
  }
}

TEST(NorvaleMeshSettings, CheckTable) {
  // An SSID holds at most 32 bytes, so this is the longest accepted value and one more character
  // must be refused.
  const std::string ssid32(32, 's');
  // Values are checked and brought into one form before they are stored: hex and MACs in
  // lowercase, lists without blanks, a mapped address as plain IPv4. Zero for BusyPoll and empty
  // text for optional settings remove the option. A port may come as text or as a float, but not
  // as a boolean. Mesh frequencies start at 2400, whereas the backhaul accepts 1. A tab is allowed
  // in the backhaul SSID and refused in the mesh id. The frequency 06115 is range-checked as a
  // number but stored as typed.
  const struct {
    const char* param;
    Value value;
    std::string want;  // the stored option line, "" removed, or "!message"
  } cases[] = {
      {"Enable", Bool(true), "enabled '1'"},
      {"Enable", Bool(false), "enabled '0'"},
      {"GPS", String("true"), "gps '0'"},
      {"Role", String(" relay "), "role 'relay'"},
      {"Role", String("Root"), "!role must be root or relay"},
      {"NetworkID", String("AABBCCDDEEFF0011"), "net 'aabbccddeeff0011'"},
      {"NetworkID", String("AABBCCDDEEFF001"), "!network id must be 16 hex characters"},
      {"NetworkID", String(""), ""},
      {"ControllerID", String(std::string(31, 'a')), "!controller id must be 32 hex characters"},
      {"ControllerAddress", String("::ffff:192.0.2.7"), "controller_addr '192.0.2.7'"},
      {"ControllerAddress", String("2001:db8::1"), "!controller address must be an IPv4 address"},
      {"ControllerAddress", String("hub.example"), "!controller address must be an IPv4 address"},
      {"ControllerAddress", String(""), ""},
      {"Port", Uint(0), "!port must be between 1 and 65535"},
      {"Port", Uint(65536), "!port must be between 1 and 65535"},
      {"Port", Int(-1), "!port must be between 1 and 65535"},
      {"Port", Bool(true), "!port must be between 1 and 65535"},
      {"Port", Uint(65535), "port '65535'"},
      {"Port", String(" 8080 "), "port '8080'"},
      {"Port", Float(8080), "port '8080'"},
      {"BusyPoll", Uint(0), ""},
      {"BusyPoll", Uint(1000), "busy_poll_us '1000'"},
      {"BusyPoll", Uint(1001), "!busy-poll must be 0-1000 microseconds"},
      {"TDMA.Interval", Uint(999), "!TDMA interval must be 1000-60000 ms, 0 for the default"},
      {"TDMA.Interval", Uint(60001), "!TDMA interval must be 1000-60000 ms, 0 for the default"},
      {"TDMA.Interval", Uint(1000), "tdma_interval_ms '1000'"},
      {"TDMA.Interval", Uint(60000), "tdma_interval_ms '60000'"},
      {"Mesh11s.Frequency", Uint(2399), "!802.11s frequency must be 2400-7125 MHz, 0 for the radio's own"},
      {"Mesh11s.Frequency", Uint(7126), "!802.11s frequency must be 2400-7125 MHz, 0 for the radio's own"},
      {"Mesh11s.Frequency", Uint(2400), "mesh11s_freq '2400'"},
      {"Backhaul.Frequency", Uint(1), "backhaul_freq '1'"},
      {"Backhaul.Frequency", Uint(7126), "!backhaul frequency must be in MHz, 0 for any"},
      {"Backhaul.BSSID", String("AA-BB-CC-DD-EE-0F"), "backhaul_bssid 'aa:bb:cc:dd:ee:0f'"},
      {"Backhaul.BSSID", String("aabb.ccdd.eeff"), "backhaul_bssid 'aa:bb:cc:dd:ee:ff'"},
      {"Backhaul.BSSID", String("aa:bb:cc:dd:ee:ff:00:11"), "!backhaul BSSID must be a MAC address"},
      {"Backhaul.Interface", String(""), "!backhaul interface is not a valid interface name"},
      {"Backhaul.Radio", String(""), ""},
      {"Mesh11s.Bridge", String("br/lan"), "!802.11s bridge is not a valid interface name"},
      {"Backhaul.SSID", String(ssid32), "backhaul_ssid '" + ssid32 + "'"},
      {"Backhaul.SSID", String(ssid32 + "s"), "!backhaul SSID is not valid"},
      {"Backhaul.SSID", String("a$b"), "!backhaul SSID is not valid"},
      {"Backhaul.SSID", String("a\tb"), "backhaul_ssid 'a\tb'"},
      {"Backhaul.MLOSSID", String("a`b"), "!multi-link backhaul SSID is not valid"},
      {"Mesh11s.ID", String("a\tb"), "!802.11s mesh id is not valid"},
      {"TDMA.Interfaces", String("wlan1 ,wlan0, mesh0"), "tdma_interfaces 'wlan1,wlan0,mesh0'"},
      {"TDMA.Interfaces", String("a,b,c,d,e"), "!TDMA interfaces must be up to 4 interface names, comma separated"},
      {"TDMA.Interfaces", String("abcdefghijklmnop"),
       "!TDMA interfaces must be up to 4 interface names, comma separated"},
      {"TDMA.Interfaces", String(" , ,"), ""},
      {"Backhaul.MLORadios", String("radio0;x"), "!multi-link radios must be up to 4 radio names, comma separated"},
      {"Backhaul.MLOFrequencies", String("5180 2399"),
       "!multi-link frequencies must be up to 4 values in MHz, comma separated"},
      {"Backhaul.MLOFrequencies", String("5180, 06115"), "backhaul_mlo_freqs '5180,06115'"},
      {"Backhaul.MLOFrequencies", String("70000"),
       "!multi-link frequencies must be up to 4 values in MHz, comma separated"},
  };
  for (const auto& c : cases) {
    setFixture s;
    // Kept so that a refused value can be shown to leave the file unchanged to the byte.
    const std::string before = s.f.read("config/nvmesh");
    auto err = s.b->Set(base::Background(), kObj + c.param, c.value);
    const std::string after = s.f.read("config/nvmesh");
    if (!c.want.empty() && c.want[0] == '!') {
      EXPECT_EQ(err.String(), c.want.substr(1)) << c.param;
      EXPECT_EQ(after, before) << c.param;
      // A refused value must not reload the daemon either, since nothing has changed for it to
      // read.
      EXPECT_THAT(s.f.reloads(), ElementsAre()) << c.param;
      continue;
    }
    ASSERT_FALSE(err) << c.param << ": " << err.String();
    // Starts from the untouched file. Port replaces its line in place, other options are appended
    // at the end of the section, and a removed option leaves the text as it was.
    std::string want = "config nvmesh 'global'\n\toption port '1'\n";
    if (std::string(c.param) == "Port") want = "config nvmesh 'global'\n\toption " + c.want + "\n";
    else if (!c.want.empty()) want += "\toption " + c.want + "\n";
    EXPECT_EQ(after, want) << c.param;
    // Exactly one reload follows each accepted value, even when the option to be removed was not
    // in the file.
    EXPECT_THAT(s.f.reloads(), ElementsAre("nmeshd|reload")) << c.param;
  }
}

TEST(NorvaleMeshSettings, EmptyValueRemovesTheOption) {
  setFixture s;
  // The option exists here, unlike in the table above, so its line has to disappear. The blank
  // value counts as empty once trimmed, and the port line must survive.
  s.f.dir.write("config/nvmesh", "config nvmesh 'global'\n\toption net '0011223344556677'\n\toption port '1'\n");
  ASSERT_FALSE(s.b->Set(base::Background(), kObj + "NetworkID", String(" ")));
  EXPECT_EQ(s.f.read("config/nvmesh"), "config nvmesh 'global'\n\toption port '1'\n");
}

TEST(NorvaleMeshSettings, BackendCollectionReadsTheSetBack) {
  setFixture s;
  // After the mesh config step, before link discovery.
  std::vector<std::string> sources;
  // The plan is the list of collection steps in running order, so neighbouring names show which
  // step comes before and after this one.
  for (const auto& st : s.b->plan) sources.push_back(st.source);
  auto at = std::find(sources.begin(), sources.end(), "openwrt.norvalemesh");
  ASSERT_NE(at, sources.end());
  EXPECT_EQ(*(at - 1), "openwrt.mesh.config");
  EXPECT_EQ(*(at + 1), "openwrt.link.discovery");
  ASSERT_FALSE(s.b->Set(base::Background(), kObj + "Port", String("8080")));
  // Limits the collection to two paths, and exactly these two fields come back. Port shows the
  // value just stored, and the status is "disabled" because the config has no enabled option.
  const std::vector<std::string> paths = {kObj + "Port", kObj + "Status"};
  auto m = s.b->Collect(base::Background(), paths);
  ASSERT_TRUE(m);
  EXPECT_THAT(fieldTexts(*m), ElementsAre(kObj + "Port=8080", kObj + "Status=disabled"));
}

// ---- commands ----

TEST(NorvaleMeshCommands, RadioArguments) {
  // The revert window is checked before the value: channel 0 with 10 seconds reports the window.
  // The seconds are checked but not passed on; probe adds a bare -revert. Zero is a valid power
  // but not a valid channel, and both ends of each range are covered. A name starting with a dash
  // is refused, as the daemon could take it for an option.
  const struct {
    const char* kind;
    std::string iface;
    uint64_t value, revert;
    bool probe;
    std::string want;  // arguments joined by blanks, or "!message"
  } cases[] = {
      {"channel", "wlan1", 36, 60, false, "radio channel -iface wlan1 -channel 36"},
      {"channel", "wlan1", 36, 60, true, "radio channel -iface wlan1 -channel 36 -revert"},
      {"channel", "wlan1", 196, 15, false, "radio channel -iface wlan1 -channel 196"},
      {"channel", "wlan1", 0, 60, false, "!channel must be 1-196"},
      {"channel", "wlan1", 197, 600, false, "!channel must be 1-196"},
      {"channel", "wlan1", 0, 10, false, "!revert window must be 15-600 seconds"},
      {"channel", "wlan1", 36, 14, false, "!revert window must be 15-600 seconds"},
      {"channel", "wlan1", 36, 601, true, "!revert window must be 15-600 seconds"},
      {"txpower", "wlan1", 0, 60, false, "radio txpower -iface wlan1 -dbm 0"},
      {"txpower", "wlan1", 31, 60, false, "!transmit power must be 0-30 dBm"},
      {"channel", "-wlan1", 36, 60, false, "!interface is not a valid interface name"},
      {"channel", "abcdefghijklmnop", 36, 60, false, "!interface is not a valid interface name"},
      {"channel", "wlan 1", 36, 60, false, "!interface is not a valid interface name"},
      {"channel", "", 36, 60, false, "!interface is not a valid interface name"},
      {"width", "wlan1", 36, 60, false, "!unknown radio change \"width\""},
  };
  for (const auto& c : cases) {
    auto r = norvaleMeshRadioArgs(c.kind, c.iface, c.value, c.revert, c.probe);
    if (c.want[0] == '!') {
      // ASSERT, because reading the error of a successful result is not allowed.
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().String(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << c.want;
      EXPECT_EQ(base::Join(*r, " "), c.want);
    }
  }
}

TEST(NorvaleMeshCommands, RadioResult) {
  // Both before= and after= are needed, and the first of each wins: of 1, 2, 3 and 4 the pair is 1
  // and 2. The ch prefix and the dBm unit are removed and a minus sign is kept. Blanks, tabs and
  // line ends separate the words.
  const struct {
    const char* out;
    std::string before, after;  // "" for no result
  } cases[] = {
      {"ok before=ch36 after=ch40\n", "36", "40"},
      {"before=20dBm after=17dBm", "20", "17"},
      {"before=-3dBm\tafter=-1dBm", "-3", "-1"},
      {"before=1 after=2 before=3 after=4", "1", "2"},
      {"before=ch36", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseNorvaleMeshRadioResult(c.out);
    // An empty "before" marks the rows where no result is expected.
    if (c.before.empty()) {
      EXPECT_FALSE(r) << c.out;
    } else {
      ASSERT_TRUE(r) << c.out;
      EXPECT_EQ(r->first, c.before);
      EXPECT_EQ(r->second, c.after);
    }
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
