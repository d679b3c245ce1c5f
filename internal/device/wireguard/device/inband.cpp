/*
 * Takes decrypted in-tunnel control payloads from a peer, checks and unwraps them, and passes them
 * to handlers on the hook pool or to the P2P client. TUN and P2P messages share one envelope
 * format, while NUSP messages may come in fragments that are joined here first. A NUSP sender is
 * admitted before any reassembly, and per-peer budgets bound both the fragments and the whole
 * payloads held for it. Fragment state is shared by all receivers under one mutex, which is
 * released before the costly join. The receiver deny set is replaced whole and read through a
 * per-thread cache.
 */
#include "internal/device/wireguard/device/inband.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "internal/base/format.hpp"
#include "internal/base/memory.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/nusp/transport_errors.hpp"

namespace rodiravo::wg::device {

namespace {

// The two magics differ, so an envelope of one kind given to the other kind's parser fails as
// unsupported.
constexpr std::array<uint8_t, 4> kTUNControlMagic = {'N', 'R', 'V', 0x01};
constexpr std::array<uint8_t, 4> kP2PControlMagic = {'N', 'P', 'C', 0x01};

// Only tooLarge is a format string and takes the size; the other three are used as plain text.
struct envelopeTexts {
  const char* tooLarge;
  const char* unsupported;
  const char* excessPadding;
  const char* invalidPadding;
};
constexpr envelopeTexts kTUNTexts = {"TUN control payload too large: %d", "unsupported TUN control envelope",
                                     "excess TUN control padding", "invalid TUN control padding"};
constexpr envelopeTexts kP2PTexts = {"P2P control payload too large: %d", "unsupported P2P control envelope",
                                     "excess P2P control padding", "invalid P2P control padding"};

// Lays out the magic, the length in bytes 4 and 5 (low byte first), then the payload. A 300-byte
// payload stores 44 and 1, since 44 + 1 * 256 = 300. No padding is added here.
base::Result<std::vector<uint8_t>> frameEnvelope(std::span<const uint8_t> payload, const std::array<uint8_t, 4>& magic,
                                                 const envelopeTexts& t) {
  if (payload.size() > MaxControlPayloadSize) return base::Errorf(t.tooLarge, payload.size());
  std::vector<uint8_t> out(ControlEnvelopeHeaderSize + payload.size());
  std::memcpy(out.data(), magic.data(), magic.size());
  out[4] = static_cast<uint8_t>(payload.size());
  out[5] = static_cast<uint8_t>(payload.size() >> 8);
  // An empty span may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + ControlEnvelopeHeaderSize, payload.data(), payload.size());
  return out;
}

base::Result<std::span<const uint8_t>> consumeEnvelope(std::span<const uint8_t> data,
                                                       const std::array<uint8_t, 4>& magic, const envelopeTexts& t) {
  // This has to come first: the magic comparison and the length read below index into the header
  // without further checks.
  if (data.size() < ControlEnvelopeHeaderSize) return base::Error::New("payload is missing its length header");
  if (!std::equal(magic.begin(), magic.end(), data.begin())) return base::Error::New(t.unsupported);
  const size_t length = size_t{data[4]} | size_t{data[5]} << 8;
  const size_t rest = data.size() - ControlEnvelopeHeaderSize;
  // Checking against the bytes really present keeps both subspan calls below inside the data.
  if (length > MaxControlPayloadSize || length > rest) return base::Errorf("invalid payload length %d", length);
  const auto padding = data.subspan(ControlEnvelopeHeaderSize + length);
  // Up to 15 bytes may follow the payload, and they must be zero. With a length of 5, 20 bytes
  // after the header pass if the last 15 are zero, and 21 are refused.
  if (padding.size() >= 16) return base::Error::New(t.excessPadding);
  for (uint8_t b : padding) {
    if (b != 0) return base::Error::New(t.invalidPadding);
  }
  // The result is a view into the caller's buffer, so whoever keeps it longer than that buffer
  // must copy it.
  return data.subspan(ControlEnvelopeHeaderSize, length);
}

// Runs one hook call; a fault ends only this call, with the given line.
void runHook(const Logger& log, const char* faultLine,
             const std::function<void(const PeerPtr&, std::span<const uint8_t>)>& hook, const PeerPtr& peer,
             const std::vector<uint8_t>& payload) {
  try {
    hook(peer, payload);
  } catch (const std::exception& e) {
    log.Errorf(faultLine, std::string(e.what()));
  } catch (...) {
    log.Errorf(faultLine, std::string("unknown exception"));
  }
}

}  // namespace

base::Result<std::vector<uint8_t>> frameTUNControlPayload(std::span<const uint8_t> payload) {
  return frameEnvelope(payload, kTUNControlMagic, kTUNTexts);
}
base::Result<std::span<const uint8_t>> consumeTUNControlPayload(std::span<const uint8_t> plaintext) {
  return consumeEnvelope(plaintext, kTUNControlMagic, kTUNTexts);
}
base::Result<std::vector<uint8_t>> frameP2PControlPayload(std::span<const uint8_t> payload) {
  return frameEnvelope(payload, kP2PControlMagic, kP2PTexts);
}
base::Result<std::span<const uint8_t>> consumeP2PControlPayload(std::span<const uint8_t> plaintext) {
  return consumeEnvelope(plaintext, kP2PControlMagic, kP2PTexts);
}

// ---- Deny set --------------------------------------------------------------

std::optional<addrKey> addrKey::From(std::span<const uint8_t> raw) {
  // An IPv4 address has 4 raw bytes and an IPv6 one 16; other sizes have no key and so can match
  // no entry.
  if (raw.size() != 4 && raw.size() != 16) return std::nullopt;
  addrKey k;
  k.len = static_cast<uint8_t>(raw.size());
  std::memcpy(k.b.data(), raw.data(), raw.size());
  return k;
}

size_t addrKeyHash::operator()(const addrKey& k) const noexcept {
  // FNV-1a over the length and the address bytes.
  uint64_t h = 1469598103934665603ull ^ k.len;
  h *= 1099511628211ull;
  // Only the first len bytes count, so whatever lies behind a 4-byte address in the array cannot
  // change its hash.
  for (size_t i = 0; i < k.len; ++i) {
    h ^= k.b[i];
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

namespace {
// Publication numbers, unique across all holders, so a task's cached set
// can never be mistaken for another holder's.
std::atomic<uint64_t> denySetGeneration{0};
}  // namespace

// The number is at least 1 while a thread's cache starts at 0, so a thread's first Load of a new
// holder always fetches the set.
receiverDenyHolder::receiverDenyHolder() : gen_(denySetGeneration.fetch_add(1) + 1) {}

// The set and its number change together under the mutex. The number is written last, so a reader
// that sees it and then takes the mutex finds this set or a later one.
void receiverDenyHolder::Store(std::shared_ptr<const receiverDenySet> set) {
  std::lock_guard l(mu_);
  set_ = std::move(set);
  gen_.store(denySetGeneration.fetch_add(1) + 1, std::memory_order_release);
}

// While the number is unchanged, a read costs one atomic load and no lock. The thread's cached
// shared_ptr keeps the returned set alive even after Store replaces it, but only until this thread
// next calls Load, on any holder, and finds another number. Do not keep the pointer past that or
// hand it to another thread.
const receiverDenySet* receiverDenyHolder::Load() const {
  struct seen {
    uint64_t gen = 0;
    std::shared_ptr<const receiverDenySet> set;
  };
  static thread_local seen last;
  if (gen_.load(std::memory_order_acquire) != last.gen) {
    std::lock_guard l(mu_);
    last.set = set_;
    // Relaxed is enough here because Store writes the number under the same mutex.
    last.gen = gen_.load(std::memory_order_relaxed);
  }
  return last.set.get();
}

// Builds a complete new set and publishes it in one step, so readers see the old rules or the new
// ones and never a mixture. An empty list switches the check off.
void Device::SetReceiverACLDenySet(const std::vector<std::vector<uint8_t>>& entries, const NoisePublicKey& hubKey) {
  if (entries.empty()) {
    aclReceiverDeny.Store(nullptr);
    return;
  }
  auto set = std::make_shared<receiverDenySet>();
  for (const auto& e : entries) {
    // Only 4- and 16-byte entries can ever match a packet's source.
    if (auto k = addrKey::From(e)) set->m.insert(*k);
  }
  set->serverKey = hubKey;
  aclReceiverDeny.Store(std::move(set));
}

// True means drop. Without a set everything passes, and the peer holding the hub's key is exempt
// whatever the source. With a null peer or a zero hub key there is no exemption, and the address
// alone decides.
bool Device::receiverACLDrop(const Peer* peer, std::span<const uint8_t> src) const {
  const receiverDenySet* set = aclReceiverDeny.Load();
  if (!set) return false;
  if (peer != nullptr && !set->serverKey.IsZero()) {
    // remoteStatic is written once, when the peer is made.
    if (peer->handshake.remoteStatic.Equals(set->serverKey)) return false;
  }
  const auto k = addrKey::From(src);
  return k && set->m.contains(*k);
}

// ---- NUSP reassembly -------------------------------------------------------

size_t nuspFragmentKeyHash::operator()(const nuspFragmentKey& k) const noexcept {
  // The peer is part of the key, so two peers using the same message ID get separate assemblies.
  // The multiplication spreads small, consecutive IDs over the whole word before they are mixed
  // with the pointer.
  return std::hash<const void*>{}(k.peer.get()) ^ (std::hash<uint64_t>{}(k.messageID) * 0x9E3779B97F4A7C15ull);
}

namespace {

base::Error budgetError() {
  return base::Errorf("%w: peer fragment buffer exceeds %d bytes", nusp::ErrMalformedTransportPayload,
                      nuspPeerFragmentBudget);
}

// Drops one assembly and releases what it charged to its peer.
template <class It>
void removeAssembly(nuspFragmentState& st, It it) {
  // Both values are copied out first because erase destroys the entry they live in.
  const PeerPtr peer = it->first.peer;
  const uint64_t bytes = it->second.bytes;
  st.pending.erase(it);
  auto held = st.bytesByPeer.find(peer);
  if (held == st.bytesByPeer.end()) return;
  held->second -= static_cast<int64_t>(bytes);
  // The map's key owns a reference to the peer, so an entry left at zero would keep the peer alive
  // for nothing.
  if (held->second <= 0) st.bytesByPeer.erase(held);
}

// Uses find rather than operator[], so asking about a peer that holds nothing adds no entry.
int64_t heldBy(const nuspFragmentState& st, const PeerPtr& peer) {
  auto it = st.bytesByPeer.find(peer);
  return it == st.bytesByPeer.end() ? 0 : it->second;
}

// A fragment carries no length of its own, so the last one arrives with the
// sender's encryption padding (0 to 15 zero bytes) behind its data. Joined
// uncompressed data keeps it (the NUSP decoders ignore trailing zeros), but
// an LZ4 block followed by two or more zeros no longer decodes. For a
// compressed message that fails, drop up to 15 trailing zeros of the last
// fragment, one at a time; the first size that expands to the raw size is
// the block as sent (a single zero left over reads as an empty last token).
base::Result<std::vector<uint8_t>> retryWithoutPadding(std::vector<nusp::USPControlFragment>& slots,
                                                       const base::Error& first) {
  if (slots.empty() || !slots.back().Compressed) return first;
  auto& data = slots.back().Data;
  // Say a 40-byte block arrives as 48 bytes, eight of them padding: the tries run 47, 46 and so
  // on, and end at 41, where one zero is left. The loop also ends at a nonzero byte. Each cut only
  // narrows the view; the stored bytes stay as they are.
  for (int cut = 1; cut <= 15 && data.size() > 1 && data.back() == 0; ++cut) {
    data = data.first(data.size() - 1);
    auto joined = nusp::ReassembleUSPControlFragments(slots);
    if (joined) return joined;
  }
  return first;
}

}  // namespace

// The caller holds nuspFragments.mu. An assembly is dropped once it has been idle for longer than
// the timeout, measured from its latest fragment and not its first.
void Device::pruneExpiredNUSPFragmentsLocked(std::chrono::steady_clock::time_point now) {
  auto& st = nuspFragments;
  for (auto it = st.pending.begin(); it != st.pending.end();) {
    // The loop iterator moves on before the removal, which invalidates cur.
    auto cur = it++;
    if (now - cur->second.updated > nuspFragmentIdleTimeout) removeAssembly(st, cur);
  }
}

// Takes the fragment mutex itself, unlike the pruning above, so it must be called without it.
void Device::dropNUSPFragmentsOf(const PeerPtr& peer) {
  auto& st = nuspFragments;
  std::lock_guard l(st.mu);
  for (auto it = st.pending.begin(); it != st.pending.end();) {
    auto cur = it++;
    if (cur->first.peer == peer) removeAssembly(st, cur);
  }
  st.bytesByPeer.erase(peer);
}

// There are three outcomes: an error, an empty optional while fragments are missing, or the whole
// payload. Plaintext that is not a fragment is copied and returned at once, without touching the
// shared state.
base::Result<std::optional<std::vector<uint8_t>>> Device::consumeNUSPPayload(const PeerPtr& peer,
                                                                             std::span<const uint8_t> plaintext) {
  auto dec = nusp::DecodeUSPControlFragment(plaintext);
  if (dec.Err) return dec.Err;
  if (!dec.IsFragment) return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(plaintext.begin(), plaintext.end()));
  auto& frag = dec.Fragment;

  const auto now = clock().SteadyNow();
  auto& st = nuspFragments;
  std::unique_lock l(st.mu);
  pruneExpiredNUSPFragmentsLocked(now);

  const nuspFragmentKey key{peer, frag.MessageID};
  auto it = st.pending.find(key);
  if (it == st.pending.end()) {
    // The slots are paid for when the message opens, before any data is stored. Announcing 100
    // fragments costs 100 slot charges at once, so large counts with little data still use up the
    // budget.
    const uint64_t charge = nuspFragmentSlotCharge * frag.Count;
    if (static_cast<uint64_t>(heldBy(st, peer)) + charge > nuspPeerFragmentBudget) {
      peer->hookDrops.nuspOverBudget.fetch_add(1, std::memory_order_relaxed);
      return budgetError();
    }
    nuspFragmentAssembly a;
    a.updated = now;
    a.slots.resize(frag.Count);
    a.bytes = charge;
    it = st.pending.emplace(key, std::move(a)).first;
    st.bytesByPeer[peer] += static_cast<int64_t>(charge);
  }
  auto& a = it->second;
  // Fragments of one message must agree on the count. On a mismatch the whole assembly goes, and
  // its charge is released with it.
  if (a.slots.size() != frag.Count) {
    removeAssembly(st, it);
    return base::Errorf("%w: mismatched control fragment count", nusp::ErrMalformedTransportPayload);
  }
  auto& slot = a.slots[frag.Index];
  // The first data for a slot wins. A repeated fragment changes neither the received count nor the
  // charge, though it does renew the idle time below.
  if (slot.data.empty()) {
    const uint64_t len = frag.Data.size();
    if (static_cast<uint64_t>(heldBy(st, peer)) + len > nuspPeerFragmentBudget) {
      // Going over the budget gives up the whole message, which frees everything it had charged.
      removeAssembly(st, it);
      peer->hookDrops.nuspOverBudget.fetch_add(1, std::memory_order_relaxed);
      return budgetError();
    }
    slot.data.assign(frag.Data.begin(), frag.Data.end());
    slot.rawSize = frag.RawSize;
    slot.compressed = frag.Compressed;
    a.received++;
    // These two totals must grow by the same amount, because removeAssembly later subtracts
    // a.bytes from the peer's total.
    a.bytes += len;
    st.bytesByPeer[peer] += static_cast<int64_t>(len);
  }
  a.updated = now;
  if (a.received != a.slots.size()) return std::optional<std::vector<uint8_t>>();

  // The slots are moved out before removeAssembly destroys the assembly; a.bytes stays behind, so
  // the release is still exact. The fragments built below point into held, which must therefore
  // outlive the join.
  const std::vector<nuspFragmentSlot> held = std::move(a.slots);
  removeAssembly(st, it);
  std::vector<nusp::USPControlFragment> slots(held.size());
  uint64_t joinedSize = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    slots[i] = {key.messageID, static_cast<uint32_t>(i), static_cast<uint32_t>(held.size()), held[i].rawSize,
                held[i].compressed, held[i].data};
    joinedSize += held[i].data.size();
  }
  // What the peer already holds in whole payloads bounds what it may expand.
  const uint64_t size = slots.front().Compressed ? slots.front().RawSize : joinedSize;
  // For a compressed message the size is the announced expanded one, so an oversized message is
  // refused before any memory is spent on expanding it. Nothing is reserved here; receiveNUSP
  // takes the charge.
  if (peer->nuspPayloadHeld.load(std::memory_order_relaxed) + size > nuspPeerPayloadBudget) {
    peer->hookDrops.nuspOverBudget.fetch_add(1, std::memory_order_relaxed);
    return base::Errorf("%w: peer payloads exceed %d bytes", nusp::ErrMalformedTransportPayload,
                        nuspPeerPayloadBudget);
  }
  // Joining and expanding (up to 16 MiB) is this peer's own work: other
  // peers' receivers go on reassembling meanwhile.
  l.unlock();
  auto joined = nusp::ReassembleUSPControlFragments(slots);
  // The first attempt uses the data as received; only a failed one pays for the padding search.
  if (!joined) joined = retryWithoutPadding(slots, joined.error());
  if (!joined) return joined.error();
  return std::optional<std::vector<uint8_t>>(std::move(*joined));
}

// ---- Receive side ----------------------------------------------------------

void Device::receiveTUNControl(const PeerPtr& peer, std::span<const uint8_t> plaintext) {
  auto payload = consumeTUNControlPayload(plaintext);
  if (!payload) {
    limitedVerbosef(peer->String(), "%v - Dropping malformed TUN control packet: %v", peer->String(), payload.error());
    return;
  }
  // Without a handler a well-formed message is dropped silently, while a malformed one has already
  // been logged above.
  if (!tunControlHandler) return;
  // A limit of 1 keeps one peer's messages from overlapping, so its handler calls follow one
  // another. The payload is copied because it is a view into the caller's buffer. The captured
  // peer keeps the object behind the lane's raw pointer alive while the task waits.
  const auto r = hooks_.Submit({peer.get(), kHookLaneTUNControl}, {.limit = 1, .maxQueued = kHookQueuedTUNControl},
                               payload->size(),
                               [this, peer, copy = std::vector<uint8_t>(payload->begin(), payload->end())] {
                                 runHook(log_, "recovered from panic in TUN control handler: %v", tunControlHandler,
                                         peer, copy);
                               });
  if (r == base::WorkPool::Submitted::Dropped) {
    peer->hookDrops.tunControl.fetch_add(1, std::memory_order_relaxed);
    noteHookDrop(*peer, "TUN control");
  }
}

namespace {

// One whole payload counted against its peer's budget while it lives; the
// last large one to go hands freed memory back to the system, so a peer's
// burst does not stay resident after it ends.
struct payloadCharge {
  // Owning the peer keeps its counter valid until the destructor has run.
  PeerPtr peer;
  uint64_t bytes;
  payloadCharge(PeerPtr p, uint64_t n) : peer(std::move(p)), bytes(n) {
    peer->nuspPayloadHeld.fetch_add(bytes, std::memory_order_relaxed);
  }
  ~payloadCharge() {
    // fetch_sub returns the value before the subtraction, hence the second minus. With charges of
    // 2 and 3 MiB, the first to go leaves a remainder and does nothing more; the second leaves 0
    // and, being at least 1 MiB, triggers the release.
    const uint64_t left = peer->nuspPayloadHeld.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    if (left == 0 && bytes >= (1u << 20)) base::ReleaseFreeMemory();
  }
  // A copy would give the same bytes back twice.
  payloadCharge(const payloadCharge&) = delete;
  payloadCharge& operator=(const payloadCharge&) = delete;
};

}  // namespace

// The order is admission, reassembly, payload budget, then the hook queue. A message lost at
// either of the last two steps is reported to nuspDroppedHandler with its first bytes.
void Device::receiveNUSP(const PeerPtr& peer, std::span<const uint8_t> plaintext) {
  // Who is asking is known before anything is joined, expanded or decoded.
  if (nuspSenderAdmitted && !nuspSenderAdmitted(*peer)) {
    refuseNUSP(peer, plaintext);
    return;
  }
  auto res = consumeNUSPPayload(peer, plaintext);
  if (!res) {
    limitedVerbosef(peer->String(), "%v - Dropping malformed NUSP packet: %v", peer->String(), res.error());
    return;
  }
  if (!res->has_value()) return;  // fragments still missing
  std::vector<uint8_t> payload = std::move(**res);
  const size_t n = std::min<size_t>(4, payload.size());
  // A trace of each admitted message (verbose only); refused peers never get here.
  log_.Verbosef("%v - Received NUSP packet: %d bytes, first4=%x", peer->String(), payload.size(),
                std::vector<uint8_t>(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n)));
  if (!nuspHandler) return;
  const uint64_t size = payload.size();
  // The leading bytes are saved now because the payload is moved into the task below, yet the
  // dropped handler needs them after Submit has returned.
  std::array<uint8_t, nuspRefusedHeadSize> head{};
  const size_t headLen = std::min(head.size(), payload.size());
  std::copy_n(payload.begin(), headLen, head.begin());
  if (peer->nuspPayloadHeld.load(std::memory_order_relaxed) + size > nuspPeerPayloadBudget) {
    // A whole datagram has no announced size to check before; it is small.
    peer->hookDrops.nuspOverBudget.fetch_add(1, std::memory_order_relaxed);
    if (nuspDroppedHandler) nuspDroppedHandler(peer, std::span<const uint8_t>(head.data(), headLen));
    noteHookDrop(*peer, "NUSP");
    return;
  }
  // Held against the peer's budget until the hook call ends or is dropped.
  auto charge = std::make_shared<payloadCharge>(peer, size);
  // Three limits apply to the lane: calls running, messages queued and, with size as the cost,
  // bytes queued. payloadCharge cannot be copied, so the task holds it through a shared_ptr.
  const auto r = hooks_.Submit(
      {peer.get(), kHookLaneNUSP},
      {.limit = kHookRunningNUSP, .maxQueued = kHookQueuedNUSP, .maxCost = kHookQueuedNUSPBytes}, size,
      [this, peer, charge, copy = std::move(payload)]() mutable {
        runHook(log_, "recovered from panic in NUSP handler: %v", nuspHandler, peer, copy);
        // Swapping with an empty vector really frees the buffer, where clear() would keep its
        // capacity. It comes before the charge is released so that the memory is already free if
        // the charge's destructor hands memory back.
        std::vector<uint8_t>().swap(copy);
        charge.reset();
      });
  if (r == base::WorkPool::Submitted::Dropped) {
    peer->hookDrops.nusp.fetch_add(1, std::memory_order_relaxed);
    if (nuspDroppedHandler) nuspDroppedHandler(peer, std::span<const uint8_t>(head.data(), headLen));
    noteHookDrop(*peer, "NUSP");
  }
}

