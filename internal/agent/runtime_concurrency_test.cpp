// The NUSP runtime over fakes: controller frames and their control results,
// the replay table, onboarding with its back-off on a fake clock, and the
// change notifications. Requests run on the runtime's own task pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/agent/fakes_test.hpp"
#include "internal/agent/operate.hpp"
#include "internal/agent/task_pool.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/control_result.hpp"
#include "internal/nusp/platforms/common/capabilities.hpp"
#include "internal/nusp/event.hpp"

namespace rodiravo::agent {
namespace {

using namespace testing;
using nusp::USPAgentMethod;
using ::testing::HasSubstr;

std::string meta(const nusp::USPAgentResponse& r, std::string_view key) {
  auto it = r.Metadata.find(key);
  return it == r.Metadata.end() ? "" : it->second;
}

std::string stateOf(const nusp::USPAgentResponse& r) { return meta(r, nusp::kMetaResultState); }

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<memBackend>();
    backend_->Put("Device.DeviceInfo.Manufacturer", "Norvale");
    backend_->Put("Device.DeviceInfo.ProvisioningCode", "p0");
    transport_ = std::make_shared<fakeTransport>();
  }
  void TearDown() override {
    if (rt_) rt_->Close();
  }
  std::shared_ptr<uspRuntime> start(std::shared_ptr<base::Clock> clock = nullptr, bool warm = true) {
    config::Config cfg = testConfig();
    auto rt = uspRuntime::newUSPRuntime(&cfg, transport_, "1.2.3", testOptions(dir_, backend_, clock));
    EXPECT_TRUE(rt) << rt.error().Text();
    rt_ = *rt;
    if (!warm) return rt_;
    // The warm-up's pass fills the snapshot.
    EXPECT_TRUE(base::testing::Eventually([&] { return rt_->WarmupDone(); }));
    return rt_;
  }
  tempDir dir_;
  std::shared_ptr<memBackend> backend_;
  std::shared_ptr<fakeTransport> transport_;
  std::shared_ptr<uspRuntime> rt_;
};

TEST(RuntimeKeys, NormalizeControllerKey) {
  EXPECT_EQ(*normalizeWGPublicKeyToHex(" " + keyB64(0xab) + " "), keyHex(0xab));
  EXPECT_EQ(*normalizeWGPublicKeyToHex(""), "");
  EXPECT_EQ(normalizeWGPublicKeyToHex("!!").error().Text(), "invalid wireguard public key encoding");
  // 64 hex digits read as base64 are 48 bytes.
  EXPECT_EQ(normalizeWGPublicKeyToHex(keyHex(0xab)).error().Text(), "invalid wireguard public key length 48");
}

TEST_F(RuntimeTest, CloseWaitsForTheWarmupItEnds) {
  backend_->gated = true;
  start(nullptr, false);
  ASSERT_TRUE(base::testing::Eventually([&] { return backend_->waiting.load() == 1; }));
  rt_->Close();
  // Nothing of the runtime writes into the state folder after Close.
  EXPECT_TRUE(rt_->WarmupDone());
}

TEST_F(RuntimeTest, ConstructionValuesAndRefusals) {
  tempDir other;
  ASSERT_FALSE(base::WriteFile(other.File("nusp-datamodel.cache"), std::string_view("old"), 0600));
  config::Config cfg = testConfig();
  {
    auto rt = uspRuntime::newUSPRuntime(&cfg, transport_, "v", testOptions(other, backend_));
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->DeviceID(), "NORVALE-TEST");
    EXPECT_EQ((*rt)->ControllerKeyHex(), keyHex(0xc0));
    auto got = (*rt)->Agent().GetContext(base::Background(), {"Device.NUSP.MaxControlPayload", "Device.NUSP.Status"});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(nusp::ValueToString(*got->Get("Device.NUSP.MaxControlPayload")), "1200");
    EXPECT_EQ(nusp::ValueToString(*got->Get("Device.NUSP.Status")), "Active");
    (*rt)->Close();
    (*rt)->Close();
  }
  EXPECT_FALSE(base::FileExists(other.File("nusp-datamodel.cache")));
  EXPECT_FALSE(*uspRuntime::newUSPRuntime(nullptr, transport_, "v", testOptions(other, backend_)));
  cfg.Server.PublicKey = "";
  EXPECT_EQ(uspRuntime::newUSPRuntime(&cfg, transport_, "v", testOptions(other, backend_)).error().Text(),
            "controller public key is required for NUSP");
}

