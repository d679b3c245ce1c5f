// A test that crashes in CI leaves no core file, so on a fatal signal the
// program names the running test and, when gdb is there, prints every
// thread's stack before dying of the same signal. Sanitizer builds keep
// their own reports: their handlers stay in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/testmain/crash_report.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RODIRAVO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RODIRAVO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RODIRAVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RODIRAVO_ASAN 1
#endif
#endif

#ifdef RODIRAVO_ASAN
// The leak check's own record of libraries' thread-local blocks (taken as
// the program touches them) can go wrong once a loaded library is closed
// and another takes its place: the scan at exit then reads a range that is
// not there, and the checker dies ("Tracer caught signal 11") after every
// test passed. Without the record those blocks are still found, as memory
// the thread's own table points to. The environment's options come after.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace {

#ifndef RODIRAVO_SANITIZED
char gPid[24];
char gTest[512];

void writeAll(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Only async-signal-safe calls here.
void onFatal(int sig) {
  writeAll("\n*** fatal signal ");
  writeAll(strsignal(sig));
  writeAll(" in test ");
  writeAll(gTest[0] ? gTest : "(none running)");
  writeAll("; stacks follow if gdb is installed\n");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const char* argv[] = {"gdb", "-p", gPid, "-batch", "-nx", "-ex", "thread apply all bt 40", nullptr};
    ::execvp("gdb", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class CurrentTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& t) override {
    std::snprintf(gTest, sizeof gTest, "%s.%s", t.test_suite_name(), t.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { gTest[0] = '\0'; }
};

void install() {
  std::snprintf(gPid, sizeof gPid, "%d", static_cast<int>(::getpid()));
  // gdb attaches to this process, which Yama allows only when we say so.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = onFatal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CurrentTest);
}
#endif

}  // namespace

namespace rodiravo::testing {

void InstallCrashReport() {
#ifndef RODIRAVO_SANITIZED
  install();
#endif
}

void UnsetEnvBeforeThreads(const char* name) { ::unsetenv(name); }

}  // namespace rodiravo::testing
