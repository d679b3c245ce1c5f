#include "internal/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/device_id.hpp"
#include "internal/config/endpoint.hpp"

namespace rodiravo::config {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const std::string kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";        // 32 bytes
const std::string kKey31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";        // 31 bytes
const std::string kKey33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";        // 33 bytes
const std::string kMachineID = "3d1219c7c4c5404aaa1f6d2a48adfda4";
// sha256(hex(hmac-sha256(key=kMachineID, "norvale"))), computed independently.
const std::string kMachineDeviceID = "8668ef816fe7dbe7e91de14dd3ee06f43c7670869446851e9a38c1c5f3b04c05";

// Fixed identity sources and a resolver that never touches the network.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldSources_ = SetDeviceIDSources({[] { return base::Result<std::string>(kMachineID); },
                                      [] { return base::Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); },
                                      [] { return base::Result<std::string>(base::Error::New("no serial")); }});
    EndpointHooks h;
    h.lookup = [this](const std::string& host, Duration) -> base::Result<std::vector<base::netip::Addr>> {
      ++lookups_;
      auto it = answers_.find(host);
      if (it == answers_.end()) return base::Error::New("lookup " + host + ": no such host");
      std::vector<base::netip::Addr> out;
      for (const std::string& a : it->second) out.push_back(*base::netip::ParseAddr(a));
      return out;
    };
    h.sleep = [this](Duration d) { pauses_.push_back(d); };
    oldHooks_ = SetEndpointHooks(h);
    dir_ = fs::temp_directory_path() / ("config_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);  // whatever the umask: Save refuses an open folder
  }
  void TearDown() override {
    SetDeviceIDSources(oldSources_);
    SetEndpointHooks(oldHooks_);
    fs::remove_all(dir_);
  }

  static Config valid() {
    Config c;
    c.PrivateKey = kKey32;
    c.Server.PublicKey = kKey32;
    c.Server.Endpoint = "192.0.2.1";
    return c;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) { return base::ReadFile(p).value_or("<missing>"); }
  static void spit(const std::string& p, const std::string& s) { ASSERT_FALSE(base::WriteFile(p, s, 0600)); }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  std::map<std::string, std::vector<std::string>> answers_;
  int lookups_ = 0;
  std::vector<Duration> pauses_;
  fs::path dir_;

 private:
  DeviceIDSources oldSources_;
  EndpointHooks oldHooks_;
};

