// The host backend's OLT glue: collection, Sets, the enable flag, the two
// operate entries and the command-line address, against a fake OLT.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/fiberolt/cli.hpp"
#include "internal/nusp/fiberolt/client.hpp"
#include "internal/nusp/fiberolt/fake_olt_test.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using fiberolt::testing::fakeOLT;
using testing::recordingRunner;
using testing::tempDir;

// Backends built from the same directory share one state file, so a flag stored by one is visible
// to the next.
std::shared_ptr<hostBackend> backend(const tempDir& d, recordingRunner& r, const std::string& kind,
                                     const std::string& url, const std::string& user = "ops") {
  Options o;
  o.StatePath = d.file("olt.json");
  o.OLTAPIURL = url;
  o.OLTAPIUser = user;
  o.OLTAPIPassword = "pw";
  o.CommandRunner = r.runner();
  return newHostBackend(kind, o);
}

// The marker "<absent>" keeps a missing field apart from one with an empty value.
std::string get(const Message& m, const std::string& p) {
  auto v = m.Get(p);
  return v ? ValueToString(*v) : "<absent>";
}

TEST(HostOLTGlue, CommandLineAddress) {
  struct tc {
    std::string url, host;
  };
  // Covers a URL without a scheme, one with nothing behind the scheme, surrounding spaces, and a
  // bracketed IPv6 address whose inner colons must not be taken for the port.
  for (const auto& c : std::vector<tc>{{"http://192.168.10.1:8080/x", "192.168.10.1"},
                                       {"10.0.0.9/", "10.0.0.9"},
                                       {"http://", ""},
                                       {" https://10.1.1.1:8443 ", "10.1.1.1"},
                                       {"http://[fd00::1]:8080/", "[fd00::1]"},
                                       {"", ""}}) {
    EXPECT_EQ(cliHostFromURL(c.url), c.host) << c.url;
  }
  tempDir d;
  recordingRunner r;
  // The port 8443 of the web API gives way to the command line's 23.
  EXPECT_EQ(backend(d, r, "olt", "https://10.1.1.1:8443")->oltCLI()->host(), "10.1.1.1:23");
  EXPECT_EQ(backend(d, r, "olt", "")->oltCLI()->host(), "127.0.0.1:23");
  EXPECT_EQ(backend(d, r, "olt", "http://[::1]:80")->oltCLI()->host(), "[::1]:23");
  // An empty user takes the deployment's default, the same as the web API's.
  fiberolt::SetDefaultCredentials({"abcde", "fghij"});
  auto cli = backend(d, r, "olt", "", "")->oltCLI();
  EXPECT_EQ(cli->user(), "abcde");
  // Only the user was empty, so the configured password stays in use.
  EXPECT_EQ(cli->pass(), "pw");
  // The defaults are shared by the whole process, so they are reset for the tests that follow.
  fiberolt::SetDefaultCredentials({});
}

