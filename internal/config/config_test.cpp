/*
 * Exercises a configuration record through its whole life: validation and defaults, the JSON form
 * in both directions, loading from JSON or INI text, saving, and the derivation of a device id.
 * Most tests walk a table whose rows change a minimal valid record or supply a file's content,
 * then compare exact error texts, fields or serialised output. Every test runs on the shared
 * fixture, which replaces name lookup, pauses and hardware identity and gives each test a folder
 * of its own. Error texts are compared word for word, so rewording a message in the code under
 * test means changing the tables here.
 */
#include "internal/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config_fixture_test.hpp"
#include "internal/config/device_id.hpp"
#include "internal/config/endpoint.hpp"

namespace rodiravo::config {
namespace {

// In base64, 31, 32 and 33 bytes all take 44 characters and differ only in padding (two signs,
// one, none). A check of the text's length would accept both of these; only the decoded size tells
// them from a real key.
const std::string kKey31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";        // 31 bytes
const std::string kKey33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";        // 33 bytes

// Each row spoils a valid record and names the exact refusal. Two rows spoil two fields at once to
// pin the order of the checks: private key, then server key, then endpoint. Blanks around a server
// key are tolerated, while a key of nothing but blanks counts as missing.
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
    // Copied after the mutation, since it is the spoiled record, not the valid one, that a refusal
    // must leave alone.
    Config before = c;
    base::Error err = c.Validate();
    if (tc.want) {
      EXPECT_EQ(err.Text(), tc.want) << tc.name;
      // A refused record is left exactly as it was.
      EXPECT_EQ(c.Server.Port, before.Server.Port) << tc.name;
      // Compared with plain zero values because no row sets these fields. Anything else here means
      // defaults were filled in before all the checks had passed.
      EXPECT_EQ(c.Interface.MTU, 0) << tc.name;
      EXPECT_EQ(c.Interface.TUNName, "") << tc.name;
      EXPECT_EQ(c.Auth.RefreshTime.count(), 0) << tc.name;
      EXPECT_EQ(c.Server.Endpoint, before.Server.Endpoint) << tc.name;
    } else {
      EXPECT_FALSE(err) << tc.name << ": " << err.Text();
      // Blanks are dropped only for the check. Whoever uses the key later gets it with them.
      EXPECT_EQ(c.Server.PublicKey, before.Server.PublicKey) << tc.name << ": the stored key keeps its blanks";
    }
  }
}

// Validate fills a field only when it is exactly zero, so rows cover zero, set and negative
// values. The last row shows that a negative port or MTU is neither replaced nor refused.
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
         // Pins the unit as well as the length: 24 h x 3600 s x 1,000,000,000 ns. This count is
         // what the JSON form stores as refresh_time.
         EXPECT_EQ(c.Auth.RefreshTime.count(), 86400000000000);
         // Zero is kept for the listen port and the keepalive; neither has a default.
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
    // The JSON texts are compared because Config declares no equality operator. Fields the JSON
    // form leaves out, such as the remembered path, are not covered.
    EXPECT_EQ(*MarshalJSON(again), *MarshalJSON(c));
  }
  // The counter spans both Validate calls of every row, as the fixture is built once per test and
  // not once per row.
  EXPECT_EQ(lookups_, 0) << "literal endpoints need no lookup";
}

TEST_F(ConfigTest, HostNameEndpointIsReplacedAndSavedAsAddress) {
  // The IPv6 answer comes first on purpose: the test expects the IPv4 one, so taking simply the
  // first address would fail.
  answers_["hub.example.test"] = {"2001:db8::7", "198.51.100.7"};
  const std::string file = path("cfg.json");
  Config c = valid();
  c.Server.Endpoint = "hub.example.test";
  // SaveToFile does not validate, so the host name itself reaches the file and is resolved only by
  // the load below.
  ASSERT_FALSE(c.SaveToFile(file));
  auto loaded = LoadFromFile(file);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Server.Endpoint, "198.51.100.7");
  // Loading changes the record in memory only. It is this Save that puts the address into the
  // file, after which the host name is gone from it.
  ASSERT_FALSE(loaded->Save());
  auto again = UnmarshalJSON(slurp(file));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Server.Endpoint, "198.51.100.7");
}

// Compares the whole text, so key order, indentation, escapes and the absent final newline are all
// fixed. A new field in the JSON form has to be added to the expected text in its place.
TEST_F(ConfigTest, JSONFormGolden) {
  // Starts from an empty record and uses texts such as "priv" that are no keys: writing JSON does
  // not validate.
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
  // A list set from an empty vector is written as [], while the exit-node lists below, never set,
  // are written as null.
  c.Interface.DNS = List<std::string>(std::vector<std::string>{});
  c.Interface.TUNName = "Norvale";
  c.Auth.Token = "tok";
  c.Auth.RefreshTime = std::chrono::hours(24);
  c.OLT.Password = "a<b>&c";
  c.HandoffURL = "https://h.test/x?a=1&b=2";
  // The keys portal_url, server_url and disable_port_mapping are missing because their fields are
  // empty or false. Other empty fields, such as the OLT url, are still written, so leaving a key
  // out is a property of that key and not a general rule.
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
  // The neighbouring keys are part of the searched text, so a key written in the wrong place fails
  // even though it is present.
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
  // Writing the decoded record again must give the same text, which shows that escapes, omitted
  // keys and the difference between null and [] survive a round trip.
  EXPECT_EQ(*MarshalJSON(*back), s);
}

