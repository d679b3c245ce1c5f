// The NUSP agent's value store: Get of 1,000 and of 50,000 parameters and
// Set requests of 100 parameters, each against copying the same fields in
// the same run (the least any Get or Set must do), and the start's filling
// of the whole model.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "internal/nusp/agent.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace {

using namespace rodiravo;
using namespace rodiravo::nusp;

// The position here is the param number that hostValue switches on, so the two must keep the same
// order. hostPath indexes the array unchecked, so param has to stay below 5; the callers pass i %
// 5.
constexpr const char* kHostParams[] = {"PhysAddress", "IPAddress", "HostName", "VendorClassID", "LeaseTimeRemaining"};
constexpr size_t kStored = 50000;

Value hostValue(size_t host, size_t param) {
  switch (param) {
    case 0: return String("a4:91:b1:" + std::to_string(10 + host % 90) + ":3c:" + std::to_string(10 + host % 89));
    case 1: return String("10.0." + std::to_string(host / 250 % 250) + "." + std::to_string(host % 250));
    case 2: return String("host-" + std::to_string(host));
    case 3: return String("dhcpcd-9.4.1:Linux-6.1:x86_64");
    default: return Int(int64_t(host % 86400));
  }
}

// Instance numbers start at 1 while host counts from 0: host 0 with param 2 is
// "Device.Hosts.Host.1.HostName".
std::string hostPath(size_t host, size_t param) {
  return "Device.Hosts.Host." + std::to_string(host + 1) + "." + kHostParams[param];
}

// One agent whose store holds the sample values and 50,000 host fields.
struct Fixture {
  Fixture() {
    InitSchema();
    agent = NewUSPAgent({});
    (void)agent->Bootstrap("", "nrv-bench", Instant(std::chrono::seconds(1700000000)), true);
    USPAgentRequest set;
    set.Method = USPAgentMethod::Set;
    set.Message = std::make_shared<Message>();
    auto& fields = set.Message->MutableFields();
    // Five fields make one host, so the 50,000 fields are 10,000 hosts. Index 7 is host 1, param
    // 2: path "Device.Hosts.Host.2.HostName", value "host-1".
    for (size_t i = 0; i < kStored; ++i) fields.emplace_back(hostPath(i / 5, i % 5), hostValue(i / 5, i % 5));
    auto resp = agent->HandleRequest(base::Background(), set);
    // The Get benchmarks would measure a store without the host fields if this Set failed, so the
    // program stops here.
    if (!resp || !resp->Error.empty()) std::abort();
  }
  // The first n host parameters, as paths and as fields.
  std::vector<std::string> paths(size_t n) const {
    std::vector<std::string> out;
    // Splits the index as the constructor does, so for n up to kStored each path names a stored
    // field, in the order fields() uses.
    for (size_t i = 0; i < n; ++i) out.push_back(hostPath(i / 5, i % 5));
    return out;
  }
  std::vector<Field> fields(size_t n) const {
    std::vector<Field> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(hostPath(i / 5, i % 5), hostValue(i / 5, i % 5));
    return out;
  }
  std::unique_ptr<USPAgent> agent;
};

Fixture& fixture() {
  // Built on the first call and never deleted, so no teardown runs at exit. The benchmarks call it
  // before their timing loops, which keeps the filling out of the measured time.
  static Fixture* f = new Fixture();
  return *f;
}

class DiscardSender : public USPEventSender {
 public:
  base::Error SendUSPNotify(const base::Context&, base::ByteView frame) override {
    // An empty Error means success, so the agent's notify path runs to its end while the frame
    // goes nowhere.
    benchmark::DoNotOptimize(frame.data());
    return {};
  }
};

