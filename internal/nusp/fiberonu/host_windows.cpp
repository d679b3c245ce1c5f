// The ONU host's program lookup and detached start on Windows, where no
// execute bit marks a program: a plain file by that name in a search folder.
#include <filesystem>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"

namespace rodiravo::nusp::fiberonu {

base::Result<std::string> Host::lookPath(const std::string& program) const {
  for (const auto& dir : searchPath) {
    std::string p = dir + "/" + program;
    std::error_code ec;
    if (std::filesystem::is_regular_file(base::FsPath(p), ec)) return p;
  }
  return base::Unexpected(base::Errorf("exec: %q: %w", program, base::ErrExecNotFound));
}

base::Error StartDetached(const std::string& path, const std::vector<std::string>& args) {
  return base::StartDetached(path, args);
}

}  // namespace rodiravo::nusp::fiberonu
