// The router's cellular sections: the collector over fixture "network"
// files and a scripted modem controller, and the setter's UCI results.
#include "internal/nusp/platforms/cellular/openwrt_cellular.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "internal/base/log.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using modem::Info;
using testing::fieldMap;

// Records by device path; every answer is fixed when the test starts.
class tableController : public modem::Controller {
 public:
  std::vector<std::string> discover;
  // Keyed by the exact device path. An entry can hold a record or an error, which covers both a
  // working and a failing modem.
  std::map<std::string, base::Result<std::optional<Info>>> infos;
  base::Error Close() override { return {}; }
  base::Error Connect(const std::string&, const std::string&) override { return {}; }
  base::Error Disconnect(const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Discover() override { return discover; }
  base::Result<std::optional<Info>> GetInfo(const std::string& p) override {
    auto it = infos.find(p);
    // An unlisted path is a successful answer without a record, not an error.
    return it == infos.end() ? std::optional<Info>{} : it->second;
  }
  base::Result<modem::SignalQuality> GetSignal(const std::string&) override { return modem::SignalQuality{}; }
};

// Tests index the parsed sections by position: 0 loopback, 1 lte1, 2 the anonymous one, 3 ncm1, 4
// caps, 5 wwan, 6 wan. Inserting or moving a section shifts those indexes and the row numbers the
// tests expect. The odd spellings are deliberate input: padded and upper-case proto, two devices
// in one option, a blank apn, a disabled value that is no boolean, and a capital letter in the
// section type of caps.
constexpr const char* kNetwork = R"(config interface 'loopback'
	option device 'lo'
	option proto 'static'

config interface 'lte1'
	option proto ' QMI '
	option device '/dev/cdc-wdm0, wwan0'
	option apn ' internet '
	option type 'ims, supl'
	option username 'user'
	option password 'old-secret'
	option disabled 'yes'

config interface
	option proto 'mbim'
	option device '/dev/cdc-wdm1'
	option apn '   '
	option disabled 'maybe'

config interface 'ncm1'
	option proto 'ncm'
	option ifname 'usb0'
	option apn 'apn2'
	option disabled '1'

config Interface 'caps'
	option proto 'qmi'
	option device '/dev/cdc-wdm2'

config interface 'wwan'
	option proto 'modemmanager'
	list device '/dev/cdc-wdm3'
	option apn 'iot'

config interface 'wan'
	option proto 'dhcp'
)";

// Connected keeps its default here. A test that needs a connected modem sets it on the returned
// copy.
Info modemRecord(std::string imei) {
  Info i;
  i.IMEI = std::move(imei);
  i.Model = "EM7455";
  i.Status = modem::RegistrationStatus::Home;
  i.SIMStatus = modem::SIMStatus::Ready;
  return i;
}

// Builds a backend over a network file whose modem answers come from the shared table. Tests may
// fill modems after construction, since each handle looks the path up at call time, but must do so
// before the lookup that caches the answer.
struct routerFixture {
  testing::openWrtFixture f;
  std::shared_ptr<OpenWrtBackend> b;
  std::shared_ptr<tableController> modems = std::make_shared<tableController>();

  explicit routerFixture(const std::string& network = kNetwork) {
    f.dir.write("config/network", network);
    b = f.backend();
    cellularInfoCache::Options o;
    o.clock = &f.clock;
    // The captured shared pointer keeps the table alive for as long as the cache can still create
    // controllers.
    o.newController = [m = modems] {
      // Each run gets its own handle on the same table.
      struct handle : modem::Controller {
        std::shared_ptr<tableController> t;
        // Closing one handle leaves the table usable for the others.
        base::Error Close() override { return {}; }
        base::Error Connect(const std::string& a, const std::string& b) override { return t->Connect(a, b); }
        base::Error Disconnect(const std::string& a) override { return t->Disconnect(a); }
        base::Result<std::vector<std::string>> Discover() override { return t->Discover(); }
        base::Result<std::optional<Info>> GetInfo(const std::string& p) override { return t->GetInfo(p); }
        base::Result<modem::SignalQuality> GetSignal(const std::string& p) override { return t->GetSignal(p); }
      };
      auto h = std::make_unique<handle>();
      h->t = m;
      return std::unique_ptr<modem::Controller>(std::move(h));
    };
    // Replaces the backend's own cache, so lookups go to the table and their age follows the
    // fixture clock.
    b->cellularInfo = std::make_shared<cellularInfoCache>(o);
  }
  // Takes the message by value. Rows passed in play the part of rows collected earlier, and the
  // result holds them together with what the cellular collector added or rewrote.
  std::map<std::string, std::string> collect(Message m = {}) {
    appendOpenWrtCellularConfig(*b, m);
    return fieldMap(m);
  }
};

