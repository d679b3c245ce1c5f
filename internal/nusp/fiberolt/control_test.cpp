// OLT settings and commands, network ones included, against a fake OLT.
#include "internal/nusp/fiberolt/control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/nusp/backend.hpp"
#include "internal/nusp/fiberolt/fake_olt_test.hpp"

namespace rodiravo::nusp::fiberolt {
namespace {

using testing::answer;
using testing::fakeOLT;

// An empty string stands for success, so one comparison covers both the expected failures and the
// expected passes.
std::string errText(const base::Error& e) { return e ? e.Text() : ""; }

// Puts each input under the prefix "Device.NUSP_OLT.Cmd."; this works because OperateInputString
// looks only at how a path ends.
Message inputs(std::initializer_list<std::pair<const char*, Value>> kv) {
  Message m;
  for (const auto& [k, v] : kv) m.Set(std::string("Device.NUSP_OLT.Cmd.") + k, v);
  return m;
}

// One fake OLT with a client pointed at it. calls() and logins() split the recorded requests into
// work and authentication, so a test can check both.
struct fixture {
  fakeOLT olt;
  // Must stay below olt: members are built in the order they are declared, and this initializer
  // takes the fake's address.
  Client c{olt.url(), "u", "p"};
  base::Context bg = base::Background();
  // The requests after the logins: path and body.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : olt.seen()) {
      if (r.path != "/login/Auth") out.push_back(r.path + " " + r.body);
    }
    return out;
  }
  int logins() {
    int n = 0;
    for (const auto& r : olt.seen()) n += r.path == "/login/Auth";
    return n;
  }
};

// Each case checks the error text, the exact request and the login count. A refused path must
// cause neither a request nor a login; a served one costs one of each.
TEST(OLTControl, NetworkSets) {
  fixture f;
  // The answers carry an "err" member and the sets still pass, so this test fixes that such a
  // reply body is not taken as a failure.
  for (const char* p : {"/goform/setSystemTimeInfo", "/goform/setQuickCfgNetwork"}) f.olt.json(p, R"({"err":"x"})");
  struct tc {
    std::string path;
    Value v;
    std::string wantErr, wantCall;
  };
  const std::string net = "Device.NUSP_OLT.Network.";
  const std::string unsup = "nusp: path unsupported";
  // Two cases show how values convert: the text "true" sends ntpEnable "0", and an empty server
  // name goes out as "". The path with spaces around it shows SetOLTParam trimming before it
  // matches.
  for (const auto& k : std::vector<tc>{
           {net + "NTP.Enabled", Bool(true), "", R"(/goform/setSystemTimeInfo {"ntpEnable":"1"})"},
           {net + "NTP.Enabled", String("true"), "", R"(/goform/setSystemTimeInfo {"ntpEnable":"0"})"},
           {net + "NTP.Server", String(""), "", R"(/goform/setSystemTimeInfo {"ntpServer":""})"},
           {net + "DNS.Server.2.Address", String("1.1.1.1"), "", R"(/goform/setSystemTimeInfo {"dnsServer2":"1.1.1.1"})"},
           {" " + net + "Mgmt.IPAddress ", String("10.0.0.9"), "", R"(/goform/setQuickCfgNetwork {"ip":"10.0.0.9"})"},
           {net + "Mgmt.SubnetMask", String("255.0.0.0"), "", R"(/goform/setQuickCfgNetwork {"mask":"255.0.0.0"})"},
           {net + "Mgmt.Gateway", String("x"), unsup, ""},
           {net + "Mgmt.VLAN", Uint(3), unsup, ""},
           {net + "DNS.Server.3.Address", String("x"), unsup, ""},
           {net + "ntp.server", String("x"), unsup, ""},
           {"Device.NUSP_OLT.PONPort.1.Enable", Bool(true), unsup, ""},
           {"Device.NUSP_OLT.ONU.0.Enable", Bool(true), unsup, ""},
           {"Device.NUSP_OLT.ONU.x.Enable", Bool(true), unsup, ""},
           {"Device.NUSP_OLT.ONU.1.A.B", Bool(true), unsup, ""},
           {"Device.NUSP_OLT.Enable", Bool(true), unsup, ""},  // no callback
       }) {
    // Makes the counts below belong to this case alone. The client is shared by all cases, so one
    // login per served case also shows that each set asks for its own.
    f.olt.clear();
    EXPECT_EQ(errText(SetOLTParam(f.bg, f.c, k.path, nullptr, k.v)), k.wantErr) << k.path;
    EXPECT_EQ(f.calls(), k.wantCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.wantCall})
        << k.path;
    EXPECT_EQ(f.logins(), k.wantCall.empty() ? 0 : 1) << k.path;
  }
  EXPECT_EQ(f.c.baseURL(), f.olt.url());
  // From here the OLT fails: first the HTTP status and body must reach the caller, then a refused
  // login must, wrapped with "olt: login:".
  f.olt.on("/goform/setQuickCfgNetwork", [](const httplib::Request&) { return answer{500, "busy", {}, {}}; });
  EXPECT_EQ(errText(SetOLTParam(f.bg, f.c, net + "Mgmt.IPAddress", nullptr, String("1"))),
            "olt api /goform/setQuickCfgNetwork: http 500: busy");
  f.olt.json("/login/Auth", R"({"errCode":"no"})");
  EXPECT_EQ(errText(SetOLTParam(f.bg, f.c, net + "NTP.Server", nullptr, String("1"))), "olt: login: olt api login: errCode=no");
}

