// Schema look-ups by path and by path code against a plain
// std::unordered_map<std::string,int> in the same run, and the start-up
// assembly of the whole schema.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "internal/nusp/schema.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace {

using namespace rodiravo::nusp;

// Measures how fast the schema's Index resolves a path or its numeric code, with an unordered_map
// filled from the same Index as the yardstick, and how long BuildSchema takes. The path, code and
// map look-ups share one sample of paths: entries 0, 7, 14 and so on of Params, collected on first
// use and before any timed loop. The two selector benchmarks use one fixed address path instead.
const std::vector<std::string>& probePaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    const auto& params = GetSchema().Params;
    for (size_t i = 0; i < params.size(); i += 7) out.push_back(params[i].Path);
    return out;
  }();
  return paths;
}

void BM_LookupByPath(benchmark::State& st) {
  const Device& d = GetSchema().Index;
  const auto& paths = probePaths();
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(d.PathCode(paths[i]));
    // Wrapping by comparison keeps a division out of the timed loop; with three probes i runs 0,
    // 1, 2, 0.
    if (++i == paths.size()) i = 0;
  }
}
BENCHMARK(BM_LookupByPath);

void BM_LookupByCode(benchmark::State& st) {
  const Device& d = GetSchema().Index;
  std::vector<uint64_t> codes;
  // Encoded ahead of the loop, so only the look-up by code is timed.
  for (const auto& p : probePaths()) codes.push_back(EncodePathCode(p));
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(d.SchemaPathOfCode(codes[i]));
    if (++i == codes.size()) i = 0;
  }
}
BENCHMARK(BM_LookupByCode);

void BM_PathForSelector(benchmark::State& st) {
  const Device& d = GetSchema().Index;
  uint64_t code = EncodePathCode("Device.IP.Interface.{i}.IPv4Address.{i}.IPAddress");
  // One number for each of the two {i} places; BM_SelectorForPath uses the concrete path with the
  // same 3 and 1.
  std::vector<uint64_t> inst{3, 1};
  for (auto _ : st) benchmark::DoNotOptimize(d.PathForSelector(code, inst));
}
BENCHMARK(BM_PathForSelector);

void BM_SelectorForPath(benchmark::State& st) {
  const Device& d = GetSchema().Index;
  for (auto _ : st) benchmark::DoNotOptimize(d.SelectorForPath("Device.IP.Interface.3.IPv4Address.1.IPAddress"));
}
BENCHMARK(BM_SelectorForPath);

void BM_UnorderedMapBaseline(benchmark::State& st) {
  std::unordered_map<std::string, int> m;
  const auto& all = GetSchema().Index.Paths();
  // The map holds all the Index paths, not just the probes, so it is searched at full size.
  for (size_t i = 0; i < all.size(); ++i) m.emplace(all[i], int(i));
  const auto& paths = probePaths();
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(m.find(paths[i]));
    if (++i == paths.size()) i = 0;
  }
}
BENCHMARK(BM_UnorderedMapBaseline);

void BM_StartupAssembly(benchmark::State& st) {
  for (auto _ : st) {
    // Held by pointer so that the teardown can be placed inside the paused section.
    auto s = std::make_unique<Schema>(BuildSchema());
    benchmark::DoNotOptimize(s->Params.data());
    st.PauseTiming();  // tearing down is no part of start-up
    s.reset();
    st.ResumeTiming();
  }
}
// A fixed count stops the library from repeating the assembly until its minimum time is filled.
BENCHMARK(BM_StartupAssembly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios({
      {"nusp_schema_lookup_path", "BM_UnorderedMapBaseline", "BM_LookupByPath", 2},
      {"nusp_schema_lookup_code", "BM_UnorderedMapBaseline", "BM_LookupByCode", 2},
  });
  benchmark::Shutdown();
  return 0;
}
