// Upload and Download run by the agent: HTTP(S) against a TLS server on
// loopback with its own authority, and local paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/transfer.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/http_test_server_test.hpp"

namespace rodiravo::agent {
namespace {

using ::testing::HasSubstr;
using rodiravo::testing::HttpScript;
using rodiravo::testing::HttpSeen;
using rodiravo::testing::TestCA;
using rodiravo::testing::TestHttpServer;

// Tests the HTTP and local transfer handlers end to end, and the small helpers that parse URIs,
// names and sizes. Each fixture test has its own temporary folder and a client that trusts the
// suite's test authority; a scripted server picks its answer by request target and records what it
// saw. The tests then compare the result's metadata, the files on disk and the recorded requests.
// This class owns the folder and removes it with all its contents when the test ends.
class tmpDir {
 public:
  // value() has no fallback, so a test cannot run on without its folder.
  tmpDir() : p_(base::MakeTempDir("rdv-xfer-").value()) {}
  ~tmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(base::FsPath(p_), ec);
  }
  std::string File(const std::string& n) const { return p_ + "/" + n; }

 private:
  std::string p_;
};

// A file that cannot be read gives a marker text, so a comparison fails with a readable value and
// the test does not stop on an error.
std::string slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// Each case gives the scheme in lower case and the local path, which is empty when the URI names
// something that is not local. A Windows path such as C:\x reads as scheme "c" and so has no local
// path, while ":bad" has nothing before its colon and stays a plain path.
TEST(TransferNames, SchemesLocalPathsAndSanitizedNames) {
  struct Case {
    const char* uri;
    const char* scheme;
    const char* local;
  };
  const Case cases[] = {
      {" HTTPS://h/x ", "https", ""},
      {"ftp://h/x", "ftp", ""},
      {"file:///var/tmp/a.bin", "file", "/var/tmp/a.bin"},
      {"FILE://host/var/tmp/a%20b", "file", "/var/tmp/a b"},
      {"/var/tmp/a.bin", "", "/var/tmp/a.bin"},
      {"rel/x", "", "rel/x"},
      {"C:\\x", "c", ""},
      {"file:opaque", "file", ""},
      {"", "", ""},
      {":bad", "", ":bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schemeFromURI(c.uri), c.scheme) << c.uri;
    EXPECT_EQ(localPathFromURI(c.uri), c.local) << c.uri;
  }
  // Dots turn into underscores and braces vanish, so ".{i}." becomes "_i_".
  EXPECT_EQ(sanitizeTransferName("Device.DeviceInfo.VendorLogFile.{i}."), "Device_DeviceInfo_VendorLogFile_i_");
  EXPECT_EQ(sanitizeTransferName(" a/b\\c:d "), "a_b_c_d");
  // Nothing is left once the spaces and braces are gone, so the fixed fallback name is used.
  EXPECT_EQ(sanitizeTransferName(" {} "), "transfer");
  EXPECT_EQ(parseTransferSize(" 42 "), 42);
  EXPECT_EQ(parseTransferSize("-5"), -5);
  // Trailing letters spoil the whole number: the result is 0 and not 12.
  EXPECT_EQ(parseTransferSize("12abc"), 0);
  EXPECT_EQ(parseTransferSize(""), 0);
}

// The authority is made once for the suite and shared; the folder and the client are new for each
// test.
class HttpTransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    // A proxy set in the environment could otherwise take the requests meant for the loopback
    // server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) base::Unsetenv(v);
  }
  static void TearDownTestSuite() { delete ca_; }
  void SetUp() override {
    ASSERT_TRUE(ca_->ok());
    base::HttpClientOptions o;
    o.ca_file = ca_->CAFile();
    x_.client = std::make_shared<base::HttpClient>(o);
    // Only named here, not created: the first transfer that falls back to the default file has to
    // make it.
    x_.transferDir = dir_.File("norvale-usp");
  }
  static TestCA* ca_;
  tmpDir dir_;
  uspHttpTransfers x_;
};
TestCA* HttpTransferTest::ca_ = nullptr;

