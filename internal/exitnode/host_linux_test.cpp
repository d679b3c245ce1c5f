// The command runner with sh as the program: input, merged output, exit
// status and its text.
#include <gtest/gtest.h>

#include "internal/exitnode/host.hpp"

namespace rodiravo::exitnode {
namespace {

TEST(ExecRunner, InputOutputAndExitStatus) {
  auto ok = ExecRunner(Cmd{"sh", {"-c", "cat; echo err >&2"}, "in\n"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "in\nerr\n");
  auto bad = ExecRunner(Cmd{"sh", {"-c", "echo ' out '; exit 3"}, ""});
  EXPECT_EQ(bad.err.Text(), "sh -c echo ' out '; exit 3: exit status 3: out");
  auto quiet = ExecRunner(Cmd{"false", {}, ""});
  EXPECT_EQ(quiet.err.Text(), "false: exit status 1: ");
}

}  // namespace
}  // namespace rodiravo::exitnode