namespace {

// The first n bytes (or fewer) that an LZ4 block expands to, decoding no
// further: a refused message is never expanded whole.
std::vector<uint8_t> lz4Prefix(std::span<const uint8_t> in, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  // Adds length bytes until one is not 255, and fails if the input ends first. A start of 15
  // followed by 255 and 10 gives 280.
  auto extend = [&](size_t& len) {
    for (;;) {
      if (i >= in.size()) return false;
      const uint8_t b = in[i++];
      len += b;
      if (b != 255) return true;
    }
  };
  while (i < in.size() && out.size() < n) {
    const uint8_t token = in[i++];
    size_t lit = token >> 4;
    if (lit == 15 && !extend(lit)) break;
    // The input may be only the first fragment of a block, so the literals can be cut short; what
    // is there is still used.
    const size_t avail = std::min(lit, in.size() - i);
    for (size_t k = 0; k < avail && out.size() < n; ++k) out.push_back(in[i + k]);
    if (out.size() >= n || avail < lit) break;
    i += lit;
    // The last sequence of a block is literals with no offset, so this is also the normal end.
    if (in.size() - i < 2) break;
    const size_t offset = size_t{in[i]} | size_t{in[i + 1]} << 8;
    i += 2;
    size_t match = token & 15;
    if (match == 15 && !extend(match)) break;
    // LZ4 stores match lengths less 4, so a nibble of 3 means 7 bytes. The 4 is added after the
    // extension, which is triggered by the stored value 15.
    match += 4;
    // An offset of zero or one reaching before the start of the output would read outside it.
    if (offset == 0 || offset > out.size()) break;
    // Copying byte by byte lets a match overlap its own output: after "a", offset 1 and length 5
    // give "aaaaaa".
    for (size_t k = 0; k < match && out.size() < n; ++k) {
      const uint8_t b = out[out.size() - offset];
      out.push_back(b);
    }
  }
  return out;
}

uint64_t fnv64(std::span<const uint8_t> b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// Counts every refused packet, but queues at most one report for a message still in the peer's
// list of seen ids. The report carries the leading bytes and a size, and the message is never
// joined.
void Device::refuseNUSP(const PeerPtr& peer, std::span<const uint8_t> plaintext) {
  peer->hookDrops.nuspRefused.fetch_add(1, std::memory_order_relaxed);
  if (!nuspRefusedHandler) return;
  std::vector<uint8_t> head;
  uint64_t size = plaintext.size();
  uint64_t id = 0;
  if (!plaintext.empty() && plaintext[0] == nusp::kControlFragmentMagic) {
    // The fragment header only: the data is looked at for the first
    // fragment's leading bytes alone.
    if (plaintext.size() < nusp::kControlFragmentHeaderSize || plaintext[1] != nusp::kControlFragmentVersion) return;
    // Reads a little-endian field of n bytes. The header has flags at byte 2, the id at 3, the
    // index at 11, the count at 15 and the raw size at 19.
    auto le = [&](size_t off, size_t n) {
      uint64_t v = 0;
      for (size_t k = 0; k < n; ++k) v |= uint64_t{plaintext[off + k]} << (8 * k);
      return v;
    };
    id = le(3, 8);
    const uint64_t index = le(11, 4);
    const uint64_t count = le(15, 4);
    const uint64_t raw = le(19, 4);
    const bool compressed = (plaintext[2] & 0x01) != 0;
    const auto data = plaintext.subspan(nusp::kControlFragmentHeaderSize);
    // Without compression the total is an estimate from the first fragment: 3 fragments with 1000
    // bytes in this one give 3000, even if the last is shorter.
    size = compressed ? raw : count * data.size();
    // Only the first fragment holds the request's header; the others of a
    // refused message are dropped as they come.
    if (index != 0) return;
    head = compressed ? lz4Prefix(data, nuspRefusedHeadSize)
                      : std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                             data.size(), nuspRefusedHeadSize)));
    // Fragment ids become odd and datagram ids even, so message ID 7 is kept as 15 and cannot
    // equal a doubled hash.
    id = id * 2 + 1;  // apart from the ids of whole datagrams below
  } else {
    head.assign(plaintext.begin(),
                plaintext.begin() + static_cast<std::ptrdiff_t>(std::min(plaintext.size(), nuspRefusedHeadSize)));
    // Only the head is hashed, so datagrams that start with the same nuspRefusedHeadSize bytes
    // count as repeats.
    id = fnv64(head) * 2;
  }
  // Once per message: later fragments and repeats of one already reported
  // are dropped here.
  auto& seen = peer->nuspRefusedSeen;
  for (size_t k = 0; k < seen.used; ++k) {
    if (seen.ids[k] == id) return;
  }
  // The ids form a ring: once it is full, a new id overwrites the oldest, and a message pushed out
  // this way can be reported again. The id is noted before Submit, so a report the queue drops is
  // not tried again for the next fragment.
  seen.ids[seen.next] = id;
  seen.next = (seen.next + 1) % seen.ids.size();
  seen.used = std::min(seen.used + 1, seen.ids.size());
  // Refusals share the lane and limits of admitted NUSP messages from this peer, but cost only the
  // size of the head.
  const auto r = hooks_.Submit({peer.get(), kHookLaneNUSP},
                               {.limit = kHookRunningNUSP, .maxQueued = kHookQueuedNUSP, .maxCost = kHookQueuedNUSPBytes},
                               head.size(), [this, peer, head = std::move(head), size] {
                                 // runHook cannot be used here because this handler takes the size
                                 // as a third argument.
                                 try {
                                   nuspRefusedHandler(peer, head, size);
                                 } catch (const std::exception& e) {
                                   log_.Errorf("recovered from panic in NUSP handler: %v", std::string(e.what()));
                                 } catch (...) {
                                   log_.Errorf("recovered from panic in NUSP handler: %v",
                                               std::string("unknown exception"));
                                 }
                               });
  if (r == base::WorkPool::Submitted::Dropped) {
    peer->hookDrops.nusp.fetch_add(1, std::memory_order_relaxed);
    noteHookDrop(*peer, "NUSP");
  }
}

