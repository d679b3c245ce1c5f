// The Linux listener against real peers: Debian's lldpd on one end of a
// veth pair between two namespaces of the test's own, crafted MNDP
// announcements, and tshark's dissectors reading the same frames.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/tshark_testing.hpp"
#include "internal/linkdiscovery/decode.hpp"
#include "internal/nusp/platforms/common/link_discovery.hpp"
#include "tools/testhub/process.hpp"

namespace rodiravo::linkdiscovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using tools::testhub::ChildProcess;

base::Result<base::CommandOutput> run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  base::CommandOptions o;
  o.timeout = 60s;
  o.merge_stderr = true;
  if (!env.empty()) {
    auto all = base::Environ();
    all.insert(all.end(), env.begin(), env.end());
    o.env = all;
  }
  const std::string prog = argv.front();
  return base::RunCommand(base::Background(), prog, {argv.begin() + 1, argv.end()}, o);
}

// Joins the calling thread to a named network namespace.
bool enterNetns(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

TimePoint wallNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// Two namespaces joined by veth vA (192.0.2.1) and vB (192.0.2.2).
class VethPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (auto [ns, role] : {std::pair{&a_, "ld-a"}, {&b_, "ld-b"}}) {
      auto made = nets_.Add(role);
      ASSERT_TRUE(made) << made.error().Text();
      *ns = *made;
    }
    auto work = nets_.TempDir("ld");
    ASSERT_TRUE(work) << work.error().Text();
    work_ = *work;
    for (auto cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "vA", "netns", a_, "type", "veth", "peer", "name", "vB", "netns", b_},
             {"ip", "-n", a_, "link", "set", "vA", "up"},
             {"ip", "-n", b_, "link", "set", "vB", "up"},
             {"ip", "-n", a_, "addr", "add", "192.0.2.1/24", "dev", "vA"},
             {"ip", "-n", b_, "addr", "add", "192.0.2.2/24", "dev", "vB"},
         }) {
      auto r = run(cmd);
      ASSERT_TRUE(r) << r.error().Text();
    }
    auto link = run({"ip", "-n", a_, "-o", "link", "show", "vA"});
    ASSERT_TRUE(link);
    const auto at = link->stdout_text.find("link/ether ");
    ASSERT_NE(at, std::string::npos);
    macA_ = link->stdout_text.substr(at + 11, 17);
  }
  void TearDown() override {
    monitor_.reset();
    nets_.Remove();
  }

  // Our listener, running inside namespace B.
  void startMonitor() {
    const std::string ns = b_;
    monitor_ = NewMonitor([ns](const base::Context& ctx, Monitor& m) {
      if (!enterNetns(ns)) return;
      platformListener(ctx, m);
    });
    monitor_->Start();
  }

  // tshark on vB for both protocols, into work_/cap.pcap.
  void startCapture() {
    auto c = ChildProcess::Start({"ip", "netns", "exec", b_, "tshark", "-i", "vB", "-w", work_ + "/cap.pcap", "-f",
                                  "ether proto 0x88cc or udp port 5678"},
                                 work_ + "/tshark.log");
    ASSERT_TRUE(c) << c.error().Text();
    capture_ = std::move(*c);
    ASSERT_TRUE(Eventually([&] {
      return base::ReadFile(work_ + "/tshark.log").value_or("").find(base::testing::kTsharkCaptureStarted) !=
             std::string::npos;
    }, 60000ms)) << base::ReadFile(work_ + "/tshark.log").value_or("");
  }
  void stopCapture() {
    capture_.Signal(SIGINT);
    capture_.Stop(10000ms);
  }
  // tshark's fields of every captured frame of a protocol, one line each.
  // While the capture still runs, a read can meet a frame half written: quiet
  // then leaves the failure to the caller's retry.
  std::vector<std::string> dissect(const std::string& filter, const std::vector<std::string>& fields,
                                   bool quiet = false) {
    std::vector<std::string> argv = {"tshark", "-r", work_ + "/cap.pcap", "-d", "udp.port==5678,mndp", "-Y", filter,
                                     "-T", "fields", "-E", "separator=|"};
    for (const auto& f : fields) {
      argv.push_back("-e");
      argv.push_back(f);
    }
    auto r = run(argv);
    if (!quiet) {
      EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    }
    std::vector<std::string> lines;
    if (!r) return lines;
    for (auto& l : base::Split(r->stdout_text, "\n")) {
      if (!l.empty() && l.find('|') != std::string::npos) lines.push_back(l);
    }
    return lines;
  }
  // Whether the capture file, read while tshark still writes it, holds a
  // frame matching filter. dumpcap hands frames over and writes them in
  // batches, so a capture stopped soon after the last frame can miss it.
  // Only tshark's standard output counts: as root it always warns on
  // stderr, and a half-written frame is reported there too.
  bool captured(const std::string& filter) {
    base::CommandOptions o;
    o.timeout = 60s;
    auto r = base::RunCommand(base::Background(), "tshark",
                              {"-r", work_ + "/cap.pcap", "-d", "udp.port==5678,mndp", "-Y", filter, "-T", "fields",
                               "-e", "frame.number"},
                              o);
    return r && !base::TrimSpace(r->stdout_text).empty();
  }
  // The raw frames of the capture (pcap or pcapng converted by tshark).
  std::vector<base::Bytes> frames(const std::string& filter) {
    const std::string out = work_ + "/" + "filtered.pcap";
    auto r = run({"tshark", "-r", work_ + "/cap.pcap", "-Y", filter, "-F", "pcap", "-w", out});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    std::vector<base::Bytes> list;
    auto data = base::ReadFile(out);
    if (!data || data->size() < 24) return list;
    const auto* p = reinterpret_cast<const uint8_t*>(data->data());
    size_t off = 24;
    while (off + 16 <= data->size()) {
      uint32_t caplen;
      std::memcpy(&caplen, p + off + 8, 4);
      off += 16;
      if (off + caplen > data->size()) break;
      list.emplace_back(p + off, p + off + caplen);
      off += caplen;
    }
    return list;
  }
  std::optional<LLDPNeighbor> heard() {
    auto s = monitor_->Snapshot(wallNow());
    for (const auto& n : s.lldp) {
      if (n.LocalInterface == "vB") return n;
    }
    return std::nullopt;
  }

  std::string a_, b_, work_, macA_;
  base::testing::NetnsFixture nets_;
  std::unique_ptr<Monitor> monitor_;
  ChildProcess capture_;
};