TEST_F(RuntimeTest, ControllerMethodsGetTheirControlResults) {
  auto rt = start();
  controller c(rt);
  auto get = c.Call(request(USPAgentMethod::Get, 1, {"Device.DeviceInfo.Manufacturer"}, 7));
  EXPECT_EQ(get.Error, "");
  EXPECT_EQ(stateOf(get), "success");
  EXPECT_EQ(meta(get, nusp::kMetaResultCode), "NUSP_OK");
  EXPECT_EQ(meta(get, nusp::kMetaResponseSequence), "7");
  EXPECT_EQ(meta(get, nusp::kMetaReadReplay), "1");
  ASSERT_TRUE(get.Message);
  EXPECT_EQ(nusp::ValueToString(*get.Message->Get("Device.DeviceInfo.Manufacturer")), "Norvale");

  auto set = request(USPAgentMethod::Set, 2);
  set.Message = std::make_shared<nusp::Message>();
  set.Message->SetString("Device.DeviceInfo.ProvisioningCode", "p1");
  auto setResp = c.Call(set);
  EXPECT_EQ(setResp.Error, "");
  EXPECT_EQ(stateOf(setResp), "success");
  // Visible at once through the cache, before any pass.
  EXPECT_EQ(nusp::ValueToString(*rt->Cache()->Value("Device.DeviceInfo.ProvisioningCode")), "p1");

  auto add = request(USPAgentMethod::Add, 3);
  add.ObjectPath = "Device.NAT.PortMapping.";
  auto addResp = c.Call(add);
  EXPECT_EQ(addResp.Error, "");
  EXPECT_EQ(stateOf(addResp), "success");
  auto inst = c.Call(request(USPAgentMethod::GetInstances, 4, {"Device.NAT.PortMapping."}));
  EXPECT_EQ(stateOf(inst), "success");
  EXPECT_THAT(inst.Paths, ::testing::Contains("Device.NAT.PortMapping.1."));
  auto del = c.Call(request(USPAgentMethod::Delete, 5, {"Device.NAT.PortMapping.1."}));
  EXPECT_EQ(del.Error, "");
  EXPECT_EQ(stateOf(del), "success");

  auto dm = c.Call(request(USPAgentMethod::GetSupportedDM, 6, {"Device.DeviceInfo."}));
  EXPECT_EQ(stateOf(dm), "success");
  ASSERT_TRUE(dm.SupportedDataModel);
  EXPECT_FALSE(dm.SupportedDataModel->Params.empty());
  auto proto = c.Call(request(USPAgentMethod::GetSupportedProtocol, 8));
  ASSERT_TRUE(proto.Protocol);
  EXPECT_EQ(*proto.Protocol, runtimeProtocolInfo());
  EXPECT_EQ(meta(proto, nusp::kMetaReadReplay), "1");

  // A failing method is an error result, not a lost answer.
  auto bad = c.Call(request(USPAgentMethod::Get, 9, {"Device.NoSuchThing."}));
  EXPECT_EQ(stateOf(bad), bad.Error.empty() ? "success" : "error");
  EXPECT_EQ(rt->Stats().inboundRequests.load(), 8u);
  // GetSupportedDM and GetSupportedProtocol are never kept.
  EXPECT_EQ(rt->ReplayEntries(), 6u);
}

TEST_F(RuntimeTest, PayloadsWithEncryptionPaddingAreAccepted) {
  auto rt = start();
  controller c(rt);
  for (size_t pad = 0; pad <= 15; ++pad) {
    SCOPED_TRACE(pad);
    auto r = c.Call(request(USPAgentMethod::Get, 100 + pad, {"Device.DeviceInfo.Manufacturer"}), pad);
    EXPECT_EQ(stateOf(r), "success");
    EXPECT_EQ(r.ID, 100 + pad);
  }
}

TEST_F(RuntimeTest, DuplicatesPartialResendsAndReusedIdentities) {
  auto rt = start();
  controller c(rt);
  auto add = request(USPAgentMethod::Add, 20, {}, 1);
  add.ObjectPath = "Device.NAT.PortMapping.";
  add.Metadata[std::string(nusp::kMetaResponseMaxControlPayload)] = "70";
  auto first = c.Datagrams(add);
  ASSERT_GT(first.size(), 3u);
  // Datagrams but the last are whole 16-byte blocks (the tunnel pads each).
  for (size_t i = 0; i + 1 < first.size(); ++i) EXPECT_EQ(first[i].size(), 64u);
  const int adds = backend_->adds.load();
  // A duplicate (other datagram size, same identity) gets the kept fragments.
  auto dup = add;
  dup.Metadata[std::string(nusp::kMetaResponseMaxControlPayload)] = "1200";
  EXPECT_EQ(c.Datagrams(dup), first);
  EXPECT_EQ(backend_->adds.load(), adds);
  EXPECT_EQ(rt->Stats().controlResponseReplays.load(), 1u);
  // A partial resend gets just the named ones.
  auto part = add;
  part.Metadata[std::string(nusp::kMetaResendFragments)] = "1,3";
  EXPECT_EQ(c.Datagrams(part), (std::vector<base::Bytes>{first[1], first[3]}));
  part.Metadata[std::string(nusp::kMetaResendFragments)] = "900";
  EXPECT_TRUE(c.Datagrams(part).empty());
  // The same id with another sequence is another request.
  auto next = add;
  next.Metadata[std::string(nusp::kMetaRequestSequence)] = "2";
  auto other = controller::Join(c.Datagrams(next));
  EXPECT_EQ(stateOf(other), "success");
  // The same identity with other content is refused.
  auto reused = add;
  reused.ObjectPath = "Device.NAT.";
  auto refused = c.Call(reused);
  EXPECT_EQ(refused.Error, "request identity 20/1 was reused with different action data");
  EXPECT_EQ(stateOf(refused), "error");
  // A resend of a read nobody kept.
  auto get = request(USPAgentMethod::Get, 30, {"Device.DeviceInfo."});
  get.Metadata[std::string(nusp::kMetaResendFragments)] = "0";
  auto miss = c.Call(get);
  EXPECT_EQ(miss.Error, "read replay unavailable");
  EXPECT_EQ(meta(miss, nusp::kMetaReadReplay), "miss");
}