TEST(OpenWrtCellularSections, TestsAndCandidates) {
  auto cfg = parseUCIText(kNetwork);
  std::vector<std::string> cellular;
  for (const auto& s : cfg.Sections) {
    // The dash makes the anonymous section visible in the compared list.
    if (isOpenWrtCellularSection(s)) cellular.push_back(s.Name.empty() ? "-" : s.Name);
  }
  // ' QMI ' is accepted despite blanks and case. caps is left out although its proto is qmi,
  // because its section type is spelled with a capital letter.
  EXPECT_EQ(cellular, (std::vector<std::string>{"lte1", "-", "ncm1", "wwan"}));
  const auto& lte1 = cfg.Sections[1];
  EXPECT_EQ(openWrtCellularDeviceCandidates(lte1), (std::vector<std::string>{"/dev/cdc-wdm0", "wwan0"}));
  // The first candidate, /dev/cdc-wdm0, is a device node and no network device, so the second one
  // is taken.
  EXPECT_EQ(firstOpenWrtCellularNetdev(lte1), "wwan0");
  EXPECT_EQ(ValueToString(openWrtCellularAPNType(lte1)), "ims,supl");
  EXPECT_EQ(ValueToString(openWrtCellularAPNType(cfg.Sections[2])), "default");
  openWrtUCISection s;
  // Commas and runs of blanks both separate names, and a repeated name keeps only its first place.
  // The second a and the b from the ifname list are dropped, which leaves a, b, /sys/x/., c, d.
  s.Options = {{"device", "a,b  a"}, {"modem", "/sys/x/."}, {"control", "c"}};
  s.Lists = {{"ifname", {"b", "d"}}};
  EXPECT_EQ(openWrtCellularDeviceCandidates(s), (std::vector<std::string>{"a", "b", "/sys/x/.", "c", "d"}));
  // Neither the tty node nor a path ending in a dot gives a network device name. The path under
  // /sys/class/net is cut to its last part, wwan1.
  s.Options = {{"device", "/dev/ttyUSB2 /sys/x/."}, {"ifname", "/sys/class/net/wwan1"}};
  s.Lists.clear();
  EXPECT_EQ(firstOpenWrtCellularNetdev(s), "wwan1");
}

