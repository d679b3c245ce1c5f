/*
 * Checks the ONU's parsers, collectors and firewall rule command against a throwaway host with a
 * temporary root, a bin folder and a runner that answers from a table or fails. Parser tests pass
 * text straight in; collector tests lay out files and program answers first, then run one
 * collection into a Message and read its paths back. Str turns a missing path into "<absent>", so
 * the assertions tell a value that was not reported from one reported as empty. Each test builds
 * its own fixture and shares no host state with the others.
 */
#include <getopt.h>

#include <gtest/gtest.h>

#include "internal/nusp/fiberonu/fixture_test.hpp"

namespace rodiravo::nusp::fiberonu {
namespace {

using testing::HostFixture;
using testing::Str;

const std::string kO = "Device.NUSP_ONU.";
const std::string kN = "Device.NUSP_ONU.Network.";

// iptables' own command line as glibc's getopt_long reads it (iptables'
// short options and long names, plus two of its match options): true when
// the parse reaches the modprobe option.
bool onuGetoptSeesModprobe(const std::vector<std::string>& words) {
  // The second column is getopt's argument rule: 0 takes none, 1 needs one, 2 takes one only when
  // attached. getopt accepts any unambiguous prefix of a long name, so the other names matter too:
  // "--mo" can only be modprobe, while "--m" also fits match. The values 1001 and 1002 lie outside
  // the character range and cannot collide with a short option.
  static const option kLong[] = {
      {"append", 1, nullptr, 'A'},       {"delete", 1, nullptr, 'D'},       {"check", 1, nullptr, 'C'},
      {"insert", 1, nullptr, 'I'},       {"replace", 1, nullptr, 'R'},      {"list", 2, nullptr, 'L'},
      {"list-rules", 2, nullptr, 'S'},   {"flush", 2, nullptr, 'F'},        {"zero", 2, nullptr, 'Z'},
      {"new-chain", 1, nullptr, 'N'},    {"delete-chain", 2, nullptr, 'X'}, {"rename-chain", 1, nullptr, 'E'},
      {"policy", 1, nullptr, 'P'},       {"source", 1, nullptr, 's'},       {"destination", 1, nullptr, 'd'},
      {"src", 1, nullptr, 's'},          {"dst", 1, nullptr, 'd'},          {"protocol", 1, nullptr, 'p'},
      {"in-interface", 1, nullptr, 'i'}, {"jump", 1, nullptr, 'j'},         {"table", 1, nullptr, 't'},
      {"match", 1, nullptr, 'm'},        {"numeric", 0, nullptr, 'n'},      {"out-interface", 1, nullptr, 'o'},
      {"verbose", 0, nullptr, 'v'},      {"wait", 2, nullptr, 'w'},         {"wait-interval", 2, nullptr, 'W'},
      {"exact", 0, nullptr, 'x'},        {"fragment", 0, nullptr, 'f'},     {"version", 0, nullptr, 'V'},
      {"help", 2, nullptr, 'h'},         {"line-numbers", 0, nullptr, '0'}, {"modprobe", 1, nullptr, 'M'},
      {"set-counters", 1, nullptr, 'c'}, {"goto", 1, nullptr, 'g'},         {"ipv4", 0, nullptr, '4'},
      {"ipv6", 0, nullptr, '6'},         {"dport", 1, nullptr, 1001},       {"comment", 1, nullptr, 1002},
      {nullptr, 0, nullptr, 0}};
  // getopt starts reading at the second element, so a program name has to fill the first.
  std::vector<std::string> store = {"iptables"};
  store.insert(store.end(), words.begin(), words.end());
  // These pointers lead into the strings of store, which must not be resized or changed until the
  // scan ends.
  std::vector<char*> argv;
  for (auto& w : store) argv.push_back(w.data());
  argv.push_back(nullptr);
  optind = 0;  // glibc: a full reset
  // Many probed lines are malformed on purpose; this keeps getopt from printing a message for
  // each.
  opterr = 0;
  int c;
  bool seen = false;
  // The leading "-" hands plain words back in place as code 1, so options after them are still
  // seen. The ":" after it makes a missing argument return ':', so a closing "-M" with nothing
  // behind it does not count. In "-nM/tmp/x" the n takes no argument and M follows it; in "-jM"
  // the M is the argument of j.
  while ((c = getopt_long(int(store.size()), argv.data(),
                          "-:A:C:D:R:I:L::S::M:F::Z::N:X::E:P:Vh::o:p:s:d:j:i:fbvw::W::nt:m:xc:g:46", kLong, nullptr)) != -1) {
    // The long name maps to 'M' as well, so one comparison covers both spellings.
    seen = seen || c == 'M';
  }
  // The position is a global of the C library, so it is put back for whatever parses next.
  optind = 0;
  return seen;
}

// Compares the command's refusal with getopt's reading in two ways: fixed rules must agree in both
// directions, while generated word triples must be refused whenever getopt finds the option.
TEST(ONUFirewallRule, EverySpellingOfModprobeIsRefused) {
  HostFixture f;
  f.answers("iptables", "");
  // Only this exact error text counts as a refusal; success and any other error both give false.
  auto refused = [&](const std::string& rule) {
    auto m = std::make_shared<Message>();
    m->SetString(kN + "X.Rule", rule);
    const base::Error err = ONUOperate(f.host, base::Background(), "", "", "", m, kN + "Firewall.AddRule()");
    return err.Text() == "onu: a Rule may not hold --modprobe";
  };
  struct row {
    std::string rule;
    bool modprobe;  // what iptables' parser reads
  };
  // The true rows cover separate, attached, abbreviated and clustered spellings. The false rows
  // hold an M that is not the option, such as "-mM", where it is the match name, and "-jMASQ",
  // where it begins the target.
  const std::vector<row> rows = {
      {"-A INPUT -M /tmp/x -j ACCEPT", true},
      {"-A INPUT -M/tmp/x -j ACCEPT", true},
      {"-A INPUT --modp=/tmp/x -j ACCEPT", true},
      {"-A INPUT --modprobe /tmp/x", true},
      {"-A INPUT --modprobe=/tmp/x", true},
      {"-A INPUT --mo /tmp/x", true},
      {"-A INPUT --mod=/tmp/x", true},
      {"-nM/tmp/x -A INPUT", true},
      {"-A INPUT -vxM /tmp/x", true},
      {"-4M/tmp/x -A INPUT", true},
      {"-A INPUT -p tcp --dport 22 -j ACCEPT", false},
      {"-t nat -A POSTROUTING -o eth0 -j MASQUERADE", false},
      {"-I INPUT 1 ! -s 10.0.0.0/8 -j DROP", false},
      {"-A INPUT -m comment --comment Mx -j ACCEPT", false},
      {"-A INPUT -mM -j ACCEPT", false},
      {"-D FORWARD -jMASQ", false},
  };
  for (const auto& r : rows) {
    // The first check tests the row's own flag against getopt, so a wrong table entry shows up
    // apart from a wrong refusal.
    EXPECT_EQ(onuGetoptSeesModprobe(base::Fields(r.rule)), r.modprobe) << "the table disagrees with getopt: " << r.rule;
    EXPECT_EQ(refused(r.rule), r.modprobe) << r.rule;
  }
  // Every short sequence of tricky words: whatever getopt takes as modprobe is refused.
  const std::vector<std::string> words = {"-M", "-nM", "-Mx", "--mo", "--modp=/x", "--m", "/x", "-n", "-j", "-jM",
                                          "-w", "-wM", "-m", "--match", "--", "-", "!", "--comment", "--dport", "M"};
  int checked = 0;
  // Twenty words in three places give 8000 sequences, repeats included, so a word can also become
  // the argument of the one before it. After "-j" the word "-M" is only a target, but after "-w"
  // it is still an option, since an optional argument must be attached.
  for (const auto& a : words) {
    for (const auto& b : words) {
      for (const auto& c : words) {
        const std::vector<std::string> args = {a, b, c};
        // Checked in one direction only: for a sequence that getopt reads otherwise, the command's
        // answer is left open.
        if (!onuGetoptSeesModprobe(args)) continue;
        ++checked;
        EXPECT_TRUE(refused(a + " " + b + " " + c)) << a << " " << b << " " << c;
      }
    }
  }
  // Without this floor the loops would pass with nothing tested if the helper stopped recognising
  // the option.
  EXPECT_GT(checked, 1000);
}

// A piece splits at its first "=", so "a=b=c" gives a and "b=c". Pieces with an empty key or a
// blank value leave no pair, and a repeated key keeps its last value.
TEST(Sysinfo, PiecesPairsAndRepeats) {
  struct Case {
    std::string text;
    SysinfoMap want;
  } cases[] = {
      {"<GPON_SN=ABCD1234><ModelName= X1 >", {{"GPON_SN", "ABCD1234"}, {"ModelName", "X1"}}},
      // Without brackets the first key takes the rest of the text.
      {"A=1\nB=2", {{"A", "1\nB=2"}}},
      {"<=x><k= ><=><K=1><K=2>", {{"K", "2"}}},
      {"<a=b=c>", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSysinfo(c.text), c.want) << c.text;
}

// Counters in the first text are read in base 16 even without a prefix, so 10 becomes 16. In the
// second kind of file a bare 10 stays 10 and only "0x10" becomes 16.
TEST(PonFiles, ValueLookupAndConversions) {
  Message m;
  applyPonInfo(m,
               "Mode: GPON\nG_ACTIVATION: 0x3\nDBG_RX_GEM_CNT : port 1 : 1f\nDBG_TX_GEM_CNT: 10\n"
               "DBG_RX_CRC_ERR_CNT: 0\nDBG_GEM_HEC_ONE_ERR_CNT: 0\nDBG_GEM_HEC_UC_ERR_CNT: 2\n");
  // The mode is reported in lower case although the file has capitals.
  EXPECT_EQ(Str(m, kO + "Mode"), "gpon");
  EXPECT_EQ(Str(m, kO + "ActivationState"), "O3");
  // The 31 comes from the 1f at the end of the line, not from the port number before it.
  EXPECT_EQ(Str(m, kO + "GemRxCount"), "31");
  EXPECT_EQ(Str(m, kO + "GemTxCount"), "16");
  EXPECT_EQ(Str(m, kO + "RxCrcErrorCount"), "0");
  EXPECT_EQ(Str(m, kO + "GemHecErrorCount"), "2");

  Message n;
  n.SetString(kO + "Mode", "epon");  // the system information's mode stands
  // State 6 is given no name and is left out. The 17-digit counter needs 65 bits and is dropped
  // rather than clamped.
  applyPonInfo(n, "Mode: gpon\nG_ACTIVATION: 6\nDBG_GEM_HEC_ONE_ERR_CNT: 0\nDBG_RX_GEM_CNT: 1ffffffffffffffff\n");
  EXPECT_EQ(Str(n, kO + "Mode"), "epon");
  EXPECT_EQ(Str(n, kO + "ActivationState"), "<absent>");
  EXPECT_EQ(Str(n, kO + "GemHecErrorCount"), "<absent>");
  EXPECT_EQ(Str(n, kO + "GemRxCount"), "<absent>");  // beyond 64 bits

  Message d;
  applyPonData(d, "sysLinkStatus: 1\nsysOnuType: 10\nsysOltType: 255\nrogue_state: 0\n");
  EXPECT_EQ(Str(d, kO + "LinkStatus"), "up");
  EXPECT_EQ(Str(d, kO + "OnuType"), "10");
  // The OLT type is shown as eight hex digits, so decimal 255 reads 000000ff.
  EXPECT_EQ(Str(d, kO + "OltType"), "000000ff");
  EXPECT_EQ(Str(d, kO + "RogueState"), "false");
  // Applied to the same message again, so the new readings must show in place of the earlier ones.
  applyPonData(d, "sysOnuType: 0x10\nsysLinkStatus: 0\n");
  EXPECT_EQ(Str(d, kO + "OnuType"), "16");
  EXPECT_EQ(Str(d, kO + "LinkStatus"), "down");
}

// A number has to stand as a word of its own once brackets are off: "(45.2)" counts, "3.3V" does
// not. Words that are not numbers are skipped, but "Error!" ends the search even with a 5 behind
// it.
TEST(Optical, NumbersLabelsAndErrors) {
  EXPECT_EQ(firstFloat("(45.2)"), 45.2);
  EXPECT_EQ(firstFloat("temp: 3.3V"), std::nullopt);
  EXPECT_EQ(firstFloat("x , 7"), 7);
  EXPECT_EQ(firstFloat("Error! 5"), std::nullopt);
  EXPECT_EQ(parseDDMIValue("TX Power : -2.5 dBm\nRX Power: -20.1", "TX Power"), -2.5);
  EXPECT_EQ(parseDDMIValue("RX Power: -20.1", "RX Power"), -20.1);
  // The status stops at an opening bracket; without one, the next case shows it runs on over the
  // line break.
  EXPECT_EQ(parsePhyStatus("PHY Status: active (0x1)\n"), "active");
  EXPECT_EQ(parsePhyStatus("x\nPHY Status: up\nmore"), "up\nmore");
  EXPECT_EQ(parsePhyStatus("none"), "");
}

// The whole collection over a fixture tree, the CGI page unreachable.
TEST(CollectONU, FixtureTreeWithoutCGI) {
  HostFixture f;
  f.root.put("/proc/xpon/ponInfo", "G_ACTIVATION: 5\n");
  f.root.put("/proc/pon_phy/info", "PHY Status: active (0x1)");
  f.root.put("/proc/pon_phy/Temperature", "(45.2)");
  f.root.put("/proc/pon_phy/LOS", "1");
  f.root.put("/proc/pon_phy/ddmi", "TX Power : 2.5 dBm\nRX Power : Error!\n");
  Message m;
  // The page cannot be reached, yet the files are still read: the status tells of the failed page
  // while the driver and optical values are filled in.
  CollectONU(f.host, base::Background(), "", "", testing::DeadURL(), true, m);
  EXPECT_EQ(Str(m, kO + "Status"), "cgi_error");
  EXPECT_EQ(Str(m, kO + "StatusDetail"), "getSysteminfo.cgi unreachable");
  // The fixture's clock is fixed at this second, which makes the time stamp predictable.
  EXPECT_EQ(Str(m, kO + "LastCollectTime"), "1700000000");
  EXPECT_EQ(Str(m, kO + "ActivationState"), "O5");
  EXPECT_EQ(Str(m, kO + "PhyStatus"), "active");
  EXPECT_EQ(Str(m, kO + "Temperature"), "45.2");
  EXPECT_EQ(Str(m, kO + "Los"), "true");
  EXPECT_EQ(Str(m, kO + "TxPower"), "<absent>");  // "Error!" anywhere in ddmi
  EXPECT_EQ(Str(m, kO + "EqualizationDelay"), "<absent>");  // no PON SDK here
  // With no source for these tables the counts are reported as 0, not left out.
  EXPECT_EQ(Str(m, kN + "WANNumberOfEntries"), "0");
  EXPECT_EQ(Str(m, kN + "Firewall.RuleNumberOfEntries"), "0");
  EXPECT_EQ(Str(m, kN + "StationNumberOfEntries"), "0");
}

TEST(CollectONU, NothingAnswersAndDisabled) {
  HostFixture f;
  Message m;
  // Both failures are joined in the detail, while the status keeps the page's. The message names
  // the fixed path without the test root, and no collect time is set.
  CollectONU(f.host, base::Background(), "", "", testing::DeadURL(), true, m);
  EXPECT_EQ(Str(m, kO + "Status"), "cgi_error");
  EXPECT_EQ(Str(m, kO + "StatusDetail"), "getSysteminfo.cgi unreachable; cannot read /proc/xpon/ponInfo");
  EXPECT_EQ(Str(m, kO + "LastCollectTime"), "<absent>");

  Message d;
  CollectONU(f.host, base::Background(), "", "", "", false, d);
  // The exact count proves that a disabled ONU reports nothing beyond these three fields.
  ASSERT_EQ(d.Fields().size(), 3u);
  EXPECT_EQ(Str(d, kO + "Installed"), "true");
  EXPECT_EQ(Str(d, kO + "Platform"), "onu");
  EXPECT_EQ(Str(d, kO + "Status"), "disabled");
}

TEST(NetworkCollectors, InterfacesRoutesLeasesResolver) {
  HostFixture f;
  // Lines that begin with "Inter" are taken for headings, so Interx0 gets no row and three
  // interfaces remain. The line with three numbers keeps its row but loses its counters, while
  // eth0's eleven are enough to reach the transmit errors.
  f.root.put("/proc/net/dev",
             "Inter-|   Receive\n face |bytes\n    lo: 10 2 0 0 0 0 0 0 10 2 0 0 0 0 0 0\n"
             "  eth0: 1 2 3 4 5 6 7 8 9 10 11\n Interx0: 1\n short: 1 2 3\n");
  // An all-zero hardware address is treated as none and not reported.
  f.root.put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
  f.root.put("/sys/class/net/lo/operstate", "unknown\n");
  f.root.put("/sys/class/net/lo/mtu", "65536\n");
  f.root.put("/sys/class/net/eth0/address", "02:00:00:00:00:01\n");
  f.root.put("/proc/net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
             "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  f.root.put("/proc/net/fib_trie",
             "Main:\n  +-- 0.0.0.0/0 3 0 5\n     |-- 192.168.1.0\n        /24 link UNICAST\n"
             "     |-- 192.168.1.20\n        /32 host LOCAL\n     |-- 127.0.0.1\n        /32 host LOCAL\n");
  // An empty first lease file must not end the search; the leases come from the second one.
  f.root.put("/tmp/dhcp.leases", "");
  // The client ID is optional, so the four-word line still counts as a lease; the two-word line
  // does not.
  f.root.put("/var/lib/misc/dnsmasq.leases",
             "1700 aa:bb:cc:dd:ee:ff 192.168.1.5 host1 01:aa\n1701 aa:bb:cc:dd:ee:00 192.168.1.6 *\nbad line\n");
  // A nameserver line without an address is ignored, and the later domain line replaces the search
  // list.
  f.root.put("/etc/resolv.conf", "nameserver 1.1.1.1\nnameserver\nsearch a b\ndomain c d\n");
  Message m;
  CollectNetwork(f.host, base::Background(), "", "", "", m);
  EXPECT_EQ(Str(m, kN + "InterfaceNumberOfEntries"), "3");
  EXPECT_EQ(Str(m, kN + "Interface.3.Name"), "short");
  EXPECT_EQ(Str(m, kN + "Interface.3.RxBytes"), "<absent>");
  EXPECT_EQ(Str(m, kN + "Interface.1.Name"), "lo");
  EXPECT_EQ(Str(m, kN + "Interface.1.RxBytes"), "10");
  EXPECT_EQ(Str(m, kN + "Interface.1.MACAddress"), "<absent>");
  EXPECT_EQ(Str(m, kN + "Interface.1.MTU"), "65536");
  EXPECT_EQ(Str(m, kN + "Interface.2.Name"), "eth0");
  EXPECT_EQ(Str(m, kN + "Interface.2.TxErrors"), "11");
  EXPECT_EQ(Str(m, kN + "Interface.2.IPv4Address"), "192.168.1.20");
  EXPECT_EQ(Str(m, kN + "Interface.2.MACAddress"), "02:00:00:00:00:01");
  EXPECT_EQ(Str(m, kN + "Route.1.Destination"), "192.168.1.0");
  EXPECT_EQ(Str(m, kN + "Route.1.Gateway"), "0.0.0.0");
  EXPECT_EQ(Str(m, kN + "Route.1.Mask"), "255.255.255.0");
  EXPECT_EQ(Str(m, kN + "Route.1.Flags"), "1");
  EXPECT_EQ(Str(m, kN + "DHCP.LeaseNumberOfEntries"), "2");
  EXPECT_EQ(Str(m, kN + "DHCP.Lease.1.ClientID"), "01:aa");
  EXPECT_EQ(Str(m, kN + "DHCP.Lease.2.ClientID"), "<absent>");
  EXPECT_EQ(Str(m, kN + "DNS.ServerNumberOfEntries"), "1");
  EXPECT_EQ(Str(m, kN + "DNS.SearchDomain"), "c d");
  // Text that is not hex, or needs more than 32 bits as 100000000 does, comes back unchanged.
  EXPECT_EQ(hexToIP("zz"), "zz");
  EXPECT_EQ(hexToIP("100000000"), "100000000");
}

TEST(NetworkCollectors, FirewallTablesAndFallback) {
  HostFixture f;
  f.answers("iptables-save", "");
  // The program file stays in place but its answer is gone, so the lookup succeeds and the run
  // fails, which leads to the iptables listing.
  f.fake.out.erase("iptables-save");  // on the path but failing
  f.answers("iptables", "-P INPUT ACCEPT\n-N mine\n-A INPUT -j mine\n");
  Message m;
  CollectNetwork(f.host, base::Background(), "", "", "", m);
  // Every table query gets the same three lines, and "-N" makes no row. Two rows per query and 6
  // in all mean three tables, with row 3 opening nat.
  EXPECT_EQ(Str(m, kN + "Firewall.RuleNumberOfEntries"), "6");
  EXPECT_EQ(Str(m, kN + "Firewall.Rule.1.Raw"), "-P INPUT ACCEPT");
  EXPECT_EQ(Str(m, kN + "Firewall.Rule.1.Policy"), "ACCEPT");
  EXPECT_EQ(Str(m, kN + "Firewall.Rule.2.Type"), "rule");
  EXPECT_EQ(Str(m, kN + "Firewall.Rule.3.Table"), "nat");

  HostFixture g;
  // In this format each chain line makes a row, so one answer gives three and row 4 belongs to the
  // next table. The answer says filter each time, so nat comes from the table asked for.
  g.answers("iptables-save", "*filter\n:INPUT ACCEPT [0:0]\n:mine - [0:0]\n-A INPUT -j mine\nCOMMIT\n");
  Message n;
  CollectNetwork(g.host, base::Background(), "", "", "", n);
  EXPECT_EQ(Str(n, kN + "Firewall.Rule.2.Policy"), "-");
  EXPECT_EQ(Str(n, kN + "Firewall.Rule.2.Raw"), "<absent>");
  EXPECT_EQ(Str(n, kN + "Firewall.Rule.3.Chain"), "INPUT");
  EXPECT_EQ(Str(n, kN + "Firewall.Rule.4.Table"), "nat");
}

TEST(Wireless, RadiosInterfacesAndStations) {
  HostFixture f;
  // Radios are numbered in text order, which puts phy10 before phy2.
  f.root.mkdir("/sys/class/ieee80211/phy10/device/net/wlan1");
  f.root.mkdir("/sys/class/ieee80211/phy2/device/net");
  f.root.put("/sys/class/ieee80211/phy2/band", " 5GHz\n");
  // The figures keep their trailing dot as the kernel prints it. The wlan1 line is too short for
  // link figures, yet the interface still gets a row.
  f.root.put("/proc/net/wireless",
             "Inter-| sta-|\n face | tus |\n wlan0: 0000 70. -40. -95. 0\n wlan1: 1\n");
  f.root.mkdir("/sys/class/net/wlan0/wireless");
  f.root.mkdir("/sys/class/net/wlan1/wireless");
  f.root.mkdir("/sys/class/net/eth0");
  // Programs are looked up before they are run, so both need a file in the bin folder even though
  // the runner is replaced below.
  f.root.program("iw");
  f.root.program("iwpriv");
  // iw answers on wlan0 only; iwpriv's text on wlan1 has no Station line.
  f.host.runner = [&](const base::Context&, const std::string& p, const std::vector<std::string>& a,
                      const base::CommandOptions&) -> base::Result<base::CommandOutput> {
    base::CommandOutput o;
    // The second argument of iw is the interface; testing the program name first keeps this index
    // away from other commands.
    if (p.ends_with("/iw") && a[1] == "wlan0") {
      o.stdout_text =
          "Station aa:aa:aa:aa:aa:01 (on wlan0)\n\tsignal avg: -50 dBm\n\trx bytes: 0\n\ttx bytes: 99\n"
          "Station aa:aa:aa:aa:aa:02 (on wlan0)\n\tsignal: -40 dBm\n\tsignal avg: -45 dBm\n"
          "\tconnected time: 12 seconds\n\tinactive time: 10 ms\n";
      return o;
    }
    if (p.ends_with("/iwpriv")) {
      o.stdout_text = "wlan1 stainfo: none\n";
      return o;
    }
    return base::Unexpected(base::Error::New("exit status 1"));
  };
  Message m;
  CollectNetwork(f.host, base::Background(), "", "", "", m);
  EXPECT_EQ(Str(m, kN + "RadioNumberOfEntries"), "2");
  EXPECT_EQ(Str(m, kN + "Radio.1.Phy"), "phy10");
  EXPECT_EQ(Str(m, kN + "Radio.1.Interfaces"), "wlan1");
  EXPECT_EQ(Str(m, kN + "Radio.2.Interfaces"), "");
  EXPECT_EQ(Str(m, kN + "Radio.2.Band"), "5GHz");
  EXPECT_EQ(Str(m, kN + "WirelessInterfaceNumberOfEntries"), "2");
  EXPECT_EQ(Str(m, kN + "WirelessInterface.1.SignalLevel"), "-40.");
  EXPECT_EQ(Str(m, kN + "WirelessInterface.2.LinkQuality"), "<absent>");
  EXPECT_EQ(Str(m, kN + "StationNumberOfEntries"), "2");
  // The average signal stands in only when there is no plain one: the second station has both and
  // reports -40, not -45.
  EXPECT_EQ(Str(m, kN + "Station.1.Signal"), "-50 dBm");
  // A byte count of 0 is left out of the report.
  EXPECT_EQ(Str(m, kN + "Station.1.RxBytes"), "<absent>");
  EXPECT_EQ(Str(m, kN + "Station.1.TxBytes"), "99");
  EXPECT_EQ(Str(m, kN + "Station.2.Signal"), "-40 dBm");
  EXPECT_EQ(Str(m, kN + "Station.2.InactiveTime"), "10 ms");
}

TEST(Wireless, StationDumpRepeatsAndLimits) {
  // Lines before the first complete Station line are dropped, and the bare "Station" opens no
  // entry. Within an entry the last repeat wins; a count too large for 64 bits is held at the
  // maximum and a negative one becomes 0.
  auto s = parseStationDump(
      "rx bytes: 5\nStation\nStation 01:02:03:04:05:06\n rx bytes: 1\n rx bytes: 99999999999999999999999\n"
      " tx bytes: -3\n signal: -1\n signal: -2\n");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].mac, "01:02:03:04:05:06");
  EXPECT_EQ(s[0].rxBytes, UINT64_MAX);
  EXPECT_EQ(s[0].txBytes, 0u);
  EXPECT_EQ(s[0].signal, "-2");
  EXPECT_FALSE(splitKV("novalue").ok);
  // The split is at the first colon, so a time keeps its own colons.
  EXPECT_EQ(splitKV(" connected time : 1:02:03 ").value, "1:02:03");
}

TEST(WAN, IfconfigFormsAndWanInfo) {
  // net-tools form, then busybox form with ppp0, with eth0 between.
  const std::string out =
      "nas0_100  Link encap:Ethernet  HWaddr 02:00:00:00:00:01\n"
      "          inet addr:10.1.2.3  Bcast:10.1.2.255  Mask:255.255.255.0\n"
      "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n\n"
      "eth0: flags=4163<UP,BROADCAST>  mtu 1500\n        inet 192.168.1.1  netmask 255.255.255.0\n\n"
      "ppp0: flags=4305<UP,POINTOPOINT,RUNNING>  mtu 1492\n"
      "        inet 255.0.0.1 100.64.0.7  netmask 255.255.255.255  destination 100.64.0.1\n"
      "nasx  Link\nxy\n";
  // Only the nas and ppp blocks become entries; the eth0 block between them must not leak its
  // address into either neighbour.
  auto e = parseIfconfig(out);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "nas0_100");
  // The VLAN comes from the digits after the underscore in the name; ppp0 has none and stays
  // empty.
  EXPECT_EQ(e[0].vlanID, "100");
  EXPECT_EQ(e[0].vlanMode, "TAG");
  EXPECT_EQ(e[0].linkMode, "linkIP");
  EXPECT_EQ(e[0].ipAddress, "10.1.2.3");
  EXPECT_EQ(e[0].status, "up");
  EXPECT_EQ(e[1].name, "ppp0");
  EXPECT_EQ(e[1].linkMode, "linkPPP");
  // The first candidate begins with 255 and is passed over for the next address on the line.
  EXPECT_EQ(e[1].ipAddress, "100.64.0.7");
  EXPECT_EQ(e[1].vlanID, "");
  EXPECT_EQ(e[2].name, "nasx");
  // A block without flags leaves the status empty rather than down.
  EXPECT_EQ(e[2].status, "");
  // Settings are matched to entries by interface name, and the file's 200 replaces the 100 taken
  // from the name. Unknown keys and words without a colon are passed over.
  parseWANProc("# c\nnas0_100 VID:200 Pri:5 mode:route encap:IPoE service:INTERNET other:1 bare\nnas9 vid:1\nppp0\n",
               e);
  EXPECT_EQ(e[0].vlanID, "200");
  EXPECT_EQ(e[0].priority, "5");
  EXPECT_EQ(e[0].wanMode, "route");
  EXPECT_EQ(e[0].encap, "IPoE");
  EXPECT_EQ(e[0].serviceList, "INTERNET");
}

