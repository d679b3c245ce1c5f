/*
 * Runs NTP client detection, server changes and service control against a temporary host tree,
 * with a recording runner in place of real commands. A test writes process entries and
 * configuration files under the tree, acts through the backend, then checks the files, the
 * recorded commands and the stored state. The process scan is cached on a fake clock, so a process
 * entry has to be written before the first detection, or the scan dropped or aged, before it
 * shows. Configuration files are read afresh and need no such care.
 */
#include "internal/base/testdata_testing.hpp"
#include "internal/nusp/platforms/host/host_ntp.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/clock.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/desktop.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"

namespace rodiravo::nusp::platforms {
namespace {

const std::vector<std::string> kTimePaths = {"Device.Time."};

namespace fs = std::filesystem;
using testing::recordingRunner;
using testing::tempDir;

// A host tree: /proc entries, configuration files, init scripts; an
// ntpEnv on it and a backend whose runner records every command.
struct ntpHost {
  // The ntpEnv made in the constructor keeps a pointer to clock and its lookPath captures this, so
  // an ntpHost must stay where it was built: a copy or a move would leave both pointing at the old
  // object.
  tempDir d;
  base::FakeClock clock;
  recordingRunner rec;
  std::shared_ptr<hostBackend> b;
  std::string onPath;  // what lookPath finds for ntpd

