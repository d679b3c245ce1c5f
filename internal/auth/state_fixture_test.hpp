// The state tests' fixture: a state folder of the test's own, the
// variables that choose it saved and restored, and stand-in
// fw_printenv/fw_setenv programs on PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "internal/auth/identity.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::auth {
namespace {

namespace fs = std::filesystem;

// What SetUp saves and TearDown puts back. A test that changes a variable outside this list would
// leak the change into later tests.
const char* const kEnvVars[] = {"NORVALE_STATE_DIR", "ProgramData", "XDG_CONFIG_HOME", "HOME",
                                "NORVALE_CONFIG_DIR", "NORVALE_CONFIG", "NORVALE_FWENV", "NORVALE_AGENT_KEY",
                                "PATH", "FAKE_FWENV_DIR"};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before the changes below. The optional keeps "unset" apart from "empty", so
    // TearDown can unset what was not there.
    for (const char* v : kEnvVars) saved_[v] = base::LookupEnv(v);
    root_ = base::FsPath(base::MakeTempDir("auth_state_test_").value());
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "fwenv");
    // Only the path is chosen; unlike bin and fwenv, the folder itself is not created here.
    state_ = (root_ / "state").string();
    base::Setenv("NORVALE_STATE_DIR", state_);
    base::Unsetenv("NORVALE_FWENV");
    base::Unsetenv("NORVALE_CONFIG_DIR");
    base::Unsetenv("NORVALE_CONFIG");
    base::Unsetenv("NORVALE_AGENT_KEY");
    // Without the stand-ins on PATH the firmware environment is absent.
    base::Setenv("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    base::Setenv("FAKE_FWENV_DIR", (root_ / "fwenv").string());
    // Keeps the returned reader so that TearDown can reinstall it.
    oldReader_ = SetMachineIDReader({});
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) base::Setenv(k, *v);
      else base::Unsetenv(k);
    }
    SetMachineIDReader(oldReader_);
    fs::remove_all(root_);
  }

  // Each firmware variable is a file of that name in FAKE_FWENV_DIR. The reader script drops an
  // optional -n and exits with 1 for a missing file; the writer script replaces the file's
  // content.
  void installFWEnv() {
    writeScript("fw_printenv", "#!/bin/sh\n[ \"$1\" = -n ] && shift\nf=\"$FAKE_FWENV_DIR/$1\"\n"
                               "[ -f \"$f\" ] || { echo \"## Error: $1 not defined\" >&2; exit 1; }\ncat \"$f\"\n");
    writeScript("fw_setenv", "#!/bin/sh\nprintf '%s\\n' \"$2\" > \"$FAKE_FWENV_DIR/$1\"\n");
  }
  void writeScript(const std::string& name, const std::string& body) {
    std::string p = (root_ / "bin" / name).string();
    // Mode 0755 makes the script executable, without which the PATH lookup would pass over it. A
    // failed assertion leaves only this helper, not the calling test.
    ASSERT_FALSE(base::WriteFile(p, body, 0755));
  }
  std::string fw(const std::string& name) const {
    return base::ReadFile((root_ / "fwenv" / name).string()).value_or("<unset>");
  }
  void setFW(const std::string& name, const std::string& value) {
    ASSERT_FALSE(base::WriteFile((root_ / "fwenv" / name).string(), value + "\n", 0600));
  }
  std::string stateFile(const std::string& name) const {
    return base::ReadFile(state_ + "/" + name).value_or("<missing>");
  }
#if !defined(_WIN32)
  static mode_t modeOf(const std::string& p) {
    // Zeroed first, so a failed stat records a test failure and yields mode 0.
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
#endif

  fs::path root_;
  std::string state_;
  std::map<std::string, std::optional<std::string>> saved_;
  MachineIDReader oldReader_;
};

}  // namespace
}  // namespace rodiravo::auth
