#include "internal/nusp/platforms/common/host_commands.hpp"

#include <windows.h>

#include "internal/base/files.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::nusp::platforms {

std::string hostProgramPath(const std::string& program) {
  if (program.empty() || program.find_first_of("\\/:") != std::string::npos) return program;
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return program;
  const std::string dir = base::Utf8(std::wstring_view(buf, n));
  std::string name = program;
  if (name.size() < 4 || _stricmp(name.c_str() + name.size() - 4, ".exe") != 0) name += ".exe";
  const std::string plain = dir + "\\" + name, shell = dir + "\\WindowsPowerShell\\v1.0\\" + name;
  // A program the system folder lacks fails to start there: never searched for.
  return !base::FileExists(plain) && base::FileExists(shell) ? shell : plain;
}

// Windows keeps no kernel clock state to ask: not known (the time service's
// own state is w32tm's to tell).
std::function<std::pair<bool, bool>()> readKernelClockSync = [] { return std::pair<bool, bool>{false, false}; };

}  // namespace rodiravo::nusp::platforms