void BM_CopyFields(benchmark::State& st) {
  auto src = fixture().fields(size_t(st.range(0)));
  for (auto _ : st) {
    Message m;
    // The message is new in each iteration, so the copy pays for its allocations and cannot reuse
    // earlier capacity.
    m.MutableFields() = src;
    benchmark::DoNotOptimize(m.Fields().data());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_CopyFields)->Arg(100)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_GetParams(benchmark::State& st) {
  auto& f = fixture();
  auto paths = f.paths(size_t(st.range(0)));
  for (auto _ : st) {
    auto got = f.agent->GetContext(base::Background(), paths);
    // A Get that returns fewer fields than asked for would look fast, so the count is checked as
    // well as the result.
    if (!got || got->Fields().size() != paths.size()) st.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_GetParams)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_GetObject(benchmark::State& st) {
  auto& f = fixture();
  // One object path stands for the whole host table. The check below wants exactly kStored fields,
  // so a host row coming from the Bootstrap samples would fail it too.
  std::vector<std::string> paths = {"Device.Hosts.Host."};
  for (auto _ : st) {
    auto got = f.agent->GetContext(base::Background(), paths);
    if (!got || got->Fields().size() != kStored) st.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(kStored));
}
BENCHMARK(BM_GetObject)->Unit(benchmark::kMicrosecond);

// A Set request of n fields through HandleRequest; with notify, every
// field's ValueChange is encoded and handed to a sender.
void setRequests(benchmark::State& st, bool notify) {
  InitSchema();
  USPAgentOptions opts;
  if (notify) opts.EventSender = std::make_shared<DiscardSender>();
  // An agent of its own keeps these Sets away from the fixture's store of 50,000 host fields. The
  // same request is sent each time, so from the second iteration on its paths are already present.
  auto agent = NewUSPAgent(std::move(opts));
  (void)agent->Bootstrap("", "nrv-bench", Instant(std::chrono::seconds(1700000000)), true);
  USPAgentRequest set;
  set.Method = USPAgentMethod::Set;
  set.Message = std::make_shared<Message>();
  set.Message->MutableFields() = fixture().fields(size_t(st.range(0)));
  for (auto _ : st) {
    auto resp = agent->HandleRequest(base::Background(), set);
    if (!resp || !resp->Error.empty()) st.SkipWithError("set failed");
    benchmark::DoNotOptimize(resp);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * st.range(0));
}
void BM_SetParams(benchmark::State& st) { setRequests(st, false); }
void BM_SetParamsNotify(benchmark::State& st) { setRequests(st, true); }
BENCHMARK(BM_SetParams)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetParamsNotify)->Arg(100)->Unit(benchmark::kMicrosecond);

// The daemon's start fills the whole model with samples before its tunnel
// comes up: what that costs.
void BM_Bootstrap(benchmark::State& st) {
  InitSchema();
  auto agent = NewUSPAgent({});
  for (auto _ : st) {
    // Bootstrap returns an error, so a true result is the failure here. The agent is reused, so
    // later iterations fill a store that already holds the samples.
    if (agent->Bootstrap("", "nrv-bench", Instant(std::chrono::seconds(1700000000)), true)) {
      st.SkipWithError("bootstrap failed");
    }
  }
}
BENCHMARK(BM_Bootstrap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each row is the ratio's name, the reference and the measured benchmark. The names must match
  // the registered ones, argument included; BM_GetObject has no argument and is set against the
  // 50,000-field copy because it returns that many.
  rodiravo::bench::RunWithRatios({
      {"nusp_agent_get_1000", "BM_CopyFields/1000", "BM_GetParams/1000"},
      {"nusp_agent_get_50000", "BM_CopyFields/50000", "BM_GetParams/50000"},
      {"nusp_agent_get_object_50000", "BM_CopyFields/50000", "BM_GetObject"},
      {"nusp_agent_set_100", "BM_CopyFields/100", "BM_SetParams/100"},
      {"nusp_agent_set_notify_100", "BM_CopyFields/100", "BM_SetParamsNotify/100"},
  });
  benchmark::Shutdown();
  return 0;
}
