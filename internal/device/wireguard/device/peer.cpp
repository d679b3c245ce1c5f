/*
 * Runs a peer's life from creation through start and stop to the wiping of its keys, and sends its
 * datagrams. A peer enters the device's map stopped; Start clears leftovers and launches one
 * sender and one receiver thread, and stopLocked undoes this in reverse before dropping keys.
 * Start and both stops run under the state mutex, so they never overlap, while endpoint, handshake
 * and keypairs each have a lock of their own.
 */
#include <cstring>
#include <mutex>

#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/device.hpp"

namespace rodiravo::wg::device {

Keypair::~Keypair() {
  crypto::Wipe(send.data(), send.size());
  crypto::Wipe(receive.data(), receive.size());
}

Peer::Peer(Device* d) : device(d), timers(this), cookieGenerator(&d->clock()) {}

// Destroying a joinable std::thread ends the process, hence the joins. Nothing here tells the
// routines to end, so a running peer must be stopped first.
Peer::~Peer() {
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
}

base::Result<PeerPtr> Device::NewPeer(const NoisePublicKey& pk) {
  if (IsClosed()) return base::Error::New("device closed");
  // Held shared until the peer is in the map, so the private key cannot change between deriving
  // the static secret and publishing the peer.
  std::shared_lock idLock(staticIdentity.mu);
  std::unique_lock peersLock(peers.mu);
  if (peers.keyMap.size() >= kMaxPeers) return base::Error::New("too many peers");

  auto peer = std::make_shared<Peer>(this);
  peer->cookieGenerator.Init(pk);
  if (peers.keyMap.contains(pk)) return base::Error::New("adding existing peer");
  {
    std::unique_lock hs(peer->handshake.mutex);
    // An error leaves the zero product, which refuses every handshake.
    (void)staticIdentity.privateKey.sharedSecret(pk, peer->handshake.precomputedStaticStatic);
    peer->handshake.remoteStatic = pk;
  }
  {
    std::lock_guard ep(peer->endpoint.mu);
    peer->endpoint.val = nullptr;
    peer->endpoint.clearSrcOnTx = false;
    peer->endpoint.disableRoaming = false;
  }
  peers.keyMap[pk] = peer;
  return peer;
}

void Peer::Start() {
  if (device->IsClosed()) return;
  std::lock_guard st(state);
  if (isRunning.load() || removed_) return;
  device->log().Verbosef("%v - Starting", String());

  // A finished thread stays joinable, and assigning over a joinable std::thread terminates, so the
  // earlier pair is joined before new ones are made.
  stopping.Wait();
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  stopping.Add(2);
  {
    std::unique_lock hs(handshake.mutex);
    // Backdated one second past RekeyTimeout, so the timeout already counts as elapsed.
    handshake.lastSentHandshake = device->clock().Now() - (RekeyTimeout + std::chrono::seconds(1));
  }
  // Matched by Done in stopLocked; the count cannot reach zero while this peer runs.
  device->queue.encryption.wg.Add(1);
  timers.handshakeAttempts = 0;
  timers.sentLastMinuteHandshake = false;
  timers.needAnotherKeepalive = false;

  {
    // Queues and their counters are reset together under both order locks, before the new threads
    // can pop a leftover item.
    std::scoped_lock order(sendOrder_, receiveOrder_);
    device->flushInboundQueue(queue.inbound);
    device->flushOutboundQueue(queue.outbound);
    sendQueued_.store(0);
    receiveQueued_.store(0);
  }

  const int batch = device->BatchSize();
  sender_ = std::thread([this, batch] { routineSequentialSender(batch); });
  receiver_ = std::thread([this, batch] { routineSequentialReceiver(batch); });
  isRunning.store(true);
}

void Peer::Stop() {
  std::lock_guard st(state);
  stopLocked();
}

void Peer::stopRemoved() {
  std::lock_guard st(state);
  // Set under state: a Start that came first is stopped below, and a later one sees the flag and
  // refuses.
  removed_ = true;
  stopLocked();
}

void Peer::closeQueues() {
  // Closing comes first, so nothing can be queued after the flush.
  queue.outbound.Close();
  queue.inbound.Close();
  device->flushOutboundQueue(queue.outbound);
  device->flushInboundQueue(queue.inbound);
  FlushStagedPackets();
}

void Peer::stopLocked() {
  // The exchange lets only one call do the teardown; repeated stops return here.
  if (!isRunning.exchange(false)) return;
  device->log().Verbosef("%v - Stopping", String());

  timersStop();
  // Other tasks send and deliver for the peer under these: what is under
  // way ends here, and what comes later finds the peer stopped.
  { std::scoped_lock fence(sendOrder_, receiveOrder_, initiating_); }
  queue.inbound.Push(nullptr);
  queue.outbound.Push(nullptr);
  stopping.Wait();
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  device->queue.encryption.wg.Done();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    std::unique_lock kp(keypairs.mu);
    // Indexes are read from the keypairs, so the table entries go before the pointers are cleared.
    if (keypairs.previous) device->indexTable.Delete(keypairs.previous->localIndex);
    if (keypairs.current) device->indexTable.Delete(keypairs.current->localIndex);
    if (keypairs.next) device->indexTable.Delete(keypairs.next->localIndex);
    keypairs.previous = nullptr;
    keypairs.current = nullptr;
    keypairs.storeNext(nullptr);
  }
  {
    std::unique_lock hs(handshake.mutex);
    device->indexTable.Delete(handshake.localIndex);
    handshake.Clear();
  }
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock hs(handshake.mutex);
    device->indexTable.Delete(handshake.localIndex);
    handshake.Clear();
    handshake.lastSentHandshake = device->clock().Now() - (RekeyTimeout + std::chrono::seconds(1));
  }
  std::unique_lock kp(keypairs.mu);
  // Keypairs and their table entries stay; only the send counter jumps to its limit, which marks
  // the key as used up for sending.
  if (keypairs.current) keypairs.current->sendNonce.store(kRejectAfterMessages);
  if (keypairs.next) keypairs.next->sendNonce.store(kRejectAfterMessages);
}

