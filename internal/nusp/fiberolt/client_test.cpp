// The OLT web API client against a fake OLT on loopback.
#include "internal/nusp/fiberolt/client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/base/encoding.hpp"
#include "internal/nusp/fiberolt/fake_olt_test.hpp"

namespace rodiravo::nusp::fiberolt {
namespace {

using testing::answer;
using testing::fakeOLT;

// A null error becomes "", so one EXPECT_EQ against a string can check success and failure alike.
std::string text(const base::Error& e) { return e ? e.Text() : ""; }

TEST(OLTClient, BaseURLAndDefaults) {
  struct tc {
    std::string in, want;
  };
  for (const auto& c : std::vector<tc>{{"", "http://127.0.0.1"},
                                       {"   ", "http://127.0.0.1"},
                                       {"http://olt:8080///", "http://olt:8080"},
                                       {" http://olt ", " http://olt "}}) {
    EXPECT_EQ(Client(c.in, "u", "p").baseURL(), c.want) << c.in;
  }
  // No built-in login: without a deployment default the user stays empty.
  SetDefaultCredentials({});
  EXPECT_EQ(Client("", "", "").user(), "");
  SetDefaultCredentials({"abcde", "fghij"});
  EXPECT_EQ(Client("", "", "").user(), "abcde");
  // A user that is given wins over the deployment default and is kept untrimmed.
  EXPECT_EQ(Client("", " ops ", "").user(), " ops ");
  // The default is shared by the whole process, so it is cleared again to keep later tests from
  // inheriting "abcde".
  SetDefaultCredentials({});
}

// The handler captures code, cookies and status by reference, so assigning them changes the next
// answer. The steps depend on their order, because each one checks the cookie left by the login
// before it.
TEST(OLTClient, LoginAnswersAndCookies) {
  fakeOLT olt;
  std::string code = "success";
  std::vector<std::string> cookies = {"sid=1; Path=/; HttpOnly", "other=2"};
  int status = 200;
  olt.on("/login/Auth", [&](const httplib::Request&) {
    return answer{status, code.empty() ? "{}" : R"({"errCode":")" + code + R"("})", cookies, {}};
  });
  Client c(olt.url(), "ops", "s3cr<t&");
  ASSERT_FALSE(c.EnsureLogin(base::Background()));
  // Only the first Set-Cookie, whole, and sent back verbatim.
  EXPECT_EQ(c.cookie(), "sid=1; Path=/; HttpOnly");
  auto sent = olt.seen().back();
  // The password travels as Base64 text, so its "<" and "&" never meet the JSON escaping.
  // "password" precedes "userName" because members go out in byte order.
  EXPECT_EQ(sent.body, R"({"password":")" + base::Base64Encode("s3cr<t&") + R"(","userName":"ops"})");
  EXPECT_EQ(sent.contentType, "application/json");

  // The code is compared with regard to case, so "SUCCESS" is a refusal. Its cookie is stored all
  // the same, which shows that storing does not wait for the verdict.
  code = "SUCCESS";
  cookies = {"sid=2"};
  EXPECT_EQ(text(c.EnsureLogin(base::Background())), "olt api login: errCode=SUCCESS");
  EXPECT_EQ(c.cookie(), "sid=2");
  // This request left before sid=2 arrived, so it still carried the cookie of the first login.
  EXPECT_EQ(olt.seen().back().cookie, "sid=1; Path=/; HttpOnly");

  // An empty code makes the handler answer "{}", which covers a reply without errCode.
  code = "";
  cookies = {};
  EXPECT_EQ(text(c.EnsureLogin(base::Background())), "olt api login: errCode=");
  EXPECT_EQ(c.cookie(), "sid=2");  // a failed login keeps the cookie

  // An error answer replaces the cookie too; the password shows nowhere in the error.
  status = 500;
  cookies = {"sid=3"};
  auto err = c.EnsureLogin(base::Background());
  EXPECT_EQ(text(err), "olt api /login/Auth: http 500: {}");
  EXPECT_EQ(c.cookie(), "sid=3");
}

TEST(OLTClient, StrictDecoding) {
  fakeOLT olt;
  Client c(olt.url(), "u", "p");
  auto bg = base::Background();
  // Three tolerances in one answer: "RUNTIME" and "ONLINE" match despite their case, "extra" is
  // ignored, and the null element still counts as a port, hence the size of 2.
  olt.json("/goform/getSysStatus",
           R"({"RUNTIME":"864","cpuPercent":"12","port":[{"portName":"pon1","ONLINE":"3"},null],"extra":5})");
  auto st = c.GetSysStatus(bg);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->RunTime, "864");
  ASSERT_EQ(st->Ports.size(), 2u);
  EXPECT_EQ(st->Ports[0].Online, "3");

