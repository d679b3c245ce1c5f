// Debian programs for system tests: fetched with apt-get download and
// unpacked with dpkg-deb -x into a cache folder under /tmp that later runs
// and other tests reuse. Never installed, so no install script starts a
// daemon or adds a user.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/env.hpp"

namespace rodiravo::base::testing {

// The program at rel inside the cache's unpacked tree, fetched with its
// packages (blank-separated) when missing; "" when it cannot be had. Test
// programs that start at once share the cache: it is filled under a lock
// (an flock on <cache>.lock) in a folder beside it and renamed into place
// whole, so none sees a half-filled tree; the others wait for the fill.
inline std::string UnpackedDebianProgram(const std::string& cache, const std::string& packages,
                                         const std::string& rel) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(cache) / "root" / rel;
  if (fs::exists(bin)) return bin.string();
  std::error_code ec;
  fs::create_directories(fs::path(cache).parent_path(), ec);
  const int lock = ::open((cache + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return "";
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (!fs::exists(bin)) {
    std::string tmpl = cache + ".fill-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) {
      CommandOptions o;
      o.timeout = std::chrono::seconds(300);
      (void)RunCommand(Background(), "/bin/sh",
                       {"-c", "mkdir '" + tmpl + "/debs' && cd '" + tmpl + "/debs' && apt-get download " + packages +
                                  " >/dev/null 2>&1 && for f in *.deb; do dpkg-deb -x \"$f\" ../root || exit 1; done"},
                       o);
      if (fs::exists(fs::path(tmpl) / "root" / rel)) {
        // A tree left by a fill that did not finish goes first.
        if (fs::exists(cache)) {
          std::string old = cache + ".old-XXXXXX";
          if (::mkdtemp(old.data()) == nullptr || ::rename(cache.c_str(), old.c_str()) != 0) fs::remove_all(cache, ec);
          fs::remove_all(old, ec);
        }
        (void)::rename(tmpl.c_str(), cache.c_str());
      }
      fs::remove_all(tmpl, ec);
    }
  }
  ::close(lock);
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

// dnsmasq ready to run: the binary RODIRAVO_DNSMASQ names, or the unpacked
// one once it starts here (its libraries present, under libDir, which is
// set then); "" when it cannot be had.
inline std::string StartableDnsmasq(std::string& libDir) {
  if (auto given = LookupEnv("RODIRAVO_DNSMASQ"); given && !given->empty()) return *given;
  libDir = DnsmasqLibDir();
  const std::string bin = UnpackedDnsmasq();
  if (bin.empty()) return "";
  CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  o.merge_stderr = true;
  auto v = RunCommand(Background(), "/usr/bin/env", {"LD_LIBRARY_PATH=" + libDir, bin, "--version"}, o);
  return v && v->stdout_text.find("Dnsmasq version") != std::string::npos ? bin : "";
}

// busybox-static's busybox (no libraries needed).
inline std::string UnpackedBusybox() {
  return UnpackedDebianProgram("/tmp/rodiravo-test-busybox", "busybox-static", "bin/busybox");
}

}  // namespace rodiravo::base::testing
