// In-tunnel transport: encoding a 512 KiB response frame, cutting it into
// 1200-byte control fragments and joining them again, against a memcpy of
// the same bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_fragment.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace {

using namespace rodiravo::nusp;
using B = std::vector<uint8_t>;

// Times the encoding of one large agent response, the fragmenting and rejoining of its encoded
// frame, and both together, then relates each to a plain copy of that frame. response() and
// frame() build their data once on first use and the benchmarks share it. main calls InitSchema
// before any message is built, which also keeps schema set-up out of the figures.
constexpr size_t kResponseBytes = 512 * 1024;

// A Get response of host-table rows whose encoded frame (nested record
// LZ4-compressed, as the encoder decides) is about 512 KiB.
USPAgentResponse bigResponse() {
  USPAgentResponse r;
  r.ID = 77;
  r.Method = USPAgentMethod::Get;
  r.Message = std::make_shared<Message>();
  r.Message->DeviceID = "device-0001";
  r.Metadata = {{"nusp.result.state", "success"}, {"nusp.result.code", "NUSP_OK"}};
  // A fixed seed gives the same message, and so the same frame size, on each run.
  uint32_t seed = 12345;
  for (int i = 1;; ++i) {
    std::string base = "Device.Hosts.Host." + std::to_string(i) + ".";
    std::string name(40, 'a');
    for (char& c : name) {
      // A linear congruential step that wraps modulo 2^32. The low bits of such a generator repeat
      // quickly, so the character is picked from bits 16 and up. Names this random leave LZ4
      // little to shrink.
      seed = seed * 1103515245 + 12345;
      c = "0123456789abcdefghijklmnopqrstuvwxyz"[(seed >> 16) % 36];
    }
    r.Message->SetString(base + "HostName", name);
    r.Message->SetUint(base + "LeaseTimeRemaining", seed % 86400);
    // Each size check encodes the whole message, so it is made only every 500 rows. The row count
    // is therefore a multiple of 500 and the frame may end somewhat above 524288 bytes.
    if (i % 500 == 0 && EncodeUSPAgentResponse(r)->size() >= kResponseBytes) return r;
  }
}

const USPAgentResponse& response() {
  static const USPAgentResponse r = bigResponse();
  return r;
}

const B& frame() {
  static const B f = *EncodeUSPAgentResponse(response());
  return f;
}

// Plays both ends: cuts the payload, decodes each datagram and joins the results. Fragments arrive
// complete and in order, so loss and reordering are not part of the figure.
B fragmentAndJoin(const B& payload) {
  auto dgs = FragmentUSPControlPayload(payload, 77, 1200);
  std::vector<USPControlFragment> frags;
  frags.reserve(dgs->size());
  for (const auto& dg : *dgs) frags.push_back(std::move(DecodeUSPControlFragment(dg).Fragment));
  return std::move(*ReassembleUSPControlFragments(frags));
}

void BM_ResponseEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EncodeUSPAgentResponse(response()));
  // The rate counts bytes of the encoded frame, as the memcpy run does, so the throughputs compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(BM_ResponseEncode)->Unit(benchmark::kMicrosecond);

void BM_FragmentRejoin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fragmentAndJoin(frame()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(BM_FragmentRejoin)->Unit(benchmark::kMicrosecond);

void BM_EncodeFragmentRejoin(benchmark::State& state) {
  for (auto _ : state) {
    // Encoded anew in each iteration, unlike the cached frame() that BM_FragmentRejoin uses.
    auto f = EncodeUSPAgentResponse(response());
    benchmark::DoNotOptimize(fragmentAndJoin(*f));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(BM_EncodeFragmentRejoin)->Unit(benchmark::kMicrosecond);

// The reference: a fresh copy of the frame's bytes.
void BM_FrameMemcpy(benchmark::State& state) {
  const B& f = frame();
  for (auto _ : state) {
    // The vector is allocated and zero-filled before the copy, so the reference includes that cost
    // too.
    B copy(f.size());
    std::memcpy(copy.data(), f.data(), f.size());
    // Together with ClobberMemory this makes the compiler keep a copy that nobody reads.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  InitSchema();
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios(
      {
          {"nusp_response_encode", "BM_FrameMemcpy", "BM_ResponseEncode", 4},
          {"nusp_fragment_rejoin", "BM_FrameMemcpy", "BM_FragmentRejoin", 4},
          {"nusp_transport_roundtrip", "BM_FrameMemcpy", "BM_EncodeFragmentRejoin", 4},
      },
      [] { std::printf("frame bytes %zu\n", frame().size()); });
  benchmark::Shutdown();
  return 0;
}