// The table's limits, driven through its own operations.
TEST_F(RuntimeTest, ReplayTableLimits) {
  auto rt = start();
  const std::string peer = keyHex(0xc0);
  auto begin = [&](USPAgentMethod m, uint64_t id) {
    return rt->beginControlReplay(base::Background(), peer, request(m, id, {"Device.NAT."}));
  };
  // 256 requests in flight: the next is refused.
  std::vector<std::optional<uspControlReplayTicket>> tickets;
  for (uint64_t id = 1; id <= kReplayMaxEntries; ++id) {
    auto b = begin(USPAgentMethod::Delete, id);
    ASSERT_TRUE(b.ticket) << id << " " << b.err.Text();
    tickets.push_back(b.ticket);
  }
  EXPECT_EQ(begin(USPAgentMethod::Delete, 1000).err.Text(), "reliable control queue is full");
  // One completed entry makes room.
  rt->completeControlReplay(tickets[5], {base::Bytes(10, 1)});
  auto room = begin(USPAgentMethod::Delete, 1001);
  EXPECT_TRUE(room.ticket);
  EXPECT_EQ(rt->ReplayEntries(), kReplayMaxEntries);
  for (auto& t : tickets) rt->abortControlReplay(t);
  rt->abortControlReplay(room.ticket);
  EXPECT_EQ(rt->ReplayEntries(), 0u);

  // A read of 512 KiB is kept, one byte more is not.
  auto kept = begin(USPAgentMethod::Get, 2000);
  rt->completeControlReplay(kept.ticket, {base::Bytes(kReplayMaxReadBytes, 1)});
  auto dup = begin(USPAgentMethod::Get, 2000);
  EXPECT_TRUE(dup.frames) << dup.err.Text() << (dup.ticket ? " ticket" : "");
  auto big = begin(USPAgentMethod::Get, 2001);
  rt->completeControlReplay(big.ticket, {base::Bytes(kReplayMaxReadBytes + 1, 1)});
  auto again = begin(USPAgentMethod::Get, 2001);
  EXPECT_TRUE(again.ticket);  // runs again
  rt->abortControlReplay(again.ticket);
  // Kept reads beyond 2 MiB lose the earliest-expiring, never the newest.
  for (uint64_t id = 2002; id <= 2005; ++id) {
    auto b = begin(USPAgentMethod::GetInstances, id);
    rt->completeControlReplay(b.ticket, {base::Bytes(kReplayMaxReadBytes, 2)});
  }
  EXPECT_EQ(rt->ReplayEntries(), 4u);
  EXPECT_TRUE(begin(USPAgentMethod::GetInstances, 2005).frames);
  EXPECT_TRUE(begin(USPAgentMethod::Get, 2000).ticket);  // the earliest-expiring went
  // GetSupportedDM is never kept.
  auto dm = begin(USPAgentMethod::GetSupportedDM, 3000);
  EXPECT_FALSE(dm.ticket || dm.frames || dm.err);
}

TEST_F(RuntimeTest, OtherPeersAreUnauthorizedAndChangeNothing) {
  auto rt = start();
  base::LogCapture log;
  controller stranger(rt, keyHex(0x99));
  auto set = request(USPAgentMethod::Set, 40);
  set.Message = std::make_shared<nusp::Message>();
  set.Message->SetString("Device.DeviceInfo.ProvisioningCode", "evil");
  base::Error err;
  auto resp = controller::Join(stranger.Datagrams(set, 0, &err));
  EXPECT_EQ(resp.Error, "unauthorized");
  EXPECT_EQ(resp.ID, 40u);
  EXPECT_EQ(err.Text(), "nusp request from unauthorized peer " + keyHex(0x99));
  EXPECT_EQ(nusp::ValueToString(*rt->Cache()->Value("Device.DeviceInfo.ProvisioningCode")), "p0");
  EXPECT_EQ(rt->Stats().unauthorizedRequests.load(), 1u);
  EXPECT_TRUE(log.Contains("[USP] Rejected request method=2 id=40 from peer " + keyHex(0x99)));
  // The controller's key in upper case with blanks is the controller.
  controller shouting(rt, " " + base::ToUpper(keyHex(0xc0)) + " ");
  EXPECT_EQ(stateOf(shouting.Call(request(USPAgentMethod::Get, 41, {"Device.DeviceInfo."}))), "success");
  // Empty payloads count nothing; garbage is dropped without an answer.
  EXPECT_FALSE(rt->handleFrameFromPeer(keyHex(0xc0), {}, nullptr));
  const uint8_t junk[] = {1, 1, 0xff, 0xff};
  EXPECT_FALSE(rt->handleFrameFromPeer(keyHex(0xc0), junk, nullptr));
  EXPECT_TRUE(log.Contains("failed to decode controller request"));
}