TEST(WAN, RowsAndTheFailedRun) {
  HostFixture f;
  f.answers("ifconfig", "nas0_100 Link\n inet addr:10.0.0.2\nppp1: flags=<UP>\n");
  f.root.put("/proc/tc3162/wan_info", "nas0_100 vid:7\n");
  Message m;
  // A row left by an earlier collection, which the new one has to replace.
  m.SetString(kN + "WAN.1.Name", "old");
  CollectNetwork(f.host, base::Background(), "", "", "", m);
  EXPECT_EQ(Str(m, kN + "WANNumberOfEntries"), "2");
  EXPECT_EQ(Str(m, kN + "WAN.1.Name"), "nas0_100");
  EXPECT_EQ(Str(m, kN + "WAN.1.VLANID"), "7");
  EXPECT_EQ(Str(m, kN + "WAN.2.Active"), "true");
  EXPECT_EQ(Str(m, kN + "WAN.2.Encapsulation"), "");
  size_t names = 0;
  // Str shows one value per path, so only counting the fields proves that the old row is gone and
  // not merely hidden.
  for (const auto& fl : m.Fields()) names += fl.Path == kN + "WAN.1.Name";
  EXPECT_EQ(names, 1u);
}

}  // namespace
}  // namespace rodiravo::nusp::fiberonu
