// The host's default command runner over sh and sleep.
#include <gtest/gtest.h>

#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {
namespace {

TEST(DefaultCommandRunner, ErrorTextAndOutput) {
  auto r = defaultCommandRunner(base::Background(), "sh", {"-c", "echo 'bad input' >&2; exit 1"}, {});
  ASSERT_FALSE(r);
  // The text joins the program and its arguments with spaces, then adds the exit status and the
  // printed error without its newline.
  EXPECT_EQ(r.error().Text(), "sh -c echo 'bad input' >&2; exit 1: exit status 1: bad input");
  auto* out = base::As<base::CommandOutput>(r.error());
  ASSERT_NE(out, nullptr);
  // The output also travels inside the error, with its newline kept, for callers that must read
  // what a failed command printed.
  EXPECT_EQ(out->stdout_text + out->stderr_text, "bad input\n");
  auto missing = defaultCommandRunner(base::Background(), "rodiravo-no-such-tool", {"a"}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrExecNotFound));
  auto ok = defaultCommandRunner(base::Background(), "sh", {"-c", "echo out; echo err >&2"}, {});
  ASSERT_TRUE(ok);
  // On success stdout_text holds both streams in the order they were written.
  EXPECT_EQ(ok->stdout_text, "out\nerr\n");
  // A time limit applies even without one from the caller.
  base::CommandOptions quick;
  quick.timeout = std::chrono::milliseconds(100);
  // Sleep would take 30 seconds, so the 100 ms limit has to end it.
  auto slow = defaultCommandRunner(base::Background(), "sleep", {"30"}, quick);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded)) << slow.error().Text();
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
