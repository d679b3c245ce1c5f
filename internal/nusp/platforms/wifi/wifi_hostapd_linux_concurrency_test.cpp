// hostapd's control socket: reply fixtures for the Wi-Fi-only keys, a
// fake control socket for bad walks and replies, and Debian's hostapd
// (wired driver, on a veth in namespaces the test makes) with Debian's
// wpa_supplicant authorising across it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <mutex>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/debian_testing.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/wifi/wifi_hostapd.hpp"
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::HasSubstr;
using testing::tempDir;

// Dereferences without a check, so it is only for literals that surely parse.
hardwareAddr parsedMAC(const char* s) { return *parseHardwareAddr(s); }

// One reply with each key the parser handles, plus capability and supported_rates, which it passes
// over.
TEST(HostapdStationReply, WiFiKeys) {
  auto e = parseHostapdStation(
      "02:00:00:00:00:01\nflags=[AUTH][ASSOC][AUTHORIZED][WMM][HT][VHT]\naid=3\ncapability=0x11\n"
      "inactive_msec=120\nrx_packets=10\ntx_packets=5000000000\nrx_bytes=123456789012\ntx_bytes=77\n"
      "signal=-52\nrx_rate_info=6500 vhtmcs 7 vhtnss 2 80MHz shortGI\ntx_rate_info=1300 mcs 15 40MHz\n"
      "connected_time=42\nsupported_rates=82 84 8b 96\n");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->MAC, parsedMAC("02:00:00:00:00:01"));
  EXPECT_EQ(e->Source, "hostapd");
  EXPECT_TRUE(e->AuthenticationKnown && e->Authenticated);
  EXPECT_EQ(e->OperatingStandard, "ac");
  EXPECT_EQ(e->AssociationID, 3);
  EXPECT_EQ(std::tuple(e->Inactive, e->InactiveKnown), std::tuple(120u, true));
  EXPECT_EQ(std::tuple(e->RxPackets, e->TxPackets), std::tuple(10u, 4294967295u));  // saturates
  EXPECT_EQ(std::tuple(e->RxBytes, e->TxBytes, e->TxBytesKnown), std::tuple(123456789012u, 77u, true));
  EXPECT_EQ(std::tuple(e->Signal, e->SignalKnown), std::tuple(int8_t(-52), true));
  EXPECT_EQ(std::tuple(e->ConnectedTime, e->ConnectedTimeKnown), std::tuple(42u, true));
  // The rate word counts units of 100 kbit/s: 6500 becomes 650000 kbit/s.
  EXPECT_EQ(std::tuple(e->RxRate, e->RxMCS, e->RxNSS), std::tuple(650000u, int8_t(7), uint8_t(2)));
  // The 400 ns guard interval comes from the shortGI word.
  EXPECT_EQ(e->RxRateInfo, (RateInfo{.PHY = "vht", .MCS = 7, .MCSKnown = true, .NSS = 2, .BandwidthMHz = 80,
                                     .GuardIntervalNs = 400}));
  // The tx line names no stream count. HT numbers eight MCS values per stream, so MCS 15 gives 15
  // / 8 + 1 = 2 streams.
  EXPECT_EQ(std::tuple(e->TxRate, e->TxMCS, e->TxNSS), std::tuple(130000u, int8_t(15), uint8_t(2)));
  EXPECT_EQ(e->TxRateInfo.PHY, "ht");
  EXPECT_EQ(e->TxRateInfo.BandwidthMHz, 40);
}

