// The inbound data path: a receive task per receive function sorts
// datagrams by type word, the per-processor workers open transport
// messages in place and run the handshake, and each peer's receiver checks
// replay, updates the endpoint and the timers, hands control messages to
// their consumers and writes data packets to the TUN after the source check.
#include <cstring>

#include "internal/device/wireguard/device/device.hpp"

namespace rodiravo::wg::device {

namespace {

// Puts the value together byte by byte, so neither alignment nor host byte order matters: bytes 04
// 00 00 00 give 4. The caller must have at least four readable bytes at b.
uint32_t le32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// Anything shorter is dropped before its type word is read, so the receive task can also read the
// index in bytes 4 to 7 without a further length check.
constexpr size_t MinMessageSize = MessageKeepaliveSize;  // 32
constexpr size_t PunchHandshakeSize = 56;                // type-6 datagram the handshake worker refuses
// Counts failures in a row, since a good receive sets the count back to zero. Ten failures are
// each followed by a sleep of a third of a second, and the eleventh ends the task.
constexpr int MaxReceiveRetries = 10;
constexpr auto ReceiveRetryDelay = std::chrono::nanoseconds(333333333);

// Only the first n bytes of out are written, 4 or 16, so the caller must pass on just that part.
void addrBytes(const base::netip::Addr& a, std::array<uint8_t, 16>& out, size_t& n) {
  if (a.Is4()) {
    const auto v = a.As4();
    std::memcpy(out.data(), v.data(), 4);
    n = 4;
  } else {
    const auto v = a.As16();
    std::memcpy(out.data(), v.data(), 16);
    n = 16;
  }
}

}  // namespace

// ---- Receive task ----------------------------------------------------------

void Device::routineReceiveIncoming(int batchSize, conn::ReceiveFunc fn) {
  log_.Verbosef("Routine: receive incoming %s - started", fn.name);
  const size_t batch = static_cast<size_t>(std::max(batchSize, 1));
  // Slot i of bufs, views, sizes and eps belongs to one datagram. A view points into its buffer's
  // memory, so a slot whose buffer was moved away must be refilled before the next receive.
  std::vector<std::unique_ptr<MessageBuffer>> bufs(batch);
  std::vector<std::span<uint8_t>> views(batch);
  std::vector<int> sizes(batch);
  std::vector<conn::EndpointPtr> eps(batch);
  std::vector<std::pair<PeerPtr, InboundContainerPtr>> byPeer;
  byPeer.reserve(batch);
  std::vector<std::unique_ptr<MessageBuffer>> spare;
  std::vector<std::unique_ptr<QueueInboundElement>> stash;  // taken from the pool a batch at a time
  spare.reserve(batch);
  stash.reserve(batch);
  // Every empty slot below `to` gets a new buffer, all taken in one go.
  const auto refill = [&](size_t to) {
    // Slots whose datagram was dropped still own their buffer and are reused: if 5 datagrams came
    // and 3 buffers were moved on, only 3 are taken here.
    size_t empty = 0;
    for (size_t i = 0; i < to; ++i) empty += bufs[i] ? 0 : 1;
    if (empty == 0) return;
    pool->messageBuffers.GetMany(empty, spare);
    for (size_t i = 0; i < to; ++i) {
      if (bufs[i]) continue;
      bufs[i] = std::move(spare.back());
      spare.pop_back();
      views[i] = std::span<uint8_t>(bufs[i]->data(), bufs[i]->size());
    }
  };
  // Buffers for a few datagrams at first, doubled whenever a receive fills
  // them all: an idle socket holds 8 buffers instead of a whole batch, and
  // under load the full batch is reached within a few receives.
  size_t window = std::min<size_t>(batch, 8);
  refill(window);

  int retries = 0;
  for (;;) {
    auto n = fn.fn(std::span(views).first(window), std::span(sizes).first(window), std::span(eps).first(window));
    if (!n) {
      if (base::Is(n.error(), conn::ErrNetClosed())) break;
      log_.Verbosef("Failed to receive %s packet: %v", fn.name, n.error());
      if (conn::IsPermanentNetError(n.error()) || retries >= MaxReceiveRetries) break;
      ++retries;
      // Real time: a failing socket must not spin, whatever clock drives
      // the timers.
      (void)base::SystemClock().SleepFor(base::Background(), ReceiveRetryDelay);
      continue;
    }
    retries = 0;

    const auto now = clock_->Now();
    // A run of datagrams under one receiver index is looked up once.
    uint32_t lastIndex = 0;
    // A lookup that found no peer is not remembered, because the test below also asks for
    // entry.peer. That test also keeps a first index of 0 from matching the initial lastIndex.
    IndexTableEntry entry;
    for (int i = 0; i < *n; ++i) {
      const size_t size = sizes[i] < 0 ? 0 : static_cast<size_t>(sizes[i]);
      if (size < MinMessageSize) continue;
      const uint8_t* pkt = bufs[i]->data();
      const uint32_t msgType = le32(pkt);
      bool toHandshake = false;
      switch (msgType) {
        case MessageInitiationType:
          // Handshake messages have one exact size each. On a mismatch the flag stays false, the
          // datagram is dropped and the slot keeps its buffer.
          toHandshake = size == MessageInitiationSize;
          break;
        case MessageResponseType:
          toHandshake = size == MessageResponseSize;
          break;
        case MessageCookieReplyType:
          toHandshake = size == MessageCookieReply::kSize;
          break;
        case MessageTransportType:
        case MessageTUNControlType:
        case MessageNUSPType:
        case MessageP2PControlType: {
          const uint32_t index = le32(pkt + 4);
          if (!entry.peer || index != lastIndex) {
            entry = indexTable.Lookup(index);
            lastIndex = index;
          }
          if (!entry.keypair || !entry.peer) continue;
          // Messages under an expired key are dropped here, before any decryption work is spent on
          // them.
          if (entry.keypair->created + RejectAfterTime < now) continue;
          // Asks for enough elements for the rest of the batch: with 8 datagrams received and the
          // stash empty at i = 2, it takes 6.
          if (stash.empty()) pool->inboundElements.GetMany(static_cast<size_t>(*n - i), stash);
          auto elem = std::move(stash.back());
          stash.pop_back();
          elem->buffer = std::move(bufs[i]);
          elem->packetOffset = 0;
          elem->packetLen = size;
          // Elements come from a pool, so the fields are set afresh. With opened false,
          // checkReceived skips the element unless decryption succeeds.
          elem->counter = 0;
          elem->msgType = msgType;
          elem->opened = false;
          InboundContainerPtr* slot = nullptr;
          for (auto& [p, c] : byPeer) {
            if (p == entry.peer) {
              slot = &c;
              break;
            }
          }
          if (!slot) {
            byPeer.emplace_back(entry.peer, GetInboundElementsContainer());
            slot = &byPeer.back().second;
          }
          elem->keypair = (*slot)->Hold(entry.keypair);
          elem->endpoint = (*slot)->Hold(eps[i]);
          (*slot)->elems.push_back(std::move(elem));
          continue;
        }
        case MessagePunchType:
          // This form is handled on the receive task itself and never enters the handshake queue.
          if (size == PunchPacketSize && pkt[4] == 6) {
            receivePunch(std::span<const uint8_t>(pkt, size), eps[i]);
            continue;
          }
          toHandshake = size == PunchHandshakeSize;
          break;
        default:
          // The type word is the sender's to choose: keyed by a small class, not by it.
          limitedVerbosef(msgType < 16 ? base::Sprintf("%d", msgType) : std::string("other"),
                          "Received message with unknown type: %d (len: %d)", msgType, size);
          continue;
      }
      if (!toHandshake) continue;
      QueueHandshakeElement e;
      e.msgType = msgType;
      e.packetLen = size;
      e.endpoint = eps[i];
      e.buffer = std::move(bufs[i]);
      // A push that waited would hold up the transport messages this task also reads, so a full
      // queue costs the handshake message instead.
      if (!queue.handshake.c.TryPushOrKeep(e)) {
        bufs[i] = std::move(e.buffer);  // full queue: dropped, the slot keeps its buffer
      }
    }
    for (int i = 0; i < *n; ++i) eps[i] = nullptr;
    refill(static_cast<size_t>(*n));
    // The next receive may block for long, and a kept entry would hold its peer and keypair alive
    // meanwhile.
    entry = IndexTableEntry{};

    for (auto& [peer, c] : byPeer) peer->takeReceived(std::move(c));
    byPeer.clear();
    // With a batch of 100 the window goes 8, 16, 32, 64, 100. It does not shrink again while the
    // task runs.
    if (static_cast<size_t>(*n) == window && window < batch) {
      window = std::min(batch, window * 2);
      refill(window);
    }
  }

  for (auto& b : bufs) PutMessageBuffer(std::move(b));
  pool->inboundElements.PutMany(stash);
  log_.Verbosef("Routine: receive incoming %s - stopped", fn.name);
  // This task feeds both queues, the decryption one through takeReceived, so it signs off only
  // after its last push.
  queue.decryption.wg.Done();
  queue.handshake.wg.Done();
  net.stopping.Done();
}

// ---- Handshake worker ------------------------------------------------------

void Device::routineHandshake(int id) {
  log_.Verbosef("Routine: handshake worker %d - started", id);
  while (auto popped = queue.handshake.c.Pop()) {
    QueueHandshakeElement& e = *popped;
    handshakeElement(e);
    // handshakeElement has many early returns. The buffer goes back here for all of them, so none
    // of them may release it.
    PutMessageBuffer(std::move(e.buffer));
  }
  log_.Verbosef("Routine: handshake worker %d - stopped", id);
  // The worker counts as a writer of the encryption queue, because the keepalive after a handshake
  // can send staged packets through it.
  queue.encryption.wg.Done();
}

// The tests run from cheap to costly: MAC1 first, under load also MAC2 and the rate limit, and
// only then is the handshake message itself consumed. Cookie replies branch off before these
// tests.
void Device::handshakeElement(QueueHandshakeElement& e) {
  const std::span<const uint8_t> packet(e.buffer->data(), e.packetLen);

  if (e.msgType == MessageCookieReplyType) {
    MessageCookieReply reply;
    if (!reply.Unmarshal(packet)) {
      limitedVerbosef("", "Failed to decode cookie reply");
      return;
    }
    const IndexTableEntry entry = indexTable.Lookup(reply.Receiver);
    if (!entry.peer || !entry.peer->isRunning.load()) return;
    limitedVerbosef("", "Receiving cookie response from %s", e.endpoint->DstToString());
    if (!entry.peer->cookieGenerator.ConsumeReply(reply)) limitedVerbosef("", "Could not decrypt invalid cookie response");
    return;
  }

  if (e.msgType != MessageInitiationType && e.msgType != MessageResponseType) {
    // Anyone can send these (no MAC is checked yet): a limited line.
    limitedErrorf("", "Invalid packet ended up in the handshake queue");
    return;
  }

  if (!cookieChecker.CheckMAC1(packet)) {
    limitedVerbosef("", "Received packet with invalid mac1");
    return;
  }
  if (IsUnderLoad()) {
    // Without a valid MAC2 the message is answered with a cookie and dropped, so the sender has to
    // try again. The rate limit comes after this test, when the source address has been proven.
    if (!cookieChecker.CheckMAC2(packet, e.endpoint->DstToBytes())) {
      (void)SendHandshakeCookie(e);
      return;
    }
    std::array<uint8_t, 16> ip{};
    size_t ipLen = 0;
    // The key is the address without the port, so changing ports does not earn a sender a new
    // allowance.
    addrBytes(e.endpoint->DstIP(), ip, ipLen);
    if (!rate.limiter.Allow(std::span<const uint8_t>(ip.data(), ipLen))) return;
  }

  if (e.msgType == MessageInitiationType) {
    MessageInitiation msg;
    if (!msg.Unmarshal(packet)) {
      limitedErrorf("", "Failed to decode initiation message");
      return;
    }
    PeerPtr peer = ConsumeMessageInitiation(msg);
    if (!peer) {
      log_.Verbosef("Received invalid initiation message from %s", e.endpoint->DstToString());
      return;
    }
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    // Set before the response is sent, so that the response goes to where the initiation came
    // from.
    peer->SetEndpointFromPacket(e.endpoint);
    log_.Verbosef("%v - Received handshake initiation", peer->String());
    peer->rxBytes.fetch_add(MessageInitiationSize);
    (void)peer->SendHandshakeResponse();
    return;
  }

  MessageResponse msg;
  if (!msg.Unmarshal(packet)) {
    limitedErrorf("", "Failed to decode response message");
    return;
  }
  PeerPtr peer = ConsumeMessageResponse(msg);
  if (!peer) {
    log_.Verbosef("Received invalid response message from %s", e.endpoint->DstToString());
    return;
  }
  peer->SetEndpointFromPacket(e.endpoint);
  log_.Verbosef("%v - Received handshake response", peer->String());
  peer->rxBytes.fetch_add(MessageResponseSize);
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  if (base::Error err = peer->BeginSymmetricSession()) {
    log_.Errorf("%v - Failed to derive keypair: %v", peer->String(), err);
    return;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  // Sends the first message on the new session, which lets the other side confirm it. If packets
  // are already staged, no keepalive is added and they serve the same purpose.
  peer->SendKeepalive();
}

// ---- Per-peer receiver -----------------------------------------------------

void Peer::routineSequentialReceiver(int) {
  device->log().Verbosef("%v - Routine: sequential receiver - started", String());
  for (;;) {
    auto popped = queue.inbound.Pop();
    if (!popped || !*popped) break;
    InboundContainerPtr c = std::move(*popped);
    // Containers are queued in arrival order but opened by workers in parallel. Waiting on each in
    // turn restores the order.
    c->done.Wait();
    // Once the peer stops, nothing more of it reaches the TUN.
    if (isRunning.load()) {
      // takeReceived may have checked this container before handing it over. A second check would
      // find every counter already used and count the bytes twice.
      if (!c->checked) checkReceived(*c);
      (void)finishReceived(*c, true);
    }
    device->PutInboundElementsContainer(std::move(c));
    // Lowered only after delivery. The release pairs with the acquire load in takeReceived, so a
    // direct delivery there cannot overtake this container.
    receiveQueued_.fetch_sub(1, std::memory_order_release);
  }
  device->log().Verbosef("%v - Routine: sequential receiver - stopped", String());
  stopping.Done();
}

// Small containers are opened on the calling task and, if nothing waits before them, delivered
// from it too. Larger ones go to the workers, with their place in the peer's queue fixed first.
void Peer::takeReceived(InboundContainerPtr c) {
  const bool small = c->elems.size() <= InlineCryptoElements;
  if (small) {
    if (!isRunning.load()) {
      device->PutInboundElementsContainer(std::move(c));
      return;
    }
    for (auto& e : c->elems) device->decryptElement(*e);
    c->done.Set();
  }
  // Several receive tasks may bring containers of the same peer. The lock covers the choice
  // between direct delivery and queueing, while decryption stays outside it.
  std::unique_lock order(receiveOrder_);
  if (!isRunning.load()) {
    order.unlock();
    device->PutInboundElementsContainer(std::move(c));
    return;
  }
  if (small && receiveQueued_.load(std::memory_order_acquire) == 0) {
    // Nothing of this peer waits before it: checked and delivered from
    // here, unless a send or the TUN write would wait.
    checkReceived(*c);
    // On false the container keeps its progress in written, sendStaged and freshen, and the peer's
    // receiver carries on from there.
    if (finishReceived(*c, false)) {
      order.unlock();
      device->PutInboundElementsContainer(std::move(c));
      return;
    }
  }
  // Raised before the push: the receiver may take the container and lower the count at once.
  receiveQueued_.fetch_add(1, std::memory_order_relaxed);
  queue.inbound.Push(c);
  order.unlock();
  // Pushed after unlocking, as the workers' queue may be full. If the push fails nobody will open
  // the container, so done is set here or the receiver would wait forever; its elements stay
  // unopened and are skipped.
  if (!small && !device->queue.decryption.c.Push(c)) {
    for (auto& e : c->elems) e->packetLen = 0;
    c->done.Set();
  }
}

// Runs once per container, in two passes: the first checks replay, consumes control messages and
// collects data packets, the second tests their sources. Whatever may wait is only flagged here
// and left to finishReceived.
void Peer::checkReceived(QueueInboundElementsContainer& c) {
  const PeerPtr self = shared_from_this();
  struct sourceCheck {
    QueueInboundElement* e;
    std::span<const uint8_t> src;
    bool allowed = false;
  };
  // Kept per thread to reuse its memory. It points into the container's elements, so it must be
  // emptied before they return to the pool.
  thread_local std::vector<sourceCheck> checks;
  checks.clear();
  QueueInboundElement* lastValid = nullptr;
  bool dataReceived = false;
  uint64_t rx = 0;
  c.checked = true;
  for (auto& up : c.elems) {
    QueueInboundElement& e = *up;
    if (!e.opened) continue;
    // Only opened messages reach the filter, so a forged counter cannot move its window.
    if (!e.keypair->replayFilter.ValidateCounter(e.counter, RejectAfterMessages)) continue;
    if (ReceivedWithKeypair(e.keypair)) {
      SetEndpointFromPacket(*e.endpoint);
      timersHandshakeComplete();
      c.sendStaged = true;
    }
    // Counted before padding is cut off, and for control messages and keepalives too. A keepalive,
    // with length 0, adds just the message overhead.
    rx += e.packetLen + MessageTransportSize;
    lastValid = &e;
    const std::span<const uint8_t> plain(e.buffer->data() + e.packetOffset, e.packetLen);
    switch (e.msgType) {
      case MessageTUNControlType:
        device->receiveTUNControl(self, plain);
        continue;
      case MessageNUSPType:
        device->receiveNUSP(self, plain);
        continue;
      case MessageP2PControlType:
        device->receiveP2PControl(self, plain);
        continue;
      default:
        break;
    }
    if (e.packetLen == 0) {
      device->limitedVerbosef(String(), "%v - Receiving keepalive packet", String());
      continue;
    }
    dataReceived = true;
    const uint8_t* p = plain.data();
    std::span<const uint8_t> src;
    switch (p[0] >> 4) {
      case 4: {
        if (e.packetLen < 20) continue;
        // The length field is big-endian, so 05 DC means 1500. If 1504 bytes were decrypted, the
        // last 4 are padding and are cut off; a length beyond the decrypted bytes drops the
        // packet.
        const size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
        if (total > e.packetLen || total < 20) continue;
        e.packetLen = total;
        src = std::span<const uint8_t>(p + 12, 4);
        break;
      }
      case 6: {
        if (e.packetLen < 40) continue;
        // The IPv6 field leaves out the 40-byte header: a value of 1000 means 1040 bytes in all.
        const size_t total = 40 + (static_cast<size_t>(p[4]) << 8 | p[5]);
        if (total > e.packetLen) continue;
        e.packetLen = total;
        src = std::span<const uint8_t>(p + 8, 16);
        break;
      }
      default:
        device->limitedVerbosef(String(), "Packet with invalid IP version from %v", String());
        continue;
    }
    checks.push_back({&e, src});
  }
  // The source checks of the whole batch under one hold of the table's lock.
  device->allowedips.WithReadLock([&] {
    // The source must route back to this very peer. An address that belongs to another peer, or to
    // none, is refused.
    for (auto& ck : checks) ck.allowed = device->allowedips.lookupLocked(ck.src) == this;
  });
  for (const auto& ck : checks) {
    if (!ck.allowed) {
      if (ck.src.size() == 4) {
        device->limitedVerbosef(String(), "IPv4 packet with disallowed source address from %v", String());
      } else {
        device->limitedVerbosef(String(), "IPv6 packet with disallowed source address from %v", String());
      }
      if (auto* client = device->P2P()) client->NoteRelayedSource(*this, ck.src);
      continue;
    }
    if (device->receiverACLDrop(this, ck.src)) continue;
    // The span starts at the buffer's front and includes the header room; finishReceived passes
    // the same header size as the offset at which the packet begins.
    c.toTUN.emplace_back(ck.e->buffer->data(), MessageTransportHeaderSize + ck.e->packetLen);
  }
  checks.clear();
  rxBytes.fetch_add(rx);
  if (lastValid) {
    lastReceivedNano.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               device->clock().Now().time_since_epoch()).count(),
                           std::memory_order_relaxed);
    // The last valid message decides the endpoint, even if its payload was refused above. Replayed
    // or unopened messages have no say.
    SetEndpointFromPacket(*lastValid->endpoint);
    c.freshen = true;
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
  }
  if (dataReceived) timersDataReceived();
}

