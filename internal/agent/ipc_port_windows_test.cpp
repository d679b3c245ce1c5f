// The port file on Windows, in a temporary folder of the test's own (TMP and
// TEMP name it), with the file's real owner and ACL.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/agent/ipc_port.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::agent {
namespace {

// Points TMP and TEMP at a fresh folder for each test and clears the port variable, so the lookup
// depends on the file alone. TearDown puts all three back before deleting the folder.
class IPCPortWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("rdv-ipcport-");
    ASSERT_TRUE(d);
    dir_ = *d;
    savedTmp_ = base::LookupEnv("TMP");
    savedTemp_ = base::LookupEnv("TEMP");
    savedPort_ = base::LookupEnv(kIPCPortEnv);
    // The path lookup takes the first non-empty variable, TMP here; the trailing backslash makes
    // it trim one.
    base::Setenv("TMP", dir_ + "\\");
    base::Setenv("TEMP", dir_ + "\\");
    // Nothing below may touch the real temporary folder.
    ASSERT_EQ(IPCPortFilePath(), dir_ + "\\rodiravo_ipc_port");
    base::Unsetenv(kIPCPortEnv);
  }
  void TearDown() override {
    restore("TMP", savedTmp_);
    restore("TEMP", savedTemp_);
    restore(kIPCPortEnv, savedPort_);
    std::error_code ec;
    std::filesystem::remove_all(base::FsPath(dir_), ec);
  }
  static void restore(const std::string& name, const std::optional<std::string>& v) {
    if (v) {
      base::Setenv(name, *v);
    } else {
      base::Unsetenv(name);
    }
  }
  std::string dir_;
  // nullopt means the variable was unset, and restore then unsets it again.
  std::optional<std::string> savedTmp_, savedTemp_, savedPort_;
};

// Everyone may write the file.
bool grantEveryoneWrite(const std::string& path) {
  // old points into the memory of sd, so sd is freed only after the merge has read it, and old is
  // never freed by itself. updated stays null if the merge fails.
  PACL old = nullptr, updated = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring w = base::Utf16(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                              &sd) != ERROR_SUCCESS) {
    return false;
  }
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = FILE_GENERIC_WRITE;
  // Adds to the rights already in the list, so the owner keeps access and the file is still
  // readable by this test.
  ea.grfAccessMode = GRANT_ACCESS;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  // ptstrName takes a non-const pointer, hence an array and not a literal.
  wchar_t everyone[] = L"Everyone";
  ea.Trustee.ptstrName = everyone;
  // The new list is applied only if the merge worked; the result is held until both buffers are
  // freed.
  bool ok = ::SetEntriesInAclW(1, &ea, old, &updated) == ERROR_SUCCESS &&
            ::SetNamedSecurityInfoW(const_cast<wchar_t*>(w.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, updated, nullptr) == ERROR_SUCCESS;
  ::LocalFree(updated);
  ::LocalFree(sd);
  return ok;
}

TEST_F(IPCPortWindowsTest, TheFileIsBelievedOnlyAsOurs) {
  // With no file there is nothing to report, and the default port is used.
  EXPECT_EQ(IPCPortFileProblem(), "");
  EXPECT_EQ(GetIPCPort(), "9034");

  ASSERT_FALSE(WriteIPCPortFile(9040));
  EXPECT_EQ(IPCPortFileProblem(), "");
  EXPECT_EQ(GetIPCPort(), "9040");

  // 100 bytes against a limit of 64: the text is refused whole, not cut short.
  ASSERT_FALSE(base::WriteFile(IPCPortFilePath(), std::string(100, '9'), 0644));
  EXPECT_EQ(IPCPortFileProblem(), "a file too long for a port");
  EXPECT_EQ(GetIPCPort(), "9034");

  // CreateDirectoryW fails on an existing name, so the file has to go first.
  ASSERT_FALSE(base::RemoveFile(IPCPortFilePath()));
  ASSERT_TRUE(::CreateDirectoryW(base::Utf16(IPCPortFilePath()).c_str(), nullptr));
  EXPECT_EQ(IPCPortFileProblem(), "a directory");
  EXPECT_EQ(GetIPCPort(), "9034");
}

TEST_F(IPCPortWindowsTest, AFileOthersMayWriteIsNotBelieved) {
  // The same writer's file is accepted in the test above, so the added write right is what turns
  // it down here.
  ASSERT_FALSE(WriteIPCPortFile(9041));
  ASSERT_TRUE(grantEveryoneWrite(IPCPortFilePath()));
  EXPECT_EQ(IPCPortFileProblem(), "a file writable by others");
  EXPECT_EQ(GetIPCPort(), "9034");
}

}  // namespace
}  // namespace rodiravo::agent
