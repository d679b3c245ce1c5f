// The cellular commands over a fake modem controller: the command table,
// merged ListSMS runs, interim answers followed by their ValueChange events,
// inbox capping and the result texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/cache.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/agent/operate.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/nusp/message_testing.hpp"
#include "internal/nusp/platforms/cellular/cellular.hpp"

namespace rodiravo::agent {
namespace {

using base::testing::Eventually;
using testing::memBackend;
using testing::tempDir;
using namespace std::chrono_literals;

// What every fake controller of a test shares: the calls made, the answers
// to give, and a gate that holds ListSMS and SendSMS while closed.
struct modemLab {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  base::Result<std::vector<std::string>> discover = std::vector<std::string>{"/dev/m1", "/dev/m2"};
  base::Error fail;
  std::string inbox = R"([{"index":"1","text":"hi"}])";
  modem::GNSSInfo gnss;
  bool gated = false;
  int closes = 0;
  void record(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  void waitGate() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !gated; });
  }
  void setGate(bool closed) {
    std::lock_guard l(mu);
    gated = closed;
    cv.notify_all();
  }
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return calls;
  }
};

class fakeModem : public modem::Controller, public modem::ControlController {
 public:
  explicit fakeModem(std::shared_ptr<modemLab> lab) : lab_(std::move(lab)) {}
  base::Error Close() override {
    std::lock_guard l(lab_->mu);
    ++lab_->closes;
    return {};
  }
  base::Error Connect(const std::string&, const std::string&) override { return {}; }
  base::Error Disconnect(const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Discover() override { return lab_->discover; }
  base::Result<std::optional<modem::Info>> GetInfo(const std::string&) override { return std::optional<modem::Info>{}; }
  base::Result<modem::SignalQuality> GetSignal(const std::string&) override { return modem::SignalQuality{}; }
  base::Error DeleteSMS(const std::string& d, const std::string& i) override { return rec("DeleteSMS " + d + " " + i); }
  base::Result<modem::GNSSInfo> GetGNSS(const std::string& d) override {
    if (auto e = rec("GetGNSS " + d)) return e;
    return lab_->gnss;
  }
  base::Result<std::string> ListSMS(const std::string& d) override {
    lab_->waitGate();
    if (auto e = rec("ListSMS " + d)) return e;
    return lab_->inbox;
  }
  base::Error SendSMS(const std::string& d, const std::string& n, const std::string& t) override {
    lab_->waitGate();
    return rec("SendSMS " + d + " " + n + " " + t);
  }
  base::Error SetAPNProfile(const std::string& d, int64_t p, const std::string& t, const std::string& a) override {
    return rec(base::Sprintf("SetAPNProfile %s %d %s %s", d, p, t, a));
  }
  base::Error SetFunctionality(const std::string& d, const std::string& m) override {
    return rec("SetFunctionality " + d + " " + m);
  }
  base::Error SetGNSS(const std::string& d, bool on) override { return rec(base::Sprintf("SetGNSS %s %t", d, on)); }
  base::Error SetIMEI(const std::string& d, const std::string& i) override { return rec("SetIMEI " + d + " " + i); }
  base::Error SetSIMSlot(const std::string& d, int64_t s) override { return rec(base::Sprintf("SetSIMSlot %s %d", d, s)); }

 private:
  base::Error rec(std::string c) {
    lab_->record(std::move(c));
    return lab_->fail;
  }
  std::shared_ptr<modemLab> lab_;
};

std::string cellStr(const nusp::Message& m, const std::string& path) {
  auto v = m.Get(path);
  return v ? nusp::ValueToString(*v) : "<absent>";
}

const std::string kIf1 = "Device.NUSP_CellularControl.Interface.1.";
const std::string kIf2 = "Device.NUSP_CellularControl.Interface.2.";

class CellularOperate : public ::testing::Test {
 protected:
  void SetUp() override {
    lab_ = std::make_shared<modemLab>();
    saved_ = nusp::platforms::newModemController;
    nusp::platforms::newModemController = [lab = lab_] { return std::make_unique<fakeModem>(lab); };
  }
  void TearDown() override { nusp::platforms::newModemController = saved_; }
  std::shared_ptr<modemLab> lab_;
  nusp::platforms::ModemControllerFactory saved_;
};

TEST_F(CellularOperate, CommandTable) {
  struct Case {
    int index;
    const char* cmd;
    std::vector<std::pair<std::string, std::string>> in;
    std::string call, status, message, inbox;
    base::Error fail;
  };
  lab_->gnss.Status = " Fix ";
  lab_->gnss.Latitude = 48.1234567;
  lab_->gnss.Longitude = -11.5;
  lab_->gnss.SatellitesUsed = 7;
  lab_->gnss.HDOP = 0.84;
  const Case cases[] = {
      {1, "ListSMS", {}, "ListSMS /dev/m1", "Success", "SMS inbox refreshed", R"([{"index":"1","text":"hi"}])", {}},
      {2, "SendSMS", {{"To", "+4912"}, {"Body", "hello"}}, "SendSMS /dev/m2 +4912 hello", "Success", "SMS sent", "", {}},
      {9, "SendSMS", {{"PhoneNumber", "1"}, {"Message", "m"}, {"To", "2"}}, "SendSMS /dev/m1 1 m", "Success",
       "SMS sent", "", {}},
      {1, "DeleteSMS", {{"SMSIndex", "4"}}, "DeleteSMS /dev/m1 4", "Success", "SMS deleted", "", {}},
      {1, "ApplyAPN", {{"APN", "internet"}, {"PDPType", "IPV4V6"}}, "SetAPNProfile /dev/m1 1 IPV4V6 internet",
       "Success", "APN profile applied", "", {}},
      {1, "ApplyAPN", {{"APN", "a"}, {"Profile", "x"}}, "SetAPNProfile /dev/m1 1  a", "Success", "APN profile applied",
       "", {}},
      {1, "ApplyAPN", {{"APNProfileNumber", "3"}}, "SetAPNProfile /dev/m1 3  ", "Success", "APN profile applied", "", {}},
      {1, "SetFunctionality", {}, "SetFunctionality /dev/m1 Full", "Success", "modem functionality set to Full", "", {}},
      {1, "SetFunctionality", {{"Mode", "Airplane"}}, "SetFunctionality /dev/m1 Airplane", "Success",
       "modem functionality set to Airplane", "", {}},
      {2, "SwitchSIM", {{"Slot", "2"}}, "SetSIMSlot /dev/m2 2", "Success", "SIM slot switched to 2", "", {}},
      {1, "SwitchSIM", {}, "SetSIMSlot /dev/m1 1", "Success", "SIM slot switched to 1", "", {}},
      {1, "SetIMEI", {{"IMEI", "490154203237518"}}, "SetIMEI /dev/m1 490154203237518", "Success",
       "IMEI command accepted", "", {}},
      {1, "StartGNSS", {{"ModemPath", "/dev/other"}}, "SetGNSS /dev/other true", "Success", "GNSS session started", "", {}},
      {1, "StopGNSS", {}, "SetGNSS /dev/m1 false", "Success", "GNSS session stopped", "", {}},
      {1, "RefreshGNSS", {}, "GetGNSS /dev/m1", "Success", "GNSS Fix 48.123457,-11.500000 sats=7 hdop=0.8", "", {}},
      {1, "SetIMEI", {{"IMEI", "1"}}, "SetIMEI /dev/m1 1", "Error", "modem refused", "", base::Error::New("modem refused")},
      {1, "ListSMS", {}, "ListSMS /dev/m1", "Error", "AT timeout", "", base::Error::New("AT timeout")},
  };
  for (const auto& c : cases) {
    lab_->calls.clear();
    lab_->fail = c.fail;
    auto [status, message, inbox] = runCellularOperate(c.index, c.cmd, nusp::testing::StringsMessage(c.in));
    const std::string name = std::to_string(c.index) + " " + c.cmd + " " + c.call;
    EXPECT_EQ(lab_->taken(), std::vector<std::string>{c.call}) << name;
    EXPECT_EQ(status, c.status) << name;
    EXPECT_EQ(message, c.message) << name;
    EXPECT_EQ(inbox, c.inbox) << name;
  }
  lab_->fail = {};
  EXPECT_EQ(std::get<1>(runCellularOperate(1, "Dial", nullptr)), "unsupported cellular operation Dial");
  // Every run closes its controller.
  EXPECT_EQ(lab_->closes, static_cast<int>(std::size(cases)) + 1);
  // Discovery failing or finding nothing: the empty device path goes on.
  lab_->discover = base::Error::New("no bus");
  lab_->calls.clear();
  runCellularOperate(1, "StopGNSS", nullptr);
  lab_->discover = std::vector<std::string>{};
  runCellularOperate(1, "StartGNSS", nullptr);
  EXPECT_EQ(lab_->taken(), (std::vector<std::string>{"SetGNSS  false", "SetGNSS  true"}));
  // A blank inbox reads as an empty list.
  lab_->inbox = " \n";
  EXPECT_EQ(std::get<2>(runCellularOperate(1, "ListSMS", nullptr)), "[]");
  // The stub offers no commands.
  nusp::platforms::newModemController = saved_;
  EXPECT_EQ(runCellularOperate(1, "ListSMS", nullptr),
            std::make_tuple(std::string("Error"), std::string("cellular control backend is not available"), std::string()));
}

TEST_F(CellularOperate, ListSMSRunsAreMergedPerInterface) {
  lab_->setGate(true);
  OperateOptions o;
  o.backend = std::make_shared<memBackend>();
  uspOperator op(o);
  auto first = std::async(std::launch::async, [&] {
    return op.handleOperate(base::Background(), kIf1 + "ListSMS()", nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return cellularOperateFlightWaiters("1.ListSMS") == 1; }));
  auto second = std::async(std::launch::async, [&] {
    return op.handleOperate(base::Background(), kIf1 + "ListSMS()", nullptr);
  });
  auto other = std::async(std::launch::async, [&] {
    return op.handleOperate(base::Background(), kIf2 + "ListSMS()", nullptr);
  });
  ASSERT_TRUE(Eventually([&] {
    return cellularOperateFlightWaiters("1.ListSMS") == 2 && cellularOperateFlightWaiters("2.ListSMS") == 1;
  }));
  lab_->setGate(false);
  auto a = first.get(), b = second.get(), c = other.get();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());  // one result message for both
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(cellStr(**a, kIf1 + "SMSInboxJSON"), R"([{"index":"1","text":"hi"}])");
  EXPECT_EQ(cellStr(**c, kIf2 + "LastCommandOutput"), "SMS inbox refreshed");
  auto calls = lab_->taken();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"ListSMS /dev/m1", "ListSMS /dev/m2"}));
  // The flight has ended: the next request runs again.
  ASSERT_TRUE(op.handleOperate(base::Background(), kIf1 + "ListSMS()", nullptr));
  EXPECT_EQ(lab_->taken().size(), 3u);
}

