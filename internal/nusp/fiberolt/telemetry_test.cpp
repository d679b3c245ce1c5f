// The OLT collector, its ONU table and network subtree against a fake OLT
// web API and a scripted command line, as golden messages.
#include "internal/nusp/fiberolt/telemetry.hpp"

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/nusp/fiberolt/fake_olt_test.hpp"

namespace rodiravo::nusp::fiberolt {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::fakeCLI;
using testing::fakeOLT;

// One line per field: path, tag, text form.
std::string dump(const Message& m, std::string_view prefix = "Device.NUSP_OLT.") {
  std::string out;
  for (const auto& f : m.Fields()) {
    if (!base::HasPrefix(f.Path, prefix)) continue;
    // The tags in the expected texts are 1 for false, 2 for true, 3 for unsigned, 5 for floating
    // point and 6 for string.
    out += base::Sprintf("%s %d %s\n", f.Path.substr(prefix.size()), int(f.Val.Tag), ValueToString(f.Val));
  }
  return out;
}

// A command-line service answering from a table; it records the lines sent.
struct scriptedCLI {
  // Fill this before the session is used: the service thread looks answers up under mu, but tests
  // write them without it.
  std::map<std::string, std::string> answers;
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last so that it is destroyed first: its destructor joins the threads that still use
  // answers, mu and lines.
  fakeCLI srv{[this](fakeCLI::conn& c) {
    c.write("Username:");
    std::string line;
    // Any user name and password are accepted, and neither is recorded in lines.
    if (!c.readLine(line)) return;
    c.write("Password:");
    if (!c.readLine(line)) return;
    c.write("\r\nOLT#");
    while (c.readLine(line)) {
      std::string a;
      {
        std::lock_guard l(mu);
        lines.push_back(line);
        auto it = answers.find(line);
        // A command missing from the table gets an error text that yields no ONU rows, so tests
        // list just the commands that matter.
        a = it == answers.end() ? "% Unknown command" : it->second;
      }
      // Echoes the command before the answer and prints a new prompt after it, as a terminal
      // session would.
      c.write(line + "\r\n" + a + "\r\nOLT#");
    }
  }};
  std::vector<std::string> sent() {
    std::lock_guard l(mu);
    return lines;
  }
};

// Runs one client against one device three times: disabled, then with the login refused, then with
// the status request failing.
TEST(OLTCollect, DisabledAndRefusedLogins) {
  fakeOLT olt;
  Client c(olt.url(), "u", "p");
  Message m;
  CollectOLT(base::Background(), c, nullptr, false, m);
  EXPECT_EQ(dump(m),
            "Installed 2 true\nPlatform 6 olt\n"
            "SupportedOperations 6 Reboot, FactoryRestore, ONU.Reboot, ONU.Reset, ONU.Enable, ONU.Disable\n"
            "Enable 1 false\nAlarmNumberOfEntries 3 0\nPONPortNumberOfEntries 3 0\nONUNumberOfEntries 3 0\n"
            "Status 6 disabled\n");
  // A disabled collection must not contact the device at all, not even to log in.
  EXPECT_TRUE(olt.seen().empty());

  // The long code makes the error text 323 bytes, 23 of prefix and 300 of e, so the cut to 256 is
  // exercised.
  olt.json("/login/Auth", R"({"errCode":")" + std::string(300, 'e') + R"("})");
  Message r;
  CollectOLT(base::Background(), c, nullptr, true, r);
  std::string want = "olt api login: errCode=" + std::string(300, 'e');
  EXPECT_EQ(r.Get("Device.NUSP_OLT.Status")->AsString(), "login_error");
  EXPECT_EQ(r.Get("Device.NUSP_OLT.StatusDetail")->AsString(), want.substr(0, 256));
  EXPECT_FALSE(r.Get("Device.NUSP_OLT.LastCollectTime"));
  // The one login of this run is all the device has seen: after the refusal no status request
  // follows.
  EXPECT_EQ(olt.paths(), std::vector<std::string>{"/login/Auth"});

  // Replaces the refusal, so the same client now gets through login and fails one step later.
  olt.json("/login/Auth", R"({"errCode":"success"})");
  olt.on("/goform/getSysStatus", [](const httplib::Request&) { return answer{500, "down", {}, {}}; });
  Message a;
  CollectOLT(base::Background(), c, nullptr, true, a);
  EXPECT_EQ(a.Get("Device.NUSP_OLT.Status")->AsString(), "api_error");
  EXPECT_EQ(a.Get("Device.NUSP_OLT.StatusDetail")->AsString(), "olt api /goform/getSysStatus: http 500: down");
}

// The OLT of the golden collection.
void goldenOLT(fakeOLT& olt) {
  // Each value tries one rule: spaces around 864, a percentage above 100 that becomes 0, a
  // temperature that is no number and is left out, a port without a name that is skipped, and a
  // port status of "up", which counts as down because only "1" is up.
  olt.json("/goform/getSysStatus", R"({
    "runTime":" 864 ","cpuPercent":"37.9 %","memoryPercent":"101","temp1value":"45.5","temp2value":"N/A",
    "fan1":"Speed:900","port":[
      {"portName":" pon1 ","portStatus":"1","portSpeed":"1000","online":"3","offline":"2"},
      {"portName":""},
      {"portName":"GE2","portStatus":"0"},
      {"portName":"pon2","portStatus":"up","online":"x","offline":"4"}]})");
  // The numeric id is dropped for lack of a string. The id "7" has no port part and an unknown
  // status, so its port is empty and it shows as offline. The id with a line break gets a row but
  // must stay out of commands.
  olt.json("/goform/getOntListBrife", R"({"list":[
    {"onuid":"0/1/2","sn":"SN2","status":" Working "},
    {"onuid":"0/1/10","ponPort":"pon1","status":"INITIAL"},
    {"onuid":5},
    {"id":"7","status":"dying"},
    {"onuid":"0/1/7\r\nreboot","status":"1"}]})");
  // Covers a reading given as a string and one given as a number. The 0 for 0/1/10 counts as no
  // reading, and the 500 for the others must not cost them their rows.
  olt.on("/goform/getOntDetail", [](const httplib::Request& req) {
    auto id = nlohmann::json::parse(req.body).value("onuid", "");
    if (id == "0/1/2") return answer{200, R"({"list":[{"rxpower":"-21.5","txPower":2.5}]})", {}, {}};
    if (id == "0/1/10") return answer{200, R"({"list":[{"rxpower":0}]})", {}, {}};
    return answer{500, "no", {}, {}};
  });
  std::string log = "[";
  // 100 entries, well above the 64 that are written.
  for (int i = 0; i < 100; ++i) {
    log += base::Sprintf(R"(%s{"logTime":" t%d ","logType":"info","logTips":"  link down  "})", i ? "," : "", i);
  }
  olt.json("/goform/getSystemLogList", R"({"list":)" + log + "]}");
  // This list fails in the middle of the run; the provisioned ONUs and the network subtree after
  // it must still appear.
  olt.on("/goform/getLineprofileList", [](const httplib::Request&) { return answer{500, "", {}, {}}; });
  olt.json("/goform/getOntListConfig", R"({"list":[{"onuid":" 0/1/9 ","mode":"sn","info":"X","lineid":"1"}]})");
  olt.json("/goform/getLanIpMask", R"({"ip":"10.0.0.2","mask":""})");
  olt.on("/goform/getSysMisc", [](const httplib::Request&) { return answer{404, "", {}, {}}; });
  // ntpEnable and ntpSync disagree here, and the expected text has NTP enabled.
  olt.json("/goform/getSystemTimeInfo", R"({"ntpServer":"pool","ntpEnable":"0","ntpSync":"1","dnsServer2":"9.9.9.9"})");
  olt.json("/goform/getAclList", R"({"list":[{"id":1}]})");
  // The metric with a leading space is left out of the expected text, while the plain "0" is
  // written.
  olt.json("/goform/getStaticRouteList",
           R"({"list":[{"destination":"0.0.0.0","metric":" 1"},{"destination":"10.0.0.0","metric":"0"}]})");
  olt.json("/goform/getServicePort", R"({})");
  // "True" is expected to count as enabled and "2" as disabled.
  olt.json("/goform/getQvlanList", R"({"list":[{"id":"1","vlanEn":"True"},{"id":"2","vlanEn":"2"}]})");
}

