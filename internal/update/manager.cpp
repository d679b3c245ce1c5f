/*
 * Finds, downloads and checks a release, then hands the archive to install. CheckAndUpdate
 * compares versions and resolves the executable's path; RunUpdateScript then runs download,
 * signature check and install in that order under one time limit. The SHA-256 digest is computed
 * while the archive is written and passed on to the signature check. Release addresses, platform
 * names and archive suffixes are built here and shared by these steps, and Hooks can replace the
 * platform, key, clock, folder, transport and progress output.
 */
#include "internal/base/fds.hpp"
#include "internal/update/manager.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <openssl/evp.h>

#include "internal/base/cancel_guard.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/update/signature.hpp"
#include "internal/update/stream_get.hpp"
#include "internal/update/version.hpp"

#ifndef RODIRAVO_RELEASE_URL
#define RODIRAVO_RELEASE_URL ""
#endif

namespace rodiravo::update {

// Formats a status for error messages: 404 gives "404 Not Found", while a code outside the table,
// such as 418, gives "418 status code 418".
std::string statusLine(int status) {
  static const std::pair<int, const char*> kTexts[] = {
      {200, "OK"},          {204, "No Content"},        {301, "Moved Permanently"},     {302, "Found"},
      {304, "Not Modified"}, {400, "Bad Request"},      {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},    {405, "Method Not Allowed"}, {408, "Request Timeout"},     {410, "Gone"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == status) return base::Sprintf("%d %s", status, text);
  }
  return base::Sprintf("%d status code %d", status, status);
}

// The processor name is fixed when the program is compiled. The result, for example linux-amd64,
// goes into both the download address and the signed message, so a changed spelling would break
// both.
std::string platformName() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#elif defined(__arm__)
  const char* arch = "arm";
#else
  const char* arch = "unknown";
#endif
  return std::string("linux-") + arch;
}

std::string archiveSuffix(std::string_view platform) {
  return base::HasPrefix(platform, "windows-") ? ".zip" : ".tar.gz";
}