TEST(OpenWrtCellularConfig, FixtureRowsWithAFakeModem) {
  routerFixture r;
  // The records for lte1 and the anonymous section differ only in their IMEI. Their different
  // Enable, Status and USIM.Status rows therefore come from the configuration and the sysfs files,
  // not from the modem.
  r.modems->infos["/dev/cdc-wdm0"] = std::optional<Info>(modemRecord("490154203237518"));
  r.modems->infos["/dev/cdc-wdm1"] = std::optional<Info>(modemRecord("356938035643809"));
  Info third = modemRecord("353456789012345");
  third.Connected = true;
  r.modems->infos["/dev/cdc-wdm3"] = std::optional<Info>(third);
  // The error costs ncm1 its rows but does not stop the run. Since ncm1 takes no number, the later
  // section wwan becomes Interface.3, and its access point becomes number 2.
  r.modems->infos["usb0"] = base::Result<std::optional<Info>>(base::Unexpected(base::Error::New("modem busy")));
  r.f.dir.write("net/wwan0/statistics/rx_bytes", "1000\n");
  r.f.dir.write("net/wwan0/statistics/tx_bytes", "500\n");
  r.f.dir.write("net/wwan0/statistics/multicast", "4\n");
  // The speed file counts in Mbit/s and the rows in bit/s: 150 becomes 150000000, used for both
  // directions.
  r.f.dir.write("net/wwan0/speed", "150\n");
  r.f.dir.write("net/wwan0/operstate", "down\n");
  // Must exist before collect() runs, or the logged modem error would be missed.
  base::LogCapture log;
  auto got = r.collect();
  EXPECT_TRUE(log.Contains("source=openwrt.cellular.info.usb0 continue_on_error=true err=modem busy"));
  // A subset of the expected output: extra rows do not fail the loop below. The two access points
  // belong to lte1 and wwan. The anonymous section has a row but only a blank apn, and ncm1 has an
  // apn but no modem record.
  const std::map<std::string, std::string> want = {
      {"Device.Cellular.InterfaceNumberOfEntries", "3"},
      {"Device.Cellular.AccessPointNumberOfEntries", "2"},
      {"Device.NUSP_CellularControl.InterfaceNumberOfEntries", "3"},
      {"Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries", "3"},
      // lte1: disabled "yes", not connected, counters from wwan0.
      {"Device.Cellular.Interface.1.Enable", "false"},
      {"Device.Cellular.Interface.1.Status", "Down"},
      {"Device.Cellular.Interface.1.Name", "wwan0"},
      {"Device.Cellular.Interface.1.IMEI", "490154203237518"},
      {"Device.Cellular.Interface.1.USIM.Status", "None"},
      {"Device.Cellular.Interface.1.Stats.BytesReceived", "1000"},
      {"Device.Cellular.Interface.1.Stats.BytesSent", "500"},
      {"Device.Cellular.Interface.1.Stats.MulticastPacketsReceived", "4"},
      {"Device.Cellular.Interface.1.UpstreamMaxBitRate", "150000000"},
      {"Device.Cellular.Interface.1.DownstreamMaxBitRate", "150000000"},
      {"Device.NUSP_CellularControl.Interface.1.ModemPath", "/dev/cdc-wdm0"},
      {"Device.NUSP_CellularTelemetry.Interface.1.ModemPath", "/dev/cdc-wdm0"},
      // The anonymous section: "maybe" is enabled; no network device names it.
      {"Device.Cellular.Interface.2.Enable", "true"},
      {"Device.Cellular.Interface.2.Status", "Up"},
      {"Device.Cellular.Interface.2.Name", "cellular1"},
      {"Device.Cellular.Interface.2.USIM.Status", "Valid"},
      {"Device.Cellular.Interface.3.Name", "wwan"},
      {"Device.Cellular.Interface.3.Status", "Up"},
      {"Device.Cellular.AccessPoint.1.Enable", "false"},
      {"Device.Cellular.AccessPoint.1.Alias", "cpe-cellular-apn-1"},
      {"Device.Cellular.AccessPoint.1.APN", "internet"},
      {"Device.Cellular.AccessPoint.1.Username", "user"},
      {"Device.Cellular.AccessPoint.1.Password", ""},
      {"Device.Cellular.AccessPoint.1.Proxy", ""},
      {"Device.Cellular.AccessPoint.1.ProxyPort", "1"},
      {"Device.Cellular.AccessPoint.1.Interface", "Device.Cellular.Interface.1."},
      {"Device.Cellular.AccessPoint.1.IPVersion", "-1"},
      {"Device.Cellular.AccessPoint.1.Type", "ims,supl"},
      {"Device.Cellular.AccessPoint.2.Enable", "true"},
      {"Device.Cellular.AccessPoint.2.APN", "iot"},
      {"Device.Cellular.AccessPoint.2.Interface", "Device.Cellular.Interface.3."},
      {"Device.Cellular.AccessPoint.2.Type", "default"},
  };
  for (const auto& [k, v] : want) {
    // The presence check stops the test with the path in the message, where at() would throw for a
    // missing key.
    ASSERT_EQ(got.count(k), 1u) << k;
    EXPECT_EQ(got.at(k), v) << k;
  }
  // These rows would appear if ncm1 were given a row despite its modem error.
  for (const char* absent : {"Device.Cellular.Interface.4.Enable", "Device.Cellular.AccessPoint.3.APN"}) {
    EXPECT_EQ(got.count(absent), 0u) << absent;
  }
  // Searches every value, not just the Password row, so the stored password cannot slip out under
  // another path.
  for (const auto& [k, v] : got) EXPECT_EQ(v.find("old-secret"), std::string::npos) << k;
}

