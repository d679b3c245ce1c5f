// The command tests' scratch folder.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/files.hpp"

namespace rodiravo::cli::testing {

// The folder lives as long as the object and goes with all it holds.
class TempDir {
 public:
  TempDir() : path_(base::MakeTempDir("rodiravo-cmd-test-").value()) {}
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(base::FsPath(path_), ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rodiravo::cli::testing
