// Native bus frames from a hostile socket: the message decoder, and the
// blobmsg table decoder on the same bytes; a decoded table must survive
// being encoded and decoded again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "internal/nusp/platforms/ubus/wire.hpp"

using namespace rodiravo::nusp::platforms::ubus;

namespace {

void checkTable(std::span<const uint8_t> payload) {
  auto t = DecodeTable(payload);
  if (!t) return;
  auto enc = EncodeTable(*t);
  if (!enc) abort();
  auto back = DecodeTable(*enc);
  if (!back || *back != *t) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto len = MessageLength(in)) {
    if (*len < kMsgHeaderBytes + kBlobHeaderBytes || *len > kMaxMessageBytes) abort();
  }
  if (auto m = DecodeMessage(in)) {
    for (const auto& a : m->attrs) {
      if (a.id == kAttrData) checkTable(a.payload);
    }
  }
  checkTable(in);
  return 0;
}