// The unpacked tree holding lldpd; empty when it cannot be had.
std::string lldpdRoot() {
  const char* cache = "/tmp/rodiravo-test-lldpd";
  return base::testing::UnpackedDebianProgram(cache, "lldpd", "usr/sbin/lldpd").empty() ? "" : std::string(cache) + "/root";
}

TEST_F(VethPair, HearsLLDPD) {
  const std::string root = lldpdRoot();
  if (root.empty()) {
    if (base::Getenv("CI") == "true") FAIL() << "lldpd could not be fetched";
    GTEST_SKIP() << "lldpd cannot be fetched";
  }
  const std::vector<std::string> libs = {"LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu"};
  // Its _lldpd user, in copies of passwd and group seen only in a private
  // mount namespace, with /run a tmpfs of its own.
  std::string passwd = base::ReadFile("/etc/passwd").value_or(""), group = base::ReadFile("/etc/group").value_or("");
  passwd += "_lldpd:x:64242:64242::/run/lldpd:/usr/sbin/nologin\n";
  group += "_lldpd:x:64242:\n";
  ASSERT_FALSE(base::WriteFile(work_ + "/passwd", std::string_view(passwd), 0644));
  ASSERT_FALSE(base::WriteFile(work_ + "/group", std::string_view(group), 0644));
  const std::string sock = work_ + "/lldpd.socket";
  const std::string script = "mount -t tmpfs tmpfs /run && mount --bind " + work_ + "/passwd /etc/passwd && mount --bind " +
                             work_ + "/group /etc/group && mkdir -p /run/lldpd && exec " + root +
                             "/usr/sbin/lldpd -d -u " + sock + " -I vA -m 192.0.2.1 -M 4";
  startCapture();
  startMonitor();
  auto d = ChildProcess::Start({"env", libs[0], "ip", "netns", "exec", a_, "unshare", "-m", "--propagation", "private",
                                "/bin/sh", "-c", script},
                               work_ + "/lldpd.log");
  ASSERT_TRUE(d) << d.error().Text();
  auto lldpcli = [&](const std::string& words) {
    std::vector<std::string> argv = {root + "/usr/sbin/lldpcli", "-u", sock};
    for (auto& w : base::Split(words, " ")) argv.push_back(w);
    return run(argv, libs);
  };
  // The socket's file is there from its bind, before lldpd listens: a
  // connect then is refused, so the first command is tried until it goes.
  base::Result<base::CommandOutput> first = base::Unexpected(base::Error::New("not tried"));
  ASSERT_TRUE(Eventually([&] { return (first = lldpcli("configure lldp tx-interval 2")).has_value(); }, 60000ms))
      << first.error().Text() << "\n" << base::ReadFile(work_ + "/lldpd.log").value_or("");
  for (const char* c : {"configure lldp tx-hold 3", "resume"}) {
    auto r = lldpcli(c);
    ASSERT_TRUE(r) << c << ": " << r.error().Text();
  }
  ASSERT_TRUE(Eventually([&] { return heard().has_value(); }, 60000ms)) << base::ReadFile(work_ + "/lldpd.log").value_or("");
  auto n = *heard();
  EXPECT_EQ(macText(n.SourceMAC), macA_);
  EXPECT_EQ(n.ChassisIDSubtype, 4);
  EXPECT_EQ(n.ChassisID, macA_);
  EXPECT_EQ(n.PortIDSubtype, 3);
  EXPECT_EQ(n.PortID, macA_);
  EXPECT_EQ(n.PortDescription, "vA");
  EXPECT_EQ(n.TTL, 6s);
  ASSERT_EQ(n.ManagementAddresses.size(), 1u);
  EXPECT_EQ(ipText(n.ManagementAddresses[0]), "192.0.2.1");
  bool dot3 = false, med = false;
  for (const auto& o : n.Organizations) {
    dot3 |= o.OUI == "00120f" && !o.LLDPMED;
    med |= o.OUI == "0012bb" && o.LLDPMED;
  }
  EXPECT_TRUE(dot3);
  EXPECT_TRUE(med);
  EXPECT_TRUE(monitor_->Snapshot(wallNow()).lldpReady);
  // What the monitor heard must be in the capture too, for the comparison
  // below; lldpd sends again every 2s.
  ASSERT_TRUE(Eventually([&] { return captured("lldp.time_to_live == 6"); }, 60000ms))
      << base::ReadFile(work_ + "/tshark.log").value_or("");
  EXPECT_FALSE(captured("lldp.time_to_live == 7")) << "no frame carries that TTL";

  // Silent: still listed just before its TTL runs out, gone at it.
  d->Signal(SIGSTOP);
  std::this_thread::sleep_for(500ms);  // a frame on its way lands first
  n = *heard();
  EXPECT_EQ(monitor_->Snapshot(n.LastUpdate + n.TTL - 1ms).lldp.size(), 1u);
  EXPECT_TRUE(monitor_->Snapshot(n.LastUpdate + n.TTL).lldp.empty());
  d->Signal(SIGCONT);
  ASSERT_TRUE(Eventually([&] { return heard().has_value(); }, 60000ms));

  // A long TTL, then the TTL-0 frame lldpd sends when it stops removes the
  // neighbour well before that TTL could run out.
  ASSERT_TRUE(lldpcli("configure lldp tx-hold 60"));
  ASSERT_TRUE(Eventually([&] {
    auto h = heard();
    return h && h->TTL == 120s;
  }, 60000ms));
  ASSERT_TRUE(Eventually([&] { return captured("lldp.time_to_live == 120"); }, 60000ms))
      << base::ReadFile(work_ + "/tshark.log").value_or("");
  const auto stopped = std::chrono::steady_clock::now();
  d->Signal(SIGTERM);
  d->Stop(10000ms);
  ASSERT_TRUE(Eventually([&] { return !heard().has_value(); }, 60000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 120s);

  // The same frames through tshark's dissector and ours.
  ASSERT_TRUE(Eventually([&] { return captured("lldp.time_to_live == 0"); }, 60000ms));
  stopCapture();
  auto lines = dissect("lldp", {"lldp.chassis.id.mac", "lldp.port.id.mac", "lldp.time_to_live", "lldp.port.desc",
                                "lldp.mgn.addr.ip4", "lldp.orgtlv.oui"});
  auto raw = frames("lldp");
  ASSERT_FALSE(raw.empty());
  ASSERT_EQ(lines.size(), raw.size());
  std::set<std::string> ttls;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto ours = DecodeLLDPFrame(raw[i]);
    ASSERT_TRUE(ours) << ours.error().Text();
    auto f = base::Split(lines[i], "|");
    ASSERT_EQ(f.size(), 6u) << lines[i];
    EXPECT_EQ(ours->ChassisID, f[0]);
    EXPECT_EQ(ours->PortID, f[1]);
    EXPECT_EQ(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ours->TTL).count()), f[2]);
    EXPECT_EQ(ours->PortDescription, f[3]);
    if (!ours->ManagementAddresses.empty()) {
      EXPECT_EQ(ipText(ours->ManagementAddresses[0]), f[4]);
    }
    std::string ouis;
    for (const auto& o : ours->Organizations) {
      if (!ouis.empty()) ouis += ",";
      ouis += std::to_string(std::stoul(o.OUI, nullptr, 16));
    }
    EXPECT_EQ(ouis, f[5]);
    ttls.insert(f[2]);
  }
  EXPECT_TRUE(ttls.count("6") && ttls.count("120") && ttls.count("0")) << base::Join(lines, "\n");
}

