// The detection options of a fixture tree: every path inside it, so the
// machine's own files never answer, and no commands.
#pragma once

#include <string>
#include <vector>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::nusp::platforms::testing {

inline Options fixtureOptions(const tempDir& d) {
  Options o;
  o.OpenWrtReleasePath = d.file("etc/openwrt_release");
  o.UCIConfigDir = d.file("etc/config");
  o.BuildPropPath = d.file("system/build.prop");
  o.OLTReleasePath = d.file("etc/olt-release");
  o.SysinfoPath = d.file("tmp/sysinfo.txt");
  o.DeviceModelPath = d.file("sys/product_name");
  o.ONUReleasePath = d.file("etc/onu-release");
  o.CPUInfoPath = d.file("proc/cpuinfo");
  o.StatePath = d.file("state/usp-host.json");
  o.NetClassDir = d.file("sys/class/net");
  o.CommandRunner = [](const base::Context&, const std::string&, const std::vector<std::string>&,
                       const base::CommandOptions&) -> base::Result<base::CommandOutput> {
    return base::Unexpected(base::Error::New("no commands in this test"));
  };
  return o;
}
}  // namespace rodiravo::nusp::platforms::testing
