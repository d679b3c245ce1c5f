// The outbound data path: the TUN reader sorts packets by peer, a peer's
// staged queue holds them until a session exists, counters are taken in
// staging order, the per-processor workers seal in parallel and the peer's
// sender puts the sealed messages on the wire in counter order. Also the
// handshake and keepalive senders and the sending side of key freshness.
#include <cstring>

#include "internal/device/wireguard/device/device.hpp"

namespace rodiravo::wg::device {

namespace {

bool isNoEndpoint(const base::Error& err) { return err.Text() == "no known endpoint for peer"; }

// Every TUN of this tree reports a read after close with this text (the
// Linux TUN's sentinel, the Wintun TUN and the test TUN).
bool isTUNClosed(const base::Error& err) { return err.Text().ends_with("file already closed"); }

// The destination address of an IPv4 or IPv6 packet (its version checked).
std::span<const uint8_t> destinationOf(const uint8_t* pkt) {
  return (pkt[0] >> 4) == 4 ? std::span<const uint8_t>(pkt + 16, 4) : std::span<const uint8_t>(pkt + 24, 16);
}

bool tooOld(const Keypair& kp, base::Clock::WallTime now, std::chrono::nanoseconds age) {
  return now - kp.created >= age;
}

}  // namespace

// ---- TUN reader ------------------------------------------------------------

void Device::routineReadFromTUN() {
  log_.Verbosef("Routine: TUN reader - started");
  const size_t batch = static_cast<size_t>(BatchSize());
  std::vector<std::unique_ptr<QueueOutboundElement>> elems(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch);
  std::vector<tun::PendingChecksum> pending(batch);
  // Peers of this batch and their containers: a batch is small, so a flat
  // list searched in order beats a map and never allocates once warm.
  std::vector<std::pair<PeerPtr, OutboundContainerPtr>> byPeer;
  byPeer.reserve(batch);
  // Elements for a few packets at first, doubled whenever a read fills them
  // all: an idle TUN holds 8 instead of a whole batch, and under load the
  // full batch is reached within a few reads (the TUN keeps the segments
  // that did not fit for the next read).
  size_t window = std::min<size_t>(batch, 8);
  // Every empty slot below `to` gets a new element, all taken in one go.
  std::vector<std::unique_ptr<QueueOutboundElement>> spare;
  spare.reserve(batch);
  const auto refill = [&](size_t to) {
    size_t empty = 0;
    for (size_t i = 0; i < to; ++i) empty += elems[i] ? 0 : 1;
    if (empty == 0) return;
    NewOutboundElements(empty, spare);
    for (size_t i = 0; i < to; ++i) {
      if (elems[i]) continue;
      elems[i] = std::move(spare.back());
      spare.pop_back();
      bufs[i] = std::span<uint8_t>(elems[i]->buffer->data(), elems[i]->buffer->size());
    }
  };
  refill(window);

  // The peer of each packet of a read, as an index into byPeer: the whole
  // read is looked up under one hold of the table's lock, and each peer's
  // reference is taken once a read, not once a packet (the lock and the
  // count are shared with the receive side, and cost more than a lookup).
  constexpr size_t kNone = SIZE_MAX, kLookUp = SIZE_MAX - 1;
  std::vector<size_t> dst(batch);
  base::Error readErr;
  for (;;) {
    auto n = tun.device->ReadDeferred(std::span(bufs).first(window), std::span(sizes).first(window),
                                      std::span(pending).first(window), static_cast<int>(MessageTransportHeaderSize));
    const int count = n ? *n : 0;
    const auto p2p = count > 0 ? P2P() : nullptr;
    bool any = false;
    for (int i = 0; i < count; ++i) {
      dst[i] = kNone;
      const size_t size = sizes[i] < 0 ? 0 : static_cast<size_t>(sizes[i]);
      if (size < 1) continue;
      const uint8_t* pkt = elems[i]->buffer->data() + MessageTransportHeaderSize;
      switch (pkt[0] >> 4) {
        case 4:
          if (size < 20) continue;
          break;
        case 6:
          if (size < 40) continue;
          break;
        default:
          log_.Verbosef("Received packet with unknown IP version");
          continue;
      }
      dst[i] = kLookUp;
      any = true;
      if (p2p) p2p->ObserveDestination(destinationOf(pkt));
    }
    if (any) {
      allowedips.WithReadLock([&] {
        Peer* last = nullptr;
        size_t lastAt = kNone;
        for (int i = 0; i < count; ++i) {
          if (dst[i] == kNone) continue;
          Peer* p = allowedips.lookupLocked(destinationOf(elems[i]->buffer->data() + MessageTransportHeaderSize));
          if (!p) {
            dst[i] = kNone;
            continue;
          }
          if (p != last) {
            last = p;
            lastAt = kNone;
            for (size_t k = 0; k < byPeer.size() && lastAt == kNone; ++k) {
              if (byPeer[k].first.get() == p) lastAt = k;
            }
            if (lastAt == kNone) {
              // Under the lock: a peer in the table is still owned.
              byPeer.emplace_back(p->shared_from_this(), nullptr);
              lastAt = byPeer.size() - 1;
            }
          }
          dst[i] = lastAt;
        }
      });
    }
    for (int i = 0; i < count; ++i) {
      if (dst[i] == kNone) continue;
      auto& elem = elems[i];
      elem->packetOffset = MessageTransportHeaderSize;
      elem->packetLen = static_cast<size_t>(sizes[i]);
      elem->csum = pending[i];
      auto& c = byPeer[dst[i]].second;
      if (!c) c = GetOutboundElementsContainer();
      c->elems.push_back(std::move(elem));
    }
    refill(static_cast<size_t>(count));
    for (auto& [peer, c] : byPeer) {
      if (peer->isRunning.load()) {
        peer->StagePackets(std::move(c));
        peer->SendStagedPackets();
      } else {
        PutOutboundElementsContainer(std::move(c));
      }
    }
    byPeer.clear();
    if (!n) {
      readErr = n.error();
      break;
    }
    if (static_cast<size_t>(count) == window && window < batch) {
      window = std::min(batch, window * 2);
      refill(window);
    }
  }

  if (!IsClosed()) {
    // A TUN closed under us is a normal end, not a failure to report.
    if (!isTUNClosed(readErr)) {
      log_.Errorf("Failed to read packet from TUN device: %v", readErr);
    }
    startTask([this] { Close(); });
  }
  for (auto& e : elems) PutOutboundElement(std::move(e));
  log_.Verbosef("Routine: TUN reader - stopped");
  state.stopping.Done();
  queue.encryption.wg.Done();
}

// ---- Staging and counters --------------------------------------------------

void Peer::StagePackets(OutboundContainerPtr c) {
  for (;;) {
    // The oldest go first when either the containers or the packets would
    // overflow; a lone container is always taken.
    const size_t held = queue.staged.Weight();
    if ((held == 0 || held + c->elems.size() <= QueueStagedPackets) && queue.staged.TryPush(c)) return;
    if (auto old = queue.staged.TryPop()) device->PutOutboundElementsContainer(std::move(*old));
  }
}

void Peer::FlushStagedPackets() {
  while (auto c = queue.staged.TryPop()) {
    if (*c) device->PutOutboundElementsContainer(std::move(*c));
  }
}

void Peer::SendStagedPackets() {
  // Counters are taken and the messages handed on under sendOrder_, the
  // lock that keeps their sending in order: whoever takes a counter puts
  // its message on the wire, or in the sender's queue, before anyone takes
  // the next. Stop takes the lock too, so nothing is sent for a peer once
  // its Stop has returned.
  std::unique_lock order(sendOrder_);
  for (;;) {
    // A stopped peer keeps nothing: its stop flushed the queue already, and
    // a task that saw it running a moment before may have staged since.
    // Staged elements come to hold the peer, which would then never be freed.
    if (!isRunning.load()) {
      FlushStagedPackets();
      return;
    }
    if (queue.staged.Size() == 0 || !device->IsUp()) return;

    KeypairPtr kp = keypairs.Current();
    if (!kp || kp->sendNonce.load() >= RejectAfterMessages ||
        tooOld(*kp, device->clock().Now(), RejectAfterTime)) {
      // The handshake may wait for a stalled link: not under sendOrder_,
      // and one task at a time (a second one would send none within 2 s).
      order.unlock();
      std::unique_lock one(initiating_, std::try_to_lock);
      if (one && isRunning.load()) (void)SendHandshakeInitiation(false);
      return;
    }

    bool again = false;  // elements past the counter limit were staged again
    while (!again) {
      auto popped = queue.staged.TryPop();
      if (!popped) return;
      OutboundContainerPtr c = std::move(*popped);
      if (!c) continue;
      OutboundContainerPtr side;
      Keypair* const key = c->Hold(kp);
      size_t kept = 0;
      for (size_t i = 0; i < c->elems.size(); ++i) {
        auto& e = c->elems[i];
        e->nonce = kp->sendNonce.fetch_add(1);
        if (e->nonce >= RejectAfterMessages) {
          kp->sendNonce.store(RejectAfterMessages);
          if (!side) side = device->GetOutboundElementsContainer();
          side->elems.push_back(std::move(e));
        } else {
          e->keypair = key;
          if (kept != i) c->elems[kept] = std::move(e);
          ++kept;
        }
      }
      c->elems.resize(kept);
      if (side) {
        StagePackets(side);
        again = true;
      }
      if (c->elems.empty()) {
        device->PutOutboundElementsContainer(std::move(c));
        continue;
      }
      if (c->elems.size() <= InlineCryptoElements) {
        for (auto& e : c->elems) device->encryptElement(*e);
        c->done.Set();
        // Nothing of this peer is still on its way to the wire: these go
        // out from here, without waking the sender and waiting for it,
        // unless the send may stall (a stream link) and hold up the caller.
        if (sendQueued_.load(std::memory_order_acquire) == 0 && !sendMayStall()) {
          sendContainer(std::move(c));
        } else {
          sendQueued_.fetch_add(1, std::memory_order_relaxed);
          queue.outbound.Push(c);
        }
        continue;
      }
      sendQueued_.fetch_add(1, std::memory_order_relaxed);
      queue.outbound.Push(c);
      // The workers' queue may be full: wait for it without the lock.
      order.unlock();
      if (!device->queue.encryption.c.Push(c)) {
        // The device is closing: nothing will seal these; let the sender
        // skip them instead of waiting.
        for (auto& e : c->elems) e->packetLen = 0;
        c->done.Set();
      }
      order.lock();
      if (!isRunning.load()) break;
    }
  }
}

// ---- Sender ----------------------------------------------------------------

void Peer::routineSequentialSender(int) {
  device->log().Verbosef("%v - Routine: sequential sender - started", String());
  for (;;) {
    auto popped = queue.outbound.Pop();
    if (!popped || !*popped) break;
    OutboundContainerPtr c = std::move(*popped);
    c->done.Wait();
    sendContainer(std::move(c));
    sendQueued_.fetch_sub(1, std::memory_order_release);
  }
  device->log().Verbosef("%v - Routine: sequential sender - stopped", String());
  stopping.Done();
}

bool Peer::sendMayStall() {
  conn::EndpointPtr ep;
  {
    std::lock_guard l(endpoint.mu);
    ep = endpoint.val;
  }
  if (!ep) return false;
  std::shared_lock n(device->net.mu);
  return device->net.bind && device->net.bind->SendMayStall(ep);
}

// Puts one sealed container on the wire and returns it to the pool. Runs on
// the sender, or on the task that sealed it while nothing else of this peer
// waits to be sent (sendOrder_ held): the counter order is kept either way.
void Peer::sendContainer(OutboundContainerPtr c) {
  if (!isRunning.load()) {
    device->PutOutboundElementsContainer(std::move(c));
    return;
  }
  thread_local std::vector<std::span<const uint8_t>> bufs;
  bufs.clear();
  bool dataSent = false;
  for (auto& e : c->elems) {
    if (e->packetLen == 0) continue;  // not sealed (too large, or closing)
    bufs.emplace_back(e->buffer->data() + e->packetOffset, e->packetLen);
    if (e->packetLen != MessageKeepaliveSize) dataSent = true;
  }
  if (bufs.empty()) {
    device->PutOutboundElementsContainer(std::move(c));
    return;
  }
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  base::Error err = SendBuffers(bufs);
  if (dataSent) timersDataSent();
  bufs.clear();
  device->PutOutboundElementsContainer(std::move(c));
  if (const auto* gso = base::As<conn::ErrUDPGSODisabled>(err)) {
    device->log().Verbosef("%s", err.Text());
    err = gso->RetryErr;
  }
  if (err) {
    if (isNoEndpoint(err)) {
      device->log().Verbosef("%v - Failed to send data packets: %v", String(), err);
    } else {
      device->log().Errorf("%v - Failed to send data packets: %v", String(), err);
    }
    return;
  }
  keepKeyFreshSending();
}

// ---- Keepalive and key freshness -------------------------------------------

void Peer::stageKeepalive() {
  if (queue.staged.Size() == 0 && isRunning.load()) {
    auto c = device->GetOutboundElementsContainer();
    c->elems.push_back(device->NewOutboundElement());
    if (queue.staged.TryPush(c)) {
      device->log().Verbosef("%v - Sending keepalive packet", String());
    } else {
      device->PutOutboundElementsContainer(std::move(c));
    }
  }
}

void Peer::SendKeepalive() {
  stageKeepalive();
  SendStagedPackets();
}

void Peer::ConfirmSession() {
  {
    // Under sendOrder_, the lock under which staged messages take their
    // counters: another task may have sent on the new session between its
    // derivation and here, and then it is confirmed already.
    std::lock_guard order(sendOrder_);
    KeypairPtr kp = keypairs.Current();
    if (!kp || kp->sendNonce.load() == 0) stageKeepalive();
  }
  SendStagedPackets();
}

void Peer::keepKeyFreshSending() {
  KeypairPtr kp = keypairs.Current();
  if (!kp) return;
  const uint64_t nonce = kp->sendNonce.load();
  if (nonce > RekeyAfterMessages ||
      (kp->isInitiator && device->clock().Now() - kp->created > RekeyAfterTime)) {
    (void)SendHandshakeInitiation(false);
  }
}

bool Peer::lastMinuteHandshakeDue() {
  if (timers.sentLastMinuteHandshake.load()) return false;
  KeypairPtr kp = keypairs.Current();
  return kp && kp->isInitiator && device->clock().Now() - kp->created > ReceiveRekeyAge;
}

void Peer::keepKeyFreshReceiving() {
  if (!lastMinuteHandshakeDue()) return;
  timers.sentLastMinuteHandshake.store(true);
  (void)SendHandshakeInitiation(false);
}

// ---- Handshake messages ----------------------------------------------------

base::Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) timers.handshakeAttempts.store(0);
  {
    std::shared_lock hs(handshake.mutex);
    if (device->clock().Now() - handshake.lastSentHandshake < RekeyTimeout) return {};
  }
  {
    std::unique_lock hs(handshake.mutex);
    const auto now = device->clock().Now();
    if (now - handshake.lastSentHandshake < RekeyTimeout) return {};
    handshake.lastSentHandshake = now;
  }

  device->log().Verbosef("%v - Sending handshake initiation", String());
  auto msg = device->CreateMessageInitiation(shared_from_this());
  if (!msg) {
    device->log().Errorf("%v - Failed to create initiation message: %v", String(), msg.error());
    return msg.error();
  }
  std::array<uint8_t, MessageInitiationSize> packet;
  msg->Marshal(packet);
  cookieGenerator.AddMacs(packet);

  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const uint64_t completed = timers.handshakesCompleted.load();
  const std::span<const uint8_t> one[] = {packet};
  base::Error err = SendBuffers(one);
  if (err) {
    if (isNoEndpoint(err)) {
      device->log().Verbosef("%v - Failed to send handshake initiation: %v", String(), err);
    } else {
      device->log().Errorf("%v - Failed to send handshake initiation: %v", String(), err);
    }
  }
  // The answer may already have completed the handshake while the send
  // returned: arming now would retry a finished handshake. It may also
  // complete while the timer is armed, its cancel coming first: looking
  // again after arming catches that (the count rises before the cancel).
  if (timers.handshakesCompleted.load() == completed) {
    timersHandshakeInitiated();
    if (timers.handshakesCompleted.load() != completed && timersActive()) timers.retransmitHandshake.Del();
  }
  return err;
}

