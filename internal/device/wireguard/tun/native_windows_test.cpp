// The host TUN on Windows without wintun.dll beside the program (it is
// never shipped by the build): creation fails with the message that names
// the library and the installer, and leaves nothing open.
#include <gtest/gtest.h>

#include "internal/device/wireguard/tun/native.hpp"

namespace rodiravo::wg::tun {
namespace {

TEST(NativeWindows, WithoutWintunCreationSaysWhatIsMissing) {
  GUID g;
  g.bytes[0] = 0xab;
  for (const auto& guid : {std::optional<GUID>{}, std::optional<GUID>{g}}) {
    auto t = CreateTUNWithRequestedGUID("rodiravo", guid, 1420);
    ASSERT_FALSE(t) << "wintun.dll is beside the test program";
    const std::string text = t.error().Text();
    EXPECT_EQ(text.rfind("Error creating interface: unable to load library: ", 0), 0u) << text;
    EXPECT_NE(text.find("(wintun.dll) (wintun.dll must be next to rodiravo.exe; reinstall with install.ps1)"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace rodiravo::wg::tun
