// Configuration files against what Linux lets others do to them: FIFOs and
// devices as the file, links and folders planted at the temporary names,
// folder modes and owners, a write cut short by the file size limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config_fixture_test.hpp"

namespace rodiravo::config {
namespace {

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

}  // namespace
}  // namespace rodiravo::config