// Each bad line stands between a good address and a good connected_time, so a case proves both
// that its own field stays unset and that parsing goes on after it.
TEST(HostapdStationReply, BadValuesDropOnlyTheirField) {
  struct {
    const char* line;
    std::function<bool(const AssocEntry&)> unset;
  } cases[] = {
      {"signal=0", [](const AssocEntry& e) { return !e.SignalKnown; }},
      {"signal=-200", [](const AssocEntry& e) { return !e.SignalKnown; }},
      {"signal=x", [](const AssocEntry& e) { return !e.SignalKnown; }},
      {"rx_bytes=-1", [](const AssocEntry& e) { return !e.RxBytesKnown; }},
      {"rx_bytes=12 ", [](const AssocEntry& e) { return !e.RxBytesKnown; }},
      {"rx_packets=", [](const AssocEntry& e) { return !e.RxPacketsKnown; }},
      {"aid=70000", [](const AssocEntry& e) { return e.AssociationID == 0; }},
      {"tx_rate_info=", [](const AssocEntry& e) { return !e.TxRateKnown; }},
      {"tx_rate_info=fast", [](const AssocEntry& e) { return !e.TxRateKnown; }},
      {"tx_rate_info=99999999999", [](const AssocEntry& e) { return !e.TxRateKnown; }},
      {"no equals sign", [](const AssocEntry& e) { return !e.AuthenticationKnown; }},
  };
  for (const auto& c : cases) {
    auto e = parseHostapdStation(std::string("02:00:00:00:00:01\n") + c.line + "\nconnected_time=9");
    ASSERT_TRUE(e) << c.line;
    EXPECT_TRUE(c.unset(*e)) << c.line;
    EXPECT_EQ(e->ConnectedTime, 9u) << c.line;  // the last line, cut short of its newline, still counts
  }
  // A rate word without its number and unknown words are skipped.
  auto e = parseHostapdStation("02:00:00:00:00:01\nrx_rate_info=60 he 1 hemcs\n");
  ASSERT_TRUE(e);
  // "he" is no known key, "1" has no number after it and "hemcs" is the last word, so no
  // modulation is set. What remains is 60 x 100 = 6000 kbit/s, reported as legacy at 20 MHz.
  EXPECT_EQ(std::tuple(e->RxRate, e->RxRateInfo.PHY, e->RxRateInfo.BandwidthMHz), std::tuple(6000u, "legacy", 20));
}

// The address has to be on the first line and six bytes long; the cases include five bytes, eight
// bytes and an address that comes only on the second line.
TEST(HostapdStationReply, NoStationAddress) {
  for (const char* r : {"", "\n", "FAIL\n", "02:00:00:00:00\nsignal=-1\n", "signal=-40\n02:00:00:00:00:01\n",
                        "02:00:00:00:00:01:02:03\n"}) {
    auto e = parseHostapdStation(r);
    ASSERT_FALSE(e) << r;
    EXPECT_EQ(e.error().Text(), "hostapd reply lacks the station address");
  }
}

