// The test hub's manager member: the agent's tunnel device manager run from
// a configuration file in the calling namespace, driven by the line
// protocol (doc/testhub.md): start, stop, status, peers, configure, state,
// send-tun-control, send-nusp, quit; tun-control and nusp events.
#pragma once

#include <cstdio>
#include <string>

namespace rodiravo::tools::testhub {

struct ManagerNodeOptions {
  std::string configPath;
  // Trusted authorities for the hub link over TLS (empty: the system store).
  std::string fallbackCA;
  // Where the exit probe connects (host:port, comma separated; empty: its defaults).
  std::string exitProbe;
  // The exit offer's NAT backend instead of the host's ("userspace": the
  // in-process forwarder; empty: detected).
  std::string exitBackend;
};

// Serves requests until "quit" or the end of input; returns the exit code.
int ServeManager(const ManagerNodeOptions& options, std::FILE* in, std::FILE* out);

}  // namespace rodiravo::tools::testhub