// Returns true once nothing is left to do. Each flag is cleared before its action, so a second
// call on the same container does not repeat it.
bool Peer::finishReceived(QueueInboundElementsContainer& c, bool mayWait) {
  // Leaves before any side effect when a handshake or staged packets would have to be sent, as
  // sending may wait.
  if (!mayWait && (c.sendStaged || (c.freshen && lastMinuteHandshakeDue()))) return false;
  if (c.sendStaged) {
    c.sendStaged = false;
    SendStagedPackets();
  }
  if (c.freshen) {
    c.freshen = false;
    // Without mayWait it was found not due just above.
    if (mayWait) keepKeyFreshReceiving();
  }
  if (c.written == c.toTUN.size()) return true;
  const auto rest = std::span(c.toTUN).subspan(c.written);
  const int offset = static_cast<int>(MessageTransportHeaderSize);
  auto w = mayWait ? device->tun.device->Write(rest, offset) : device->tun.device->TryWrite(rest, offset);
  if (!w) {
    if (!device->IsClosed()) device->log().Errorf("Failed to write packets to TUN device: %v", w.error());
    // After an error the rest counts as written, so the packets are dropped rather than tried
    // again.
    c.written = c.toTUN.size();
    return true;
  }
  // If TryWrite takes 6 of 10 packets, written becomes 6 and the result is false; the receiver
  // later writes the other 4.
  c.written = mayWait ? c.toTUN.size() : std::min(c.toTUN.size(), c.written + static_cast<size_t>(std::max(*w, 0)));
  return c.written == c.toTUN.size();
}

}  // namespace rodiravo::wg::device