// A control socket that answers each request with reply(request).
class fakeHostapd {
 public:
  // The socket file is called wlan0 because the client joins the control folder and the interface
  // name. It is bound before the thread starts and before the constructor returns, so a test can
  // send at once; ok tells whether the bind worked.
  explicit fakeHostapd(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = dir.file("wlan0");
    std::memcpy(a.sun_path, p.data(), p.size());
    ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread polls fd_ until it is joined, so the descriptor may be closed
  // only after that. The join waits for the current poll, at most 20 ms, and for any reply being
  // made.
  ~fakeHostapd() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Replaces the 2-second default with 20 seconds; a test that expects no reply has to shorten it,
  // or it waits that long.
  hostapdClientOptions options() const { return {.controlDir = dir.path(), .timeout = std::chrono::seconds(20)}; }
  // Returns a copy made under the lock, because the server thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  tempDir dir;
  bool ok = false;

 private:
  void serve() {
    std::string buf(4096, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to stop_ even when no request comes; a blocking
      // wait would hang the destructor.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_un from{};
      socklen_t fl = sizeof(from);
      // from receives the client's bound address, the only way to know where the reply has to go.
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      const std::string req = buf.substr(0, size_t(n));
      {
        std::lock_guard l(mu_);
        // Recorded before the reply is sent, so a client that has its answer will also find its
        // request in requests().
        requests_.push_back(req);
      }
      const std::string r = reply_(req);
      if (r == "<silent>") continue;
      (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  // Runs on the server thread, so whatever a test's lambda captures and changes must be fit for
  // use from two threads.
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Guards requests_ alone.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Each fake server gives the walk a different end: a timeout, a repeated station, the station
// bound and a FAIL reply.
TEST(HostapdControlSocket, WalksStationsAndStops) {
  // Two stations, then hostapd starts over at the first: the walk ends.
  fakeHostapd h([](const std::string& req) -> std::string {
    if (req == "STA-FIRST") return "<3>CTRL-EVENT-NOISE\n";  // never for us, but skipped if it came
    return "";
  });
  ASSERT_TRUE(h.ok);
  // An event alone never answers the request: the event is skipped and the wait runs out.
  auto opts = h.options();
  // This walk is meant to time out, so the limit is cut from 20 seconds to 300 ms.
  opts.timeout = std::chrono::milliseconds(300);
  auto r = readHostapdStations("wlan0", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "hostapd STA-FIRST: no reply");

  fakeHostapd loop([](const std::string& req) -> std::string {
    if (req == "STA-FIRST") return "02:00:00:00:00:01\nsignal=-40\n";
    if (req == "STA-NEXT 02:00:00:00:00:01") return "02:00:00:00:00:02\nflags=[AUTH]\n";
    return "02:00:00:00:00:01\nsignal=-41\n";
  });
  auto l = readHostapdStations("wlan0", loop.options());
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[1].MAC, parsedMAC("02:00:00:00:00:02"));
  EXPECT_FALSE((*l)[1].Authenticated);
  // Two stations take three requests: the third answer, the first station again, is what ends the
  // walk.
  EXPECT_THAT(loop.requests(), ::testing::ElementsAre("STA-FIRST", "STA-NEXT 02:00:00:00:00:01",
                                                      "STA-NEXT 02:00:00:00:00:02"));

  // Always a new station: the walk stops at the fixed bound.
  std::atomic<int> n{0};
  // The counter is atomic because this lambda runs on the server's thread.
  fakeHostapd endless([&](const std::string&) {
    const int i = n++;
    // The counter fills the last two bytes, so the addresses stay distinct past 256: i = 300 gives
    // 01:2c.
    return base::Sprintf("02:00:00:00:%02x:%02x\n", i / 256, i % 256);
  });
  auto e = readHostapdStations("wlan0", endless.options());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), kHostapdMaxStations);

  // FAIL ends the walk with what was read.
  fakeHostapd gone([](const std::string& req) -> std::string {
    // FAIL after a good first station is a normal end, so the one entry is kept and no error is
    // returned.
    return req == "STA-FIRST" ? "02:00:00:00:00:01\n" : "FAIL\n";
  });
  auto g = readHostapdStations("wlan0", gone.options());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 1u);
}

// Each reply answers STA-FIRST, so the walk fails on its first step and the exact error text can
// be compared. The first case is one byte over the bound.
TEST(HostapdControlSocket, BadReplies) {
  struct {
    std::string reply, error;
  } cases[] = {
      {std::string(kHostapdMaxReply + 1, 'a'), "hostapd STA-FIRST: reply larger than 32768 bytes"},
      {"02:00:00:00:00\n", "hostapd reply lacks the station address"},
      {"UNKNOWN COMMAND\n", "hostapd STA-FIRST: unknown command"},
  };
  for (const auto& c : cases) {
    fakeHostapd h([&](const std::string&) { return c.reply; });
    auto r = readHostapdStations("wlan0", h.options());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A reply at the bound is taken.
  fakeHostapd big([](const std::string& req) -> std::string {
    if (req != "STA-FIRST") return "";
    std::string r = "02:00:00:00:00:01\nsignal=-40\n";
    // The filler brings the reply to exactly kHostapdMaxReply bytes: the 3 taken off are the two
    // characters of "x=" and the closing newline. The parser passes over the unknown key x.
    return r + "x=" + std::string(kHostapdMaxReply - r.size() - 3, 'y') + "\n";
  });
  auto b = readHostapdStations("wlan0", big.options());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->size(), 1u);

  // An empty folder has no wlan0 socket, so the error must come from opening the connection and
  // name the full path.
  tempDir none;
  auto m = readHostapdStations("wlan0", {.controlDir = none.path()});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), HasSubstr("hostapd control socket " + none.path() + "/wlan0: "));
}