base::Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs) {
  // Held across Send so the bind stays in place; the endpoint lock is released earlier, so a slow
  // send does not block endpoint updates.
  std::shared_lock netLock(device->net.mu);
  if (device->IsClosed()) return {};
  conn::EndpointPtr ep;
  {
    std::lock_guard l(endpoint.mu);
    if (!endpoint.val) return base::Error::New("no known endpoint for peer");
    if (endpoint.clearSrcOnTx) {
      endpoint.val->ClearSrc();
      endpoint.clearSrcOnTx = false;
    }
    ep = endpoint.val;
  }
  if (!device->net.bind) return base::Error::New("no bind");
  base::Error err = device->net.bind->Send(bufs, ep);
  if (!err) {
    uint64_t n = 0;
    for (auto b : bufs) n += b.size();
    // Counts only successful sends: buffers of 100 and 50 bytes add 150.
    txBytes.fetch_add(n);
  }
  return err;
}

void Peer::SetEndpointFromPacket(const conn::EndpointPtr& ep) {
  std::lock_guard l(endpoint.mu);
  if (endpoint.disableRoaming) return;
  // A pending clear was meant for the old endpoint's source, not for the one this packet brings.
  endpoint.clearSrcOnTx = false;
  endpoint.val = ep;
}

void Peer::EnableRoaming() {
  std::lock_guard l(endpoint.mu);
  endpoint.disableRoaming = false;
}

void Peer::markEndpointSrcForClearing() {
  std::lock_guard l(endpoint.mu);
  if (!endpoint.val) return;
  // Only a mark: the next SendBuffers clears the source, once.
  endpoint.clearSrcOnTx = true;
}

std::string Peer::String() const {
  // Only the six key bytes the text shows are encoded, without the whole
  // base64 form: bytes 0-2 give characters 0-3, byte 29 gives character
  // 39 (its low six bits), bytes 30-31 the last padded group.
  static constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto& k = handshake.remoteStatic.b;
  // 5 prefix bytes, 4 characters, 3 for the ellipsis, 4 characters and the bracket make 17, with
  // no terminator, so the length is passed below. Key bytes 0x12 0x34 0x56 give indexes 4, 35, 17,
  // 22: "EjRW".
  char out[17] = {'p', 'e', 'e', 'r', '('};
  out[5] = b64[k[0] >> 2];
  out[6] = b64[((k[0] & 3) << 4) | (k[1] >> 4)];
  out[7] = b64[((k[1] & 15) << 2) | (k[2] >> 6)];
  out[8] = b64[k[2] & 63];
  std::memcpy(out + 9, "\xE2\x80\xA6", 3);  // U+2026
  out[12] = b64[k[29] & 63];
  out[13] = b64[k[30] >> 2];
  out[14] = b64[((k[30] & 3) << 4) | (k[31] >> 4)];
  out[15] = b64[(k[31] & 15) << 2];
  out[16] = ')';
  return std::string(out, 17);
}

}  // namespace rodiravo::wg::device