TEST_F(ConfigTest, ValidateRefusals) {
  struct Case {
    const char* name;
    std::function<void(Config&)> mutate;
    const char* want;  // nullptr: passes
  };
  const Case cases[] = {
      {"empty private key", [](Config& c) { c.PrivateKey = ""; }, "private key required"},
      // Keys are checked here, before anything is brought up with them.
      {"blank private key", [](Config& c) { c.PrivateKey = " "; },
       "private key must be a base64-encoded 32-byte WireGuard key"},
      {"private key not base64", [](Config& c) { c.PrivateKey = "not base64!"; },
       "private key must be a base64-encoded 32-byte WireGuard key"},
      {"private key 31 bytes", [](Config& c) { c.PrivateKey = kKey31; },
       "private key must be a base64-encoded 32-byte WireGuard key"},
      {"private key 33 bytes", [](Config& c) { c.PrivateKey = kKey33; },
       "private key must be a base64-encoded 32-byte WireGuard key"},
      {"private key checked before the server key", [](Config& c) { c.PrivateKey = kKey31; c.Server.PublicKey = ""; },
       "private key must be a base64-encoded 32-byte WireGuard key"},
      {"own public key 31 bytes", [](Config& c) { c.PublicKey = kKey31; },
       "public key must be a base64-encoded 32-byte WireGuard key"},
      {"own public key may be absent", [](Config& c) { c.PublicKey = ""; }, nullptr},
      {"no server key", [](Config& c) { c.Server.PublicKey = ""; }, "server public key required"},
      {"blank server key", [](Config& c) { c.Server.PublicKey = " \t "; }, "server public key required"},
      {"server key not base64", [](Config& c) { c.Server.PublicKey = "!!!!"; },
       "server public key must be a base64-encoded 32-byte WireGuard key"},
      {"server key 31 bytes", [](Config& c) { c.Server.PublicKey = kKey31; },
       "server public key must be a base64-encoded 32-byte WireGuard key"},
      {"server key 33 bytes", [](Config& c) { c.Server.PublicKey = kKey33; },
       "server public key must be a base64-encoded 32-byte WireGuard key"},
      {"server key without padding", [](Config& c) { c.Server.PublicKey = kKey32.substr(0, 43); },
       "server public key must be a base64-encoded 32-byte WireGuard key"},
      {"server key URL alphabet", [](Config& c) { c.Server.PublicKey = "-" + kKey32.substr(1); },
       "server public key must be a base64-encoded 32-byte WireGuard key"},
      {"server key with blanks around", [](Config& c) { c.Server.PublicKey = " " + kKey32 + "\n"; }, nullptr},
      {"no endpoint", [](Config& c) { c.Server.Endpoint = ""; }, "server endpoint required"},
      {"endpoint checked after the key", [](Config& c) { c.Server.Endpoint = ""; c.Server.PublicKey = kKey31; },
       "server public key must be a base64-encoded 32-byte WireGuard key"},
      {"unresolvable endpoint", [](Config& c) { c.Server.Endpoint = "nowhere.test"; },
       "failed to resolve endpoint nowhere.test: resolve hostname nowhere.test: lookup nowhere.test: no such host"},
      {"IPv6 literal", [](Config& c) { c.Server.Endpoint = "2001:db8::1"; }, nullptr},
  };
  for (const Case& tc : cases) {
    Config c = valid();
    tc.mutate(c);
    Config before = c;
    base::Error err = c.Validate();
    if (tc.want) {
      EXPECT_EQ(err.Text(), tc.want) << tc.name;
      // A refused record is left exactly as it was.
      EXPECT_EQ(c.Server.Port, before.Server.Port) << tc.name;
      EXPECT_EQ(c.Interface.MTU, 0) << tc.name;
      EXPECT_EQ(c.Interface.TUNName, "") << tc.name;
      EXPECT_EQ(c.Auth.RefreshTime.count(), 0) << tc.name;
      EXPECT_EQ(c.Server.Endpoint, before.Server.Endpoint) << tc.name;
    } else {
      EXPECT_FALSE(err) << tc.name << ": " << err.Text();
      EXPECT_EQ(c.Server.PublicKey, before.Server.PublicKey) << tc.name << ": the stored key keeps its blanks";
    }
  }
}

TEST_F(ConfigTest, ValidateDefaults) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"zero fields get defaults", [](Config&) {},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, 51820);
         EXPECT_EQ(c.Interface.MTU, 1420);
         EXPECT_EQ(c.Interface.TUNName, "Norvale");
         EXPECT_EQ(c.Auth.RefreshTime, std::chrono::hours(24));
         EXPECT_EQ(c.Auth.RefreshTime.count(), 86400000000000);
         EXPECT_EQ(c.Interface.ListenPort, 0);
         EXPECT_EQ(c.Server.PersistentKeepalive, 0);
       }},
      {"set fields stay",
       [](Config& c) {
         c.Server.Port = 1;
         c.Interface.MTU = 1280;
         c.Interface.TUNName = "wg9";
         c.Auth.RefreshTime = std::chrono::minutes(5);
         c.Interface.ListenPort = 40000;
         c.Server.PersistentKeepalive = 25;
       },
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, 1);
         EXPECT_EQ(c.Interface.MTU, 1280);
         EXPECT_EQ(c.Interface.TUNName, "wg9");
         EXPECT_EQ(c.Auth.RefreshTime, std::chrono::minutes(5));
         EXPECT_EQ(c.Interface.ListenPort, 40000);
         EXPECT_EQ(c.Server.PersistentKeepalive, 25);
       }},
      {"negative values are not zero", [](Config& c) { c.Server.Port = -1; c.Interface.MTU = -5; },
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, -1);
         EXPECT_EQ(c.Interface.MTU, -5);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = valid();
    tc.set(c);
    ASSERT_FALSE(c.Validate());
    tc.check(c);
    // A second run finds everything in place and changes nothing.
    Config again = c;
    ASSERT_FALSE(again.Validate());
    EXPECT_EQ(*MarshalJSON(again), *MarshalJSON(c));
  }
  EXPECT_EQ(lookups_, 0) << "literal endpoints need no lookup";
}

