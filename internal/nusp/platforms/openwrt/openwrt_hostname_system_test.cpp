// The host name set through the router backend reaches the kernel, in a
// UTS namespace (and a mount namespace) the test makes; the machine's own
// name is never touched. Root only.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "internal/base/files.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

std::string machineName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Runs body in a child in new namespaces; its exit code (0: all checks held).
int inNamespaces(int flags, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(flags) != 0) ::_exit(90);
    if ((flags & CLONE_NEWNS) && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 99;
  return WEXITSTATUS(status);
}

TEST(OpenWrtHostnameSystem, KernelAndPersistentFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for UTS and mount namespaces";
  const std::string before = machineName();
  testing::openWrtFixture f;
  f.dir.write("config/system", "config system\n\toption hostname 'OpenWrt'\n");
  f.dir.write("frozen", "frozen\n");
  // The kernel's file; init scripts only under the tree.
  auto backend = [&] {
    auto o = f.options();
    o.HostnamePath = "/proc/sys/kernel/hostname";
    auto b = NewOpenWrtBackend(o);
    b->uci->scriptRoot = f.dir.file("root");
    return b;
  };

  // Trimmed in both host-name files, as sent in UCI.
  EXPECT_EQ(inNamespaces(CLONE_NEWUTS, [&] {
              auto b = backend();
              if (b->Set(base::Background(), "Device.DeviceInfo.HostName", String("  rdv-gw-1 "))) return 1;
              utsname u{};
              if (::uname(&u) != 0 || std::string(u.nodename) != "rdv-gw-1") return 2;
              if (f.read("etc/hostname") != "rdv-gw-1\n") return 3;
              if (f.read("config/system").find("option hostname '  rdv-gw-1 '") == std::string::npos) return 4;
              return 0;
            }),
            0);

  // The kernel keeps 64 bytes: the error names the file and both texts.
  const std::string longName(70, 'h');
  EXPECT_EQ(inNamespaces(CLONE_NEWUTS, [&] {
              auto b = backend();
              auto err = b->Set(base::Background(), "Device.DeviceInfo.HostName", String(longName));
              const std::string want = "nusp openwrt setHostname persistence: /proc/sys/kernel/hostname: "
                                       "readback mismatch: wrote \"" + longName + "\", file now contains \"" +
                                       std::string(64, 'h') + "\" (RO bind-mount or external writer?)";
              if (err.Text() != want) return 1;
              if (f.read("etc/hostname") != longName + "\n") return 2;  // the other file is still written
              return 0;
            }),
            0);

  // A read-only persistent file: the error names it; the kernel name is set.
  EXPECT_EQ(inNamespaces(CLONE_NEWUTS | CLONE_NEWNS, [&] {
              const std::string etc = f.dir.file("etc/hostname");
              if (::mount(f.dir.file("frozen").c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                  ::mount(nullptr, etc.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return 10;
              }
              auto b = backend();
              auto err = b->Set(base::Background(), "Device.DeviceInfo.HostName", String("rdv-gw-2"));
              if (err.Text().rfind("nusp openwrt setHostname persistence: " + etc + ": ", 0) != 0) return 1;
              if (machineName() != "rdv-gw-2") return 2;
              if (f.read("etc/hostname") != "frozen\n") return 3;
              return 0;
            }),
            0);

  EXPECT_EQ(machineName(), before);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
