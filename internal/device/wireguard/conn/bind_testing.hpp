// One-packet receive and send over a Bind's functions, for the bind tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/device/wireguard/conn/conn.hpp"

namespace rodiravo::wg::conn::testing {

// One datagram as a receive call gave it; when n holds an error, the other fields carry nothing
// received.
struct Received {
  base::Result<int> n = 0;
  std::vector<uint8_t> data;
  EndpointPtr ep;
};

inline Received receiveOne(const ReceiveFunc& f, size_t room = 2048) {
  std::vector<uint8_t> buf(room);
  std::span<uint8_t> views[1] = {buf};
  // The -1 makes a receive function that reports success without writing a size fail loudly: as
  // size_t it is too large for resize, which throws.
  int sizes[1] = {-1};
  EndpointPtr eps[1];
  Received r;
  r.n = f.fn(views, sizes, eps);
  if (r.n) buf.resize(static_cast<size_t>(sizes[0]));
  r.data = std::move(buf);
  r.ep = eps[0];
  return r;
}

inline base::Error sendOne(Bind& b, const EndpointPtr& ep, const std::vector<uint8_t>& d) {
  std::span<const uint8_t> one[1] = {d};
  return b.Send(one, ep);
}

// Receives until `want` datagrams came, `room` buffers per call.
inline std::vector<Received> receiveN(const ReceiveFunc& f, size_t want, size_t room) {
  std::vector<Received> got;
  std::vector<std::vector<uint8_t>> store(room, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> views(store.begin(), store.end());
  std::vector<int> sizes(room);
  std::vector<EndpointPtr> eps(room);
  // One call may return several datagrams, so the result can exceed `want`: with want 3, two calls
  // of 2 give 4.
  while (got.size() < want) {
    auto n = f.fn(views, sizes, eps);
    if (!n) {
      // A failed call ends the loop and becomes the last entry, so callers must check its n.
      got.push_back({n, {}, nullptr});
      break;
    }
    for (int i = 0; i < *n; ++i) {
      // Copied out because the next call overwrites the same buffers.
      got.push_back({1, std::vector<uint8_t>(store[i].begin(), store[i].begin() + sizes[i]), eps[i]});
    }
  }
  return got;
}

}  // namespace rodiravo::wg::conn::testing
