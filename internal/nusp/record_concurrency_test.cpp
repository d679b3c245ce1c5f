#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/nusp/record.hpp"

namespace rodiravo::nusp {
namespace {

// The shared codecs are used by every task at once; their pools must hand
// each call its own buffer and LZ4 state.
TEST(RecordConcurrency, SharedCodecsAcrossThreads) {
  std::vector<Message> msgs(8);
  std::vector<std::vector<uint8_t>> want(8);
  for (int t = 0; t < 8; ++t) {
    msgs[t].DeviceID = "dev-" + std::to_string(t);
    for (int i = 0; i < 300; ++i) {
      msgs[t].SetString("Device.X." + std::to_string(i) + ".Name", std::string(20 + t, static_cast<char>('a' + t)));
    }
    want[t] = SharedCompressingEncoder().Encode(msgs[t]);
  }
  std::vector<int> failures(8, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < 200; ++k) {
          auto rec = SharedCompressingEncoder().Encode(msgs[t]);
          auto back = SharedDecoder().Decode(rec);
          auto plain = SharedPlainEncoder().Encode(msgs[t]);
          if (rec != want[t] || !back || back->DeviceID != msgs[t].DeviceID ||
              back->Fields().size() != msgs[t].Fields().size() || !SharedDecoder().Decode(plain)) {
            ++failures[t];
          }
        }
      });
    }
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace rodiravo::nusp
