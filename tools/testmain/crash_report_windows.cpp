// A fault ends a Windows test program with no report of its own (wine prints
// a page of registers at best): the filter names the running test and the
// exception's code, then lets the process die with that code as before.
#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tools/testmain/crash_report.hpp"

namespace {

char gTest[512];

void report(const char* what) {
  std::fprintf(stderr, "\n*** %s in test %s\n", what, gTest[0] ? gTest : "(none running)");
  std::fflush(stderr);
}

LONG WINAPI onFault(EXCEPTION_POINTERS* info) {
  char what[64];
  std::snprintf(what, sizeof what, "fatal exception 0x%08lx",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  report(what);
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort() (a failed assertion, std::terminate) raises SIGABRT and no
// exception.
void onAbort(int) {
  report("abort");
  std::_Exit(3);
}

class CurrentTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& t) override {
    std::snprintf(gTest, sizeof gTest, "%s.%s", t.test_suite_name(), t.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { gTest[0] = '\0'; }
};

}  // namespace

namespace rodiravo::testing {

void InstallCrashReport() {
  // No error dialog that waits for a click.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(onFault);
  std::signal(SIGABRT, onAbort);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CurrentTest);
}

void UnsetEnvBeforeThreads(const char* name) { ::_putenv_s(name, ""); }

}  // namespace rodiravo::testing