TEST_F(ConfigTest, HostNameEndpointIsReplacedAndSavedAsAddress) {
  answers_["hub.example.test"] = {"2001:db8::7", "198.51.100.7"};
  const std::string file = path("cfg.json");
  Config c = valid();
  c.Server.Endpoint = "hub.example.test";
  ASSERT_FALSE(c.SaveToFile(file));
  auto loaded = LoadFromFile(file);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Server.Endpoint, "198.51.100.7");
  ASSERT_FALSE(loaded->Save());
  auto again = UnmarshalJSON(slurp(file));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Server.Endpoint, "198.51.100.7");
}

TEST_F(ConfigTest, JSONFormGolden) {
  Config c;
  c.DeviceID = "dev";
  c.TenantID = "t1";
  c.PrivateKey = "priv";
  c.PublicKey = "pub";
  c.Server.Endpoint = "192.0.2.1";
  c.Server.Port = 51820;
  c.Server.PublicKey = kKey32;
  c.Server.AllowedIPs = List<std::string>{"10.0.0.0/8", "fd00::/8"};
  c.Server.PersistentKeepalive = 25;
  c.Interface.Addresses = List<base::netip::Prefix>{*base::netip::ParsePrefix("10.1.2.3/32"),
                                                    *base::netip::ParsePrefix("fd00::3/128")};
  c.Interface.MTU = 1420;
  c.Interface.DNS = List<std::string>(std::vector<std::string>{});
  c.Interface.TUNName = "Norvale";
  c.Auth.Token = "tok";
  c.Auth.RefreshTime = std::chrono::hours(24);
  c.OLT.Password = "a<b>&c";
  c.HandoffURL = "https://h.test/x?a=1&b=2";
  const char* want = R"({
  "device_id": "dev",
  "tenant_id": "t1",
  "private_key": "priv",
  "public_key": "pub",
  "server": {
    "endpoint": "192.0.2.1",
    "port": 51820,
    "public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "allowed_ips": [
      "10.0.0.0/8",
      "fd00::/8"
    ],
    "persistent_keepalive": 25
  },
  "interface": {
    "addresses": [
      "10.1.2.3/32",
      "fd00::3/128"
    ],
    "listen_port": 0,
    "mtu": 1420,
    "dns": [],
    "tun_mode": false,
    "tun_name": "Norvale"
  },
  "auth": {
    "token": "tok",
    "refresh_time": 86400000000000
  },
  "exit_node": {
    "enabled": false,
    "exit_routes": null,
    "exit_dns": null,
    "allow_lan": false
  },
  "olt": {
    "enable": false,
    "url": "",
    "user": "",
    "password": "a\u003cb\u003e\u0026c"
  },
  "allow_local_access": false,
  "verbose": false,
  "auto_update": false,
  "HandoffURL": "https://h.test/x?a=1\u0026b=2"
})";
  EXPECT_EQ(*MarshalJSON(c), want);

  // The optional keys appear once set, in their places.
  c.Auth.PortalURL = "https://portal.test";
  c.Auth.ServerURL = "https://server.test";
  c.DisablePortMapping = true;
  std::string s = *MarshalJSON(c);
  EXPECT_NE(s.find("\"auth\": {\n    \"portal_url\": \"https://portal.test\",\n    \"server_url\": "
                   "\"https://server.test\",\n    \"token\""),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"allow_local_access\": false,\n  \"disable_port_mapping\": true,\n  \"verbose\""),
            std::string::npos)
      << s;

  // And the whole record reads back as it was written.
  auto back = UnmarshalJSON(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*MarshalJSON(*back), s);
}