// Covers what the reader tolerates first and what it refuses last. UnmarshalJSON is called
// directly, so no validation runs and short texts pass as keys and endpoint.
TEST_F(ConfigTest, JSONReading) {
  // One text mixes the tolerated cases: names in other letter cases, an unknown key with nested
  // content, and null in place of a list, an object and a text.
  auto c = UnmarshalJSON(R"({"Device_ID":"d","PRIVATE_KEY":"p","unknown":{"deep":[1,2]},
      "server":{"ENDPOINT":"e","Port":7,"allowed_ips":null},"interface":{"addresses":["10.0.0.1/24"],"dns":[]},
      "auth":{"refresh_time":5},"handoffurl":"h","exit_node":null,"olt":{"password":null}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DeviceID, "d");
  EXPECT_EQ(c->PrivateKey, "p");
  EXPECT_EQ(c->Server.Endpoint, "e");
  EXPECT_EQ(c->Server.Port, 7);
  // Null leaves the list never set, whereas the [] given for dns marks it as set. Both are empty,
  // but they would be saved differently.
  EXPECT_TRUE(c->Server.AllowedIPs.IsNull());
  ASSERT_EQ(c->Interface.Addresses.size(), 1u);
  EXPECT_EQ(c->Interface.Addresses[0].String(), "10.0.0.1/24");
  EXPECT_FALSE(c->Interface.DNS.IsNull());
  EXPECT_TRUE(c->Interface.DNS.empty());
  // The number is taken as nanoseconds, so 5 means 5 ns and not 5 hours or seconds.
  EXPECT_EQ(c->Auth.RefreshTime.count(), 5);
  EXPECT_EQ(c->HandoffURL, "h");
  EXPECT_TRUE(c->ExitNode.ExitRoutes.IsNull());

  // Two spellings of one name: the later in the file wins, as with the
  // Go-era reader, and a later null hides nothing.
  auto twice = UnmarshalJSON(
      R"({"verbose":true,"VERBOSE":false,"device_id":"a","Device_Id":null,"server":{"Port":1,"port":2}})");
  // The lookup ignores letter case, so both spellings reach the same field in file order: port
  // goes 1, then 2, and verbose goes true, then false. The null in second place is skipped, which
  // keeps "a".
  ASSERT_TRUE(twice) << twice.error().Text();
  EXPECT_FALSE(twice->Verbose);
  EXPECT_EQ(twice->DeviceID, "a");
  EXPECT_EQ(twice->Server.Port, 2);

  // Lists never set are saved as null and read back as empty.
  std::string saved = *MarshalJSON(Config{});
  EXPECT_NE(saved.find("\"allowed_ips\": null"), std::string::npos);
  auto empty = UnmarshalJSON(saved);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Server.AllowedIPs.empty());
  EXPECT_TRUE(empty->Interface.Addresses.empty());
  EXPECT_EQ(empty->HandoffURL, "");

  // Most rows are sound JSON with a value the field cannot take: no conversion from text to
  // number, no fraction, and no port beyond int64_t (18446744073709551615 is 2^64 - 1). The last
  // row is INI text, refused here because the fallback to INI belongs to LoadFromFile.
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

// Follows a file's content through LoadFromFile: JSON first, INI if that fails, then Validate. The
// prefix of the error shows how far it came: "read config file" for broken JSON syntax, "validate
// config" for a record that was decoded but lacks something.
TEST_F(ConfigTest, LoadFromFileOutcomes) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantErr;  // empty: loads
  };
  // Cutting this at 20 characters leaves the 16 up to the opening quote of the key plus 4 of its
  // characters. The reader then misses the closing quote at column 21, just past the end, as the
  // row below expects.
  const std::string validJSON = std::string(R"({"private_key":")") + kKey32 + R"(","server":{"public_key":")" + kKey32 +
                                R"(","endpoint":"192.0.2.9"}})";
  // Sound JSON that does not fit the record goes on to the INI reader, which finds no key in it,
  // hence "private key required". Text that starts as JSON but breaks its syntax is reported with
  // line and column instead, even with blanks before the brace.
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
    // The same name for each row, because the expected errors in the table were built with this
    // path.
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
    // Defaults and resolved addresses stay in memory until a save, so even a successful load
    // leaves the file as it was.
    EXPECT_EQ(slurp(file), tc.content) << "loading never changes the file";
  }

  // A JSON record keeps its (empty) device id; an INI one gets one at once.
  spit(path("j.conf"), validJSON);
  // Validate does not fill the id; for a JSON record the caller has to call GenerateDeviceID.
  EXPECT_EQ(LoadFromFile(path("j.conf"))->DeviceID, "");
  spit(path("i.conf"), "[Interface]\nPrivateKey = " + kKey32 + "\n[Peer]\nPublicKey = " + kKey32 + "\nEndpoint = 192.0.2.9\n");
  EXPECT_EQ(LoadFromFile(path("i.conf"))->DeviceID, kMachineDeviceID);

  auto missing = LoadFromFile(path("missing.conf"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "read config file: open " + path("missing.conf") + ": no such file or directory");
  // A folder exists and so passes the missing-file case; it is refused for not being a regular
  // file.
  auto isDir = LoadFromFile(dir_.string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().Text(), "read config file: open " + dir_.string() + ": not a regular file");
}