// Compares nearly the whole message as text, so a change in field order, tag or number format
// shows up here as well as a wrong value.
TEST(OLTCollect, GoldenCollection) {
  fakeOLT olt;
  goldenOLT(olt);
  scriptedCLI cli;
  // 0/1/2 already has a serial number from the web list, so SNX must not replace it, while its
  // uptime of 1d2h becomes 93600.
  cli.answers["show ont info online 0/1/1-0/1/64"] =
      "ONU-ID SN UpTime Config Member\r\n0/1/2 SNX 1d2h\r\n0/1/3 SN3 2m3s normal working";
  // 0/1/3 is in both lists: SN3 and "working" stay from the online one, while 45 and "offcfg" come
  // from this one. The "-" of 0/1/4 gives no uptime.
  cli.answers["show ont info offline 0/1/1-0/1/64"] = "0/1/3 SN3b 45 offcfg offmember\r\n0/1/4 SN4 - cfg4 m4";
  cli.answers["show ont info online 0/2/1-0/2/64"] = "";
  // -20.4 must win over the -21.5 of the web detail; no transmit power is given here, so the web's
  // 2.5 stays.
  cli.answers["show ont optical-info 0/1/2"] =
      "RX Optical Power(dBm) : -20.4\nTemperature(C) : 40\nPort status is Linkup";
  // The lower limit comes first, so the two have to be swapped.
  cli.answers["show alarm temperature"] = "Temperature Alarm: -5'C 75'C";
  Client c(olt.url(), "u", "p");
  CLI session(cli.srv.addr(), "u", "p");
  ONURows rows;
  Message m;
  CollectOLT(base::Background(), c, &session, true, m, &rows);
  std::string got = dump(m);
  // LastCollectTime is the clock's; checked apart.
  auto at = got.find("LastCollectTime 3 ");
  ASSERT_NE(at, std::string::npos);
  // The label with its tag is 18 characters long, so this removes the digits of the time and keeps
  // the label and the line feed.
  got.erase(at + 18, got.find('\n', at) - at - 18);
  // Compared up to the first log row; the repetitive log rows are then checked by sample, and the
  // rest again in full.
  EXPECT_EQ(got.substr(0, got.find("Syslog.1.")),
            "Installed 2 true\nPlatform 6 olt\n"
            "SupportedOperations 6 Reboot, FactoryRestore, ONU.Reboot, ONU.Reset, ONU.Enable, ONU.Disable\n"
            "Enable 2 true\nAlarmNumberOfEntries 3 0\nPONPortNumberOfEntries 3 3\nONUNumberOfEntries 3 6\n"
            "Status 6 ok\nStatusDetail 6 \nLastCollectTime 3 \n"
            "CpuPercent 3 37\nMemoryPercent 3 0\nTemperature 5 45.5\nFanSpeed 3 900\nUptime 3 864\n"
            "PONPort.1.Name 6 pon1\nPONPort.1.Type 6 pon\nPONPort.1.Status 6 up\nPONPort.1.Speed 3 1000\n"
            "PONPort.1.OnlineONUs 3 3\nPONPort.1.TotalONUs 3 5\n"
            "PONPort.2.Name 6 GE2\nPONPort.2.Type 6 other\nPONPort.2.Status 6 down\n"
            "PONPort.3.Name 6 pon2\nPONPort.3.Type 6 pon\nPONPort.3.Status 6 down\nPONPort.3.TotalONUs 3 4\n"
            // Byte order: 0/1/10 before 0/1/2; the CR LF id keeps its place and its text.
            "ONU.1.Index 6 0/1/10\nONU.1.PONPort 6 pon1\nONU.1.SerialNumber 6 \nONU.1.Status 6 initial\n"
            "ONU.1.Enable 2 true\n"
            "ONU.2.Index 6 0/1/2\nONU.2.PONPort 6 pon1\nONU.2.SerialNumber 6 SN2\nONU.2.Status 6 online\n"
            "ONU.2.Enable 2 true\nONU.2.UpTime 3 93600\nONU.2.RxPower 5 -20.4\nONU.2.TxPower 5 2.5\n"
            "ONU.2.Temperature 5 40\nONU.2.EthPortUp 2 true\n"
            "ONU.3.Index 6 0/1/3\nONU.3.PONPort 6 pon1\nONU.3.SerialNumber 6 SN3\nONU.3.Status 6 online\n"
            "ONU.3.Enable 2 true\nONU.3.UpTime 3 45\nONU.3.ConfigState 6 offcfg\nONU.3.RunState 6 working\n"
            "ONU.4.Index 6 0/1/4\nONU.4.PONPort 6 pon1\nONU.4.SerialNumber 6 SN4\nONU.4.Status 6 offline\n"
            "ONU.4.Enable 1 false\nONU.4.ConfigState 6 cfg4\nONU.4.RunState 6 m4\n"
            "ONU.5.Index 6 0/1/7\r\nreboot\nONU.5.PONPort 6 pon1\nONU.5.SerialNumber 6 \nONU.5.Status 6 online\n"
            "ONU.5.Enable 2 true\n"
            "ONU.6.Index 6 7\nONU.6.PONPort 6 \nONU.6.SerialNumber 6 \nONU.6.Status 6 offline\nONU.6.Enable 1 false\n"
            "TotalONUs 3 6\nOnlineONUs 3 3\nSyslogNumberOfEntries 3 64\n");
  // Row numbers start at 1 and the entries at t0, so row 64 holds t63. The time keeps its spaces
  // while the message is trimmed.
  EXPECT_NE(got.find("Syslog.64.Time 6  t63 \nSyslog.64.Type 6 info\nSyslog.64.Message 6 link down\n"), std::string::npos);
  EXPECT_EQ(got.find("Syslog.65."), std::string::npos);
  EXPECT_EQ(got.find("LineProfile"), std::string::npos);
  // Takes everything to the end of the text, so an extra field after the alarm limits would also
  // fail.
  EXPECT_EQ(got.substr(got.find("ProvisionedONUNumberOfEntries")),
            "ProvisionedONUNumberOfEntries 3 1\nProvisionedONU.1.OnuID 6  0/1/9 \nProvisionedONU.1.Mode 6 sn\n"
            "ProvisionedONU.1.Info 6 X\nProvisionedONU.1.LineID 6 1\nProvisionedONU.1.Desc 6 \n"
            "Network.Mgmt.IPAddress 6 10.0.0.2\nNetwork.Mgmt.SubnetMask 6 \n"
            "Network.DNS.Server.1.Address 6 9.9.9.9\nNetwork.DNS.ServerNumberOfEntries 3 1\n"
            "Network.NTP.Server 6 pool\nNetwork.NTP.Enabled 2 true\n"
            "Network.Route.1.Destination 6 0.0.0.0\nNetwork.Route.1.Mask 6 \nNetwork.Route.1.Gateway 6 \n"
            "Network.Route.1.Interface 6 \n"
            "Network.Route.2.Destination 6 10.0.0.0\nNetwork.Route.2.Mask 6 \nNetwork.Route.2.Gateway 6 \n"
            "Network.Route.2.Interface 6 \nNetwork.Route.2.Metric 3 0\nNetwork.RouteNumberOfEntries 3 2\n"
            "Network.ServicePortNumberOfEntries 3 0\n"
            "Network.QVLAN.1.ID 6 1\nNetwork.QVLAN.1.Name 6 \nNetwork.QVLAN.1.StartVLAN 6 \n"
            "Network.QVLAN.1.EndVLAN 6 \nNetwork.QVLAN.1.Enabled 2 true\n"
            "Network.QVLAN.2.ID 6 2\nNetwork.QVLAN.2.Name 6 \nNetwork.QVLAN.2.StartVLAN 6 \n"
            "Network.QVLAN.2.EndVLAN 6 \nNetwork.QVLAN.2.Enabled 1 false\nNetwork.QVLANNumberOfEntries 3 2\n"
            "TemperatureAlarmHigh 5 75\nTemperatureAlarmLow 5 -5\n");
  // Only plain ids reach the command line; port 2 has an offline count, port 1 both.
  EXPECT_EQ(cli.sent(), (std::vector<std::string>{
                            "show ont info online 0/1/1-0/1/64", "show ont info offline 0/1/1-0/1/64",
                            "show ont info online 0/2/1-0/2/64", "show ont info offline 0/2/1-0/2/64",
                            "show ont optical-info 0/1/10", "show ont optical-info 0/1/2",
                            "show ont optical-info 0/1/3", "show ont optical-info 0/1/4", "show alarm temperature"}));
  // The ids stand in row order, so the second one belongs to ONU.2. The id that is unfit for
  // commands is still stored.
  EXPECT_EQ(rows.Load(), (std::vector<std::string>{"0/1/10", "0/1/2", "0/1/3", "0/1/4", "0/1/7\r\nreboot", "7"}));
}

