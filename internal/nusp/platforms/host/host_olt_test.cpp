// Add and Delete of provisioned ONUs against a fake OLT web API on loopback.
#include <httplib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/http_testing.hpp"
#include "internal/nusp/fiberolt/client.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using testing::recordingRunner;
using testing::tempDir;

// Plays the OLT: a login that wants user "ops" with password "s3cret", and
// the provisioned-ONU list with its add and delete forms.
class fakeHostOLT {
 public:
  // Order matters: the number in a ProvisionedONU path is a position in this list, counted from 1,
  // so deleting "0/1/1" makes "0/1/2" number 1.
  std::vector<std::string> onus = {"0/1/1", "0/1/2", "0/1/3"};
  std::vector<std::string> requests;  // path and body
  bool failDelete = false;

  fakeHostOLT() {
    // One pattern takes every POST, and the request is recorded before it is judged, so refused
    // logins and unknown paths show up in the exact counts the tests check.
    srv_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Held for the whole request, because the server's threads and the test share the two lists.
      std::lock_guard l(mu_);
      requests.push_back(req.path + " " + req.body);
      // With exceptions off, a body that is not JSON becomes a discarded value instead of a throw,
      // so branches that do not read the body, such as the list, still answer.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (req.path == "/login/Auth") {
        bool ok = body.value("userName", "") == "ops" && body.value("password", "") == base::Base64Encode("s3cret");
        if (ok) res.set_header("Set-Cookie", "sid=42; Path=/");
        // A refused login is still an HTTP 200. The client can tell it from a good one only by
        // errCode and the missing cookie.
        res.set_content(nlohmann::json{{"errCode", ok ? "success" : "badpass"}}.dump(), "application/json");
        return;
      }
      // The whole Set-Cookie text is compared, attributes included, so a client that sends back
      // just "sid=42" gets the 403.
      if (req.get_header_value("Cookie") != "sid=42; Path=/") {
        res.status = 403;
        res.set_content("login first", "text/plain");
        return;
      }
      if (req.path == "/goform/getOntListConfig") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& o : onus) list.push_back({{"onuid", o}, {"mode", "sn"}});
        res.set_content(nlohmann::json{{"list", list}}.dump(), "application/json");
      } else if (req.path == "/goform/delOntListConfig") {
        if (failDelete) {
          res.status = 500;
          res.set_content("busy", "text/plain");
          return;
        }
        // Erases by value: an unknown id removes nothing and is answered like a success.
        std::erase(onus, body.value("onuid", ""));
        res.set_content("{}", "application/json");
      } else if (req.path == "/goform/setOntListConfig") {
        onus.push_back(body.value("onuid", ""));
        res.set_content("{}", "application/json");
      } else {
        res.status = 404;
      }
    });
    // Serving starts after the handler is registered, so no request can meet a server without it.
    port_ = base::testing::ServeOnLoopback(srv_, thread_);
  }
  ~fakeHostOLT() {
    // The stop must come before the join: the thread runs the server, and joining it first would
    // wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Returns a copy made under the lock, so a test can compare it while the server still runs.
  std::vector<std::string> seen() {
    std::lock_guard l(mu_);
    return requests;
  }
  std::vector<std::string> list() {
    std::lock_guard l(mu_);
    return onus;
  }
  void clear() {
    std::lock_guard l(mu_);
    requests.clear();
  }

 private:
  std::mutex mu_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// The default password is the one the fake accepts; passing another gives the refused login. The
// state file lies in the temp folder, and commands go to the recorder instead of the machine.
std::shared_ptr<hostBackend> oltBackend(const tempDir& d, recordingRunner& r, const std::string& url,
                                        const std::string& password = "s3cret") {
  Options o;
  o.StatePath = d.file("olt.json");
  o.OLTAPIURL = url;
  o.OLTAPIUser = "ops";
  o.OLTAPIPassword = password;
  o.CommandRunner = r.runner();
  return newHostBackend("olt", o);
}

// Paths are handled in order and each number is looked up afresh: 1 removes "0/1/1", then 1
// removes "0/1/2", which leaves "0/1/3". Numbers resolved once up front would have hit the same
// ONU twice.
TEST(HostOLT, DeleteResolvesEachNumberAgainstTheCurrentList) {
  fakeHostOLT olt;
  tempDir d;
  recordingRunner r;
  auto b = oltBackend(d, r, olt.url());
  std::vector<std::string> fw;
  // Replaces the host's rule removal, so the test touches no real firewall and can check that the
  // path arrives whole.
  b->deleteHostFirewallRule = [&](const base::Context&, std::string_view p) {
    fw.push_back(std::string(p));
    return base::Error();
  };
  // The first ONU, then the new first (the bare instance form), then a firewall rule.
  std::vector<std::string> paths = {"Device.NUSP_OLT.ProvisionedONU.1.OnuID", "Device.NUSP_OLT.ProvisionedONU.1.",
                                    "Device.Firewall.Chain.1.Rule.2"};
  ASSERT_FALSE(b->Delete(base::Background(), paths));
  EXPECT_EQ(olt.list(), (std::vector<std::string>{"0/1/3"}));
  EXPECT_EQ(fw, (std::vector<std::string>{"Device.Firewall.Chain.1.Rule.2"}));
  auto seen = olt.seen();
  // Three requests for each ONU path, the delete form last of its three, hence indexes 2 and 5.
  // The firewall path adds none.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2], R"(/goform/delOntListConfig {"onuid":"0/1/1"})");
  EXPECT_EQ(seen[5], R"(/goform/delOntListConfig {"onuid":"0/1/2"})");

  struct row {
    std::string path, err;
  };
  // One ONU is left, so number 2 is past the end and not found, while 0, "x" and an empty number
  // are no instance numbers at all and are unsupported. Only number 1 gets as far as the failing
  // form.
  olt.failDelete = true;
  for (const auto& [path, want] : std::vector<row>{
           {"Device.NUSP_OLT.ProvisionedONU.2.OnuID", ErrPathNotFound.Text()},
           {"Device.NUSP_OLT.ProvisionedONU.0.OnuID", ErrPathUnsupported.Text()},
           {"Device.NUSP_OLT.ProvisionedONU.x.", ErrPathUnsupported.Text()},
           {"Device.NUSP_OLT.ProvisionedONU.", ErrPathUnsupported.Text()},
           {"Device.NUSP_OLT.ProvisionedONU.1.OnuID",
            "olt: delete provisioned ONU: olt api /goform/delOntListConfig: http 500: busy"},
       }) {
    std::vector<std::string> one = {path};
    auto err = b->Delete(base::Background(), one);
    EXPECT_EQ(err ? err.Text() : "<nil>", want) << path;
  }
  EXPECT_EQ(olt.list(), (std::vector<std::string>{"0/1/3"}));
}

TEST(HostOLT, AddProvisionsOneONU) {
  fakeHostOLT olt;
  tempDir d;
  recordingRunner r;
  auto b = oltBackend(d, r, olt.url());
  auto msg = std::make_shared<Message>();
  appendField(*msg, "Device.NUSP_OLT.ProvisionedONU.Mode", String("sn"));
  // A number on the way in, but the form carries it as the string "3".
  appendField(*msg, "Device.NUSP_OLT.ProvisionedONU.LineID", Uint(3));
  appendField(*msg, "Device.NUSP_OLT.ProvisionedONU.Desc", String("<lab & co>"));
  appendField(*msg, "Device.NUSP_OLT.ProvisionedONU.OnuID", String("0/1/9"));
  // The leading space must be ignored. The returned path ends in the OnuID, not in a list
  // position.
  auto got = b->Add(base::Background(), " Device.NUSP_OLT.ProvisionedONU.", msg);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"Device.NUSP_OLT.ProvisionedONU.0/1/9"}));
  auto seen = olt.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"(/login/Auth {"password":"czNjcmV0","userName":"ops"})");
  EXPECT_EQ(seen[1],
            R"(/goform/setOntListConfig {"desc":"\u003clab \u0026 co\u003e","info":"","lineid":"3","mode":"sn","onuid":"0/1/9"})");

  // Without OnuID, or without a message: refused before anything is sent.
  olt.clear();
  auto noID = std::make_shared<Message>();
  appendField(*noID, "Device.NUSP_OLT.ProvisionedONU.Mode", String("sn"));
  got = b->Add(base::Background(), "Device.NUSP_OLT.ProvisionedONU.", noID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "olt: Add requires OnuID (e.g. 0/1/1)");
  got = b->Add(base::Background(), "Device.NUSP_OLT.ProvisionedONU.", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "olt: Add requires the provisioned ONU fields");
  EXPECT_TRUE(olt.seen().empty());

  // A refused login.
  tempDir d2;
  // The same valid message is sent again, so the password is the only thing that can make this Add
  // fail.
  auto wrong = oltBackend(d2, r, olt.url(), "nope");
  got = wrong->Add(base::Background(), "Device.NUSP_OLT.ProvisionedONU.", msg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "olt: login: olt api login: errCode=badpass");
}

TEST(HostOLT, ConcurrentFirstUsesShareOneClient) {
  tempDir d;
  recordingRunner r;
  auto b = oltBackend(d, r, "");
  std::vector<fiberolt::Client*> seen(4);
  {
    // The threads join at the end of this block, so all four slots are filled before they are
    // compared.
    std::vector<std::jthread> ts;
    // Each thread writes its own slot of a vector already at full size, so the writes need no
    // lock; k is captured by value because the loop goes on changing it.
    for (size_t k = 0; k < seen.size(); ++k) ts.emplace_back([&, k] { seen[k] = &b->oltClient(); });
  }
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
