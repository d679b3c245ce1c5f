/*
 * Drives the host backend of several kinds over a temporary file tree and a fake command runner
 * that records what it is asked to run. The tests plant files and canned outputs, build a backend,
 * then compare collected texts, reader results, log lines or recorded commands. A canned answer is
 * keyed by the program and its arguments joined with "|", or by the program alone for whatever
 * arguments follow. A program without an answer counts as failed. Fixtures may change between two
 * calls on one backend, because the later call reads them again.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/base/log.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/validate.hpp"
#include "internal/nusp/message_testing.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::recordingRunner;
using testing::tempDir;

// A backend of the kind whose every path is inside the fixture tree.
std::shared_ptr<hostBackend> fixtureBackend(const tempDir& d, const Kind& kind, recordingRunner& r,
                                            base::Clock* clock = nullptr) {
  Options o;
  o.StatePath = d.file("state/usp.json");
  // Each path first gets a missing file of its own, so a source that a test does not plant reads
  // as absent instead of coming from the machine running the tests.
  for (auto* p : {&o.HostnamePath, &o.UptimePath, &o.MemInfoPath, &o.IPv6DisablePath, &o.TCPImplementationPath,
                  &o.OSReleasePath, &o.SerialNumberPath, &o.MachineIDPath, &o.DeviceModelPath, &o.DeviceVendorPath,
                  &o.DeviceVersionPath, &o.BuildPropPath, &o.TimezonePath, &o.OLTReleasePath, &o.SysinfoPath,
                  &o.ONUReleasePath, &o.NetClassDir}) {
    // The counter runs on across calls: the first backend takes none/0 to none/16 and the second
    // starts at none/17, so no two share a path.
    static int n = 0;
    *p = d.file("none/" + std::to_string(n++));
  }
  // These four must follow the loop, which would otherwise overwrite them. They still name missing
  // files until a test writes them.
  o.HostnamePath = d.file("proc/hostname");
  o.OSReleasePath = d.file("etc/os-release");
  o.NetClassDir = d.file("sys/class/net");
  o.TimezonePath = d.file("etc/timezone");
  o.CommandRunner = r.runner();
  o.Now = clock;
  return newHostBackend(kind, o);
}

using nusp::testing::TextsOf;

TEST(HostCollect, DeviceInfoRowsAndDerivedValues) {
  tempDir d;
  recordingRunner r;
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1700000000)));
  d.write("proc/hostname", "box\n");
  d.write("etc/timezone", "Europe/Paris\n");
  d.write("sys/class/net/eth0/address", "a4:bb:6d:00:00:01\n");
  d.write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
  auto b = fixtureBackend(d, "linux", r, &clock);
  auto t = TextsOf(b->collectAll(base::Background()));
  EXPECT_EQ(t["Device.RootDataModelVersion"], "2.20");
  // With no os-release planted, the description and manufacturer fall back to the plain system
  // name, and the friendly name to the host name without its newline.
  EXPECT_EQ(t["Device.DeviceInfo.Description"], "Linux");
  EXPECT_EQ(t["Device.DeviceInfo.ProductClass"], "Linux");
  EXPECT_EQ(t["Device.DeviceInfo.Manufacturer"], "Linux");
  EXPECT_EQ(t["Device.DeviceInfo.FriendlyName"], "box");
  // The OUI is the first three bytes of eth0's address in upper case without colons:
  // a4:bb:6d:00:00:01 gives A4BB6D. The all-zero address of lo must not be picked.
  EXPECT_EQ(t["Device.DeviceInfo.ManufacturerOUI"], "A4BB6D");
  EXPECT_EQ(t["Device.DeviceInfo.NetworkProperties.TCPImplementation"], "CUBIC");
  // 1700000000 seconds after the epoch is 22:13:20 in UTC; the planted Europe/Paris zone does not
  // shift this text.
  EXPECT_EQ(t["Device.Time.CurrentLocalTime"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(t["Device.Time.LocalTimeZone"], "Europe/Paris");
  EXPECT_EQ(t.count("Device.Time.Enable"), 0u);  // the reader cannot tell and no NTP client
  EXPECT_EQ(t.count("Device.Time.Status"), 0u);
  EXPECT_EQ(t.count("Device.IP.IPv6Enable"), 0u);
  EXPECT_EQ(t["Device.IP.IPv4Status"], "Enabled");

  d.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian 12\"\n");
  // A false result means that no error came back. The stored friendly name wins over the host name
  // from here on, and its outer spaces are dropped.
  ASSERT_FALSE(b->state().updateState([](hostState& s) {
    s.FriendlyName = " Lab box ";
    s.ProvisioningCode = "PC-7";
  }));
  r.outputs["timedatectl|show|-p|NTP|--value"] = "yes\n";
  // With timedatectl answering yes and the kernel hook reporting true, the second collection gains
  // the two Time rows that the first one left out.
  readKernelClockSync = [] { return std::pair<bool, bool>{true, true}; };
  t = TextsOf(b->collectAll(base::Background()));
  EXPECT_EQ(t["Device.DeviceInfo.Description"], "Linux / Debian 12");
  EXPECT_EQ(t["Device.DeviceInfo.Manufacturer"], "Debian GNU/Linux");
  EXPECT_EQ(t["Device.DeviceInfo.ModelName"], "Debian GNU/Linux");
  EXPECT_EQ(t["Device.DeviceInfo.FriendlyName"], "Lab box");
  EXPECT_EQ(t["Device.DeviceInfo.ProvisioningCode"], "PC-7");
  EXPECT_EQ(t["Device.Time.Enable"], "true");
  EXPECT_EQ(t["Device.Time.Status"], "Synchronized");
}

TEST(HostCollect, CollectorsByKind) {
  tempDir d;
  recordingRunner r;
  using V = std::vector<std::string>;
  // The expected sources in collection order. The vectors are compared whole and without() keeps
  // this order, so a collector moved to another place fails the test just as a missing one does.
  const V all = {"network.interfaces", "dns.control", "firewall", "cpu", "cellular", "gnss", "linux.wifi", "olt", "onu",
                 "linux.link.discovery", "linux.wifi.scan", "linux.wifi.spectral", "linux.wifi.telemetry",
                 "linux.traffic.telemetry"};
  auto without = [&](V drop) {
    V out;
    for (const auto& s : all) {
      if (std::find(drop.begin(), drop.end(), s) == drop.end()) out.push_back(s);
    }
    return out;
  };
  EXPECT_EQ(fixtureBackend(d, "linux", r)->activeCollectorSources(), without({"olt", "onu"}));
  EXPECT_EQ(fixtureBackend(d, "onu", r)->activeCollectorSources(), without({"olt"}));
  EXPECT_EQ(fixtureBackend(d, "olt", r)->activeCollectorSources(),
            (V{"network.interfaces", "firewall", "cpu", "cellular", "gnss", "olt"}));
  EXPECT_EQ(fixtureBackend(d, "macos", r)->activeCollectorSources(),
            (V{"network.interfaces", "dns.control", "firewall", "cpu", "cellular", "gnss"}));
  EXPECT_EQ(fixtureBackend(d, "android", r)->activeCollectorSources(), without({"dns.control", "olt", "onu"}));
  // A Windows host has no iptables-save, nft or uname to read.
  EXPECT_EQ(fixtureBackend(d, "windows", r)->activeCollectorSources(),
            (V{"network.interfaces", "dns.control", "cellular", "gnss"}));

  auto onu = TextsOf(fixtureBackend(d, "onu", r)->collectAll(base::Background()));
  EXPECT_EQ(onu["Device.DeviceInfo.ProductClass"], "ONU");
  EXPECT_EQ(onu["Device.DeviceInfo.Manufacturer"], "ONU");
  auto mac = TextsOf(fixtureBackend(d, "macos", r)->collectAll(base::Background()));
  EXPECT_EQ(mac["Device.DeviceInfo.ProductClass"], "Mac");
  EXPECT_EQ(mac["Device.DeviceInfo.Manufacturer"], "Apple");
  EXPECT_EQ(mac["Device.DeviceInfo.ModelName"], "Mac");
  // No source for this is planted: macos still reports true, where the linux backend of the
  // earlier test left the row out.
  EXPECT_EQ(mac["Device.IP.IPv6Enable"], "true");
  // Only the row's presence is checked, as this backend got no fake clock and its time is not
  // fixed.
  EXPECT_EQ(mac.count("Device.Time.CurrentLocalTime"), 1u);
}

TEST(HostCollect, FaultingCollectorDoesNotStopTheOthers) {
  tempDir d;
  recordingRunner r;
  r.outputs["uname|-m"] = "x86_64";
  auto b = fixtureBackend(d, "linux", r);
  std::vector<std::string> ran;
  for (auto& c : b->collectors()) {
    // The old function is copied before c.run is replaced; capturing c by reference instead would
    // make the wrapper call itself without end.
    auto inner = c.run;
    std::string src = c.source;
    c.run = [&ran, inner, src](const base::Context& ctx, Message& m, base::Clock::WallTime t) {
      ran.push_back(src);
      // The name is recorded before the throw, so the faulting collector still counts as run. The
      // backend has to catch the exception and log it as a panic.
      if (src == "firewall") throw std::runtime_error("iptables gone");
      return inner(ctx, m, t);
    };
  }
  base::LogCapture log;
  auto t = TextsOf(b->collectAll(base::Background()));
  // The olt and onu collectors are wrapped too, yet must not appear here: this proves the filter
  // by kind as well as the order.
  EXPECT_EQ(ran, b->activeCollectorSources());
  EXPECT_TRUE(log.Contains("source=firewall continue_on_error=true err=panic: iptables gone"));
  EXPECT_EQ(t["Device.DeviceInfo.Processor.1.Architecture"], "x86_64");  // "cpu" ran after it
}

TEST(HostCollect, UnreadableStateIsLoggedAndCollectionGoesOn) {
  tempDir d;
  recordingRunner r;
  d.write("proc/hostname", "box");
  auto b = fixtureBackend(d, "linux", r);
  // The broken JSON is written after the backend is built, so it is the read during collection
  // that meets it.
  d.write("state/usp.json", "{bad");
  base::LogCapture log;
  auto m = b->Collect(base::Background(), std::vector<std::string>{"Device.DeviceInfo.FriendlyName"});
  ASSERT_TRUE(m);
  // The stored friendly name cannot be read, so the host name takes its place. The result holds
  // the requested path alone.
  EXPECT_EQ(TextsOf(*m), (std::map<std::string, std::string>{{"Device.DeviceInfo.FriendlyName", "box"}}));
  EXPECT_TRUE(log.Contains("[USP] Collector warning: source=host.state"));
}

TEST(HostReaders, PerKindSources) {
  tempDir d;
  recordingRunner r;
  // The UUID line comes first, so the reader must find the serial number by its key and not take
  // the first quoted value.
  r.outputs["ioreg"] = "  \"IOPlatformUUID\" = \"X\"\n  \"IOPlatformSerialNumber\" = \"C02XYZ\"\n";
  r.outputs["vm_stat"] = "Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free: 1000.\n";
  r.outputs["sysctl|-n|hw.memsize"] = "17179869184";
  r.outputs["systemsetup|-gettimezone"] = "Time Zone: Europe/Berlin";
  r.outputs["systemsetup|-getusingnetworktime"] = "Network Time: Off";
  auto mac = fixtureBackend(d, "macos", r);
  auto ctx = base::Background();
  EXPECT_EQ(mac->readSerialNumber(ctx), "C02XYZ");
  // Both values are in KiB, total then free: 17179869184 / 1024 = 16777216, and 1000 pages * 16384
  // / 1024 = 16000. The page size must come from the vm_stat heading; assuming 4096 would give
  // 4000.
  EXPECT_EQ(mac->readMemory(ctx), (std::pair<uint64_t, uint64_t>{16777216, 16000}));
  EXPECT_EQ(mac->readLocalTimeZone(ctx), "Europe/Berlin");
  // The second flag says whether the state is known: "Off" is a clear answer, so the pair is false
  // and known.
  EXPECT_EQ(mac->readTimeEnabled(ctx), (std::pair<bool, bool>{false, true}));

  recordingRunner a;
  int tzCalls = 0;
  // A variable may be called base here because a name before "::" is looked up among namespaces
  // and types only, so base::Context still resolves. The runner below holds this variable and
  // tzCalls by reference, and both outlive the android backend.
  auto base = a.runner();
  d.write("build.prop", "ro.product.manufacturer=\nro.product.brand=Google\nro.build.id=AB1\n");
  Options o;
  o.BuildPropPath = d.file("build.prop");
  o.TimezonePath = d.file("none");
  o.StatePath = d.file("s.json");
  o.CommandRunner = [&](const base::Context& c, const std::string& p, const std::vector<std::string>& args,
                        const base::CommandOptions& opt) -> base::Result<base::CommandOutput> {
    // The first getprop prints nothing and the second names a zone, so an empty answer must lead
    // on to another source instead of ending the search.
    if (p == "getprop") return base::CommandOutput{++tzCalls == 1 ? "" : "Asia/Tokyo\n", "", 0, false};
    return base(c, p, args, opt);
  };
  auto android = newHostBackend("android", o);
  // The manufacturer line in build.prop is present but empty, so the brand is used.
  EXPECT_EQ(android->readManufacturer(ctx), "Google");
  EXPECT_EQ(android->readSoftwareVersion(ctx), "AB1");
  EXPECT_EQ(android->readLocalTimeZone(ctx), "Asia/Tokyo");
  EXPECT_EQ(tzCalls, 2);

  recordingRunner w;
  w.outputs["powershell"] = "";
  EXPECT_EQ(fixtureBackend(d, "windows", w)->readModelName(ctx), "");
  // The model stays empty when PowerShell prints nothing, while the manufacturer has a fixed
  // fallback.
  EXPECT_EQ(fixtureBackend(d, "windows", w)->readManufacturer(ctx), "Microsoft");

  recordingRunner l;
  l.outputs["timedatectl|show|-p|NTP|--value"] = "maybe";
  l.outputs["uname|-r"] = "6.1.0";
  auto linux = fixtureBackend(d, "linux", l);
  // "maybe" is neither yes nor no, so the second flag is false: unknown, unlike the "Off" of macos
  // above.
  EXPECT_EQ(linux->readTimeEnabled(ctx), (std::pair<bool, bool>{false, false}));
  EXPECT_EQ(linux->readSoftwareVersion(ctx), "6.1.0");
  // First non-empty: every source runs, uname too, even with an os-release answer.
  d.write("etc/os-release", "PRETTY_NAME=Debian 12\n");
  auto calls = l.calls().size();
  EXPECT_EQ(linux->readSoftwareVersion(ctx), "Debian 12");
  EXPECT_EQ(l.calls().size(), calls + 1);
}

TEST(HostWriters, CommandLinesPerKind) {
  // One row per write: the kind, the call, and the exact command lines expected in order.
  struct Case {
    Kind kind;
    std::function<base::Error(hostBackend&)> write;
    std::vector<std::string> calls;
  };
  auto ctx = base::Background();
  // PowerShell also treats typographic quotes such as U+2019 and U+201B as single quotes, so each
  // is doubled like the plain one: O'Brien-PC becomes 'O''Brien-PC'. Undoubled, the name would end
  // the string early. For w32time the startup type is set before the start, since a disabled
  // service cannot be started. The "--" ends the options for hostnamectl and timedatectl.
  const std::vector<Case> cases = {
      {"macos", [&](hostBackend& b) { return b.setHostname(ctx, " mac1 "); },
       {"scutil|--set|HostName|mac1", "scutil|--set|LocalHostName|mac1", "scutil|--set|ComputerName|mac1"}},
      {"android", [&](hostBackend& b) { return b.setHostname(ctx, "droid"); },
       {"setprop|net.hostname|droid", "setprop|persist.net.hostname|droid"}},
      {"windows", [&](hostBackend& b) { return b.setHostname(ctx, "O'Brien-PC"); },
       {"powershell|-NoProfile|-Command|Rename-Computer -NewName 'O''Brien-PC' -Force"}},
      {"windows", [&](hostBackend& b) { return b.setHostname(ctx, "Ann\u2019s\u201BPC"); },
       {"powershell|-NoProfile|-Command|Rename-Computer -NewName 'Ann\u2019\u2019s\u201B\u201BPC' -Force"}},
      {"linux", [&](hostBackend& b) { return b.setHostname(ctx, "box"); }, {"hostnamectl|set-hostname|--|box"}},
      {"onu", [&](hostBackend& b) { return b.setTimeZone(ctx, " Europe/Paris "); },
       {"timedatectl|set-timezone|--|Europe/Paris"}},
      {"macos", [&](hostBackend& b) { return b.setTimeZone(ctx, "Europe/Paris"); }, {"systemsetup|-settimezone|Europe/Paris"}},
      {"android", [&](hostBackend& b) { return b.setTimeZone(ctx, "UTC"); }, {"setprop|persist.sys.timezone|UTC"}},
      {"windows", [&](hostBackend& b) { return b.setTimeZone(ctx, "W. Europe Standard Time"); },
       {"tzutil|/s|W. Europe Standard Time"}},
      {"macos", [&](hostBackend& b) { return b.setTimeEnabled(ctx, true); }, {"systemsetup|-setusingnetworktime|on"}},
      {"android", [&](hostBackend& b) { return b.setTimeEnabled(ctx, false); }, {"settings|put|global|auto_time|0"}},
      {"windows", [&](hostBackend& b) { return b.setTimeEnabled(ctx, true); },
       {"powershell|-NoProfile|-Command|Set-Service w32time -StartupType Automatic; Start-Service w32time"}},
      {"windows", [&](hostBackend& b) { return b.setTimeEnabled(ctx, false); },
       {"powershell|-NoProfile|-Command|Stop-Service w32time -ErrorAction SilentlyContinue; Set-Service w32time "
        "-StartupType Disabled"}},
      {"linux", [&](hostBackend& b) { return b.setTimeEnabled(ctx, false); }, {"timedatectl|set-ntp|false"}},
  };
  tempDir d;
  for (const auto& c : cases) {
    recordingRunner r;
    // All these programs succeed with empty output, so no fallback runs and the record shows just
    // the first choice of each kind. The runner is new for each case, which keeps the records
    // apart.
    for (const char* p : {"scutil", "setprop", "powershell", "hostnamectl", "timedatectl", "systemsetup", "tzutil",
                          "settings"}) {
      r.outputs[p] = "";
    }
    auto b = fixtureBackend(d, c.kind, r);
    EXPECT_FALSE(c.write(*b)) << c.kind;
    EXPECT_EQ(r.calls(), c.calls) << c.kind;
  }
}

TEST(HostWriters, RefusalsAndFallbacks) {
  tempDir d;
  auto ctx = base::Background();
  recordingRunner r;
  auto linux = fixtureBackend(d, "linux", r);
  auto reason = [](const base::Error& e) {
    auto* v = base::As<ValidationError>(e);
    return v ? v->Path + ": " + v->Reason : std::string("none");
  };
  // Blanks are trimmed before the checks: three spaces count as empty, and " --help" is refused
  // for its dash although it starts with a space.
  EXPECT_EQ(reason(linux->setHostname(ctx, "   ")), "Device.DeviceInfo.HostName: empty hostname");
  EXPECT_EQ(reason(linux->setTimeZone(ctx, " \t")), "Device.Time.LocalTimeZone: empty timezone");
  EXPECT_EQ(reason(linux->setHostname(ctx, " --help")), "Device.DeviceInfo.HostName: hostname must not begin with \"-\"");
  EXPECT_EQ(reason(linux->setTimeZone(ctx, "-x")), "Device.Time.LocalTimeZone: timezone must not begin with \"-\"");
  for (const Kind k : {"macos", "android", "windows"}) {
    EXPECT_TRUE(fixtureBackend(d, k, r)->setHostname(ctx, "-rf"));
  }
  // All the backends so far share this runner, so an empty record proves that each refusal came
  // before a command was run.
  EXPECT_TRUE(r.calls().empty());

  // hostnamectl missing: hostname runs and decides.
  r.outputs["hostname"] = "";
  EXPECT_FALSE(linux->setHostname(ctx, "box"));
  EXPECT_EQ(r.calls(), (std::vector<std::string>{"hostnamectl|set-hostname|--|box", "hostname|--|box"}));

  recordingRunner m;
  m.outputs["scutil|--set|HostName|mac"] = "";
  m.failures["scutil|--set|LocalHostName|mac"] = "denied";
  auto err = fixtureBackend(d, "macos", m)->setHostname(ctx, "mac");
  EXPECT_TRUE(err);
  // The second of the three names fails, so ComputerName is not tried. HostName has already been
  // set by then and no call puts it back.
  EXPECT_EQ(m.calls().size(), 2u);

  recordingRunner t;
  t.failures["timedatectl"] = "no bus";
  // The caller gets the failed command's own text, including what it printed.
  EXPECT_EQ(fixtureBackend(d, "linux", t)->setTimeEnabled(ctx, true).Text(), "timedatectl: exit status 1: no bus");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
