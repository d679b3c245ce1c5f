// Cookie replies and MAC2 from outside: a forged reply never opens and
// changes no cookie; MAC checks of any input never crash. Byte 0 selects
// whether the generator has sent a message (so holds a MAC1 to bind to)
// and whether the checked message carries a valid MAC1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/wg_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::wg::device;
  auto& w = wgfuzz::World::Get();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  CookieGenerator gen;
  gen.Init(w.dev->PublicKey());
  std::vector<uint8_t> sent(MessageInitiationSize, 0x5a);
  if (mode & 1) gen.AddMacs(sent);

  MessageCookieReply reply;
  if (reply.Unmarshal(in)) {
    if (gen.ConsumeReply(reply)) std::abort();
    // Still no cookie: MAC2 stays zero.
    std::vector<uint8_t> next(MessageInitiationSize, 0x5a);
    gen.AddMacs(next);
    for (size_t i = MessageInitiationSize - 16; i < MessageInitiationSize; ++i) {
      if (next[i] != 0x5a) std::abort();
    }
  }

  std::vector<uint8_t> msg(in.begin(), in.end());
  if (mode & 2) {
    msg.resize(MessageInitiationSize);
    w.toDevice.AddMacs(msg);
    if (!w.dev->cookieChecker.CheckMAC1(msg)) std::abort();
  }
  const std::vector<uint8_t> src{192, 0, 2, 9, 0x39, 0x30};
  (void)w.dev->cookieChecker.CheckMAC1(msg);
  (void)w.dev->cookieChecker.CheckMAC2(msg, src);
  if (msg.size() >= 32) {
    auto r = w.dev->cookieChecker.CreateReply(msg, 7, src);
    if (!r) std::abort();
    // Our own reply opens for a generator that sent exactly this message.
    if (mode & 2) {
      CookieGenerator g2;
      g2.Init(w.dev->PublicKey());
      std::vector<uint8_t> copy = msg;
      std::memset(copy.data() + copy.size() - 32, 0, 32);
      g2.AddMacs(copy);
      if (!g2.ConsumeReply(*r)) std::abort();
    }
  }
  return 0;
}
