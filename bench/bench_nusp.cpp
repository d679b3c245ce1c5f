// Values, message records, LZ4 and Wi-Fi history blocks, against references
// measured in the same run: liblz4 for the block codec, memcpy of the record
// bytes for the record codec, zlib's DEFLATE of the same body for the
// history block.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/nusp/lz4.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/spectral_block.hpp"
#include "internal/nusp/values.hpp"
#include "internal/nusp/wifi_history.hpp"

namespace {

using namespace rodiravo::nusp;
using B = std::vector<uint8_t>;

// Builds the same message on every call in a run, since the generator starts from a fixed seed;
// the record benchmarks and the LZ4 input both rely on that. The pair (i % 16, i / 16) is
// different for each i, so no path is set twice. For i = 17 the path is
// AccessPoint.2.AssociatedDevice.2. and 17 % 6 = 5 makes it a LastSeen time.
Message realisticMessage(size_t n) {
  std::mt19937 rng(42);
  Message m;
  m.DeviceID = "nrv-5f1c0e7a9b3d4c21";
  m.Timestamp = Instant(std::chrono::nanoseconds(1700000000123456789LL));
  for (size_t i = 0; i < n; ++i) {
    std::string p = "Device.WiFi.AccessPoint." + std::to_string(i % 16 + 1) + ".AssociatedDevice." +
                    std::to_string(i / 16 + 1) + ".";
    switch (i % 6) {
      // Adding 10 keeps the last octet at two digits (10 to 99), so the text always has the full
      // length of a MAC address.
      case 0: m.SetString(p + "MACAddress", "a4:91:b1:0" + std::to_string(rng() % 10) + ":3c:" + std::to_string(rng() % 90 + 10)); break;
      // Gives -30 to -89. The cast has to come before the minus, because the generator's result is
      // unsigned and would wrap instead of going negative.
      case 1: m.SetInt(p + "SignalStrength", -static_cast<int64_t>(rng() % 60 + 30)); break;
      case 2: m.SetUint(p + "Stats.BytesSent", rng() % 100000000); break;
      case 3: m.SetBool(p + "Active", rng() % 4 != 0); break;
      case 4: m.Set(p + "IPAddress", IP4(B{192, 168, 1, static_cast<uint8_t>(rng())})); break;
      default: m.SetTime(p + "LastSeen", Instant(std::chrono::seconds(1700000000 + rng() % 86400))); break;
    }
  }
  return m;
}

// Compressible text of exactly n bytes. The counters have periods 8, 3 and 250, so whole lines
// repeat only after 3000 lines. That is over 160 KB, beyond the 64 KiB an LZ4 match can reach
// back, so matches come from parts of nearby lines.
B textInput(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "Device.IP.Interface." + std::to_string(i % 8 + 1) + ".IPv4Address." + std::to_string(i % 3 + 1) +
         ".IPAddress=10.0." + std::to_string(i % 250) + "." + std::to_string(i * 7 % 250) + "\n";
  }
  // The loop adds whole lines and overshoots, so this cuts the text to size, mostly in the middle
  // of a line.
  s.resize(n);
  return B(s.begin(), s.end());
}

// JSON-like text with a rising host number and a random value in each object. It is cut at n bytes
// and never closed, so it serves as compressor input only and would not parse.
B jsonInput(size_t n) {
  std::string s = "[";
  std::mt19937 rng(9);
  for (int i = 0; s.size() < n; ++i) {
    s += R"({"path":"Device.Hosts.Host.)" + std::to_string(i) + R"(.HostName","value":"host-)" +
         std::to_string(rng() % 100000) + R"(","type":6},)";
  }
  s.resize(n);
  return B(s.begin(), s.end());
}

