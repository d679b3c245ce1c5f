/*
 * Tests the OpenWrt backend with the world around it replaced: files live in a temporary tree,
 * commands go to a recording runner and bus calls to injected callers. Many tests overwrite the
 * backend's function members, such as plan steps, setters or the snapshot, then call Collect, Set,
 * Delete or Warmup and check what ran and what came back. Timed tests use a fake clock and wait
 * until a sleeper is registered before they advance it, as time moved earlier would be lost on the
 * timer. Small locked helpers carry signals between the test thread and background tasks. The last
 * group covers the coalescer that merges Wi-Fi reload requests.
 */
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::recordingRunner;
using testing::tempDir;

// Bus calls seen by an injected parameter caller, with a wait for a count.
struct busLog {
  // Guards the vectors below, as the caller may run on a background task while the test thread
  // counts or waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // Whether the context was already done when the call arrived, at the same index as in calls.
  std::vector<bool> ctxDone;
  // Filled only when clock is set; without one it stays empty and its indexes do not match those
  // of calls.
  std::vector<base::Clock::SteadyTime> at;
  // Not owned, and to be set before the first call comes in.
  base::Clock* clock = nullptr;

  // The returned function holds this object's address, so the log has to outlive whatever may
  // still call it, a pending reload included.
  UbusParamCallFunc caller() {
    return [this](const base::Context& ctx, const std::string& object, const std::string& method,
                  const nlohmann::json& args) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back(object + "." + method + " " + args.dump());
      ctxDone.push_back(ctx.IsDone());
      if (clock) at.push_back(clock->SteadyNow());
      cv.notify_all();
      return std::string("{}");
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // The 30s limit is real time even when the test runs on a fake clock. It returns false on
  // timeout, so a call that never comes fails the test instead of hanging it.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return calls.size() >= n; });
  }
};

// A one-way gate between threads. Once released it stays open, so a release before the wait is not
// lost and later waits pass at once. The wait has no time limit, so a test must release it before
// anything joins the waiting task.
struct latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

// The paths are only named here, not created; each test writes the files it needs. A file that is
// not written is simply absent from the tree.
OpenWrtBackendOptions fixtureOptions(const tempDir& dir, recordingRunner& runner) {
  OpenWrtBackendOptions o;
  o.UCIConfigDir = dir.file("config");
  o.StatePath = dir.file("state.json");
  o.HostnamePath = dir.file("proc_hostname");
  o.EtcHostnamePath = dir.file("etc_hostname");
  o.TZPath = dir.file("TZ");
  o.NetClassDir = dir.file("net");
  o.CommandRunner = runner.runner();
  // Nothing may reach this machine's bus or its HTTP port.
  o.UbusCaller = [](const std::string&, const std::string&, std::chrono::nanoseconds)
      -> base::Result<std::vector<uint8_t>> { return base::Unexpected(base::Error::New("no bus in tests")); };
  return o;
}

TEST(OpenWrtBackend, DefaultsAndOptionsCopy) {
  OpenWrtBackend b(OpenWrtBackendOptions{});
  EXPECT_EQ(b.uciConfigDir, "/etc/config");
  EXPECT_THAT(b.statePath, HasSubstr("usp-openwrt.json"));
  EXPECT_EQ(b.etcHostnamePath, "/etc/hostname");
  EXPECT_EQ(b.zoneInfoDir, "/usr/share/zoneinfo");
  EXPECT_EQ(b.netClassDir, "/sys/class/net");
  EXPECT_EQ(b.dhcpLeasesPath, "/tmp/dhcp.leases");
  EXPECT_EQ(b.arpPath, "/proc/net/arp");
  EXPECT_EQ(b.easyMeshTopologyPath, "/etc/topo-ezmesh.json");
  EXPECT_EQ(b.easyMeshVerifyInterval, 2s);
  EXPECT_EQ(b.easyMeshStableDuration, 10s);
  EXPECT_EQ(b.easyMeshCommandTimeout, 30s);
  EXPECT_EQ(b.ubus->timeout, 3s);
  // A default caller is filled in, as the lines below show, yet this flag stays false: it tells
  // whether the caller came from the options, not whether there is one.
  EXPECT_FALSE(b.ubus->callerInjected);
  ASSERT_TRUE(b.ubus->client);
  EXPECT_TRUE(b.ubus->caller);
  EXPECT_EQ(b.wifiReload->delay(), 800ms);
  // The hook is set because the default delay is not negative; the second backend below, with a
  // negative delay, has none.
  EXPECT_TRUE(b.uci->requestWiFiReload);

  OpenWrtBackendOptions o;
  o.UCIConfigDir = "  ";            // blank: the default
  o.NetClassDir = " /x/net ";       // used untrimmed
  o.WiFiReloadDelay = -1ns;         // stays negative: reload at once
  o.UbusTimeout = -5s;
  OpenWrtBackend c(o);
  EXPECT_EQ(c.uciConfigDir, "/etc/config");
  EXPECT_EQ(c.netClassDir, " /x/net ");
  EXPECT_EQ(c.wifiReload->delay(), -1ns);
  EXPECT_FALSE(c.uci->requestWiFiReload);
  // Unlike the reload delay, a negative bus timeout has no meaning of its own and gives way to the
  // default.
  EXPECT_EQ(c.ubus->timeout, 3s);
}