TEST_F(CellularOperate, InterimAnswerThenCacheAndValueChanges) {
  tempDir dir;
  auto cache = persistentDataModelCache::New(std::make_shared<memBackend>(), dir.File("cache"), 60s,
                                             std::make_shared<base::FakeClock>());
  nusp::Message old;
  old.SetString(kIf1 + "SMSInboxJSON", R"( [{"index":"0"}] )");
  ASSERT_FALSE(cache->Patch(&old));
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  OperateOptions o;
  o.backend = std::make_shared<memBackend>();
  o.cache = cache;
  o.emit = [&](const base::Context&, const nusp::USPEvent& ev) -> base::Error {
    EXPECT_EQ(ev.Type, nusp::USPEventType::ValueChange);
    std::lock_guard l(mu);
    events.emplace_back(ev.ObjPath, ev.ParamValue);
    return {};
  };
  uspOperator op(o);
  lab_->setGate(true);
  // Under 750 ms left: no wait at all.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 500ms);
  auto r = op.handleOperate(ctx, kIf1 + "SendSMS()", nusp::testing::StringsMessage({{"To", "+1"}, {"Body", "x"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(cellStr(**r, kIf1 + "LastCommandStatus"), "Idle");
  EXPECT_EQ(cellStr(**r, kIf1 + "LastCommandOutput"),
            "SendSMS is still running on the modem; the result is pushed when it completes");
  EXPECT_EQ(cellStr(**r, kIf1 + "SMSInboxJSON"), "<absent>");
  r = op.handleOperate(ctx, kIf1 + "ListSMS()", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(cellStr(**r, kIf1 + "LastCommandStatus"), "Success");
  EXPECT_EQ(cellStr(**r, kIf1 + "LastCommandOutput"), "SMS inbox is loading; the refreshed inbox is pushed when ready");
  EXPECT_EQ(cellStr(**r, kIf1 + "SMSInboxJSON"), R"([{"index":"0"}])");  // the cached inbox, trimmed
  cancel();
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(events.empty());  // interim answers are neither cached nor pushed
  }
  lab_->setGate(false);
  auto has = [&](const std::string& path, const std::string& value) {
    std::lock_guard l(mu);
    return std::find(events.begin(), events.end(), std::make_pair(path, value)) != events.end();
  };
  ASSERT_TRUE(Eventually([&] {
    return has(kIf1 + "LastCommandOutput", "SMS sent") && has(kIf1 + "LastCommandOutput", "SMS inbox refreshed") &&
           has(kIf1 + "SMSInboxJSON", R"([{"index":"1","text":"hi"}])");
  }));
  EXPECT_TRUE(has(kIf1 + "LastCommandStatus", "Success"));
  auto cached = cache->Value(kIf1 + "SMSInboxJSON");
  ASSERT_TRUE(cached);
  EXPECT_EQ(nusp::ValueToString(*cached), R"([{"index":"1","text":"hi"}])");
  cache->Shutdown();
}

TEST_F(CellularOperate, FailedEmissionStopsTheRestAndIsLogged) {
  tempDir dir;
  auto cache = persistentDataModelCache::New(std::make_shared<memBackend>(), dir.File("cache"), 60s,
                                             std::make_shared<base::FakeClock>());
  std::atomic<int> sent{0};
  OperateOptions o;
  o.backend = std::make_shared<memBackend>();
  o.cache = cache;
  o.emit = [&](const base::Context&, const nusp::USPEvent&) -> base::Error {
    ++sent;
    return base::Error::New("controller gone");
  };
  base::LogCapture logs;
  uspOperator op(o);
  auto r = op.handleOperate(base::Background(), kIf2 + "StopGNSS()", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(cellStr(**r, kIf2 + "LastCommandOutput"), "GNSS session stopped");
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains("[USP] Cellular operate notify warning: continue_on_error=true path=\"" + kIf2 +
                         "LastCommandStatus\" err=controller gone");
  }));
  EXPECT_EQ(sent, 1);
  cache->Shutdown();
}

TEST(CellularOperateTexts, PathErrorsAndRecovery) {
  OperateOptions o;
  o.backend = std::make_shared<memBackend>();
  o.cellular = [](int, const std::string& cmd, nusp::MessagePtr) {
    return std::make_tuple(std::string("Success"), cmd, std::string());
  };
  uspOperator op(o);
  for (const char* bad : {"Device.NUSP_CellularControl.Interface.-1.ListSMS()",
                          "Device.NUSP_CellularControl.Interface.1.listsms()",
                          "Device.NUSP_CellularControl.Interface.1.SendSMS",
                          "Device.NUSP_CellularControl.Interface.ListSMS()"}) {
    auto r = op.handleOperate(base::Background(), bad, nullptr);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), nusp::ErrPathUnsupported)) << bad;
  }
  struct {
    std::vector<std::pair<std::string, std::string>> in;
    const char* ran;
  } hints[] = {
      {{{"Operation", "operation:ListSMS()"}}, "ListSMS"},
      {{{"LastCommandOutput", "Device.NUSP_CellularControl.Interface.2.RefreshGNSS()"}}, "RefreshGNSS"},
      {{{"Slot", "2"}}, "SwitchSIM"},
      {{{"IMEIOverride", "1"}}, "SetIMEI"},
  };
  for (const auto& h : hints) {
    auto r = op.handleOperate(base::Background(), kIf2, nusp::testing::StringsMessage(h.in));
    ASSERT_TRUE(r) << h.ran;
    EXPECT_EQ(cellStr(**r, kIf2 + "LastCommandOutput"), h.ran);
  }
}

