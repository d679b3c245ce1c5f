// The nine OLT commands from the Operate dispatch through a real host
// backend of kind "olt" to a fake OLT web API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/operate.hpp"
#include "internal/nusp/fiberolt/fake_olt_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::agent {
namespace {

namespace fs = std::filesystem;

// Drives each command through uspOperator, the host backend and HTTP to the fake server, then
// compares the last path the server saw with the one in the table.
TEST(OperateOLT, TheNineCommandsReachTheOLT) {
  nusp::fiberolt::testing::fakeOLT olt;
  for (const char* p : {"/goform/setSystemReboot", "/goform/setSystemRestore", "/goform/setOntListReset",
                        "/goform/setOntListActive", "/goform/setOntListReboot", "/goform/setOntListDeactive",
                        "/cgi-bin/uploadCfg", "/cgi-bin/upgrade"}) {
    olt.json(p, "{}");
  }
  olt.json("/cgi-bin/DownloadCfg/olt_config.txt", "hostname olt\n");
  // The process id in the folder name keeps two test runs on one machine from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("rdv-olt-op-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The Upgrade row passes just the name "fw.bin", so the content "FW" can reach the server only
  // if the name is resolved under transferDir.
  std::ofstream(dir / "fw.bin") << "FW";
  nusp::platforms::Options po;
  po.StatePath = (dir / "olt.json").string();
  po.OLTAPIURL = olt.url();
  po.OLTAPIUser = "ops";
  po.OLTAPIPassword = "pw";
  // This runner answers with an empty success, so commands handed to it start no process on the
  // test machine.
  po.CommandRunner = [](const base::Context&, const std::string&, const std::vector<std::string>&,
                        const base::CommandOptions&) { return base::Result<base::CommandOutput>(base::CommandOutput{}); };
  OperateOptions o;
  o.backend = nusp::platforms::newHostBackend("olt", po);
  o.transferDir = dir.string();
  uspOperator op(o);
  auto in = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
    auto m = std::make_shared<nusp::Message>();
    for (const auto& [k, v] : kv) m->SetString(k, v);
    return m;
  };
  struct tc {
    const char* cmd;
    nusp::MessagePtr input;
    const char* path;
  };
  for (const auto& k : std::vector<tc>{
           {"Device.NUSP_OLT.Reboot()", nullptr, "/goform/setSystemReboot"},
           {"Device.NUSP_OLT.FactoryRestore()", nullptr, "/goform/setSystemRestore"},
           {"Device.NUSP_OLT.ONU.Reset()", in({{"Index", "0/1/1"}}), "/goform/setOntListReset"},
           {"Device.NUSP_OLT.ONU.Enable()", in({{"Index", "0/1/1"}}), "/goform/setOntListActive"},
           {"Device.NUSP_OLT.ONU.Reboot()", in({{"Index", "0/1/1"}}), "/goform/setOntListReboot"},
           {"Device.NUSP_OLT.ONU.Disable()", in({{"Index", "0/1/1"}}), "/goform/setOntListDeactive"},
           {"Device.NUSP_OLT.RestoreConfig()", in({{"Config", "hostname x\n"}}), "/cgi-bin/uploadCfg"},
           {"Device.NUSP_OLT.Upgrade()", in({{"FileName", "fw.bin"}}), "/cgi-bin/upgrade"},
       }) {
    // Without this, a command that sends nothing could pass on a request left by the row before
    // it.
    olt.clear();
    auto r = op.handleOperate(base::Background(), k.cmd, k.input);
    ASSERT_TRUE(r) << k.cmd << ": " << r.error().Text();
    ASSERT_FALSE(olt.seen().empty()) << k.cmd;
    // Only the last request is compared, so a command may send others before it.
    EXPECT_EQ(olt.seen().back().path, k.path) << k.cmd;
  }
  // This relies on Upgrade being the last row: clear() runs before each command, so the requests
  // still recorded are Upgrade's.
  EXPECT_EQ(olt.seen().back().files.find("file")->second.content, "FW");  // from the transfer directory
  auto r = op.handleOperate(base::Background(), "Device.NUSP_OLT.BackupConfig()", nullptr);
  // A successful result can still hold a null message, so both are checked before the dereference
  // below.
  ASSERT_TRUE(r && *r) << (r ? "no message" : r.error().Text());
  EXPECT_EQ((*r)->Get("Device.NUSP_OLT.Config")->AsString(), "hostname olt\n");
  // A null input must give an error result that names the missing Index, not a crash.
  r = op.handleOperate(base::Background(), "Device.NUSP_OLT.ONU.Reboot()", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "olt: Device.NUSP_OLT.ONU.Reboot() requires an Index input (ONU ID like 0/1/1)");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rodiravo::agent
