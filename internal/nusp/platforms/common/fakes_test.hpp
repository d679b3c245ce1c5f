// Test helpers: a temporary fixture tree and a command runner that records
// every call and answers from a table instead of running anything.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms::testing {

class tempDir {
 public:
  tempDir() : path_(base::MakeTempDir("rdv-plat-").value_or("")) {}
  ~tempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(base::FsPath(path_), ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes rel (parents created) and returns its full path.
  std::string write(const std::string& rel, const std::string& content) const {
    std::string p = file(rel);
    std::filesystem::create_directories(base::FsPath(p).parent_path());
    std::ofstream(base::FsPath(p), std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Records "program arg1 arg2" per call; answers from outputs (by program or
// by full command line), fails with failures, and reports every other
// program as not installed.
class recordingRunner {
 public:
  std::map<std::string, std::string> outputs;
  std::map<std::string, std::string> failures;

  base::CommandRunner runner() {
    return [this](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                  const base::CommandOptions&) -> base::Result<base::CommandOutput> {
      std::string line = program;
      for (const auto& a : args) line += "|" + a;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(line);
      }
      for (const auto& key : {line, program}) {
        if (auto it = failures.find(key); it != failures.end()) {
          return base::Unexpected(base::Error::New(program + ": exit status 1: " + it->second));
        }
        if (auto it = outputs.find(key); it != outputs.end()) return base::CommandOutput{it->second, "", 0, false};
      }
      return base::Unexpected(base::Error::WithCauses("exec: \"" + program + "\": executable file not found in $PATH",
                                                      {base::ErrExecNotFound}));
    };
  }
  // Every call as program|arg|arg.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Every field as path=value text, in message order.
inline std::vector<std::string> fieldTexts(const Message& m, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const auto& f : m.Fields()) {
    if (f.Path.rfind(prefix, 0) == 0) out.push_back(f.Path + "=" + ValueToString(f.Val));
  }
  return out;
}

// Path -> value text of every field (the last of a path wins).
inline std::map<std::string, std::string> fieldMap(const Message& m) {
  std::map<std::string, std::string> out;
  for (const auto& f : m.Fields()) out[f.Path] = ValueToString(f.Val);
  return out;
}

}  // namespace rodiravo::nusp::platforms::testing
