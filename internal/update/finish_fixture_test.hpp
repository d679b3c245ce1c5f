// The finish step's fixture: a binary and its backup in a folder of the
// test's own, the service manager faked.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/update/fake_scm_test.hpp"
#include "internal/update/finish.hpp"

namespace rodiravo::update::testutil {

class FinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scm.clock = &clock;
    binary = dir / "rodiravo";
    scm.binary = binary;
    base::WriteFile(binary, std::string("new healthy"), 0755);
    base::WriteFile(binary + ".previous", std::string("old healthy"), 0755);
    opts.Clock = &clock;
    opts.LogPath = dir / "rodiravo-update.log";
    opts.Connect = [this]() { return platform::service::ConnectWindows(scm.API()); };
    opts.Stderr = [this](std::string_view s) { stderrText += s; };
  }
  int Run(std::vector<std::string> args) { return Finish(args, opts); }
  std::string Log() { return base::ReadFile(opts.LogPath).value_or("<none>"); }

  TempDir dir;
  AutoClock clock;
  FakeSCM scm;
  FinishOptions opts;
  std::string binary, stderrText;
};

}  // namespace rodiravo::update::testutil
