// Shared set-up of the WireGuard handshake fuzz targets: one engine with a
// fixed key and one running peer, made once per process.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace wgfuzz {

using namespace rodiravo::wg::device;

struct World {
  testing::MemNet net;
  std::shared_ptr<Device> dev;
  PeerPtr peer;
  NoisePrivateKey peerKey;
  CookieGenerator toDevice;  // MACs as the peer would write them
  uint32_t liveIndex = 0;    // a handshake index in state 1

  World() {
    dev = NewDevice(std::make_shared<testing::MemTUN>(),
                    std::make_shared<testing::MemBind>(&net, *rodiravo::base::netip::ParseAddr("192.0.2.1")),
                    Logger{}, nullptr);
    NoisePrivateKey sk;
    sk.b.fill(0x11);
    sk.clamp();
    (void)dev->SetPrivateKey(sk);
    peerKey.b.fill(0x22);
    peerKey.clamp();
    peer = *dev->NewPeer(peerKey.PublicKey());
    (void)dev->Up();
    toDevice.Init(dev->PublicKey());
    auto init = dev->CreateMessageInitiation(peer);
    if (!init) std::abort();
    liveIndex = init->Sender;
  }
  static World& Get() {
    static World* w = new World;  // lives for the process
    return *w;
  }
};

}  // namespace wgfuzz