TEST(HostOLTGlue, EnableFlagAndCollection) {
  fakeOLT olt;
  olt.json("/goform/getSysStatus", R"({"port":[]})");
  // The list is deliberately out of order: 0/1/3 is expected as row 1, which leaves 0/1/9 as row
  // 2.
  olt.json("/goform/getOntListBrife", R"({"list":[{"onuid":"0/1/9"},{"onuid":"0/1/3"}]})");
  olt.json("/goform/setOntListActive", "{}");
  tempDir d;
  recordingRunner r;
  auto b = backend(d, r, "olt", olt.url());
  EXPECT_TRUE(b->oltEnabled());  // no state file
  Message m;
  b->collectOLTStatic(base::Background(), m);
  EXPECT_EQ(get(m, "Device.NUSP_OLT.Status"), "ok");
  EXPECT_EQ(get(m, "Device.NUSP_OLT.ONU.1.Index"), "0/1/3");

  // ONU.{i}.Enable names the row of that collection, even after the OLT's list changed.
  olt.json("/goform/getOntListBrife", R"({"list":[{"onuid":"0/1/1"}]})");
  // Forgets the requests of the collection, so that the last one seen below belongs to the Set.
  olt.clear();
  // Row 2 was 0/1/9 when collected. The request must still name it, although the OLT now lists
  // only 0/1/1.
  ASSERT_FALSE(b->Set(base::Background(), "Device.NUSP_OLT.ONU.2.Enable", Bool(true)));
  EXPECT_EQ(olt.seen().back().body, R"({"list":[{"onuid":"0/1/9"}]})");

  ASSERT_FALSE(b->Set(base::Background(), " Device.NUSP_OLT.Enable ", Bool(false)));
  // Looks at the file's text itself, which pins the key name that stored states depend on.
  EXPECT_NE(base::ReadFile(d.file("olt.json"))->find(R"("olt_enabled": false)"), std::string::npos);
  olt.clear();
  Message off;
  b->collectOLTStatic(base::Background(), off);
  EXPECT_EQ(get(off, "Device.NUSP_OLT.Status"), "disabled");
  // A disabled OLT must not be contacted at all, so it is not enough that the status reads
  // "disabled".
  EXPECT_TRUE(olt.seen().empty());
  ASSERT_FALSE(b->Set(base::Background(), "Device.NUSP_OLT.Enable", Bool(true)));
  EXPECT_NE(base::ReadFile(d.file("olt.json"))->find(R"("olt_enabled": true)"), std::string::npos);

  // With broken JSON the state cannot be read, and the switch falls back to enabled.
  std::ofstream(d.file("olt.json")) << "{not json";
  EXPECT_TRUE(b->oltEnabled());
  // Paths the OLT does not serve stay unsupported, bare.
  EXPECT_EQ(b->Set(base::Background(), "Device.NUSP_OLT.ProvisionedONU.1.Desc", String("x")).Text(),
            "nusp: path unsupported");
}

// Checks that only an OLT accepts the operate commands and that each call uses its own staging
// directory.
TEST(HostOLTGlue, OperateEntries) {
  fakeOLT olt;
  olt.json("/cgi-bin/upgrade", "{}");
  olt.json("/goform/setSystemReboot", "{}");
  tempDir d;
  recordingRunner r;
  // This backend points at the same fake OLT, so the empty request list below proves that the
  // refusal came before any contact.
  auto linux = backend(d, r, "linux", olt.url());
  auto in = std::make_shared<Message>();
  // The process id makes the name unlikely to exist in the system's temporary directory; the last
  // upgrade relies on the file being missing there.
  const std::string image = "olt-fw-" + std::to_string(::getpid()) + ".bin";
  in->SetString("Device.NUSP_OLT.Upgrade.FileName", image);
  EXPECT_TRUE(base::Is(linux->OLTOperate(base::Background(), "Device.NUSP_OLT.Reboot()", nullptr), ErrPathUnsupported));
  EXPECT_TRUE(base::Is(linux->OLTOperateWithDir(base::Background(), "Device.NUSP_OLT.Upgrade()", d.path(), in),
                       ErrPathUnsupported));
  EXPECT_TRUE(olt.seen().empty());

  auto b = backend(d, r, "olt", olt.url());
  std::ofstream(d.file(image)) << "FW";
  ASSERT_FALSE(b->OLTOperateWithDir(base::Background(), "Device.NUSP_OLT.Upgrade()", d.path(), in));
  EXPECT_EQ(olt.seen().back().files.find("file")->second.content, "FW");
  // The plain entry stages in the system temporary directory, not in the last call's.
  auto err = b->OLTOperate(base::Background(), "Device.NUSP_OLT.Upgrade()", in);
  // A result of 0 means the text starts with this prefix. The system's reason behind the file name
  // is left open.
  EXPECT_EQ(err.Text().rfind("olt: read staged image: open " +
                                 (std::filesystem::temp_directory_path() / image).string(),
                             0),
            0u)
      << err.Text();
  // The command may carry surrounding spaces, and a reboot needs no input message.
  ASSERT_FALSE(b->OLTOperate(base::Background(), " Device.NUSP_OLT.Reboot() ", nullptr));
  EXPECT_EQ(olt.seen().back().path, "/goform/setSystemReboot");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