// SaveToFile writes to a given path and forgets it, while Save needs the path remembered by
// LoadFromFile. Both must leave mode 0600, whether the file is new or was there before.
TEST_F(ConfigTest, SaveAndSaveToFile) {
  Config fresh = valid();
  EXPECT_EQ(fresh.Save().Text(), "config has no file path; use SaveToFile(path) instead");

  const std::string file = path("sub.conf");
  // An existing file with a wider mode ends at 0600 too: it holds the private key.
  spit(file, "old");
#if !defined(_WIN32)  // Windows keeps no modes
  ::chmod(file.c_str(), 0644);
#endif
  // On POSIX the mode passed when opening counts only for a file being created. This one exists
  // with 0644, so the write has to narrow the mode itself.
  ASSERT_FALSE(fresh.SaveToFile(file));
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(file), 0600u);
#endif
  EXPECT_EQ(fresh.Save().Text(), "config has no file path; use SaveToFile(path) instead")
      << "SaveToFile does not remember the path";

  const std::string created = path("new.conf");
#if !defined(_WIN32)
  ::umask(022);
#endif
  // Under umask 022 a file created with the usual 0666 would end at 0644, so 0600 below can only
  // come from an explicit mode.
  ASSERT_FALSE(fresh.SaveToFile(created));
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(created), 0600u);
#endif

  // Missing folders are not created; the open error is passed on with its path.
  EXPECT_EQ(fresh.SaveToFile(path("no/such/dir/x.conf")).Text(),
            "write config file: open " + path("no/such/dir/x.conf") + ": no such file or directory");

  // The load is what gives the record a path, so this is the first Save in the test that can
  // succeed.
  auto loaded = LoadFromFile(created);
  ASSERT_TRUE(loaded);
  loaded->AllowLocalAccess = true;
  ASSERT_FALSE(loaded->Save());
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(created), 0600u);
#endif
  EXPECT_FALSE(fs::exists(created + ".tmp"));
  EXPECT_TRUE(UnmarshalJSON(slurp(created))->AllowLocalAccess);
  // A record loaded from JSON without HandoffURL is saved with it, empty, last.
  std::string text = slurp(created);
  // Matched against the very end of the file, so it also shows that nothing, not even a newline,
  // follows the closing brace.
  const std::string tail = "\"auto_update\": false,\n  \"HandoffURL\": \"\"\n}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Walks down the order of sources: machine id, MAC address, serial, random UUID. Each row disables
// the better sources, by an error or a blank value, and checks both the id and what is logged on
// the way.
TEST_F(ConfigTest, DeviceIDSources) {
  auto iface = [](std::string name, bool up, bool loop, std::vector<uint8_t> hw) {
    return NetInterface{std::move(name), up, loop, std::move(hw)};
  };
  // macA belongs to the interface that should win and macB to those that should lose, so a wrong
  // choice changes the hash. Two rows expect the same hash under different interface names: only
  // the address enters the id, not the name.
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
  // Names are ordered by byte value, not alphabetically: "Eth1" goes before "eth0" because 'E' is
  // 0x45 and 'e' is 0x65, although eth0 is listed first. In the last row, empty or blank texts
  // count as no source at all, just like an error.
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
    // Replaces the fixture's sources for this row. The lambdas refer to tc, which is enough
    // because the ids are derived within the same pass, and TearDown restores the sources saved in
    // SetUp.
    SetDeviceIDSources({[&] { return tc.machineID; },
                        [&] { return base::Result<std::vector<NetInterface>>(tc.ifaces); },
                        [&] { return tc.serial; }});
    // Installed before the id is derived, since the messages checked below are logged during that
    // call.
    base::LogCapture cap;
    Config c;
    c.GenerateDeviceID();
    if (tc.want == "uuid") {
      // A UUID has 32 hex digits and 4 hyphens, 36 characters. Index 14 opens the third group and
      // holds the version, 4 for random; index 19 opens the fourth and holds the variant, one of
      // 8, 9, a or b.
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
      // A usable machine id is the normal case and must log nothing. Any fallback, even one that
      // still finds a stable source, has to say why the machine id was not used.
      EXPECT_TRUE(cap.Messages().empty());
    } else {
      EXPECT_TRUE(cap.Contains("System machine-id not available (")) << "the cause is logged";
    }
    // Set ids are never replaced.
    Config set;
    // Checked under every row's sources, so an id already registered survives a change in the
    // hardware.
    set.DeviceID = "keep";
    set.GenerateDeviceID();
    EXPECT_EQ(set.DeviceID, "keep");
  }
}

}  // namespace
}  // namespace rodiravo::config