TEST_F(ConfigTest, JSONReading) {
  auto c = UnmarshalJSON(R"({"Device_ID":"d","PRIVATE_KEY":"p","unknown":{"deep":[1,2]},
      "server":{"ENDPOINT":"e","Port":7,"allowed_ips":null},"interface":{"addresses":["10.0.0.1/24"],"dns":[]},
      "auth":{"refresh_time":5},"handoffurl":"h","exit_node":null,"olt":{"password":null}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DeviceID, "d");
  EXPECT_EQ(c->PrivateKey, "p");
  EXPECT_EQ(c->Server.Endpoint, "e");
  EXPECT_EQ(c->Server.Port, 7);
  EXPECT_TRUE(c->Server.AllowedIPs.IsNull());
  ASSERT_EQ(c->Interface.Addresses.size(), 1u);
  EXPECT_EQ(c->Interface.Addresses[0].String(), "10.0.0.1/24");
  EXPECT_FALSE(c->Interface.DNS.IsNull());
  EXPECT_TRUE(c->Interface.DNS.empty());
  EXPECT_EQ(c->Auth.RefreshTime.count(), 5);
  EXPECT_EQ(c->HandoffURL, "h");
  EXPECT_TRUE(c->ExitNode.ExitRoutes.IsNull());

  // Lists never set are saved as null and read back as empty.
  std::string saved = *MarshalJSON(Config{});
  EXPECT_NE(saved.find("\"allowed_ips\": null"), std::string::npos);
  auto empty = UnmarshalJSON(saved);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Server.AllowedIPs.empty());
  EXPECT_TRUE(empty->Interface.Addresses.empty());
  EXPECT_EQ(empty->HandoffURL, "");

  const char* bad[] = {
      R"({"interface":{"addresses":["10.0.0.1"]}})",  // address without prefix length
      R"({"interface":{"addresses":["nonsense/8"]}})",
      R"({"interface":{"addresses":"10.0.0.1/8"}})",
      R"({"server":{"port":"51820"}})",
      R"({"server":{"port":1.5}})",
      R"({"server":{"port":18446744073709551615}})",
      R"({"server":5})",
      R"({"verbose":"yes"})",
      R"({"device_id":1})",
      R"({"server":{"allowed_ips":[1]}})",
      R"([])",
      R"("text")",
      R"({"a":)",
      "[Interface]\nPrivateKey = x\n",
  };
  for (const char* b : bad) EXPECT_FALSE(UnmarshalJSON(b)) << b;
}

TEST_F(ConfigTest, LoadFromFileOutcomes) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantErr;  // empty: loads
  };
  const std::string validJSON = std::string(R"({"private_key":")") + kKey32 + R"(","server":{"public_key":")" + kKey32 +
                                R"(","endpoint":"192.0.2.9"}})";
  const Case cases[] = {
      {"empty JSON object", "{}", "validate config: private key required"},
      {"JSON with an address lacking its prefix falls back to INI",
       std::string(R"({"private_key":")") + kKey32 + R"(","server":{"public_key":")" + kKey32 +
           R"(","endpoint":"192.0.2.9"},"interface":{"addresses":["10.0.0.1"]}})",
       "validate config: private key required"},
      {"garbage", "\x01\x02 not a config", "validate config: private key required"},
      {"empty file", "", "validate config: private key required"},
      // A file meant as JSON with broken syntax says where, instead of the
      // INI reader's missing key.
      {"JSON cut inside a text", validJSON.substr(0, 20),
       "read config file: " + path("case.conf") + ": invalid string: missing closing quote at line 1, column 21"},
      {"JSON cut inside an object", "{\n  \"private_key\": \"x\",\n",
       "read config file: " + path("case.conf") + ": unexpected end of input at line 3, column 1"},
      {"JSON with a stray character", "  {\"private_key\": x}",
       "read config file: " + path("case.conf") + ": invalid literal at line 1, column 19"},
      {"INI without peer key", "[Interface]\nPrivateKey = " + kKey32 + "\n", "validate config: server public key required"},
      {"valid JSON", validJSON, ""},
      {"valid INI", "[Interface]\nPrivateKey = " + kKey32 + "\n[Peer]\nPublicKey = " + kKey32 + "\nEndpoint = 192.0.2.9:51000\n",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string file = path("case.conf");
    spit(file, tc.content);
    auto r = LoadFromFile(file);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->FilePath(), file);
      EXPECT_EQ(r->Server.Endpoint, "192.0.2.9");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.wantErr);
    }
    EXPECT_EQ(slurp(file), tc.content) << "loading never changes the file";
  }

  // A JSON record keeps its (empty) device id; an INI one gets one at once.
  spit(path("j.conf"), validJSON);
  EXPECT_EQ(LoadFromFile(path("j.conf"))->DeviceID, "");
  spit(path("i.conf"), "[Interface]\nPrivateKey = " + kKey32 + "\n[Peer]\nPublicKey = " + kKey32 + "\nEndpoint = 192.0.2.9\n");
  EXPECT_EQ(LoadFromFile(path("i.conf"))->DeviceID, kMachineDeviceID);

  auto missing = LoadFromFile(path("missing.conf"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "read config file: open " + path("missing.conf") + ": no such file or directory");
  auto isDir = LoadFromFile(dir_.string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().Text(), "read config file: open " + dir_.string() + ": not a regular file");
}