base::Error Peer::SendHandshakeResponse() {
  {
    std::unique_lock hs(handshake.mutex);
    handshake.lastSentHandshake = device->clock().Now();
  }
  device->log().Verbosef("%v - Sending handshake response", String());
  auto msg = device->CreateMessageResponse(shared_from_this());
  if (!msg) {
    device->log().Errorf("%v - Failed to create response message: %v", String(), msg.error());
    return msg.error();
  }
  std::array<uint8_t, MessageResponseSize> packet;
  msg->Marshal(packet);
  cookieGenerator.AddMacs(packet);

  if (base::Error err = BeginSymmetricSession()) {
    device->log().Errorf("%v - Failed to derive keypair: %v", String(), err);
    return err;
  }
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[] = {packet};
  base::Error err = SendBuffers(one);
  if (err) device->log().Errorf("%v - Failed to send handshake response: %v", String(), err);
  return err;
}

base::Error Device::SendHandshakeCookie(const QueueHandshakeElement& e) {
  log_.Verbosef("Sending cookie response for denied handshake message for %v", e.endpoint->DstToString());
  const uint8_t* b = e.buffer->data();
  const uint32_t sender = static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 |
                          static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 24;
  const std::vector<uint8_t> src = e.endpoint->DstToBytes();
  auto reply = cookieChecker.CreateReply(std::span<const uint8_t>(b, e.packetLen), sender, src);
  if (!reply) {
    log_.Errorf("Failed to create cookie reply: %v", reply.error());
    return reply.error();
  }
  std::array<uint8_t, MessageCookieReply::kSize> packet;
  reply->Marshal(packet);
  const std::span<const uint8_t> one[] = {packet};
  std::shared_lock l(net.mu);
  if (net.bind) (void)net.bind->Send(one, e.endpoint);
  return {};
}

}  // namespace rodiravo::wg::device