// Checks which caller a bus call goes to, what it receives and which time limit applies.
TEST(OpenWrtBackend, CallUbusWithTimeoutTable) {
  struct seen {
    std::string who;
    std::chrono::nanoseconds limit{0};
    // Set by the parameter caller only, to whether the context was still live at the call; it does
    // not look at a deadline.
    bool withDeadline = false;
  };
  std::vector<seen> log;
  // Returns the two bytes of an empty JSON object, which callUbusWithTimeout hands back as the
  // text "{}".
  UbusCallFunc plain = [&](const std::string& o, const std::string& m, std::chrono::nanoseconds limit)
      -> base::Result<std::vector<uint8_t>> {
    log.push_back({"plain " + o + "." + m, limit});
    return std::vector<uint8_t>{'{', '}'};
  };
  UbusParamCallFunc param = [&](const base::Context& ctx, const std::string& o, const std::string& m,
                                const nlohmann::json& args) -> base::Result<std::string> {
    log.push_back({"param " + o + "." + m + " " + args.dump(), 0ns, !ctx.IsDone()});
    return std::string("{\"p\":1}");
  };
  const nlohmann::json args = {{"name", "lan"}};

  {  // The parameter caller is preferred, with or without arguments.
    OpenWrtBackendOptions o;
    o.UbusCaller = plain;
    o.UbusParamCaller = param;
    OpenWrtBackend b(o);
    auto r = b.callUbusWithTimeout(base::Background(), "network.interface", "status", args, 0ns);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "{\"p\":1}");
    ASSERT_EQ(log.size(), 1u);
    // The arguments reach the parameter caller as JSON, and the plain caller, though also set,
    // left no entry.
    EXPECT_EQ(log[0].who, "param network.interface.status {\"name\":\"lan\"}");
    log.clear();
  }
  {  // An injected plain caller takes calls with arguments too, dropping them; 0 takes ubusTimeout.
    OpenWrtBackendOptions o;
    o.UbusCaller = plain;
    o.UbusTimeout = 7s;
    OpenWrtBackend b(o);
    EXPECT_TRUE(b.ubus->callerInjected);
    auto r = b.callUbusWithTimeout(base::Background(), "network.interface", "status", args, 0ns);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "{}");
    // An explicit limit goes before the configured one: 2s is passed on here although UbusTimeout
    // is 7s.
    ASSERT_TRUE(b.callUbusWithTimeout(base::Background(), "system", "board", nullptr, 2s));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].who, "plain network.interface.status");
    EXPECT_EQ(log[0].limit, 7s);
    EXPECT_EQ(log[1].limit, 2s);
    log.clear();
  }
  {  // Without a caller or client.
    OpenWrtBackend b(OpenWrtBackendOptions{});
    // The whole policy has to be replaced, because the constructor fills in a default caller and
    // client even from empty options.
    b.ubus = std::make_shared<openWrtUbusPolicy>();
    auto r = b.callUbusWithTimeout(base::Background(), "system", "board", nullptr, 0ns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ubus unavailable");
  }
  // The free function takes the backend as a pointer and answers null with an error instead of
  // reading through it.
  auto r = callUbusWithTimeout(nullptr, base::Background(), "system", "board", nullptr, 0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nil OpenWrt backend");
}

TEST(OpenWrtBackend, DefaultCallersReachTheClientWithoutLeakingTheSession) {
  // No socket and an unreachable HTTP endpoint: both roads end at the client.
  ubus::ClientOptions co;
  co.URL = "http://127.0.0.1:1/ubus";
  co.SessionID = "s3cr3t-session";
  co.NativeSocketPaths = {"/nonexistent/ubus.sock"};
  OpenWrtBackendOptions o;
  o.UbusClient = ubus::NewClient(co);
  o.UbusTimeout = 2s;
  OpenWrtBackend b(o);
  // Null and an object cover calls without and with arguments, which may take different default
  // callers; both must end in the client's HTTP error.
  for (const nlohmann::json& args : {nlohmann::json(nullptr), nlohmann::json{{"name", "lan"}}}) {
    auto r = b.callUbusWithTimeout(base::Background(), "network", "reload", args, 0ns);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("HTTP ubus network.reload: "));
    // The error names the object and method of the call, but the session ID given to the client
    // must not appear in it, since such texts end up in logs.
    EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("s3cr3t")));
  }
}

