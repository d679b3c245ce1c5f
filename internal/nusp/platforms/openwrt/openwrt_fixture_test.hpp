// A router backend over a fixture tree: every path in a temporary folder,
// the bus answered from a table, programs recorded and init scripts
// looked up under the tree.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"

namespace rodiravo::nusp::platforms::testing {

struct openWrtFixture {
  tempDir dir;
  recordingRunner runner;
  // "object.method" -> reply; other calls fail.
  std::map<std::string, std::string> bus;
  base::FakeClock clock{base::Clock::WallTime(std::chrono::seconds(1700000000))};
  // The Wi-Fi reloads of its backends. A pending one sleeps on the clock
  // above on the process's task group, which joins it at exit: it runs
  // here, before the clock goes, or the program would never end.
  std::vector<std::shared_ptr<wifiReloadCoalescer>> reloaders;
  ~openWrtFixture() {
    EXPECT_TRUE(base::testing::Eventually([&] {
      clock.Advance(std::chrono::seconds(1));
      for (const auto& r : reloaders) {
        if (r->busy()) return false;
      }
      return true;
    })) << "a Wi-Fi reload still pending";
  }

  OpenWrtBackendOptions options() {
    OpenWrtBackendOptions o;
    o.UCIConfigDir = dir.file("config");
    o.StatePath = dir.file("state/usp-openwrt.json");
    o.HostnamePath = dir.file("proc/hostname");
    o.EtcHostnamePath = dir.file("etc/hostname");
    o.TZPath = dir.file("etc/TZ");
    o.ZoneInfoDir = dir.file("zoneinfo");
    o.UptimePath = dir.file("proc/uptime");
    o.MemInfoPath = dir.file("proc/meminfo");
    o.IPv6DisablePath = dir.file("proc/disable_ipv6");
    o.TCPImplementationPath = dir.file("proc/tcp_congestion_control");
    o.OpenWrtReleasePath = dir.file("etc/openwrt_release");
    o.OSReleasePath = dir.file("etc/os-release");
    o.SerialNumberPath = dir.file("proc/serial-number");
    o.NetClassDir = dir.file("net");
    o.DHCPLeasesPath = dir.file("tmp/dhcp.leases");
    o.ARPPath = dir.file("proc/arp");
    o.EasyMeshTopologyPath = dir.file("etc/topo.json");
    o.CommandRunner = runner.runner();
    o.Now = &clock;
    // Nothing may reach this machine's bus or its HTTP port.
    o.UbusCaller = [this](const std::string& object, const std::string& method,
                          std::chrono::nanoseconds) -> base::Result<std::vector<uint8_t>> {
      auto it = bus.find(object + "." + method);
      if (it == bus.end()) return base::Unexpected(base::Error::New("ubus call " + object + " " + method + ": not found"));
      return std::vector<uint8_t>(it->second.begin(), it->second.end());
    };
    return o;
  }

  // The backend with its init scripts under the tree.
  std::shared_ptr<OpenWrtBackend> backend() {
    auto b = NewOpenWrtBackend(options());
    if (b->wifiReload) reloaders.push_back(b->wifiReload);
    b->uci->scriptRoot = dir.file("root");
    // Nor its neighbour table or interfaces: no LAN host of this machine.
    b->routeNeighbors = [] { return base::Result<std::vector<linuxNeighborObservation>>(); };
    b->interfacePaths = [] { return std::map<std::string, std::string>(); };
    for (const char* s : {"network", "system", "sysntpd", "firewall", "dnsmasq"}) {
      dir.write(std::string("root/etc/init.d/") + s, "#!/bin/sh\n");
    }
    return b;
  }

  // An init script's path, joined as the writer joins its script root (a
  // backslash on Windows).
  std::string script(const std::string& name) const {
    return (std::filesystem::path(dir.file("root")) / "etc/init.d/").string() + name;
  }
  // The reloads run so far, as script names.
  std::vector<std::string> reloads() {
    std::vector<std::string> out;
    const std::string root = script("");
    for (const auto& c : runner.calls()) {
      if (c.rfind(root, 0) == 0) out.push_back(c.substr(root.size()));
    }
    return out;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(dir.file(rel), std::ios::binary);
    if (!in) return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

}  // namespace rodiravo::nusp::platforms::testing
