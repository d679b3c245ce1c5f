// Debian programs for system tests: fetched with apt-get download and
// unpacked with dpkg-deb -x into a cache folder under /tmp that later runs
// and other tests reuse. Never installed, so no install script starts a
// daemon or adds a user.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/command.hpp"

namespace rodiravo::base::testing {

// The program at rel inside the cache's unpacked tree, fetched with its
// packages (blank-separated) when missing; "" when it cannot be had.
inline std::string UnpackedDebianProgram(const std::string& cache, const std::string& packages,
                                         const std::string& rel) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(cache) / "root" / rel;
  if (!fs::exists(bin)) {
    std::error_code ec;
    fs::create_directories(fs::path(cache) / "debs", ec);
    CommandOptions o;
    o.timeout = std::chrono::seconds(300);
    (void)RunCommand(Background(), "/bin/sh",
                     {"-c", "cd '" + cache + "/debs' && apt-get download " + packages +
                                " >/dev/null 2>&1 && for f in *.deb; do dpkg-deb -x \"$f\" ../root || exit 1; done"},
                     o);
  }
  return fs::exists(bin) ? bin.string() : "";
}

// dnsmasq with the libraries it needs under DnsmasqLibDir (the cache the
// other dnsmasq tests share).
inline constexpr const char* kDnsmasqCache = "/tmp/rodiravo-test-dnsmasq";
inline std::string DnsmasqLibDir() { return std::string(kDnsmasqCache) + "/root/usr/lib/x86_64-linux-gnu"; }
inline std::string UnpackedDnsmasq() {
  return UnpackedDebianProgram(kDnsmasqCache,
                               "dnsmasq-base libnftables1 libnftnl11 libjansson4 libmnl0 libxtables12"
                               " libnetfilter-conntrack3 libnfnetlink0 libdbus-1-3 libgmp10 libhogweed6 libnettle8"
                               " libidn2-0",
                               "usr/sbin/dnsmasq");
}

// busybox-static's busybox (no libraries needed).
inline std::string UnpackedBusybox() {
  return UnpackedDebianProgram("/tmp/rodiravo-test-busybox", "busybox-static", "bin/busybox");
}

}  // namespace rodiravo::base::testing