TEST(OLTControl, EnableCallbackAndONUEnable) {
  fixture f;
  std::vector<bool> got;
  auto cb = [&](bool on) {
    got.push_back(on);
    return base::Error();
  };
  ASSERT_FALSE(SetOLTParam(f.bg, f.c, " Device.NUSP_OLT.Enable ", cb, Bool(false)));
  ASSERT_FALSE(SetOLTParam(f.bg, f.c, "Device.NUSP_OLT.Enable", cb, String("true")));
  // The second entry comes from the text "true", which AsBool turns into false.
  EXPECT_EQ(got, (std::vector<bool>{false, false}));

  // Before any collection: the brief list in byte order of its ids.
  f.olt.json("/goform/getOntListBrife", R"({"list":[{"onuid":"0/1/2"},{"onuid":"0/1/10"},{"id":" 0/1/3 "}]})");
  f.olt.json("/goform/setOntListActive", "{}");
  f.olt.json("/goform/setOntListDeactive", "{}");
  ASSERT_FALSE(SetOLTParam(f.bg, f.c, "Device.NUSP_OLT.ONU.1.Enable", nullptr, Bool(true)));
  // As text the ids sort to "0/1/10", "0/1/2", "0/1/3", so row 1 is "0/1/10" although the list
  // names "0/1/2" first. Had " 0/1/3 " kept its leading space, it would have sorted first instead.
  EXPECT_EQ(f.calls().back(), R"(/goform/setOntListActive {"list":[{"onuid":"0/1/10"}]})");
  EXPECT_EQ(f.logins(), 2);  // the lookup's and the action's
  // Three ids were listed, so row 4 is one past the end.
  EXPECT_TRUE(base::Is(SetOLTParam(f.bg, f.c, "Device.NUSP_OLT.ONU.4.Enable", nullptr, Bool(true)), ErrPathNotFound));
  f.olt.clear();
  EXPECT_EQ(errText(SetOLTParam(f.bg, f.c, "Device.NUSP_OLT.ONU.1.Name", nullptr, Bool(true))), "nusp: path unsupported");
  // The list query still goes out for an unknown leaf, since the row is resolved first; no action
  // follows it.
  EXPECT_EQ(f.calls(), std::vector<std::string>{R"(/goform/getOntListBrife {"PonPortName":"all"})"});

  // After a collection: the row that collection numbered, without a lookup.
  ONURows rows;
  rows.Store({"0/2/1", "0/2/5"});
  f.olt.clear();
  // Uint(1) counts as false too, so row 2 of the stored rows, "0/2/5", is deactivated.
  ASSERT_FALSE(SetOLTParam(f.bg, f.c, "Device.NUSP_OLT.ONU.2.Enable", nullptr, Uint(1), &rows));
  EXPECT_EQ(f.calls(), std::vector<std::string>{R"(/goform/setOntListDeactive {"list":[{"onuid":"0/2/5"}]})"});
  // There is no fall-back past the stored rows, although the OLT's own list does hold a third id.
  EXPECT_TRUE(base::Is(SetOLTParam(f.bg, f.c, "Device.NUSP_OLT.ONU.3.Enable", nullptr, Bool(true), &rows),
                       ErrPathNotFound));
  // An OLT that cannot be reached resolves nothing.
  f.olt.json("/login/Auth", R"({"errCode":"x"})");
  // No rows are passed here, so the lookup has to log in; its failure shows as a missing path, not
  // as a login error.
  EXPECT_TRUE(base::Is(SetOLTParam(f.bg, f.c, "Device.NUSP_OLT.ONU.1.Enable", nullptr, Bool(true)), ErrPathNotFound));
}

