// The namespaces of an overlay test: one hub namespace holding a bridge and
// one namespace per member, each joined to the bridge by a veth pair. The
// namespaces come from the tests' one fixture (base::testing::NetnsFixture):
// named by our process id and a counter, so parallel runs never meet,
// removed (and with them every link) by the destructor, and swept when a
// run died before cleaning up.
// Nothing in these namespaces has a route to the machine's own network.
//
// Addresses (underlay on the bridge, overlay inside the tunnel):
//   hub      198.18.0.1/24      100.64.0.1/24
//   member i 198.18.0.(2+i)/24  100.64.0.(2+i)/24
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/result.hpp"
#include "tools/testhub/process.hpp"

namespace rodiravo::tools::testhub {

// The overlay addresses of a test network: the hub takes the network's
// first host address, member i the (2+i)th, all with the network's length.
// Local-access tests need a private range (10.200.0.0/16); the default is
// the one Topology names.
struct OverlayRange {
  std::string network = "100.64.0.0/24";
  std::string Hub() const { return host(1); }
  std::string Member(int i) const { return host(2 + i); }
  std::string HubPrefix() const { return Hub() + "/" + std::to_string(bits()); }
  std::string MemberPrefix(int i) const { return Member(i) + "/" + std::to_string(bits()); }

 private:
  std::string host(int n) const;
  int bits() const;
};

// Every namespace this tool makes starts with this.
inline constexpr const char* kNamespacePrefix = base::testing::kTestNamespacePrefix;

// Why overlay tests cannot run here ("needs root", ...), empty when they can.
std::string MissingPrivileges();

using base::testing::RemoveNamespacesOf;
using base::testing::SweepStaleNamespaces;

class Topology;

// A test's network of `members` members and a folder of its own (dir, role
// in its name), both removed with the network.
base::Error StartTestNetwork(int members, const std::string& role, std::unique_ptr<Topology>& net, std::string& dir);

class Topology {
 public:
  // Builds the hub namespace and `members` member namespaces (1 to 26).
  static base::Result<std::unique_ptr<Topology>> Create(int members);
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  const std::string& HubNamespace() const { return hub_; }
  const std::string& MemberNamespace(int i) const { return members_.at(static_cast<size_t>(i)); }
  int Members() const { return static_cast<int>(members_.size()); }

  static std::string HubUnderlay() { return "198.18.0.1"; }
  static std::string MemberUnderlay(int i) { return "198.18.0." + std::to_string(2 + i); }
  // The default overlay range (OverlayRange{}).
  static std::string HubOverlay() { return "100.64.0.1"; }
  static std::string MemberOverlay(int i) { return "100.64.0." + std::to_string(2 + i); }
  static std::string OverlayNetwork() { return "100.64.0.0/24"; }

  // Runs a program inside namespace ns ("ip netns exec"), output captured;
  // a non-zero exit is an error carrying the output.
  base::Result<base::CommandOutput> Exec(const std::string& ns, const std::vector<std::string>& argv,
                                         std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // Starts a long-running program inside namespace ns.
  base::Result<ChildProcess> Spawn(const std::string& ns, const std::vector<std::string>& argv,
                                   const std::string& stderrPath = {}) const;

  // tshark writing the UDP headers on the hub's bridge to pcap (its log in
  // capLog), returned once the capture is open. The members' and the
  // bridge's UDP segmentation is turned off first, so it sees datagrams,
  // not offload runs.
  base::Result<ChildProcess> CaptureHubUDP(const std::vector<int>& members, const std::string& pcap,
                                           const std::string& capLog) const;

  // A namespace beside the network's (loopback up, nothing else), removed
  // with it.
  base::Result<std::string> AddNamespace(const std::string& role) { return made_.Add(role); }
  // A folder removed with the network (and swept if the run dies first).
  base::Result<std::string> TempDir(const std::string& role) { return made_.TempDir(role); }

  // Removes every namespace now (also done by the destructor).
  void Remove();

 private:
  Topology() = default;
  std::string hub_;
  std::vector<std::string> members_;
  base::testing::NetnsFixture made_;
};

}  // namespace rodiravo::tools::testhub
