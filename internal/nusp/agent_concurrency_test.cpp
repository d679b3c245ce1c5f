/*
 * Six threads send Set, Add, Get, GetInstances, Delete, Subscribe and Emit to one agent for
 * fifteen rounds each, and the agent's state is checked once they have all ended. The threads only
 * record what can be judged at once: a failure counter, and the paths that Add returned. The
 * totals are compared after the join: 6 * 15 = 90 rows, 90 watcher callbacks, the last value of
 * each radio, and the ids of the event frames that reached the sender.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/nusp/agent.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace rodiravo::nusp {
namespace {

// Set answers ErrPathUnsupported, yet the test expects the agent to accept the write and return
// the value later, so this refusal must not fail the request. The counter is atomic because Set
// may be called from several threads.
class CountingBackend : public DataBackend {
 public:
  base::Result<Message> Collect(const base::Context&, PathList) override { return Message{}; }
  base::Error Delete(const base::Context&, PathList) override { return ErrPathUnsupported; }
  base::Error Set(const base::Context&, std::string_view, const Value&) override {
    sets.fetch_add(1, std::memory_order_relaxed);
    return ErrPathUnsupported;
  }
  std::atomic<uint64_t> sets{0};
};

// Decodes each event frame and keeps its request id for the check at the end. A frame that fails
// to decode is reported as an error and adds no id.
class IDSender : public USPEventSender {
 public:
  base::Error SendUSPNotify(const base::Context&, base::ByteView frame) override {
    auto d = DecodeUSPAgentRequest(frame);
    if (d.Err) return d.Err;
    std::lock_guard lk(mu);
    ids.push_back(d.Request.ID);
    return {};
  }
  std::mutex mu;
  std::vector<uint64_t> ids;
};

USPAgentRequest req(USPAgentMethod m, std::vector<std::string> paths = {}, std::string object = {}) {
  USPAgentRequest r;
  r.Method = m;
  r.Paths = std::move(paths);
  r.ObjectPath = std::move(object);
  return r;
}

// Requests of every kind from several threads against one agent: the
// action slot keeps Add numbering unique, counts match the rows, writes
// are all seen, event ids are unique, and a handler may call back in.
TEST(AgentConcurrency, MixedRequests) {
  InitSchema();
  auto backend = std::make_shared<CountingBackend>();
  auto sender = std::make_shared<IDSender>();
  USPAgentOptions opts;
  opts.Setter = backend;
  opts.EventSender = sender;
  auto agent = NewUSPAgent(std::move(opts));
  ASSERT_FALSE(agent->Bootstrap("", "dev", Instant(std::chrono::seconds(1)), true));

  std::atomic<int> callbacks{0};
  USPSubscription watch;
  watch.ID = "watch";
  watch.PathFilter = {"Device.WiFi."};
  // The handler reads from the agent that is calling it. It would hang if the agent held a
  // non-recursive lock around the handler that GetContext also takes.
  watch.Handler = [&](const base::Context& ctx, const USPEvent&) {
    callbacks.fetch_add(1);
    return agent->GetContext(ctx, {"Device.DeviceInfo."}).error();
  };
  ASSERT_FALSE(agent->Subscribe(watch));

  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::mutex mu;
  std::vector<std::string> added;
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Generous: the test checks what the agent answers, not how fast.
        auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
        auto set = req(USPAgentMethod::Set);
        set.Message = std::make_shared<Message>();
        // Each thread writes its own radio, 1 to 6, and the value is the round number, so the last
        // write leaves 14 whatever the interleaving.
        set.Message->SetUint("Device.WiFi.Radio." + std::to_string(t + 1) + ".Channel", uint64_t(i));
        auto r = agent->HandleRequest(ctx, set);
        if (!r || !r->Error.empty()) failures++;

        r = agent->HandleRequest(ctx, req(USPAgentMethod::Add, {}, "Device.IP.Interface."));
        if (!r || !r->Error.empty() || r->Paths.size() != 1) {
          failures++;
        } else {
          std::lock_guard lk(mu);
          added.push_back(r->Paths[0]);
        }
        r = agent->HandleRequest(ctx, req(USPAgentMethod::Get, {"Device.IP.Interface.", "Device.WiFi.Radio."}));
        if (!r || !r->Error.empty()) failures++;
        r = agent->HandleRequest(ctx, req(USPAgentMethod::GetInstances, {"Device.IP.Interface."}));
        if (!r || !r->Error.empty()) failures++;
        // True for rounds 4, 9 and 14, so each thread runs this block three times.
        if (i % 5 == 4) {
          USPSubscription s;
          // The id differs per thread, so one thread's Unsubscribe does not name another's
          // subscription.
          s.ID = "t" + std::to_string(t);
          s.Types = {USPEventType::Event};
          if (agent->Subscribe(s)) failures++;
          agent->Unsubscribe(s.ID);
          USPEvent ev;
          ev.ObjPath = "Device.";
          ev.EventName = "Tick!";
          if (agent->Emit(ctx, ev)) failures++;
          auto del = req(USPAgentMethod::Delete, {"Device.IP.Interface.{i}.Name"});
          r = agent->HandleRequest(ctx, del);  // first one wins, the rest find nothing
        }
        cancel();
      }
    });
  }
  // Destroying a jthread joins it, so from here on the shared vectors and counters are read with
  // no writer left.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);

  std::set<std::string> unique(added.begin(), added.end());
  EXPECT_EQ(unique.size(), size_t(kThreads * kRounds));
  auto inst = agent->GetInstancesContext({}, {"Device.IP.Interface."});
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->size(), unique.size());
  auto count = agent->GetContext({}, {"Device.IP.InterfaceNumberOfEntries"});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Get("Device.IP.InterfaceNumberOfEntries"), Uint(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    std::string p = "Device.WiFi.Radio." + std::to_string(t + 1) + ".Channel";
    auto got = agent->GetContext({}, {p});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Get(p), Uint(kRounds - 1));
  }
  EXPECT_EQ(callbacks.load(), kThreads * kRounds);

  std::lock_guard lk(sender->mu);
  std::vector<uint64_t> ids = sender->ids;
  std::sort(ids.begin(), ids.end());
  // No duplicates, a first id of 1 and a last id equal to the count together prove the ids run 1
  // to n without a gap. For example 1, 2, 4 has no duplicate but ends at 4 with three ids.
  EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), ids.size());
}

}  // namespace
}  // namespace rodiravo::nusp
