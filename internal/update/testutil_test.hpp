// Test fixtures: archives built with libarchive, signing keys, a clock that
// moves by itself when slept on, scratch folders.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/update/signature.hpp"

namespace rodiravo::update::testutil {

struct Entry {
  Entry(std::string n, std::string d, unsigned t = AE_IFREG, std::string l = "", int64_t z = 0)
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), zeros(z) {}
  std::string name;
  std::string data;
  unsigned type;     // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR ...
  std::string link;  // symlink target
  int64_t zeros;     // a regular file of this many zero bytes instead of data
};

// A .tar.gz (zip=false) or .zip archive of the entries, in order.
inline std::string MakeArchive(const std::vector<Entry>& entries, bool zip = false) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  std::string out;
  struct Sink {
    std::string* out;
  } sink{&out};
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &sink, nullptr,
      [](struct archive*, void* c, const void* b, size_t n) -> la_ssize_t {
        static_cast<Sink*>(c)->out->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  (void)used;
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    int64_t size = e.type == AE_IFREG ? (e.zeros ? e.zeros : static_cast<int64_t>(e.data.size())) : 0;
    archive_entry_set_size(en, size);
    archive_write_header(a, en);
    if (e.type == AE_IFREG) {
      if (e.zeros) {
        std::vector<char> z(1 << 20, 0);
        for (int64_t left = e.zeros; left > 0;) {
          size_t n = static_cast<size_t>(std::min<int64_t>(left, z.size()));
          archive_write_data(a, z.data(), n);
          left -= n;
        }
      } else {
        archive_write_data(a, e.data.data(), e.data.size());
      }
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A shell script that prints its version like the program does.
inline std::string VersionScript(const std::string& printed) {
  return "#!/bin/sh\necho '" + printed + "'\n";
}

struct KeyPair {
  ReleaseKey pub{};
  std::array<uint8_t, 64> sec{};
  KeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pub.data(), sec.data());
  }
  std::string PublicBase64() const { return base::Base64Encode(base::ByteView(pub.data(), pub.size())); }
  std::string Sign(const std::string& message) const {
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sec.data());
    return base::Base64Encode(base::ByteView(sig, 64));
  }
  std::string SignArchive(const std::string& archive, const std::string& version, const std::string& platform) const {
    uint8_t d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    return Sign(releaseSignedMessage(version, platform, base::HexEncode(base::ByteView(d, 32)))) + "\n";
  }
};

// Moves forward by the slept time at once; records each sleep. OnSleep may
// end the sleeper's context to show a cancel during a wait.
class AutoClock : public base::Clock {
 public:
  WallTime Now() override {
    std::lock_guard l(mu_);
    return wall_;
  }
  SteadyTime SteadyNow() override {
    std::lock_guard l(mu_);
    return steady_;
  }
  base::Error SleepFor(const base::Context& ctx, std::chrono::nanoseconds d) override {
    if (OnSleep) OnSleep(d);
    if (auto err = ctx.Err()) return err;
    std::lock_guard l(mu_);
    sleeps.push_back(d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    steady_ += d;
    return {};
  }
  std::function<void(std::chrono::nanoseconds)> OnSleep;
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::mutex mu_;
  WallTime wall_ = WallTime(std::chrono::hours(24 * 365 * 50));
  SteadyTime steady_{};
};

// A scratch folder removed at the end.
struct TempDir {
  std::string path = base::MakeTempDir("rodiravo-update-test-").value();
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
};

}  // namespace rodiravo::update::testutil
