// Stream frames for the in-tunnel transfer sessions: any bytes, for known,
// unknown and ended sessions, from the owner or another peer. Two upload
// sessions stay open; a frame for one never touches the other.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/agent/runtime.hpp"
#include "internal/agent/transfer.hpp"
#include "internal/nusp/stream_frame.hpp"

using namespace rodiravo;

namespace {

const std::string kOwner(64, 'a');
const std::string kOther(64, 'b');

struct World {
  agent::uspRuntimeStats stats;
  std::string dir;
  std::shared_ptr<agent::uspTransferSessions> sessions;
  uint64_t ids[2] = {0, 0};

  World() {
    char t[] = "/tmp/rdv-fuzz-xfer-XXXXXX";
    dir = mkdtemp(t);
    agent::TransferLimits l;
    l.uploadIdle = std::chrono::hours(1);
    l.perPeerSessions = 1 << 20;
    sessions = agent::uspTransferSessions::New(
        stats, dir + "/folder",
        [](const agent::uspTransferSessions::Reply&, const nusp::USPAgentRequest&, nusp::USPAgentResponse) {
          return base::Error{};
        },
        l);
  }
  uint64_t open(const std::string& size) {
    nusp::USPAgentRequest r;
    r.ID = 1;
    r.Method = nusp::USPAgentMethod::Upload;
    nusp::USPTransferRequest t;
    t.Path = "Device.Fuzz.";
    t.Filename = dir + "/up";
    t.Metadata = {{"size", size}};
    r.Transfer = t;
    const uint64_t before = stats.transferSessionsStarted.load();
    (void)sessions->handleTransferControlRequest(base::Background(), kOwner,
                                                 [](base::ByteView) { return base::Error{}; }, r);
    if (stats.transferSessionsStarted.load() == before) std::abort();
    return before + 1;  // ids count from 1 and only uploads are opened here
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  const std::string sizeText(reinterpret_cast<const char*>(data), std::min<size_t>(size, 24));
  for (auto& id : w.ids) {
    if (id == 0) id = w.open(sizeText);
  }
  (void)agent::parseTransferSize(sizeText);
  nusp::USPTransferStreamFrame f;
  auto dec = nusp::DecodeUSPTransferStreamFrame(base::ByteView(data, size));
  if (!dec.Err) {
    f = dec.Frame;
  } else if (size >= 6) {
    // Hand-built frame: target, phase, sequence, then data.
    const uint8_t sel = data[0] % 4;
    f.SessionID = sel < 2 ? w.ids[sel] : (sel == 2 ? 0 : w.ids[1] + 1 + data[1]);
    f.Phase = static_cast<nusp::USPTransferStreamPhase>(data[2] % 7);
    f.Sequence = data[3] % 5;
    f.Final = data[4] & 1;
    f.Data.assign(data + 6, data + size);
  } else {
    return 0;
  }
  const std::string& peer = size > 5 && (data[5] & 1) ? kOther : kOwner;
  const int target = f.SessionID == w.ids[0] ? 0 : (f.SessionID == w.ids[1] ? 1 : -1);
  (void)w.sessions->handleTransferStreamFrame(peer, f);
  // A frame for one session (or none) leaves the other open.
  for (int i = 0; i < 2; ++i) {
    if (i == target) continue;
    nusp::USPTransferStreamFrame probe;
    probe.SessionID = w.ids[i];
    probe.Phase = nusp::USPTransferStreamPhase::Ack;  // ignored by an upload
    if (auto e = w.sessions->handleTransferStreamFrame(kOwner, probe)) std::abort();
  }
  // An ended session is reopened for the next input.
  if (target >= 0) {
    nusp::USPTransferStreamFrame probe;
    probe.SessionID = w.ids[target];
    probe.Phase = nusp::USPTransferStreamPhase::Ack;
    if (w.sessions->handleTransferStreamFrame(kOwner, probe)) w.ids[target] = 0;
  }
  return 0;
}