  explicit ntpHost(const Kind& kind = kKindLinux) {
    Options o;
    o.StatePath = d.file("state.json");
    o.CommandRunner = rec.runner();
    // With a CommandRunner in the options the backend comes without an NTP environment
    // (OrderInstalledClientsAndServerFiles checks this), so the one built below is put in by hand,
    // with its paths moved into the tree before anything uses it.
    b = newHostBackend(kind, o);
    auto env = std::make_shared<ntpEnv>(&clock);
    env->procDir = d.file("proc");
    env->timesyncdConf = d.file("etc/systemd/timesyncd.conf");
    env->timesyncdDropIn = d.file("etc/systemd/timesyncd.conf.d/90-norvale-ntp.conf");
    env->timesyncdUnits = {d.file("lib/systemd/system/systemd-timesyncd.service")};
    env->chronyConfs = {d.file("etc/chrony/chrony.conf"), d.file("etc/chrony.conf")};
    env->ntpConf = d.file("etc/ntp.conf");
    env->ntpsecConf = d.file("etc/ntpsec/ntp.conf");
    env->unitDirs = {d.file("etc/systemd/system"), d.file("lib/systemd/system")};
    env->initDir = d.file("etc/init.d");
    env->systemdRunDir = d.file("run/systemd/system");
    // Reads onPath at call time and ignores the program name, so a test can change what is
    // installed between two detections on the same host.
    env->lookPath = [this](const std::string&) -> base::Result<std::string> {
      if (onPath.empty()) return base::Unexpected(base::Error::New("not found"));
      return onPath;
    };
    fs::create_directories(env->procDir);
    b->ntp = env;
    // An outputs entry, even an empty one, lets the command succeed. A test that wants a failure
    // erases the entry and puts the error text under the same name in rec.failures.
    for (const auto* p : {"kill", "ntpd", "chronyc", "systemctl"}) rec.outputs[p] = "";
  }
  // A process entry; exe empty: no link.
  void process(int pid, const std::string& comm, const std::vector<std::string>& args, const std::string& exe = "") {
    // The old entry goes first, so a pid can be given to another program without keeping its
    // former exe link; create_symlink would also throw on an existing one.
    const std::string dir = "proc/" + std::to_string(pid);
    fs::remove_all(d.file(dir));
    d.write(dir + "/comm", comm + "\n");
    std::string cmdline;
    // Arguments end in a NUL byte as in the kernel's cmdline. The byte is built with a count
    // because the literal "\0" would convert to an empty string and run the arguments together.
    for (const auto& a : args) cmdline += a + std::string(1, '\0');
    d.write(dir + "/cmdline", cmdline);
    // The link may dangle: /bin/busybox need not exist on the machine that runs the tests, as the
    // tests depend on the link's target name.
    if (!exe.empty()) fs::create_symlink(exe, d.file(dir + "/exe"));
  }
  // This directory is the sign that systemd manages the host. Without it, service control goes to
  // init scripts or reports that there is no manager.
  void systemd() { fs::create_directories(d.file("run/systemd/system")); }
  std::string read(const std::string& rel) { return readTextFile(d.file(rel)); }
  // The service commands run (collections also run readers through the runner).
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& c : rec.calls()) {
      // Recorded commands are joined with '|', as in "kill|812". For a command with no arguments
      // find gives npos and substr keeps the whole text.
      const std::string program = c.substr(0, c.find('|'));
      if (program == "kill" || program == "ntpd" || program == "chronyc" || program == "systemctl" ||
          base::HasPrefix(program, d.path())) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Takes the whole path of a console change: validation, detection, file writes, restart and
  // recording. The returned error is false on success, hence the ASSERT_FALSE around the calls.
  base::Error setServers(std::vector<std::string> list) {
    std::vector<Value> items;
    for (auto& s : list) items.push_back(String(s));
    return b->Set(base::Background(), "Device.Time.Client.1.Servers", List(std::move(items)));
  }
};

std::string golden(const std::string& name) { return readTextFile(rodiravo::testing::Testdata("ntp/" + name)); }

TEST(NTPDetect, ProcessKindsAndPeers) {
  struct row {
    const char* name;
    std::string comm;
    std::vector<std::string> args;
    std::string exe;
    std::string kind;
    std::vector<std::string> servers;
  };
  const std::vector<row> rows = {
      {"exe busybox", "ntpd", {"ntpd", "-n"}, "/bin/busybox", "busybox-ntpd", {"n.example"}},
      {"peers without exe", "ntpd", {"ntpd", "-n", "-p", "192.0.2.1", "-p", "192.0.2.2"}, "", "busybox-ntpd",
       {"192.0.2.1", "192.0.2.2"}},
      {"pid file", "ntpd", {"ntpd", "-g", "-p", "/run/ntpd.pid"}, "/usr/sbin/ntpd", "ntpd", {"n.example"}},
      {"grouped", "ntpd", {"ntpd", "-nqp", "192.0.2.1"}, "", "busybox-ntpd", {"192.0.2.1"}},
      {"joined", "ntpd", {"ntpd", "-p192.0.2.1"}, "", "busybox-ntpd", {"192.0.2.1"}},
      {"trailing -p", "ntpd", {"ntpd", "-p"}, "", "ntpd", {"n.example"}},
      {"timesyncd short comm", "systemd-timesyn", {"/lib/systemd/systemd-timesyncd"}, "", "systemd-timesyncd", {"t.example"}},
  };
  for (const auto& r : rows) {
    ntpHost h;
    // Both files exist in each row, so the servers found also tell which source was read:
    // n.example means ntp.conf, t.example means timesyncd.conf, and an address means the command
    // line.
    h.d.write("etc/ntp.conf", "server n.example\n");
    h.d.write("etc/systemd/timesyncd.conf", "[Time]\nNTP=t.example\n");
    h.process(1, "ntpd", {"ntpd", "-p", "192.0.2.9"});
    h.process(40, "bash", {"bash"});
    h.process(77, r.comm, r.args, r.exe);
    auto c = h.b->ntpClient();
    EXPECT_EQ(c.name, r.kind) << r.name;
    EXPECT_TRUE(c.running) << r.name;
    EXPECT_EQ(c.pid, 77) << r.name << ": process 1 is never a client";
    EXPECT_EQ(c.servers, r.servers) << r.name;
  }
}

TEST(NTPDetect, OrderInstalledClientsAndServerFiles) {
  {
    ntpHost h;  // both run: chrony wins
    // timesyncd gets the lower pid, so a choice by scan order instead of by kind would fail here.
    h.process(30, "systemd-timesyncd", {"x"});
    h.process(31, "chronyd", {"chronyd"});
    // The main file's servers come first even when sourcedir stands between them, giving c1 and
    // c2. The .sources files follow in name order: a gives c3, b gives c4, and its second c1 is
    // dropped. The file ending in .conf is not read.
    h.d.write("etc/chrony/chrony.conf", "server c1\nsourcedir " + h.d.file("src") + "\npool c2 iburst\n");
    h.d.write("src/b.sources", "server c4\nserver c1\n");
    h.d.write("src/a.sources", "server c3\n");
    h.d.write("src/ignored.conf", "server cx\n");
    auto c = h.b->ntpClient();
    EXPECT_EQ(c.name, "chrony");
    EXPECT_EQ(c.pid, 31);
    EXPECT_EQ(c.servers, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  }
  {
    ntpHost h;  // nothing runs: an existing /etc/chrony.conf beats ntpd on the path
    h.d.write("etc/chrony.conf", "server c1\n");
    h.onPath = "/usr/sbin/ntpd";
    auto c = h.b->ntpClient();
    EXPECT_EQ(c.name, "chrony");
    EXPECT_FALSE(c.running);
    EXPECT_EQ(c.pid, 0);
  }
  {
    ntpHost h;  // ntpd on the path, a link to busybox
    h.d.write("bin/busybox", "");
    // The path found is named ntpd in both halves of this block; what it resolves to decides. The
    // link leads to busybox, while the later bin/ntpd is a plain file and counts as ntpd.
    fs::create_symlink(h.d.file("bin/busybox"), h.d.file("ntpd"));
    h.onPath = h.d.file("ntpd");
    EXPECT_EQ(h.b->ntpClient().name, "busybox-ntpd");
    h.onPath = h.d.file("bin/busybox");
    fs::remove(h.d.file("bin/busybox"));
    h.d.write("bin/ntpd", "");
    h.onPath = h.d.file("bin/ntpd");
    EXPECT_EQ(h.b->ntpClient().name, "ntpd");
  }
  {
    ntpHost h;  // timesyncd: a drop-in's empty NTP= leaves the fallback servers
    // No process runs here, so the unit file alone makes timesyncd count as installed.
    h.d.write("lib/systemd/system/systemd-timesyncd.service", "");
    h.d.write("etc/systemd/timesyncd.conf", "[Time]\nNTP=a b\nFallbackNTP=f1 f2 f1\n");
    // The empty NTP= clears "a b" from the main file rather than adding to it. With no server left
    // the fallback list applies, and its repeated f1 is kept once.
    h.d.write("etc/systemd/timesyncd.conf.d/50-x.conf", "[Time]\nNTP=\n");
    auto c = h.b->ntpClient();
    EXPECT_EQ(c.name, "systemd-timesyncd");
    EXPECT_EQ(c.servers, (std::vector<std::string>{"f1", "f2"}));
  }
  // The environment and a running chronyd are present on these hosts too, so the empty name comes
  // from the kind alone.
  for (const Kind k : {kKindMacOS, kKindWindows, kKindOLT, kKindAndroid}) {
    ntpHost h(k);
    h.process(31, "chronyd", {"chronyd"});
    EXPECT_EQ(h.b->ntpClient().name, "") << k;
  }
  Options o;
  o.CommandRunner = recordingRunner().runner();
  tempDir d;
  o.StatePath = d.file("s.json");
  EXPECT_EQ(newHostBackend(kKindLinux, o)->ntp, nullptr) << "an injected runner means no NTP client";
}

// The empty first scan is cached like a full one: chronyd, started right after it, stays unseen at
// 29 s and appears at exactly 30 s. That rescan is cached in turn, so the removed process still
// counts as running until invalidate() forces a new scan.
TEST(NTPDetect, ScanIsCachedThirtySeconds) {
  ntpHost h;
  EXPECT_EQ(h.b->ntpClient().name, "");
  h.process(50, "chronyd", {"chronyd"});
  EXPECT_EQ(h.b->ntpClient().name, "") << "cached";
  h.clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(h.b->ntpClient().name, "");
  h.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(h.b->ntpClient().running);
  fs::remove_all(h.d.file("proc/50"));
  EXPECT_TRUE(h.b->ntpClient().running);
  h.b->ntp->invalidate();
  EXPECT_FALSE(h.b->ntpClient().running);
}

TEST(NTPServers, Validation) {
  struct row {
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string err;
  };
  // The two sides of the length limit: 64 characters pass and 65 are refused.
  const std::string n64(64, 'a'), n65(65, 'a');
  // Names are trimmed, and blanks and repeats dropped, before the limit of five is applied: the
  // second row has seven entries but leaves a, b, c and d. A leading '-' is refused because
  // busybox ntpd gets the names on its command line, where "-q" could be read as an option. One
  // bad name refuses the whole list.
  const std::vector<row> rows = {
      {{"a", "b", "c", "d", "e", "f"}, {}, "at most 5 NTP servers are supported"},
      {{"a", " b ", "a", "c", "", "b", "d"}, {"a", "b", "c", "d"}, ""},
      {{n65}, {}, "NTP server \"" + n65 + "\" is longer than 64 characters"},
      {{n64}, {n64}, ""},
      {{"a b"}, {}, "NTP server \"a b\" is not a host name or IP address"},
      {{"[2001:db8::1]"}, {}, "NTP server \"[2001:db8::1]\" is not a host name or IP address"},
      {{"2001:db8::1", "time_1.example"}, {"2001:db8::1", "time_1.example"}, ""},
      {{"-q"}, {}, "NTP server \"-q\" is not a host name or IP address"},
      {{"ok", "-p"}, {}, "NTP server \"-p\" is not a host name or IP address"},
      {{}, {}, ""},
  };
  for (const auto& r : rows) {
    auto got = normalizeNTPServers(r.in);
    if (!r.err.empty()) {
      ASSERT_FALSE(got) << base::Join(r.in, ",");
      EXPECT_EQ(got.error().Text(), r.err);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, r.out);
    }
  }
}

TEST(NTPServers, BlockRewrite) {
  // Setting and clearing must be exact inverses: clearing the set file gives back the original
  // text byte for byte, and setting the same list again changes nothing. The no-change check
  // before a write and a restart relies on the second property.
  const std::string conf = golden("ntp.conf");
  EXPECT_EQ(rewriteNTPConfServers(conf, {"192.0.2.1"}, true), golden("ntp.conf.set"));
  EXPECT_EQ(rewriteNTPConfServers(golden("ntp.conf.set"), {}, true), conf);
  EXPECT_EQ(rewriteNTPConfServers(golden("ntp.conf.set"), {"192.0.2.1"}, true), golden("ntp.conf.set"));
  // A begin marker with no end marker after it guards nothing.
  EXPECT_EQ(rewriteNTPConfServers(golden("ntp.conf.unclosed"), {}, true), golden("ntp.conf.unclosed.cleared"));
  EXPECT_EQ(rewriteNTPConfServers("", {}, true), "");
  EXPECT_EQ(rewriteNTPConfServers("", {"x"}, true), "# BEGIN rodiravo NTP servers\nserver x iburst\n# END rodiravo NTP servers\n");
  // Without a block the server line is only commented out, as for chrony when the list lives in a
  // sources file. The blank lines at the end shrink to a single newline.
  EXPECT_EQ(rewriteNTPConfServers("server a\n\n\n", {"x"}, false), "#rodiravo-disabled: server a\n");
}

TEST(NTPServers, NtpdFileRestartAndNoChange) {
  ntpHost h;
  h.systemd();
  h.d.write("etc/ntp.conf", golden("ntp.conf"));
  h.process(90, "ntpd", {"/usr/sbin/ntpd", "-g"});
  ASSERT_FALSE(h.setServers({"192.0.2.1"}));
  EXPECT_EQ(h.read("etc/ntp.conf"), golden("ntp.conf.set"));
  // No unit files exist in this tree, so the service names are tried in their built-in order and
  // the first one, ntpd, succeeds.
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"systemctl|try-restart|ntpd"}));
  EXPECT_EQ(h.b->state().readState().first.NTPServers, (std::vector<std::string>{"192.0.2.1"}));
  // An unchanged mtime shows that the file was not rewritten at all, which comparing its content
  // could not tell.
  const auto mtime = fs::last_write_time(h.d.file("etc/ntp.conf"));
  ASSERT_FALSE(h.setServers({"192.0.2.1"}));
  EXPECT_EQ(h.calls().size(), 1u) << "the same list again restarts nothing";
  EXPECT_EQ(fs::last_write_time(h.d.file("etc/ntp.conf")), mtime);
  ASSERT_FALSE(h.setServers({}));
  EXPECT_EQ(h.read("etc/ntp.conf"), golden("ntp.conf"));
  EXPECT_TRUE(h.b->state().readState().first.NTPServers.empty());
  // Refused lists touch nothing.
  EXPECT_EQ(h.setServers({"-x"}).Text(), "NTP server \"-x\" is not a host name or IP address");
  EXPECT_EQ(h.read("etc/ntp.conf"), golden("ntp.conf"));
  // Every restart name failing.
  h.rec.outputs.erase("systemctl");
  // systemctl now fails for whatever name it is given, so the change runs out of service names and
  // returns the failure with the step in front.
  h.rec.failures["systemctl"] = "no unit";
  EXPECT_EQ(h.setServers({"192.0.2.7"}).Text(), "restart ntpd: systemctl: exit status 1: no unit");
}