// Checks device and ONU commands for error text, request and login count. Reboot() and
// FactoryRestore() send an empty object, while the ONU commands wrap the id in a list of one.
TEST(OLTControl, Commands) {
  fixture f;
  for (const char* p : {"/goform/setSystemReboot", "/goform/setSystemRestore", "/goform/setOntListReset",
                        "/goform/setOntListReboot", "/goform/setOntListActive", "/goform/setOntListDeactive"}) {
    f.olt.json(p, "{}");
  }
  struct tc {
    std::string path;
    Message in;
    std::string wantErr, wantCall;
  };
  const std::string unsup = "nusp: path unsupported";
  // k is not const because OLTOperate takes a mutable message for its results. Paths without "()"
  // must be refused: a command name counts only with its parentheses. ONUIndex serving as Index
  // rests on the suffix match in OperateInputString.
  for (auto& k : std::vector<tc>{
           {" Device.NUSP_OLT.Reboot() ", {}, "", "/goform/setSystemReboot {}"},
           {"Device.NUSP_OLT.FactoryRestore()", {}, "", "/goform/setSystemRestore {}"},
           {"Device.NUSP_OLT.Reboot", {}, unsup, ""},
           {"Device.NUSP_OLT.ONU.Reboot()", {}, "olt: Device.NUSP_OLT.ONU.Reboot() requires an Index input (ONU ID like 0/1/1)", ""},
           {"Device.NUSP_OLT.ONU.Reboot()", inputs({{"Index", String("0/1/7")}}), "",
            R"(/goform/setOntListReboot {"list":[{"onuid":"0/1/7"}]})"},
           // Any text goes to the OLT as one JSON member, CR LF included.
           {"Device.NUSP_OLT.ONU.Reset()", inputs({{"ONUIndex", String("0/1/1\r\nx")}}), "",
            R"(/goform/setOntListReset {"list":[{"onuid":"0/1/1\r\nx"}]})"},
           {"Device.NUSP_OLT.ONU.Enable()", inputs({{"Index", String("1")}}), "",
            R"(/goform/setOntListActive {"list":[{"onuid":"1"}]})"},
           {"Device.NUSP_OLT.ONU.Disable()", inputs({{"Index", String("1")}}), "",
            R"(/goform/setOntListDeactive {"list":[{"onuid":"1"}]})"},
           {"Device.NUSP_OLT.RestoreConfig()", inputs({{"Config", String("")}}),
            "olt: RestoreConfig() requires a Config input field", ""},
           {"Device.NUSP_OLT.Network.Whatever()", {}, unsup, ""},
           {"Device.NUSP_OLT.Network.ACL.Add", {}, unsup, ""},
       }) {
    f.olt.clear();
    // The staging directory does not exist, which these commands must not notice, since only
    // Upgrade() reads from it.
    EXPECT_EQ(errText(OLTOperate(f.bg, f.c, k.path, &k.in, "/nonexistent")), k.wantErr) << k.path;
    EXPECT_EQ(f.calls(), k.wantCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.wantCall})
        << k.path;
    EXPECT_EQ(f.logins(), k.wantCall.empty() ? 0 : 1) << k.path;
  }
  // A null message is accepted by a command that has neither inputs nor results.
  EXPECT_EQ(errText(OLTOperate(f.bg, f.c, "Device.NUSP_OLT.Reboot()", nullptr, "")), "");
}