// The environment wins over the compiled-in setting, and a value of blanks counts as unset.
// Trailing slashes go because callers append "/latest" or "/<version>": host/r// becomes host/r.
std::string releaseURLSetting() {
  std::string v(base::TrimSpace(base::Getenv("NORVALE_RELEASE_URL")));
  if (v.empty()) v = std::string(base::TrimSpace(RODIRAVO_RELEASE_URL));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string tempDir() {
  std::string t = base::Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// Both install's message to the user and the helper's default use this path, so the two must keep
// agreeing on it.
std::string finishLogPath() { return (std::filesystem::path(tempDir()) / "rodiravo-update.log").string(); }

Manager NewProgramManager(const std::string& version) {
  Manager m;
  m.currentVersion = version;
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(300);
  m.httpClient = std::make_shared<base::HttpClient>(o);
  m.baseURL = releaseURLSetting();
  return m;
}

// A record filled without a client gets the callers' usual one.
static std::shared_ptr<base::HttpClient> clientOr(const std::shared_ptr<base::HttpClient>& c) {
  if (c) return c;
  // Built on first need and then shared by all managers that have no client of their own;
  // initialization of a local static is thread-safe.
  static const auto fallback = [] {
    base::HttpClientOptions o;
    o.timeout = std::chrono::seconds(300);
    return std::make_shared<base::HttpClient>(o);
  }();
  return fallback;
}

std::string Manager::platform() const { return Hooks.Platform.empty() ? platformName() : Hooks.Platform; }
base::Clock& Manager::clock() const { return Hooks.Clock ? *Hooks.Clock : base::SystemClock(); }

// Returns the reply body with outer blanks removed and does not check its form; a malformed
// version is rejected later, when ShouldUpdate parses it.
base::Result<std::string> Manager::FetchLatestVersion(const base::Context& ctx) const {
  if (baseURL.empty()) return base::Error::New("release channel URL not configured (NORVALE_RELEASE_URL)");
  auto r = clientOr(httpClient)->Do(ctx, {"GET", baseURL + "/latest", {}, ""});
  if (!r) return r.error();
  if (r->status != 200) return base::Errorf("failed to fetch latest version: %s", statusLine(r->status));
  return std::string(base::TrimSpace(r->body));
}

// True only for a strictly newer offer, so an equal or older one never causes a reinstall or
// downgrade. A version that can't be parsed, on either side, is an error and not a "no".
base::Result<bool> Manager::ShouldUpdate(const std::string& offered) const {
  auto cur = parseReleaseVersion(currentVersion);
  if (!cur) return base::Errorf("parse current version: %w", cur.error());
  auto off = parseReleaseVersion(offered);
  if (!off) return base::Errorf("parse target version: %w", off.error());
  return compareReleaseVersions(*cur, *off) == -1;
}

// False means nothing was changed. True means the new binary is in place and the restart helper
// was started, not that the service already runs the new version.
base::Result<bool> Manager::CheckAndUpdate(const base::Context& ctx, const std::string& offered) const {
  auto newer = ShouldUpdate(offered);
  if (!newer) return newer.error();
  if (!*newer) {
    base::Logf("No newer release available: current=%s offered=%s", currentVersion, offered);
    return false;
  }
  base::Result<std::string> exe = Hooks.ExecutablePath ? Hooks.ExecutablePath() : base::ExecutablePath();
  if (!exe) return base::Errorf("failed to determine executable path: %w", exe.error());
  std::string path = *exe;
  std::error_code ec;
  // Symbolic links are resolved so that install renames the real file and puts its backup beside
  // it, instead of replacing a link. If resolving fails, the path is used as reported.
  if (auto real = std::filesystem::canonical(base::FsPath(path), ec); !ec) path = base::FsUtf8(real);
  if (auto err = RunUpdateScript(ctx, offered, path)) return err;
  return true;
}

// The path leaves out build metadata while the query keeps the whole version, escaped. For
// v1.2.3+b5 on linux-amd64 the path ends in /v1.2.3/rodiravo-linux-amd64.tar.gz and v carries
// v1.2.3+b5. Without a plus sign, find returns npos and substr keeps the full text.
std::string Manager::releaseURL(const std::string& version, const std::string& platform) const {
  std::string v(base::TrimSpace(version));
  std::string pathVersion = v.substr(0, v.find('+'));
  return base::Sprintf("%s/%s/rodiravo-%s%s?v=%s", baseURL, pathVersion, platform, archiveSuffix(platform),
                       base::QueryEscape(v));
}

// The time limit spans all retries, the signature request and the trial run of the new binary,
// because they share this context.
base::Error Manager::RunUpdateScript(const base::Context& parent, const std::string& version,
                                     const std::string& executable) const {
  auto [ctx, cancel] = base::WithTimeout(parent, kUpdateTimeLimit);
  base::CancelOnExit guard(cancel);
  // Without a trusted key nothing could be checked: refuse before downloading.
  auto key = parseReleaseKey(Hooks.ReleaseKey.empty() ? releaseKeySetting() : Hooks.ReleaseKey);
  if (!key) return key.error();
  if (baseURL.empty()) return base::Error::New("release channel URL not configured (NORVALE_RELEASE_URL)");
  auto made = base::MakeTempDirIn(Hooks.TempDir.empty() ? tempDir() : Hooks.TempDir, "rodiravo-update-");
  if (!made) return base::Errorf("create download dir: %w", made.error());
  std::string dir = *made;
  std::string archive = (std::filesystem::path(dir) / ("pkg" + archiveSuffix(platform()))).string();
  // Used only for failures before install; from that call on, install owns the folder and removes
  // it.
  auto removeDir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  std::string digest;
  if (auto err = downloadRelease(ctx, version, archive, &digest)) {
    removeDir();
    return err;
  }
  // Must come before install, which executes the extracted binary to ask for its version.
  if (auto err = verifyRelease(ctx, version, archive, digest)) {
    removeDir();
    return err;
  }
  return install(ctx, version, executable, dir, archive);
}

// Fetches the signature file and checks it over version, platform and digest. An empty sha256
// makes it hash the archive from disk, so it can also be called without a preceding download.
base::Error Manager::verifyRelease(const base::Context& ctx, const std::string& version, const std::string& archive,
                                   const std::string& sha256) const {
  auto key = parseReleaseKey(Hooks.ReleaseKey.empty() ? releaseKeySetting() : Hooks.ReleaseKey);
  if (!key) return key.error();
  std::string url = releaseURL(version, platform());
  // The suffix belongs to the path, not the query: name.tar.gz?v=v2 becomes name.tar.gz.sig?v=v2.
  // The search finds a question mark because releaseURL writes one.
  url.insert(url.find('?'), ".sig");
  auto r = clientOr(httpClient)->Do(ctx, {"GET", url, {}, ""});
  if (!r) return base::Errorf("verify release archive: %w", r.error());
  if (r->status != 200) {
    return base::Errorf("verify release archive: signature: unexpected status %s", statusLine(r->status));
  }
  if (r->body.size() > kMaxSignatureFileBytes) {
    return base::Errorf("verify release archive: signature file exceeds %d bytes", kMaxSignatureFileBytes);
  }
  auto sig = parseSignatureFile(r->body);
  if (!sig) return base::Errorf("verify release archive: %w", sig.error());
  auto digest = sha256.empty() ? sha256File(archive) : base::Result<std::string>(sha256);
  if (!digest) return base::Errorf("verify release archive: %w", digest.error());
  // The version is trimmed just as in releaseURL, so stray blanks can't make the signed text
  // differ from the release that was requested.
  std::string message = releaseSignedMessage(base::TrimSpace(version), platform(), *digest);
  if (auto err = verifyReleaseSignature(*key, *sig, message)) return base::Errorf("verify release archive: %w", err);
  return {};
}

// Retries after any kind of failure, a bad status or an oversized archive included, and reports
// the last error.
base::Error Manager::downloadRelease(const base::Context& ctx, const std::string& version,
                                     const std::string& destination, std::string* sha256) const {
  std::string url = releaseURL(version, platform());
  base::Error last;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    if (attempt > 1) {
      // The pause grows by one step per failure: none before attempt 1, one step before attempt 2,
      // two before attempt 3. An error from the wait, such as a cancelled context, ends the
      // retries.
      if (auto err = clock().SleepFor(ctx, (attempt - 1) * kDownloadRetryStep)) return err;
    }
    last = downloadOnce(ctx, url, destination, sha256);
    if (!last) return {};
    base::Logf("Update download attempt %d failed: %v", attempt, last);
  }
  return base::Errorf("download %s: %w", url, last);
}

namespace {

// Progress on a terminal: bytes, percent when the size is known, at most
// four updates a second, one final line.
class progressLine {
 public:
  progressLine(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void Start(int64_t total) {
    total_ = total;
    done_ = 0;
    last_ = {};
  }
  void Add(size_t n) {
    done_ += static_cast<int64_t>(n);
    auto now = std::chrono::steady_clock::now();
    // Bytes are counted for every chunk but shown at intervals: after a line at 0 ms, chunks at
    // 100 and 200 ms only add to the count, and one at 260 ms prints again.
    if (now - last_ >= std::chrono::milliseconds(250)) {
      last_ = now;
      show("\r");
    }
  }
  void Finish() {
    // Prints the final count, which the throttle may have held back, and ends the line. Nothing
    // appears if no byte arrived.
    if (done_ > 0) show("\r"), out_("\n");
  }

 private:
  void show(std::string_view lead) {
    std::string s(lead);
    // A total of zero or less means the size is unknown; this also keeps the division from a zero
    // divisor. The percentage is cut to a whole number: 2 of 3 bytes shows 66%.
    if (total_ > 0) {
      base::Appendf(s, "Downloading: %d of %d bytes (%d%%)", done_, total_, done_ * 100 / total_);
    } else {
      base::Appendf(s, "Downloading: %d bytes", done_);
    }
    out_(s);
  }
  std::function<void(std::string_view)> out_;
  int64_t total_ = -1;
  int64_t done_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

// One attempt: the transport calls onHead with the reply's status and size, then onBody with
// pieces of the body, and both share fd, copied and md through their captures. A null sha256 turns
// hashing off. After a failure a partial file may remain, which the caller removes with its
// folder.
base::Error Manager::downloadOnce(const base::Context& ctx, const std::string& url,
                                  const std::string& destination, std::string* sha256) const {
  std::function<void(std::string_view)> progressOut;
  if (ShowProgress) {
    if (Hooks.Progress) {
      progressOut = Hooks.Progress;
    } else if (::isatty(STDERR_FILENO)) {
      progressOut = [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
      };
    }
  }
  std::unique_ptr<progressLine> progress;
  if (progressOut) progress = std::make_unique<progressLine>(progressOut);

  int fd = -1;
  int64_t copied = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(nullptr, &EVP_MD_CTX_free);
  if (sha256) {
    md.reset(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Error::New("sha256: digest unavailable");
  }
  base::Error ours;  // an error of our own callbacks, kept as it is
  auto onHead = [&](const StreamHead& h) -> base::Error {
    // Each callback error is stored in ours and also returned, which tells the transport to stop.
    // Checking the status before opening the file keeps an error page from being saved as the
    // archive.
    if (h.Status != 200) return ours = base::Errorf("unexpected status %s", statusLine(h.Status));
    fd = base::CreateFileFd(destination, 0600, false);
    if (fd < 0) return ours = base::PathError("open", destination, errno);
    if (progress) progress->Start(h.ContentLength);
    if (md) EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);  // a fresh attempt
    return {};
  };
  auto onBody = [&](std::string_view chunk) -> base::Error {
    if (fd < 0) return ours = base::Error::New("body before reply head");
    // One byte past the cap is enough to know the archive is too large.
    if (copied + static_cast<int64_t>(chunk.size()) > kMaxArchiveBytes) {
      // With a cap of 100, 95 bytes copied and a chunk of 20, the chunk is cut to 6; the count
      // reaches 101 and the check after the loop fails. Exactly 100 bytes pass.
      chunk = chunk.substr(0, static_cast<size_t>(kMaxArchiveBytes + 1 - copied));
    }
    while (!chunk.empty()) {
      // A write may take only part of the chunk. The bytes taken are counted, hashed and removed
      // from the front, and the loop continues with the rest, so the digest covers just what
      // reached the file.
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ours = base::PathError("write", destination, errno);
      }
      copied += n;
      if (md) EVP_DigestUpdate(md.get(), chunk.data(), static_cast<size_t>(n));
      if (progress) progress->Add(static_cast<size_t>(n));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    if (copied > kMaxArchiveBytes) return ours = base::Errorf("release archive exceeds %d bytes", kMaxArchiveBytes);
    return {};
  };
  StreamGet get = Hooks.Get ? Hooks.Get : defaultStreamGet(clientOr(httpClient));
  base::Error err = get(ctx, url, onHead, onBody);
  // Ends the progress line before any error is returned, so that later messages start on a line of
  // their own.
  if (progress) progress->Finish();
  base::Error closeErr;
  // Closing can be the first place a delayed write error shows up, so its result counts as a
  // download failure too.
  if (fd >= 0 && ::close(fd) != 0) closeErr = base::PathError("close", destination, errno);
  // The callbacks' own error goes first because it names the cause, while the transport's may only
  // say that the transfer was stopped. A close error matters only if both are empty.
  if (ours) return ours;
  if (err) return err;
  if (closeErr) return closeErr;
  // The descriptor keeps its old number after close, so a negative value here still means that no
  // reply head was accepted.
  if (fd < 0) return base::Error::New("no reply");
  if (copied == 0) return base::Error::New("empty release archive");
  if (md) {
    // A SHA-256 digest has 32 bytes, giving 64 hex characters. The caller's string is set only
    // here, so a failed attempt leaves it unchanged.
    uint8_t out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), out, &len);
    *sha256 = base::HexEncode(base::ByteView(out, len));
  }
  return {};
}

}  // namespace rodiravo::update