TEST(NTPServers, TheFileTheDaemonReadsAndARestartThatFailed) {
  ntpHost h;
  h.systemd();
  h.d.write("etc/ntp.conf", "server old.ntp\n");
  h.d.write("etc/ntpsec/ntp.conf", "pool sec.pool iburst\n");
  h.d.write("other.conf", "server other\n");
  // systemProcessFile uses lstat, so it sees a link and refuses it. A plain stat would follow it
  // and judge the target, whose owner is root.
  fs::create_symlink("/etc/shadow", h.d.file("link.conf"));
  h.process(91, "ntpd", {"ntpd"});
  h.process(92, "ntpd", {"ntpd"});
  // Uid 1000 is the first that systemProcessFile does not count as a system account (it asks for
  // less than 1000). This chown, and the accepted rows that need other.conf to belong to root,
  // mean the test has to run as root.
  ASSERT_EQ(::chown(h.d.file("proc/92").c_str(), 1000, 1000), 0);
  struct row {
    std::vector<std::string> args;
    int pid;
    std::string conf;
  };
  // Three spellings of the option name the same file: separate, joined to -c, and --configfile=.
  // With no option the ntpsec file is chosen over ntp.conf, since both exist here.
  for (const auto& r : std::vector<row>{{{"ntpd", "-g"}, 91, "etc/ntpsec/ntp.conf"},
                                        {{"ntpd", "-c", h.d.file("other.conf")}, 91, "other.conf"},
                                        {{"ntpd", "-c" + h.d.file("other.conf")}, 91, "other.conf"},
                                        {{"ntpd", "--configfile=" + h.d.file("other.conf")}, 91, "other.conf"},
                                        // A user's own process, a link: the layout's file instead.
                                        {{"ntpd", "-c", h.d.file("other.conf")}, 92, "etc/ntpsec/ntp.conf"},
                                        {{"ntpd", "-c", h.d.file("link.conf")}, 91, "etc/ntpsec/ntp.conf"}}) {
    EXPECT_EQ(h.b->ntp->configFile("ntpd", r.args, r.pid), h.d.file(r.conf)) << base::Join(r.args, " ") << " " << r.pid;
  }
  // These entries are ntpd processes as well. They go before the first scan so that pid 90 below
  // is the client found.
  fs::remove_all(h.d.file("proc/91"));
  fs::remove_all(h.d.file("proc/92"));
  // With the ntpsec file gone the layout falls back to ntp.conf. It is written again afterwards
  // because the server change below must land in it.
  fs::remove(h.d.file("etc/ntpsec/ntp.conf"));
  EXPECT_EQ(h.b->ntp->configFile("ntpd", {"ntpd"}, 0), h.d.file("etc/ntp.conf"));
  h.d.write("etc/ntpsec/ntp.conf", "pool sec.pool iburst\n");
  // The unit's own name goes first, its aliases (links) after.
  h.d.write("lib/systemd/system/ntpsec.service", "[Unit]\n");
  fs::create_directories(h.d.file("etc/systemd/system"));
  // ntpsec.service is a regular file and so the real name; ntpd.service is a link to it and an
  // alias. That puts ntpsec in front, with ntp, which has no unit, among the names after it.
  fs::create_symlink(h.d.file("lib/systemd/system/ntpsec.service"), h.d.file("etc/systemd/system/ntpd.service"));
  EXPECT_EQ(h.b->ntp->serviceNames("ntpd"), (std::vector<std::string>{"ntpsec", "ntpd", "ntp"}));

  h.process(90, "ntpd", {"/usr/sbin/ntpd", "-g"});
  h.rec.outputs.erase("systemctl");
  h.rec.failures["systemctl"] = "busy";
  // The file is written before the restart and the list recorded after it. A failed restart
  // therefore leaves the new file but an empty record, and that mismatch is what makes the next
  // identical request restart the daemon although the file needs no change.
  EXPECT_EQ(h.setServers({"192.0.2.1"}).Text(), "restart ntpd: systemctl: exit status 1: busy");
  EXPECT_NE(h.read("etc/ntpsec/ntp.conf").find("server 192.0.2.1 iburst"), std::string::npos);
  EXPECT_TRUE(h.b->state().readState().first.NTPServers.empty()) << "not recorded before the daemon has it";
  // The file already holds the list; the daemon does not yet: asked again, it restarts.
  h.rec.failures.erase("systemctl");
  h.rec.outputs["systemctl"] = "";
  ASSERT_FALSE(h.setServers({"192.0.2.1"}));
  EXPECT_EQ(h.calls().back(), "systemctl|try-restart|ntpsec");
  EXPECT_EQ(h.b->state().readState().first.NTPServers, std::vector<std::string>{"192.0.2.1"});
  // File and record now agree, so the same list a third time adds no call.
  const size_t n = h.calls().size();
  ASSERT_FALSE(h.setServers({"192.0.2.1"}));
  EXPECT_EQ(h.calls().size(), n) << "done: nothing runs again";
}

