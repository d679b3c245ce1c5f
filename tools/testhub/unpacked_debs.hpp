// Debian packages for system tests, fetched with apt-get download and
// unpacked with dpkg-deb -x into a cache folder under /tmp (never
// installed, so no install script runs and no daemon starts). Header-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/command.hpp"

namespace rodiravo::tools::testhub {

// The unpacked root holding `probe` (a path inside the root), fetching the
// packages once; empty when they cannot be had.
inline std::string UnpackedDebs(const std::string& cacheName, const std::vector<std::string>& packages,
                                const std::string& probe) {
  namespace fs = std::filesystem;
  const fs::path cache = fs::path("/tmp") / cacheName;
  const fs::path root = cache / "root";
  if (fs::exists(root / probe)) return root.string();
  fs::create_directories(cache / "debs");
  std::string cmd = "cd " + (cache / "debs").string() + " && apt-get download";
  for (const auto& p : packages) cmd += " " + p;
  cmd += " >/dev/null 2>&1 && for f in *.deb; do dpkg-deb -x \"$f\" ../root || exit 1; done";
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(180);
  if (!base::RunCommand(base::Background(), "/bin/sh", {"-c", cmd}, o)) return "";
  return fs::exists(root / probe) ? root.string() : "";
}

}  // namespace rodiravo::tools::testhub
