// A whole test overlay: the namespaces of Topology, a hub node process in
// the hub namespace and one member node process per member namespace, each
// member configured with the hub as its peer (the overlay network routed
// to it, persistent keepalive on) and the hub with every member. The
// destructor stops the nodes, then removes the namespaces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"

namespace rodiravo::tools::testhub {

struct OverlayOptions {
  int members = 2;
  // Member namespaces after the members' that get no node: for daemons the
  // test runs itself (MemberNamespace(members + i), its addresses likewise).
  int daemons = 0;
  std::string program;     // the testhub executable
  std::string logDir;      // node logs go to <logDir>/<role>.log; empty: a folder under /tmp, removed after
  int logLevel = 1;        // of the nodes' engines
  uint16_t hubPort = 51820;
  OverlayRange overlay;    // addresses inside the tunnel
  int keepalive = 25;      // members' persistent keepalive towards the hub
  // Added to the node command lines (TLS and fallback flags, see main.cpp).
  std::vector<std::string> hubFlags, memberFlags;
  // Runs once the namespaces exist, before any node starts (a capture).
  std::function<base::Error(Topology&)> onTopology;
};

class Overlay {
 public:
  static base::Result<std::unique_ptr<Overlay>> Start(const OverlayOptions& options);
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  Topology& Net() { return *net_; }
  NodeClient& Hub() { return *hub_; }
  NodeClient& Member(int i) { return *members_.at(static_cast<size_t>(i)); }
  const std::string& LogDir() const { return logDir_; }
  // Every node's log, headed by its role, for failure messages.
  std::string Logs() const;

  // Stops the nodes and removes the namespaces; returns how many nodes did
  // not exit cleanly (a fault in an engine as it closed). Idempotent.
  int Stop();

 private:
  Overlay() = default;
  std::unique_ptr<Topology> net_;
  std::unique_ptr<NodeClient> hub_;
  std::vector<std::unique_ptr<NodeClient>> members_;
  std::string logDir_;
  int unclean_ = 0;
};

// Pieces for tests that place their own members on a Topology.
// A hub node in the hub namespace on UDP 51820, its log at logPath.
base::Result<std::unique_ptr<NodeClient>> StartHubNode(const Topology& net, const std::string& program,
                                                       const OverlayRange& overlay, const std::string& logPath);
// Member i's configuration towards that hub: the whole overlay routed to
// it, TUN "rdv0", no port mapping, no auto-update.
config::Config MemberConfig(int i, const wg::device::NoisePrivateKey& key, const wg::device::NoisePublicKey& hub,
                            const OverlayRange& overlay);
// Polls done every 100 ms until it holds or limit passes; its last answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The testhub executable beside a program of this build tree: $RODIRAVO_TESTHUB
// when set, else `fallback`.
std::string TesthubProgram(const std::string& fallback);

}  // namespace rodiravo::tools::testhub