// Drops are grouped by kind and peer name, and the callback builds the line from the count it is
// given. It captures its own strings, so it does not depend on the caller's peer or text.
void Device::noteHookDrop(const Peer& peer, const char* kind) {
  const std::string name = peer.String();
  lines_.Note(kind, name, log_.error, [name, kind = std::string(kind)](uint64_t n) {
    return base::Sprintf("%v - Dropped %d %s message(s): handler queue full", name, n, kind);
  });
}

void Device::limited(const std::function<void(const std::string&)>& sink, std::string_view key, std::string_view kind,
                     std::string text) {
  // With no sink set, nothing is noted or counted.
  if (!sink) return;
  lines_.Note(kind, key, sink, [text = std::move(text)](uint64_t n) { return base::WithSuppressed(text, n); });
}

void Device::receiveP2PControl(const PeerPtr& peer, std::span<const uint8_t> plaintext) {
  auto payload = consumeP2PControlPayload(plaintext);
  if (!payload) {
    limitedVerbosef(peer->String(), "%v - Dropping malformed P2P control packet: %v", peer->String(), payload.error());
    return;
  }
  auto msg = DecodeP2PMessage(*payload);
  if (!msg) return;
  auto client = P2P();
  // Only the coordinator's messages are accepted; those from other peers are dropped without a log
  // line.
  if (!client || !client->isCoordinatorPeer(peer)) return;
  client->EnqueueMessage(std::move(msg));
}