TEST(NTPServers, ALargeConfigurationIsRewrittenWhole) {
  // Larger than the readers' cap for small system files: read in full, never truncated.
  ntpHost h;
  std::string filler;
  // 300000 lines of 7 bytes make about 2.1 MB. The new block belongs after them, so a shortened
  // read would lose both filler and its place.
  for (int i = 0; i < 300000; ++i) filler += "# keep\n";
  h.d.write("etc/ntp.conf", "server a.example\n" + filler);
  h.process(90, "ntpd", {"/usr/sbin/ntpd", "-g"});
  h.b->ntp->invalidate();
  // Skips Set and passes a hand-made record that is not running and has pid 0, so the test is
  // about the file alone and no restart is involved.
  ASSERT_FALSE(h.b->applyNTPServers(base::Background(), {"b.example"}, {"ntpd", false, {}, 0, ""}));
  // Read straight from a stream, so the comparison covers the whole file and does not depend on
  // the helper readers.
  std::ifstream in(h.d.file("etc/ntp.conf"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "#rodiravo-disabled: server a.example\n" + filler +
                      "# BEGIN rodiravo NTP servers\nserver b.example iburst\n# END rodiravo NTP servers\n");
}

TEST(NTPServers, ChronySourcesFileReloadsOnly) {
  ntpHost h;
  h.systemd();
  const std::string src = h.d.file("etc/chrony/sources.d");
  // The main file names a source directory and has no server lines of its own. The list can then
  // go into a separate file there, and chronyd can take it with a reload instead of a restart.
  h.d.write("etc/chrony/chrony.conf", "sourcedir " + src + "\nmakestep 1 3\n");
  h.process(31, "chronyd", {"chronyd"});
  ASSERT_FALSE(h.setServers({"192.0.2.1", "ntp.example"}));
  EXPECT_EQ(h.read("etc/chrony/sources.d/norvale.sources"),
            "# Managed by rodiravo (NTP control from the console)\nserver 192.0.2.1 iburst\nserver ntp.example iburst\n");
  EXPECT_EQ(h.read("etc/chrony/chrony.conf"), "sourcedir " + src + "\nmakestep 1 3\n");
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"chronyc|reload|sources"}));
  // A failed reload falls back to the restart.
  h.rec.outputs.erase("chronyc");
  h.rec.failures["chronyc"] = "no daemon";
  // The reload fails but the change still succeeds, because the restart that follows it does. An
  // error comes back only if that fails too.
  ASSERT_FALSE(h.setServers({"192.0.2.2"}));
  EXPECT_EQ(h.calls().back(), "systemctl|try-restart|chronyd");
  // The main file's own server lines are disabled, with no block; the empty list removes the sources file.
  ntpHost g;
  // A server line left active in the main file would stay in use beside the new list, so it is
  // disabled with the prefix. Clearing the list strips the prefix again, which restores "server
  // old".
  g.d.write("etc/chrony/chrony.conf", "server old\nsourcedir " + g.d.file("s") + "\n");
  ASSERT_FALSE(g.setServers({"new"}));
  EXPECT_EQ(g.read("etc/chrony/chrony.conf"), "#rodiravo-disabled: server old\nsourcedir " + g.d.file("s") + "\n");
  ASSERT_FALSE(g.setServers({}));
  EXPECT_FALSE(fs::exists(g.d.file("s/norvale.sources")));
  EXPECT_EQ(g.read("etc/chrony/chrony.conf"), "server old\nsourcedir " + g.d.file("s") + "\n");
  EXPECT_TRUE(g.calls().empty()) << "a client that is not running gets its files only";
}