base::Bytes mndpTLV(int type, std::string_view v) {
  base::Bytes out{0, static_cast<uint8_t>(type), 0, static_cast<uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

TEST_F(VethPair, MNDPAnnouncementsMergeIntoHosts) {
  startCapture();
  startMonitor();
  base::Bytes pkt = {0, 0, 0, 1};
  for (auto t : {mndpTLV(1, std::string("\x02\x00\x5e\x10\x20\x30", 6)), mndpTLV(5, "gw-office"), mndpTLV(7, "7.12"),
                 mndpTLV(8, "MikroTik"), mndpTLV(12, "RB750Gr3"), mndpTLV(16, "ether2"),
                 mndpTLV(17, std::string("\xc0\x00\x02\x01", 4))}) {
    pkt.insert(pkt.end(), t.begin(), t.end());
  }
  // Sent from namespace A as a router does: broadcast on its port.
  auto send = [&] {
    std::jthread t([&] {
      ASSERT_TRUE(enterNetns(a_));
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "vA", 3);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kMNDPPort);
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      EXPECT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(pkt.size()));
      ::close(fd);
    });
  };
  MNDPNeighbor got;
  ASSERT_TRUE(Eventually([&] {
    send();
    std::this_thread::sleep_for(100ms);
    auto s = monitor_->Snapshot(wallNow());
    if (s.mndp.empty() || !s.mndpReady) return false;
    got = s.mndp[0];
    return true;
  }, 60000ms));
  EXPECT_EQ(got.LocalInterface, "vB");
  EXPECT_EQ(macText(got.MAC), "02:00:5e:10:20:30");
  EXPECT_EQ(ipText(got.SourceAddress), "192.0.2.1");
  EXPECT_EQ(got.Identity, "gw-office");
  EXPECT_EQ(got.RemoteInterface, "ether2");

  // Announcing on until tshark reads one back from the running capture (a
  // read after stopping it once found none on a loaded machine).
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] {
    send();
    std::this_thread::sleep_for(200ms);
    lines = dissect("mndp", {"mndp.mac", "mndp.identity", "mndp.version", "mndp.platform", "mndp.board",
                             "mndp.interfacename", "mndp.ipv4address"},
                    true);
    return !lines.empty();
  }, 60000ms));
  stopCapture();
  EXPECT_EQ(lines[0], "02:00:5e:10:20:30|gw-office|7.12|MikroTik|RB750Gr3|ether2|192.0.2.1");

  struct host {
    base::Bytes mac;
    std::string hostname, interfaceName;
    bool active = false;
    std::vector<std::string> ips;
  };
  std::map<std::string, host> hosts;
  hosts["02:00:5e:10:20:30"].hostname = "from-dhcp";
  auto s = monitor_->Snapshot(wallNow());
  nusp::platforms::mergeMNDPHosts(hosts, s.lldp, s.mndp, s.lldpReady, s.mndpReady, [](host& h, const std::string& ip) {
    if (std::find(h.ips.begin(), h.ips.end(), ip) == h.ips.end()) h.ips.push_back(ip);
  });
  ASSERT_EQ(hosts.size(), 1u);
  const auto& h = hosts.begin()->second;
  EXPECT_EQ(h.hostname, "from-dhcp");
  EXPECT_EQ(h.interfaceName, "vB");
  EXPECT_TRUE(h.active);
  EXPECT_EQ(h.ips, (std::vector<std::string>{"192.0.2.1"}));
}

