/*
 * Updates the running binary through a self-updater that is registered from outside as hooks. The
 * hooks must be set before a command runs, otherwise the update stops with a message. The version
 * check comes first, then the write test on the executable's directory, and the update script
 * last, all network and script work sharing one 300 second context.
 */
#include "cmd/rodiravo/update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "cmd/rodiravo/build_info.hpp"
#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/commands.hpp"
#include "cmd/rodiravo/dispatch.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::cli {

namespace {
// A function-local static is built on first use, so hooks can be registered even during static
// initialization.
SelfUpdaterHooks& hooks() {
  static SelfUpdaterHooks h;
  return h;
}
}  // namespace

void SetSelfUpdaterHooks(SelfUpdaterHooks h) { hooks() = std::move(h); }

// Tests write access by really creating a file beside the executable and removing it again. A bare
// file name has no parent path, so the current directory is used.
base::Error ensureUpdatePrivileges(const std::string& executable) {
  std::string dir = std::filesystem::path(executable).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmpl = dir + "/.rodiravo-update-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Errorf(Texts().updatePrivilege, dir);
  ::close(fd);
  ::unlink(tmpl.c_str());
  return {};
}

void handleUpdate(const Args&) {
  if (!hooks().make) fatal("Update failed: the self-updater is not built into this binary yet");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(300));
  std::unique_ptr<SelfUpdater> m = hooks().make(kVersion, std::cout);
  base::Result<std::string> latest = m->FetchLatestVersion(ctx);
  if (!latest) fatal(base::Sprintf("Failed to fetch latest version: %v", latest.error()));
  base::Result<bool> newer = m->ShouldUpdate(*latest);
  // The code after each check uses the value just tested, so it relies on fatal not returning.
  if (!newer) fatal(base::Sprintf("Invalid update version: %v", newer.error()));
  if (!*newer) {
    std::cout << base::Sprintf("No newer release available: current=%s offered=%s\n", kVersion, *latest);
    return;
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fatal(base::Sprintf("Failed to determine executable path: %v", ec.message()));
  std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
  // If the path cannot be resolved, the link target read above is kept.
  if (!ec) exe = resolved;
  if (base::Error e = ensureUpdatePrivileges(exe.string())) fatal(base::Sprintf("Update failed: %v", e));
  std::cout << base::Sprintf("Updating from %s to %s...\n", kVersion, *latest);
  std::cout.flush();
  if (base::Error e = m->RunUpdateScript(ctx, *latest, exe.string())) fatal(base::Sprintf("Update failed: %v", e));
  cancel();
}

int runUpdateFinish(const std::vector<std::string>& args) {
  if (!hooks().finish) return notBuiltYet("update-finish");
  return hooks().finish(args);
}

}  // namespace rodiravo::cli