TEST(NTPServers, TimesyncdDropIn) {
  ntpHost h;
  h.systemd();
  h.process(30, "systemd-timesyncd", {"x"});
  ASSERT_FALSE(h.setServers({"a.example", "b.example"}));
  EXPECT_EQ(h.read("etc/systemd/timesyncd.conf.d/90-norvale-ntp.conf"),
            "# Managed by rodiravo (NTP control from the console)\n[Time]\nNTP=a.example b.example\n");
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"systemctl|try-restart|systemd-timesyncd"}));
  ASSERT_FALSE(h.setServers({"a.example", "b.example"}));
  EXPECT_EQ(h.calls().size(), 1u);
  // NTPServer2 replaces the second server; the empty text drops it.
  ASSERT_FALSE(h.b->Set(base::Background(), "Device.Time.NTPServer2", String("c.example")));
  EXPECT_EQ(h.b->ntpClient().servers, (std::vector<std::string>{"a.example", "c.example"}));
  ASSERT_FALSE(h.b->Set(base::Background(), "Device.Time.NTPServer2", String("")));
  EXPECT_EQ(h.b->ntpClient().servers, (std::vector<std::string>{"a.example"}));
  ASSERT_FALSE(h.setServers({}));
  // An empty list removes the drop-in instead of writing an empty NTP=, which would clear the
  // servers of the main file. The daemon is still restarted, as its configuration changed.
  EXPECT_FALSE(fs::exists(h.d.file("etc/systemd/timesyncd.conf.d/90-norvale-ntp.conf")));
  EXPECT_EQ(h.calls().back(), "systemctl|try-restart|systemd-timesyncd");
  ntpHost none;
  EXPECT_EQ(none.setServers({"a"}).Text(),
            "no NTP client (systemd-timesyncd, chrony, ntpd or busybox ntpd) found on this device");
}

