// The process environment, owned here. libc reads variables behind our back
// (localtime_r reads TZ, OpenSSL SSL_CERT_FILE), and no lock of ours covers
// those readers, so a setenv while threads run can crash the process. The
// C environ is therefore only read, once, into a copy kept under a lock:
// Setenv/Unsetenv/LookupEnv work on that copy, and RunCommand and LookPath
// build a child's environment and search path from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"

namespace rodiravo::base {

// The value of `name`, none when unset.
std::optional<std::string> LookupEnv(const std::string& name);
// The value of `name`, "" when unset.
std::string Getenv(const std::string& name);
// Sets (overwrites) or removes a variable of the in-process copy; the C
// environ stays as it is.
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);
// The copy as "KEY=value" entries, sorted by key: a child's environment.
std::vector<std::string> Environ();

// Sets a variable in the copy and in the C environ too, for settings libc
// itself reads (TZ). Only while the process has one thread: later it is an
// error and nothing changes.
Error SetenvBeforeThreads(const std::string& name, const std::string& value);

}  // namespace rodiravo::base
