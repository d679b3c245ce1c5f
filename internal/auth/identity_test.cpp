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
#include "internal/auth/state_fixture_test.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::auth {
namespace {

// The first call makes the serial and a later one must give the same value back. The umask is set
// to a permissive 022 first, so the 0600 and 0700 checked below cannot come from a strict umask
// inherited from the shell.
TEST_F(StateTest, SerialNumberIsMadeOnceAndKept) {
#if !defined(_WIN32)
  ::umask(022);
#endif
  auto s = PersistentSerialNumber();
  ASSERT_TRUE(s) << s.error().Text();
  // 8 characters of "NORVALE-" plus 24 uppercase hex digits make 32.
  ASSERT_EQ(s->size(), 32u);
  EXPECT_EQ(s->substr(0, 8), "NORVALE-");
  EXPECT_EQ(s->find_first_not_of("0123456789ABCDEF", 8), std::string::npos) << *s;
  // The file ends in a newline that the returned value does not have.
  EXPECT_EQ(stateFile("serial-number"), *s + "\n");
#if !defined(_WIN32)  // Windows keeps no modes
  EXPECT_EQ(modeOf(state_ + "/serial-number"), 0600u);
  EXPECT_EQ(modeOf(state_), 0700u);
#endif
  EXPECT_EQ(*PersistentSerialNumber(), *s);

  // With a serial at hand the fallback id is derived from it, not random, and is stored in a file
  // of its own.
  auto fallback = persistentFallbackID();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, "serial:" + *s);
  EXPECT_EQ(stateFile(".device-id"), "serial:" + *s + "\n");
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(state_ + "/.device-id"), 0600u);
#endif
}

TEST_F(StateTest, SerialNumberWriteFailure) {
  // A regular file stands where a parent directory is needed, so creating the state folder fails
  // even for root, which permission bits alone would not stop.
  const std::string f = (root_ / "blocker").string();
  // WriteFile returns an error that tests true on failure, so ASSERT_FALSE here means the write
  // worked.
  ASSERT_FALSE(base::WriteFile(f, "x", 0600));
  base::Setenv("NORVALE_STATE_DIR", f + "/state");
  auto s = PersistentSerialNumber();
  ASSERT_FALSE(s) << "no serial without a place to keep it";
  // rfind with position 0 can only match at the start, so this is a prefix check that leaves the
  // system's own error wording open.
  EXPECT_EQ(s.error().Text().rfind("create persistent directory: ", 0), 0u) << s.error().Text();
  // The fallback id still comes back (random), though it cannot be kept.
  auto id = persistentFallbackID();
  ASSERT_TRUE(id);
  // Bare lowercase hex without the "serial:" prefix shows that the random path was taken.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(StateTest, FirmwareEnvironmentSwitchedOff) {
  installFWEnv();
  // Planted so that a read despite the switch would show up as this value.
  setFW("norvale_serial_number", "NORVALE-IGNORED");
  // Case and surrounding blanks do not matter in the off words; a value outside them, even
  // "anything", leaves the firmware environment on.
  for (const char* off : {"0", "no", "OFF", "False", " Disabled ", "disabled"}) {
    base::Setenv("NORVALE_FWENV", off);
    EXPECT_FALSE(fwEnvEnabled()) << off;
    EXPECT_EQ(readFWEnv("norvale_serial_number"), "") << off;
  }
  for (const char* on : {"1", "yes", "anything"}) {
    base::Setenv("NORVALE_FWENV", on);
    EXPECT_TRUE(fwEnvEnabled()) << on;
  }
  // The same switch seen through its callers: the serial must come from elsewhere, and storing the
  // public key must succeed without writing to the firmware environment.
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
  // The two readers differ only in case and surrounding blanks, so equal hashes show that the
  // identifier is trimmed and lowercased before hashing.
  SetMachineIDReader([] { return base::Result<std::string>(std::string("ABCDEF0123")); });
  auto upper = HashedDeviceID();
  SetMachineIDReader([] { return base::Result<std::string>(std::string(" abcdef0123\n")); });
  auto lower = HashedDeviceID();
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  // A SHA-256 MAC is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(upper->size(), 64u);
  EXPECT_EQ(*HashedDeviceID(), *lower) << "stable across calls";

  // No machine identifier: the fallback id, here made from the serial.
  // Golden: hex(HMAC-SHA256(key, "serial:norvale-00112233445566778899aabb")).
  SetMachineIDReader([] { return base::Result<std::string>(base::Error::New("none")); });
  // The serial is put in place before the fallback is asked for. Without it the id would not be
  // reproducible and the fixed digest below could not match.
  ASSERT_FALSE(base::EnsureDir(state_, 0700));
  ASSERT_FALSE(base::WriteFile(state_ + "/serial-number", "NORVALE-00112233445566778899AABB\n", 0600));
  EXPECT_EQ(*HashedDeviceID(), "4374507f3fed330ec166b14161371c4af519de8d460c0150b731972581e81f07");
  SetMachineIDReader([] { return base::Result<std::string>(std::string("  ")); });
  EXPECT_EQ(*HashedDeviceID(), "4374507f3fed330ec166b14161371c4af519de8d460c0150b731972581e81f07")
      << "a blank identifier counts as none";
  // The file keeps the serial's uppercase form although the digest was taken over lowercase text,
  // so changing the case of the stored id is no part of hashing.
  EXPECT_EQ(stateFile(".device-id"), "serial:NORVALE-00112233445566778899AABB\n");

  // The agent key keys the hash.
  base::Setenv("NORVALE_AGENT_KEY", "rodiravo-test-agentkey-2");
  EXPECT_NE(*HashedDeviceID(), "4374507f3fed330ec166b14161371c4af519de8d460c0150b731972581e81f07");
}