// B listens on 192.0.2.2/24; R routes between that link and C's
// 198.51.100.0/24. Only the broadcast from the link is a neighbour: not
// the unicast C sends through R, nor a unicast from R itself.
TEST(MNDPLink, OnlyAnnouncementsFromTheLinkToEveryone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::testing::NetnsFixture nets;
  std::string b, r, c;
  for (auto [ns, role] : {std::pair{&b, "i65-b"}, {&r, "i65-r"}, {&c, "i65-c"}}) {
    auto made = nets.Add(role);
    ASSERT_TRUE(made) << made.error().Text();
    *ns = *made;
  }
  for (auto cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "i65b", "netns", b, "type", "veth", "peer", "name", "i65rb", "netns", r},
           {"ip", "link", "add", "i65c", "netns", c, "type", "veth", "peer", "name", "i65rc", "netns", r},
           {"ip", "-n", b, "addr", "add", "192.0.2.2/24", "dev", "i65b"},
           {"ip", "-n", r, "addr", "add", "192.0.2.254/24", "dev", "i65rb"},
           {"ip", "-n", r, "addr", "add", "198.51.100.1/24", "dev", "i65rc"},
           {"ip", "-n", c, "addr", "add", "198.51.100.2/24", "dev", "i65c"},
           {"ip", "-n", b, "link", "set", "i65b", "up"},
           {"ip", "-n", r, "link", "set", "i65rb", "up"},
           {"ip", "-n", r, "link", "set", "i65rc", "up"},
           {"ip", "-n", c, "link", "set", "i65c", "up"},
           {"ip", "-n", b, "route", "add", "default", "via", "192.0.2.254"},
           {"ip", "-n", c, "route", "add", "default", "via", "198.51.100.1"},
           {"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
       }) {
    auto res = run(cmd);
    ASSERT_TRUE(res) << res.error().Text();
  }
  auto monitor = NewMonitor([b](const base::Context& ctx, Monitor& m) {
    if (!enterNetns(b)) return;
    platformListener(ctx, m);
  });
  monitor->Start();
  // An announcement naming identity, sent from namespace ns to to.
  auto send = [&](const std::string& ns, const char* dev, const char* to, const std::string& identity, uint8_t macEnd) {
    base::Bytes pkt = {0, 0, 0, 1};
    for (auto t : {mndpTLV(1, std::string("\x02\x00\x5e\x65\x00", 5) + char(macEnd)), mndpTLV(5, identity)}) {
      pkt.insert(pkt.end(), t.begin(), t.end());
    }
    std::jthread t([&] {
      ASSERT_TRUE(enterNetns(ns));
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, static_cast<socklen_t>(std::strlen(dev)));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kMNDPPort);
      ::inet_pton(AF_INET, to, &sa.sin_addr);
      EXPECT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                static_cast<ssize_t>(pkt.size()));
      ::close(fd);
    });
  };
  auto identities = [&] {
    std::set<std::string> out;
    for (const auto& n : monitor->Snapshot(wallNow()).mndp) out.insert(n.Identity);
    return out;
  };
  // The two that must be dropped go first: one queue, read in order.
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 3; i++) {
      send(c, "i65c", "192.0.2.2", "two-hops", 1);
      send(r, "i65rb", "192.0.2.2", "link-unicast", 2);
    }
    send(r, "i65rb", "255.255.255.255", "link-broadcast", 3);
    send(r, "i65rb", "192.0.2.255", "link-directed", 4);
    std::this_thread::sleep_for(100ms);
    return identities().size() >= 2;
  }, 60000ms));
  EXPECT_EQ(identities(), (std::set<std::string>{"link-broadcast", "link-directed"}));
  monitor.reset();
}

}  // namespace
}  // namespace rodiravo::linkdiscovery
