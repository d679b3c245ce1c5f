// The test programs' main() and its platform part (crash_report_*.cpp).
#pragma once

namespace rodiravo::testing {

// Names the running test when the program dies of a fault (and, where the
// platform has a debugger to ask, prints the threads' stacks).
void InstallCrashReport();

// Drops a variable from the C library's environment; only before any thread
// starts.
void UnsetEnvBeforeThreads(const char* name);

}  // namespace rodiravo::testing
