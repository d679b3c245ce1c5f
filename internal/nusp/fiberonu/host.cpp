/*
 * Gives the ONU code its access to the machine: paths mapped under a root, program runs, file
 * reads with a size limit, and the process-wide host wired to the real system. A program is
 * resolved first and the runner gets its full path, so a failed lookup returns before anything
 * starts. The staging folder is separate global state, which the two functions here touch only
 * under its mutex.
 */
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"

namespace rodiravo::nusp::fiberonu {

// Empty at start and resolved when used: a static initialiser must not
// throw (a missing TMPDIR would end the process before main).
std::string stagingDir;
std::mutex stagingDirMu;

std::string StagingDir() {
  std::lock_guard l(stagingDirMu);
  return stagingDir;
}

void SetStagingDir(std::string dir) {
  std::lock_guard l(stagingDirMu);
  stagingDir = std::move(dir);
}

base::Result<std::string> systemTempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec) {
    const auto env = base::LookupEnv("TMPDIR");
    return base::Unexpected(
        base::Errorf("no temporary folder: %s: %s", env && !env->empty() ? *env : std::string("/tmp"), ec.message()));
  }
  return p.string();
}

std::string Host::path(std::string_view fixed) const {
  // The leading slash has to go, since joining an absolute path would discard root: "/proc/x"
  // under "/tmp/r" becomes "/tmp/r/proc/x".
  if (root.empty()) return std::string(fixed);
  return (std::filesystem::path(root) / std::filesystem::path(fixed).relative_path()).lexically_normal().string();
}

base::Result<base::CommandOutput> Host::run(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args, bool merge) const {
  auto p = lookPath(program);
  if (!p) return base::Unexpected(p.error());
  base::CommandOptions o;
  o.merge_stderr = merge;
  return runner(ctx, *p, args, o);
}

std::string Host::readText(std::string_view fixed) const {
  auto r = base::ReadFile(path(fixed), {.max_size = 16 << 20});
  return r ? *r : std::string();
}

Host& DefaultHost() {
  // Built once, on the first call; later calls share the same object.
  static Host h = [] {
    Host x;
    x.runner = base::HostCommandRunner();
    x.startDaemon = StartDetached;
    x.now = [] { return std::chrono::system_clock::now(); };
    x.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return x;
  }();
  return h;
}

}  // namespace rodiravo::nusp::fiberonu