TEST(OLTCollect, FortyONUsGetDetailsForTheFirstThirtyTwo) {
  fakeOLT olt;
  goldenOLT(olt);
  // Replaces the golden status with one that has no ports, so the online total has to come from
  // the rows.
  olt.json("/goform/getSysStatus", R"({"port":[]})");
  std::string list = "[";
  for (int i = 1; i <= 40; ++i) list += base::Sprintf(R"(%s{"onuid":"0/1/%d","status":"online"})", i > 1 ? "," : "", i);
  olt.json("/goform/getOntListBrife", R"({"list":)" + list + "]}");
  // Each detail reply carries a receive power, so a row without RxPower is one whose detail was
  // not requested.
  olt.json("/goform/getOntDetail", R"({"list":[{"rxpower":-20,"txpower":"2"}]})");
  Client c(olt.url(), "u", "p");
  Message m;
  CollectOLT(base::Background(), c, nullptr, true, m);
  int details = 0;
  for (const auto& p : olt.paths()) details += p == "/goform/getOntDetail";
  EXPECT_EQ(details, 32);
  std::vector<std::string> without;
  for (int i = 1; i <= 40; ++i) {
    if (!m.Get(base::Sprintf("Device.NUSP_OLT.ONU.%d.RxPower", i))) {
      without.push_back(m.Get(base::Sprintf("Device.NUSP_OLT.ONU.%d.Index", i))->AsString());
    }
  }
  // Ids sort as text: 1, 10 to 19, 2, 20 to 29, 3 and 30 to 38 make the first 32, which leaves
  // these eight in this order.
  EXPECT_EQ(without, (std::vector<std::string>{"0/1/39", "0/1/4", "0/1/40", "0/1/5", "0/1/6", "0/1/7", "0/1/8", "0/1/9"}));
  EXPECT_EQ(m.Get("Device.NUSP_OLT.ONUNumberOfEntries")->AsUint(), 40u);
  EXPECT_EQ(m.Get("Device.NUSP_OLT.TotalONUs")->AsUint(), 40u);
  EXPECT_EQ(m.Get("Device.NUSP_OLT.OnlineONUs")->AsUint(), 40u);  // no port counts: the rows
}

