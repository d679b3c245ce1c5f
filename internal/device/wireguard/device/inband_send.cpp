// Senders of the sealed control types 7, 8 and 9. Each message is one
// outbound element with its type word set, staged like data: with a usable
// keypair it goes to encryption at once, otherwise it waits for the
// handshake that staging starts.
#include <cstring>

#include "internal/device/wireguard/device/device.hpp"

namespace rodiravo::wg::device {

namespace {

// One element holding bytes at the plaintext offset, alone in a container.
OutboundContainerPtr controlContainer(Device& d, uint32_t msgType, std::span<const uint8_t> bytes) {
  // Copies the bytes, so the caller's payload need not outlive the send. Nothing here compares the
  // size with the buffer, so callers must bound it first.
  auto e = d.NewOutboundElement();
  e->msgType = msgType;
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(e->buffer->data() + e->packetOffset, bytes.data(), bytes.size());
  e->packetLen = bytes.size();
  auto c = d.GetOutboundElementsContainer();
  c->elems.push_back(std::move(e));
  return c;
}

}  // namespace

// Reports failure only through the log, or not at all when the staged queue refuses the container.
void Peer::SendTUNControl(std::span<const uint8_t> payload) {
  if (!isRunning.load()) {
    device->log().Verbosef("%v - SendTUNControl: Peer not running", String());
    return;
  }
  auto env = frameTUNControlPayload(payload);
  if (!env) {
    device->log().Errorf("%v - TUN Control payload too large: %d (Max ~1200)", String(), payload.size());
    return;
  }
  auto c = controlContainer(*device, MessageTUNControlType, *env);
  if (!queue.staged.TryPush(c)) {
    // After a refused push the container is still held here, so it has to be handed back to the
    // device.
    device->PutOutboundElementsContainer(std::move(c));
    return;
  }
  device->log().Verbosef("%v - Sending TUN control packet", String());
  // Staging alone sends nothing; this call follows each successful push to get the queue moving.
  SendStagedPackets();
}

// Follows the same path as SendTUNControl, but a peer that is not running is passed over without a
// log line.
void Peer::SendP2PControl(std::span<const uint8_t> payload) {
  if (!isRunning.load()) return;
  auto env = frameP2PControlPayload(payload);
  if (!env) {
    device->log().Errorf("%v - P2P control payload rejected: %v", String(), env.error());
    return;
  }
  auto c = controlContainer(*device, MessageP2PControlType, *env);
  if (!queue.staged.TryPush(c)) {
    device->PutOutboundElementsContainer(std::move(c));
    return;
  }
  SendStagedPackets();
}

// Splits the payload into datagrams of at most maxDatagram bytes and stages each in its own
// container. An error partway through does not recall fragments already staged.
base::Error Peer::SendNUSPFragmented(std::span<const uint8_t> payload, int64_t maxDatagram) {
  if (!isRunning.load()) {
    device->log().Verbosef("%v - SendNUSP: Peer not running", String());
    return base::Error::New("peer not running");
  }
  // fetch_add returns the old value, so adding 1 gives the value this call stored. Concurrent
  // calls, even through different peers of the device, thus get different ids.
  const uint64_t id = device->nuspFragments.nextID.fetch_add(1) + 1;
  // With 5000 bytes and a limit of 1200, each fragment has room for 1177 after its 23-byte header:
  // four full ones and a last one of 292.
  auto frags = nusp::FragmentUSPControlPayload(payload, id, maxDatagram);
  if (!frags) {
    device->log().Errorf("%v - Failed to fragment NUSP payload: %v", String(), frags.error());
    return frags.error();
  }
  for (const auto& f : *frags) {
    // maxDatagram comes from the caller, so the fixed limit is checked separately before the copy
    // into the element's buffer.
    if (f.size() > MaxNUSPDatagramSize) {
      device->log().Errorf("%v - NUSP payload too large: %d (Max %d)", String(), f.size(), MaxNUSPDatagramSize);
      return base::Errorf("nusp payload too large: %d", f.size());
    }
    auto c = controlContainer(*device, MessageNUSPType, f);
    if (!queue.staged.Push(c)) {
      device->PutOutboundElementsContainer(std::move(c));
      return base::Error::New("peer not running");
    }
    SendStagedPackets();
  }
  device->log().Verbosef("%v - Sending %d NUSP packet(s)", String(), frags->size());
  return {};
}

// Sends the bytes as one message with no fragment header added; a caller that cuts its own message
// must encode the fragments beforehand.
base::Error Peer::SendNUSPDatagram(std::span<const uint8_t> datagram) {
  if (!isRunning.load()) {
    device->log().Verbosef("%v - SendNUSPDatagram: Peer not running", String());
    return base::Error::New("peer not running");
  }
  if (datagram.size() > MaxNUSPDatagramSize) {
    device->log().Errorf("%v - NUSP datagram too large: %d (Max %d)", String(), datagram.size(), MaxNUSPDatagramSize);
    return base::Errorf("nusp datagram too large: %d", datagram.size());
  }
  auto c = controlContainer(*device, MessageNUSPType, datagram);
  if (!queue.staged.Push(c)) {
    device->PutOutboundElementsContainer(std::move(c));
    return base::Error::New("peer not running");
  }
  SendStagedPackets();
  return {};
}

}  // namespace rodiravo::wg::device