// What the engine refused at the sender check arrives as the message's first
// bytes only: a request header is answered "unauthorized" with its id and
// method, anything else gets no answer; a flood writes a few lines.
TEST_F(RuntimeTest, RefusedMessagesAreAnsweredFromTheirHeaderAlone) {
  auto rt = start();
  base::LogCapture log;
  const std::string stranger = keyHex(0x99);
  std::vector<base::Bytes> sent;
  ReplyFunc reply = [&](base::ByteView d) {
    sent.emplace_back(d.begin(), d.end());
    return base::Error{};
  };
  auto header = [](uint8_t kind, uint8_t method, uint64_t id) {
    base::Bytes h = {1, kind, method, 0};
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(id >> (8 * i)));
    return h;
  };
  struct Case {
    const char* name;
    base::Bytes head;
    bool answered;
    const char* line;  // nullptr: none
  };
  const Case cases[] = {
      {"set request", header(1, 2, 77), true, "[USP] Rejected request method=2 id=77 from peer "},
      {"response", header(2, 1, 5), false, nullptr},
      {"stream frame", {'S', 1, 2, 10}, false, nullptr},
      {"later fragment", {}, false, nullptr},
      {"garbage", {'j', 'u', 'n', 'k', 0}, false,
       "[USP] handleFrameFromPeer: ignoring non-NUSP type-8 from non-controller peer="},
      {"unknown method", header(1, 0x7f, 9), false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    rt->handleRefusedFrame(stranger, c.head, 4000, reply);
    EXPECT_EQ(!sent.empty(), c.answered);
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line));
    }
  }
  sent.clear();
  rt->handleRefusedFrame(stranger, header(1, 1, 78), 1 << 24, reply);
  auto resp = controller::Join(sent);
  EXPECT_EQ(resp.Error, "unauthorized");
  EXPECT_EQ(resp.ID, 78u);
  EXPECT_EQ(resp.Method, USPAgentMethod::Get);
  EXPECT_EQ(rt->Stats().unauthorizedRequests.load(), 2u);
  EXPECT_EQ(rt->Stats().inboundResponses.load(), 1u);
  EXPECT_EQ(rt->Stats().requestsReceived.load(), 0u);  // the controller's only

  // A flood: every request answered, its lines held to the first and one
  // count per 5 s interval it lasted (under a sanitizer on a loaded machine
  // it lasted longer than one). Other tasks' lines are not its own.
  const size_t before = log.Lines().size();
  sent.clear();
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t id = 1000; id < 6000; ++id) rt->handleRefusedFrame(stranger, header(1, 1, id), 100, reply);
  const auto intervals = static_cast<size_t>((std::chrono::steady_clock::now() - t0) / std::chrono::seconds(5));
  EXPECT_EQ(sent.size(), 5000u);
  const auto lines = log.Lines();
  const auto rejected = std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                                      [](const std::string& l) { return l.find("[USP] Rejected request") != std::string::npos; });
  EXPECT_LE(static_cast<size_t>(rejected), 2u + intervals);
}

