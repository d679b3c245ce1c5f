// The configuration tests' fixture: fixed identity sources, a resolver of
// the test's own and a folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/config/config.hpp"
#include "internal/config/device_id.hpp"
#include "internal/config/endpoint.hpp"

namespace rodiravo::config {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const std::string kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes
const std::string kMachineID = "3d1219c7c4c5404aaa1f6d2a48adfda4";
// sha256(hex(hmac-sha256(key=kMachineID, "norvale"))), computed independently.
const std::string kMachineDeviceID = "8668ef816fe7dbe7e91de14dd3ee06f43c7670869446851e9a38c1c5f3b04c05";

// Fixed identity sources and a resolver that never touches the network.
class ConfigTest : public ::testing::Test {
 protected:
  // The device-id sources and endpoint hooks are process-wide, so the previous ones are kept for
  // TearDown. With no interfaces and no serial, the machine id is the one source here that can
  // yield a stable id.
  void SetUp() override {
    oldSources_ = SetDeviceIDSources({[] { return base::Result<std::string>(kMachineID); },
                                      [] { return base::Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); },
                                      [] { return base::Result<std::string>(base::Error::New("no serial")); }});
    EndpointHooks h;
    h.lookup = [this](const std::string& host, Duration) -> base::Result<std::vector<base::netip::Addr>> {
      // Counted before the search, so a name without an answer counts too.
      ++lookups_;
      auto it = answers_.find(host);
      if (it == answers_.end()) return base::Error::New("lookup " + host + ": no such host");
      std::vector<base::netip::Addr> out;
      // The result is dereferenced unchecked: answers_ may hold only IP literals.
      for (const std::string& a : it->second) out.push_back(*base::netip::ParseAddr(a));
      return out;
    };
    // Records the pause instead of waiting, so retries on a failing name cost no test time.
    h.sleep = [this](Duration d) { pauses_.push_back(d); };
    oldHooks_ = SetEndpointHooks(h);
    dir_ = base::FsPath(base::MakeTempDir("config_test_").value());
    fs::permissions(dir_, fs::perms::owner_all);  // whatever the umask: Save refuses an open folder
  }
  void TearDown() override {
    // Restored before the fixture dies, because the lookup and sleep hooks capture this.
    SetDeviceIDSources(oldSources_);
    SetEndpointHooks(oldHooks_);
    fs::remove_all(dir_);
  }

  // The least that Validate accepts. The endpoint is a literal address, so no lookup runs, and
  // fields with defaults stay zero so that tests can watch them being filled.
  static Config valid() {
    Config c;
    c.PrivateKey = kKey32;
    c.Server.PublicKey = kKey32;
    c.Server.Endpoint = "192.0.2.1";
    return c;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // An unreadable file gives a marker text, so a comparison fails legibly instead of ending the
  // test.
  static std::string slurp(const std::string& p) { return base::ReadFile(p).value_or("<missing>"); }
  // A failed ASSERT leaves only this helper: the test is marked failed but its next line still
  // runs.
  static void spit(const std::string& p, const std::string& s) { ASSERT_FALSE(base::WriteFile(p, s, 0600)); }
#if !defined(_WIN32)
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
#endif

  // Host name to address literals, in the order the lookup returns them; a name not listed fails
  // to resolve.
  std::map<std::string, std::vector<std::string>> answers_;
  int lookups_ = 0;
  std::vector<Duration> pauses_;
  fs::path dir_;

 private:
  DeviceIDSources oldSources_;
  EndpointHooks oldHooks_;
};

}  // namespace
}  // namespace rodiravo::config