// Our own socket folders are removed after each walk. They are counted in
// a temporary folder of the test's own, as other programs beside it walk
// too: TMPDIR is set in a fresh process (the death test runs the program
// again), where no other thread reads the environment.
TEST(HostapdControlSocket, LeavesNoClientSocket) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tempDir tmp;
  // Each step exits with its own code, so a failed run tells which one broke: 1 for the
  // environment, 2 for the good walk, 3 for a walk that should have failed, 4 for folders left
  // behind. Both a finished walk and one that fails at connect have to clean up.
  EXPECT_EXIT(
      {
        if (::setenv("TMPDIR", tmp.path().c_str(), 1) != 0) std::_Exit(1);
        {
          fakeHostapd h([](const std::string&) { return std::string(); });
          if (!readHostapdStations("wlan0", h.options())) std::_Exit(2);
          tempDir none;
          if (readHostapdStations("wlan0", {.controlDir = none.path()})) std::_Exit(3);
        }
        int left = 0;
        for (const auto& d : std::filesystem::directory_iterator(tmp.path())) {
          left += base::HasPrefix(d.path().filename().string(), "rodiravo-hostapd-");
        }
        std::_Exit(left == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// argv[0] is the program and the rest its arguments; an empty argv throws from at(0). Error output
// is merged into the standard output so that a failed assertion can print it.
base::Result<base::CommandOutput> run(const std::vector<std::string>& argv) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  o.merge_stderr = true;
  return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
}

using netns = base::testing::OneNetns;

// Stops a daemon that put itself in the background, which the test can reach only through its pid
// file. A missing or unreadable file leaves pid at 0, and the test for more than 1 matters: kill
// with 0 would signal the test's own process group.
struct daemonPid {
  std::string file;
  ~daemonPid() {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 1) ::kill(pid, SIGTERM);
  }
};

// Joins two network namespaces with a veth pair, runs hostapd on one end and wpa_supplicant on the
// other, and reads the real control socket before and after the station is authorised. hostapd_cli
// then serves as an independent check of the result.
TEST(HostapdControlSocket, DebianHostapdWiredDriver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string cache = "/tmp/rodiravo-test-hostapd";
  const std::string hostapd =
      base::testing::UnpackedDebianProgram(cache, "hostapd wpasupplicant libnl-route-3-200", "usr/sbin/hostapd");
  const std::string supplicant = cache + "/root/sbin/wpa_supplicant";
  const std::string cli = cache + "/root/usr/sbin/hostapd_cli";
  if (hostapd.empty() || !std::filesystem::exists(supplicant)) GTEST_SKIP() << "hostapd cannot be had";
  // The programs run from the unpacked folder and not from an installed package, so the loader has
  // to be told where their libraries are.
  const std::string libs = "LD_LIBRARY_PATH=" + cache + "/root/usr/lib/x86_64-linux-gnu";
  netns ap("rdvhapa"), sta("rdvhaps");
  ASSERT_TRUE(ap.ok && sta.ok);
  // Each end is created directly inside its namespace, so neither name appears among the host's
  // own interfaces.
  ASSERT_TRUE(run({"ip", "link", "add", "rha0", "netns", ap.name, "type", "veth", "peer", "name", "rhb0", "netns",
                   sta.name}));
  ASSERT_TRUE(run({"ip", "-n", ap.name, "link", "set", "rha0", "up"}));
  ASSERT_TRUE(run({"ip", "-n", sta.name, "link", "set", "rhb0", "up"}));
  tempDir d;
  const std::string ctl = d.file("ctl");
  // With eap_server=1 hostapd checks the login itself against the users file, so no separate
  // authentication server is needed. The name and password there must match those in wpa.conf.
  d.write("hostapd.conf", "interface=rha0\ndriver=wired\nctrl_interface=" + ctl +
                              "\nieee8021x=1\neap_server=1\neapol_version=2\neap_user_file=" + d.file("users") + "\n");
  d.write("users", "\"user\" MD5 \"secret\"\n");
  d.write("wpa.conf", "ap_scan=0\nnetwork={\n key_mgmt=IEEE8021X\n eap=MD5\n identity=\"user\"\n password=\"secret\"\n"
                      " eapol_flags=0\n}\n");
  // Declared after d so that they are destroyed first: the pid files must still exist when the
  // destructors read them.
  daemonPid hp{d.file("hostapd.pid")}, wp{d.file("wpa.pid")};
  auto h = run({"ip", "netns", "exec", ap.name, "env", libs, hostapd, "-B", "-P", hp.file, d.file("hostapd.conf")});
  ASSERT_TRUE(h && h->exit_code == 0) << (h ? h->stdout_text : h.error().Text());
  const hostapdClientOptions opts{.controlDir = ctl, .timeout = std::chrono::seconds(20)};
  // No station yet: an empty walk.
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(ctl + "/rha0"); }));
  // The test calls this from outside the ap namespace. That works because a Unix socket with a
  // path is found through the file system, not through the network namespace.
  auto empty = readHostapdStations("rha0", opts);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  auto w = run({"ip", "netns", "exec", sta.name, "env", libs, supplicant, "-B", "-D", "wired", "-i", "rhb0", "-c",
                d.file("wpa.conf"), "-P", wp.file});
  ASSERT_TRUE(w && w->exit_code == 0) << (w ? w->stdout_text : w.error().Text());
  std::vector<AssocEntry> got;
  // A station can be listed before its login is done, so the walk is repeated until the single
  // entry is authorised. got is filled only by that last, matching walk.
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto r = readHostapdStations("rha0", opts);
    if (!r || r->size() != 1 || !(*r)[0].Authenticated) return false;
    got = *r;
    return true;
  }));
  // hostapd_cli's own walk names the same station, authorised.
  auto all = run({"ip", "netns", "exec", ap.name, "env", libs, cli, "-p", ctl, "-i", "rha0", "all_sta"});
  ASSERT_TRUE(all);
  const auto lines = base::Split(all->stdout_text, "\n");
  ASSERT_FALSE(lines.empty());
  // The tool prints the station's address on its first line, just as the reply that
  // parseHostapdStation reads begins with it.
  EXPECT_EQ(hardwareAddrString(got[0].MAC), base::TrimSpace(lines[0]));
  EXPECT_THAT(all->stdout_text, HasSubstr("[AUTHORIZED]"));
  EXPECT_EQ(got[0].Source, "hostapd");
  EXPECT_TRUE(got[0].AuthenticationKnown);
}

TEST(WiFiStationReaders, HostapdNamesAreCheckedFirst) {
  // Relies on the test machine having no hostapd socket for wlan0, since the call must fail at the
  // connection for its error to show the path.
  auto r = GetHostapdAssocList(" wlan0 ");
  ASSERT_FALSE(r);
  // The trimmed name reaches the fixed control folder.
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("hostapd control socket /var/run/hostapd/wlan0: "));
  // Names such as "a/b" and ".." would change the path the client builds, so they must be refused
  // by the name check; the error prefix shows that no socket was tried.
  for (const char* bad : {"", "wl an0", "a/b", "..", "x\ty"}) {
    auto e = GetHostapdAssocList(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_THAT(e.error().Text(), ::testing::StartsWith("invalid hostapd interface \"")) << bad;
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
