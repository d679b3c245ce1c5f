/*
 * Builds the bridged network of an overlay test with ip commands and runs programs inside its
 * namespaces. Topology::Create makes the hub and its bridge first, since each member's veth pair
 * is attached to that bridge. Namespaces are made through the made_ fixture, so when a step fails,
 * destroying the half-built Topology removes what exists. Exec waits for a program, Spawn leaves
 * one running, and CaptureHubUDP uses both.
 */
#include "tools/testhub/netns.hpp"

#include <unistd.h>

#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/tshark_testing.hpp"

namespace rodiravo::tools::testhub {

namespace {

using namespace std::chrono_literals;

// argv must not be empty, as at(0) throws. Standard error is merged in because ip and similar
// tools explain their failures there.
base::Result<base::CommandOutput> run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 10s) {
  base::CommandOptions o;
  o.timeout = timeout;
  o.merge_stderr = true;
  return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
}

}  // namespace

std::string OverlayRange::host(int n) const {
  auto p = base::netip::ParsePrefix(network);
  if (!p || !p->Addr().Is4()) return "";
  const auto b = p->Masked().Addr().As4();
  // Each octet is widened before its shift, since 128 or more shifted by 24 would not fit a signed
  // int.
  const uint32_t a = (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]) + static_cast<uint32_t>(n);
  return base::netip::AddrFrom4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                 static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)})
      .String();
}

int OverlayRange::bits() const {
  auto p = base::netip::ParsePrefix(network);
  return p ? p->Bits() : 0;
}

// Reports only the first thing missing, in this order.
std::string MissingPrivileges() {
  if (geteuid() != 0) return "needs root (network namespaces, TUN devices)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (!base::LookPath("ip")) return "no ip program (iproute2)";
  return "";
}

base::Result<std::unique_ptr<Topology>> Topology::Create(int members) {
  // Member roles are single letters, 'a' to 'z', hence 26.
  if (members < 1 || members > 26) return base::Unexpected(base::Errorf("members out of range: %d", members));
  // The constructor is private, out of make_unique's reach. From here on, an early return destroys
  // t and with it the namespaces made so far.
  std::unique_ptr<Topology> t(new Topology());
  auto step = [&](const std::vector<std::string>& argv) -> base::Error {
    auto r = run(argv);
    if (!r) return base::Wrap(r.error(), "build namespaces");
    return {};
  };
  auto addNamespace = [&](const std::string& role) -> base::Result<std::string> {
    auto ns = t->made_.Add(role);
    if (!ns) return base::Unexpected(base::Wrap(ns.error(), "build namespaces"));
    return ns;
  };
  auto hubNs = addNamespace("hub");
  if (!hubNs) return base::Unexpected(hubNs.error());
  t->hub_ = *hubNs;
  const std::string& hub = t->hub_;
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-n", hub, "link", "add", "br0", "type", "bridge"},
           {"ip", "-n", hub, "addr", "add", HubUnderlay() + "/24", "dev", "br0"},
           {"ip", "-n", hub, "link", "set", "br0", "up"},
       }) {
    if (auto e = step(cmd)) return base::Unexpected(e);
  }
  for (int i = 0; i < members; ++i) {
    auto member = addNamespace(std::string(1, static_cast<char>('a' + i)));
    if (!member) return base::Unexpected(member.error());
    t->members_.push_back(*member);
    // Valid until the next push_back, which comes only in the next round.
    const std::string& ns = t->members_.back();
    const std::string hubEnd = std::string("v") + static_cast<char>('a' + i);
    // The pair is made from the hub's side with its far end placed straight in the member's
    // namespace, so every member can call it eth0. The later commands need both ends to exist.
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "-n", hub, "link", "add", hubEnd, "type", "veth", "peer", "name", "eth0", "netns", ns},
             {"ip", "-n", hub, "link", "set", hubEnd, "master", "br0", "up"},
             {"ip", "-n", ns, "addr", "add", MemberUnderlay(i) + "/24", "dev", "eth0"},
             {"ip", "-n", ns, "link", "set", "eth0", "up"},
         }) {
      if (auto e = step(cmd)) return base::Unexpected(e);
    }
  }
  return t;
}

// net and dir are set only on success. If the folder fails, the new network is removed again and
// both stay as they were.
base::Error StartTestNetwork(int members, const std::string& role, std::unique_ptr<Topology>& net, std::string& dir) {
  auto made = Topology::Create(members);
  if (!made) return made.error();
  auto folder = (*made)->TempDir(role);
  if (!folder) return folder.error();
  net = std::move(*made);
  dir = *folder;
  return {};
}

Topology::~Topology() { Remove(); }

// The destructor runs this again after an explicit call. The stored names stay readable, but no
// longer lead to a namespace.
void Topology::Remove() { made_.Remove(); }

base::Result<base::CommandOutput> Topology::Exec(const std::string& ns, const std::vector<std::string>& argv,
                                                 std::chrono::seconds timeout) const {
  // The words are passed on one by one with no shell between, so they need no quoting.
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, timeout);
}

base::Result<ChildProcess> Topology::Spawn(const std::string& ns, const std::vector<std::string>& argv,
                                           const std::string& stderrPath) const {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return ChildProcess::Start(full, stderrPath);
}

base::Result<ChildProcess> Topology::CaptureHubUDP(const std::vector<int>& members, const std::string& pcap,
                                                   const std::string& capLog) const {
  // The setting is not put back afterwards; it goes with the namespaces.
  for (int i : members) {
    if (auto r = Exec(MemberNamespace(i), {"ethtool", "-K", "eth0", "tx-udp-segmentation", "off"}); !r) {
      return base::Unexpected(r.error());
    }
  }
  if (auto r = Exec(HubNamespace(), {"ethtool", "-K", "br0", "tx-udp-segmentation", "off"}); !r) {
    return base::Unexpected(r.error());
  }
  // Headers are enough for the dissector; the capture stays small.
  auto c = Spawn(HubNamespace(), {"tshark", "-n", "-i", "br0", "-s", "96", "-f", "udp", "-w", pcap}, capLog);
  if (!c) return c;
  // Waits for tshark's own message, since packets sent before the capture is open would be lost.
  // 300 rounds of 100 ms make about 30 s; a log that cannot be read yet just means another round.
  for (int i = 0; i < 300; ++i) {
    auto log = base::ReadFile(capLog);
    if (log && log->find(base::testing::kTsharkCaptureStarted) != std::string::npos) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Unexpected(base::Error::New("tshark did not start capturing"));
}

}  // namespace rodiravo::tools::testhub