void Device::receivePunch(std::span<const uint8_t> datagram, const conn::EndpointPtr& from) {
  if (datagram.size() != PunchPacketSize || !from) return;
  auto addr = base::netip::ParseAddrPort(from->DstToString());
  if (!addr) return;
  auto client = P2P();
  if (!client) return;
  // The exact size check above keeps this slice in range. The first 4 bytes are left out and only
  // the body is passed on.
  client->EnqueuePunch(datagram.subspan(4, PunchBodySize), *addr);
}

// The first client stays: a later call finds p2pOwner set and returns, letting its own client go.
// The closed state is checked under p2pMu, together with the installation.
void Device::installP2PClient(std::shared_ptr<P2PClient> client) {
  if (!client) return;
  std::lock_guard l(p2pMu);
  if (p2pOwner || IsClosed()) return;
  p2pOwner = client;
  // p2pOwner holds the reference and this raw pointer is for readers. It is published before
  // Start, so a reader may reach the client before Start has returned.
  p2pClient.store(client.get(), std::memory_order_release);
  client->Start();
  log_.Verbosef("[P2P] Client subsystem started");
}

// Without a factory P2P stays off. The closed check here only avoids building a client in vain;
// installP2PClient repeats it under the lock.
void Device::StartP2P(const std::optional<NoisePublicKey>& coordinator) {
  if (!newP2PClient || IsClosed()) return;
  installP2PClient(newP2PClient(*this, coordinator));
}

