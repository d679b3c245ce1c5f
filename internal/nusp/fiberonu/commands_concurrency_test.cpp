// The ONU's settings and commands against a loopback stand-in of its web
// pages (a server thread), stand-in programs and fixture trees.
#include <gtest/gtest.h>

#include "internal/nusp/backend.hpp"
#include "internal/nusp/fiberonu/fixture_test.hpp"

namespace rodiravo::nusp::fiberonu {
namespace {

using testing::FakeCGI;
using testing::HostFixture;
using testing::Str;

using testing::inputs;
using testing::kN;
using testing::kO;

// Empty folders make CollectONU use its defaults, which the fixture host maps into its own tree,
// so ponInfo supplies "epon" whenever the page has no usable mode. Each case starts with a new
// Message, as values from an earlier page would otherwise remain.
TEST(CollectONU, SystemInformationPage) {
  FakeCGI cgi;
  HostFixture f;
  f.root.put("/proc/xpon/ponInfo", "Mode: epon\n");
  struct Case {
    int status;
    std::string page;
    std::string serial, mode, status_;
  } cases[] = {
      {200, "<GPON_SN=SN1><PON_MODE= GPON ><Macaddress=02:00:00:00:00:09>", "SN1", "gpon", "ok"},
      {500, "<GPON_SN=SN2><PON_MODE=bogus>", "SN2", "epon", "ok"},  // any status is parsed
      {200, "no pairs here", "<absent>", "epon", "cgi_error"},
      // The pair past 64 KiB is never read.
      {200, "<GPON_SN=SN3>" + std::string(70000, ' ') + "<ModelName=late>", "SN3", "epon", "ok"},
  };
  for (const auto& c : cases) {
    cgi.Answer(c.status, c.page);
    Message m;
    // The added slash checks that fetchSysinfo drops one; otherwise the request path checked below
    // would start with two.
    CollectONU(f.host, base::Background(), "", "", cgi.URL() + "/", true, m);
    EXPECT_EQ(Str(m, kO + "SerialNumber"), c.serial) << c.page.substr(0, 40);
    EXPECT_EQ(Str(m, kO + "Mode"), c.mode);
    EXPECT_EQ(Str(m, kO + "Status"), c.status_);
    // ModelName is absent in each case: the one page that has it places it after 70000 blanks,
    // beyond the 65536-byte cut.
    EXPECT_EQ(Str(m, kO + "ModelName"), "<absent>");
  }
  for (const auto& r : cgi.Requests()) EXPECT_EQ(r.path, "/cgi-bin/getSysteminfo.cgi");
}

TEST(Settings, EnableAndUnservedPaths) {
  HostFixture f;
  std::vector<bool> stored;
  // The store notes each value and returns an empty Error, which means success and tests as false.
  EnableStore store = [&](bool on) {
    stored.push_back(on);
    return base::Error();
  };
  EXPECT_FALSE(SetONUParam(f.host, "", "", "", " Device.NUSP_ONU.Enable ", store, Bool(false)));
  // A text value is not read as a flag: "true" as a String is stored as false, hence two false
  // entries.
  EXPECT_FALSE(SetONUParam(f.host, "", "", "", "Device.NUSP_ONU.Enable", store, String("true")));
  EXPECT_EQ(stored, (std::vector<bool>{false, false}));
  EXPECT_TRUE(base::Is(SetONUParam(f.host, "", "", "", "Device.NUSP_ONU.Enable", nullptr, Bool(true)), ErrPathUnsupported));
  // Each is refused by its path. Radio.0 and Radio.x do not hold a valid number, unlike Radio.3 in
  // ProgramsAndForms, which is well formed but matches no device and gives ErrPathNotFound.
  for (const char* p : {"Device.NUSP_ONU.Mode", "", "Device.NUSP_ONU.Network.DNS.Server.3.Address",
                        "Device.NUSP_ONU.Network.WAN.1.Priority", "Device.NUSP_ONU.Network.Firewall.Enabled",
                        "Device.NUSP_ONU.Network.Radio.0.Enable", "Device.NUSP_ONU.Network.Radio.x.Enable"}) {
    EXPECT_TRUE(base::Is(SetONUParam(f.host, "", "", "", p, store, Bool(true)), ErrPathUnsupported)) << p;
  }
}

TEST(Settings, ResolverEdits) {
  HostFixture f;
  auto set = [&](const char* which, const std::string& v) {
    return SetONUParam(f.host, "", "", "", std::string(kN) + "DNS.Server." + which + ".Address", nullptr, String(v));
  };
  EXPECT_EQ(set("1", "1.1.1.1").Text(), "onu: resolv.conf not found");
  f.root.put("/tmp/resolv.conf", "search x\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n");
  EXPECT_FALSE(set("2", "  9.9.9.9 "));
  EXPECT_EQ(*base::ReadFile(f.root.at("/tmp/resolv.conf")), "search x\nnameserver 8.8.8.8\nnameserver 9.9.9.9\n");
  // One line, no final newline (through a link, the mode kept: in
  // commands_linux_concurrency_test.cpp).
  const std::string real = f.root.at("/tmp/resolv.conf");
  ASSERT_FALSE(base::WriteFile(real, std::string("nameserver 8.8.8.8"), 0644));
  // There is no second server yet, so the line is added after a new line break, and the file still
  // ends without one.
  EXPECT_FALSE(set("2", "2001:db8::1"));
  EXPECT_EQ(*base::ReadFile(real), "nameserver 8.8.8.8\nnameserver 2001:db8::1");
  // Refused, the file untouched.
  EXPECT_EQ(set("1", " ").Text(), "onu: DNS server address is empty");
  // The address is written into a line of its own, so a line break in it would add a second
  // nameserver entry. It must be an IP address as a whole.
  EXPECT_NE(set("1", "1.1.1.1\nnameserver 6.6.6.6").Text().find("is not an IP address"), std::string::npos);
  EXPECT_NE(set("1", "dns.example").Text().find("is not an IP address"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(real), "nameserver 8.8.8.8\nnameserver 2001:db8::1");
}

TEST(Settings, ProgramsAndForms) {
  FakeCGI cgi;
  HostFixture f;
  f.answers("iptables", "");
  f.answers("ifconfig", "");
  // Two header lines come before the interfaces, so Interface.2 is eth0 and Interface.4 is one
  // past the end.
  f.root.put("/proc/net/dev", "Inter-|\n face |\n lo: 0\n eth0: 0\n nas0_1: 0\n");
  // Radio.1 is phy0 with two interfaces, Radio.2 is phy1 with none, and Radio.3 has no folder.
  // Enabling a radio brings up each of its interfaces; the latter two both give ErrPathNotFound.
  f.root.mkdir("/sys/class/ieee80211/phy0/device/net/wlan0");
  f.root.mkdir("/sys/class/ieee80211/phy0/device/net/wlan0-1");
  f.root.mkdir("/sys/class/ieee80211/phy1/device/net");
  auto set = [&](const std::string& rest, const Value& v) {
    return SetONUParam(f.host, "", "", cgi.URL(), kN + rest, nullptr, v);
  };
  // Enabled sets the chain's policy: true gives DROP, false gives ACCEPT.
  EXPECT_FALSE(set("Firewall.filter.INPUT.Enabled", Bool(true)));
  EXPECT_FALSE(set("Firewall.filter.INPUT.Enabled", Bool(false)));
  EXPECT_FALSE(set("Interface.2.Enable", Bool(false)));
  EXPECT_FALSE(set("Radio.1.Enable", Bool(true)));
  EXPECT_EQ(f.fake.lines(), (std::vector<std::string>{"iptables -t filter -P INPUT DROP",
                                                      "iptables -t filter -P INPUT ACCEPT", "ifconfig eth0 down",
                                                      "ifconfig wlan0 up", "ifconfig wlan0-1 up"}));
  EXPECT_TRUE(base::Is(set("Radio.2.Enable", Bool(true)), ErrPathNotFound));
  EXPECT_TRUE(base::Is(set("Radio.3.Enable", Bool(true)), ErrPathNotFound));
  EXPECT_TRUE(base::Is(set("Interface.4.Enable", Bool(true)), ErrPathNotFound));
  // Names that would read as options are refused before anything runs.
  EXPECT_EQ(set("Firewall.filter.-F.Enabled", Bool(true)).Text(), "onu: invalid chain name \"-F\"");
  EXPECT_EQ(set("Firewall.--modprobe=x.INPUT.Enabled", Bool(true)).Text(),
            "onu: unknown iptables table \"--modprobe=x\"");
  // Still the five commands compared above: the refused and unfound paths ran nothing.
  EXPECT_EQ(f.fake.calls.size(), 5u);

  EXPECT_FALSE(set("DHCP.Enable", Bool(true)));
  EXPECT_FALSE(set("DHCP.Enable", String("true")));
  // Setting a VLAN ID also sends VLANMode=TAG, while UNTAG sends no vlan field. The form fields
  // are expected in byte order, upper case before lower case, and a blank in a value becomes '+'.
  EXPECT_FALSE(set("WAN.3.VLANID", String("100")));
  EXPECT_FALSE(set("WAN.1.VLANMode", String("UNTAG")));
  EXPECT_FALSE(set("WAN.1.Mode", String("bridge x")));
  auto r = cgi.Requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].path, "/cgi-bin/net-dhcp.asp");
  EXPECT_EQ(r[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(r[0].body, "dhcps_enable=1");
  EXPECT_EQ(r[1].body, "dhcps_enable=0");
  EXPECT_EQ(r[2].path, "/cgi-bin/net-wanset.asp");
  EXPECT_EQ(r[2].body, "VLANMode=TAG&Wan_Flag=1&vlan=100");
  EXPECT_EQ(r[3].body, "VLANMode=UNTAG&Wan_Flag=1");
  EXPECT_EQ(r[4].body, "Wan_Flag=1&wanMode=bridge+x");
}

TEST(NetworkCommands, ArgumentListsAndRefusals) {
  HostFixture f;
  f.answers("route", "");
  f.answers("iptables", "");
  // iw is present without a prepared answer, while iwpriv has one. KickStation runs both and
  // succeeds, and with no Interface input it finds wlan0 by its wireless folder.
  f.root.program("iw");
  f.answers("iwpriv", "");
  f.root.mkdir("/sys/class/net/wlan0/wireless");
  auto op = [&](const std::string& cmd, MessagePtr m) { return ONUOperate(f.host, base::Background(), "", "", "", m, kN + cmd); };
  EXPECT_FALSE(op("Route.Add()", inputs({{"Destination", "default"}, {"Gateway", "10.0.0.1"}})));
  EXPECT_FALSE(op("Route.Add()",
                  inputs({{"Destination", "10.2.0.0/16"}, {"Interface", "nas0_100"}, {"Metric", "5"}})));
  EXPECT_FALSE(op("Route.Delete()", inputs({{"Destination", "10.2.0.0/16"}})));
  // The rule is split at blanks, with runs of them taken as one, and no shell sees it: ";$x" stays
  // part of the last argument.
  EXPECT_FALSE(op("Firewall.AddRule()", inputs({{"Rule", "-A INPUT  -p tcp --dport 22  -j ACCEPT;$x"}})));
  EXPECT_FALSE(op("Firewall.FlushChain()", nullptr));
  EXPECT_FALSE(op("Firewall.FlushChain()", inputs({{"Table", "nat"}, {"Chain", "POSTROUTING"}})));
  EXPECT_FALSE(op("WLAN.KickStation()", inputs({{"MACAddress", "aa:bb:cc:dd:ee:ff"}})));
  EXPECT_EQ(f.fake.lines(),
            (std::vector<std::string>{"route add default gw 10.0.0.1",
                                      "route add -net 10.2.0.0/16 dev nas0_100 metric 5", "route del -net 10.2.0.0/16",
                                      "iptables -A INPUT -p tcp --dport 22 -j ACCEPT;$x", "iptables -t filter -F",
                                      "iptables -t nat -F POSTROUTING", "iw dev wlan0 station del aa:bb:cc:dd:ee:ff",
                                      "iwpriv wlan0 set DisConnectSta=aa:bb:cc:dd:ee:ff"}));
  // The lines above join arguments with blanks and cannot show where each one ends, so the count
  // is checked: -A, INPUT, -p, tcp, --dport, 22, -j and "ACCEPT;$x" make eight.
  ASSERT_EQ(f.fake.calls[3].args.size(), 8u);
  // Emptied so that the check after the table proves no refused input reached a program.
  f.fake.calls.clear();
  struct Case {
    std::string cmd;
    std::vector<std::pair<std::string, std::string>> in;
    std::string err;
  } bad[] = {
      {"Route.Add()", {}, "onu: Route.Add() requires a Destination"},
      {"Route.Delete()", {}, "onu: Route.Delete() requires a Destination"},
      {"Route.Add()", {{"Destination", "-net"}}, "onu: invalid route destination \"-net\""},
      {"Route.Add()", {{"Destination", "default"}, {"Gateway", "-x"}}, "onu: invalid gateway \"-x\""},
      {"Route.Add()", {{"Destination", "default"}, {"Interface", "-dev"}}, "onu: invalid interface name \"-dev\""},
      {"Route.Add()", {{"Destination", "default"}, {"Metric", "1 2"}}, "onu: invalid metric \"1 2\""},
      {"Firewall.AddRule()", {}, "onu: AddRule() requires a Rule input (iptables args)"},
      {"Firewall.DeleteRule()", {}, "onu: DeleteRule() requires a Rule input (iptables args)"},
      {"Firewall.AddRule()", {{"Rule", "-A INPUT --modprobe=/bin/sh -j ACCEPT"}}, "onu: a Rule may not hold --modprobe"},
      {"Firewall.FlushChain()", {{"Chain", "-Z"}}, "onu: invalid chain name \"-Z\""},
      {"Firewall.FlushChain()", {{"Table", "-w"}}, "onu: unknown iptables table \"-w\""},
      {"WLAN.KickStation()", {}, "onu: KickStation() requires a MACAddress input"},
      {"WLAN.KickStation()", {{"MACAddress", "-h"}}, "onu: invalid MACAddress \"-h\""},
      {"WLAN.KickStation()", {{"MACAddress", "aa:bb:cc:dd:ee:ff"}, {"Interface", "-a"}},
       "onu: invalid interface name \"-a\""},
  };
  for (const auto& c : bad) EXPECT_EQ(op(c.cmd, inputs(c.in)).Text(), c.err) << c.cmd;
  EXPECT_TRUE(f.fake.calls.empty());
  // A blank after the command makes it unknown here, whereas the Reboot path further down is
  // accepted with blanks around it.
  EXPECT_TRUE(base::Is(op("Route.Add() ", nullptr), ErrPathUnsupported));
  EXPECT_TRUE(base::Is(ONUOperate(f.host, base::Background(), "", "", "", nullptr, kO + "Reset()"), ErrPathUnsupported));
}

TEST(NetworkCommands, RestartsAndBackup) {
  HostFixture f;
  auto op = [&](const std::string& cmd, MessagePtr m) { return ONUOperate(f.host, base::Background(), "", "", "", m, kN + cmd); };
  EXPECT_EQ(op("DHCP.Restart()", nullptr).Text(), "onu: no DHCP server found");
  EXPECT_EQ(op("DNS.Restart()", nullptr).Text(), "onu: dnsmasq not found");
  f.root.program("dnsmasq");
  f.root.program("udhcpd");
  f.answers("killall", "");
  // With dnsmasq and udhcpd both present, dnsmasq is the one restarted, so both restarts kill and
  // start the same program.
  EXPECT_FALSE(op("DHCP.Restart()", nullptr));
  EXPECT_FALSE(op("DNS.Restart()", nullptr));
  f.root.program("hostapd");
  f.root.put("/tmp/hostapd.conf", "");
  EXPECT_FALSE(op("WLAN.Restart()", nullptr));
  EXPECT_EQ(f.started, (std::vector<std::string>{"dnsmasq", "dnsmasq", "hostapd -B " + f.root.at("/tmp/hostapd.conf")}));
  EXPECT_EQ(f.fake.lines(), (std::vector<std::string>{"killall dnsmasq", "killall dnsmasq", "killall hostapd",
                                                      "killall wlan"}));

  // Drops the earlier prepared answers. The iptables one below serves all three tables, which is
  // why their sections read alike.
  f.fake.out.clear();
  f.answers("iptables", "-P INPUT ACCEPT\n");
  f.answers("route", "Kernel IP routing table\n");
  f.root.put("/etc/resolv.conf", "nameserver 1.1.1.1\n");
  auto m = std::make_shared<Message>();
  EXPECT_FALSE(op("BackupNetworkConfig()", m));
  EXPECT_EQ(Str(*m, kN + "Config"),
            "# ONU Network Configuration Backup\n# Generated: 2023-11-14T22:13:20Z\n\n"
            "## DNS (/etc/resolv.conf)\nnameserver 1.1.1.1\n\n\n"
            "## Routes\nKernel IP routing table\n\n"
            "## iptables filter\n-P INPUT ACCEPT\n\n## iptables nat\n-P INPUT ACCEPT\n\n"
            "## iptables mangle\n-P INPUT ACCEPT\n\n");
  EXPECT_FALSE(op("BackupNetworkConfig()", nullptr));
}

TEST(Commands, RebootAndFactoryRestoreForms) {
  FakeCGI cgi;
  HostFixture f;
  f.answers("reboot", "");
  auto op = [&](const std::string& url, const std::string& cmd) {
    return ONUOperate(f.host, base::Background(), "", "", url, nullptr, cmd);
  };
  // A 404 still counts as an answer, so the local reboot program must not run.
  cgi.Answer(404, "");
  EXPECT_FALSE(op(cgi.URL() + "/", " Device.NUSP_ONU.Reboot() "));
  EXPECT_FALSE(op(cgi.URL(), kO + "FactoryRestore()"));
  auto r = cgi.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].path, "/cgi-bin/mag-reset.asp");
  EXPECT_EQ(r[0].body, "rebootflag=1&restoreFlag=1");
  EXPECT_EQ(r[1].body, "defaultflag=1&restoreflag2=7");
  EXPECT_TRUE(f.fake.calls.empty());  // answered: no local reboot
  // With no server to answer, Reboot() falls back to the local reboot program. FactoryRestore()
  // has no such fallback and returns the error.
  EXPECT_FALSE(op(testing::DeadURL(), kO + "Reboot()"));
  EXPECT_EQ(f.fake.lines(), (std::vector<std::string>{"reboot"}));
  EXPECT_TRUE(op(testing::DeadURL(), kO + "FactoryRestore()"));
}

TEST(Commands, Upgrade) {
  FakeCGI cgi;
  HostFixture f;
  // The staging folder is shared by the whole process, so the old one is kept and put back at the
  // end.
  const std::string saved = StagingDir();
  SetStagingDir(f.root.at("/staged"));
  // The length is given because a plain literal would stop at the NUL. The bytes also include a
  // line break followed by "--", the start of a multipart delimiter, to show that the image passes
  // unchanged.
  f.root.put("/staged/image.bin", std::string("IMG\0\r\n--x", 9));
  auto up = [&](MessagePtr m) { return ONUOperate(f.host, base::Background(), "", "", cgi.URL(), m, kO + "Upgrade()"); };
  auto name = [](const std::string& n) {
    auto m = std::make_shared<Message>();
    m->SetString("Device.NUSP_ONU.Upgrade().FileName", n);
    return m;
  };
  EXPECT_EQ(up(nullptr).Text(), "onu: Upgrade() requires a FileName input (the staged image file)");
  // Only the last part of the name is used, so this reads image.bin from the staging folder and
  // not from /etc.
  EXPECT_FALSE(up(name("../../etc/image.bin")));
  auto r = cgi.Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, "/cgi-bin/upgrade.asp");
  ASSERT_TRUE(r[0].contentType.starts_with("multipart/form-data; boundary="));
  // 30 is the length of the prefix just checked.
  std::string boundary = r[0].contentType.substr(30);
  EXPECT_FALSE(boundary.empty());
  EXPECT_EQ(r[0].body, "part file image.bin application/octet-stream [" + std::string("IMG\0\r\n--x", 9) + "]");
  // None of these has a usable last part: it is a dot name, empty, or holds a line break.
  for (const char* n : {"..", "dir/.", "x/", "a\nb"})
    EXPECT_NE(up(name(n)).Text().find("names no file"), std::string::npos) << n;
  cgi.Answer(500, "bad image");
  // Unlike the reboot form, an upgrade needs a good status: 500 is an error even though the server
  // replied.
  EXPECT_EQ(up(name("image.bin")).Text(), "onu: upgrade: http 500");
  EXPECT_NE(up(name("nothere.bin")).Text().find("onu: read staged image: "), std::string::npos);
  // A folder is refused at once (a link, a FIFO and a device in
  // commands_linux_concurrency_test.cpp).
  std::filesystem::create_directory(f.root.at("/staged/dir.bin"));
#if defined(_WIN32)
  // Windows refuses to open a folder as a file.
  EXPECT_EQ(up(name("dir.bin")).Text(), "onu: read staged image: open " + f.root.at("/staged/dir.bin") + ": permission denied");
#else
  EXPECT_EQ(up(name("dir.bin")).Text(), "onu: read staged image: " + f.root.at("/staged") + "/dir.bin: not a regular file");
#endif
  SetStagingDir(saved);
}