TEST(OLTControl, BackupRestoreAndUpgrade) {
  fixture f;
  f.olt.json("/cgi-bin/DownloadCfg/olt_config.txt", "line1\r\nline2\n");
  f.olt.json("/cgi-bin/uploadCfg", "{}");
  f.olt.json("/cgi-bin/upgrade", "{}");
  Message m;
  m.Set("Device.NUSP_OLT.Config", String("old"));
  ASSERT_FALSE(OLTOperate(f.bg, f.c, "Device.NUSP_OLT.BackupConfig()", &m, ""));
  // The text must arrive byte for byte, CR LF and final line feed included, and replace the old
  // value rather than add a second field.
  ASSERT_EQ(m.Fields().size(), 1u);
  EXPECT_EQ(m.Get("Device.NUSP_OLT.Config")->AsString(), "line1\r\nline2\n");
  // Without a message the download still succeeds; its text is dropped.
  ASSERT_FALSE(OLTOperate(f.bg, f.c, "Device.NUSP_OLT.BackupConfig()", nullptr, ""));

  Message in = inputs({{"Config", String("cfg")}});
  ASSERT_FALSE(OLTOperate(f.bg, f.c, "Device.NUSP_OLT.RestoreConfig()", &in, ""));
  auto up = f.olt.seen().back();
  EXPECT_EQ(up.path, "/cgi-bin/uploadCfg");
  EXPECT_EQ(up.files.find("file")->second.filename, "olt_config.txt");
  EXPECT_EQ(up.files.find("file")->second.content, "cfg");

  // The process id keeps parallel runs apart in the shared temporary directory.
  auto dir = std::filesystem::temp_directory_path() / ("olt-stage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "fw.bin") << "IMAGE";
  struct tc {
    std::string name, wantErr;
  };
  // The first two cases pass because only the last path element counts: both read fw.bin from dir
  // and ignore the directories named. The later names are refused for ending in "..", "." or
  // control characters, which %q prints escaped.
  std::vector<tc> cases{
      {"../fw.bin", ""},
      {"/elsewhere/sub/fw.bin/", ""},
      {"", "olt: Upgrade() requires a FileName input (the staged image file)"},
      {"..", R"(olt: read staged image: invalid file name "..")"},
      {"a/.", R"(olt: read staged image: invalid file name "a/.")"},
      {"fw.bin\r\n", R"(olt: read staged image: invalid file name "fw.bin\r\n")"},
  };
#if defined(_WIN32)
  // Windows refuses to open a folder as a file.
  cases.push_back({"sub", "olt: read staged image: open " + (dir / "sub").string() + ": Permission denied"});
#else
  // Here the directory does open, and the regular-file check is what refuses it.
  cases.push_back({"sub", "olt: read staged image: " + (dir / "sub").string() + ": not a regular file"});
  // A link is not followed, a FIFO not waited on.
  std::filesystem::create_symlink("/etc/passwd", dir / "link.bin");
  ::mkfifo((dir / "fifo.bin").c_str(), 0600);
  // The ending is the system's text for ELOOP, so this expectation depends on the C library's
  // wording.
  cases.push_back({"link.bin", "olt: read staged image: open " + (dir / "link.bin").string() + ": Too many levels of symbolic links"});
  cases.push_back({"fifo.bin", "olt: read staged image: " + (dir / "fifo.bin").string() + ": not a regular file"});
#endif
  const std::string upgrade = "Device.NUSP_OLT.Upgrade()";
  for (const auto& k : cases) {
    f.olt.clear();
    Message fin = inputs({{"FileName", String(k.name)}});
    EXPECT_EQ(errText(OLTOperate(f.bg, f.c, upgrade, &fin, dir.string())), k.wantErr) << k.name;
    if (k.wantErr.empty()) {
      auto r = f.olt.seen().back();
      EXPECT_EQ(r.path, "/cgi-bin/upgrade");
      EXPECT_EQ(r.files.find("file")->second.filename, "fw.bin");
      EXPECT_EQ(r.files.find("file")->second.content, "IMAGE");
    } else {
      // A refused image must fail before the login, so not even a login request may appear.
      EXPECT_TRUE(f.olt.seen().empty()) << k.name;
    }
  }
  std::filesystem::remove_all(dir);
  f.olt.on("/cgi-bin/DownloadCfg/olt_config.txt", [](const httplib::Request&) { return answer{500, "", {}, {}}; });
  EXPECT_EQ(errText(OLTOperate(f.bg, f.c, "Device.NUSP_OLT.BackupConfig()", &m, "")),
            "olt: backup config: download config: http 500");
  // m still holds the earlier backup: a failed download leaves the message as it was.
  EXPECT_EQ(m.Get("Device.NUSP_OLT.Config")->AsString(), "line1\r\nline2\n");
}

// Runs every command of the table twice, once lacking a required input and once with enough of
// them, and compares the posted body as text.
TEST(OLTControl, NetworkCommands) {
  fixture f;
  const std::string net = "Device.NUSP_OLT.Network.";
  for (const char* p : {"/goform/setAclListInfo", "/goform/delAclList", "/goform/setStaticRouteInfo",
                        "/goform/delStaticRouteList", "/goform/setQvlanInfo", "/goform/delQvlanList",
                        "/goform/setServicePort", "/goform/delPortOnu"}) {
    // The commands pass although each answer says "error": the handler gives post a null pointer
    // for the reply, and its text is not judged.
    f.olt.json(p, R"({"result":"error"})");
  }
  struct tc {
    std::string cmd;
    Message in;
    std::string wantErr, wantCall;
  };
  // Members appear in alphabetical order because nlohmann::json sorts object keys by default,
  // whatever the order in the command table. Uint(80) goes out as the string "80", and inputs left
  // out go out as "".
  for (auto& k : std::vector<tc>{
           {"ACL.Add()", inputs({{"Name", String("")}}), "olt: ACL.Add() requires a Name input", ""},
           {"ACL.Add()", inputs({{"Name", String("web")}, {"DstPort", Uint(80)}}), "",
            R"(/goform/setAclListInfo {"action":"","dstIp":"","dstPort":"80","name":"web","protocol":"","srcIp":"","srcPort":""})"},
           {"ACL.Delete()", {}, "olt: ACL.Delete() requires an ID input", ""},
           {"ACL.Delete()", inputs({{"ID", String("3")}}), "", R"(/goform/delAclList {"id":"3"})"},
           {"Route.Add()", inputs({{"Mask", String("x")}}), "olt: Route.Add() requires a Destination input", ""},
           {"Route.Add()", inputs({{"Destination", String("10.0.0.0")}, {"Gateway", String("10.0.0.1")}}), "",
            R"(/goform/setStaticRouteInfo {"destination":"10.0.0.0","gateway":"10.0.0.1","interface":"","mask":""})"},
           {"Route.Delete()", {}, "olt: Route.Delete() requires a Destination input", ""},
           {"Route.Delete()", inputs({{"Destination", String("d")}}), "", R"(/goform/delStaticRouteList {"destination":"d"})"},
           {"QVLAN.Add()", {}, "olt: QVLAN.Add() requires a StartVLAN input", ""},
           {"QVLAN.Add()", inputs({{"StartVLAN", Uint(100)}}), "",
            R"(/goform/setQvlanInfo {"endvlan":"100","startvlan":"100","vlanEn":"1"})"},
           {"QVLAN.Delete()", {}, "olt: QVLAN.Delete() requires an ID input", ""},
           {"QVLAN.Delete()", inputs({{"ID", String("7")}}), "", R"(/goform/delQvlanList {"id":"7"})"},
           {"ServicePort.Add()", inputs({{"PONPort", String("1")}}),
            "olt: ServicePort.Add() requires PONPort and OnuID inputs", ""},
           {"ServicePort.Add()", inputs({{"PONPort", String("1")}, {"OnuID", String("2")}, {"SVLAN", String("10")}}),
            "",
            R"(/goform/setServicePort {"cvlan":"","gemport":"","onuId":"2","ponPort":"1","svlan":"10","vlanmode":""})"},
           {"ServicePort.Delete()", inputs({{"PONPort", String("1")}}),
            "olt: ServicePort.Delete() requires PONPort and OnuID inputs", ""},
           {"ServicePort.Delete()", inputs({{"PONPort", String("1")}, {"OnuID", String("2")}}), "",
            R"(/goform/delPortOnu {"onuId":"2","ponPort":"1"})"},
       }) {
    f.olt.clear();
    EXPECT_EQ(errText(OLTOperate(f.bg, f.c, net + k.cmd, &k.in, "")), k.wantErr) << k.cmd;
    EXPECT_EQ(f.calls(), k.wantCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.wantCall})
        << k.cmd;
    EXPECT_EQ(f.logins(), k.wantCall.empty() ? 0 : 1) << k.cmd;
  }
  f.olt.on("/goform/delAclList", [](const httplib::Request&) { return answer{500, "no", {}, {}}; });
  Message id = inputs({{"ID", String("3")}});
  // Calls OLTNetworkOperate directly with the full path, and shows that an error from post comes
  // back without an added prefix.
  EXPECT_EQ(errText(OLTNetworkOperate(f.bg, f.c, net + "ACL.Delete()", &id)), "olt api /goform/delAclList: http 500: no");

  // The backup makes no login: a client that never logged in sends no cookie.
  Client fresh(f.olt.url(), "u", "p");
  f.olt.clear();
  f.olt.json("/cgi-bin/DownloadCfg/olt_config.txt", "cfg");
  ASSERT_FALSE(OLTNetworkOperate(f.bg, fresh, net + "BackupNetworkConfig()", nullptr));
  Message out;
  out.Set(net + "Config", String("old"));
  ASSERT_FALSE(OLTNetworkOperate(f.bg, fresh, net + "BackupNetworkConfig()", &out));
  EXPECT_EQ(out.Get(net + "Config")->AsString(), "cfg");
  EXPECT_EQ(out.Fields().size(), 1u);
  // One download belongs to the call without a message and one to the call with it.
  EXPECT_EQ(f.olt.paths(), (std::vector<std::string>{"/cgi-bin/DownloadCfg/olt_config.txt",
                                                     "/cgi-bin/DownloadCfg/olt_config.txt"}));
  EXPECT_EQ(f.olt.seen().front().cookie, "");
}

}  // namespace
}  // namespace rodiravo::nusp::fiberolt
