#include "internal/device/wireguard/device/queues.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/eventually_testing.hpp"

namespace rodiravo::wg::device {
namespace {

// The ring grows only when full, so every growth but the first meets a
// wrapped ring once items have been taken: each scripted step here pushes
// or pops against a model, and the sequences wrap the ring before each
// growth, up to a capacity that is no power of two. Order, size and weight
// must match the model at every step.
TEST(BoundedQueue, RingGrownWhileWrappedKeepsOrderAndWeight) {
  struct step {
    int push, pop;
  };
  const std::vector<step> script = {{8, 5}, {6, 0}, {4, 7}, {12, 3}, {9, 0}, {3, 20}, {40, 0}, {0, 40}};
  for (const size_t cap : {size_t{9}, size_t{20}, size_t{64}}) {
    SCOPED_TRACE(cap);
    BoundedQueue<int> q(cap, [](const int& v) { return static_cast<size_t>(v % 7 + 1); });
    std::deque<int> model;
    size_t weight = 0;
    int next = 1;
    for (const step& s : script) {
      for (int i = 0; i < s.push; ++i) {
        const bool room = model.size() < cap;
        ASSERT_EQ(q.TryPush(next), room) << "push " << next;
        if (room) {
          model.push_back(next);
          weight += static_cast<size_t>(next % 7 + 1);
        }
        ++next;
      }
      for (int i = 0; i < s.pop; ++i) {
        auto v = q.TryPop();
        if (model.empty()) {
          ASSERT_FALSE(v);
          continue;
        }
        ASSERT_TRUE(v);
        ASSERT_EQ(*v, model.front()) << "first in, first out";
        weight -= static_cast<size_t>(model.front() % 7 + 1);
        model.pop_front();
      }
      ASSERT_EQ(q.Size(), model.size());
      ASSERT_EQ(q.Weight(), weight);
    }
  }
}

TEST(BoundedQueue, GrowsToCapacityAndCloses) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(*q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(4));
  q.Close();
  EXPECT_FALSE(q.Push(5));
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_EQ(*q.Pop(), 3);
  EXPECT_EQ(*q.Pop(), 4);
  EXPECT_FALSE(q.Pop());
}

// Producers and parked consumers at full speed through a small ring: every
// item arrives exactly once, each producer's items in the order it pushed
// them, whether queued or handed to a sleeper; Close wakes every parked
// consumer empty-handed.
TEST(BoundedQueue, EveryItemOnceInOrderAndCloseWakesSleepers) {
  constexpr int kProducers = 3, kConsumers = 4, kEach = 20000;
  BoundedQueue<int> q(8);
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (auto v = q.Pop()) got[static_cast<size_t>(c)].push_back(*v);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const int v = p * kEach + i;
        if (i % 2 == 0) {
          ASSERT_TRUE(q.Push(v));
        } else {
          while (!q.TryPush(v)) std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Non-fatal while the threads run: a fatal one would leave them unjoined.
  EXPECT_TRUE(base::testing::Eventually([&] { return q.Size() == 0 && q.Sleeping() == kConsumers; }))
      << "every consumer parks once the items are taken";
  q.Close();
  for (auto& t : threads) t.join();
  std::vector<int> seen(kProducers * kEach, 0);
  for (const auto& g : got) {
    std::vector<int> last(kProducers, -1);
    for (int v : g) {
      ++seen[static_cast<size_t>(v)];
      const int p = v / kEach;
      EXPECT_GT(v, last[static_cast<size_t>(p)]) << "a consumer sees one producer's items in order";
      last[static_cast<size_t>(p)] = v;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kProducers * kEach) << "every item exactly once";
  EXPECT_FALSE(q.Pop()) << "closed and empty";
}

// Work that comes one item at a time goes to the consumer that parked last,
// again and again, while the others sleep on: a paced stream keeps one
// crypto worker warm instead of waking each in turn from a long idle.
TEST(BoundedQueue, PacedItemsGoToTheConsumerThatParkedLast) {
  constexpr size_t kConsumers = 4;
  constexpr int kItems = 30;
  BoundedQueue<int> q(64);
  std::mutex mu;
  std::vector<size_t> takenBy;
  std::vector<std::thread> consumers;
  for (size_t i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&, i] {
      while (q.Pop()) {
        std::lock_guard l(mu);
        takenBy.push_back(i);
      }
    });
    EXPECT_TRUE(base::testing::Eventually([&] { return q.Sleeping() == i + 1; })) << "consumer " << i << " parks";
  }
  for (int k = 0; k < kItems; ++k) {
    EXPECT_TRUE(q.TryPush(k));
    EXPECT_TRUE(base::testing::Eventually([&] {
      std::lock_guard l(mu);
      return takenBy.size() == static_cast<size_t>(k + 1) && q.Sleeping() == kConsumers;
    })) << "item " << k << " taken and its consumer parked again";
  }
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(takenBy, std::vector<size_t>(kItems, kConsumers - 1));
  EXPECT_EQ(q.Sleeping(), 0u);
}

}  // namespace
}  // namespace rodiravo::wg::device
