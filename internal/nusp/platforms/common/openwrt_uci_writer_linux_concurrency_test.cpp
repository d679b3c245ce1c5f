/*
 * Tests the UCI writer against a temporary folder tree, a fake bus on a socket inside it and a
 * recorder that stands in for program runs. Fixture wires the three into one writer, and each test
 * then checks file contents, bus calls and recorded command lines to see which way was taken and
 * in what order. The fallbacks are reached by pointing the UCI folder at a plain file, by failing
 * bus replies and by listing command lines that must fail.
 */
#include "internal/nusp/platforms/common/openwrt_uci_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ubus::testing::FakeBus;
using ubus::testing::FakeReply;

// Any read failure gives "<missing>", so an absent file can be compared as plain text like a
// present one.
std::string fileOrMissing(const std::string& p) { return base::ReadFile(p).value_or("<missing>"); }

// Records every program run; `fails` names the command lines that fail.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> runs;
  // Holds whole command lines as base::CommandLine joins them, such as "ubus call network reload";
  // "*" fails every run.
  std::set<std::string> fails;
  base::CommandRunner runner() {
    // The function keeps a pointer to this Recorder, which therefore has to outlive the writer.
    // Fixture declares rec before w, so w is destroyed first.
    return [this](const base::Context&, const std::string& prog, const std::vector<std::string>& args,
                  const base::CommandOptions& opts) -> base::Result<base::CommandOutput> {
      // Holds the writer to giving each program a time limit, on top of what the single tests
      // check.
      EXPECT_GT(opts.timeout.count(), 0);
      std::string line = base::CommandLine(prog, args);
      std::lock_guard g(mu);
      // Recorded before the failure check, so failed tries show up in runs as well.
      runs.push_back(line);
      if (fails.count(line) || fails.count("*")) return base::Error::New(line + ": exit status 1");
      return base::CommandOutput{};
    };
  }
};

