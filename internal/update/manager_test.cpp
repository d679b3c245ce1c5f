/*
 * Drives the updater from a single download up to a full install against an HTTP server on
 * loopback. The download tests swap the streaming GET for a generated body, so status, size and
 * failures are chosen by the test. The end-to-end tests publish an archive and its signature on a
 * Channel, then let a Manager install over a copy of an executable in a scratch folder. The
 * restart helper is not started there: its command line is recorded, and two tests hand it to
 * Finish over a fake service layer. Publish therefore comes before the update, and the update
 * before Finish.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/base/env.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/http_testing.hpp"
#include "internal/base/log.hpp"
#include "internal/update/archive.hpp"
#include "internal/update/fake_scm_test.hpp"
#include "internal/update/finish.hpp"
#include "internal/update/manager.hpp"
#include "internal/update/signature.hpp"
#include "internal/update/testutil_test.hpp"

namespace rodiravo::update {
namespace {

using namespace std::chrono_literals;
using testutil::AutoClock;
using testutil::TempDir;

#if defined(_WIN32)
const std::string kNullDevice = "NUL";
#else
const std::string kNullDevice = "/dev/null";
#endif

// A GET that serves `size` bytes in 1 MiB pieces without holding them.
StreamGet generated(int status, int64_t size, int* calls = nullptr) {
  // Captures by copy because the closure is kept in Hooks.Get after generated() has returned. Only
  // the pointer in calls is copied, so the counter must outlive the hook.
  return [=](const base::Context&, const std::string&, const std::function<base::Error(const StreamHead&)>& head,
             const std::function<base::Error(std::string_view)>& body) -> base::Error {
    if (calls) ++*calls;
    // An error from the head callback ends the transfer before a byte of body is delivered, as
    // StreamGet demands.
    if (auto err = head({status, size})) return err;
    static const std::string piece(1 << 20, 'z');
    for (int64_t left = size; left > 0;) {
      // The last piece is cut to what is left: 268435457 bytes go out as 256 full pieces and one
      // of a single byte. A size of 0 skips the loop, so the body callback is not called.
      size_t n = static_cast<size_t>(std::min<int64_t>(left, piece.size()));
      if (auto err = body(std::string_view(piece).substr(0, n))) return err;
      left -= static_cast<int64_t>(n);
    }
    return {};
  };
}

// Tries both sides of the limit: 268435456 bytes pass, one more is refused, and so is an empty
// body. The announced length equals the bytes served, so a refusal may come from the head or from
// the body.
TEST(Download, ArchiveCapIsExact) {
  Manager m;
  // The null device takes the bytes: the cap is checked without 256 MiB on disk.
  m.Hooks.Get = generated(200, kMaxArchiveBytes);
  EXPECT_FALSE(m.downloadOnce(base::Background(), "u", kNullDevice));
  m.Hooks.Get = generated(200, kMaxArchiveBytes + 1);
  EXPECT_EQ(m.downloadOnce(base::Background(), "u", kNullDevice).Text(), "release archive exceeds 268435456 bytes");
  m.Hooks.Get = generated(200, 0);
  EXPECT_EQ(m.downloadOnce(base::Background(), "u", kNullDevice).Text(), "empty release archive");
  // Not 200: nothing is created.
  TempDir dir;
  m.Hooks.Get = generated(500, 10);
  EXPECT_EQ(m.downloadOnce(base::Background(), "u", dir / "pkg").Text(), "unexpected status 500 Internal Server Error");
  EXPECT_FALSE(base::FileExists(dir / "pkg"));
}

// Covers the three ways out of the retry loop: attempts used up, context ended during a wait, and
// a later success. AutoClock returns from each wait at once, so the test takes no real seconds.
TEST(Download, ThreeAttemptsWithGrowingWaits) {
  AutoClock clock;
  int calls = 0;
  Manager m;
  m.baseURL = "http://127.0.0.1:1/ch";
  m.Hooks.Clock = &clock;
  m.Hooks.Platform = "linux-amd64";
  m.Hooks.Get = generated(404, 3, &calls);
  base::LogCapture logs;
  auto err = m.downloadRelease(base::Background(), "1.2.3", kNullDevice);
  EXPECT_EQ(err.Text(),
            "download http://127.0.0.1:1/ch/1.2.3/rodiravo-linux-amd64.tar.gz?v=1.2.3: unexpected status 404 Not Found");
  EXPECT_EQ(calls, 3);
  // The wait is the 5 s step times the number of the failed attempt: 5 s after the first, 10 s
  // after the second. The third failure ends the loop without a wait.
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{5s, 10s}));
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{
                                 "Update download attempt 1 failed: unexpected status 404 Not Found",
                                 "Update download attempt 2 failed: unexpected status 404 Not Found",
                                 "Update download attempt 3 failed: unexpected status 404 Not Found"}));

  // The context ends during the 10 s wait: its error, no third attempt.
  calls = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // AutoClock calls OnSleep before it looks at the context, so a cancel made here ends this same
  // wait with the context's error. The 5 s wait before it passes normally, which leaves two
  // attempts made.
  clock.OnSleep = [&, cancel = cancel](std::chrono::nanoseconds d) {
    if (d == 10s) cancel();
  };
  err = m.downloadRelease(ctx, "1.2.3", kNullDevice);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
  // The context's error comes back bare, without the "download <url>:" prefix that a failed
  // download carries.
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_EQ(calls, 2);

  // A later success ends the loop.
  calls = 0;
  clock.OnSleep = nullptr;
  bool first = true;
  // State is captured by reference so it lasts from one attempt to the next: the first call
  // answers 503, the second 200 with 5 bytes.
  m.Hooks.Get = [&](const base::Context& c, const std::string& u, const auto& h, const auto& b) {
    ++calls;
    auto g = generated(first ? 503 : 200, 5);
    first = false;
    return g(c, u, h, b);
  };
  EXPECT_FALSE(m.downloadRelease(base::Background(), "1.2.3", kNullDevice));
  EXPECT_EQ(calls, 2);
}

TEST(Download, ProgressOnlyWhenAsked) {
  TempDir dir;
  std::string shown;
  Manager m;
  m.Hooks.Get = generated(200, 3 << 20);
  m.Hooks.Progress = [&](std::string_view s) { shown += s; };
  EXPECT_FALSE(m.downloadOnce(base::Background(), "u", dir / "pkg"));
  // Setting the Progress hook is not enough to get output; ShowProgress decides.
  EXPECT_EQ(shown, "");
  m.ShowProgress = true;
  std::string digest;
  EXPECT_FALSE(m.downloadOnce(base::Background(), "u", dir / "pkg", &digest));
  EXPECT_EQ(digest, *sha256File(dir / "pkg"));  // hashed on the way equals hashed after
  // Searched for rather than compared whole, since other progress output may come before this
  // final line.
  EXPECT_NE(shown.find("Downloading: 3145728 of 3145728 bytes (100%)\n"), std::string::npos) << shown;
  // Both downloads went to the same path. A size of 3 MiB and not 6 shows that the second replaced
  // the first instead of appending to it.
  EXPECT_EQ(*base::StatSize(dir / "pkg"), 3 << 20);
#if !defined(_WIN32)
  struct stat st{};
  ::stat((dir / "pkg").c_str(), &st);
  // The mask drops the file type bits and keeps the permissions: only the owner may read or write
  // the downloaded archive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// A release channel on loopback: /latest, archives and signatures by path.
class Channel {
 public:
  Channel() {
    srv_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test thread calls Put and Drop, so both
      // maps of state are touched under the lock.
      std::lock_guard l(mu_);
      // Recorded before the lookup, so requests answered with 404 are listed too, in order of
      // arrival. Only the v parameter is written back; the lookup itself uses the path without its
      // query.
      requests.push_back(req.path + (req.has_param("v") ? "?v=" + req.get_param_value("v") : ""));
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = base::testing::ServeOnLoopback(srv_, thread_);
  }
  ~Channel() {
    // The server must stop before the join, which would otherwise wait for a thread still serving.
    // The join must happen before thread_ is destroyed, as destroying a joinable std::thread
    // terminates the program.
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ch"; }
  // Paths are relative to URL(): the "/ch" put in front here and in Drop is the one URL() ends
  // with.
  void Put(const std::string& path, std::string body) {
    std::lock_guard l(mu_);
    files["/ch" + path] = std::move(body);
  }
  void Drop(const std::string& path) {
    std::lock_guard l(mu_);
    files.erase("/ch" + path);
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;

 private:
  std::mutex mu_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Blanks and line ends around the version are cut, and an empty body is an empty version, not an
// error. A 404 is an error that names the status.
TEST(FetchLatestVersion, TrimsTheBodyAndNamesOtherStatuses) {
  Channel ch;
  Manager m;
  m.httpClient = std::make_shared<base::HttpClient>();
  m.baseURL = ch.URL();
  ch.Put("/latest", "  v2.0.0\r\n");
  EXPECT_EQ(*m.FetchLatestVersion(base::Background()), "v2.0.0");
  ch.Put("/latest", "");
  EXPECT_EQ(*m.FetchLatestVersion(base::Background()), "");
  ch.Drop("/latest");
  EXPECT_EQ(m.FetchLatestVersion(base::Background()).error().Text(), "failed to fetch latest version: 404 Not Found");
}

// One update against the channel, over a copy of an executable in a folder.
class EndToEnd : public ::testing::Test {
 protected:
  static constexpr const char* kVersion = "v1.0.87+abc";
  static constexpr const char* kPlatform = "linux-amd64";
  // The folder is the version without its build part: "v1.0.87+abc" is published under "v1.0.87".
  // The full version still appears in the query and in the signed message.
  const std::string kArchivePath = "/v1.0.87/rodiravo-linux-amd64.tar.gz";

  void SetUp() override {
#if defined(_WIN32)
    // A skip in SetUp also keeps the test body from running, so the members left unset below are
    // not used.
    GTEST_SKIP() << "the new binaries of these updates are shell scripts";
#endif
    exe = dir / "rodiravo";
    // The running executable: a copy of this test program.
    std::filesystem::copy_file(base::FsPath(*base::ExecutablePath()), base::FsPath(exe));
    // Read before an update can touch the file; the checks for rollback and refusal compare with
    // this copy.
    original = *base::ReadFile(exe);
    m.currentVersion = "v1.0.86+ed2405d";
    base::HttpClientOptions http;
    http.timeout = 30s;
    m.httpClient = std::make_shared<base::HttpClient>(http);
    m.baseURL = ch.URL();
    m.Hooks.Platform = kPlatform;
    // The download folder is made beside the executable, where ExpectUntouched can see one that
    // was left behind.
    m.Hooks.TempDir = dir.path;
    m.Hooks.ReleaseKey = keys.PublicBase64();
    m.Hooks.Clock = &clock;
    // CheckAndUpdate is given no path and asks this hook, which keeps it from installing over the
    // running test program.
    m.Hooks.ExecutablePath = [this]() -> base::Result<std::string> { return exe; };
    m.Hooks.StartDetached = [this](const std::vector<std::string>& argv) -> base::Result<int> {
      helper = argv;
      return 4242;
    };
    m.Output = [this](std::string_view s) { output += s; };
  }
  void Publish(const std::string& archive, const std::string& sig) {
    ch.Put(kArchivePath, archive);
    // With an empty sig nothing is put, so the channel answers 404 for it. A signature published
    // earlier stays until it is dropped.
    if (!sig.empty()) ch.Put(kArchivePath + ".sig", sig);
  }
  std::string GoodArchive() { return testutil::MakeArchive({{"rodiravo", testutil::VersionScript("rodiravo v1.0.87+abc")}}); }
  // The executable is this whole test program: compared in chunks, not
  // read into another copy and compared as one string after each refusal.
  bool ExeIsOriginal() const {
    std::ifstream in(exe, std::ios::binary);
    if (!in) return false;
    std::vector<char> buf(1 << 20);
    size_t at = 0;
    for (;;) {
      // A short last read marks the stream as failed, but gcount still gives its bytes. The next
      // read then extracts nothing, and the zero count ends the loop.
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const size_t n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      // The size test comes first so that memcmp stays inside original. Since at never passes
      // original.size(), the subtraction cannot wrap: with 1 byte left to match, a chunk of 2 is
      // already a difference.
      if (n > original.size() - at || std::memcmp(buf.data(), original.data() + at, n) != 0) return false;
      at += n;
    }
    // A file that is only a beginning of the original matches in each chunk, so the total length
    // has to agree as well.
    return !in.bad() && at == original.size();
  }
  // Nothing changed beside the executable, no download folder left.
  void ExpectUntouched() {
    EXPECT_TRUE(ExeIsOriginal()) << exe << " changed";
    for (const char* s : {".new", ".previous", ".failed"}) EXPECT_FALSE(base::FileExists(exe + s)) << s;
    for (auto& e : std::filesystem::directory_iterator(dir.path)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("rodiravo-update-")) << e.path();
    }
    EXPECT_TRUE(helper.empty());
  }

  TempDir dir;
  Channel ch;
  testutil::KeyPair keys;
  AutoClock clock;
  Manager m;
  std::string exe, original, output;
  std::vector<std::string> helper;
};

TEST_F(EndToEnd, SignedUpdateInstallsAndTheHelperRestartsTheService) {
  std::string archive = GoodArchive();
  Publish(archive, keys.SignArchive(archive, kVersion, kPlatform));
  base::LogCapture logs;
  auto r = m.CheckAndUpdate(base::Background(), kVersion);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(*base::ReadFile(exe), testutil::VersionScript("rodiravo v1.0.87+abc"));
  EXPECT_EQ(*base::ReadFile(exe + ".previous"), original);
  EXPECT_FALSE(base::FileExists(exe + ".new"));
  EXPECT_EQ(helper, (std::vector<std::string>{exe, "update-finish", "--version", kVersion, "--binary", exe}));
  EXPECT_TRUE(logs.Contains("Installed v1.0.87+abc; restart helper (pid 4242) is restarting the service"));
  EXPECT_EQ(output, "Installed v1.0.87+abc; the service restarts in the background (log: " + finishLogPath() + ")\n");
  // The archive is fetched first, then its signature. The latest version is not asked for, because
  // the caller passes the offered one.
  EXPECT_EQ(ch.requests, (std::vector<std::string>{"/ch" + kArchivePath + "?v=v1.0.87+abc",
                                                 "/ch" + kArchivePath + ".sig?v=v1.0.87+abc"}));

  // The recorded helper command restarts the service through the fake layer.
  testutil::FakeSCM scm;
  scm.clock = &clock;
  scm.binary = exe;
  FinishOptions fo;
  fo.Clock = &clock;
  fo.LogPath = dir / "finish.log";
  fo.Connect = [&] { return platform::service::ConnectWindows(scm.API()); };
  // Skips the executable and the "update-finish" command word; Finish takes only the options after
  // them.
  EXPECT_EQ(Finish(std::vector<std::string>(helper.begin() + 2, helper.end()), fo), 0);
  EXPECT_EQ(scm.calls, (std::vector<std::string>{"open-scm", "open rodiravo", "stop", "start"}));
  EXPECT_EQ(*base::ReadFile(exe + ".previous"), original);
}

TEST_F(EndToEnd, NewBinaryThatDoesNotStayUpIsRolledBack) {
  std::string archive = testutil::MakeArchive(
      {{"rodiravo", testutil::VersionScript("rodiravo v1.0.87+abc") + "# " + testutil::FakeSCM::CrashMarker() + "\n"}});
  Publish(archive, keys.SignArchive(archive, kVersion, kPlatform));
  ASSERT_FALSE(m.RunUpdateScript(base::Background(), kVersion, exe));
  testutil::FakeSCM scm;
  scm.clock = &clock;
  scm.binary = exe;
  FinishOptions fo;
  fo.Clock = &clock;
  fo.LogPath = dir / "finish.log";
  fo.Connect = [&] { return platform::service::ConnectWindows(scm.API()); };
  EXPECT_EQ(Finish(std::vector<std::string>(helper.begin() + 2, helper.end()), fo), 1);
  EXPECT_EQ(*base::ReadFile(exe), original);
  EXPECT_NE(base::ReadFile(exe + ".failed")->find(testutil::FakeSCM::CrashMarker()), std::string::npos);
  EXPECT_EQ(scm.state, 4u);
}

TEST_F(EndToEnd, RefusedUpdatesChangeNothing) {
  std::string good = GoodArchive();
  testutil::KeyPair other;
  // A run of zeros compresses to a small archive, so this one passes the download cap and, being
  // properly signed, the signature check. The entry limit is what refuses it.
  std::string big = testutil::MakeArchive({{"rodiravo", "", AE_IFREG, "", kMaxEntryBytes + 1}});
  struct Case {
    const char* name;
    std::string archive;
    std::string sig;
    std::string err;  // a prefix
  };
  // The early cases each spoil the signature or one part of what it covers: key, version, platform
  // or archive bytes. The later ones are validly signed, so the refusal must come from extraction
  // or from running the new binary.
  const Case cases[] = {
      {"no signature", good, "", "verify release archive: signature: unexpected status 404 Not Found"},
      {"not base64", good, "%%%", "verify release archive: release signature is not base64 of 64 bytes"},
      {"other key", good, other.SignArchive(good, kVersion, kPlatform),
       "verify release archive: release signature does not match"},
      {"other version", good, keys.SignArchive(good, "v1.0.88", kPlatform),
       "verify release archive: release signature does not match"},
      {"other platform", good, keys.SignArchive(good, kVersion, "windows-amd64"),
       "verify release archive: release signature does not match"},
      {"other archive", good, keys.SignArchive(good + "x", kVersion, kPlatform),
       "verify release archive: release signature does not match"},
      {"oversized entry", big, keys.SignArchive(big, kVersion, kPlatform),
       "extract rodiravo: entry exceeds 268435456 bytes"},
      {"another version printed",
       testutil::MakeArchive({{"rodiravo", testutil::VersionScript("rodiravo v1.0.86")}}), "",
       "new binary reports \"rodiravo v1.0.86\", want v1.0.87+abc"},
      {"nothing printed", testutil::MakeArchive({{"rodiravo", "#!/bin/sh\n"}}), "",
       "new binary reports \"\", want v1.0.87+abc"},
      {"does not run", testutil::MakeArchive({{"rodiravo", "#!/bin/sh\nexit 3\n"}}), "", "new binary does not run: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sig = c.sig;
    // An empty sig in the table asks for a valid signature, except in the "no signature" case,
    // where it stays empty.
    if (sig.empty() && std::string(c.name) != "no signature") sig = keys.SignArchive(c.archive, kVersion, kPlatform);
    // Publish leaves an old signature in place when given none, so the one from the previous round
    // is removed first.
    ch.Drop(kArchivePath + ".sig");
    Publish(c.archive, sig);
    auto err = m.RunUpdateScript(base::Background(), kVersion, exe);
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The reason after "new binary does not run: " is left open.
    EXPECT_EQ(err.Text().rfind(c.err, 0), 0u) << err.Text();
    ExpectUntouched();
  }
  // Without a trusted key nothing is even downloaded.
  ch.requests.clear();
  // An empty hook falls back to releaseKeySetting(), so the environment variable must go as well.
  // A key given to the build would still be found there.
  m.Hooks.ReleaseKey.clear();
  base::Unsetenv("NORVALE_RELEASE_KEY");
  auto err = m.RunUpdateScript(base::Background(), kVersion, exe);
  EXPECT_TRUE(base::Is(err, ErrNoReleaseKey));
  EXPECT_EQ(err.Text(), "no release signing key configured (NORVALE_RELEASE_KEY); update refused");
  EXPECT_TRUE(ch.requests.empty());
  ExpectUntouched();
}

TEST_F(EndToEnd, HelperThatCannotStartPutsThePreviousBinaryBack) {
  std::string archive = GoodArchive();
  Publish(archive, keys.SignArchive(archive, kVersion, kPlatform));
  // Stands for the remains of an interrupted install. The new binary must replace it, as the
  // content of ".failed" shows at the end.
  base::WriteFile(exe + ".new", std::string("leftover"), 0600);
  m.Hooks.StartDetached = [](const std::vector<std::string>&) -> base::Result<int> {
    return base::Error::New("no fork today");
  };
  auto err = m.RunUpdateScript(base::Background(), kVersion, exe);
  EXPECT_EQ(err.Text(), "start restart helper: no fork today");
  // The rollback moves files rather than copying them: the old binary returns from ".previous",
  // which disappears, and the new one is kept as ".failed".
  EXPECT_EQ(*base::ReadFile(exe), original);
  EXPECT_EQ(*base::ReadFile(exe + ".failed"), testutil::VersionScript("rodiravo v1.0.87+abc"));
  EXPECT_FALSE(base::FileExists(exe + ".previous"));
  EXPECT_FALSE(base::FileExists(exe + ".new"));
}

}  // namespace
}  // namespace rodiravo::update
