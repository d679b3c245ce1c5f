// The frame codecs keep no state: many tasks encode and decode at once
// (sharing the schema and the LZ4 state pools) and get the bytes one task
// alone would get.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_fragment.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/stream_frame.hpp"

namespace rodiravo::nusp {
namespace {

// Fifty fields are well above the eight that trigger compression, so each frame goes through LZ4.
// The id and the names depend on the task: task 2 has id 3 and names if2 to if100. Bytes mixed up
// between tasks would therefore show.
USPAgentResponse response(int task) {
  USPAgentResponse r;
  r.ID = static_cast<uint64_t>(task) + 1;
  r.Method = USPAgentMethod::Get;
  r.Message = std::make_shared<Message>();
  for (int i = 1; i <= 50; ++i) {
    r.Message->SetString("Device.IP.Interface." + std::to_string(i) + ".Name", "if" + std::to_string(task * i));
  }
  return r;
}

TEST(AgentFrameConcurrency, ManyTasks) {
  InitSchema();
  constexpr int kTasks = 8;
  std::vector<base::Bytes> alone(kTasks);
  // The reference frames are made on one thread before any task starts.
  for (int t = 0; t < kTasks; ++t) alone[t] = *EncodeUSPAgentResponse(response(t));
  std::vector<int> failures(kTasks, 0);
  {
    // The inner block ends by destroying the jthreads, which joins them, so the counters are read
    // after all writes. Each task touches just its own counter and needs no lock.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int round = 0; round < 30; ++round) {
          auto frame = EncodeUSPAgentResponse(response(t));
          if (!frame || *frame != alone[t]) ++failures[t];
          // The frame is also cut into fragments and joined again, and must come back byte for
          // byte before it is decoded.
          auto dgs = FragmentUSPControlPayload(*frame, 1, 200);
          std::vector<USPControlFragment> frags;
          for (const auto& dg : *dgs) frags.push_back(DecodeUSPControlFragment(dg).Fragment);
          auto joined = ReassembleUSPControlFragments(frags);
          if (!joined || *joined != alone[t]) ++failures[t];
          if (DecodeUSPAgentResponse(*joined).Err) ++failures[t];
          USPTransferStreamFrame sf;
          sf.Method = USPAgentMethod::Upload;
          sf.Phase = USPTransferStreamPhase::Chunk;
          sf.Data = *frame;
          auto enc = EncodeUSPTransferStreamFrame(sf);
          if (!enc || DecodeUSPTransferStreamFrame(*enc).Frame.Data != *frame) ++failures[t];
        }
      });
    }
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace rodiravo::nusp
