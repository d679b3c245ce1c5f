// wintun-bridge: the bridge of the wintun.dll test double as a program, for
// scripts. Prints "ready <port> <tun>" once it listens; each "stats" line on
// standard input gets one line of counters; it stops at "quit" or the end
// of its input, printing the counters once more.
//   wintun-bridge [--listen-netns NS] [--tun-netns NS] [--tun NAME]
//                 [--address PREFIX]... [--route PREFIX]... [--mtu N] [--port N]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/wintun/bridge.hpp"

namespace {

void printStats(const rodiravo::tools::wintun::WintunBridgeStats& s) {
  std::printf("stats to_tun=%llu/%llu from_tun=%llu/%llu dropped=%llu tun_errors=%llu connections=%llu bad=%llu "
              "connected=%d adapter=%s\n",
              static_cast<unsigned long long>(s.toTunPackets), static_cast<unsigned long long>(s.toTunBytes),
              static_cast<unsigned long long>(s.fromTunPackets), static_cast<unsigned long long>(s.fromTunBytes),
              static_cast<unsigned long long>(s.droppedNoClient), static_cast<unsigned long long>(s.tunWriteErrors),
              static_cast<unsigned long long>(s.connections), static_cast<unsigned long long>(s.badStreams),
              s.connected ? 1 : 0, s.adapterName.c_str());
  std::fflush(stdout);
}

// A whole decimal number in [lo, hi], or -1.
long number(const std::string& v, long lo, long hi) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  return !v.empty() && *end == 0 && n >= lo && n <= hi ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  rodiravo::tools::wintun::WintunBridgeOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "wintun-bridge: %s needs a value\n", a.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--listen-netns") o.listenNetns = v;
    else if (a == "--tun-netns") o.tunNetns = v;
    else if (a == "--tun") o.tunName = v;
    else if (a == "--address") o.addresses.push_back(v);
    else if (a == "--route") o.routes.push_back(v);
    else if (a == "--mtu" || a == "--port") {
      const long n = a == "--mtu" ? number(v, 68, 65535) : number(v, 0, 65535);
      if (n < 0) {
        std::fprintf(stderr, "wintun-bridge: bad %s %s\n", a.c_str(), v.c_str());
        return 2;
      }
      (a == "--mtu" ? o.mtu : o.port) = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "wintun-bridge: unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  rodiravo::tools::wintun::WintunBridge bridge;
  auto port = bridge.Start(o);
  if (!port) {
    std::fprintf(stderr, "wintun-bridge: %s\n", port.error().Text().c_str());
    return 1;
  }
  std::printf("ready %d %s\n", *port, bridge.TunName().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line == "stats") printStats(bridge.Stats());
  }
  bridge.Stop();
  printStats(bridge.Stats());
  return 0;
}
