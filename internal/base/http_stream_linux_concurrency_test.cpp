// The streaming form of HttpClient against a TLS server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/env.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/http_test_server_test.hpp"

namespace rodiravo::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using rodiravo::testing::HttpScript;
using rodiravo::testing::HttpSeen;
using rodiravo::testing::TestCA;
using rodiravo::testing::TestHttpServer;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class HttpStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) Unsetenv(v);
  }
  static void TearDownTestSuite() { delete ca_; }
  void SetUp() override { ASSERT_TRUE(ca_->ok()); }
  HttpClient client() {
    HttpClientOptions o;
    o.ca_file = ca_->CAFile();
    return HttpClient(o);
  }
  static TestCA* ca_;
};
TestCA* HttpStreamTest::ca_ = nullptr;

struct Collected {
  std::string body;
  std::vector<int> statuses;
  std::vector<HttpProgress> progress;
  HttpStream stream() {
    HttpStream s;
    s.on_reply = [this](const HttpResponse& r) {
      statuses.push_back(r.status);
      return Error{};
    };
    s.sink = [this](std::string_view c) {
      body.append(c);
      return Error{};
    };
    s.progress = [this](const HttpProgress& p) { progress.push_back(p); };
    return s;
  }
};

TEST_F(HttpStreamTest, BodyPastTheBufferedCapReachesTheSinkWhole) {
  const std::string big = pattern(3 << 20);  // the buffered cap is 1 MiB
  TestHttpServer srv(ca_, [&](const HttpSeen& r) {
    if (r.target == "/404") return HttpScript{404, {}, "gone"};
    return HttpScript{200, {{"X-Kind", "blob"}}, big};
  });
  HttpClient c = client();
  Collected got;
  auto r = c.Stream(Background(), {"GET", srv.URL() + "/blob", {}, ""}, got.stream());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("x-kind"), "blob");
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(got.body == big);
  EXPECT_EQ(got.statuses, std::vector<int>{200});
  ASSERT_FALSE(got.progress.empty());
  EXPECT_EQ(got.progress.back().received, big.size());
  EXPECT_EQ(got.progress.back().receive_total, static_cast<int64_t>(big.size()));
  for (size_t i = 1; i < got.progress.size(); ++i) EXPECT_GT(got.progress[i].received, got.progress[i - 1].received);

  // A status is not an error; the sink gets that reply's body.
  Collected nf;
  r = c.Stream(Background(), {"GET", srv.URL() + "/404", {}, ""}, nf.stream());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(nf.body, "gone");
  EXPECT_EQ(nf.statuses, std::vector<int>{404});
}

TEST_F(HttpStreamTest, RedirectsUpToTenNeverToPlainHttpTheirBodiesKeptOut) {
  TestHttpServer plain(nullptr, [](const HttpSeen&) { return HttpScript{200, {}, "plain"}; });
  const std::string plainURL = plain.URL();
  TestHttpServer srv(ca_, [&](const HttpSeen& r) {
    // /hop/N redirects to /hop/N-1; /hop/0 is the data.
    if (r.target.rfind("/hop/", 0) == 0) {
      const int n = std::stoi(r.target.substr(5));
      if (n == 0) return HttpScript{200, {}, "landed"};
      return HttpScript{302, {{"Location", "/hop/" + std::to_string(n - 1)}}, "redirect body"};
    }
    if (r.target == "/to-http") return HttpScript{302, {{"Location", plainURL + "/x"}}, ""};
    return HttpScript{500, {}, ""};
  });
  HttpClient c = client();
  Collected ten;
  auto r = c.Stream(Background(), {"GET", srv.URL() + "/hop/10", {}, ""}, ten.stream());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ten.body, "landed");
  EXPECT_EQ(ten.statuses, std::vector<int>{200});

  Collected eleven;
  r = c.Stream(Background(), {"GET", srv.URL() + "/hop/11", {}, ""}, eleven.stream());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(eleven.body, "");

  Collected down;
  r = c.Stream(Background(), {"GET", srv.URL() + "/to-http", {}, ""}, down.stream());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("redirect from https to http refused"));
  EXPECT_TRUE(plain.Seen().empty());

  // Not following: the 3xx is the answer, its body in the sink.
  Collected asIs;
  HttpStream s = asIs.stream();
  s.max_redirects = 0;
  r = c.Stream(Background(), {"GET", srv.URL() + "/hop/1", {}, ""}, s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(asIs.body, "redirect body");
}

