// The ONU glue of the host backend: the switch in the host state, the hand
// over of Sets and commands, and the staging folder of Upgrade().
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::recordingRunner;
using testing::tempDir;

// Points the ONU code at a root and a search path inside the temp folder, so it reads no files of
// the real machine. The host is a changed copy of the default one, and it shares the recorder with
// the backend, so r sees the commands of both.
std::shared_ptr<hostBackend> onuBackend(const tempDir& d, recordingRunner& r, const std::string& kind = "onu") {
  Options o;
  o.StatePath = d.file("onu.json");
  o.CommandRunner = r.runner();
  auto b = newHostBackend(kind, o);
  auto h = std::make_shared<fiberonu::Host>(fiberonu::DefaultHost());
  h->root = d.file("root");
  h->searchPath = {d.file("bin")};
  h->runner = r.runner();
  b->onuHost = h;
  return b;
}

std::string status(const Message& m) {
  auto v = m.Get("Device.NUSP_ONU.Status");
  return v ? ValueToString(*v) : "<absent>";
}

// The switch counts as on while the state file is missing, broken or lacks the key; only a stored
// false turns it off.
TEST(HostONU, SwitchInTheHostState) {
  tempDir d;
  recordingRunner r;
  auto b = onuBackend(d, r);
  EXPECT_TRUE(b->onuEnabled());
  d.write("onu.json", "{not json");
  EXPECT_TRUE(b->onuEnabled());
  // Another kind's switch is already in the file, and the Set must merge into it, not replace it.
  // The spaces around the path are trimmed.
  d.write("onu.json", "{\"olt_enabled\": true}");
  EXPECT_FALSE(b->Set(base::Background(), " Device.NUSP_ONU.Enable ", Bool(false)));
  auto st = nlohmann::json::parse(*base::ReadFile(d.file("onu.json")));
  EXPECT_EQ(st, (nlohmann::json{{"olt_enabled", true}, {"onu_enabled", false}}));
  EXPECT_FALSE(b->onuEnabled());
  Message m;
  b->collectONUStatic(base::Background(), m);
  EXPECT_EQ(status(m), "disabled");
  // A disabled ONU reports three fields and no more, the status among them.
  EXPECT_EQ(m.Fields().size(), 3u);
  EXPECT_FALSE(b->Set(base::Background(), "Device.NUSP_ONU.Enable", Bool(true)));
  EXPECT_EQ(nlohmann::json::parse(*base::ReadFile(d.file("onu.json")))["onu_enabled"], true);
}

TEST(HostONU, SetsAndCommandsReachTheONU) {
  tempDir d;
  recordingRunner r;
  auto b = onuBackend(d, r);
  // The interface table holds nothing but lo, so interface 9 cannot be found.
  d.write("root/proc/net/dev", "Inter-|\n face |\n lo: 0\n");
  // Served by the ONU's network setter: no interface 9 here.
  EXPECT_TRUE(base::Is(b->Set(base::Background(), "Device.NUSP_ONU.Network.Interface.9.Enable", Bool(true)),
                       ErrPathNotFound));
  EXPECT_TRUE(base::Is(b->Set(base::Background(), "Device.NUSP_ONU.Mode", String("gpon")), ErrPathUnsupported));
  EXPECT_TRUE(base::Is(b->ONUOperate(base::Background(), "Device.NUSP_ONU.Reset()", nullptr), ErrPathUnsupported));

  // The folder passed with a call must not leak into this process-wide default, which is compared
  // again after the calls.
  std::string before = fiberonu::stagingDir;
  auto in = std::make_shared<Message>();
  // Only the last element of the name counts: "../x/image.bin" is read as image.bin inside the
  // given folder, so the name cannot lead out of it.
  in->SetString("Device.NUSP_ONU.Upgrade().FileName", "../x/image.bin");
  auto e = b->ONUOperateWithDir(base::Background(), "Device.NUSP_ONU.Upgrade()", d.file("staged"), in);
  EXPECT_NE(e.Text().find("onu: read staged image: "), std::string::npos) << e.Text();
  const std::string image = (std::filesystem::path(d.file("staged")) / "image.bin").string();
  EXPECT_NE(e.Text().find(image), std::string::npos) << e.Text();
#if defined(_WIN32)
  // Backslashes and a drive name folders there too: only the last element is read.
  for (const char* name : {"..\\x\\image.bin", "C:image.bin", "C:\\Windows\\image.bin"}) {
    in->SetString("Device.NUSP_ONU.Upgrade().FileName", name);
    e = b->ONUOperateWithDir(base::Background(), "Device.NUSP_ONU.Upgrade()", d.file("staged"), in);
    EXPECT_NE(e.Text().find("open " + image + ":"), std::string::npos) << name << ": " << e.Text();
  }
#endif
  EXPECT_EQ(fiberonu::stagingDir, before);

  // These backends have an ONU host set too, so the refusal comes from the kind alone.
  for (const char* kind : {"olt", "linux"}) {
    tempDir d2;
    auto other = onuBackend(d2, r, kind);
    EXPECT_TRUE(base::Is(other->ONUOperate(base::Background(), "Device.NUSP_ONU.Reboot()", nullptr), ErrPathUnsupported));
    EXPECT_TRUE(base::Is(other->ONUOperateWithDir(base::Background(), "Device.NUSP_ONU.Upgrade()", "/elsewhere", in),
                         ErrPathUnsupported));
    EXPECT_EQ(fiberonu::stagingDir, before);
  }
  // None of the refused or failed calls above may have run a command.
  EXPECT_TRUE(r.calls().empty());
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
