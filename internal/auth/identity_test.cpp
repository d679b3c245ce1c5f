// State folder, device identity and agent key, against a private state
// folder and stand-in fw_printenv/fw_setenv programs on PATH.
#include "internal/auth/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/auth/agent_key.hpp"
#include "internal/auth/claim.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::auth {
namespace {

namespace fs = std::filesystem;

const char* const kEnvVars[] = {"NORVALE_STATE_DIR", "ProgramData", "XDG_CONFIG_HOME", "HOME",
                                "NORVALE_CONFIG_DIR", "NORVALE_CONFIG", "NORVALE_FWENV", "NORVALE_AGENT_KEY",
                                "PATH", "FAKE_FWENV_DIR"};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kEnvVars) saved_[v] = base::LookupEnv(v);
    root_ = fs::temp_directory_path() / ("auth_state_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "fwenv");
    state_ = (root_ / "state").string();
    base::Setenv("NORVALE_STATE_DIR", state_);
    base::Unsetenv("NORVALE_FWENV");
    base::Unsetenv("NORVALE_CONFIG_DIR");
    base::Unsetenv("NORVALE_CONFIG");
    base::Unsetenv("NORVALE_AGENT_KEY");
    // Without the stand-ins on PATH the firmware environment is absent.
    base::Setenv("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    base::Setenv("FAKE_FWENV_DIR", (root_ / "fwenv").string());
    oldReader_ = SetMachineIDReader({});
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) base::Setenv(k, *v);
      else base::Unsetenv(k);
    }
    SetMachineIDReader(oldReader_);
    fs::remove_all(root_);
  }

  void installFWEnv() {
    writeScript("fw_printenv", "#!/bin/sh\n[ \"$1\" = -n ] && shift\nf=\"$FAKE_FWENV_DIR/$1\"\n"
                               "[ -f \"$f\" ] || { echo \"## Error: $1 not defined\" >&2; exit 1; }\ncat \"$f\"\n");
    writeScript("fw_setenv", "#!/bin/sh\nprintf '%s\\n' \"$2\" > \"$FAKE_FWENV_DIR/$1\"\n");
  }
  void writeScript(const std::string& name, const std::string& body) {
    std::string p = (root_ / "bin" / name).string();
    ASSERT_FALSE(base::WriteFile(p, body, 0755));
  }
  std::string fw(const std::string& name) const {
    return base::ReadFile((root_ / "fwenv" / name).string()).value_or("<unset>");
  }
  void setFW(const std::string& name, const std::string& value) {
    ASSERT_FALSE(base::WriteFile((root_ / "fwenv" / name).string(), value + "\n", 0600));
  }
  std::string stateFile(const std::string& name) const {
    return base::ReadFile(state_ + "/" + name).value_or("<missing>");
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  fs::path root_;
  std::string state_;
  std::map<std::string, std::optional<std::string>> saved_;
  MachineIDReader oldReader_;
};