TEST(OpenWrtCellularConfig, RuntimeRowsAreRewrittenByPosition) {
  // Two runtime rows, the first with a SIM link and an access point; three cellular sections.
  routerFixture r(R"(config interface 'a'
	option proto 'qmi'
	option device '/dev/cdc-wdm0'
	option disabled '1'
config interface 'b'
	option proto '3g'
	option apn 'b-apn'
config interface 'c'
	option proto 'wwan'
	option device 'wwan2'
)");
  // Only section a has a modem record. b names no device at all, and wwan2 of section c is not in
  // the table, so its lookup finds nothing.
  r.modems->infos["/dev/cdc-wdm0"] = std::optional<Info>(modemRecord("490154203237518"));
  r.f.dir.write("net/wwan2/statistics/rx_bytes", "9\n");
  r.f.dir.write("net/wwan2/carrier", "1\n");
  Message m;
  appendField(m, "Device.Cellular.InterfaceNumberOfEntries", Uint(2));
  // The count says one access point although the message holds no AccessPoint.1 row. Numbering
  // goes on from this count, which is why b's access point becomes number 2.
  appendField(m, "Device.Cellular.AccessPointNumberOfEntries", Uint(1));
  appendField(m, "Device.NUSP_CellularControl.InterfaceNumberOfEntries", Uint(2));
  appendField(m, "Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries", Uint(2));
  // This field and the Status below are what make interface rows 1 and 2 exist before the
  // collector runs. It matches them by position to sections a and b.
  appendField(m, "Device.Cellular.Interface.1.SIMReferenceList", List({String("Device.TrustedElements.SIM.1.")}));
  appendField(m, "Device.Cellular.Interface.2.Status", String("Up"));
  auto got = r.collect(m);
  // a: rewritten with its own record; the SIM link survives.
  EXPECT_EQ(got["Device.Cellular.Interface.1.Enable"], "false");
  // The registered modem alone would not give this: the section has disabled '1', which turns the
  // row to Down.
  EXPECT_EQ(got["Device.Cellular.Interface.1.Status"], "Down");
  EXPECT_EQ(got["Device.Cellular.Interface.1.SIMReferenceList"], "Device.TrustedElements.SIM.1.");
  EXPECT_EQ(got["Device.Cellular.Interface.1.IMEI"], "490154203237518");
  // b: no record, only Enable and its access point, numbered after the runtime one.
  EXPECT_EQ(got["Device.Cellular.Interface.2.Enable"], "true");
  // Carried over from the message passed in. Without a modem record the collector has no status of
  // its own for b and leaves the old one.
  EXPECT_EQ(got["Device.Cellular.Interface.2.Status"], "Up");
  EXPECT_EQ(got["Device.Cellular.AccessPoint.2.APN"], "b-apn");
  EXPECT_EQ(got["Device.Cellular.AccessPoint.2.Interface"], "Device.Cellular.Interface.2.");
  // c: counters and carrier from sysfs but no modem: no new row.
  EXPECT_EQ(got.count("Device.Cellular.Interface.3.Enable"), 0u);
  EXPECT_EQ(got["Device.Cellular.InterfaceNumberOfEntries"], "2");
  // One counted at the start plus the one added for b. Section a has no apn and adds none.
  EXPECT_EQ(got["Device.Cellular.AccessPointNumberOfEntries"], "2");
  // Counts never fall below the rows present.
  EXPECT_EQ(got["Device.NUSP_CellularControl.InterfaceNumberOfEntries"], "2");
  EXPECT_EQ(got["Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries"], "2");
}

TEST(OpenWrtCellularConfig, StubAndMissingFiles) {
  {
    // The stub finds no modem: no section gets a row, the counts are written.
    testing::openWrtFixture f;
    f.dir.write("config/network", kNetwork);
    // Counters and a running link for ncm1's device are not enough for a row: without a modem
    // record the section is skipped.
    f.dir.write("net/usb0/statistics/rx_bytes", "10\n");
    f.dir.write("net/usb0/operstate", "up\n");
    auto b = f.backend();
    Message m;
    appendOpenWrtCellularConfig(*b, m);
    // Compares the complete output, so the two zero counts are the only fields written when the
    // file has cellular sections but no modem answers.
    EXPECT_EQ(testing::fieldTexts(m), (std::vector<std::string>{"Device.Cellular.InterfaceNumberOfEntries=0",
                                                                "Device.Cellular.AccessPointNumberOfEntries=0"}));
  }
  {
    testing::openWrtFixture f;
    auto b = f.backend();
    Message m;
    appendOpenWrtCellularConfig(*b, m);
    // Without a network file not even zero counts appear, unlike the case above.
    EXPECT_TRUE(m.Fields().empty());
  }
}