// The controller's requests that the engine dropped before they could be
// decoded are counted as received and dropped; nothing else is.
TEST_F(RuntimeTest, DroppedControllerPayloadsAreCounted) {
  auto rt = start();
  const base::Bytes reqHead = {1, 1, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  const base::Bytes respHead = {1, 2, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  rt->NoteDroppedPacket(reqHead);
  rt->NoteDroppedPacket(respHead);
  rt->NoteDroppedPacket(base::Bytes{'S', 1});
  controller c(rt);
  EXPECT_EQ(stateOf(c.Call(request(USPAgentMethod::Get, 41, {"Device.DeviceInfo."}))), "success");
  const auto& s = rt->Stats();
  EXPECT_EQ(s.requestsReceived.load(), 2u);
  EXPECT_EQ(s.droppedRequests.load(), 1u);
  EXPECT_EQ(s.requestsRun.load(), 1u);
}

TEST_F(RuntimeTest, DuplicateWaitsForTheFirstRun) {
  // The warm-up's pass is held, so the first Get waits on the cold path and
  // its duplicate waits for the first one's answer.
  backend_->Gate(true);
  auto rt = start(nullptr, false);
  backend_->AwaitWaiting(1);
  controller c(rt);
  auto get = request(USPAgentMethod::Get, 50, {"Device.DeviceInfo."});
  std::vector<base::Bytes> a, b;
  std::thread t1([&] { a = c.Datagrams(get); });
  std::thread t2([&] { b = c.Datagrams(get); });
  for (int i = 0; i < 5000 && rt->ReplayEntries() == 0; ++i) std::this_thread::sleep_for(1ms);
  backend_->Gate(false);
  t1.join();
  t2.join();
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_EQ(backend_->collects.load(), 1);
  EXPECT_EQ(rt->Stats().controlResponseReplays.load(), 1u);
}

TEST_F(RuntimeTest, SlowRequestIsAnsweredAtTheDeadlineAndKept) {
  config::Config cfg = testConfig();
  auto o = testOptions(dir_, backend_);
  o.RequestTimeout = 50ms;
  rt_ = *uspRuntime::newUSPRuntime(&cfg, transport_, "v", o);
  backend_->GateSets(true);
  controller c(rt_);
  auto set = request(USPAgentMethod::Set, 60);
  set.Message = std::make_shared<nusp::Message>();
  set.Message->SetString("Device.DeviceInfo.ProvisioningCode", "slow");
  auto first = c.Datagrams(set);
  auto resp = controller::Join(first);
  EXPECT_EQ(resp.Error, "USP Set request exceeded 50ms: context deadline exceeded");
  EXPECT_EQ(meta(resp, nusp::kMetaResultCode), "NUSP_AGENT_TIMEOUT");
  EXPECT_EQ(c.Datagrams(set), first);  // kept for replay like any answer
  backend_->GateSets(false);
}

TEST_F(RuntimeTest, OnboardingValuesAndBackoffOnAFakeClock) {
  auto clock = std::make_shared<base::FakeClock>();
  auto rt = start(clock);
  base::LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread init([&, ctx = ctx] { rt->runInit(ctx); });
  struct joiner {
    base::CancelFunc cancel;
    std::thread& t;
    ~joiner() {
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, init};
  // The cache's refresher sleeps on the same clock.
  const std::vector<std::string> waits = {"1s",   "2s",     "4s",     "8s",   "16s", "32s",
                                          "1m0s", "2m0s",   "4m0s",   "5m0s", "5m0s"};
  auto logged = [&](const std::string& line) {
    for (int i = 0; i < 5000 && !log.Contains(line); ++i) std::this_thread::sleep_for(1ms);
    return log.Contains(line);
  };
  for (size_t i = 0; i < waits.size(); ++i) {
    const std::string want = base::Sprintf(
        "[USP] Init failed (attempt %d, group %d): nusp: server tunnel not up (no active WireGuard handshake) — retry in %s",
        i + 1, i / 3, waits[i]);
    ASSERT_TRUE(logged(want)) << want;
    ASSERT_TRUE(clock->BlockUntilSleepers(base::Background(), 2));
    if (i + 1 < waits.size()) clock->Advance(base::ParseDuration(waits[i]).value());
  }
  // The tunnel comes up: the announcement goes out with the onboarding values.
  transport_->connected = true;
  clock->Advance(300s);
  ASSERT_TRUE(logged("[USP] NUSP ready (attempt 12)"));
  ASSERT_TRUE(clock->BlockUntilSleepers(base::Background(), 2));
  EXPECT_TRUE(rt->Ready());
  auto sent = transport_->Sent();
  ASSERT_FALSE(sent.empty());
  auto notify = nusp::DecodeUSPAgentRequest(sent.back());
  ASSERT_FALSE(notify.Err);
  EXPECT_EQ(notify.Request.Method, USPAgentMethod::Notify);
  auto& m = notify.Request.Metadata;
  EXPECT_EQ(m["event_type"], "6");
  EXPECT_EQ(m["product_class"], "rodiravo");
  EXPECT_EQ(m["manufacturer"], "Norvale");
  EXPECT_EQ(m["serial_number"], "NORVALE-TEST");
  EXPECT_EQ(m["software_version"], "1.2.3");
  EXPECT_EQ(m["protocol_versions"], "1.0.0");
  EXPECT_EQ(m.count("oui"), 0u);
  // 45 s later the link is down: the back-off starts over at 1 s.
  transport_->connected = false;
  clock->Advance(45s);
  EXPECT_TRUE(logged("(attempt 1, group 0): nusp: server tunnel not up (no active WireGuard handshake) — retry in 1s"));
  cancel();
  init.join();
  EXPECT_TRUE(log.Contains("[USP] Init cancelled: context canceled"));
}

TEST_F(RuntimeTest, ChangesGoOutInBatchesCountersFirstSecretsLeftOut) {
  auto rt = start();
  transport_->connected = true;
  nusp::Message prev, cur;
  prev.SetUint("Device.Hosts.HostNumberOfEntries", 1);
  cur.SetUint("Device.Hosts.HostNumberOfEntries", 2);
  for (int i = 0; i < 198; ++i) {
    const std::string p = base::Sprintf("Device.IP.Interface.%d.Alias", i + 1);
    prev.SetString(p, "a");
    cur.SetString(p, std::string("b\0", 2));
  }
  cur.SetString("Device.Hosts.Host.1.HostName", "same");
  prev.SetString("Device.Hosts.Host.1.HostName", "same");
  cur.SetString("Device.WiFi.AccessPoint.1.Security.KeyPassphrase", "new");
  cur.SetString("Device.Users.User.1.Username", "new");
  cur.SetString("Other.Thing", "new");
  const size_t before = transport_->Sent().size();
  rt->emitDataModelChanges(prev, cur);
  auto sent = transport_->Sent();
  ASSERT_EQ(sent.size() - before, 3u);
  std::vector<size_t> sizes;
  for (size_t i = before; i < sent.size(); ++i) {
    auto r = nusp::DecodeUSPAgentRequest(sent[i]);
    ASSERT_FALSE(r.Err) << r.Err.Text();
    ASSERT_TRUE(r.Request.Message);
    sizes.push_back(r.Request.Message->Fields().size());
    for (const auto& f : r.Request.Message->Fields()) EXPECT_TRUE(safeDataModelEventPath(f.Path)) << f.Path;
    if (i == before) {
      EXPECT_EQ(r.Request.Message->Fields()[0].Path, "Device.Hosts.HostNumberOfEntries");
      // The counter brings its whole table, changed or not.
      EXPECT_EQ(r.Request.Message->Fields()[1].Path, "Device.Hosts.Host.1.HostName");
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{96, 96, 8}));
  // Texts are compared without NUL bytes: the same values are not news again.
  auto again = changedDataModelParams(&cur, &cur);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(changedDataModelParams(nullptr, &cur));
  nusp::Message empty;
  EXPECT_FALSE(changedDataModelParams(&empty, &cur));
}

namespace rdvLong {

// An ONU whose upgrade waits for the test (or for its cancel, unless it
// ignores cancels); counts the runs and the most at once. The same fake
// plays the OLT: its restore and backup wait like the upgrade, its other
// commands end at once.
class slowONU : public memBackend,
                public nusp::platforms::ONUDirOperator,
                public nusp::platforms::OLTOperator {
 public:
  std::mutex gateMu;
  std::condition_variable_any gateCv;
  bool open = false;
  bool ignoreCancel = false;
  int inFlight = 0, mostAtOnce = 0;
  std::atomic<int> runs{0}, quick{0};
  base::Error hold(const base::Context& ctx, const char* what) {
    runs++;
    std::unique_lock l(gateMu);
    mostAtOnce = std::max(mostAtOnce, ++inFlight);
    gateCv.wait(l, ctx.StopToken(), [&] { return open; });
    if (!open && ignoreCancel) gateCv.wait(l, [&] { return open; });
    --inFlight;
    return open ? base::Error() : base::Errorf("%s: %w", what, ctx.Err());
  }
  base::Error ONUOperateWithDir(const base::Context& ctx, std::string_view, const std::string&,
                                nusp::MessagePtr) override {
    return hold(ctx, "onu: upgrade");
  }
  base::Error OLTOperate(const base::Context& ctx, std::string_view cmd, nusp::MessagePtr) override {
    if (cmd == "Device.NUSP_OLT.RestoreConfig()") return hold(ctx, "olt: restore config");
    if (cmd == "Device.NUSP_OLT.BackupConfig()") return hold(ctx, "olt: backup config");
    quick++;
    return {};
  }
  void Open() {
    std::lock_guard l(gateMu);
    open = true;
    gateCv.notify_all();
  }
  int MostAtOnce() {
    std::lock_guard l(gateMu);
    return mostAtOnce;
  }
};

// Datagrams of one request, which may come after handleFrameFromPeer returned.
struct answers {
  std::mutex mu;
  std::vector<base::Bytes> datagrams;
  size_t size() {
    std::lock_guard l(mu);
    return datagrams.size();
  }
  nusp::USPAgentResponse Join() {
    std::lock_guard l(mu);
    return controller::Join(datagrams);
  }
};

std::shared_ptr<answers> send(uspRuntime& rt, const nusp::USPAgentRequest& req) {
  auto out = std::make_shared<answers>();
  auto bytes = nusp::EncodeUSPAgentRequest(req);
  EXPECT_TRUE(bytes);
  EXPECT_FALSE(rt.handleFrameFromPeer(keyHex(0xc0), *bytes, [out](base::ByteView d) -> base::Error {
    std::lock_guard l(out->mu);
    out->datagrams.emplace_back(d.begin(), d.end());
    return {};
  }));
  return out;
}

nusp::USPAgentRequest operate(uint64_t id, uint64_t seq, const std::string& object, const std::string& command) {
  auto r = request(USPAgentMethod::Operate, id, {}, seq);
  r.ObjectPath = object;
  r.Metadata[std::string(nusp::kMetaOperationCommandPath)] = object + command;
  r.Message = std::make_shared<nusp::Message>();
  r.Message->SetString(object + "FileName", "image.bin");
  r.Message->SetString(object + "Config", "hostname x");
  return r;
}

nusp::USPAgentRequest upgrade(uint64_t id, uint64_t seq) { return operate(id, seq, "Device.NUSP_ONU.", "Upgrade()"); }

}  // namespace rdvLong

TEST_F(RuntimeTest, LongOperateIsAnsweredWhenItEndsAndItsRepeatsJoinIt) {
  auto onu = std::make_shared<rdvLong::slowONU>();
  config::Config cfg = testConfig();
  auto o = testOptions(dir_, onu);
  o.RequestTimeout = 50ms;  // every other request's deadline; the upgrade has its own
  rt_ = *uspRuntime::newUSPRuntime(&cfg, transport_, "v", o);
  const auto t0 = std::chrono::steady_clock::now();
  auto first = rdvLong::send(*rt_, rdvLong::upgrade(70, 1));
  ASSERT_TRUE(base::testing::Eventually([&] { return onu->runs.load() == 1 || first->size() > 0; }));
  ASSERT_EQ(first->size(), 0u) << first->Join().Error;
  auto second = rdvLong::send(*rt_, rdvLong::upgrade(70, 1));
  auto third = rdvLong::send(*rt_, rdvLong::upgrade(70, 1));
  // Another request for the same command is refused while it runs.
  auto other = rdvLong::send(*rt_, rdvLong::upgrade(71, 1));
  ASSERT_TRUE(base::testing::Eventually([&] { return other->size() > 0; }));
  EXPECT_EQ(other->Join().Error,
            "Device.NUSP_ONU.Upgrade() refused: Device.NUSP_ONU.Upgrade() is still running");
  // Well past the usual deadline, nobody has been answered.
  ASSERT_TRUE(base::testing::Eventually([&] { return std::chrono::steady_clock::now() - t0 > 300ms; }));
  EXPECT_EQ(first->size() + second->size() + third->size(), 0u);
  onu->Open();
  ASSERT_TRUE(base::testing::Eventually([&] { return first->size() && second->size() && third->size(); }));
  for (auto* a : {first.get(), second.get(), third.get()}) {
    auto resp = a->Join();
    EXPECT_EQ(resp.Error, "");
    EXPECT_EQ(stateOf(resp), "success");
  }
  EXPECT_EQ(onu->runs.load(), 1);
  EXPECT_EQ(rt_->Stats().controlResponseReplays.load(), 2u);
  // Once it has ended a new upgrade runs.
  auto again = rdvLong::send(*rt_, rdvLong::upgrade(72, 1));
  ASSERT_TRUE(base::testing::Eventually([&] { return again->size() > 0; }));
  EXPECT_EQ(again->Join().Error, "");
  EXPECT_EQ(onu->runs.load(), 2);
}

namespace rdvLong {

// A short request limit sends every fiber command down the long path; a test
// that also runs a plain Get gives it room (a loaded core takes more than 50ms).
std::shared_ptr<uspRuntime> startOver(const std::shared_ptr<slowONU>& be, const tempDir& dir,
                                      std::shared_ptr<fakeTransport> transport, LongCommandStop stop,
                                      std::chrono::milliseconds requestTimeout = 50ms) {
  config::Config cfg = testConfig();
  auto o = testOptions(dir, be);
  o.RequestTimeout = requestTimeout;
  o.LongCommands = stop;
  auto rt = uspRuntime::newUSPRuntime(&cfg, std::move(transport), "v", o);
  EXPECT_TRUE(rt) << rt.error().Text();
  return rt ? *rt : nullptr;
}

}  // namespace rdvLong

// A stop ends the long commands and answers each while it can still send:
// a cut command with its own error, one that ignores its cancel with the
// stop's, a firmware write after its bound with a report, and leaves that
// write running (never cut); nothing is answered after Close.
TEST_F(RuntimeTest, StopAnswersEveryLongCommandWithinItsBound) {
  struct tc {
    const char* object;
    const char* command;
    bool ignoresCancel;
    std::string answer;
    bool leftRunning;
  };
  for (const auto& c : std::vector<tc>{
           {"Device.NUSP_OLT.", "RestoreConfig()", false, "olt: restore config: context canceled", false},
           {"Device.NUSP_OLT.", "RestoreConfig()", true,
            "Device.NUSP_OLT.RestoreConfig() canceled by agent stop: context canceled", false},
           {"Device.NUSP_ONU.", "Upgrade()", false,
            "Device.NUSP_ONU.Upgrade() still running at agent stop after 200ms; left to finish", true},
       }) {
    SCOPED_TRACE(std::string(c.command) + (c.ignoresCancel ? " ignoring its cancel" : ""));
    auto be = std::make_shared<rdvLong::slowONU>();
    be->ignoreCancel = c.ignoresCancel;
    tempDir dir;
    // A command that ends on its cancel is awaited until it does; one that
    // ignores it only for a moment.
    auto rt = rdvLong::startOver(be, dir, transport_,
                                 {.FirmwareWait = 200ms, .CancelWait = c.ignoresCancel ? 100ms : 30s});
    ASSERT_TRUE(rt);
    auto first = rdvLong::send(*rt, rdvLong::operate(80, 1, c.object, c.command));
    ASSERT_TRUE(base::testing::Eventually([&] { return be->runs.load() == 1; }));
    auto repeat = rdvLong::send(*rt, rdvLong::operate(80, 1, c.object, c.command));
    const auto t0 = std::chrono::steady_clock::now();
    rt->Close();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rt->LongCommandsRunning(), 0u);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->Join().Error, c.answer);
    EXPECT_EQ(stateOf(first->Join()), "error");
    ASSERT_EQ(repeat->size(), 1u) << "a repeat waiting for the first is answered too";
    if (c.leftRunning) {
      EXPECT_GE(took, 200ms) << "a firmware write gets its bound";
      {
        std::lock_guard l(be->gateMu);
        EXPECT_EQ(be->inFlight, 1) << "a firmware write is never cut";
      }
      // Until the process ends: the launcher cuts it then, and waits for it.
      EXPECT_EQ(CutLeftCommands(30s), 1u);
      std::lock_guard l(be->gateMu);
      EXPECT_EQ(be->inFlight, 0);
    } else {
      EXPECT_EQ(CutLeftCommands(30s), 0u);
    }
    // What ends after Close answers nobody; what comes after it is not run.
    be->Open();
    ASSERT_TRUE(base::testing::Eventually([&] {
      std::lock_guard l(be->gateMu);
      return be->inFlight == 0;
    }));
    auto late = rdvLong::send(*rt, rdvLong::operate(81, 1, c.object, c.command));
    auto get = rdvLong::send(*rt, request(USPAgentMethod::Get, 82, {"Device.DeviceInfo."}));
    EXPECT_EQ(first->size() + late->size() + get->size(), 1u);
    EXPECT_EQ(be->runs.load(), 1);
  }
}

// The exclusive groups are the process's: after a stop that left an ONU
// upgrade running, the next runtime (an account switch) refuses a second
// one, and the closed runtime's upgrade, once it ends, answers nobody.
TEST_F(RuntimeTest, AnUpgradeLeftRunningByAStopExcludesTheNextRuntimes) {
  auto be = std::make_shared<rdvLong::slowONU>();
  tempDir dirA, dirB;
  auto a = rdvLong::startOver(be, dirA, transport_, {.FirmwareWait = 50ms, .CancelWait = 50ms});
  ASSERT_TRUE(a);
  auto first = rdvLong::send(*a, rdvLong::upgrade(90, 1));
  ASSERT_TRUE(base::testing::Eventually([&] { return be->runs.load() == 1; }));
  a->Close();
  ASSERT_EQ(first->size(), 1u);
  auto b = rdvLong::startOver(be, dirB, transport_, {});
  ASSERT_TRUE(b);
  auto second = rdvLong::send(*b, rdvLong::upgrade(91, 1));
  ASSERT_TRUE(base::testing::Eventually([&] { return second->size() > 0; }));
  EXPECT_EQ(second->Join().Error,
            "Device.NUSP_ONU.Upgrade() refused: Device.NUSP_ONU.Upgrade() is still running");
  be->Open();
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard l(be->gateMu);
    return be->inFlight == 0;
  }));
  EXPECT_EQ(be->MostAtOnce(), 1);
  EXPECT_EQ(first->size(), 1u) << "the closed runtime answered again";
  // The backend has returned; the closed runtime's task leaves the ONU's
  // slot after that, on its own time. Once it has, the device takes an
  // upgrade again.
  ASSERT_TRUE(base::testing::Eventually(
      [] { return processExclusiveCommands().Enter("Device.NUSP_ONU.", "Device.NUSP_ONU.Upgrade()").has_value(); }));
  auto third = rdvLong::send(*b, rdvLong::upgrade(92, 1));
  ASSERT_TRUE(base::testing::Eventually([&] { return third->size() > 0; }));
  EXPECT_EQ(third->Join().Error, "");
  b->Close();
}