TEST_F(StateTest, StateDirectoryRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // "" value: unset
    std::string want;
  };
  const Case cases[] = {
      {"state dir wins, trimmed", {{"NORVALE_STATE_DIR", "  /srv/st \n"}, {"ProgramData", "C:/PD"}}, "/srv/st"},
      {"program data", {{"NORVALE_STATE_DIR", " "}, {"ProgramData", "/pd/"}, {"XDG_CONFIG_HOME", "/x"}},
       "/pd/Norvale"},
      {"user config folder", {{"NORVALE_STATE_DIR", ""}, {"ProgramData", ""}, {"XDG_CONFIG_HOME", "/home/u/cfg"}},
       "/home/u/cfg/norvale"},
      {"home", {{"NORVALE_STATE_DIR", ""}, {"ProgramData", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/home/v"}},
       "/home/v/.config/norvale"},
      {"relative XDG folder is refused",
       {{"NORVALE_STATE_DIR", ""}, {"ProgramData", ""}, {"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "."},
      {"nothing: working directory",
       {{"NORVALE_STATE_DIR", ""}, {"ProgramData", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, "."},
  };
  for (const Case& tc : cases) {
    for (auto& [k, v] : tc.env) {
      if (v.empty()) base::Unsetenv(k);
      else base::Setenv(k, v);
    }
    EXPECT_EQ(PersistentDir(), tc.want) << tc.name;
  }
  EXPECT_EQ(PersistentPath("serial-number"), "serial-number") << "in the working directory";
}

TEST_F(StateTest, StatePathsAndConfigCandidates) {
  EXPECT_EQ(PersistentPath("serial-number"), state_ + "/serial-number") << "a missing folder is not created";
  EXPECT_FALSE(fs::exists(state_));

  // A state "folder" that is a file F places files beside it as F-name.
  const std::string f = (root_ / "statefile").string();
  ASSERT_FALSE(base::WriteFile(f, "x", 0600));
  base::Setenv("NORVALE_STATE_DIR", f);
  EXPECT_EQ(PersistentPath("serial-number"), f + "-serial-number");
  base::Setenv("NORVALE_STATE_DIR", state_);

  EXPECT_EQ(DefaultConfigPath(), state_ + "/config.conf");
  EXPECT_EQ(ConfigPathCandidates(), (std::vector<std::string>{state_ + "/config.conf", "norvale.conf"}));

  base::Setenv("NORVALE_CONFIG", " /etc/norvale/main.conf ");
  EXPECT_EQ(DefaultConfigPath(), "/etc/norvale/main.conf");
  base::Setenv("NORVALE_CONFIG_DIR", "/opt/cfg");
  EXPECT_EQ(DefaultConfigPath(), "/opt/cfg/config.conf");
  EXPECT_EQ(ConfigPathCandidates(), (std::vector<std::string>{"/etc/norvale/main.conf", "/opt/cfg/config.conf",
                                                              state_ + "/config.conf", "norvale.conf"}));
  // Candidates that coincide appear once.
  base::Unsetenv("NORVALE_CONFIG_DIR");
  base::Setenv("NORVALE_CONFIG", state_ + "/config.conf");
  EXPECT_EQ(ConfigPathCandidates(), (std::vector<std::string>{state_ + "/config.conf", "norvale.conf"}));
}

TEST_F(StateTest, EnsureParentDir) {
  ::umask(022);
  EXPECT_FALSE(EnsureParentDir("plain-name", 0700));
  EXPECT_FALSE(EnsureParentDir("./plain-name", 0700));
  const std::string deep = (root_ / "a" / "b" / "c" / "file").string();
  ASSERT_FALSE(EnsureParentDir(deep, 0700));
  EXPECT_EQ(modeOf((root_ / "a").string()), 0700u);
  EXPECT_EQ(modeOf((root_ / "a" / "b" / "c").string()), 0700u);
  ASSERT_FALSE(EnsureParentDir((root_ / "w" / "x").string(), 0755));
  EXPECT_EQ(modeOf((root_ / "w").string()), 0755u);
  EXPECT_FALSE(EnsureParentDir(deep, 0700)) << "an existing folder is fine";

  const std::string f = (root_ / "f").string();
  ASSERT_FALSE(base::WriteFile(f, "x", 0600));
  EXPECT_EQ(EnsureParentDir(f + "/child", 0700).Text(), "parent " + f + " is not a directory");
  EXPECT_EQ(writePersistentFile(f + "/child", "v\n", 0600).Text(),
            "create persistent directory: parent " + f + " is not a directory");
}

TEST_F(StateTest, SerialNumberIsMadeOnceAndKept) {
  ::umask(022);
  auto s = PersistentSerialNumber();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 32u);
  EXPECT_EQ(s->substr(0, 8), "NORVALE-");
  EXPECT_EQ(s->find_first_not_of("0123456789ABCDEF", 8), std::string::npos) << *s;
  EXPECT_EQ(stateFile("serial-number"), *s + "\n");
  EXPECT_EQ(modeOf(state_ + "/serial-number"), 0600u);
  EXPECT_EQ(modeOf(state_), 0700u);
  EXPECT_EQ(*PersistentSerialNumber(), *s);

  auto fallback = persistentFallbackID();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, "serial:" + *s);
  EXPECT_EQ(stateFile(".device-id"), "serial:" + *s + "\n");
  EXPECT_EQ(modeOf(state_ + "/.device-id"), 0600u);
}

TEST_F(StateTest, SerialNumberWriteFailure) {
  const std::string f = (root_ / "blocker").string();
  ASSERT_FALSE(base::WriteFile(f, "x", 0600));
  base::Setenv("NORVALE_STATE_DIR", f + "/state");
  auto s = PersistentSerialNumber();
  ASSERT_FALSE(s) << "no serial without a place to keep it";
  EXPECT_EQ(s.error().Text().rfind("create persistent directory: ", 0), 0u) << s.error().Text();
  // The fallback id still comes back (random), though it cannot be kept.
  auto id = persistentFallbackID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(StateTest, FirmwareEnvironment) {
  installFWEnv();
  // Only in the firmware: copied into the empty state folder.
  setFW("norvale_serial_number", "NORVALE-FROMFIRMWARE0000000000");
  EXPECT_EQ(*PersistentSerialNumber(), "NORVALE-FROMFIRMWARE0000000000");
  EXPECT_EQ(stateFile("serial-number"), "NORVALE-FROMFIRMWARE0000000000\n");

  // Only in the file: mirrored to the firmware.
  fs::remove(root_ / "fwenv" / "norvale_serial_number");
  ASSERT_FALSE(base::WriteFile(state_ + "/serial-number", " NORVALE-FROMFILE\n", 0600));
  EXPECT_EQ(*PersistentSerialNumber(), "NORVALE-FROMFILE");
  EXPECT_EQ(fw("norvale_serial_number"), "NORVALE-FROMFILE\n");

  // The firmware wins over the file.
  setFW("norvale_serial_number", "NORVALE-WINNER");
  EXPECT_EQ(*PersistentSerialNumber(), "NORVALE-WINNER");

  ASSERT_FALSE(PersistPublicKey("  pubkey=  \n"));
  EXPECT_EQ(stateFile("device-public-key"), "pubkey=\n");
  EXPECT_EQ(modeOf(state_ + "/device-public-key"), 0600u);
  EXPECT_EQ(fw("norvale_public_key"), "pubkey=\n");
  EXPECT_EQ(PersistPublicKey(" \t").Text(), "public key is empty");
}

TEST_F(StateTest, FirmwareEnvironmentSwitchedOff) {
  installFWEnv();
  setFW("norvale_serial_number", "NORVALE-IGNORED");
  for (const char* off : {"0", "no", "OFF", "False", " Disabled ", "disabled"}) {
    base::Setenv("NORVALE_FWENV", off);
    EXPECT_FALSE(fwEnvEnabled()) << off;
    EXPECT_EQ(readFWEnv("norvale_serial_number"), "") << off;
  }
  for (const char* on : {"1", "yes", "anything"}) {
    base::Setenv("NORVALE_FWENV", on);
    EXPECT_TRUE(fwEnvEnabled()) << on;
  }
  base::Setenv("NORVALE_FWENV", "DISABLED");
  auto s = PersistentSerialNumber();
  ASSERT_TRUE(s);
  EXPECT_NE(*s, "NORVALE-IGNORED");
  ASSERT_FALSE(PersistPublicKey("k"));
  EXPECT_EQ(fw("norvale_serial_number"), "NORVALE-IGNORED\n") << "untouched";
  EXPECT_EQ(fw("norvale_public_key"), "<unset>");

  // A failing or missing program reads as an empty firmware environment.
  base::Unsetenv("NORVALE_FWENV");
  EXPECT_EQ(readFWEnv("not_defined"), "");
  writeScript("fw_printenv", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(readFWEnv("norvale_serial_number"), "");
}

TEST_F(StateTest, HashedDeviceID) {
  base::Setenv("NORVALE_AGENT_KEY", "rodiravo-test-agentkey-1");
  SetMachineIDReader([] { return base::Result<std::string>(std::string("ABCDEF0123")); });
  auto upper = HashedDeviceID();
  SetMachineIDReader([] { return base::Result<std::string>(std::string(" abcdef0123\n")); });
  auto lower = HashedDeviceID();
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(upper->size(), 64u);
  EXPECT_EQ(*HashedDeviceID(), *lower) << "stable across calls";

  // No machine identifier: the fallback id, here made from the serial.
  // Golden: hex(HMAC-SHA256(key, "serial:norvale-00112233445566778899aabb")).
  SetMachineIDReader([] { return base::Result<std::string>(base::Error::New("none")); });
  ASSERT_FALSE(base::EnsureDir(state_, 0700));
  ASSERT_FALSE(base::WriteFile(state_ + "/serial-number", "NORVALE-00112233445566778899AABB\n", 0600));
  EXPECT_EQ(*HashedDeviceID(), "4374507f3fed330ec166b14161371c4af519de8d460c0150b731972581e81f07");
  SetMachineIDReader([] { return base::Result<std::string>(std::string("  ")); });
  EXPECT_EQ(*HashedDeviceID(), "4374507f3fed330ec166b14161371c4af519de8d460c0150b731972581e81f07")
      << "a blank identifier counts as none";
  EXPECT_EQ(stateFile(".device-id"), "serial:NORVALE-00112233445566778899AABB\n");

  // The agent key keys the hash.
  base::Setenv("NORVALE_AGENT_KEY", "rodiravo-test-agentkey-2");
  EXPECT_NE(*HashedDeviceID(), "4374507f3fed330ec166b14161371c4af519de8d460c0150b731972581e81f07");
}

TEST_F(StateTest, MachineIdentifierSources) {
  auto mid = ReadMachineID();
  std::string want(base::TrimSpace(base::ReadFile("/etc/machine-id").value_or("")));
  if (!want.empty()) {
    ASSERT_TRUE(mid);
    EXPECT_EQ(*mid, want);
  }
  std::string askedKey, askedValue;
  RegistryReader fake{[&](const std::string& key, const std::string& value) -> base::Result<std::string> {
    askedKey = key;
    askedValue = value;
    return std::string("9b2c1f4e-0000-4000-8000-123456789abc");
  }};
  EXPECT_EQ(*machineIDFromRegistry(fake), "9b2c1f4e-0000-4000-8000-123456789abc");
  EXPECT_EQ(askedKey, "SOFTWARE\\Microsoft\\Cryptography");
  EXPECT_EQ(askedValue, "MachineGuid");
  EXPECT_FALSE(machineIDFromRegistry(RegistryReader{}));
}

TEST_F(StateTest, AgentKeySources) {
  EXPECT_EQ(AgentKey(), "rodiravo-dev-agent-key24") << "the build's default";
  EXPECT_EQ(AgentKey().size(), 24u);
  ASSERT_FALSE(base::EnsureDir(state_, 0700));
  ASSERT_FALSE(base::WriteFile(state_ + "/agent-key", " file-agent-key-000000000\n", 0600));
  EXPECT_EQ(AgentKey(), "file-agent-key-000000000");
  base::Setenv("NORVALE_AGENT_KEY", "\tenv-agent-key-0000000000 ");
  EXPECT_EQ(AgentKey(), "env-agent-key-0000000000");
  base::Setenv("NORVALE_AGENT_KEY", "  ");
  EXPECT_EQ(AgentKey(), "file-agent-key-000000000") << "a blank variable counts as unset";
}

TEST_F(StateTest, AgentKeyLengthErrorsNameTheSource) {
  ASSERT_FALSE(base::EnsureDir(state_, 0700));
  const std::string file = state_ + "/agent-key";
  const std::string fromEnv = "agent key from NORVALE_AGENT_KEY must be 24 ASCII characters";
  const std::string fromFile = "agent key from state file " + file + " must be 24 ASCII characters";
  const struct {
    const char* env;   // nullptr: unset
    const char* file;  // nullptr: no file
    std::string err;   // empty: accepted
  } cases[] = {
      {nullptr, nullptr, ""},
      {"env-agent-key-0000000000", nullptr, ""},
      {"short-secret", nullptr, fromEnv},
      {"env-agent-key-00000000001", nullptr, fromEnv},
      {"env-agent-key-000000\xc3\xa9" "00", nullptr, fromEnv},  // 24 bytes, not ASCII
      {"env agent key 0000000000", nullptr, fromEnv},
      {nullptr, "file-agent-key-000000000\n", ""},
      {nullptr, "file-secret\n", fromFile},
      {"   ", "file-agent-key-0000000001", fromFile},
      {"env-agent-key-0000000000", "bad", ""},
  };
  for (const auto& c : cases) {
    if (c.env) base::Setenv("NORVALE_AGENT_KEY", c.env);
    else base::Unsetenv("NORVALE_AGENT_KEY");
    if (c.file) ASSERT_FALSE(base::WriteFile(file, c.file, 0600));
    else std::filesystem::remove(file);
    auto k = LoadAgentKey();
    if (c.err.empty()) {
      ASSERT_TRUE(k) << k.error().Text();
      EXPECT_EQ(k->size(), 24u);
    } else {
      ASSERT_FALSE(k) << (c.env ? c.env : "") << (c.file ? c.file : "");
      EXPECT_EQ(k.error().Text(), c.err);
      // The value itself never shows.
      EXPECT_EQ(k.error().Text().find("secret"), std::string::npos);
    }
  }
  // Every user of the key refuses a bad one.
  base::Setenv("NORVALE_AGENT_KEY", "short-secret");
  auto id = HashedDeviceID();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "device id unavailable: " + fromEnv);
  auto claim = FetchClaimConfig(base::Background(), "http://127.0.0.1:1", std::string(64, 'a'), "pk");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Text(), "build claim config request: " + fromEnv);
  base::Unsetenv("NORVALE_AGENT_KEY");
}

}  // namespace
}  // namespace rodiravo::auth