// A FIFO (or a device) as configuration is refused at once: nobody writes
// to it, and a blocking open or read would hang the start.
TEST_F(ConfigTest, LoadFromFileRefusesNonRegularFilesWithoutBlocking) {
  const std::string fifo = path("fifo.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    auto r = LoadFromFile(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), "read config file: open " + p + ": not a regular file");
  }
  // A link to a regular file is still read.
  Config c = valid();
  ASSERT_FALSE(c.SaveToFile(path("real.conf")));
  fs::create_symlink(path("real.conf"), path("link.conf"));
  EXPECT_TRUE(LoadFromFile(path("link.conf")));
}

// What an interrupted save or a hostile user left at the temporary names
// goes at start, whatever its type, and nothing is followed.
TEST_F(ConfigTest, RemoveStaleSaveTempTakesWhateverStandsAtTheTemporaryNames) {
  const std::string file = path("live.conf");
  spit(file, "keep");
  spit(path("victim"), "victim");
  spit(path("other.conf.tmp"), "another file's");
  struct Planted {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Planted planted[] = {
      {"file", [&](const std::string& p) { spit(p, R"({"private_key":")" + kKey32 + "\""); }},
      {"link", [&](const std::string& p) { fs::create_symlink(path("victim"), p); }},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(path("nowhere"), p); }},
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder with a link inside", [&](const std::string& p) {
         fs::create_directory(p);
         fs::create_symlink(path("victim"), p + "/inside");
       }},
  };
  for (const auto& pl : planted) {
    const bool folder = std::string_view(pl.what).starts_with("folder");
    // The atomic writer never makes a folder: only the old name may hold one.
    for (const std::string& name : folder ? Strings{file + ".tmp"} : Strings{file + ".tmp", path(".live.conf.tmp-AbC123")}) {
      SCOPED_TRACE(std::string(pl.what) + " at " + name);
      pl.make(name);
      EXPECT_FALSE(RemoveStaleSaveTemp(file));
      EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
      EXPECT_EQ(slurp(file), "keep");
      EXPECT_EQ(slurp(path("victim")), "victim");
    }
  }
  EXPECT_FALSE(RemoveStaleSaveTemp(file)) << "nothing left over is no error";
  EXPECT_EQ(slurp(path("other.conf.tmp")), "another file's") << "only this file's temporary names";
  // Another user's folder could change while it goes: only an empty one is removed.
  fs::create_directory(file + ".tmp");
  spit(file + ".tmp/inside", "x");
  ASSERT_EQ(::chown((file + ".tmp").c_str(), 65534, 65534), 0);
  EXPECT_EQ(RemoveStaleSaveTemp(file).Text(), "remove " + file + ".tmp: directory not empty");
  EXPECT_EQ(slurp(file + ".tmp/inside"), "x");
  fs::remove(file + ".tmp/inside");
  EXPECT_FALSE(RemoveStaleSaveTemp(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file + ".tmp")));
}

