// A stand-in for the EasyMesh daemon's console: answers by command from a
// table (a missing command fails), counting every exchange. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms::testing {

inline const std::string kEM = "Device.NUSP_MeshTelemetry.EasyMesh.1.";

// A field's text, "<absent>" when the message lacks it.
inline std::string meshField(const Message& m, const std::string& path) {
  auto v = m.Get(path);
  return v ? ValueToString(*v) : "<absent>";
}

class tableConsole : public easyMeshConsole {
 public:
  base::Result<std::string> Run(const base::Context&, easyMeshConsoleCommand c) override {
    std::lock_guard lock(mu_);
    sent_.push_back(c);
    auto it = answers_.find(c);
    if (it == answers_.end()) return base::Unexpected(base::Error::New("console down"));
    return it->second;
  }
  void answer(easyMeshConsoleCommand c, std::string text) {
    std::lock_guard lock(mu_);
    answers_[c] = std::move(text);
  }
  void drop(easyMeshConsoleCommand c) {
    std::lock_guard lock(mu_);
    answers_.erase(c);
  }
  std::vector<easyMeshConsoleCommand> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int count(easyMeshConsoleCommand c) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto s : sent_) n += s == c;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<easyMeshConsoleCommand, std::string> answers_;
  std::vector<easyMeshConsoleCommand> sent_;
};

}  // namespace rodiravo::nusp::platforms::testing
