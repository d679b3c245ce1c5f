// Putting a checked archive's executable in place of the running one.
#include <filesystem>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/service.hpp"
#include "internal/update/archive.hpp"
#include "internal/update/manager.hpp"

namespace rodiravo::update {

// Runs the new executable once before it replaces anything, which shows that it starts on this
// host and is the wanted release. The version text may stand anywhere in the combined output, so
// other words around it do no harm.
base::Error verifyVersion(const base::Context& ctx, const std::string& executable, const std::string& version) {
  base::CommandOptions co;
  co.timeout = kVersionCheckLimit;
  co.merge_stderr = true;
  co.output_cap = 64 * 1024;
  auto out = base::RunCommand(ctx, executable, {"version"}, co);
  if (!out) return base::Errorf("new binary does not run: %w", out.error());
  if (out->stdout_text.find(version) == std::string::npos) {
    return base::Errorf("new binary reports %q, want %s", std::string(base::TrimSpace(out->stdout_text)), version);
  }
  return {};
}

// Best effort: a failure is logged and the update goes on. An existing wintun.dll is kept, and
// because the link itself is examined, even a dangling link counts as existing.
void ensureWintun(const std::string& archive, const std::string& directory) {
  std::string path = (std::filesystem::path(directory) / "wintun.dll").string();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  if (auto err = extractZipBinary(archive, "wintun.dll", path)) base::Logf("wintun.dll not installed: %v", err);
}

// Up to the first rename the running executable is untouched, so earlier failures only have to
// drop the .new file. Later failures must also undo the renames already made.
base::Error Manager::install(const base::Context& ctx, const std::string& version, const std::string& executable,
                             const std::string& tempDir, const std::string& archive) const {
  // Takes over the download folder from RunUpdateScript and removes it on every return, success
  // included. The archive must therefore not be needed once this method ends.
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tempDir};
  // All three names lie beside the executable, which keeps the renames within one folder.
  const std::string newPath = executable + ".new";
  const std::string failedPath = executable + ".failed";
  const std::string previousPath = executable + ".previous";
  (void)base::RemoveFile(newPath);
  (void)base::RemoveFile(failedPath);
  std::filesystem::path exe(executable);
  if (auto err = extractZipBinary(archive, exe.filename().string(), newPath)) return err;
  if (auto err = verifyVersion(ctx, newPath, version)) {
    (void)base::RemoveFile(newPath);
    return err;
  }
  if (base::HasPrefix(platform(), "windows-")) ensureWintun(archive, exe.parent_path().string());
  if (auto err = base::RemoveFile(previousPath)) {
    (void)base::RemoveFile(newPath);
    return base::Errorf("remove old backup %s: %w", previousPath, err);
  }
  // The running file is moved aside, not overwritten, and becomes the backup that the helper
  // restores. Until the next rename succeeds nothing exists at the executable's path, so a failure
  // there puts the backup back at once.
  if (auto err = base::RenameFile(executable, previousPath)) {
    (void)base::RemoveFile(newPath);
    return base::Errorf("back up running binary: %w", err);
  }
  if (auto err = base::RenameFile(newPath, executable)) {
    (void)base::RenameFile(previousPath, executable);
    return base::Errorf("install new binary: %w", err);
  }
  std::vector<std::string> argv = {executable, "update-finish", "--version", version, "--binary", executable};
  base::Result<int> pid = Hooks.StartDetached ? Hooks.StartDetached(argv) : platform::service::StartDetached(argv);
  // Without a helper nobody would restart the service or roll back. The new binary is set aside as
  // .failed and the old one returns to its path.
  if (!pid) {
    (void)base::RenameFile(executable, failedPath);
    (void)base::RenameFile(previousPath, executable);
    return base::Errorf("start restart helper: %w", pid.error());
  }
  base::Logf("Installed %s; restart helper (pid %d) is restarting the service", version, *pid);
  if (Output) Output(base::Sprintf("Installed %s; the service restarts in the background (log: %s)\n", version,
                                   finishLogPath()));
  return {};
}

}  // namespace rodiravo::update
