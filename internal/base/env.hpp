// The process environment behind one lock. glibc's getenv and setenv race
// when one task changes a variable while another reads: code that reads a
// variable at every call (verbose logging, state folders) and code that
// changes one in the running process both go through these functions.
#pragma once

#include <optional>
#include <string>

namespace rodiravo::base {

// The value of `name`, none when unset.
std::optional<std::string> LookupEnv(const std::string& name);
// The value of `name`, "" when unset.
std::string Getenv(const std::string& name);
// Sets (overwrites) or removes a variable.
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);

}  // namespace rodiravo::base