// Bytes with next to no repeats, the opposite extreme to the text inputs: a compressor finds
// hardly any matches and has to carry the data as literals.
B randomInput(size_t n) {
  std::mt19937 rng(1);
  B b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// The corpus that the LZ4 benchmarks and ratios share. The order of items matters: liblz4Blocks()
// returns its blocks in the same order, and the decompressors look up the original size of block i
// in items[i].
struct Inputs {
  std::vector<std::pair<std::string, B>> items;
  Inputs() {
    Message m = realisticMessage(10000);
    B rec = Encoder(EncodeOptions{.IncludeDeviceID = true, .IncludeTimestamp = true}).Encode(m);
    // Leaves out the first 8 bytes of the encoded record, so the compressors see only what follows
    // them.
    items.emplace_back("record_body", B(rec.begin() + 8, rec.end()));
    items.emplace_back("tr181_text", textInput(1 << 20));
    items.emplace_back("json", jsonInput(1 << 20));
    items.emplace_back("random", randomInput(256 << 10));
  }
};
const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// The uncompressed size of the corpus. Compression and decompression both report their speed
// against it, so the figures can be compared whatever the compressed sizes are.
size_t totalBytes() {
  size_t n = 0;
  for (const auto& [_, b] : inputs().items) n += b.size();
  return n;
}

void BM_Lz4CompressOurs(benchmark::State& state) {
  lz4State st;
  // compressTo gets a bare pointer and no capacity, so the caller has to reserve the worst case.
  // This buffer covers inputs of up to 8 MiB; a larger item in Inputs needs a larger bound here
  // and in the other LZ4 functions.
  B out(lz4State::compressBound(8 << 20));
  for (auto _ : state) {
    for (const auto& [_, in] : inputs().items) benchmark::DoNotOptimize(st.compressTo(in, out.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_Lz4CompressOurs)->Unit(benchmark::kMillisecond);

void BM_Lz4CompressLiblz4(benchmark::State& state) {
  B out(static_cast<size_t>(LZ4_compressBound(8 << 20)));
  for (auto _ : state) {
    for (const auto& [_, in] : inputs().items) {
      benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                    reinterpret_cast<char*>(out.data()),
                                                    static_cast<int>(in.size()), static_cast<int>(out.size())));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_Lz4CompressLiblz4)->Unit(benchmark::kMillisecond);

// Both decompressors decode the same blocks: liblz4's, since liblz4 may
// refuse ours (their last match can run to the end).
std::vector<B> liblz4Blocks() {
  std::vector<B> blocks;
  for (const auto& [_, in] : inputs().items) {
    B out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(in.size()), static_cast<int>(out.size()));
    // Shrinks the block from the worst-case bound to the bytes written. A buffer of
    // LZ4_compressBound size is always enough, so n is not the 0 that liblz4 returns on failure.
    out.resize(static_cast<size_t>(n));
    blocks.push_back(std::move(out));
  }
  return blocks;
}

void BM_Lz4DecompressOurs(benchmark::State& state) {
  // Static because the library calls this function several times with growing iteration counts;
  // the blocks are compressed only once.
  static const auto blocks = liblz4Blocks();
  lz4State st;
  B out(8 << 20);
  for (auto _ : state) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      // An LZ4 block does not carry its decoded length, so the destination is given as exactly the
      // original size of the same item.
      auto err = st.decompressTo(blocks[i], {out.data(), inputs().items[i].second.size()});
      if (err) state.SkipWithError(err.Text().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_Lz4DecompressOurs)->Unit(benchmark::kMillisecond);

void BM_Lz4DecompressLiblz4(benchmark::State& state) {
  static const auto blocks = liblz4Blocks();
  B out(8 << 20);
  for (auto _ : state) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      int n = LZ4_decompress_safe(reinterpret_cast<const char*>(blocks[i].data()), reinterpret_cast<char*>(out.data()),
                                  static_cast<int>(blocks[i].size()),
                                  static_cast<int>(inputs().items[i].second.size()));
      // A negative result means a malformed block or too little room; otherwise it is the decoded
      // length.
      if (n < 0) state.SkipWithError("liblz4 refused its own block");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_Lz4DecompressLiblz4)->Unit(benchmark::kMillisecond);

// Our own blocks through our decompressor, for the table only.
void BM_Lz4DecompressOursOwnBlocks(benchmark::State& state) {
  lz4State st;
  std::vector<std::pair<B, size_t>> blocks;
  for (const auto& [_, in] : inputs().items) {
    // An input for which compress gives no block is left out. Each block therefore keeps its own
    // original size, as its index no longer has to match the one in Inputs.
    if (auto b = st.compress(in)) blocks.emplace_back(std::move(*b), in.size());
  }
  B out(8 << 20);
  size_t bytes = 0;
  // Sums only the inputs that were kept; totalBytes() would also count those left out and
  // overstate the speed.
  for (const auto& b : blocks) bytes += b.second;
  for (auto _ : state) {
    for (const auto& [blk, n] : blocks) benchmark::DoNotOptimize(st.decompressTo(blk, {out.data(), n}));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Lz4DecompressOursOwnBlocks)->Unit(benchmark::kMillisecond);

const Message& message10k() {
  static const Message m = realisticMessage(10000);
  return m;
}
const B& record10k() {
  static const B r = SharedPlainEncoder().Encode(message10k());
  return r;
}

void BM_RecordEncode(benchmark::State& state) {
  const Message& m = message10k();
  for (auto _ : state) benchmark::DoNotOptimize(SharedPlainEncoder().Encode(m));
  // Speed is counted in bytes of the encoded record. record10k() is called after the loop, so
  // building it never falls into the measured time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record10k().size()));
}
BENCHMARK(BM_RecordEncode)->Unit(benchmark::kMicrosecond);

void BM_RecordDecode(benchmark::State& state) {
  const B& r = record10k();
  for (auto _ : state) {
    auto m = SharedDecoder().Decode(r);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_RecordDecode)->Unit(benchmark::kMicrosecond);

// The reference: a fresh copy of the record's bytes.
void BM_RecordMemcpy(benchmark::State& state) {
  const B& r = record10k();
  for (auto _ : state) {
    // The buffer is allocated, zero-filled, overwritten and freed in each iteration, so the
    // reference includes the cost of a new buffer and not just the copy.
    B copy(r.size());
    std::memcpy(copy.data(), r.data(), r.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_RecordMemcpy)->Unit(benchmark::kMicrosecond);

void BM_RecordEncodeCompressed(benchmark::State& state) {
  const Message& m = message10k();
  for (auto _ : state) benchmark::DoNotOptimize(SharedCompressingEncoder().Encode(m));
  // Counts the plain record's size, not the compressed one, so the figure compares directly with
  // BM_RecordEncode.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record10k().size()));
}
BENCHMARK(BM_RecordEncodeCompressed)->Unit(benchmark::kMicrosecond);

void BM_RecordDecodeCompressed(benchmark::State& state) {
  static const B r = SharedCompressingEncoder().Encode(message10k());
  for (auto _ : state) {
    auto m = SharedDecoder().Decode(r);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record10k().size()));
}
BENCHMARK(BM_RecordDecodeCompressed)->Unit(benchmark::kMicrosecond);

// Building a message by path stays linear in its size.
void BM_MessageSet(benchmark::State& state) {
  // Range(2000, 50000) with multiplier 5 gives the two ends and the powers of 5 between them:
  // 2000, 3125, 15625 and 50000. The linear fit is only reported; faster growth shows as a larger
  // RMS and does not fail the run.
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<std::string> paths;
  for (size_t i = 0; i < n; ++i) paths.push_back("Device.Hosts.Host." + std::to_string(i) + ".HostName");
  for (auto _ : state) {
    Message m;
    for (const auto& p : paths) m.SetUint(p, 1);
    benchmark::DoNotOptimize(m);
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_MessageSet)->RangeMultiplier(5)->Range(2000, 50000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_ValueToString(benchmark::State& state) {
  std::vector<Value> vs = {Float(0.1), Int(-42), Time(Instant(std::chrono::seconds(1700000000))),
                           IP6(B{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                           MAC(B{1, 2, 3, 4, 5, 6})};
  // One iteration formats all five values, so the printed time is for the five together.
  for (auto _ : state) {
    for (const auto& v : vs) benchmark::DoNotOptimize(ValueToString(v));
  }
}
BENCHMARK(BM_ValueToString);

// The largest spectral block: 64 scans of 2048 bins, as a capture gives them.
const std::vector<SpectralSample>& spectralScans() {
  static const auto scans = [] {
    std::mt19937 rng(7);
    std::vector<SpectralSample> v;
    for (int i = 0; i < 64; ++i) {
      B bins(2048);
      // Bins stay within 60 to 99, a narrow band rather than the full range of a byte.
      for (auto& b : bins) b = uint8_t(rng() % 40 + 60);
      v.push_back({uint32_t(i) * 3000u, int16_t(-40 - i % 5), int16_t(-95), uint16_t(i), std::make_shared<const B>(bins)});
    }
    return v;
  }();
  return scans;
}

void BM_SpectralBlockEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EncodeSpectralSampleBlock(spectralScans()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * 2048));
}
BENCHMARK(BM_SpectralBlockEncode)->Unit(benchmark::kMicrosecond);
// A full station history: 30 one-minute samples of 12 series that wander
// the way signal, rates and counters do.
const std::vector<WiFiHistorySample>& stationHistory() {
  static const auto h = [] {
    std::mt19937 rng(7);
    std::vector<WiFiHistorySample> out;
    int64_t signal = -60, rate = 866000, bytes = 1 << 20;
    for (int k = 0; k < kWiFiHistoryDepth; ++k) {
      WiFiHistorySample s{Instant(std::chrono::seconds(1767225600 + 60 * k)), {}};
      // Signal moves by -2 to 2 and rate by one step of 58500 or not at all, while bytes never
      // falls. The casts come before the subtractions because the generator's results are
      // unsigned.
      signal += int64_t(rng() % 5) - 2, rate += (int64_t(rng() % 3) - 1) * 58500, bytes += rng() % 5000000;
      // Series 3, 5 and 7 are computed from signal, rate and bytes, so they move together with
      // them: a signal of -60 gives 35 in series 3. Series 12 rises by 60 per sample, in step with
      // the timestamps.
      s.Values = {{1, signal}, {2, -95}, {3, signal + 95}, {4, rate}, {5, rate - 117000}, {6, bytes},
                  {7, bytes / 9}, {8, int64_t(rng() % 40)}, {9, int64_t(rng() % 1000)},
                  {10, int64_t(1500 + rng() % 3000)}, {11, int64_t(rng() % 4)}, {12, 300 + 60 * k}};
      out.push_back(std::move(s));
    }
    return out;
  }();
  return h;
}

void BM_WiFiHistoryEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EncodeWiFiHistoryBlock(stationHistory()));
}
BENCHMARK(BM_WiFiHistoryEncode);

void BM_WiFiHistoryDeflateOnly(benchmark::State& state) {
  // The body is made once outside the loop, so only the DEFLATE step is timed.
  const auto body = *EncodeWiFiHistoryBody(stationHistory());
  for (auto _ : state) benchmark::DoNotOptimize(DeflateWiFiHistoryBody(body));
}
BENCHMARK(BM_WiFiHistoryDeflateOnly);

// Ours and the reference timed in alternation, best of many rounds each, so
// that load from other processes hits both sides alike.
template <class F, class G>
double pairedRatio(F ours, G ref, int rounds = 40) {
  using clock = std::chrono::steady_clock;
  // Start values above any real time, so the first round replaces both.
  double bestOurs = 1e300, bestRef = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock::now();
    ours();
    auto t1 = clock::now();
    ref();
    auto t2 = clock::now();
    bestOurs = std::min(bestOurs, std::chrono::duration<double>(t1 - t0).count());
    bestRef = std::min(bestRef, std::chrono::duration<double>(t2 - t1).count());
  }
  // Above 1 means ours is faster: 2 ms against 3 ms for the reference gives 1.5. The two best
  // times may come from different rounds.
  return bestRef / bestOurs;
}

// Prints one "ratio" line per codec. Data built on first use costs time in the first round only,
// which the minimum in pairedRatio drops. The results are added to sink, which is kept alive at
// the end so that the compiler cannot remove the calls.
void printRatios() {
  lz4State st;
  // Both compressors and both decompressors write here, so it takes the larger of the two bounds.
  B out(std::max<size_t>(lz4State::compressBound(8 << 20), static_cast<size_t>(LZ4_compressBound(8 << 20))));
  size_t sink = 0;
  auto oursC = [&] {
    for (const auto& [_, in] : inputs().items) sink += st.compressTo(in, out.data());
  };
  auto refC = [&] {
    for (const auto& [_, in] : inputs().items) {
      sink += static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                       reinterpret_cast<char*>(out.data()),
                                                       static_cast<int>(in.size()), static_cast<int>(out.size())));
    }
  };
  std::printf("ratio lz4_compress %.3f\n", pairedRatio(oursC, refC));

  static const auto blocks = liblz4Blocks();
  auto oursD = [&] {
    for (size_t i = 0; i < blocks.size(); ++i) {
      sink += st.decompressTo(blocks[i], {out.data(), inputs().items[i].second.size()}) ? 1 : 0;
    }
  };
  auto refD = [&] {
    for (size_t i = 0; i < blocks.size(); ++i) {
      sink += static_cast<size_t>(LZ4_decompress_safe(
          reinterpret_cast<const char*>(blocks[i].data()), reinterpret_cast<char*>(out.data()),
          static_cast<int>(blocks[i].size()), static_cast<int>(inputs().items[i].second.size())));
    }
  };
  std::printf("ratio lz4_decompress %.3f\n", pairedRatio(oursD, refD));

  const B& rec = record10k();
  auto copy = [&] {
    B c(rec.size());
    std::memcpy(c.data(), rec.data(), rec.size());
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  };
  auto enc = [&] {
    auto r = SharedPlainEncoder().Encode(message10k());
    sink += r.size();
  };
  auto dec = [&] {
    auto m = SharedDecoder().Decode(rec);
    sink += m ? m->Fields().size() : 0;
  };
  // The reference is a plain copy, so 0.25 would mean that encoding takes four times as long as
  // copying the finished record.
  std::printf("ratio record_encode %.3f\n", pairedRatio(enc, copy, 100));
  std::printf("ratio record_decode %.3f\n", pairedRatio(dec, copy, 100));

  // The spectral block against copying its scans' bins into one buffer.
  auto blockCopy = [&] {
    // Must hold all the bins of spectralScans(), 64 scans of 2048 bytes. Change the two together,
    // or the copies below run past the end.
    B c(64 * 2048);
    size_t at = 0;
    for (const auto& s : spectralScans()) {
      std::memcpy(c.data() + at, s.Bins->data(), s.Bins->size());
      at += s.Bins->size();
    }
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  };
  auto blockEnc = [&] {
    auto r = EncodeSpectralSampleBlock(spectralScans());
    sink += r ? r->size() : 0;
  };
  std::printf("ratio spectral_block_encode %.3f\n", pairedRatio(blockEnc, blockCopy, 100));
  // The block's own work around zlib: normalising, the body and the header.
  const auto body = *EncodeWiFiHistoryBody(stationHistory());
  // Both sides repeat their work 20 times, which lengthens the timed span and cancels out in the
  // ratio. The full encoding includes the DEFLATE step, so 0.8 would mean that a fifth of its time
  // is spent outside it.
  auto histFull = [&] {
    for (int i = 0; i < 20; ++i) sink += EncodeWiFiHistoryBlock(stationHistory())->size();
  };
  auto histDeflate = [&] {
    for (int i = 0; i < 20; ++i) sink += DeflateWiFiHistoryBody(body).size();
  };
  std::printf("ratio wifi_history_encode %.3f\n", pairedRatio(histFull, histDeflate, 100));
  benchmark::DoNotOptimize(sink);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs whatever benchmark filter was given, so the ratio lines are printed even when no
  // benchmark was selected.
  printRatios();
  benchmark::Shutdown();
  return 0;
}