// One 5 s budget bounds every station command: once an iw run has used it
// up, the fallback and the next interface fail at once.
TEST(Wireless, StationBudgetIsShared) {
  HostFixture f;
  f.root.program("iw");
  f.root.program("iwpriv");
  f.root.mkdir("/sys/class/net/wlan0/wireless");
  f.root.mkdir("/sys/class/net/wlan1/wireless");
  std::vector<std::string> ran;
  f.host.runner = [&](const base::Context& ctx, const std::string& p, const std::vector<std::string>& a,
                      const base::CommandOptions&) -> base::Result<base::CommandOutput> {
    // iw takes "dev" before the interface and iwpriv takes the interface first; the label records
    // the program and interface in either case.
    ran.push_back(std::filesystem::path(p).filename().string() + " " + (a[0] == "dev" ? a[1] : a[0]));
    // Background has no end of its own, so this wait returns only because CollectNetwork derives a
    // context with a deadline. The test therefore takes as long as the budget.
    if (ran.size() == 1) ctx.Done().Wait();  // the first run hangs until the budget ends
    // A station is reported only to a call whose context is still live, so the count of 0 below
    // shows that none was.
    if (ctx.IsDone()) return base::Unexpected(ctx.Err());
    base::CommandOutput o;
    o.stdout_text = "Station aa:aa:aa:aa:aa:01\n";
    return o;
  };
  Message m;
  CollectNetwork(f.host, base::Background(), "", "", "", m);
  EXPECT_EQ(ran, (std::vector<std::string>{"iw wlan0", "iwpriv wlan0", "iw wlan1", "iwpriv wlan1"}));
  EXPECT_EQ(Str(m, kN + "StationNumberOfEntries"), "0");
}

}  // namespace
}  // namespace rodiravo::nusp::fiberonu