// Upgrades and backups that fill their pool (16 running, 32 waiting) keep
// out the next long command, with the reason, never a reboot or a Get.
TEST_F(RuntimeTest, AFullLongCommandPoolLeavesRoomForAReboot) {
  auto be = std::make_shared<rdvLong::slowONU>();
  tempDir dir;
  auto rt = rdvLong::startOver(be, dir, transport_, {.FirmwareWait = 0ms, .CancelWait = 5s}, 20s);
  ASSERT_TRUE(rt);
  std::vector<std::shared_ptr<rdvLong::answers>> held;
  for (uint64_t i = 0; i < 48; ++i) held.push_back(rdvLong::send(*rt, rdvLong::operate(100 + i, 1, "Device.NUSP_OLT.", "BackupConfig()")));
  ASSERT_TRUE(base::testing::Eventually([&] { return be->runs.load() == 16; }));
  auto refused = rdvLong::send(*rt, rdvLong::operate(200, 1, "Device.NUSP_OLT.", "BackupConfig()"));
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ(refused->Join().Error, "request pool full: dropped request 200: 16 long commands running, 32 waiting");
  auto reboot = rdvLong::send(*rt, rdvLong::operate(201, 1, "Device.NUSP_OLT.", "Reboot()"));
  ASSERT_TRUE(base::testing::Eventually([&] { return reboot->size() > 0; }));
  EXPECT_EQ(reboot->Join().Error, "");
  EXPECT_EQ(be->quick.load(), 1);
  auto get = rdvLong::send(*rt, request(USPAgentMethod::Get, 202, {"Device.DeviceInfo."}));
  ASSERT_TRUE(base::testing::Eventually([&] { return get->size() > 0; }));
  EXPECT_EQ(get->Join().Error, "");
  size_t answered = 0;
  for (auto& h : held) answered += h->size();
  EXPECT_EQ(answered, 0u);
  // The stop answers all 48, the queued ones without running them.
  rt->Close();
  answered = 0;
  for (auto& h : held) answered += h->size();
  EXPECT_EQ(answered, 48u);
  EXPECT_EQ(be->runs.load(), 16);
}

}  // namespace
}  // namespace rodiravo::agent
