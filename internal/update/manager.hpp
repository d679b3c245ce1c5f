// The self-updater: asks the release channel for the newest version,
// decides by the release version order whether it is newer, downloads the
// archive of this platform, checks its Ed25519 signature and installs it
// over the running executable, leaving the service restart to a detached
// helper (`update-finish`). A Manager holds no lock and no changing state;
// one update runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::update {

inline constexpr int64_t kMaxArchiveBytes = 268435456;
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::chrono::seconds kDownloadRetryStep{5};
inline constexpr std::chrono::seconds kUpdateTimeLimit{420};
inline constexpr std::chrono::seconds kVersionCheckLimit{20};

// What a download needs of HTTP: the status of the reply, then its body
// in pieces. A callback's error ends the transfer and is returned as it is.
struct StreamHead {
  int Status = 0;
  int64_t ContentLength = -1;  // -1: not announced
};
using StreamGet = std::function<base::Error(const base::Context& ctx, const std::string& url,
                                            const std::function<base::Error(const StreamHead&)>& onHead,
                                            const std::function<base::Error(std::string_view)>& onBody)>;

// "404 Not Found", as an HTTP status line shows a status.
std::string statusLine(int status);

// This build's platform name ("linux-amd64") and the archive suffix of a platform.
std::string platformName();
std::string archiveSuffix(std::string_view platform);

// The channel's base URL: NORVALE_RELEASE_URL, else the build's, no trailing slash.
std::string releaseURLSetting();

// Test and caller hooks beyond the record; every empty one takes the host's.
struct ManagerHooks {
  base::Clock* Clock = nullptr;   // the waits between download attempts
  StreamGet Get;                  // the streaming GET of the archive
  std::string Platform;           // platform name
  std::string TempDir;            // where "rodiravo-update-*" is made
  std::string ReleaseKey;         // trusted key text; empty: releaseKeySetting()
  std::function<base::Result<std::string>()> ExecutablePath;
  // Starts the helper's command line detached, gives its pid.
  std::function<base::Result<int>(const std::vector<std::string>& argv)> StartDetached;
  // Where progress goes (a terminal); empty: standard error when it is one.
  std::function<void(std::string_view)> Progress;
};

class Manager {
 public:
  std::string currentVersion;
  std::shared_ptr<base::HttpClient> httpClient;
  std::string baseURL;
  // One line for a person after an install; may be empty.
  std::function<void(std::string_view)> Output;
  // The `update` command shows the download's progress on a terminal; the daemon does not.
  bool ShowProgress = false;
  ManagerHooks Hooks;

  base::Result<std::string> FetchLatestVersion(const base::Context& ctx) const;
  base::Result<bool> ShouldUpdate(const std::string& offered) const;
  base::Result<bool> CheckAndUpdate(const base::Context& ctx, const std::string& offered) const;
  base::Error RunUpdateScript(const base::Context& ctx, const std::string& version, const std::string& executable) const;

  std::string releaseURL(const std::string& version, const std::string& platform) const;
  // sha256, when given, receives the lowercase hex SHA-256 of what was
  // downloaded (hashed on the way, so the archive is not read twice).
  base::Error downloadRelease(const base::Context& ctx, const std::string& version, const std::string& destination,
                              std::string* sha256 = nullptr) const;
  base::Error downloadOnce(const base::Context& ctx, const std::string& url, const std::string& destination,
                           std::string* sha256 = nullptr) const;
  // The archive's signature, fetched beside it, checked against the trusted
  // key; sha256 is the archive's digest when known (else the file is hashed).
  base::Error verifyRelease(const base::Context& ctx, const std::string& version, const std::string& archive,
                            const std::string& sha256 = "") const;
  base::Error install(const base::Context& ctx, const std::string& version, const std::string& executable,
                      const std::string& tempDir, const std::string& archive) const;

 private:
  std::string platform() const;
  base::Clock& clock() const;
};

// The record as both callers fill it: this version, an HTTP client with a
// 300 s limit and the channel's URL setting; no Output, no progress.
Manager NewProgramManager(const std::string& version);

// Runs `executable version` (20 s at most) and checks that its output holds version.
base::Error verifyVersion(const base::Context& ctx, const std::string& executable, const std::string& version);
// wintun.dll beside a Windows executable, only when it is missing.
void ensureWintun(const std::string& archive, const std::string& directory);
// The helper's log: the system temporary directory's "rodiravo-update.log".
std::string finishLogPath();
// The system temporary directory (TMPDIR, else /tmp).
std::string tempDir();

}  // namespace rodiravo::update
