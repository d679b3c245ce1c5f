// The generic-netlink attribute decoder and the nl80211 reply decoders
// on arbitrary bytes, taken both as an attribute area and as a receive
// buffer of whole messages.
#include <cstddef>
#include <cstdint>

#include "internal/nusp/platforms/wifi/genl.hpp"
#include "internal/nusp/platforms/wifi/wifi_nl80211.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp::platforms;
  const genl::bytes in(data, size);
  if (auto a = genl::attrs::parse(in)) {
    for (const auto& x : a->all()) (void)genl::attrs::parse(x.data);
  }
  (void)decodeNL80211Station(in, "fuzz");
  (void)decodeNL80211Interface(in);
  (void)decodeNL80211Survey(in);
  (void)decodeNL80211BSS(in);
  nl80211WiphyParts parts;
  if (parts.add(in, std::nullopt)) {
    const Wiphy w = parts.record();
    (void)hwModesOfWiphy(w);
    (void)htModesOfWiphy(w);
  }
  genl::replyBatch b;
  (void)genl::splitReplies(in, 0, true, b);
  for (const auto& m : b.messages) (void)decodeNL80211Station(m, "fuzz");
  return 0;
}
