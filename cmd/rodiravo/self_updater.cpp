// The self-updater behind `update` and `update-finish`.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/rodiravo/update.hpp"
#include "internal/update/finish.hpp"
#include "internal/update/manager.hpp"

namespace rodiravo::cli {

namespace {

// Puts an update::Manager behind the SelfUpdater interface: each call passes straight through, and
// the manager is held by value, so it lives as long as the updater.
class managerUpdater final : public SelfUpdater {
 public:
  explicit managerUpdater(update::Manager m) : m_(std::move(m)) {}
  base::Result<std::string> FetchLatestVersion(const base::Context& ctx) override { return m_.FetchLatestVersion(ctx); }
  base::Result<bool> ShouldUpdate(const std::string& offered) override { return m_.ShouldUpdate(offered); }
  base::Error RunUpdateScript(const base::Context& ctx, const std::string& version,
                              const std::string& executable) override {
    return m_.RunUpdateScript(ctx, version, executable);
  }

 private:
  update::Manager m_;
};

}  // namespace

// main() calls this before Dispatch. It hands over two hooks and builds no manager yet; that
// happens when the make hook runs.
void InstallSelfUpdater() {
  SelfUpdaterHooks h;
  h.make = [](const std::string& currentVersion, std::ostream& out) -> std::unique_ptr<SelfUpdater> {
    update::Manager m = update::NewProgramManager(currentVersion);
    // out is captured by reference, so the stream must outlive the updater that make returns.
    m.Output = [&out](std::string_view line) {
      out << line << "\n";
      // Flushed line by line, so that progress shows at once on a buffered stream.
      out.flush();
    };
    m.ShowProgress = true;
    return std::make_unique<managerUpdater>(std::move(m));
  };
  h.finish = [](const std::vector<std::string>& args) { return update::Finish(args); };
  SetSelfUpdaterHooks(std::move(h));
}

}  // namespace rodiravo::cli
