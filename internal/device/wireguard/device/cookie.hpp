// MAC1/MAC2 and cookie replies of the handshake messages. The checker (one
// per device) verifies MACs and makes cookie replies; the generator (one
// per peer) adds MACs to outgoing messages and takes in cookie replies.
// Both are thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <span>

#include "internal/base/clock.hpp"
#include "internal/base/result.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"

namespace rodiravo::wg::device {

inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kMACSize = 16;
inline constexpr char kWGLabelMAC1[] = "mac1----";
inline constexpr char kWGLabelCookie[] = "cookie--";

struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 24> Nonce{};
  std::array<uint8_t, kCookieSize + 16> Cookie{};

  static constexpr size_t kSize = 64;
  void Marshal(std::span<uint8_t, kSize> out) const;
  // False unless exactly 64 bytes.
  bool Unmarshal(std::span<const uint8_t> in);
};

class CookieChecker {
 public:
  explicit CookieChecker(base::Clock* clock = nullptr) : clock_(clock ? clock : &base::SystemClock()) {}
  void SetClock(base::Clock* clock) { clock_ = clock; }

  void Init(const NoisePublicKey& pk);
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
  base::Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                               std::span<const uint8_t> src);

 private:
  mutable base::SharedMutex mu_;
  base::Clock* clock_;
  struct {
    std::array<uint8_t, 32> key{};
  } mac1_;
  struct {
    std::array<uint8_t, 32> secret{};
    base::Clock::WallTime secretSet{};
    std::array<uint8_t, 32> encryptionKey{};
  } mac2_;
};

class CookieGenerator {
 public:
  explicit CookieGenerator(base::Clock* clock = nullptr) : clock_(clock ? clock : &base::SystemClock()) {}
  void SetClock(base::Clock* clock) { clock_ = clock; }

  void Init(const NoisePublicKey& pk);
  // Fills MAC1, and MAC2 while a cookie is fresh, in place.
  void AddMacs(std::span<uint8_t> msg);
  bool ConsumeReply(const MessageCookieReply& msg);

 private:
  base::SharedMutex mu_;
  base::Clock* clock_;
  struct {
    std::array<uint8_t, 32> key{};
  } mac1_;
  struct {
    std::array<uint8_t, kCookieSize> cookie{};
    base::Clock::WallTime cookieSet{};
    bool hasLastMAC1 = false;
    std::array<uint8_t, kMACSize> lastMAC1{};
    std::array<uint8_t, 32> encryptionKey{};
  } mac2_;
};

}  // namespace rodiravo::wg::device