// A link planted at the temporary name while the daemon runs: the save
// writes nowhere but a new file of its own, and the configuration stays a
// regular file of this user's with the same key; the link's target is untouched.
TEST_F(ConfigTest, SaveFollowsNoLinkAtTheTemporaryName) {
  const std::string file = path("live.conf");
  ASSERT_FALSE(valid().SaveToFile(file));
  auto loaded = LoadFromFile(file);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  spit(path("victim"), "victim");
  for (const std::string& link : {file + ".tmp", path(".live.conf.tmp-XXXXXX")}) {
    fs::create_symlink(path("victim"), link);
  }
  loaded->AllowLocalAccess = true;
  ASSERT_FALSE(loaded->Save());
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = UnmarshalJSON(slurp(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->PrivateKey, kKey32);
  EXPECT_TRUE(saved->AllowLocalAccess);
  EXPECT_EQ(slurp(path("victim")), "victim");
}

// A folder others can change is refused: they could swap the file itself.
TEST_F(ConfigTest, SaveRefusesAFolderOthersCanWrite) {
  const std::string sub = path("open");
  fs::create_directory(sub);
  const std::string file = sub + "/live.conf";
  ASSERT_FALSE(valid().SaveToFile(file));
  auto loaded = LoadFromFile(file);
  ASSERT_TRUE(loaded);
  const std::string before = slurp(file);
  for (mode_t mode : {0770, 0757, 0777}) {
    ::chmod(sub.c_str(), mode);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    const std::string want = "refusing config file " + file + ": folder " + sub +
                             " can be written by group or others (mode " + text +
                             "), who could replace the files in it; run chmod go-w " + sub;
    EXPECT_EQ(CheckConfigFolder(file).Text(), want);
    loaded->Verbose = true;
    EXPECT_EQ(loaded->Save().Text(), want);
    EXPECT_EQ(slurp(file), before);
  }
  // A sticky one, as /tmp, keeps others off the entries it holds.
  ::chmod(sub.c_str(), 01777);
  EXPECT_FALSE(CheckConfigFolder(file));
  // A folder of another user's, and an open one above.
  ::chmod(sub.c_str(), 0755);
  ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
  EXPECT_EQ(CheckConfigFolder(file).Text(),
            base::Sprintf("refusing config file %s: folder %s belongs to uid 65534, neither root nor uid %d: that user "
                          "could replace the files in it",
                          file, sub, ::geteuid()));
  ASSERT_EQ(::chown(sub.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_FALSE(CheckConfigFolder(file));
  ::chmod(dir_.c_str(), 0777);
  EXPECT_THAT(CheckConfigFolder(file).Text(), ::testing::HasSubstr("folder " + dir_.string() + " can be written"));
  ::chmod(dir_.c_str(), 01777);
  EXPECT_FALSE(CheckConfigFolder(file)) << "a sticky folder above, as /tmp";
  ::chmod(dir_.c_str(), 0700);
  EXPECT_FALSE(loaded->Save());
  // Through a link, the folders it leads to count: here one above its target.
  fs::create_directories(path("open2/real"));
  ::chmod(path("open2").c_str(), 0777);
  fs::create_directory_symlink(path("open2/real"), path("named"));
  EXPECT_THAT(CheckConfigFolder(path("named") + "/live.conf").Text(),
              ::testing::HasSubstr("folder " + path("open2") + " can be written"));
}

TEST_F(ConfigTest, SaveAndSaveToFile) {
  Config fresh = valid();
  EXPECT_EQ(fresh.Save().Text(), "config has no file path; use SaveToFile(path) instead");

  const std::string file = path("sub.conf");
  // An existing file with a wider mode ends at 0600 too: it holds the private key.
  spit(file, "old");
  ::chmod(file.c_str(), 0644);
  ASSERT_FALSE(fresh.SaveToFile(file));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(fresh.Save().Text(), "config has no file path; use SaveToFile(path) instead")
      << "SaveToFile does not remember the path";

  const std::string created = path("new.conf");
  ::umask(022);
  ASSERT_FALSE(fresh.SaveToFile(created));
  EXPECT_EQ(modeOf(created), 0600u);

  EXPECT_EQ(fresh.SaveToFile(path("no/such/dir/x.conf")).Text(),
            "write config file: open " + path("no/such/dir/x.conf") + ": no such file or directory");

  auto loaded = LoadFromFile(created);
  ASSERT_TRUE(loaded);
  loaded->AllowLocalAccess = true;
  ASSERT_FALSE(loaded->Save());
  EXPECT_EQ(modeOf(created), 0600u);
  EXPECT_FALSE(fs::exists(created + ".tmp"));
  EXPECT_TRUE(UnmarshalJSON(slurp(created))->AllowLocalAccess);
  // A record loaded from JSON without HandoffURL is saved with it, empty, last.
  std::string text = slurp(created);
  const std::string tail = "\"auto_update\": false,\n  \"HandoffURL\": \"\"\n}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFile) {
  const std::string file = path("live.conf");
  Config c = valid();
  ASSERT_FALSE(c.SaveToFile(file));
  auto loaded = LoadFromFile(file);
  ASSERT_TRUE(loaded);
  const std::string before = slurp(file);

  // The file's name is taken by a folder meanwhile: the rename fails, its
  // error unwrapped, and the temporary file goes.
  fs::remove(file);
  fs::create_directory(file);
  loaded->Verbose = true;
  base::Error err = loaded->Save();
  EXPECT_TRUE(base::Is(err, base::ErrRename)) << err.Text();
  EXPECT_TRUE(base::HasPrefix(err.Text(), "rename " + path(".live.conf.tmp-"))) << err.Text();
  EXPECT_TRUE(base::HasSuffix(err.Text(), " " + file + ": is a directory")) << err.Text();
  fs::remove(file);
  spit(file, before);

  // A write that dies half way (file size limit): the old file stays whole
  // and no torn temporary is left behind.
  loaded->OLT.Password = std::string(20000, 'x');
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old);
  rlimit oldLim{};
  ::getrlimit(RLIMIT_FSIZE, &oldLim);
  rlimit lim = oldLim;
  lim.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  err = loaded->Save();
  ::setrlimit(RLIMIT_FSIZE, &oldLim);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "write temp config: write " + path(".live.conf.tmp-"))) << err.Text();
  EXPECT_TRUE(base::HasSuffix(err.Text(), ": file too large")) << err.Text();
  EXPECT_EQ(slurp(file), before);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(base::HasPrefix(e.path().filename().string(), ".live.conf.tmp-")) << "a torn temporary: " << e.path();
  }

  // And the same save succeeds once the limit is gone.
  ASSERT_FALSE(loaded->Save());
  EXPECT_EQ(UnmarshalJSON(slurp(file))->OLT.Password.size(), 20000u);
}

