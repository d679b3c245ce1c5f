// The cache of unpacked Debian programs that test programs share, with
// stand-ins for apt-get and dpkg-deb first on PATH: programs that start at
// once must each get the whole tree, filled once.
#include <latch>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"

namespace rodiravo::base {
namespace {

namespace fs = std::filesystem;

struct debCacheScratch {
  std::string path, oldPath = Getenv("PATH");
  debCacheScratch() {
    char tmpl[] = "/tmp/rodiravo-debcache-XXXXXX";
    path = ::mkdtemp(tmpl);
    fs::create_directories(path + "/bin");
  }
  ~debCacheScratch() {
    Setenv("PATH", oldPath);
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // apt-get records each fill and leaves one file per package; dpkg-deb
  // writes the program first and its library a while later, as a real
  // unpack of several packages leaves the tree part-filled meanwhile.
  void tools(bool downloadWorks) {
    auto tool = [&](const std::string& name, const std::string& body) {
      std::ofstream(path + "/bin/" + name) << "#!/bin/sh\n" << body << "\n";
      fs::permissions(path + "/bin/" + name, fs::perms::owner_all);
    };
    tool("apt-get", "echo fill >> " + path + "/fills\n" + (downloadWorks ? "" : "exit 1\n") +
                        "shift; for p in \"$@\"; do : > \"$p.deb\"; done");
    tool("dpkg-deb", "mkdir -p \"$3/usr/bin\" \"$3/usr/lib\" && : > \"$3/usr/bin/tool\" && sleep 0.3 && "
                     ": > \"$3/usr/lib/libtool.so\"");
    Setenv("PATH", path + "/bin:" + oldPath);
  }
  int fills() const {
    std::ifstream f(path + "/fills");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  // Anything but the cache and its lock file (fill or old folders left over).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) {
      const std::string n = e.path().filename().string();
      if (n != "bin" && n != "cache" && n != "cache.lock" && n != "fills") out.push_back(n);
    }
    return out;
  }
};

TEST(DebianCacheConcurrency, ProgramsStartingAtOnceSeeOneWholeFill) {
  debCacheScratch s;
  s.tools(true);
  const std::string cache = s.path + "/cache";
  // A tree left half-filled (by a fill that was killed) is replaced.
  fs::create_directories(cache + "/root/usr/lib");
  constexpr int kPrograms = 6;
  std::latch start(kPrograms);
  std::vector<std::string> got(kPrograms);
  std::vector<int> whole(kPrograms, 0);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kPrograms; ++i)
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = testing::UnpackedDebianProgram(cache, "tool libtool", "usr/bin/tool");
        whole[i] = fs::exists(cache + "/root/usr/lib/libtool.so");
      });
  }
  for (int i = 0; i < kPrograms; ++i) {
    EXPECT_EQ(got[i], cache + "/root/usr/bin/tool") << i;
    EXPECT_TRUE(whole[i]) << "caller " << i << " saw a half-filled tree";
  }
  EXPECT_EQ(s.fills(), 1);
  EXPECT_TRUE(s.leftovers().empty()) << s.leftovers().front();
  // Filled: later callers take it as it is.
  EXPECT_EQ(testing::UnpackedDebianProgram(cache, "tool libtool", "usr/bin/tool"), cache + "/root/usr/bin/tool");
  EXPECT_EQ(s.fills(), 1);
}

TEST(DebianCacheConcurrency, FailedFillLeavesNothingAndIsTriedAgain) {
  debCacheScratch s;
  s.tools(false);
  const std::string cache = s.path + "/cache";
  EXPECT_EQ(testing::UnpackedDebianProgram(cache, "tool", "usr/bin/tool"), "");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(s.leftovers().empty()) << s.leftovers().front();
  s.tools(true);
  EXPECT_EQ(testing::UnpackedDebianProgram(cache, "tool", "usr/bin/tool"), cache + "/root/usr/bin/tool");
  EXPECT_EQ(s.fills(), 2);
}

}  // namespace
}  // namespace rodiravo::base