struct Fixture : ::testing::Test {
  std::string dir;
  std::unique_ptr<FakeBus> bus;
  Recorder rec;
  openWrtUCIWriter w;
  std::vector<std::string> busCalls() {
    std::vector<std::string> out;
    // dump writes object keys in alphabetical order, so expected texts have "action" before "name"
    // although the writer passes name first.
    for (const auto& c : bus->Calls()) out.push_back(c.object + "." + c.method + " " + c.args.dump());
    return out;
  }
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/uciw-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/config");
    std::filesystem::create_directories(dir + "/root/etc/init.d");
    // Only the system and network scripts exist; a reload of another name meets the branch for a
    // missing script.
    std::ofstream(dir + "/root/etc/init.d/system") << "#!/bin/sh\n";
    std::ofstream(dir + "/root/etc/init.d/network") << "#!/bin/sh\n";
    // The bus has to exist before the client below, which is given its socket path.
    bus = std::make_unique<FakeBus>(dir + "/ubus.sock");
    w.reader = openWrtUCIReader{dir + "/config", rec.runner()};
    w.ubusClient = ubus::NewClient(ubus::ClientOptions{"", "", nullptr, false, {bus->Path()}});
    w.hostnamePath = dir + "/proc/hostname";
    w.etcHostnamePath = dir + "/etc/hostname";
    w.tzPath = dir + "/etc/TZ";
    w.zoneInfoDir = dir + "/zoneinfo";
    w.scriptRoot = dir + "/root";
  }
  void TearDown() override {
    // The bus goes first, since its socket lies in the folder removed next.
    bus.reset();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(Fixture, FileWayKeepsModeThenSideFilesAndReload) {
  const std::string path = dir + "/config/system";
  std::ofstream(path) << "config system\n\toption hostname 'a'\n";
  ::chmod(path.c_str(), 0600);
  bus->Reply("rc", "init");

  // Without commit the file way changes the package and nothing else: no side file and no bus
  // call.
  ASSERT_FALSE(w.setUCIOption(base::Background(), "system", "@system[0]", "hostname", "b", false, "/etc/init.d/system"));
  EXPECT_EQ(fileOrMissing(path), "config system\n\toption hostname 'b'\n");
  EXPECT_EQ(fileOrMissing(w.hostnamePath), "<missing>");
  EXPECT_TRUE(bus->Calls().empty());

  ASSERT_FALSE(w.setUCIOption(base::Background(), "system", "@system[0]", "hostname", "gw", true, "/etc/init.d/system"));
  EXPECT_EQ(fileOrMissing(path), "config system\n\toption hostname 'gw'\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The writer asks for 0644, so 0600 here shows that the mode of the replaced file was carried
  // over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fileOrMissing(w.hostnamePath), "gw\n");
  EXPECT_EQ(fileOrMissing(w.etcHostnamePath), "gw\n");
  EXPECT_EQ(busCalls(), (std::vector<std::string>{R"(rc.init {"action":"reload","name":"system"})"}));
  // The bus answered the reload, so no program was needed.
  EXPECT_TRUE(rec.runs.empty());

  // A list through the file way keeps the mode too.
  ASSERT_FALSE(w.writeUCIListViaFile("system", "@system[0]", "log", {"a", " b "}));
  // The value " b " is stored trimmed, and the option already in the section stays.
  EXPECT_EQ(fileOrMissing(path), "config system\n\toption hostname 'gw'\n\tlist log 'a'\n\tlist log 'b'\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A new package file gets 0644.
  ASSERT_FALSE(w.setUCIOption(base::Background(), "newpkg", "main", "k", "v", false, ""));
  ASSERT_EQ(::stat((dir + "/config/newpkg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Fixture, UnwritableFolderFallsToTheBus) {
  w.reader.uciDir = dir + "/root/etc/init.d/system";  // a file: every read and write under it fails
  bus->Reply("uci", "set");
  bus->Reply("uci", "commit");
  bus->Reply("uci", "reload_config");
  bus->Reply("rc", "init");
  // A non-zero status makes apply fail, which sends commitUCIViaUbus on to reload_config.
  bus->Handle("uci", "apply", [](const nlohmann::json&) {
    FakeReply r;
    r.status = 6;
    return r;
  });
  ASSERT_FALSE(w.setUCIOption(base::Background(), "system", "system", "hostname", "gw", true, "/etc/init.d/system"));
  // "system" arrives as "@system[0]" although the package file cannot be read. The order matters:
  // set, commit, the failed apply, its replacement, and the service reload last.
  EXPECT_EQ(busCalls(), (std::vector<std::string>{
                            R"(uci.set {"config":"system","section":"@system[0]","values":{"hostname":"gw"}})",
                            R"(uci.commit {"config":"system"})", R"(uci.apply {"rollback":false})",
                            R"(uci.reload_config {})", R"(rc.init {"action":"reload","name":"system"})"}));
  EXPECT_EQ(fileOrMissing(w.hostnamePath), "gw\n");

  // Without commit: no commit, but side files and the reload still run.
  const size_t before = bus->Calls().size();
  ASSERT_FALSE(w.setUCIOption(base::Background(), "system", "system", "hostname", "gw2", false, "/etc/init.d/system"));
  auto calls = busCalls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{
                R"(uci.set {"config":"system","section":"@system[0]","values":{"hostname":"gw2"}})",
                R"(rc.init {"action":"reload","name":"system"})"}));
  EXPECT_EQ(fileOrMissing(w.hostnamePath), "gw2\n");

  // A delete through the bus reloads but writes no side file.
  bus->Reply("uci", "delete");
  ASSERT_FALSE(w.deleteUCIOption(base::Background(), "system", "system", "hostname", true, "/etc/init.d/system"));
  EXPECT_EQ(fileOrMissing(w.hostnamePath), "gw2\n");
  EXPECT_THAT(busCalls().back(), StartsWith("rc.init"));
  EXPECT_TRUE(rec.runs.empty());
}

TEST_F(Fixture, AllWaysFailingNamesFileAndProgram) {
  w.reader.uciDir = dir + "/root/etc/init.d/system";
  // With the package unreadable and set refused, the program is the only way left, and the entry
  // "*" below closes that one too.
  bus->Handle("uci", "set", [](const nlohmann::json&) {
    FakeReply r;
    r.status = 6;
    return r;
  });
  rec.fails = {"*"};
  auto err = w.setUCIOption(base::Background(), "system", "@system[0]", "hostname", "gw", true, "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("nusp openwrt setUCIOption system.@system[0].hostname: file="));
  EXPECT_THAT(err.Text(), HasSubstr("cli=uci set system.@system[0].hostname=gw: exit status 1"));
  // The bus was tried in between, but its error is left out of the message.
  EXPECT_THAT(err.Text(), Not(HasSubstr("ubus uci.set")));
  auto del = w.deleteUCIOption(base::Background(), "system", "@system[0]", "hostname", true, "");
  ASSERT_TRUE(del);
  EXPECT_THAT(del.Text(), StartsWith("nusp openwrt deleteUCIOption system.@system[0].hostname: file="));

  // The program way with commit and a reload, once the program works.
  rec.fails.clear();
  // The bus still refuses set, so this goes through the program. No reply is set up for
  // network.reload, so the init script is run directly.
  ASSERT_FALSE(w.setUCIOption(base::Background(), "system", "@system[0]", "hostname", "gw", true, "/etc/init.d/network"));
  // Earlier failed runs are still in the list, so only the last three are compared.
  EXPECT_EQ(std::vector<std::string>(rec.runs.end() - 3, rec.runs.end()),
            (std::vector<std::string>{"uci set system.@system[0].hostname=gw", "uci commit system",
                                      dir + "/root/etc/init.d/network reload"}));
}

TEST_F(Fixture, LineBreaksAreRefusedByEveryWay) {
  const std::string path = dir + "/config/wireless";
  const std::string before = "config wifi-iface 'w0'\n\toption ssid 'a'\n";
  std::ofstream(path) << before;
  // The first value would add an option line of its own if written raw. The third is built with
  // its length, 3, because a plain literal would end at the NUL.
  for (const std::string& bad : {std::string("x\noption evil 1"), std::string("x\rb"), std::string("x\0b", 3)}) {
    auto err = w.setUCIOption(base::Background(), "wireless", "w0", "ssid", bad, true, "wifi");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), StartsWith("uci: "));
    // One bad value refuses the whole list, even after a good one, as the unchanged file below
    // confirms.
    EXPECT_EQ(w.writeUCIListViaFile("wireless", "w0", "dns", {"ok", bad}).Text().substr(0, 5), "uci: ");
  }
  EXPECT_EQ(fileOrMissing(path), before);
  EXPECT_TRUE(bus->Calls().empty());
  EXPECT_TRUE(rec.runs.empty());
  EXPECT_EQ(w.setUCIOption(base::Background(), "wireless", "w0", " ", "v", false, "").Text(), "uci: empty option name");
  EXPECT_EQ(w.deleteUCIOption(base::Background(), "wireless", "w0", "", false, "").Text(), "uci: empty option name");
  EXPECT_EQ(w.setUCIOption(base::Background(), "wireless", " ", "ssid", "v", false, "").Text(), "uci: empty section ref");
  // This text comes from uciRewriteList, as writeUCIListViaFile has no check of its own on the
  // name.
  EXPECT_EQ(w.writeUCIListViaFile("wireless", "w0", " ", {"v"}).Text(), "uci: empty list option name");
  EXPECT_TRUE(rec.runs.empty());
}

TEST_F(Fixture, TimeZoneAndHostNameFiles) {
  std::filesystem::create_directories(dir + "/zoneinfo/Europe");
  std::filesystem::create_directories(dir + "/outside");
  // Laid out like a compiled zone file: data first, then the POSIX rule alone on the last line.
  std::ofstream(dir + "/zoneinfo/Europe/Berlin") << "TZif2\x01\x02\nCET-1CEST,M3.5.0,M10.5.0/3\n";
  std::ofstream(dir + "/outside/zone") << "TZif2\nEVIL0\n";
  // In turn: a name replaced by the rule from its file, a plain rule that is only trimmed, a name
  // leading out of the zone folder, and a name with no file. The last two are written as given, so
  // "EVIL0" must not appear.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3\n"},
      {" UTC0 ", "UTC0\n"},
      {"../outside/zone", "../outside/zone\n"},
      {"Europe/Nowhere", "Europe/Nowhere\n"},
  };
  for (const auto& [zone, want] : cases) {
    ASSERT_FALSE(w.writeEtcTZ(zone)) << zone;
    EXPECT_EQ(fileOrMissing(w.tzPath), want) << zone;
  }
  EXPECT_FALSE(readTrailingTZ(dir + "/missing").second);
  // As on routers: /etc/TZ links into /tmp (relatively here, through a
  // second link, the target not there yet); the links stay, the target changes.
  std::filesystem::remove(w.tzPath);
  std::filesystem::create_directories(dir + "/tmp");
  // Resolved from the etc folder, so linkTarget needs two hops: etc/TZ to tmp/TZ.link, then to
  // tmp/TZ.
  std::filesystem::create_symlink("../tmp/TZ.link", w.tzPath);
  std::filesystem::create_symlink(dir + "/tmp/TZ", dir + "/tmp/TZ.link");
  // The first round creates the target and the second replaces it; the links must survive both.
  for (const char* zone : {"UTC0", "Europe/Berlin"}) {
    ASSERT_FALSE(w.writeEtcTZ(zone)) << zone;
    EXPECT_TRUE(std::filesystem::is_symlink(w.tzPath));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/tmp/TZ.link"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/tmp/TZ"));
  }
  EXPECT_EQ(fileOrMissing(dir + "/tmp/TZ"), "CET-1CEST,M3.5.0,M10.5.0/3\n");
  // A package file kept elsewhere through a link is edited there.
  std::filesystem::create_directories(dir + "/overlay");
  std::ofstream(dir + "/overlay/system") << "config system\n\toption hostname 'a'\n";
  std::filesystem::create_symlink(dir + "/overlay/system", dir + "/config/system");
  ASSERT_FALSE(w.writeUCIOptionViaFile("system", "@system[0]", "hostname", "b"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/config/system"));
  EXPECT_EQ(fileOrMissing(dir + "/overlay/system"), "config system\n\toption hostname 'b'\n");

  ASSERT_FALSE(w.writeProcSysHostname("  router1 "));
  EXPECT_EQ(fileOrMissing(w.hostnamePath), "router1\n");
  EXPECT_EQ(fileOrMissing(w.etcHostnamePath), "router1\n");
  // An unwritable path is named in the error; the other file is still written.
  w.hostnamePath = dir + "/root/etc/init.d/system/hostname";
  auto err = w.writeProcSysHostname("router2");
  ASSERT_TRUE(err);
  // The error starts with the path that failed, and the check below shows that the second file was
  // still tried.
  EXPECT_THAT(err.Text(), StartsWith("nusp openwrt setHostname persistence: " + w.hostnamePath + ": "));
  EXPECT_EQ(fileOrMissing(w.etcHostnamePath), "router2\n");
  // A file that takes the write but keeps other text: the readback catches it.
  w.hostnamePath = "/dev/null";
  err = w.writeProcSysHostname("router4");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "nusp openwrt setHostname persistence: /dev/null: readback mismatch: wrote \"router4\", "
                        "file now contains \"\" (RO bind-mount or external writer?)");
}

TEST_F(Fixture, Reloads) {
  // Bus answers: no network or rc objects, so every bus try fails.
  ASSERT_FALSE(w.reloadScript(base::Background(), "/etc/init.d/network"));
  ASSERT_FALSE(w.reloadScript(base::Background(), "/etc/init.d/dnsmasq"));  // not there: nothing runs
  ASSERT_FALSE(w.reloadScript(base::Background(), ""));
  // The bus fails, then the first command; "wifi reload" works and ends the search, so a bare
  // "wifi" does not appear in runs.
  rec.fails = {"ubus call network reload"};
  ASSERT_FALSE(w.reloadScript(base::Background(), "wifi"));
  EXPECT_EQ(rec.runs, (std::vector<std::string>{dir + "/root/etc/init.d/network reload", "ubus call network reload",
                                                "wifi reload"}));
  rec.fails = {"*"};
  EXPECT_TRUE(w.reloadScript(base::Background(), "wifi"));
  // With everything failing, the bare command is the last one tried and its error is returned.
  EXPECT_EQ(rec.runs.back(), "wifi");

  bus->Reply("network", "reload");
  bus->Reply("rc", "init");
  // Cleared so that the later check for no runs covers only the reloads the bus now answers.
  rec.runs.clear();
  ASSERT_FALSE(w.reloadScript(base::Background(), "/etc/init.d/network"));
  ASSERT_FALSE(w.reloadScript(base::Background(), "/etc/init.d/system"));
  ASSERT_FALSE(w.reloadScript(base::Background(), "wifi"));
  EXPECT_EQ(busCalls(), (std::vector<std::string>{"network.reload {}", R"(rc.init {"action":"reload","name":"system"})",
                                                   "network.reload {}"}));
  EXPECT_TRUE(rec.runs.empty());
  int requested = 0;
  // Once the hook is set, a Wi-Fi reload calls it once and returns success without waiting for a
  // result.
  w.requestWiFiReload = [&] { ++requested; };
  ASSERT_FALSE(w.reloadScript(base::Background(), "wifi"));
  EXPECT_EQ(requested, 1);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