TEST_F(StateTest, MachineIdentifierSources) {
#if !defined(_WIN32)  // Windows reads the registry's, below
  auto mid = ReadMachineID();
  // The expected value is read from the host itself; where the file is absent or blank the
  // comparison is skipped, so the test also passes in bare containers.
  std::string want(base::TrimSpace(base::ReadFile("/etc/machine-id").value_or("")));
  if (!want.empty()) {
    ASSERT_TRUE(mid);
    EXPECT_EQ(*mid, want);
  }
#endif
  // The fake records what it was asked for, which lets the registry path and value name be checked
  // on every platform.
  std::string askedKey, askedValue;
  RegistryReader fake{[&](const std::string& key, const std::string& value) -> base::Result<std::string> {
    askedKey = key;
    askedValue = value;
    return std::string("9b2c1f4e-0000-4000-8000-123456789abc");
  }};
  EXPECT_EQ(*machineIDFromRegistry(fake), "9b2c1f4e-0000-4000-8000-123456789abc");
  EXPECT_EQ(askedKey, "SOFTWARE\\Microsoft\\Cryptography");
  EXPECT_EQ(askedValue, "MachineGuid");
  // A reader with no function in it must give an error, not be called.
  EXPECT_FALSE(machineIDFromRegistry(RegistryReader{}));
}

TEST_F(StateTest, AgentKeySources) {
  // The sources are added from weakest to strongest: built-in default, then state file, then
  // environment variable. Each step must override the one before it.
  EXPECT_EQ(AgentKey(), "rodiravo-dev-agent-key24") << "the build's default";
  EXPECT_EQ(AgentKey().size(), 24u);
  ASSERT_FALSE(base::EnsureDir(state_, 0700));
  // The blanks around the key are not part of it; 24 characters remain after trimming.
  ASSERT_FALSE(base::WriteFile(state_ + "/agent-key", " file-agent-key-000000000\n", 0600));
  EXPECT_EQ(AgentKey(), "file-agent-key-000000000");
  base::Setenv("NORVALE_AGENT_KEY", "\tenv-agent-key-0000000000 ");
  EXPECT_EQ(AgentKey(), "env-agent-key-0000000000");
  base::Setenv("NORVALE_AGENT_KEY", "  ");
  EXPECT_EQ(AgentKey(), "file-agent-key-000000000") << "a blank variable counts as unset";
}

TEST_F(StateTest, AgentKeyLengthErrorsNameTheSource) {
  ASSERT_FALSE(base::EnsureDir(state_, 0700));
  const std::string file = PersistentPath("agent-key");
  const std::string fromEnv = "agent key from NORVALE_AGENT_KEY must be 24 ASCII characters";
  const std::string fromFile = "agent key from state file " + file + " must be 24 ASCII characters";
  // Each row sets both sources and names the one to blame. "env agent key 0000000000" has 24 ASCII
  // characters but is refused for its inner spaces. A blank variable falls through to the file, so
  // the error names the file. A good variable wins, so the bad file in the last row does no harm.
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
    // Both sources are set or cleared for each row, so nothing carries over from the row before.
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
  // The expected error is about the key, not the connection, so the key is checked before a failed
  // connection could be reported.
  auto claim = FetchClaimConfig(base::Background(), "http://127.0.0.1:1", std::string(64, 'a'), "pk");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Text(), "build claim config request: " + fromEnv);
  base::Unsetenv("NORVALE_AGENT_KEY");
}

}  // namespace
}  // namespace rodiravo::auth