TEST(CellularOperateTexts, InboxCapping) {
  std::string big = "[";
  int rows = 0;
  while (big.size() < 20000) {
    if (rows) big += ",";
    big += base::Sprintf(R"({"index":"%d","text":"%s"})", rows++, std::string(40, 'x'));
  }
  big += "]";
  const std::string capped = capSMSInboxJSON(big, 16384);
  EXPECT_LE(capped.size(), 16384u);
  auto j = nlohmann::json::parse(capped);
  ASSERT_TRUE(j.is_array());
  EXPECT_GT(j.size(), 100u);
  EXPECT_EQ(j.back()["index"], std::to_string(rows - 1));  // the last rows are kept
  EXPECT_EQ(j.front()["index"], std::to_string(rows - static_cast<int>(j.size())));

  std::string exact = "[\"" + std::string(16380, 'a') + "\"]";
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_EQ(capSMSInboxJSON(exact, 16384), exact);
  EXPECT_EQ(capSMSInboxJSON(std::string(17000, 'z'), 16384), "[]");
  EXPECT_EQ(capSMSInboxJSON("not json", 0), "not json");
  // An object keeps its members around the capped list, keys in order.
  EXPECT_EQ(capSMSInboxJSON(R"({"z":1,"messages":["aaaa","bbbb","cccc"],"a":true})", 44),
            R"({"a":true,"messages":["bbbb","cccc"],"z":1})");
  // Not even the wrapping fits.
  EXPECT_EQ(capSMSInboxJSON(R"({"note":"a long text that cannot fit","m":["x"]})", 20), "[]");
}

