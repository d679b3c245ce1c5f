#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::platform::service {
namespace {

using namespace std::chrono_literals;

struct Call {
  std::string program;
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout;
};

TEST(Systemd, CommandsAndStateMapping) {
  std::vector<Call> calls;
  std::string active = "active";
  std::string load = "loaded";
  SystemdOptions o;
  o.Run = [&](const base::Context&, const std::string& p, const std::vector<std::string>& a,
              const base::CommandOptions& co) -> base::Result<base::CommandOutput> {
    calls.push_back({p, a, co.timeout});
    base::CommandOutput out;
    if (a.size() > 2 && a[2] == "LoadState") out.stdout_text = load + "\n";
    if (a.size() > 2 && a[2] == "ActiveState") out.stdout_text = active + "\n";
    return out;
  };
  auto m = NewSystemdManager(o);
  auto svc = m->Open("rodiravo");
  ASSERT_TRUE(svc);
  struct Case {
    const char* text;
    State want;
  };
  for (const Case& c : {Case{"active", State::Running}, {"reloading", State::Running}, {"inactive", State::Stopped},
                        {"failed", State::Stopped}, {"activating", State::StartPending},
                        {"deactivating", State::StopPending}}) {
    active = c.text;
    EXPECT_EQ(*(*svc)->Query(), c.want) << c.text;
  }
  calls.clear();
  EXPECT_FALSE((*svc)->Start());
  EXPECT_FALSE((*svc)->Stop());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"start", "--no-block", "rodiravo"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"stop", "--no-block", "rodiravo"}));
  EXPECT_EQ(calls[0].program, "systemctl");
  EXPECT_EQ(calls[0].timeout, 20s);  // every call has a limit

  load = "not-found";
  auto none = m->Open("rodiravo");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoService));
}

TEST(StartDetached, NewSessionOutlivesNobodyWaits) {
  std::string dir = std::filesystem::temp_directory_path() / ("svc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string out = dir + "/out";
  DetachOptions o;
  o.UseSystemd = false;
  auto pid = StartDetached({"/bin/sh", "-c", "echo $$ $(ps -o sid= -p $$) > " + out + ".tmp && mv " + out + ".tmp " + out}, o);
  ASSERT_TRUE(pid) << pid.error().Text();
  for (int i = 0; i < 500 && !base::FileExists(out); ++i) std::this_thread::sleep_for(10ms);
  auto text = base::ReadFile(out);
  ASSERT_TRUE(text);
  auto f = base::Fields(*text);
  ASSERT_EQ(f.size(), 2u) << *text;
  EXPECT_EQ(f[0], std::to_string(*pid));
  // A session of its own (led by the short-lived middle process).
  EXPECT_NE(f[1], std::to_string(::getsid(0)));
  auto bad = StartDetached({dir + "/missing"}, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "fork/exec " + dir + "/missing: no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rodiravo::platform::service
