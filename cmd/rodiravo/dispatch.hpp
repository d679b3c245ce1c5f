// The command dispatcher: the command word, its alias, suggestions for a
// near miss and the usage text.
#pragma once

#include <string>
#include <vector>

namespace rodiravo::cli {

// Runs the command of args[1] (args[0] is the program); the exit status.
int Dispatch(std::vector<std::string> args);
std::string suggestCommand(const std::string& word);
size_t editDistance(const std::string& a, const std::string& b);
void printUsage(const std::string& argv0);

// The service words whose Parts are not built on this platform yet.
int notBuiltYet(const std::string& word);

}  // namespace rodiravo::cli