  // An empty wantErr means success. One ending in ":" is compared as a prefix, because the rest is
  // the JSON parser's own wording; the others must match exactly.
  struct tc {
    const char* path;
    std::string body, wantErr;
    std::function<base::Error()> call;
  };
  // Reduces results of different value types to a plain Error, so that the calls all fit the
  // table's one function type.
  auto errOf = [](auto r) { return r ? base::Error() : r.error(); };
  // A missing list is an empty success for the log, but OntDetail needs a row. In the last case
  // the number in "onuid" passes, since ONU rows keep their own types, and the error comes from
  // the 7 among the port names.
  std::vector<tc> cases = {
      {"/goform/getSysStatus", R"({"cpuPercent":12})",
       "olt api /goform/getSysStatus: json: cannot unmarshal number into field cpuPercent of type string",
       [&] { return errOf(c.GetSysStatus(bg)); }},
      {"/goform/getSysStatus", R"({"port":{}})",
       "olt api /goform/getSysStatus: json: cannot unmarshal object into field port of type array",
       [&] { return errOf(c.GetSysStatus(bg)); }},
      {"/goform/getSystemLogList", "{}", "", [&] { return errOf(c.SystemLog(bg)); }},
      {"/goform/getSystemLogList", "[]",
       "olt api /goform/getSystemLogList: json: cannot unmarshal array into an object",
       [&] { return errOf(c.SystemLog(bg)); }},
      {"/goform/getSystemLogList", "", "olt api /goform/getSystemLogList: json:",
       [&] { return errOf(c.SystemLog(bg)); }},
      {"/goform/getLineprofileList", std::string(100, '[') + std::string(100, ']'),
       "olt api /goform/getLineprofileList: json:", [&] { return errOf(c.LineProfiles(bg)); }},
      {"/goform/getOntDetail", R"({"list":[]})", "olt api getOntDetail: no row for 0/1/1",
       [&] { return errOf(c.OntDetail(bg, "0/1/1")); }},
      {"/goform/getOntListBrife", R"({"list":[{"onuid":5}],"ponPortList":["pon1",7]})",
       "olt api /goform/getOntListBrife: json: cannot unmarshal number into field ponPortList of type string",
       [&] { return errOf(c.OntListBrife(bg)); }},
  };
  for (const auto& k : cases) {
    // The answer is registered before the call runs; that is why each case holds a lambda and not
    // a finished result.
    olt.json(k.path, k.body);
    auto got = text(k.call());
    // empty() has to come first, because back() on an empty string is undefined.
    if (k.wantErr.empty() || k.wantErr.back() != ':') {
      EXPECT_EQ(got, k.wantErr) << k.body.substr(0, 40);
    } else {
      EXPECT_EQ(got.substr(0, k.wantErr.size()), k.wantErr) << k.body.substr(0, 40);
    }
  }
}

TEST(OLTClient, StatusAndCaps) {
  fakeOLT olt;
  // Megabytes through the fake under a sanitizer on a busy machine can pass
  // the product's 8 s; the limit is not what this checks.
  Client c(olt.url(), "u", "p", std::chrono::minutes(2));
  auto bg = base::Background();
  std::string big(200, 'x');
  olt.on("/goform/getSysStatus", [&](const httplib::Request&) { return answer{500, big, {}, {}}; });
  // An error quotes at most 128 bytes of the answer: of the 200 sent, 128 remain and "..." marks
  // the cut.
  EXPECT_EQ(text(c.GetSysStatus(bg).error()),
            "olt api /goform/getSysStatus: http 500: " + std::string(128, 'x') + "...");

  // An API answer over 4 MiB is cut and then fails to decode.
  std::string huge = R"({"list":[)" + std::string(kMaxAPIAnswer, ' ') + "]}";
  // Spaces between brackets are valid JSON, so the whole text would decode. Cutting at 4 MiB loses
  // the closing "]}", which ties the failure to the cap alone.
  olt.json("/goform/getSystemLogList", huge);
  EXPECT_FALSE(c.SystemLog(bg));

  // A configuration over 8 MiB is refused instead of passing a cut copy for a backup.
  std::string cfg(kMaxConfigDownload + (1u << 20), 'c');
  olt.on("/cgi-bin/DownloadCfg/olt_config.txt", [&](const httplib::Request&) { return answer{200, cfg, {"x=1"}, {}}; });
  EXPECT_EQ(text(c.DownloadConfig(bg).error()), "download config: answer exceeds 8388608 bytes");
  // The handler reads cfg by reference, so the next download serves the shortened text. Exactly 8
  // MiB is still accepted; the first attempt had 9 MiB.
  cfg.resize(kMaxConfigDownload);
  auto got = c.DownloadConfig(bg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxConfigDownload);
  EXPECT_EQ(c.cookie(), "");  // the download's Set-Cookie is ignored
  EXPECT_EQ(olt.seen().back().contentType, "");
  olt.on("/cgi-bin/DownloadCfg/olt_config.txt", [&](const httplib::Request&) { return answer{403, "no", {}, {}}; });
  // A failed download reports the status alone, without the body "no".
  EXPECT_EQ(text(c.DownloadConfig(bg).error()), "download config: http 403");

  // An upload answer over 1 MiB with status 200 is still success.
  olt.on("/cgi-bin/uploadCfg", [&](const httplib::Request&) { return answer{200, std::string(2u << 20, 'u'), {}, {}}; });
  EXPECT_FALSE(c.RestoreConfig(bg, "olt_config.txt", "cfg"));
  olt.on("/cgi-bin/uploadCfg", [&](const httplib::Request&) { return answer{502, big, {"y=1"}, {}}; });
  EXPECT_EQ(text(c.RestoreConfig(bg, "a", "b")),
            "olt upload /cgi-bin/uploadCfg: http 502: " + std::string(128, 'x') + "...");
  // Uploads leave the login cookie alone too, even though the 502 answer offered y=1.
  EXPECT_EQ(c.cookie(), "");
}

TEST(OLTClient, RedirectsStayOnTheOLT) {
  fakeOLT olt, other;
  olt.on("/goform/a", [](const httplib::Request&) { return answer{302, "", {"hop=1"}, "/goform/b"}; });
  // The relative "c" resolves against /goform/b and so leads to /goform/c.
  olt.on("/goform/b", [](const httplib::Request&) { return answer{307, "", {}, "c"}; });
  olt.on("/goform/c", [](const httplib::Request&) { return answer{200, R"({"ok":"1"})", {"end=1"}, {}}; });
  olt.on("/login/Auth", [&](const httplib::Request&) {
    return answer{307, "", {}, other.url() + "/login/Auth"};
  });
  Client c(olt.url(), "u", "secret");
  nlohmann::json out;
  ASSERT_FALSE(c.post(base::Background(), "/goform/a", nullptr, &out));
  EXPECT_EQ(out["ok"], "1");
  EXPECT_EQ(c.cookie(), "end=1");  // only the last answer's cookie counts
  EXPECT_EQ(olt.paths(), (std::vector<std::string>{"/goform/a", "/goform/b", "/goform/c"}));
  EXPECT_EQ(olt.seen()[1].method, "GET");  // 302 turns the POST into a GET, 307 keeps it
  EXPECT_EQ(olt.seen()[2].method, "GET");

  // Neither the cookie nor the login body reaches another host.
  EXPECT_EQ(text(c.EnsureLogin(base::Background())), "olt api /login/Auth: http 307: ");
  EXPECT_TRUE(other.seen().empty());
}

TEST(OLTClient, ARedirectLoopNamesTheURLRedacted) {
  fakeOLT olt;
  olt.on("/login/Auth", [](const httplib::Request&) { return answer{302, "", {}, "/login/Auth"}; });
  std::string url = olt.url();
  url.insert(url.find("//") + 2, "admin:hunter2@");
  Client c(url, "u", "p");
  const std::string err = text(c.EnsureLogin(base::Background()));
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_NE(err.find("stopped after 10 redirects"), std::string::npos) << err;
  EXPECT_NE(err.find(base::RedactURL(url + "/login/Auth")), std::string::npos) << err;
}

TEST(OLTClient, DeadlineAndSilence) {
  // Declared before the server, which joins its handlers when it goes.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  fakeOLT olt;
  olt.on("/goform/getSysStatus", [&](const httplib::Request&) {
    // The handler holds its answer until release is set, so only the caller's 200 ms deadline can
    // end the request, well before the client's own 8 s.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return answer{};
  });
  Client c(olt.url(), "u", "p");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto r = c.GetSysStatus(ctx);
  cancel();
  {
    // The flag is set under the lock so that a handler about to wait cannot miss it. This comes
    // before the assertions: a failing ASSERT returns at once, and the server would then join a
    // handler that never wakes.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("context deadline exceeded"), std::string::npos) << r.error().Text();
}

TEST(OLTClient, BodiesAndUploads) {
  fakeOLT olt;
  Client c(olt.url(), "u", "p");
  auto bg = base::Background();
  EXPECT_EQ(text(c.OntAction(bg, "Reboot", {"0/1/1"})), R"(olt api: unknown ONU action "Reboot")");
  EXPECT_EQ(text(c.SystemAction(bg, "halt")), R"(olt api: unknown system action "halt")");
  // Unknown actions, "Reboot" with a capital included, are refused before any request goes out,
  // even the login.
  EXPECT_TRUE(olt.seen().empty());

  olt.json("/goform/setOntListReboot", "{}");
  ASSERT_FALSE(c.OntAction(bg, "reboot", {}));
  // No ids still yields an empty array, not null or a missing member.
  EXPECT_EQ(olt.seen().back().body, R"({"list":[]})");
  olt.json("/goform/setOntListConfig", "{}");
  ASSERT_FALSE(c.ProvisionONU(bg, " 0/1/1 ", "sn", "<a&b>", "1", "d"));
  EXPECT_EQ(olt.seen().back().body,
            R"({"desc":"d","info":"\u003ca\u0026b\u003e","lineid":"1","mode":"sn","onuid":" 0/1/1 "})");

  // The upload read back by the server's own multipart parser.
  std::string bytes("\x00\x01\r\n--boundary\r\n\xff", 17);
  // The payload's length is given as 17 (4 + 10 + 2 + 1) because its leading zero byte would
  // otherwise end the string at once. The line resembling a boundary must not split the part.
  olt.json("/cgi-bin/upgrade", "{}");
  ASSERT_FALSE(c.uploadFile(bg, "/cgi-bin/upgrade", "file", "fw \"v2\".bin", bytes));
  auto up = olt.seen().back();
  ASSERT_EQ(up.files.count("file"), 1u);
  const auto& part = up.files.find("file")->second;
  EXPECT_EQ(part.content, bytes);
  EXPECT_EQ(part.content_type, "application/octet-stream");
  EXPECT_EQ(part.filename, "fw \\\"v2\\\".bin");  // escaped as sent; this parser keeps the escapes
  // rfind with position 0 is a prefix test; the boundary after it is left open.
  EXPECT_EQ(up.contentType.rfind("multipart/form-data; boundary=", 0), 0u);
}

}  // namespace
}  // namespace rodiravo::nusp::fiberolt