TEST(OpenWrtCellularConfig, Enrichment) {
  testing::tempDir d;
  // One readable counter among unusable values: the text x and the speed -1 must both end as 0,
  // and carrier 0 must leave Connected false.
  d.write("net/wwan0/statistics/rx_bytes", "100\n");
  d.write("net/wwan0/statistics/tx_packets", "x\n");
  d.write("net/wwan0/speed", "-1\n");
  d.write("net/wwan0/carrier", "0\n");
  openWrtUCISection s;
  s.Options = {{"device", "/dev/cdc-wdm0 wwan0"}};
  struct tc {
    const char* name;
    std::string iface;
    uint64_t rx;
    std::string wantIface;
    uint64_t wantRx;
  };
  // An empty interface or a device node is replaced by the section's network device, wwan0, and
  // its rx_bytes of 100 is read. A counter the modem already reported wins over sysfs, so 7 stays
  // 7. The names wwan9 and .. are kept as they are and gain no counters.
  for (const auto& c : std::vector<tc>{{"from the section", "", 0, "wwan0", 100},
                                       {"device node", "/dev/cdc-wdm0", 0, "wwan0", 100},
                                       {"own counter kept", "wwan0", 7, "wwan0", 7},
                                       {"other device", "wwan9", 0, "wwan9", 0},
                                       {"parent", "..", 0, "..", 0}}) {
    Info i;
    i.Interface = c.iface;
    i.RxBytes = c.rx;
    // The Info is changed in place. The first argument is the folder that stands in for the
    // system's network class folder.
    enrichOpenWrtCellularNetStats(d.file("net"), i, s);
    EXPECT_EQ(i.Interface, c.wantIface) << c.name;
    EXPECT_EQ(i.RxBytes, c.wantRx) << c.name;
    EXPECT_EQ(i.TxPackets, 0u) << c.name;
    EXPECT_EQ(i.UpstreamMaxBitRate, 0u) << c.name;
    EXPECT_FALSE(i.Connected) << c.name;
  }
}

// ---- the setter ----

struct cellularSetCase {
  std::string path;
  Value value;
  // Any other text is the complete message expected from the setter.
  std::string wantErr;     // "" success, "unsupported" ErrPathUnsupported
  std::string wantOption;  // the line written into the section, "" for none
};

