/*
 * Checks the claim code largely with tables of inputs and expected results: building URLs,
 * cleaning host names, decoding JSON records, choosing between the nested and the flat claim of a
 * wait message, and reading the base64 config of a login record. No server is contacted; the tests
 * hand text or parsed JSON straight to the functions. An Error is true when it holds a failure, so
 * ASSERT_FALSE on a decoder means that decoding succeeded, whereas on a Result it means that the
 * call failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/claim.hpp"
#include "internal/auth/claim_wait.hpp"
#include "internal/auth/login.hpp"

namespace rodiravo::auth {
namespace {

using ::testing::HasSubstr;

TEST(ClaimURLs, NormalizeServerURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", DefaultConsoleURL()},
      {"  \t ", DefaultConsoleURL()},
      {"///", DefaultConsoleURL()},
      {"console.example.com/", "https://console.example.com"},
      {"HTTP://Example.COM:8080", "http://Example.COM:8080"},
      {"https://host.example:8443/some/path?q=1#frag", "https://host.example:8443"},
      {"https://user:pw@host.example/x", "https://host.example"},
      {"  https://[2001:db8::1]:443//  ", "https://[2001:db8::1]:443"},
      {"exa mple.com", "https://exa mple.com"},
      {"https://host:abc", "https://host:abc"},
      {"http://", "https://http:"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeServerURL(in), want) << in;
  EXPECT_EQ(DefaultConsoleURL().rfind("https://", 0), 0u);
}

TEST(ClaimURLs, ClaimHostname) {
  // 81 bytes: one letter and forty two-byte characters. A cut at 64 bytes falls inside the 32nd of
  // them, so the expected result is the 63 bytes of e31. The leading letter is what makes the
  // boundary fall mid-character.
  const std::string e40 = [] {
    std::string s = "a";
    for (int i = 0; i < 40; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  const std::string e31 = [] {
    std::string s = "a";
    for (int i = 0; i < 31; ++i) s += "\xc3\xa9";
    return s;
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"router.lan", "router"},
      {"box.local.lan", "box.local"},
      {" Desk.HOME ", "Desk"},
      {"nas.LocalDomain", "nas"},
      {"OpenWrt.lan", ""},
      {"LOCALHOST", ""},
      {".local", ""},
      {"", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {e40, e31},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClaimHostname(in), want) << in;
}

TEST(ClaimURLs, BuildClaimURL) {
  // A raw plus sign in a query would be read as a space, so the key's must appear as %2B.
  // "openwrt" is a generic name and adds no hostname parameter.
  EXPECT_EQ(BuildClaimURL("console.example.com/", " a+b/c= ", "openwrt"),
            "https://console.example.com/#desktop?claim_public_key=a%2Bb%2Fc%3D"
            "&norvale_server=https%3A%2F%2Fconsole.example.com");
  // The server's path /x disappears from both places, and the space left in the host name is
  // written as a plus sign.
  EXPECT_EQ(BuildClaimURL("http://c.example:8080/x", "k", "kitchen pc.lan"),
            "http://c.example:8080/#desktop?claim_public_key=k&norvale_server=http%3A%2F%2Fc.example%3A8080"
            "&hostname=kitchen+pc");
}

TEST(ClaimURLs, ClaimWaitURL) {
  struct Case {
    std::string server, want;
  };
  const std::vector<Case> ok = {
      {"http://10.0.0.1:8080/base/", "ws://10.0.0.1:8080/api/agent/claim-wait?public_key=a%2Bb%3D"},
      {"https://c.example", "wss://c.example/api/agent/claim-wait?public_key=a%2Bb%3D"},
      {"WSS://c.example:9/", "wss://c.example:9/api/agent/claim-wait?public_key=a%2Bb%3D"},
      {"ws://[::1]:81", "ws://[::1]:81/api/agent/claim-wait?public_key=a%2Bb%3D"},
      {"//c.example", "wss://c.example/api/agent/claim-wait?public_key=a%2Bb%3D"},
  };
  for (const auto& c : ok) {
    auto u = claimWaitURL(c.server, " a+b= ");
    ASSERT_TRUE(u) << c.server << ": " << u.error().Text();
    EXPECT_EQ(*u, c.want);
  }
  auto bad = claimWaitURL("ftp://files.example", "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported portal scheme for claim wait: ftp");
  // The message names parsing twice because claimWaitURL wraps the error that parseURL has already
  // put its own prefix on.
  bad = claimWaitURL("http://a b", "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse portal url: parse \"http://a b\": invalid character \" \" in host name");
  // The bad escape stands in the path, yet the error quotes the whole URL, so the password must be
  // masked there as well.
  bad = claimWaitURL("http://user:s3cret@h/%zz", "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse portal url: parse \"http://user:xxxxx@h/%zz\": invalid URL escape \"%zz\"");
  bad = claimWaitURL("http://h/%zz", "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse portal url: parse \"http://h/%zz\": invalid URL escape \"%zz\"");
}

TEST(ClaimRecords, LimitDecodeAndFieldTypes) {
  auto j = limitDecode(R"({"claimed":true} {"second":1})");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_TRUE((*j)["claimed"].get<bool>());
  EXPECT_EQ(limitDecode("").error().Text(), "EOF");
  EXPECT_EQ(limitDecode(" \r\n\t ").error().Text(), "EOF") << "a blank body";
  EXPECT_FALSE(limitDecode("{\"a\":"));
  // 200000 bytes are well below the size limit, so it is the nesting limit that refuses this
  // input.
  EXPECT_FALSE(limitDecode(std::string(100000, '[') + std::string(100000, ']')));
  // A value that ends past the first MiB does not decode.
  EXPECT_FALSE(limitDecode("\"" + std::string(1 << 20, 'x') + "\""));
  // With its two quotes this string is exactly 1048576 bytes long, the largest that survives the
  // cut whole.
  EXPECT_TRUE(limitDecode("\"" + std::string((1 << 20) - 2, 'x') + "\""));

  ClaimConfig c;
  // Null members keep their defaults and unknown members are ignored, whatever they hold.
  ASSERT_FALSE(DecodeClaimConfig(nlohmann::json::parse(
                                     R"({"claimed":true,"mtu":null,"allowed_ips":null,"extra":{"x":1},"listen_port":7})"),
                                 c));
  EXPECT_TRUE(c.Claimed);
  EXPECT_EQ(c.MTU, 0);
  EXPECT_TRUE(c.AllowedIPs.empty());
  EXPECT_EQ(c.ListenPort, 7);

  // Member names match without regard to letter case; an exact match wins.
  ClaimConfig folded;
  ASSERT_FALSE(DecodeClaimConfig(
      nlohmann::json::parse(R"({"Claimed":true,"SERVER_KEY":"k","Mtu":1380,"mtu":1400,"Allowed_IPs":["10.0.0.0/8"]})"),
      folded));
  EXPECT_TRUE(folded.Claimed);
  EXPECT_EQ(folded.ServerKey, "k");
  EXPECT_EQ(folded.MTU, 1400);
  EXPECT_EQ(folded.AllowedIPs, std::vector<std::string>{"10.0.0.0/8"});
  claimWaitMessage msg;
  ASSERT_FALSE(DecodeClaimWaitMessage(nlohmann::json::parse(R"({"Type":"claimed","CLAIM":{"claimed":true}})"), msg));
  EXPECT_EQ(msg.Type, "claimed");
  ASSERT_TRUE(msg.Claim);
  EXPECT_TRUE(msg.Claim->Claimed);

  // The error must name the field and the expected type. For a list with a wrong element that is
  // the element's type, string, not the list's. 18446744073709551615 is 2^64-1 and does not fit a
  // signed 64-bit field.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"claimed":"yes"})", "field claimed of type bool"},
      {R"({"mtu":1.5})", "field mtu of type int64"},
      {R"({"mtu":"1420"})", "field mtu of type int64"},
      {R"({"allowed_ips":"10.0.0.0/8"})", "field allowed_ips of type []string"},
      {R"({"dns_servers":[1]})", "field dns_servers of type string"},
      {R"({"listen_port":18446744073709551615})", "field listen_port of type int64"},
      {R"([1,2])", "claim config"},
  };
  for (const auto& [text, field] : bad) {
    ClaimConfig out;
    base::Error e = DecodeClaimConfig(nlohmann::json::parse(text), out);
    ASSERT_TRUE(e) << text;
    EXPECT_THAT(e.Text(), HasSubstr(field)) << text;
  }
}

TEST(ClaimRecords, ClaimOfAWaitMessage) {
  struct Case {
    const char* json;
    bool present;
    bool claimed;
    std::string endpoint;
  };
  // A nested claim wins over the flat fields, even when it says false and they say true. A null
  // one counts as absent, and flat fields make a claim only when claimed is true.
  const std::vector<Case> cases = {
      {R"({"claimed":false})", false, false, ""},
      {R"({"type":"claimed","claimed":true,"endpoint":"flat:1","mtu":1400})", true, true, "flat:1"},
      {R"({"claimed":true,"claim":{"claimed":false,"endpoint":"n:1"},"endpoint":"flat:1"})", true, false, "n:1"},
      {R"({"claimed":false,"claim":{"claimed":true,"endpoint":"n:2"}})", true, true, "n:2"},
      {R"({"claimed":true,"claim":null,"endpoint":"flat:3"})", true, true, "flat:3"},
  };
  for (const auto& c : cases) {
    claimWaitMessage m;
    ASSERT_FALSE(DecodeClaimWaitMessage(nlohmann::json::parse(c.json), m)) << c.json;
    auto claim = claimConfig(m);
    ASSERT_EQ(claim.has_value(), c.present) << c.json;
    if (claim) {
      EXPECT_EQ(claim->Claimed, c.claimed) << c.json;
      EXPECT_EQ(claim->Endpoint, c.endpoint) << c.json;
    }
  }
  claimWaitMessage m;
  // Here true means refused: a claim that is not an object, then a message that is not one.
  EXPECT_TRUE(DecodeClaimWaitMessage(nlohmann::json::parse(R"({"claim":"x"})"), m));
  EXPECT_TRUE(DecodeClaimWaitMessage(nlohmann::json::parse("42"), m));
}

TEST(LoginRecords, SealedConfigBase64WithOrWithoutPadding) {
  // Missing or short padding and line breaks are accepted. Refused are a lone character, whose six
  // bits cannot fill a byte, surplus padding as in "aGk==", and the URL-safe characters - and _.
  const struct {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"aGk=", "hi"}, {"aGk", "hi"}, {"aA==", "h"}, {"aA=", "h"}, {"aA", "h"},
      {"aGVs\nbG8=", "hello"}, {"a", nullptr}, {"aGk==", nullptr}, {"a-b_", nullptr},
  };
  for (const auto& c : cases) {
    RegisterResponse r;
    base::Error e = DecodeRegisterResponse(nlohmann::json{{"Encrypted_Config", c.text}, {"token", "t"}}, r);
    if (c.want == nullptr) {
      EXPECT_TRUE(e) << c.text;
      continue;
    }
    ASSERT_FALSE(e) << c.text << ": " << e.Text();
    EXPECT_EQ(std::string(r.EncryptedConfig.begin(), r.EncryptedConfig.end()), c.want) << c.text;
  }
}

}  // namespace
}  // namespace rodiravo::auth
