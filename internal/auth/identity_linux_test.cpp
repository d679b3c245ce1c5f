// State folders, their modes and the firmware environment as Linux has
// them: the folder rules of its variables, Linux paths, and fw_printenv
// stand-ins that are shell scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/auth/identity.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/auth/state_fixture_test.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::auth {
namespace {

// Checks the order of precedence: NORVALE_STATE_DIR, ProgramData, XDG_CONFIG_HOME, HOME, then the
// working directory. A blank value such as " " counts as not given.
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
  // Variables carry over from one case to the next, so each case clears the stronger ones it must
  // not see.
  for (const Case& tc : cases) {
    for (auto& [k, v] : tc.env) {
      if (v.empty()) base::Unsetenv(k);
      else base::Setenv(k, v);
    }
    EXPECT_EQ(PersistentDir(), tc.want) << tc.name;
  }
  // Still runs under the last case's environment, where the folder is "."; the path is the bare
  // name, without "./".
  EXPECT_EQ(PersistentPath("serial-number"), "serial-number") << "in the working directory";
}

TEST_F(StateTest, StatePathsAndConfigCandidates) {
  EXPECT_EQ(PersistentPath("serial-number"), state_ + "/serial-number") << "a missing folder is not created";
  EXPECT_FALSE(fs::exists(state_));

  // A state "folder" that is a file F places files beside it as F-name.
  const std::string f = (root_ / "statefile").string();
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the write worked.
  ASSERT_FALSE(base::WriteFile(f, "x", 0600));
  base::Setenv("NORVALE_STATE_DIR", f);
  EXPECT_EQ(PersistentPath("serial-number"), f + "-serial-number");
  base::Setenv("NORVALE_STATE_DIR", state_);

  EXPECT_EQ(DefaultConfigPath(), state_ + "/config.conf");
  // The bare "norvale.conf" comes last and is relative to the working directory.
  EXPECT_EQ(ConfigPathCandidates(), (std::vector<std::string>{state_ + "/config.conf", "norvale.conf"}));

  base::Setenv("NORVALE_CONFIG", " /etc/norvale/main.conf ");
  EXPECT_EQ(DefaultConfigPath(), "/etc/norvale/main.conf");
  // The two functions rank differently: with both variables set, the default path comes from
  // NORVALE_CONFIG_DIR, while the candidate list puts the NORVALE_CONFIG file first.
  base::Setenv("NORVALE_CONFIG_DIR", "/opt/cfg");
  EXPECT_EQ(DefaultConfigPath(), "/opt/cfg/config.conf");
  EXPECT_EQ(ConfigPathCandidates(), (std::vector<std::string>{"/etc/norvale/main.conf", "/opt/cfg/config.conf",
                                                              state_ + "/config.conf", "norvale.conf"}));
  // Candidates that coincide appear once.
  base::Unsetenv("NORVALE_CONFIG_DIR");
  // Both the variable and the state folder now yield the same path, so two entries remain instead
  // of three.
  base::Setenv("NORVALE_CONFIG", state_ + "/config.conf");
  EXPECT_EQ(ConfigPathCandidates(), (std::vector<std::string>{state_ + "/config.conf", "norvale.conf"}));
}

// The umask is fixed because it narrows the modes of new folders: 0755 under 022 stays 0755, but
// under 077 it would become 0700 and fail the check below.
TEST_F(StateTest, EnsureParentDir) {
  ::umask(022);
  // A name without a folder part has no parent to create, which is no error.
  EXPECT_FALSE(EnsureParentDir("plain-name", 0700));
  EXPECT_FALSE(EnsureParentDir("./plain-name", 0700));
  const std::string deep = (root_ / "a" / "b" / "c" / "file").string();
  ASSERT_FALSE(EnsureParentDir(deep, 0700));
  // Each missing level gets the requested mode, not just the innermost; the outermost and
  // innermost are checked.
  EXPECT_EQ(modeOf((root_ / "a").string()), 0700u);
  EXPECT_EQ(modeOf((root_ / "a" / "b" / "c").string()), 0700u);
  // The last component counts as the file, so "w" is created and "x" is not.
  ASSERT_FALSE(EnsureParentDir((root_ / "w" / "x").string(), 0755));
  EXPECT_EQ(modeOf((root_ / "w").string()), 0755u);
  EXPECT_FALSE(EnsureParentDir(deep, 0700)) << "an existing folder is fine";

  const std::string f = (root_ / "f").string();
  ASSERT_FALSE(base::WriteFile(f, "x", 0600));
  // A plain file standing where the folder should be is reported by name; writePersistentFile puts
  // its own prefix before the same text.
  EXPECT_EQ(EnsureParentDir(f + "/child", 0700).Text(), "parent " + f + " is not a directory");
  EXPECT_EQ(writePersistentFile(f + "/child", "v\n", 0600).Text(),
            "create persistent directory: parent " + f + " is not a directory");
}

TEST_F(StateTest, FirmwareEnvironment) {
  installFWEnv();
  // Only in the firmware: copied into the empty state folder.
  setFW("norvale_serial_number", "NORVALE-FROMFIRMWARE0000000000");
  // The state folder does not hold the number yet, so this one call both returns it and writes the
  // file checked next.
  EXPECT_EQ(*PersistentSerialNumber(), "NORVALE-FROMFIRMWARE0000000000");
  EXPECT_EQ(stateFile("serial-number"), "NORVALE-FROMFIRMWARE0000000000\n");

  // Only in the file: mirrored to the firmware.
  fs::remove(root_ / "fwenv" / "norvale_serial_number");
  // The leading space shows that the value is trimmed before it is returned and mirrored.
  ASSERT_FALSE(base::WriteFile(state_ + "/serial-number", " NORVALE-FROMFILE\n", 0600));
  EXPECT_EQ(*PersistentSerialNumber(), "NORVALE-FROMFILE");
  EXPECT_EQ(fw("norvale_serial_number"), "NORVALE-FROMFILE\n");

  // The firmware wins over the file.
  setFW("norvale_serial_number", "NORVALE-WINNER");
  // The file still holds NORVALE-FROMFILE from the step before, so the two sources really disagree
  // here.
  EXPECT_EQ(*PersistentSerialNumber(), "NORVALE-WINNER");

  // Surrounding space is cut once, before both writes, so file and firmware get the same
  // "pubkey=".
  ASSERT_FALSE(PersistPublicKey("  pubkey=  \n"));
  EXPECT_EQ(stateFile("device-public-key"), "pubkey=\n");
  EXPECT_EQ(modeOf(state_ + "/device-public-key"), 0600u);
  EXPECT_EQ(fw("norvale_public_key"), "pubkey=\n");
  // A key of nothing but white space is refused before the file or the firmware is touched.
  EXPECT_EQ(PersistPublicKey(" \t").Text(), "public key is empty");
}

}  // namespace
}  // namespace rodiravo::auth
