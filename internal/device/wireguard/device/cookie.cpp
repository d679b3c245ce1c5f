/*
 * Computes and checks the two MACs at the end of handshake messages and exchanges the cookie that
 * keys the second one. Both sides derive the same keys from one public key in Init, which has to
 * run first. A message goes through AddMacs, then CheckMAC1; CreateReply may answer it with a
 * sealed cookie, which ConsumeReply opens, and later AddMacs calls then write a MAC2 that
 * CheckMAC2 accepts. Each class guards its keys and times with its own lock.
 */
#include "internal/device/wireguard/device/cookie.hpp"

#include <cstring>
#include <mutex>

#include "internal/device/wireguard/crypto/crypto.hpp"

namespace rodiravo::wg::device {

namespace {

using crypto::ByteView;

// Takes exactly 8 characters, the length of both labels, so the terminating zero stays out of the
// hash.
ByteView label(const char* s) { return {reinterpret_cast<const uint8_t*>(s), 8}; }

void le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t rdle32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Offsets of MAC1 and MAC2 in a message of size n (148 or 92).
struct MacOffsets {
  size_t mac1, mac2;
  bool ok;
};
// For n = 148 the MACs start at 116 and 132, for n = 92 at 60 and 76. The size check keeps the
// unsigned subtraction from wrapping.
MacOffsets offsets(size_t n) {
  if (n < 2 * kMACSize) return {0, 0, false};
  return {n - 2 * kMACSize, n - kMACSize, true};
}

}  // namespace

void MessageCookieReply::Marshal(std::span<uint8_t, kSize> out) const {
  le32(out.data(), Type);
  le32(out.data() + 4, Receiver);
  std::memcpy(out.data() + 8, Nonce.data(), Nonce.size());
  std::memcpy(out.data() + 32, Cookie.data(), Cookie.size());
}

bool MessageCookieReply::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() != kSize) return false;
  Type = rdle32(in.data());
  Receiver = rdle32(in.data() + 4);
  std::memcpy(Nonce.data(), in.data() + 8, Nonce.size());
  std::memcpy(Cookie.data(), in.data() + 32, Cookie.size());
  return true;
}

void CookieChecker::Init(const NoisePublicKey& pk) {
  std::unique_lock l(mu_);
  crypto::Blake2s256(mac1_.key, {label(kWGLabelMAC1), pk.b});
  crypto::Blake2s256(mac2_.encryptionKey, {label(kWGLabelCookie), pk.b});
  // Back to the default time, which counts as expired on a present-day clock: MAC2 fails until
  // CreateReply makes a secret.
  mac2_.secretSet = {};
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  auto off = offsets(msg.size());
  if (!off.ok) return false;
  std::shared_lock l(mu_);
  std::array<uint8_t, kMACSize> mac{};
  crypto::Blake2sMac128(mac, mac1_.key, {msg.first(off.mac1)});
  return crypto::ConstantTimeEqual(mac, msg.subspan(off.mac1, kMACSize));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  auto off = offsets(msg.size());
  if (!off.ok) return false;
  std::shared_lock l(mu_);
  // A secret aged exactly 120 s still counts. The cookie is recomputed from secret and src, so
  // nothing is stored per sender.
  if (clock_->Now() - mac2_.secretSet > kCookieRefreshTime) return false;
  std::array<uint8_t, kCookieSize> cookie{};
  crypto::Blake2sMac128(cookie, mac2_.secret, {src});
  std::array<uint8_t, kMACSize> mac{};
  crypto::Blake2sMac128(mac, cookie, {msg.first(off.mac2)});
  return crypto::ConstantTimeEqual(mac, msg.subspan(off.mac2, kMACSize));
}

base::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                                            std::span<const uint8_t> src) {
  auto off = offsets(msg.size());
  if (!off.ok) return base::Error::New("message too short for a cookie reply");
  std::shared_lock rl(mu_);
  if (clock_->Now() - mac2_.secretSet > kCookieRefreshTime) {
    // A shared lock cannot be upgraded, so it is released before the exclusive one is taken;
    // holding on to it would deadlock.
    rl.unlock();
    {
      std::unique_lock wl(mu_);
      // Another caller may have renewed it meanwhile.
      if (clock_->Now() - mac2_.secretSet > kCookieRefreshTime) {
        std::array<uint8_t, 32> fresh{};
        // On failure secret and secretSet are untouched, so the next call tries to renew again.
        if (auto err = crypto::RandomBytes(fresh)) return err;
        mac2_.secret = fresh;
        crypto::Wipe(fresh.data(), fresh.size());
        mac2_.secretSet = clock_->Now();
      }
    }
    rl.lock();
  }
  std::array<uint8_t, kCookieSize> cookie{};
  crypto::Blake2sMac128(cookie, mac2_.secret, {src});
  MessageCookieReply reply;
  reply.Type = 3;
  reply.Receiver = recv;
  if (auto err = crypto::RandomBytes(reply.Nonce)) return err;
  // The message's MAC1 goes in as additional data, so only a generator whose last MAC1 is the same
  // can open the reply.
  crypto::XChaChaPolySeal(reply.Cookie.data(), mac2_.encryptionKey, reply.Nonce, cookie,
                          msg.subspan(off.mac1, kMACSize));
  crypto::Wipe(cookie.data(), cookie.size());
  return reply;
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  std::unique_lock l(mu_);
  crypto::Blake2s256(mac1_.key, {label(kWGLabelMAC1), pk.b});
  crypto::Blake2s256(mac2_.encryptionKey, {label(kWGLabelCookie), pk.b});
  mac2_.cookieSet = {};
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& msg) {
  std::unique_lock l(mu_);
  if (!mac2_.hasLastMAC1) return false;
  std::array<uint8_t, kCookieSize> cookie{};
  // Opens into a local array, so a reply that fails authentication leaves the current cookie and
  // its time as they were.
  if (!crypto::XChaChaPolyOpen(cookie.data(), mac2_.encryptionKey, msg.Nonce, msg.Cookie, mac2_.lastMAC1)) {
    return false;
  }
  mac2_.cookieSet = clock_->Now();
  mac2_.cookie = cookie;
  crypto::Wipe(cookie.data(), cookie.size());
  return true;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  auto off = offsets(msg.size());
  if (!off.ok) return;
  std::unique_lock l(mu_);
  std::span<uint8_t, kMACSize> mac1(msg.data() + off.mac1, kMACSize);
  crypto::Blake2sMac128(mac1, mac1_.key, {msg.first(off.mac1)});
  // Kept even when no MAC2 follows, because ConsumeReply needs it to open a reply to this message.
  std::memcpy(mac2_.lastMAC1.data(), mac1.data(), kMACSize);
  mac2_.hasLastMAC1 = true;
  // Without a fresh cookie the MAC2 bytes stay as the caller left them. MAC1 has to be in place by
  // now, since MAC2 covers it.
  if (clock_->Now() - mac2_.cookieSet > kCookieRefreshTime) return;
  std::span<uint8_t, kMACSize> mac2(msg.data() + off.mac2, kMACSize);
  crypto::Blake2sMac128(mac2, mac2_.cookie, {msg.first(off.mac2)});
}

}  // namespace rodiravo::wg::device