TEST(OpenWrtBackend, PlanOrderSourcesAndFaults) {
  OpenWrtBackend b(OpenWrtBackendOptions{});
  std::vector<std::pair<std::string, int64_t>> sources;
  // Budgets are compared in whole seconds, so the 4 beside openwrt.wifi stands for 4s.
  for (const auto& s : b.plan) sources.emplace_back(s.source, std::chrono::duration_cast<std::chrono::seconds>(s.budget).count());
  EXPECT_THAT(sources, ElementsAre(std::pair<std::string, int64_t>{"openwrt.firewall", 0}, std::pair<std::string, int64_t>{"openwrt.wifi", 4},
                                   std::pair<std::string, int64_t>{"openwrt.network.interfaces", 0},
                                   std::pair<std::string, int64_t>{"openwrt.network.services", 0}, std::pair<std::string, int64_t>{"openwrt.cpu", 0},
                                   std::pair<std::string, int64_t>{"openwrt.cellular.runtime", 0},
                                   std::pair<std::string, int64_t>{"openwrt.cellular.config", 0}, std::pair<std::string, int64_t>{"openwrt.gnss", 0},
                                   std::pair<std::string, int64_t>{"openwrt.mesh.runtime", 0}, std::pair<std::string, int64_t>{"openwrt.mesh.topology", 3},
                                   std::pair<std::string, int64_t>{"openwrt.mesh.config", 2}, std::pair<std::string, int64_t>{"openwrt.norvalemesh", 0},
                                   std::pair<std::string, int64_t>{"openwrt.link.discovery", 0}, std::pair<std::string, int64_t>{"openwrt.wifi.scan", 0},
                                   std::pair<std::string, int64_t>{"openwrt.dns.control", 0}, std::pair<std::string, int64_t>{"openwrt.wifi.spectral", 0},
                                   std::pair<std::string, int64_t>{"openwrt.wifi.telemetry", 0},
                                   std::pair<std::string, int64_t>{"openwrt.traffic.telemetry", 0}));

  // Every step writes its own field; the snapshot faults, one step fails, one faults.
  bool baseWritten = false;
  // A thrown exception must not end the collection: the base fields are still written, and the
  // plan still runs.
  b.collectSnapshot = [](const base::Context&) -> openWrtSnapshot { throw std::runtime_error("snapshot broke"); };
  b.writeBaseFields = [&](Message& m, const openWrtSnapshot&) {
    baseWritten = true;
    appendField(m, "Device.RootDataModelVersion", String("2.18"));
  };
  for (size_t i = 0; i < b.plan.size(); ++i) {
    // Copied so that the step's lambda can hold its own source name and index after this turn of
    // the loop is over.
    const std::string src = b.plan[i].source;
    b.plan[i].run = [src, i](const base::Context&, Message& m) -> base::Error {
      // The two ways a step can break, a returned error here and an exception on the next line,
      // must both be logged and stepped over.
      if (src == "openwrt.firewall") return base::Error::New("no firewall package");
      if (src == "openwrt.wifi.scan") throw std::runtime_error("nl80211 unavailable");
      appendField(m, "Device.X_Test." + std::to_string(i), String(src));
      return {};
    };
  }
  // Has to exist before Collect, or the messages checked at the end would not be captured.
  base::LogCapture logs;
  auto r = b.Collect(base::Background(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(baseWritten);
  std::vector<std::string> written;
  for (const auto& f : r->Fields()) written.push_back(f.Path);
  // An ASSERT, because the lines below index up to 16.
  ASSERT_EQ(written.size(), 17u);  // base field + 18 steps - 2 broken
  // The base field takes the place of the failed step 0, so steps 1 to 12 sit at their own index.
  // Step 13, the scan, is gone too, so later ones move up by one: step 14 is at 13 and step 17 at
  // 16.
  EXPECT_EQ(written[0], "Device.RootDataModelVersion");
  EXPECT_EQ(written[1], "Device.X_Test.1");   // wifi follows the failed firewall
  EXPECT_EQ(written[13], "Device.X_Test.14");  // dns.control follows the faulted scan
  EXPECT_EQ(written[16], "Device.X_Test.17");
  // An exception is logged with "panic: " before its text, a returned error without it. Other log
  // lines are allowed.
  EXPECT_THAT(logs.Messages(),
              ::testing::IsSupersetOf(
                  {HasSubstr("source=openwrt.snapshot continue_on_error=true err=panic: snapshot broke"),
                   HasSubstr("source=openwrt.firewall continue_on_error=true err=no firewall package"),
                   HasSubstr("source=openwrt.wifi.scan continue_on_error=true err=panic: nl80211 unavailable")}));
}

TEST(OpenWrtBackend, WiFiOverBudgetServesItsLastResult) {
  base::FakeClock clock;
  OpenWrtBackendOptions o;
  o.Now = &clock;
  auto b = std::make_shared<OpenWrtBackend>(o);
  // Silences the other steps so that the only field comes from the Wi-Fi step replaced below.
  for (auto& s : b->plan) s.run = [](const base::Context&, Message&) { return base::Error(); };
  b->collectSnapshot = [](const base::Context&) { return openWrtSnapshot{}; };
  latch slow;
  bool slowRun = false;
  auto& wifi = b->plan[1];
  // The step is picked by index, so a changed plan order stops the test here instead of replacing
  // the wrong step.
  ASSERT_EQ(wifi.source, "openwrt.wifi");
  wifi.run = [&](const base::Context&, Message& m) {
    if (slowRun) {
      slow.wait();
      appendField(m, "Device.WiFi.RadioNumberOfEntries", Uint(2));
    } else {
      appendField(m, "Device.WiFi.RadioNumberOfEntries", Uint(1));
    }
    return base::Error();
  };
  // This run ends within its budget, and its result, 1, is what the overdue run below falls back
  // on.
  auto first = b->Collect(base::Background(), {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Get("Device.WiFi.RadioNumberOfEntries"), Uint(1));

  slowRun = true;
  base::LogCapture logs;
  std::optional<Message> second;
  // Collect blocks until its run ends or the fake time passes, so it needs its own thread while
  // this one moves the clock.
  std::thread collector([&] { second = *b->Collect(base::Background(), {}); });
  // Waits until the budget's timer is asleep. If the clock moved first, the timer would start
  // after the jump, and the join below could wait forever.
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  clock.Advance(4s);
  collector.join();
  // The blocked run would have written 2, so the 1 can only be the result kept from the first
  // collection.
  EXPECT_EQ(second->Get("Device.WiFi.RadioNumberOfEntries"), Uint(1));
  EXPECT_THAT(logs.Messages(), ::testing::Contains(HasSubstr("source=openwrt.wifi budget=4s; serving last result")));
  slow.release();
  // The next collection waits for the late run (or runs anew) and takes its result.
  auto third = b->Collect(base::Background(), {});
  // The value 2 shows that the kept result was replaced and that going over budget once does not
  // hold the step at its old value.
  EXPECT_EQ(third->Get("Device.WiFi.RadioNumberOfEntries"), Uint(2));
}

TEST(OpenWrtBackend, CollectNarrowedByPaths) {
  OpenWrtBackend b(OpenWrtBackendOptions{});
  for (auto& s : b.plan) s.run = [](const base::Context&, Message&) { return base::Error(); };
  b.collectSnapshot = [](const base::Context&) { return openWrtSnapshot{}; };
  // Written in an unsorted order on purpose, with fields both inside and outside the paths asked
  // for.
  b.writeBaseFields = [](Message& m, const openWrtSnapshot&) {
    appendField(m, "Device.DeviceInfo.Manufacturer", String("OpenWrt"));
    appendField(m, "Device.Time.LocalTimeZone", String("UTC"));
    appendField(m, "Device.DeviceInfo.HostName", String("router"));
    appendField(m, "Device.Time.Enable", Bool(true));
    appendField(m, "Device.IP.ULAPrefix", String("fd00::/48"));
  };
  // One object path, which selects everything below it and is trimmed of its spaces, and one full
  // parameter name, which selects only itself.
  const std::vector<std::string> paths = {" Device.Time. ", "Device.DeviceInfo.HostName"};
  auto r = b.Collect(base::Background(), paths);
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& f : r->Fields()) got.push_back(f.Path);
  // Neither the order of writing nor that of the request: the narrowed result comes sorted by
  // path. Manufacturer and ULAPrefix match no path and are dropped.
  EXPECT_THAT(got, ElementsAre("Device.DeviceInfo.HostName", "Device.Time.Enable", "Device.Time.LocalTimeZone"));

  const std::vector<std::string> none = {"Device.Nothing."};
  auto e = b.Collect(base::Background(), none);
  ASSERT_TRUE(e);
  // Paths that match nothing give an empty message, not an error.
  EXPECT_TRUE(e->Fields().empty());
}

// Set trims the path, tries the fixed setters and then asks the families in turn, until one
// answers with anything but the bare ErrPathUnsupported.
TEST(OpenWrtBackend, SetDispatch) {
  OpenWrtBackend b(OpenWrtBackendOptions{});
  std::vector<std::string> asked;
  base::Error refused = base::Error::New("nusp openwrt dhcp: bad lease time");
  // Wraps the sentinel, so that its text contains it although it is a different error; one row
  // shows that this ends the search.
  base::Error wrapped = base::Errorf("mesh: %w", ErrPathUnsupported);
  // Only the function of the first entry is replaced. Its path stays, and the first row shows that
  // it answers for Device.Time.Enable without any family being asked.
  b.fixedSetters[0].second = [&](const base::Context&, const std::string& p, const Value&) {
    asked.push_back("fixed " + p);
    return base::Error();
  };
  // Binds by reference, so the assignment below changes the backend's own table. The name is
  // copied into the lambda because a structured binding cannot be captured directly in C++17.
  for (auto& [name, family] : b.setFamilies) {
    family = [&, name = name](const base::Context&, const std::string& p, const Value&) -> base::Error {
      asked.push_back(name);
      if (name == "services" && p == "Device.DHCPv4.Server.Pool.1.LeaseTime") return {};
      if (name == "services" && p == "Device.DHCPv4.Server.Pool.1.MinAddress") return refused;
      if (name == "cellular" && p == "Device.Cellular.Interface.1.Enable") return refused;
      if (name == "mesh" && p == "Device.NUSP_MeshTelemetry.X") return wrapped;
      // The bare sentinel means that the path is not this family's, so the next one is asked.
      return ErrPathUnsupported;
    };
  }
  struct row {
    std::string path;
    std::vector<std::string> asked;
    std::string err;  // "" success, "unsupported" the bare sentinel
  };
  const std::vector<row> rows = {
      {"  Device.Time.Enable \t", {"fixed Device.Time.Enable"}, ""},
      {"Device.DHCPv4.Server.Pool.1.LeaseTime", {"wifi", "cellular", "mesh", "norvalemesh", "services"}, ""},
      {"Device.DHCPv4.Server.Pool.1.MinAddress",
       {"wifi", "cellular", "mesh", "norvalemesh", "services"},
       "nusp openwrt dhcp: bad lease time"},
      {"Device.Cellular.Interface.1.Enable", {"wifi", "cellular"}, "nusp openwrt dhcp: bad lease time"},
      {"Device.NUSP_MeshTelemetry.X", {"wifi", "cellular", "mesh"}, "mesh: nusp: path unsupported"},
      {"Device.Unknown.Thing", {"wifi", "cellular", "mesh", "norvalemesh", "services"}, "unsupported"},
  };
  for (const auto& r : rows) {
    // Each row must see only its own calls, and the lambdas above append to this same vector.
    asked.clear();
    base::Error err = b.Set(base::Background(), r.path, Bool(true));
    // Compares the whole list, so it fails both when a family is skipped and when one is asked
    // after the answer was found.
    EXPECT_EQ(asked, r.asked) << r.path;
    if (r.err.empty()) {
      EXPECT_FALSE(err) << r.path << ": " << err.Text();
    } else if (r.err == "unsupported") {
      // SameAs asks for the sentinel itself, so an error that merely wraps it would not pass.
      EXPECT_TRUE(err.SameAs(ErrPathUnsupported)) << r.path;
    } else {
      EXPECT_EQ(err.Text(), r.err) << r.path;
    }
  }
}

TEST(OpenWrtBackend, DeleteStopsAtTheFirstFailure) {
  tempDir dir;
  recordingRunner runner;
  dir.write("config/network", "config globals 'globals'\n\toption ula_prefix 'fd12::/48'\n\toption packet_steering '1'\n");
  auto o = fixtureOptions(dir, runner);
  OpenWrtBackend b(o);
  // Makes the lookup of init scripts start in the temporary tree, where the next line puts the
  // network script.
  b.uci->scriptRoot = dir.file("root");
  dir.write("root/etc/init.d/network", "#!/bin/sh\n");
  std::vector<std::string> cleared;
  base::Error stateErr;
  // Reads stateErr through a reference, so the assignment further down changes what later deletes
  // meet.
  b.clearStateField = [&](const std::string& f) {
    cleared.push_back(f);
    return stateErr;
  };
  // The first path is trimmed and cleared, the second is unknown and stops the loop, and the third
  // is never reached. That is why only friendly_name was cleared when the error comes back.
  const std::vector<std::string> paths = {" Device.DeviceInfo.FriendlyName", "Device.Nothing.Here",
                                          "Device.DeviceInfo.ProvisioningCode"};
  EXPECT_TRUE(b.Delete(base::Background(), paths).SameAs(ErrPathUnsupported));
  EXPECT_THAT(cleared, ElementsAre("friendly_name"));

  cleared.clear();
  stateErr = base::Error::New("state: disk full");
  const std::vector<std::string> two = {"Device.DeviceInfo.ProvisioningCode", "Device.DeviceInfo.FriendlyName"};
  // The store's own error comes back unchanged, and the second path is not tried.
  EXPECT_EQ(b.Delete(base::Background(), two).Text(), "state: disk full");
  EXPECT_THAT(cleared, ElementsAre("provisioning_code"));

  // Nothing to delete counts as success; an Error is true only when it holds a failure.
  EXPECT_FALSE(b.Delete(base::Background(), {}));

  const std::vector<std::string> ula = {"Device.IP.ULAPrefix"};
  EXPECT_FALSE(b.Delete(base::Background(), ula));
  std::ifstream in(dir.file("config/network"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Only the ula_prefix line is gone. The section and its other option stay exactly as written,
  // tabs included.
  EXPECT_EQ(text, "config globals 'globals'\n\toption packet_steering '1'\n");
  // Removing the option from the file is not enough: the network service also has to be told to
  // reload.
  EXPECT_THAT(runner.calls(), ::testing::Contains(HasSubstr("etc/init.d/network|reload")));
}

TEST(OpenWrtBackend, WarmupWithCancelledContextReturnsAtOnce) {
  // Declared before the backend: its task outlives the first Warmup and
  // still reads them until the backend joins it.
  latch discovery;
  // Atomic because the backend's task sets it while the test thread reads it.
  std::atomic<bool> finished{false};
  OpenWrtBackend b(OpenWrtBackendOptions{});
  b.startCellularMonitor = [&] {
    discovery.wait();
    finished = true;
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Discovery is still held by the latch, so a return here proves that Warmup gave up its wait on
  // the cancelled context; the flag below confirms that the task has not ended.
  EXPECT_TRUE(b.Warmup(ctx).SameAs(base::ErrCanceled));
  EXPECT_FALSE(finished);
  // Lets the first task end. Without it the backend could never join that task.
  discovery.release();
  // A live context waits for the first discovery.
  b.startCellularMonitor = [&] { finished = true; };
  EXPECT_FALSE(b.Warmup(base::Background()));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(b.Close());
}

#if !defined(_WIN32)  // Windows believes no marker file (detect_windows_test.cpp)
TEST(OpenWrtBackend, NewBackendBuildsItOnOpenWrtMarkers) {
  tempDir dir;
  dir.write("etc/openwrt_release", "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\n");
  dir.write("config/wireless", "config wifi-device 'radio0'\n\toption type 'mac80211'\n");
  dir.write("net/.keep", "");
  Options opts;
  // Detection has to work from the marker files alone here, as no kind is forced.
  opts.Kind = "auto";
  opts.OpenWrtReleasePath = dir.file("etc/openwrt_release");
  opts.UCIConfigDir = dir.file("config");
  opts.NetClassDir = dir.file("net");
  opts.UbusTimeout = 5s;
  opts.UbusCaller = [](const std::string&, const std::string&, std::chrono::nanoseconds)
      -> base::Result<std::vector<uint8_t>> { return std::vector<uint8_t>{}; };
  recordingRunner runner;
  runner.outputs["uname"] = "x86_64\n";
  opts.CommandRunner = runner.runner();
  auto backend = NewBackend(opts);
  auto* b = dynamic_cast<OpenWrtBackend*>(backend.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->uciConfigDir, dir.file("config"));
  EXPECT_EQ(b->openWrtReleasePath, dir.file("etc/openwrt_release"));
  EXPECT_EQ(b->netClassDir, dir.file("net"));
  EXPECT_EQ(b->ubus->timeout, 5s);
  EXPECT_TRUE(b->ubus->callerInjected);
  EXPECT_EQ(b->tzPath, "/etc/TZ");  // not taken from the platform options
  EXPECT_EQ(b->wifiReload->delay(), 800ms);
  // Warm-up is a separate interface, reached by casting the pointer that NewBackend returns.
  EXPECT_NE(dynamic_cast<Warmer*>(backend.get()), nullptr);
  // The collection answers with the interface and processor rows.
  auto m = backend->Collect(base::Background(), {});
  ASSERT_TRUE(m);
  // The newline in the runner's output is trimmed, and x86_64 passes through under its own name.
  EXPECT_EQ(m->Get("Device.DeviceInfo.Processor.1.Architecture"), String("x86_64"));
  // The runner records a call as the command and its arguments joined by a bar.
  EXPECT_THAT(runner.calls(), ::testing::Contains("uname|-m"));
}

#endif

#if !defined(_WIN32)  // sh and sleep
TEST(OpenWrtCommandRunner, RunsWithoutShellAndNamesTheFailure) {
  // The runner starts a program with an argument list. The shell is here only because the test
  // names it as that program.
  auto ok = defaultOpenWrtCommandRunner(base::Background(), "sh", {"-c", "echo out; echo err >&2"}, {});
  ASSERT_TRUE(ok) << ok.error().Text();
  // Error output is merged into the same text as standard output.
  EXPECT_EQ(ok->stdout_text, "out\nerr\n");
  auto bad = defaultOpenWrtCommandRunner(base::Background(), "sh", {"-c", "echo nope; exit 3"}, {});
  ASSERT_FALSE(bad);
  // The message is built from the command line, the exit status and the output with its newline
  // trimmed, so a log line alone shows what failed.
  EXPECT_EQ(bad.error().Text(), "sh -c echo nope; exit 3: exit status 3: nope");
  base::CommandOptions shortLimit;
  // Far shorter than the 30s sleep, so only the limit can end the command.
  shortLimit.timeout = 200ms;
  auto slow = defaultOpenWrtCommandRunner(base::Background(), "sleep", {"30"}, shortLimit);
  ASSERT_FALSE(slow);
  // Looks through wrapping for the deadline error, so the text around it may vary.
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded)) << slow.error().Text();
}
#endif

// ---- Wi-Fi reload coalescer ----

struct runCounter {
  // Guards the count and the times, as runs come from the coalescer's task while the test thread
  // waits.
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::vector<base::Clock::SteadyTime> at;
  // Counts the run and notes its time under one lock, so at[n] belongs to run n + 1 once the count
  // has been seen.
  void hit(base::Clock& c) {
    std::lock_guard lock(mu);
    ++runs;
    at.push_back(c.SteadyNow());
    cv.notify_all();
  }
  int get() {
    std::lock_guard lock(mu);
    return runs;
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return runs >= n; });
  }
};

TEST(WiFiReloadCoalescer, BurstGivesOneRunADelayAfterTheLastRequest) {
  tempDir dir;
  recordingRunner runner;
  // The reload's timer task outlives the backend (and this test) on the
  // process's task group, as it outlives nothing in the product, whose clock
  // is the process's: the test's clock lives as long as that task may.
  static base::FakeClock& clock = *new base::FakeClock;
  busLog bus;
  bus.clock = &clock;
  auto o = fixtureOptions(dir, runner);
  o.Now = &clock;
  o.UbusParamCaller = bus.caller();
  auto b = std::make_shared<OpenWrtBackend>(o);
  const auto start = clock.SteadyNow();
  auto set = [&](const std::string& v) {
    // Goes through the backend's UCI write rather than the coalescer, so both the file and the
    // reload request are tested.
    ASSERT_FALSE(b->setUCIOption(base::Background(), "wireless", "default_radio0", "ssid", v, true, "wifi"));
  };
  set("a");
  // The first request's timer must be asleep before time moves, or its delay would start late.
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  // The requests come at 0ms, 400ms and 700ms. Each one restarts the 800ms delay, so the single
  // reload is due at 700 + 800 = 1500ms.
  clock.Advance(400ms);
  set("b");
  clock.Advance(300ms);
  set("c");
  // The backend is dropped: the pending reload still runs.
  b.reset();
  // Brings the clock to 1499ms, well past the 800ms and 1200ms at which the first two requests
  // alone would have run.
  clock.Advance(799ms);  // 1ms before the delay after the last request
  EXPECT_EQ(bus.count(), 0u);
  clock.Advance(1ms);
  ASSERT_TRUE(bus.waitFor(1));
  EXPECT_EQ(bus.calls[0], "network.reload {}");
  EXPECT_EQ(bus.at[0] - start, 1500ms);
  // The delayed reload runs on a context that is still live although the backend is gone.
  EXPECT_FALSE(bus.ctxDone[0]);
  std::ifstream in(dir.file("config/wireless"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // All three writes went to the file at once; only the reload was held back, so it finds the last
  // value.
  EXPECT_THAT(text, HasSubstr("option ssid 'c'"));
  // Time enough for any leftover timer of the first two requests to show itself as a second call.
  clock.Advance(10s);
  EXPECT_EQ(bus.count(), 1u);
}

TEST(WiFiReloadCoalescer, RequestDuringARunGivesExactlyOneMore) {
  base::FakeClock clock;
  auto c = std::make_shared<wifiReloadCoalescer>(100ms, clock);
  runCounter counter;
  latch firstRun;
  std::atomic<bool> inFirst{false};
  auto job = [&] {
    if (counter.get() == 0) {
      inFirst = true;
      // Counted before the job blocks, so that the test thread can tell that the first run is
      // under way.
      counter.hit(clock);
      firstRun.wait();
      throw std::runtime_error("reload faulted");  // must not leave it running
    }
    counter.hit(clock);
  };
  c->request(job);
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  clock.Advance(100ms);
  ASSERT_TRUE(counter.waitFor(1));
  // Three requests during one run leave a single further run, not three.
  for (int i = 0; i < 3; ++i) c->request(job);  // all during the run
  firstRun.release();
  // The clock has not moved since the first run began, so the further run follows it without a new
  // delay.
  ASSERT_TRUE(counter.waitFor(2));
  // The count goes up inside the job, a moment before the coalescer is idle again, so idleness has
  // to be polled for separately.
  for (int i = 0; i < 30000 && c->busy(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(c->busy());
  EXPECT_EQ(counter.get(), 2);
  // Idle again: the next request waits for its delay.
  c->request(job);
  auto [limit, stop] = base::WithTimeout(base::Background(), 30s);
  // Bounded at 30s, so a coalescer that never arms its timer again fails the test instead of
  // hanging it.
  ASSERT_TRUE(clock.BlockUntilSleepers(limit, 1));
  stop();
  // The timer is asleep but the clock stands still, so the third run must not have started.
  EXPECT_EQ(counter.get(), 2);
  clock.Advance(100ms);
  ASSERT_TRUE(counter.waitFor(3));
  EXPECT_EQ(counter.get(), 3);
}

// A fake clock that moves on by 1ms right after one armed reading, as a
// test's Advance (or real time) can between a timer's reading and its sleep.
struct slippingClock : base::FakeClock {
  std::atomic<bool> armed{false};
  latch slipped;
  SteadyTime SteadyNow() override {
    // Read before the clock slips, so the caller gets a time that is already 1ms old when it acts
    // on it.
    const auto t = FakeClock::SteadyNow();
    // Tests and clears the flag in one step, so exactly one reading slips even if several threads
    // read the clock.
    if (armed.exchange(false)) {
      Advance(1ms);
      slipped.release();
    }
    return t;
  }
};

TEST(WiFiReloadCoalescer, TimePassingBeforeTheTimerSleepsDoesNotDelayTheRun) {
  // Leaked: a timer left sleeping by a failure must not outlive its clock.
  static slippingClock& clock = *new slippingClock;
  auto c = std::make_shared<wifiReloadCoalescer>(100ms, clock);
  runCounter counter;
  const auto start = clock.SteadyNow();
  c->request([&] { counter.hit(clock); });
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  // The second request comes at +50ms and moves the due time to 50 + 100 = +150ms, while the timer
  // still sleeps until +100ms.
  clock.Advance(50ms);
  c->request([&] { counter.hit(clock); });  // now due at +150ms
  clock.armed = true;
  clock.Advance(50ms);  // the timer wakes, reads +100ms, and 1ms slips by
  // The slip has to be over before sleepers are counted, so that the next wait sees the timer's
  // second sleep.
  clock.slipped.wait();
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  // The clock stands at +101ms, so this reaches exactly +150ms. A timer that slept for the 50ms it
  // had worked out at +100ms would wake only at +151ms and miss it.
  clock.Advance(49ms);  // +150ms
  // Kept in a variable instead of asserted at once, because the cleanup below must run even when
  // the run came late.
  const bool ran = counter.waitFor(1);
  clock.Advance(1h);  // a late timer still runs before the counter goes
  for (int i = 0; i < 30000 && c->busy(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ran) << "the run waited past its time";
  EXPECT_EQ(counter.at[0] - start, 150ms);
}

// With a negative delay nothing is put off: the reload is called inside setUCIOption, on the
// caller's own thread and context.
TEST(WiFiReloadCoalescer, NoDelayReloadsAtOnceUnderTheCallersContext) {
  tempDir dir;
  recordingRunner runner;
  busLog bus;
  auto o = fixtureOptions(dir, runner);
  o.WiFiReloadDelay = -1ns;
  o.UbusParamCaller = bus.caller();
  OpenWrtBackend b(o);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the write, so that the context seen on the bus can be told apart from a fresh
  // one.
  cancel();
  (void)b.setUCIOption(ctx, "wireless", "default_radio0", "ssid", "x", true, "wifi");
  // Called before setUCIOption returned, with the caller's (cancelled) context.
  ASSERT_EQ(bus.count(), 1u);
  EXPECT_EQ(bus.calls[0], "network.reload {}");
  // The opposite of the delayed reload, which runs on a live context of its own.
  EXPECT_TRUE(bus.ctxDone[0]);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
