// The program's rules over this host's calls: the long path and the
// Windows folder powershell.exe is started from.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/platform/firewall/firewall.hpp"

namespace rodiravo::platform::firewall {
namespace {

// Runs the real host table against this machine: powershell.exe must exist under the reported
// Windows folder, and a short path must expand to its long name.
TEST(HostWindows, LongPathAndPowerShellFromTheWindowsFolder) {
  WindowsHost h = HostWindows();
  ASSERT_FALSE(h.systemRoot.empty());
  EXPECT_TRUE(base::FileExists(PowerShellPath(h.systemRoot))) << PowerShellPath(h.systemRoot);

  auto dir = base::MakeTempDir("rodiravo-fw");
  ASSERT_TRUE(dir);
  const std::string file = *dir + "\\a long file name.exe";
  ASSERT_FALSE(base::WriteFile(file, "x", 0644));
  const std::wstring wide = base::Utf16(file);
  wchar_t shortName[MAX_PATH];
  // The short form gives getLongPathName something to expand. On a volume without 8.3 names it
  // equals the long path, and the check on the ending still holds.
  DWORD n = ::GetShortPathNameW(wide.c_str(), shortName, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::u16string in(reinterpret_cast<const char16_t*>(shortName), n);
  auto out = h.getLongPathName(in);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(base::HasSuffix(base::Utf8(std::wstring_view(reinterpret_cast<const wchar_t*>(out->data()), out->size())),
                              "\\a long file name.exe"));
  // GetLongPathNameW looks the path up on disk, so a missing file gives 0 and the lambda turns
  // that into an error.
  EXPECT_FALSE(h.getLongPathName(u"C:\\no\\such\\file.exe"));
  EXPECT_FALSE(base::RemoveFile(file));
  ::RemoveDirectoryW(base::Utf16(*dir).c_str());
}

}  // namespace
}  // namespace rodiravo::platform::firewall