// ---- Coordinator message ---------------------------------------------------

std::unique_ptr<P2PMessage> DecodeP2PMessage(std::span<const uint8_t> data) {
  // This one check covers all the fixed offsets below. Data of exactly the header size is valid
  // and gives an empty payload.
  if (data.size() < P2PMessageHeaderSize) return nullptr;
  // Numbers here are high byte first, unlike the envelope's length: bytes 0x1F, 0x90 give 8080.
  auto be16 = [&](size_t o) { return static_cast<uint16_t>(data[o] << 8 | data[o + 1]); };
  auto m = std::make_unique<P2PMessage>();
  m->Subtype = data[0];
  // Bytes 1 to 3 are not read; the key starts at offset 4.
  std::memcpy(m->PublicKey.data(), data.data() + 4, 32);
  std::memcpy(m->LocalIP.data(), data.data() + 36, 16);
  m->LocalPort = be16(52);
  std::memcpy(m->ObservedIP.data(), data.data() + 54, 16);
  m->ObservedPort = be16(70);
  // Two 16-bit halves make the 32-bit value: 1 and 2 give 65538. The cast to uint32_t comes before
  // the shift so that a high half of 0x8000 or more does not overflow an int.
  m->TargetID = uint32_t{be16(72)} << 16 | be16(74);
  std::memcpy(m->Nonce.data(), data.data() + 76, 8);
  m->Payload.assign(data.begin() + P2PMessageHeaderSize, data.end());
  return m;
}

}  // namespace rodiravo::wg::device
