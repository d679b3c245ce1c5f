// Decrypted control plaintexts from a peer: envelopes of types 7 and 9, the
// coordinator message inside type 9, and NUSP fragments of type 8 fed into
// one device's reassembly from two peers. The input is a list of records
// [selector][u16 length][bytes]: selector bits 0-1 pick the decoder, bit 2
// the peer, bits 3-7 move the clock (0..31 s). After every record the
// reassembly's books must balance and stay within each peer's budget.
// Selector 3 goes through the sender check with the peer refused: nothing
// may be kept for it, and what its owner is told stays within the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <unordered_map>

#include "internal/base/clock.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace {

using namespace rodiravo::wg::device;

struct World {
  testing::MemNet net;
  rodiravo::base::FakeClock clock;
  std::shared_ptr<Device> dev;
  PeerPtr peers[2];
  World() {
    dev = NewDevice(std::make_shared<testing::MemTUN>(),
                    std::make_shared<testing::MemBind>(&net, *rodiravo::base::netip::ParseAddr("192.0.2.1")),
                    Logger{}, &clock);
    for (uint8_t i = 0; i < 2; ++i) {
      NoisePrivateKey sk;
      sk.b.fill(static_cast<uint8_t>(0x21 + i));
      sk.clamp();
      peers[i] = *dev->NewPeer(sk.PublicKey());
    }
    dev->nuspSenderAdmitted = [](const Peer&) { return false; };
    dev->nuspRefusedHandler = [](const PeerPtr&, std::span<const uint8_t> head, uint64_t) {
      if (head.size() > nuspRefusedHeadSize) std::abort();
    };
  }
  static World& Get() {
    static World* w = new World;  // lives for the process
    return *w;
  }
};

void checkBooks(Device& d) {
  std::lock_guard l(d.nuspFragments.mu);
  std::unordered_map<PeerPtr, int64_t> sums;
  for (const auto& [key, a] : d.nuspFragments.pending) {
    uint32_t filled = 0;
    for (const auto& slot : a.slots) filled += slot.data.empty() ? 0 : 1;
    if (filled != a.received || a.received >= a.slots.size()) std::abort();
    sums[key.peer] += static_cast<int64_t>(a.bytes);
  }
  for (const auto& [peer, held] : d.nuspFragments.bytesByPeer) {
    if (held <= 0 || held > static_cast<int64_t>(nuspPeerFragmentBudget) || sums[peer] != held) std::abort();
  }
  for (const auto& [peer, sum] : sums) {
    if (!d.nuspFragments.bytesByPeer.contains(peer)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = World::Get();
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    const uint8_t sel = in[0];
    const size_t len = std::min<size_t>(in.size() - 3, size_t{in[1]} | size_t{in[2]} << 8);
    auto rec = in.subspan(3, len);
    in = in.subspan(3 + len);
    w.clock.Advance(std::chrono::seconds(sel >> 3));
    switch (sel & 3) {
      case 0: {
        auto p = consumeTUNControlPayload(rec);
        if (p && (p->size() > MaxControlPayloadSize || p->data() != rec.data() + ControlEnvelopeHeaderSize)) {
          std::abort();
        }
        break;
      }
      case 1: {
        auto p = consumeP2PControlPayload(rec);
        if (p) {
          auto m = DecodeP2PMessage(*p);
          if (m && m->Payload.size() + P2PMessageHeaderSize != p->size()) std::abort();
        }
        break;
      }
      case 3: {
        size_t before;
        {
          std::lock_guard l(w.dev->nuspFragments.mu);
          before = w.dev->nuspFragments.pending.size();
        }
        w.dev->receiveNUSP(w.peers[(sel >> 2) & 1], rec);
        w.dev->WaitHookTasks();
        std::lock_guard l(w.dev->nuspFragments.mu);
        if (w.dev->nuspFragments.pending.size() != before) std::abort();
        break;
      }
      default: {
        auto r = w.dev->consumeNUSPPayload(w.peers[(sel >> 2) & 1], rec);
        if (r && r->has_value() && (*r)->size() > rodiravo::nusp::kMaxControlMessageBytes) std::abort();
        checkBooks(*w.dev);
        break;
      }
    }
  }
  return 0;
}