TEST(NTPServers, BusyboxRestartChecksThePid) {
  ntpHost h;
  h.process(812, "ntpd", {"ntpd", "-n", "-p", "old.example"}, "/bin/busybox");
  ASSERT_FALSE(h.setServers({"a.example", "b.example"}));
  // Busybox ntpd has its peers in its arguments, so a new list means stopping the old process and
  // starting another with one -p for each server.
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"kill|812", "ntpd|-p|a.example|-p|b.example"}));
  EXPECT_EQ(h.b->state().readState().first.NTPServers, (std::vector<std::string>{"a.example", "b.example"}));
  ntpHost e;
  // Clearing the list leaves busybox with no peer to start with, so this pool server takes its
  // place. It is set here to give the test a known name.
  e.b->ntpPoolServer = "pool.test";
  e.process(812, "ntpd", {"ntpd", "-p", "old.example"});
  ASSERT_FALSE(e.setServers({}));
  EXPECT_EQ(e.calls(), (std::vector<std::string>{"kill|812", "ntpd|-p|pool.test"}));
  // The scan saw ntpd as 812; by the change that pid is another program: it is not signalled.
  ntpHost r;
  r.process(812, "ntpd", {"ntpd", "-p", "old.example"});
  ASSERT_EQ(r.b->ntpClient().pid, 812);
  // The clock does not move, so the cached scan goes on calling 812 an ntpd. Reading the pid again
  // just before the signal is what spares sshd; the new ntpd is started all the same.
  r.process(812, "sshd", {"sshd"});
  auto c = r.b->ntpClient();  // cached: still names 812
  ASSERT_EQ(c.pid, 812);
  ASSERT_FALSE(r.b->applyNTPServers(base::Background(), {"a.example"}, c));
  EXPECT_EQ(r.calls(), (std::vector<std::string>{"ntpd|-p|a.example"}));
  // A failing kill starts nothing.
  ntpHost k;
  k.process(812, "ntpd", {"ntpd", "-p", "old.example"});
  // The order is stop, then start. If the stop fails, a start would leave two daemons setting the
  // clock, so the change ends with the error.
  k.rec.outputs.erase("kill");
  k.rec.failures["kill"] = "denied";
  EXPECT_EQ(k.setServers({"a"}).Text(), "stop busybox ntpd: kill: exit status 1: denied");
  EXPECT_EQ(k.calls(), (std::vector<std::string>{"kill|812"}));
}

