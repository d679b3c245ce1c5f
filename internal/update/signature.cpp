/*
 * Decides whether a downloaded archive may be trusted. The key text is taken from the environment
 * or the build and decoded to 32 bytes, and the signature file is decoded to 64. The archive's
 * digest is bound to version and platform in one message, which libsodium checks against both. The
 * functions share no changing state of their own, and each refusal is returned as an error.
 */
#include "internal/base/fds.hpp"
#include "internal/update/signature.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

#ifndef RODIRAVO_RELEASE_KEY
#define RODIRAVO_RELEASE_KEY ""
#endif

namespace rodiravo::update {

const base::Error& ErrNoReleaseKey =
    base::Error::Sentinel("no release signing key configured (NORVALE_RELEASE_KEY); update refused");

std::string releaseKeySetting() {
  // A variable holding only blanks counts as unset and gives way to the build's key.
  if (auto v = base::LookupEnv("NORVALE_RELEASE_KEY"); v && !base::TrimSpace(*v).empty()) {
    return std::string(base::TrimSpace(*v));
  }
  return std::string(base::TrimSpace(RODIRAVO_RELEASE_KEY));
}

base::Result<ReleaseKey> parseReleaseKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return ErrNoReleaseKey;
  // The length tells the two forms apart: 32 bytes are 64 characters in hex but 44 in padded
  // base64. Base64 text of 64 characters would give at least 46 bytes, so no valid key is misread.
  base::Result<base::Bytes> raw = text.size() == 64 ? base::HexDecode(text) : base::Base64Decode(text);
  if (!raw || raw->size() != 32) {
    return base::Error::New("release signing key is not base64 or hex of 32 bytes; update refused");
  }
  ReleaseKey k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

base::Result<ReleaseSignature> parseSignatureFile(std::string_view body) {
  body = base::TrimSpace(body);
  auto raw = base::Base64Decode(body);
  // The exact size matters beyond the format: the copy below writes as many bytes as were decoded
  // into an array of 64.
  if (body.empty() || !raw || raw->size() != 64) {
    return base::Error::New("release signature is not base64 of 64 bytes");
  }
  ReleaseSignature s{};
  std::copy(raw->begin(), raw->end(), s.begin());
  return s;
}

std::string releaseSignedMessage(std::string_view version, std::string_view platform, std::string_view sha256Hex) {
  std::string m = "rodiravo-release-v1\n";
  // Signer and verifier must build the same bytes, so a changed field, order or newline makes
  // existing signatures fail. The digest must be lowercase hex, as sha256File gives it.
  m.append(version).append("\n").append(platform).append("\n").append(sha256Hex).append("\n");
  return m;
}

base::Result<std::string> sha256File(const std::string& path) {
  int fd = base::OpenFileFd(path);
  if (fd < 0) return base::PathError("open", path, errno);
  // OpenSSL's SHA-256 uses the processor's SHA extensions where present.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return base::Error::New("sha256: digest unavailable");
  }
  std::vector<uint8_t> buf(1024 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::PathError("read", path, e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  uint8_t out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return base::HexEncode(base::ByteView(out, len));
}

base::Error verifyReleaseSignature(const ReleaseKey& key, const ReleaseSignature& sig, std::string_view message) {
  // A negative result is the only failure; libsodium returns 1 when it was already initialised, so
  // repeated calls are fine.
  if (sodium_init() < 0) return base::Error::New("release signature: libsodium unavailable");
  if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.data()) != 0) {
    return base::Error::New("release signature does not match this version, platform and archive");
  }
  return {};
}

}  // namespace rodiravo::update