TEST_F(HttpStreamTest, CutReplySinkErrorAndExchangeTimeout) {
  const std::string big = pattern(1 << 20);
  TestHttpServer srv(ca_, [&](const HttpSeen& r) {
    HttpScript sc{200, {}, big};
    if (r.target == "/cut") sc.cut_after = 300000;
    if (r.target == "/slow") sc.pace = 400ms;
    return sc;
  });
  HttpClient c = client();
  // The sink keeps what arrived; the call still fails.
  Collected cut;
  auto r = c.Stream(Background(), {"GET", srv.URL() + "/cut", {}, ""}, cut.stream());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("Get \"" + srv.URL() + "/cut\": "));
  EXPECT_GT(cut.body.size(), 0u);
  EXPECT_LE(cut.body.size(), 300000u);
  EXPECT_TRUE(big.compare(0, cut.body.size(), cut.body) == 0);

  HttpStream s;
  s.sink = [](std::string_view) { return Error::New("disk full"); };
  r = c.Stream(Background(), {"GET", srv.URL() + "/ok", {}, ""}, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + srv.URL() + "/ok\": disk full");

  Collected slow;
  HttpStream ss = slow.stream();
  ss.timeout = 300ms;
  r = c.Stream(Background(), {"GET", srv.URL() + "/slow", {}, ""}, ss);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  // The client's own 15 s whole-request limit does not apply to a stream.
  EXPECT_EQ(HttpStream{}.timeout, 120s);
}

TEST_F(HttpStreamTest, RequestBodyFromASourceSizedOrChunked) {
  const std::string data = pattern(700000);
  TestHttpServer srv(ca_, [](const HttpSeen& r) {
    if (r.target == "/move") return HttpScript{307, {{"Location", "/put"}}, ""};
    return HttpScript{201, {}, std::to_string(r.body.size())};
  });
  HttpClient c = client();
  for (const int64_t size : {static_cast<int64_t>(data.size()), int64_t{-1}}) {
    size_t off = 0;
    Collected got;
    HttpStream s = got.stream();
    s.source = [&](char* buf, size_t len) -> Result<size_t> {
      const size_t n = std::min(len, data.size() - off);
      std::memcpy(buf, data.data() + off, n);
      off += n;
      return n;
    };
    s.source_size = size;
    auto r = c.Stream(Background(), {"PUT", srv.URL() + "/put", {}, ""}, s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(got.body, std::to_string(data.size()));
    ASSERT_FALSE(got.progress.empty());
    EXPECT_EQ(got.progress.back().sent, data.size());
    EXPECT_EQ(got.progress.back().send_total, size);
    const auto seen = srv.Seen().back();
    EXPECT_TRUE(seen.body == data) << "size " << size;
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.chunked, size < 0);
  }
  // A source error stops the upload; a 307 of a streamed body is returned, not resent.
  HttpStream bad;
  bad.source = [](char*, size_t) -> Result<size_t> { return Error::New("read failed"); };
  bad.source_size = 10;
  auto r = c.Stream(Background(), {"POST", srv.URL() + "/put", {}, ""}, bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("read failed"));
  bool once = false;
  HttpStream mv;
  mv.source = [&](char* buf, size_t) -> Result<size_t> {
    if (once) return size_t{0};
    once = true;
    buf[0] = 'x';
    return size_t{1};
  };
  mv.source_size = 1;
  r = c.Stream(Background(), {"POST", srv.URL() + "/move", {}, ""}, mv);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 307);
}

}  // namespace
}  // namespace rodiravo::base