TEST(NTPService, EnableAndDisable) {
  struct row {
    const char* name;
    std::function<void(ntpHost&)> setup;
    bool enable;
    std::string err;
    std::vector<std::string> calls;
  };
  auto busybox812 = [](ntpHost& h) { h.process(812, "ntpd", {"ntpd", "-p", "a"}, "/bin/busybox"); };
  // A configuration file without a process makes chrony the installed but stopped client, which is
  // enough for enable and disable to act on it.
  auto chronyStopped = [](ntpHost& h) { h.d.write("etc/chrony/chrony.conf", "server a\n"); };
  const std::vector<row> rows = {
      {"busybox disable kills", busybox812, false, "", {"kill|812"}},
      {"busybox enable running does nothing", busybox812, true, "", {}},
      {"busybox enable stopped starts with the state",
       [](ntpHost& h) {
         h.onPath = "/usr/sbin/ntpd";
         h.d.write("bin/busybox", "");
         // ntpd resolves to busybox and nothing runs, so this is a stopped busybox client. Its
         // start arguments come from the recorded list, s1 and s2.
         fs::create_symlink(h.d.file("bin/busybox"), h.d.file("ntpd"));
         h.onPath = h.d.file("ntpd");
         (void)h.b->persistNTPServers({"s1", "s2"});
       },
       true, "", {"ntpd|-p|s1|-p|s2"}},
      {"chrony without manager", chronyStopped, false, "no service manager found to control chrony", {}},
      {"chrony with systemd",
       [&](ntpHost& h) {
         chronyStopped(h);
         h.systemd();
       },
       false, "", {"systemctl|disable|--now|chronyd"}},
      {"systemd fails, init script stops then disables",
       [&](ntpHost& h) {
         chronyStopped(h);
         h.systemd();
         // systemctl is tried with both chronyd and chrony before the init script. The script is
         // called by its path, so it needs its own outputs entry under that path.
         h.d.write("etc/init.d/chrony", "");
         h.rec.outputs.erase("systemctl");
         h.rec.failures["systemctl"] = "x";
         h.rec.outputs[h.d.file("etc/init.d/chrony")] = "";
       },
       false, "",
       {"systemctl|disable|--now|chronyd", "systemctl|disable|--now|chrony", "@/etc/init.d/chrony|stop",
        "@/etc/init.d/chrony|disable"}},
      {"systemd fails without script",
       [&](ntpHost& h) {
         chronyStopped(h);
         h.systemd();
         h.rec.outputs.erase("systemctl");
         h.rec.failures["systemctl"] = "x";
       },
       true, "enable chrony: systemctl: exit status 1: x",
       {"systemctl|enable|--now|chronyd", "systemctl|enable|--now|chrony"}},
      {"init script enables then starts",
       [&](ntpHost& h) {
         // Without the systemd directory systemctl is not tried at all. Enabling runs enable and
         // then start, while the disabling row above runs stop first and then disable.
         chronyStopped(h);
         h.d.write("etc/init.d/chronyd", "");
         h.rec.outputs[h.d.file("etc/init.d/chronyd")] = "";
       },
       true, "", {"@/etc/init.d/chronyd|enable", "@/etc/init.d/chronyd|start"}},
  };
  for (const auto& r : rows) {
    ntpHost h;
    r.setup(h);
    base::Error err = h.b->Set(base::Background(), "Device.Time.Client.1.Enable", Bool(r.enable));
    EXPECT_EQ(err ? err.Text() : "", r.err) << r.name;
    std::vector<std::string> calls;
    for (auto c : h.calls()) {
      // The tree's path differs from run to run, so "@" replaces it to let the table hold fixed
      // script paths.
      if (base::HasPrefix(c, h.d.path())) c = "@" + c.substr(h.d.path().size());
      calls.push_back(c);
    }
    EXPECT_EQ(calls, r.calls) << r.name;
  }
}