TEST_F(HttpTransferTest, DownloadStreamsIntoItsFileStatusErrorsAndACutConnection) {
#if defined(_WIN32)
  GTEST_SKIP() << "the transfer folder is not available on Windows yet";
#endif
  std::string big(5 << 20, '\0');
  // The i / 4096 term shifts the pattern by one for each 4096 bytes: byte 0 is 0 and byte 4096 is
  // 1. Blocks that were swapped or repeated therefore show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  TestHttpServer srv(ca_, [&](const HttpSeen& r) {
    if (r.target == "/missing") return HttpScript{404, {}, "nope"};
    if (r.target == "/broken") return HttpScript{503, {}, ""};
    HttpScript s{200, {}, big};
    // The connection drops after 1 MiB of the 5 MiB body.
    if (r.target == "/cut") s.cut_after = 1 << 20;
    return s;
  });
  nusp::USPTransferRequest req;
  req.Path = "Device.DeviceInfo.VendorLogFile.{i}.";
  req.URI = srv.URL() + "/blob";
  auto r = x_.handleDownload(base::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  // With no destination in the request, the name comes from the sanitized Path plus ".download".
  const std::string def = dir_.File("norvale-usp/Device_DeviceInfo_VendorLogFile_i_.download");
  EXPECT_EQ(r->Bytes, static_cast<int64_t>(big.size()));
  EXPECT_EQ(r->Metadata.at("status"), "200 OK");
  EXPECT_EQ(r->Metadata.at("destination"), def);
  EXPECT_EQ(r->URI, req.URI);
  EXPECT_TRUE(slurp(def) == big);

  // Filename before "destination".
  req.Filename = dir_.File("a/b/named.bin");
  req.Metadata = {{"destination", dir_.File("ignored")}};
  ASSERT_TRUE(x_.handleDownload(base::Background(), req));
  EXPECT_TRUE(slurp(req.Filename) == big);
  EXPECT_FALSE(base::FileExists(dir_.File("ignored")));

  req.Filename = dir_.File("err.bin");
  for (auto [path, want] : {std::pair{"/missing", "http download failed: 404 Not Found"},
                            std::pair{"/broken", "http download failed: 503 Service Unavailable"}}) {
    req.URI = srv.URL() + path;
    r = x_.handleDownload(base::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
    // The status must be checked before the destination is opened, or an empty file would be left
    // behind.
    EXPECT_FALSE(base::FileExists(req.Filename)) << "no file for a failed status";
  }
  // A dropped connection leaves what arrived.
  req.URI = srv.URL() + "/cut";
  r = x_.handleDownload(base::Background(), req);
  ASSERT_FALSE(r);
  const std::string part = slurp(req.Filename);
  EXPECT_GT(part.size(), 0u);
  EXPECT_LE(part.size(), size_t{1} << 20);
  // What arrived must be an exact prefix of the body, whatever its length.
  EXPECT_TRUE(big.compare(0, part.size(), part) == 0);
}

// Covers where the body comes from (a source file or the inline payload), how the method is
// normalised, and how a refused or empty upload is reported.
TEST_F(HttpTransferTest, UploadMethodsBodiesAndStatus) {
  TestHttpServer srv(ca_, [](const HttpSeen& r) {
    if (r.target == "/deny") return HttpScript{403, {}, "no"};
    return HttpScript{r.method == "POST" ? 201 : 200, {}, "thanks"};
  });
  const std::string src = dir_.File("src.bin");
  ASSERT_FALSE(base::WriteFile(src, std::string(300000, 'q'), 0644));
  nusp::USPTransferRequest req;
  req.URI = srv.URL() + "/up";
  // The method is trimmed and put in upper case, so " post " goes out as POST. The source here
  // also wins over Filename, which names a file that does not exist.
  req.Metadata = {{"method", " post "}, {"source", src}};
  req.Filename = dir_.File("not-this");
  req.ContentType = " application/octet-stream ";
  auto r = x_.handleUpload(base::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Bytes, 300000);
  EXPECT_EQ(r->Metadata.at("status"), "201 Created");
  EXPECT_EQ(r->Metadata.at("contentType"), "application/octet-stream");
  auto seen = srv.Seen().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body.size(), 300000u);
  bool ct = false;
  for (const auto& [k, v] : seen.headers) ct |= (k == "Content-Type" && v == "application/octet-stream");
  EXPECT_TRUE(ct);

  // Inline payload, PUT by default, no content type.
  req = {};
  req.URI = srv.URL() + "/up";
  req.Payload = {'h', 'i'};
  r = x_.handleUpload(base::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(srv.Seen().back().method, "PUT");
  EXPECT_EQ(srv.Seen().back().body, "hi");
  EXPECT_EQ(r->Metadata.at("contentType"), "");

  // The payload "hi" is still set, so this request does reach the server and fails on its status.
  req.URI = srv.URL() + "/deny";
  r = x_.handleUpload(base::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http upload failed: 403 Forbidden");

  // Nothing to send: refused before any network access.
  const size_t before = srv.Seen().size();
  req.Payload.clear();
  r = x_.handleUpload(base::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "upload payload or source file required");
  // An unchanged count of recorded requests shows that the refusal came before any request was
  // sent.
  EXPECT_EQ(srv.Seen().size(), before);
}

TEST_F(HttpTransferTest, LocalUploadsAndDownloads) {
#if defined(_WIN32)
  GTEST_SKIP() << "the transfer folder is not available on Windows yet";
#endif
  // Upload: the URI's path before Filename, else the default file.
  nusp::USPTransferRequest up;
  up.Path = "Device.X.";
  up.URI = "file://" + dir_.File("u/one");
  up.Filename = dir_.File("not-this");
  up.Payload = {'a', 'b', 'c'};
  auto r = x_.handleUpload(base::Background(), up);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(slurp(dir_.File("u/one")), "abc");
  EXPECT_EQ(r->URI, "file://" + dir_.File("u/one"));
  EXPECT_EQ(r->Metadata.at("destination"), dir_.File("u/one"));
  // An ftp URI gives no local path and Filename is empty, so the upload falls through to the
  // default file, named after Path.
  up.URI = "ftp://host/x";
  up.Filename = "";
  r = x_.handleUpload(base::Background(), up);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(slurp(dir_.File("norvale-usp/Device_X_.upload")), "abc");

  // Download: names a file, copies it when a different destination is given.
  const std::string src = dir_.File("d/src");
  ASSERT_FALSE(base::EnsureDir(dir_.File("d"), 0755));
  ASSERT_FALSE(base::WriteFile(src, "12345", 0644));
  nusp::USPTransferRequest down;
  down.URI = src;
  auto d = x_.handleDownload(base::Background(), down);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Bytes, 5);
  // The whole map is compared, so a stray "destination" entry would fail here too.
  EXPECT_EQ(d->Metadata, (nusp::Metadata{{"source", src}}));
  // d/./src and d/src name the same file; copying it onto itself could truncate the source.
  down.Metadata = {{"destination", dir_.File("d/./src")}};
  d = x_.handleDownload(base::Background(), down);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Metadata.size(), 1u) << "same file after cleaning: nothing copied";
  down.Metadata = {{"destination", dir_.File("copy/here")}};
  d = x_.handleDownload(base::Background(), down);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Metadata.at("destination"), dir_.File("copy/here"));
  EXPECT_EQ(slurp(dir_.File("copy/here")), "12345");

  down = {};
  // Neither the URI nor the metadata nor Filename names a local file now.
  down.URI = "ftp://host/x";
  d = x_.handleDownload(base::Background(), down);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "local download source not provided");
  down.URI = dir_.File("nope");
  d = x_.handleDownload(base::Background(), down);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Text(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace rodiravo::agent
