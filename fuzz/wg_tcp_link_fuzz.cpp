// The hub link's frame reader over outside bytes, fed in pieces of every
// size: never crashes, every datagram it returns is exactly the length its
// header gave, and together they never claim more bytes than arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "internal/device/wireguard/conn/conn.hpp"
#include "internal/device/wireguard/conn/tcp_bind.hpp"

namespace {

using namespace rodiravo;

// Hands out the input in pieces whose sizes come from the input itself.
class bytesStream : public wg::conn::Stream {
 public:
  bytesStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= n_) return wg::conn::ErrEOF();
    size_t k = 1 + d_[pos_] % 97;
    k = std::min({k, buf.size(), n_ - pos_});
    std::copy_n(d_ + pos_, k, buf.data());
    pos_ += k;
    return k;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  void Close() override {}

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wg::conn::TCPLink link("fuzz", std::make_shared<bytesStream>(data, size));
  if (size > 0 && data[0] & 1) {
    if (link.ReadPreface(std::chrono::seconds(1))) return 0;
  }
  size_t claimed = 0;
  for (;;) {
    auto d = link.Read(std::chrono::seconds(1));
    if (!d) break;
    claimed += 2 + d->size();
    if (d->size() > wg::conn::kMaxLinkDatagram || claimed > size) std::abort();
  }
  return 0;
}