TEST(CellularOperateTexts, StatusGNSSAndBudget) {
  std::string longText;
  while (longText.size() < 5000) longText += "é€";
  const auto m = cellularOperateStatus(3, "Error", longText, "");
  const std::string out = cellStr(m, "Device.NUSP_CellularControl.Interface.3.LastCommandOutput");
  EXPECT_LE(out.size(), 4096u);
  EXPECT_GE(out.size(), 4092u);
  EXPECT_EQ(longText.compare(0, out.size(), out), 0);
  EXPECT_NE(static_cast<unsigned char>(longText[out.size()]) & 0xC0, 0x80);  // cut at a character start
  EXPECT_EQ(m.Fields().size(), 2u);

  modem::GNSSInfo g;
  EXPECT_EQ(cellularGNSSOutput(nullptr), "GNSS status unavailable");
  EXPECT_EQ(cellularGNSSOutput(&g), "GNSS Unknown");
  g.Status = "NoFix";
  g.Longitude = 0.0000004;
  g.SatellitesUsed = 0;
  EXPECT_EQ(cellularGNSSOutput(&g), "GNSS NoFix 0.000000,0.000000 sats=0 hdop=0.0");

  EXPECT_EQ(cellularOperateWaitBudget(base::Background()), 3500ms);
  auto [c10, x10] = base::WithTimeout(base::Background(), 10s);
  EXPECT_EQ(cellularOperateWaitBudget(c10), 3500ms);
  auto [c4, x4] = base::WithTimeout(base::Background(), 4s);
  const auto b = cellularOperateWaitBudget(c4);
  EXPECT_LE(b, 3250ms);
  EXPECT_GT(b, 0ms);
  auto [c05, x05] = base::WithTimeout(base::Background(), 500ms);
  EXPECT_EQ(cellularOperateWaitBudget(c05), 0ns);
  x10(), x4(), x05();
}

}  // namespace
}  // namespace rodiravo::agent
