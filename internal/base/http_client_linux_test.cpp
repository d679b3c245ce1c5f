#include <gtest/gtest.h>

#include "internal/base/env.hpp"
#include "internal/base/http_client.hpp"

namespace rodiravo::base {
namespace {

class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) Unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) Unsetenv(v);
  }
  static constexpr const char* kVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                          "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
};

TEST_F(ProxyEnv, ChoosesTheProxyLikeGo) {
  EXPECT_EQ(ProxyForURL("https://console.example.com/x"), "");
  Setenv("HTTPS_PROXY", "proxy.corp:3128");
  Setenv("http_proxy", "http://plain.corp:8080");
  Setenv("NO_PROXY", "internal.example, .skip.example ,10.0.0.0/8,[2001:db8::5],*.wild.example,port.example:8443");
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://console.example.com/x", "http://proxy.corp:3128"},
      {"wss://console.example.com/ws", "http://proxy.corp:3128"},
      {"http://console.example.com/", "http://plain.corp:8080"},
      {"ws://console.example.com/", "http://plain.corp:8080"},
      {"https://127.0.0.1:8443/", ""},
      {"https://[::1]:8443/", ""},
      {"https://localhost/", ""},
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://skip.example/", "http://proxy.corp:3128"},
      {"https://a.skip.example/", ""},
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", "http://proxy.corp:3128"},
      {"https://[2001:db8::5]:9/", ""},
      {"https://x.wild.example/", ""},
      {"https://port.example:8443/", ""},
      {"https://port.example/", "http://proxy.corp:3128"},
      {"ftp://console.example.com/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyForURL(c.url), c.want) << c.url;
  Setenv("no_proxy", "");
  Setenv("NO_PROXY", "*");
  EXPECT_EQ(ProxyForURL("https://console.example.com/x"), "");
  // Under CGI the upper-case HTTP_PROXY may come from a request header.
  Unsetenv("NO_PROXY");
  Unsetenv("http_proxy");
  Setenv("HTTP_PROXY", "http://evil:1");
  Setenv("REQUEST_METHOD", "GET");
  EXPECT_EQ(ProxyForURL("http://console.example.com/"), "");
}

TEST(HttpForms, EscapingAndKeyOrder) {
  EXPECT_EQ(QueryEscape("aZ09-_.~ +/=?&%\xc3\xa9"), "aZ09-_.~+%2B%2F%3D%3F%26%25%C3%A9");
  EXPECT_EQ(EncodeForm({{"scope", "openid profile"}, {"client_id", "k+1"}, {"device_id", ""}}),
            "client_id=k%2B1&device_id=&scope=openid+profile");
}

TEST(HttpClientRequests, RefusesWhatItCannotSendSafely) {
  HttpClient c;
  EXPECT_FALSE(c.Do(Background(), {"GET", "ftp://127.0.0.1/x", {}, ""}));
  EXPECT_FALSE(c.Do(Background(), {"GET", "no-scheme", {}, ""}));
  auto r = c.Do(Background(), {"GET", "http://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: 1"}}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"http://127.0.0.1:1/\": invalid header");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  r = c.Do(ctx, {"POST", "http://127.0.0.1:1/", {}, "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Post \"http://127.0.0.1:1/\": context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(HttpClientRequests, URLsInErrorsAreQuotedWithoutPasswords) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://user:s3cret@host/x", "http://user:xxxxx@host/x"},
      {"https://user:s3cret@host:8443/x?q=1#f", "https://user:xxxxx@host:8443/x?q=1#f"},
      {"http://user@host/", "http://user@host/"},
      {"http://:s3cret@host", "http://:xxxxx@host"},
      {"http://u:p:q@host", "http://u:xxxxx@host"},
      {"http://a@b:s3cret@host/", "http://a@b:xxxxx@host/"},
      {"https://host/path@x:y", "https://host/path@x:y"},  // not in the authority
      {"https://host/?u=a:b@c", "https://host/?u=a:b@c"},
      {"no-scheme:s3cret@x", "no-scheme:s3cret@x"},
      // Unencoded delimiters in the password: the whole user-info goes.
      {"http://admin:pa/ss@host/x", "http://admin:xxxxx@host/x"},
      {"http://admin:pa?ss@host", "http://admin:xxxxx@host"},
      {"http://admin:pa#ss@host:81/#f", "http://admin:xxxxx@host:81/#f"},
      {"http://admin:p@/?#ss@host/?q=1", "http://admin:xxxxx@host/?q=1"},
      {"http://a@b:pa/ss@host", "http://a@b:xxxxx@host"},
      {"http://u:p@host/?mail=a@b", "http://u:xxxxx@host/?mail=a@b"},
      {"http://u:%2Fp%40@host", "http://u:xxxxx@host"},
      // A port then an "@" in the query cannot be told from such a password:
      // more is hidden than needed, never less.
      {"http://host:80/?mail=a@b", "http://host:xxxxx@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;

  HttpClient client;
  auto r = client.Do(Background(), {"GET", "http://user:s3cret@127.0.0.1:1/a\x01\"b", {{"X-Bad", "a\nb"}}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"http://user:xxxxx@127.0.0.1:1/a\\x01\\\"b\": invalid header");
  r = client.Do(Background(), {"GET", "ftp://user:s3cret@127.0.0.1/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"ftp://user:xxxxx@127.0.0.1/\": unsupported or malformed URL");
}

}  // namespace
}  // namespace rodiravo::base