TEST(OpenWrtCellularSet, GoldenUCIResults) {
  // Enable is stored inverted, as the option disabled. Text is trimmed before it is written, and a
  // Type list is joined with commas without its blank entries. The 100-character APN, the
  // 128-character Type and the ports 1 and 65535 sit exactly on their limits. AccessPoint.3 is the
  // section wwan, because the anonymous section's blank apn gives it no access point.
  const std::vector<cellularSetCase> cases = {
      {"Device.Cellular.Interface.1.Enable", Bool(false), "", "\toption disabled '1'"},
      {"Device.Cellular.Interface.2.Enable", Bool(true), "", "\toption disabled '0'"},
      {"Device.Cellular.AccessPoint.1.Enable", Bool(true), "", "\toption disabled '0'"},
      {"Device.Cellular.AccessPoint.1.APN", String("  web.example  "), "", "\toption apn 'web.example'"},
      {"Device.Cellular.AccessPoint.1.APN", String(std::string(100, 'a')), "",
       "\toption apn '" + std::string(100, 'a') + "'"},
      {"Device.Cellular.AccessPoint.1.Username", String(" bob "), "", "\toption username 'bob'"},
      {"Device.Cellular.AccessPoint.1.Password", String(" s3cret "), "", "\toption password 's3cret'"},
      {"Device.Cellular.AccessPoint.1.Proxy", String("proxy.example"), "", "\toption proxy 'proxy.example'"},
      {"Device.Cellular.AccessPoint.1.ProxyPort", String(" 8080 "), "", "\toption proxyport '8080'"},
      {"Device.Cellular.AccessPoint.1.ProxyPort", Uint(65535), "", "\toption proxyport '65535'"},
      {"Device.Cellular.AccessPoint.1.ProxyPort", Int(1), "", "\toption proxyport '1'"},
      {"Device.Cellular.AccessPoint.1.Type", List({String("ims"), String(" "), String("supl")}), "",
       "\toption type 'ims,supl'"},
      {"Device.Cellular.AccessPoint.1.Type", String(std::string(128, 't')), "",
       "\toption type '" + std::string(128, 't') + "'"},
      {"Device.Cellular.AccessPoint.1.IPVersion", Int(-1), "", "\toption pdptype 'ipv4v6'"},
      {"Device.Cellular.AccessPoint.3.APN", String("third"), "", "\toption apn 'third'"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that exactly one reload and one changed line can be
    // expected.
    routerFixture r;
    const std::string before = r.f.read("config/network");
    auto err = r.b->Set(base::Background(), c.path, c.value);
    ASSERT_FALSE(err) << c.path << ": " << err.Text();
    const std::string after = r.f.read("config/network");
    // Finding the line is not proof by itself, since ncm1 already has disabled '1' before any
    // write. The comparison of line counts below catches that. The added newline keeps a longer
    // line from matching.
    EXPECT_NE(after.find(c.wantOption + "\n"), std::string::npos) << c.path << "\n" << after;
    EXPECT_EQ(r.f.reloads(), (std::vector<std::string>{"network|reload"})) << c.path;
    // The new password must not show up in the command lines that the fixture's runner recorded.
    for (const auto& call : r.f.runner.calls()) EXPECT_EQ(call.find("s3cret"), std::string::npos) << call;
    // Only that one line changed or came in.
    auto a = splitLinesPreserving(before), b = splitLinesPreserving(after);
    // set_difference needs sorted input and respects repeats. If disabled '1' occurs once before
    // and twice after, one copy is left in added.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> gone, added;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    // None is gone when the option is new, such as proxy. One is gone when a value is replaced,
    // such as apn 'iot' by 'third'.
    EXPECT_LE(gone.size(), 1u) << c.path;
    EXPECT_EQ(added.size(), 1u) << c.path;
  }
  // Anonymous sections are addressed by position among every "interface" section.
  routerFixture r;
  ASSERT_FALSE(r.b->Set(base::Background(), "Device.Cellular.Interface.2.Enable", Bool(false)));
  auto cfg = parseUCIText(r.f.read("config/network"));
  // Interface.2 is the second cellular section, which is index 2 in the file because loopback
  // comes first. Its earlier value 'maybe' is replaced.
  EXPECT_EQ(cfg.Sections[2].Options.at("disabled"), "1");
  EXPECT_EQ(cfg.Sections[2].Name, "");
  // The collector then reports what UCI holds, the password excepted.
  ASSERT_FALSE(r.b->Set(base::Background(), "Device.Cellular.AccessPoint.1.Password", String("s3cret")));
  ASSERT_FALSE(r.b->Set(base::Background(), "Device.Cellular.AccessPoint.1.Username", String("carol")));
  // Added only now: the setter works from the configuration file alone, while the collector needs
  // a modem record to produce the row.
  r.modems->infos["/dev/cdc-wdm0"] = std::optional<Info>(modemRecord("490154203237518"));
  auto got = r.collect();
  EXPECT_EQ(got["Device.Cellular.AccessPoint.1.Password"], "");
  EXPECT_EQ(got["Device.Cellular.AccessPoint.1.Username"], "carol");
}

TEST(OpenWrtCellularSet, RefusedValuesAndForeignPaths) {
  // These are whole messages, whereas ctrl further down is only the ending that follows each
  // field's name.
  const std::string lenAPN = "nusp openwrt cellular APN length must be 1..100";
  const std::string port = "nusp openwrt cellular ProxyPort must be 1..65535";
  const std::string numeric = "nusp openwrt cellular ProxyPort must be numeric";
  const std::string ipv = "nusp openwrt cellular IPVersion only supports -1 (IPv4v6/default)";
  const std::string ctrl = "must not contain control characters";
  // The lengths 101, 129 and 257 are one past their limits. The port as the text "-5" is not
  // numeric, while the integer -5 is numeric but out of range. Interface.5 with a wrongly typed
  // value reports unsupported, so a missing row takes precedence over the type check. The literal
  // with \x01 is split in two because the hex escape would otherwise take in the following b.
  const std::vector<cellularSetCase> cases = {
      {"Device.Cellular.Interface.1.Enable", String("true"), "nusp openwrt mesh Cellular.Interface.Enable must be boolean", ""},
      {"Device.Cellular.AccessPoint.1.Enable", Uint(1), "nusp openwrt mesh Cellular.AccessPoint.Enable must be boolean", ""},
      {"Device.Cellular.Interface.1.Name", String("x"), "unsupported", ""},
      {"Device.Cellular.Interface.1.Stats.BytesSent", Uint(1), "unsupported", ""},
      {"Device.Cellular.Interface.0.Enable", Bool(true), "unsupported", ""},
      {"Device.Cellular.Interface.1", Bool(true), "unsupported", ""},
      {"Device.Cellular.Interface.5.Enable", String("wrong"), "unsupported", ""},
      {"Device.Cellular.AccessPoint.4.APN", String("x"), "unsupported", ""},
      {"Device.Cellular.AccessPoint.1.Alias", String("x"), "unsupported", ""},
      {"Device.Cellular.RoamingEnabled", Bool(true), "unsupported", ""},
      {"Device.Cellular.AccessPoint.1.APN", String(""), lenAPN, ""},
      {"Device.Cellular.AccessPoint.1.APN", String("   "), lenAPN, ""},
      {"Device.Cellular.AccessPoint.1.APN", String(std::string(101, 'a')), lenAPN, ""},
      {"Device.Cellular.AccessPoint.1.APN", Uint(5), "nusp openwrt cellular APN must be a string", ""},
      {"Device.Cellular.AccessPoint.1.ProxyPort", String("abc"), numeric, ""},
      {"Device.Cellular.AccessPoint.1.ProxyPort", String("-5"), numeric, ""},
      {"Device.Cellular.AccessPoint.1.ProxyPort", Bool(true), numeric, ""},
      {"Device.Cellular.AccessPoint.1.ProxyPort", Int(-5), port, ""},
      {"Device.Cellular.AccessPoint.1.ProxyPort", Uint(0), port, ""},
      {"Device.Cellular.AccessPoint.1.ProxyPort", String("65536"), port, ""},
      {"Device.Cellular.AccessPoint.1.Type", String(std::string(129, 't')),
       "nusp openwrt cellular Type length must be 0..128", ""},
      {"Device.Cellular.AccessPoint.1.Type", Uint(3), "nusp openwrt cellular Type must be a string or list", ""},
      {"Device.Cellular.AccessPoint.1.IPVersion", Int(4), ipv, ""},
      {"Device.Cellular.AccessPoint.1.IPVersion", Uint(1), ipv, ""},
      {"Device.Cellular.AccessPoint.1.IPVersion", String("-1"), ipv, ""},
      {"Device.Cellular.AccessPoint.1.Interface", String("Device.IP.Interface.1."),
       "nusp openwrt cellular Interface must reference Device.Cellular.Interface", ""},
      {"Device.Cellular.AccessPoint.1.Password", String(std::string(257, 'p')),
       "nusp openwrt cellular Password length must be 0..256", ""},
      {"Device.Cellular.AccessPoint.1.APN", String("a\x01" "b"), "nusp openwrt cellular APN " + ctrl, ""},
      {"Device.Cellular.AccessPoint.1.Password", String("pw\nx"), "nusp openwrt cellular Password " + ctrl, ""},
      {"Device.Cellular.AccessPoint.1.Username", String("u\x7f"), "nusp openwrt cellular Username " + ctrl, ""},
      {"Device.Cellular.AccessPoint.1.Proxy", String("p\tq"), "nusp openwrt cellular Proxy " + ctrl, ""},
      {"Device.Cellular.AccessPoint.1.Type", List({String("i\x02ms")}), "nusp openwrt cellular Type " + ctrl, ""},
      {"Device.Cellular.AccessPoint.1.Interface", String("Device.Cellular.Interface.1.\x1b"),
       "nusp openwrt cellular Interface " + ctrl, ""},
  };
  for (const auto& c : cases) {
    routerFixture r;
    const std::string before = r.f.read("config/network");
    auto err = r.b->Set(base::Background(), c.path, c.value);
    if (c.wantErr == "unsupported") {
      // Compared with the sentinel error itself, since callers tell an unsupported path from a
      // refused value by identity and not by text.
      EXPECT_TRUE(err.SameAs(ErrPathUnsupported)) << c.path << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.wantErr) << c.path;
      // Guards the case with the password "pw" and a line break: the refusal must not repeat the
      // value it refused.
      EXPECT_EQ(err.Text().find("pw"), std::string::npos);
    }
    // A refusal has to come before the first write, so the file stays identical and the network
    // service is not reloaded.
    EXPECT_EQ(r.f.read("config/network"), before) << c.path;
    EXPECT_TRUE(r.f.reloads().empty()) << c.path;
  }
  // Accepted without a write: the interface reference, empty or under Device.Cellular.Interface.
  for (const auto& v : {String("Device.Cellular.Interface.1."), String(" ")}) {
    routerFixture r;
    const std::string before = r.f.read("config/network");
    EXPECT_FALSE(r.b->Set(base::Background(), "Device.Cellular.AccessPoint.1.Interface", v));
    EXPECT_EQ(r.f.read("config/network"), before);
    // Success alone does not cause a reload. With nothing written there is nothing to apply.
    EXPECT_TRUE(r.f.reloads().empty());
  }
  // An empty Type is written as the empty value.
  routerFixture r;
  EXPECT_FALSE(r.b->Set(base::Background(), "Device.Cellular.AccessPoint.1.Type", String("")));
  // lte1 began with type 'ims, supl', so a count of 0 shows that the old value is gone. The parsed
  // section has no key for the empty one.
  EXPECT_EQ(parseUCIText(r.f.read("config/network")).Sections[1].Options.count("type"), 0u);
}

