#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/memory.hpp"

namespace rodiravo::base {
namespace {

// Start-up memory is given back while other threads run, and one of them
// may be loading a library then (the first HTTP request loads libcurl): the
// loader writes the new library's relocations meanwhile, and dropping those
// pages read them back unrelocated (a crash inside the next dlopen).
TEST(StartupMemory, LibrariesLoadedMeanwhileStayIntact) {
  // Libraries the agent loads or links elsewhere, none of them in this
  // program: each is loaded and unloaded again while the pages go back.
  std::vector<std::string> libs;
  for (const char* name : {"libcurl.so.4", "libarchive.so.13", "libqrencode.so.4", "libminiupnpc.so.17", "libslirp.so.0"}) {
    if (void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(h);
      continue;
    }
    if (void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
      dlclose(h);
      libs.push_back(name);
    }
  }
  if (libs.empty()) GTEST_SKIP() << "none of the libraries is installed";
  std::atomic<bool> stop{false};
  std::atomic<int> loads{0}, failed{0};
  std::thread loader([&] {
    while (!stop.load()) {
      for (const auto& name : libs) {
        void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
          failed.fetch_add(1);
          continue;
        }
        loads.fetch_add(1);
        dlclose(h);
      }
      std::this_thread::yield();  // on one core the releases run only once the loader gives way
    }
  });
  // The releases start once the loader loads and go on until it has loaded
  // its share beside them.
  const bool loading = testing::Eventually([&] { return loads > 0 || failed > 0; });
  EXPECT_TRUE(loading);
  const int before = loads.load();
  for (int rounds = 0; loading && (rounds < 20 || loads.load() - before < 500); ++rounds) {
    ReleaseStartupMemory();
    std::this_thread::yield();
  }
  stop.store(true);
  loader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(loads.load(), 0);
}

}  // namespace
}  // namespace rodiravo::base
