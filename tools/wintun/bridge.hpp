// The Linux end of the wintun.dll test double: a real TUN device in a
// network namespace, whose packets cross a loopback TCP connection to the
// double inside a wine process (framing.hpp). Under wine the daemon's own
// address and route writes do nothing, so the bridge gives the TUN the
// addresses and routes the test names: traffic of that namespace then
// crosses the Windows daemon's tunnel.
//
// One client at a time: a new connection (a new Wintun session) replaces
// the one before; packets the TUN gives while none is connected are
// dropped and counted. Thread-safe; Stop ends every thread it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::wg::tun {
class LinuxTun;
}

namespace rodiravo::tools::wintun {

struct WintunBridgeOptions {
  // Named network namespaces (ip netns): where the loopback listener is
  // made (the one the wine server runs in, as it makes its programs'
  // sockets) and where the TUN is. Empty: the calling thread's.
  std::string listenNetns;
  std::string tunNetns;
  std::string tunName = "wtb0";
  // Prefixes given to the TUN ("10.77.0.1/24", ip addr add) and routed
  // through it ("10.78.0.0/24", ip route add ... dev), in that order.
  std::vector<std::string> addresses;
  std::vector<std::string> routes;
  int mtu = 1420;
  // The listener's port on 127.0.0.1; 0 takes a free one.
  int port = 0;
};

struct WintunBridgeStats {
  uint64_t toTunPackets = 0, toTunBytes = 0;      // from the double, written to the TUN
  uint64_t fromTunPackets = 0, fromTunBytes = 0;  // read from the TUN, sent to the double
  uint64_t droppedNoClient = 0;                   // read from the TUN while none was connected
  uint64_t tunWriteErrors = 0;                    // packets the TUN refused
  uint64_t connections = 0;                       // clients that sent the preface
  uint64_t badStreams = 0;                        // clients dropped for a bad preface or frame
  bool connected = false;                         // a client is connected now
  std::string adapterName;                        // what the last client named its adapter
};

class WintunBridge {
 public:
  WintunBridge();
  ~WintunBridge();
  WintunBridge(const WintunBridge&) = delete;
  WintunBridge& operator=(const WintunBridge&) = delete;

  // Makes the TUN (up, the MTU, addresses, routes) and the listener, then
  // starts pumping; returns the listener's port. Once per object.
  base::Result<int> Start(const WintunBridgeOptions& options);
  base::Result<int> Start(const std::string& listenNetns, const std::string& tunNetns, const std::string& tunName,
                          const std::vector<std::string>& addresses, const std::vector<std::string>& routes);
  // Closes the client, the listener and the TUN (which removes it) and
  // waits for the threads. Idempotent.
  void Stop();

  int Port() const { return port_; }
  // The value of RODIRAVO_TEST_WINTUN for the double: "127.0.0.1:<port>".
  std::string Endpoint() const;
  // The TUN's name as the kernel gave it.
  const std::string& TunName() const { return tunName_; }
  WintunBridgeStats Stats() const;

 private:
  void pollLoop();
  void tunLoop();
  void dropClient(bool bad);
  // Handles what arrived from the client; false when the stream is bad.
  bool consume();

  std::shared_ptr<wg::tun::LinuxTun> tun_;
  std::string tunName_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  std::thread poller_, tunReader_;

  // The client's descriptor; sends hold sendMu_, and the poll thread takes
  // it before closing the descriptor so no send meets a reused one.
  std::mutex sendMu_;
  std::atomic<int> clientFd_{-1};
  // The client has sent its preface and name: only then does it get packets.
  std::atomic<bool> clientReady_{false};
  // The poll thread's own: the client's bytes not yet handled.
  std::vector<uint8_t> inbox_;
  bool prefaceSeen_ = false, nameSeen_ = false;

  mutable std::mutex statsMu_;
  WintunBridgeStats stats_;
};

}  // namespace rodiravo::tools::wintun