TEST(OpenWrtCellularSet, PasswordStaysOffTheProgramsArgumentList) {
  // The file way fails (the folder is a file), there is no bus: the uci program is the last way.
  testing::tempDir d;
  // With config being a plain file, the folder config/sub can neither exist nor be created, which
  // makes the direct file write fail.
  d.write("config", "not a folder");
  // Keeps arguments and standard input apart, because the test is about which of the two carries
  // the password.
  struct call {
    std::vector<std::string> args;
    std::string input;
  };
  std::vector<call> calls;
  // Captured by reference in the runner below, so the same writer can be made to succeed first and
  // fail later.
  bool fail = false;
  openWrtUCIWriter w;
  w.reader.uciDir = d.file("config/sub");
  w.reader.commandRunner = [&](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                               const base::CommandOptions& o) -> base::Result<base::CommandOutput> {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    calls.push_back({all, o.stdin_data.value_or("")});
    // The simulated program error contains the password, so the test can tell whether the writer
    // passes such text on to its caller.
    if (fail) return base::Unexpected(base::Error::New("uci: exit status 1: Parse error near s3cret'x"));
    return base::CommandOutput{};
  };
  w.scriptRoot = d.file("root");
  // With true as the sixth argument the value travels on standard input. The apn call at the end
  // passes false and gets the argument form.
  ASSERT_FALSE(w.setUCIOption(base::Background(), "network", "lte1", "password", "s3cret'x", true, "/etc/init.d/network"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"uci", "batch"}));
  // Inside single quotes a quote cannot be escaped, so the value closes the quotes, adds an
  // escaped quote and opens them again: s3cret'x becomes 's3cret'\''x'.
  EXPECT_EQ(calls[0].input, "set network.lte1.password='s3cret'\\''x'\n");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"uci", "commit", "network"}));
  fail = true;
  // Drops the calls of the successful run, so the argument check below looks at the failing run
  // alone.
  calls.clear();
  auto err = w.setUCIOption(base::Background(), "network", "lte1", "password", "s3cret'x", true, "/etc/init.d/network");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
  // The error still names the program, the section and the option, which is enough to find the
  // failed write without the value.
  EXPECT_NE(err.Text().find("cli=uci batch: set network.lte1.password failed"), std::string::npos) << err.Text();
  for (const auto& c : calls) {
    // The failing run is checked too, so a retry in another form must not move the password into
    // an argument.
    for (const auto& a : c.args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  }
  // Other options keep the plain form.
  fail = false;
  calls.clear();
  ASSERT_FALSE(w.setUCIOption(base::Background(), "network", "lte1", "apn", "web", false, ""));
  // Here the value stands unquoted in a single argument, since no batch text has to be parsed.
  EXPECT_EQ(calls.at(0).args, (std::vector<std::string>{"uci", "set", "network.lte1.apn=web"}));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