TEST_F(ConfigTest, DeviceIDSources) {
  auto iface = [](std::string name, bool up, bool loop, std::vector<uint8_t> hw) {
    return NetInterface{std::move(name), up, loop, std::move(hw)};
  };
  const std::vector<uint8_t> macA = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  const std::vector<uint8_t> macB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  struct Case {
    const char* name;
    base::Result<std::string> machineID;
    std::vector<NetInterface> ifaces;
    base::Result<std::string> serial;
    std::string want;  // "uuid": a random UUID
    const char* logLine;
  };
  const base::Error none = base::Error::New("unavailable");
  const Case cases[] = {
      {"machine id", kMachineID, {iface("eth0", true, false, macA)}, std::string("S"), kMachineDeviceID, nullptr},
      {"capital name sorts first", none,
       {iface("eth0", true, false, macB), iface("Eth1", true, false, macA), iface("lo", true, true, macB)},
       none, "3424b72ee104e99be183dc60a7b751a058f3ff95747d04922fb59889f7e032b1",
       "Using MAC address of interface 'Eth1' (02:42:ac:11:00:02) as stable device ID source."},
      {"loopback, down and address-less interfaces never count", none,
       {iface("a-lo", true, true, macB), iface("b-down", false, false, macB), iface("c-tun", true, false, {}),
        iface("d", true, false, macA)},
       none, "3424b72ee104e99be183dc60a7b751a058f3ff95747d04922fb59889f7e032b1", nullptr},
      {"serial", none, {iface("lo", true, true, macB)}, std::string(" NORVALE-0123456789ABCDEF01234567\n"),
       "0d3e4038473b1cfb45618afb3919e0b21a1beba254f890ac07c95956fd5e18c9",
       "Warning: no stable hardware identifier (machine-id or MAC) found."},
      {"blank machine id and blank serial", std::string(""), {}, std::string("  "), "uuid",
       "Falling back to a random device ID. This device may be re-registered if the persistent identity store is "
       "unavailable."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetDeviceIDSources({[&] { return tc.machineID; },
                        [&] { return base::Result<std::vector<NetInterface>>(tc.ifaces); },
                        [&] { return tc.serial; }});
    base::LogCapture cap;
    Config c;
    c.GenerateDeviceID();
    if (tc.want == "uuid") {
      ASSERT_EQ(c.DeviceID.size(), 36u);
      EXPECT_EQ(c.DeviceID[14], '4');
      EXPECT_NE(std::string("89ab").find(c.DeviceID[19]), std::string::npos);
      Config other;
      other.GenerateDeviceID();
      EXPECT_NE(other.DeviceID, c.DeviceID) << "each derivation gives a new random UUID";
    } else {
      EXPECT_EQ(c.DeviceID, tc.want);
    }
    if (tc.logLine) {
      EXPECT_TRUE(cap.Contains(tc.logLine)) << tc.logLine;
    }
    if (tc.machineID && !tc.machineID->empty()) {
      EXPECT_TRUE(cap.Messages().empty());
    } else {
      EXPECT_TRUE(cap.Contains("System machine-id not available (")) << "the cause is logged";
    }
    // Set ids are never replaced.
    Config set;
    set.DeviceID = "keep";
    set.GenerateDeviceID();
    EXPECT_EQ(set.DeviceID, "keep");
  }
}

}  // namespace
}  // namespace rodiravo::config
