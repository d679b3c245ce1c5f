/*
 * Checks the in-process environment against real children: a variable set in the copy has to reach
 * a shell started by RunCommand and steer LookPath, while std::getenv sees nothing of it. The copy
 * belongs to the whole process, so the tests that change it put it back at their end. The last
 * test holds a second thread alive to make SetenvBeforeThreads refuse.
 */
#include "internal/base/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::base {
namespace {

// Changes stay in the copy: libc never sees them, children and the path
// search do.
TEST(Env, ChangesReachChildrenButNotTheCEnviron) {
  const std::string name = "RODIRAVO_ENV_TEST_VALUE";
  Setenv(name, "a b=c");
  EXPECT_EQ(LookupEnv(name), "a b=c");
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  // The shell expands the name itself, so the output is what the child was really given; the inner
  // quotes keep "a b=c" one argument.
  auto out = RunCommand(Background(), "sh", {"-c", "printf %s \"$" + name + "\""});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_text, "a b=c");

  Unsetenv(name);
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_EQ(Getenv(name), "");
  // "${NAME-unset}" falls back only for a missing variable, not an empty one, which tells removal
  // from emptying.
  out = RunCommand(Background(), "sh", {"-c", "printf %s \"${" + name + "-unset}\""});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_text, "unset");

  // An explicit environment replaces the copy.
  Setenv(name, "ours");
  CommandOptions opts;
  opts.env = std::vector<std::string>{name + "=given", "PATH=/usr/bin:/bin"};
  out = RunCommand(Background(), "sh", {"-c", "printf %s \"$" + name + "\""}, opts);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_text, "given");
  Unsetenv(name);
}

TEST(Env, LookPathSearchesTheCopy) {
  char tmpl[] = "/tmp/rodiravo-env-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dirPath = tmpl;
  const std::string prog = dirPath + "/rodiravo-env-probe";
  ASSERT_FALSE(WriteFile(prog, "#!/bin/sh\necho probe\n", 0755));
  const std::string saved = Getenv("PATH");
  Setenv("PATH", dirPath + ":" + saved);
  auto found = LookPath("rodiravo-env-probe");
  auto out = RunCommand(Background(), "rodiravo-env-probe", {});
  // Restored before the ASSERTs, as a failing one leaves the test at once and would pass the
  // changed PATH on to later tests.
  Setenv("PATH", saved);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, prog);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_text, "probe\n");
  // The same name is no longer found once PATH is back, so the earlier hit was not remembered.
  EXPECT_FALSE(LookPath("rodiravo-env-probe"));
  ::unlink(prog.c_str());
  ::rmdir(dirPath.c_str());
}

TEST(Env, CEnvironIsWrittenOnlyWhileSingleThreaded) {
  std::promise<void> release;
  std::future<void> go = release.get_future();
  // Blocks until released, so two threads surely exist during the call; the release must come
  // before the join, which would otherwise wait forever.
  std::thread other([&] { go.wait(); });
  Error err = SetenvBeforeThreads("RODIRAVO_ENV_TEST_LATE", "x");
  release.set_value();
  other.join();
  EXPECT_EQ(err.Text(), "setenv RODIRAVO_ENV_TEST_LATE: other threads are running");
  EXPECT_EQ(LookupEnv("RODIRAVO_ENV_TEST_LATE"), std::nullopt);
  EXPECT_EQ(std::getenv("RODIRAVO_ENV_TEST_LATE"), nullptr);
  // The name is checked before the threads are counted, so this text does not depend on how many
  // are running.
  EXPECT_EQ(SetenvBeforeThreads("A=B", "x").Text(), "setenv A=B: invalid name");
}

}  // namespace
}  // namespace rodiravo::base
