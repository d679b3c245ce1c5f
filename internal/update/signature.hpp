// Release signatures: a detached Ed25519 signature (base64 of 64 bytes,
// published beside the archive as "<archive path>.sig") over
//   "rodiravo-release-v1\n" <full version> "\n" <platform> "\n" <hex SHA-256 of the archive> "\n".
// The trusted public key is the setting NORVALE_RELEASE_KEY, else the one
// the build was given; without one no update is accepted. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::update {

using ReleaseKey = std::array<uint8_t, 32>;
using ReleaseSignature = std::array<uint8_t, 64>;

// Largest signature file read from the channel.
inline constexpr size_t kMaxSignatureFileBytes = 4096;

// Sentinel of every refusal for want of a key.
extern const base::Error& ErrNoReleaseKey;

// The key text of the setting, else of the build (may be empty).
std::string releaseKeySetting();
// A key given as base64 or hex of 32 bytes. An empty text is ErrNoReleaseKey.
base::Result<ReleaseKey> parseReleaseKey(std::string_view text);
// The body of a signature file: base64 of 64 bytes, blanks around it allowed.
base::Result<ReleaseSignature> parseSignatureFile(std::string_view body);
std::string releaseSignedMessage(std::string_view version, std::string_view platform, std::string_view sha256Hex);
// Lowercase hex SHA-256 of a file, read in pieces.
base::Result<std::string> sha256File(const std::string& path);
// Nil when sig is key's signature over message.
base::Error verifyReleaseSignature(const ReleaseKey& key, const ReleaseSignature& sig, std::string_view message);

}  // namespace rodiravo::update
