// The few calls base makes of the operating system that differ by platform
// (os_linux.cpp, os_windows.cpp). Only base's own files use them; the rest of
// the tree goes through env.hpp, timefmt.hpp and strings.hpp.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"

namespace rodiravo::base {

// The environment the process started with, as UTF-8 "KEY=value" entries
// (the first of a duplicated name first).
std::vector<std::string> OsEnviron();

// Threads of this process (-1 when they cannot be counted).
int OsThreadCount();

// Sets a variable in the C library's environment; only while one thread runs.
Error OsSetenv(const std::string& name, const std::string& value);

// Reentrant local time of t (the C library's zone rules) and UTC.
void OsLocalTime(std::time_t t, std::tm& out);
void OsUtcTime(std::time_t t, std::tm& out);

// Simple case folding of one code point, as Unicode's lower(upper(r)).
char32_t OsFoldRune(char32_t r);

}  // namespace rodiravo::base