TEST(NTPService, ReapplyOncePerBackend) {
  ntpHost h;
  h.process(812, "ntpd", {"ntpd", "-p", "old.example"}, "/bin/busybox");
  // The recorded list differs from the one the process runs with, as after a reboot that started
  // ntpd with its old arguments. The first collection restores the recorded list.
  ASSERT_FALSE(h.b->persistNTPServers({"rec.example"}));
  auto got = h.b->Collect(base::Background(), kTimePaths);
  ASSERT_TRUE(got);
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"kill|812", "ntpd|-p|rec.example"}));
  // The replacement process has the wrong server again, yet the second collection leaves it alone:
  // the re-apply is used up for this backend, so a collection cannot go on restarting a daemon
  // that something else configures.
  h.process(813, "ntpd", {"ntpd", "-p", "other.example"}, "/bin/busybox");
  fs::remove_all(h.d.file("proc/812"));
  ASSERT_TRUE(h.b->Collect(base::Background(), kTimePaths));
  EXPECT_EQ(h.calls().size(), 2u) << "a later difference waits for the next start";
  auto f = testing::fieldMap(*got);
  EXPECT_EQ(f["Device.Time.NTPServer1"], "old.example") << "written from the detection before the re-apply";
  EXPECT_EQ(f["Device.Time.Client.1.Alias"], "system-ntp");

  ntpHost same;  // the recorded list already runs: nothing
  same.process(812, "ntpd", {"ntpd", "-p", "rec.example"}, "/bin/busybox");
  ASSERT_FALSE(same.b->persistNTPServers({"rec.example"}));
  ASSERT_TRUE(same.b->Collect(base::Background(), kTimePaths));
  EXPECT_TRUE(same.calls().empty());
  ntpHost conf;  // an ntp.conf means the file is the record
  // The running peers differ from the record here too, but an existing ntp.conf is enough to hold
  // back the re-apply.
  conf.d.write("etc/ntp.conf", "server x\n");
  conf.process(812, "ntpd", {"ntpd", "-p", "old.example"}, "/bin/busybox");
  ASSERT_FALSE(conf.b->persistNTPServers({"rec.example"}));
  ASSERT_TRUE(conf.b->Collect(base::Background(), kTimePaths));
  EXPECT_TRUE(conf.calls().empty());
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
