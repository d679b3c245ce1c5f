// Many tasks use stores opened on one configuration path at once; the
// shared lock must keep every row and leave a whole index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"

namespace rodiravo::accounts {
namespace {

namespace fs = std::filesystem;

// The live file holds a usable key, so the store registers it as one more row beside those the
// threads add. No account is completed, so each added row should still have its key file at the
// end.
TEST(AccountsConcurrency, NoLostRowNoTornIndex) {
  fs::path dir = fs::temp_directory_path() / ("accounts_conc_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string configPath = (dir / "config.conf").string();
  auto live = newKeyPair();
  config::Config c;
  c.PrivateKey = live->first;
  ASSERT_FALSE(base::WriteFile(configPath, *config::MarshalJSON(c), 0600));

  constexpr int kThreads = 8;
  constexpr int kAddsEach = 6;
  // Sized before the threads start: each thread appends only to its own inner vector, so the ids
  // need no lock of their own.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads
    // still run.
    threads.emplace_back([&, t] {
      // Half the tasks spell the path differently: still the same lock.
      std::string path = t % 2 ? configPath : (dir / "." / "config.conf").string();
      for (int i = 0; i < kAddsEach; ++i) {
        Store s = Open(path);
        auto added = s.Add("task " + std::to_string(t) + " #" + std::to_string(i), "", nullptr);
        // A failed ASSERT here returns from the lambda only, ending this thread's loop while the
        // others go on.
        ASSERT_TRUE(added) << added.error().Text();
        ids[t].push_back(added->first.ID);
        ASSERT_TRUE(Open(path).List());
        ASSERT_FALSE(Open(path).Rename(added->first.ID, "renamed " + added->first.ID));
        ASSERT_TRUE(Open(path).Pending());
      }
    });
  }
  // The join comes before any read of ids and of the final index, so nothing is still being
  // written.
  for (auto& th : threads) th.join();

  auto idx = base::ParseJSON(base::ReadFile((dir / "accounts" / "index.json").string()).value_or(""));
  ASSERT_TRUE(idx) << "the index is whole";
  std::set<std::string> listed;
  for (const auto& e : (*idx)["accounts"]) listed.insert(e["id"].get<std::string>());
  // 8 threads times 6 adds is 48, plus the live configuration's row: 49 distinct ids.
  EXPECT_EQ(listed.size(), size_t(kThreads * kAddsEach + 1));
  for (const auto& perThread : ids) {
    for (const std::string& id : perThread) {
      EXPECT_TRUE(listed.count(id)) << "lost row " << id;
      EXPECT_TRUE(fs::exists(dir / "accounts" / (id + ".key")));
    }
  }
  auto list = Open(configPath).List();
  ASSERT_TRUE(list);
  for (const Account& a : *list) {
    // The active row was never renamed, so it is left out of the name check.
    if (!a.Active) {
      EXPECT_EQ(a.Name, "renamed " + a.ID);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rodiravo::accounts