TEST(OLTCollect, ValueReaders) {
  struct up {
    const char* in;
    std::optional<uint64_t> want;
  };
  // An empty second value means no result. "12:30:45" has no unit letters, "5 days" loses its
  // number at the space, and the capital D in "1D" is not a unit.
  for (const auto& c : std::vector<up>{{"2m3s", 123}, {"1d 2h", 93600}, {"2h30", 7200}, {"45", 45}, {"0", 0},
                                       {"12:30:45", {}}, {"5 days", {}}, {"1D", {}}, {"-", {}}, {"", {}}}) {
    EXPECT_EQ(ParseUpTime(c.in), c.want) << c.in;
  }
  EXPECT_EQ(ParsePercent("37.9 %"), 37u);
  EXPECT_EQ(ParsePercent("-1"), 0u);
  // An exponent is accepted, and 100 itself is still within the range.
  EXPECT_EQ(ParsePercent("1e2"), 100u);
  // STOP decides before the number is looked at, and a number without a colon does not count as a
  // speed.
  EXPECT_EQ(ParseFanRPM("STOP:900"), 0u);
  EXPECT_EQ(ParseFanRPM("900"), 0u);
  EXPECT_EQ(ParseFanRPM("a:b: 12 "), 12u);
  struct alarm {
    const char* in;
    std::optional<std::pair<double, double>> want;
  };
  // The last entries try one limit alone, a second limit of 0 that causes no swap, words and
  // brackets to be skipped, and a text without the full label.
  for (const auto& c : std::vector<alarm>{{"Temperature Alarm: 75'C -5'C", std::pair{75.0, -5.0}},
                                          {"Temperature Alarm: -5'C 75'C", std::pair{75.0, -5.0}},
                                          {"Temperature Alarm: 80C", std::pair{80.0, 0.0}},
                                          {"Temperature Alarm: -5 0", std::pair{-5.0, 0.0}},
                                          {"Temperature Alarm: (x) hot 70", std::pair{70.0, 0.0}},
                                          {"Temperature: 70", {}}}) {
    auto t = ParseTempAlarm(c.in);
    // Stops the test when only one side has a value, so want is not read while empty below.
    ASSERT_EQ(bool(t), bool(c.want)) << c.in;
    if (t) {
      EXPECT_EQ(std::pair(t->high, t->low), *c.want) << c.in;
    }
  }
  EXPECT_EQ(ONUPortFromID(" 0/01/5 "), "pon1");
  EXPECT_EQ(ONUPortFromID("0/0/5"), "");
  EXPECT_EQ(ONUPortFromID("7"), "");
  EXPECT_TRUE(IsCLIONUID("0/12/64"));
  // The check takes the exact text: even a trailing space or line break, which other readers would
  // trim, makes the id unfit.
  for (const char* bad : {"0/1", "0/1/1/1", "0//1", "0/1/1 ", "0/1/1\r\n", "a/1/1", ""}) {
    EXPECT_FALSE(IsCLIONUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace rodiravo::nusp::fiberolt
