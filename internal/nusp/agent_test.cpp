/*
 * Drives USPAgent through its public calls and through HandleRequest, with fakes standing in for
 * the device backend and the event sender. Most tests build an agent with the fixture's make(),
 * script the fake's answers, and then compare three things: what Get returns from the agent, which
 * calls the backend recorded, and which Notify frames the sender decoded. The fakes guard their
 * records with a mutex and are shared by the fixture and the agent, so a test can change an answer
 * between two calls. Many tests are one sequence, where event IDs, row numbers and counts depend
 * on the steps before them.
 */
#include "internal/nusp/agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/agent_internal.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/message_testing.hpp"

namespace rodiravo::nusp {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

// A fixed time, so that a Bootstrap and a BuildFilledMessage given the same profile and device
// produce values that can be compared field by field.
const Instant kT0 = Instant(std::chrono::seconds(1700000000));

// A backend whose answers are scripted per path; it records every call.
class FakeBackend : public DataBackend {
 public:
  // Returns the same message whatever paths are asked for, so the narrowing to the requested paths
  // that the tests see is the agent's work. The call is recorded before the scripted error is
  // looked at.
  base::Result<Message> Collect(const base::Context&, PathList paths) override {
    std::lock_guard lk(mu);
    collects.emplace_back(paths.begin(), paths.end());
    if (collectErr) return collectErr;
    return collected;
  }
  base::Error Delete(const base::Context&, PathList paths) override {
    std::lock_guard lk(mu);
    deletes.emplace_back(paths.begin(), paths.end());
    return deleteErr;
  }
  base::Error Set(const base::Context& ctx, std::string_view path, const Value& v) override {
    std::lock_guard lk(mu);
    // A write that arrives with a deadline fails here and is not recorded, so a caller's time
    // limit passed on to the setter would show up as an error in the test.
    if (ctx.Deadline()) return base::Error::New("setter got a deadline");
    // Recorded before the scripted result is chosen, so a path that fails still appears in sets.
    // Tests that check the order of writes around a failure depend on this.
    sets.emplace_back(std::string(path), v);
    if (auto it = setErr.find(std::string(path)); it != setErr.end()) return it->second;
    return setDefault;
  }

  std::mutex mu;
  Message collected;
  base::Error collectErr;
  // The default answer means that the backend does not handle the path. The agent then carries on
  // with its own store, which lets most tests work on the store without further scripting.
  base::Error deleteErr = ErrPathUnsupported;
  base::Error setDefault = ErrPathUnsupported;
  // An entry here overrides setDefault for one exact path; other paths still get the default.
  std::map<std::string, base::Error> setErr;
  std::vector<Paths> collects;
  std::vector<Paths> deletes;
  std::vector<std::pair<std::string, Value>> sets;
};

// The same fake with the DataAdder interface as well. Being both is what makes the agent offer an
// Add to the backend before numbering a row in its own store.
class FakeAdderBackend : public FakeBackend, public DataAdder {
 public:
  base::Result<std::vector<std::string>> Add(const base::Context&, std::string_view path,
                                             const MessagePtr&) override {
    std::lock_guard lk(mu);
    adds.emplace_back(path);
    return addResult;
  }
  // Row 42 is far from the numbers a nearly empty store would hand out, so the result shows which
  // side answered the Add.
  base::Result<std::vector<std::string>> addResult = Paths{"Device.IP.Interface.42."};
  Paths adds;
};

// Keeps every Notify request it is given, decoded.
class RecordingSender : public USPEventSender {
 public:
  // Decodes the frame with the real decoder, so a test checks what would be read on the other end.
  // A frame that does not decode returns its error and is not recorded, while a scripted failure
  // is returned after recording, so a failed send still counts in Sent().
  base::Error SendUSPNotify(const base::Context&, base::ByteView frame) override {
    auto d = DecodeUSPAgentRequest(frame);
    std::lock_guard lk(mu);
    if (d.Err) return d.Err;
    sent.push_back(std::move(d.Request));
    return fail;
  }
  // Returns a copy taken under the lock, so a test can keep it as a snapshot and later sends do
  // not change it.
  std::vector<USPAgentRequest> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<USPAgentRequest> sent;
  base::Error fail;
};

using nusp::testing::PathsOf;

class AgentTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the tests read the schema through
  // GetSchema() and the agents validate paths against it.
  static void SetUpTestSuite() { InitSchema(); }

  // An agent over the fakes; with bootstrap the store holds the samples.
  std::unique_ptr<USPAgent> make(bool withCollector, bool bootstrap = true, USPAgentOptions opts = {}) {
    if (withCollector) opts.Collector = backend;
    // A setter already in opts is kept, so a test can bring its own. The event sender is replaced
    // without such a check, so an opts.EventSender passed in has no effect.
    if (!opts.Setter) opts.Setter = backend;
    opts.EventSender = sender;
    auto a = NewUSPAgent(std::move(opts));
    if (bootstrap) {
      // An Error converts to true when it holds a failure, so EXPECT_FALSE means success. The same
      // reading applies to Set, Delete, Emit and Subscribe below.
      EXPECT_FALSE(a->Bootstrap("", "dev-1", kT0, true));
    }
    return a;
  }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
};

std::string errText(const base::Error& e) { return e.Text(); }

// With only an ID the filters are empty, which narrows nothing: such a subscription matches the
// value changes raised in these tests.
USPSubscription subscription(std::string id, std::vector<USPEventType> types = {}, Paths paths = {}, Paths events = {},
                             USPEventHandler handler = {}) {
  USPSubscription s;
  s.ID = std::move(id);
  s.Types = std::move(types);
  s.PathFilter = std::move(paths);
  s.EventFilter = std::move(events);
  s.Handler = std::move(handler);
  return s;
}

TEST_F(AgentTest, GetFromStore) {
  auto a = make(false);
  ASSERT_FALSE(a->Set("Device.IP.Interface.1.Name", String("wan")));
  ASSERT_FALSE(a->Set("Device.IP.Interface.2.Name", String("lan")));
  struct Case {
    Paths paths;
    std::string err;  // empty: success with `want`
    Paths want;
  } cases[] = {
      {{"Device.IP.Interface."}, "", {"Device.IP.Interface.1.Name", "Device.IP.Interface.2.Name"}},
      {{" Device.IP.Interface.2.Name ", "Device.IP.Interface.2.Name", "Device.IP.Interface.2."},
       "",
       {"Device.IP.Interface.2.Name"}},
      {{"Device.IP.Interface.1.", "Device.IP.Interface.1."}, "", {"Device.IP.Interface.1.Name"}},
      {{"Device.IP.Interface.1.Name", "Device.IP.Interface.*.Name"}, "nusp: path not found: Device.IP.Interface.*.Name", {}},
      {{"Device.IP.Interface.3."}, "nusp: path not found: Device.IP.Interface.3.", {}},
      {{"Device.IP.Interface.1.Name", "  "}, "nusp: invalid message: empty get path", {}},
      {{"device.ip.interface.1.name"}, "nusp: path not found: device.ip.interface.1.name", {}},
      // Secrets are never stored, the samples included.
      {{"Device.NUSP_OSUsers.Password"}, "nusp: path not found: Device.NUSP_OSUsers.Password", {}},
  };
  // The second case names one field three ways, with outer spaces, exactly, and through its
  // object, and expects it once. In the failing cases a good path does not help: one path that is
  // missing or blank fails the whole Get. Matching is also case-sensitive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths[0]);
    auto got = a->GetContext({}, c.paths);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(errText(got.error()), c.err);
      // The text alone would not show that callers can test for the sentinel, so the not-found
      // cases check the error chain too.
      if (c.err.starts_with("nusp: path not found")) {
        EXPECT_TRUE(base::Is(got.error(), ErrPathNotFound));
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(PathsOf(*got), c.want);
    EXPECT_TRUE(got->DeviceID.empty());
    EXPECT_FALSE(got->Timestamp);
  }

  // Template entries come back only for a request that names the template.
  auto tmpl = a->GetContext({}, {"Device.IP.Interface.{i}."});
  ASSERT_TRUE(tmpl);
  // Without this the loop below would pass on an empty answer.
  ASSERT_FALSE(tmpl->Fields().empty());
  for (const auto& f : tmpl->Fields()) EXPECT_TRUE(f.Path.starts_with("Device.IP.Interface.{i}.")) << f.Path;
  auto tps = PathsOf(*tmpl);
  EXPECT_TRUE(std::is_sorted(tps.begin(), tps.end()));
  // Without paths: everything, templates too, sorted, secrets absent.
  auto all = a->GetContext({}, Paths{});
  ASSERT_TRUE(all);
  auto ps = PathsOf(*all);
  EXPECT_TRUE(std::is_sorted(ps.begin(), ps.end()));
  EXPECT_TRUE(std::count(ps.begin(), ps.end(), "Device.IP.Interface.{i}.Name"));
  EXPECT_FALSE(std::count(ps.begin(), ps.end(), "Device.WireGuard.Tunnel.{i}.PrivateKey"));
}

TEST_F(AgentTest, GetWithCollector) {
  auto a = make(true);
  ASSERT_FALSE(a->Set("Device.NUSP.ControllerEndpointID", String("stored")));
  ASSERT_FALSE(a->Set("Device.DeviceInfo.FriendlyName", String("stored-only")));
  backend->collected.SetString("Device.DeviceInfo.Manufacturer", "Norvale");
  backend->collected.SetString("Device.DeviceInfo.Manufacturer", "Norvale");
  // Appended straight to the field list so that the path is present twice, first with 1 and then
  // with 36. The Get further down has to return 36.
  backend->collected.MutableFields().emplace_back("Device.WiFi.Radio.1.Channel", Uint(1));
  backend->collected.MutableFields().emplace_back("Device.WiFi.Radio.1.Channel", Uint(36));  // later wins
  backend->collected.SetString("Device.NUSP.Status", "collected");
  backend->collected.SetString("Device.WireGuard.Tunnel.1.PrivateKey", "c2VjcmV0");  // never returned

  auto nusp = a->GetContext({}, {"Device.NUSP."});
  ASSERT_TRUE(nusp) << nusp.error().Text();
  // The object path reaches the collector as it was requested.
  EXPECT_EQ(backend->collects.back(), Paths{"Device.NUSP."});
  EXPECT_EQ(nusp->Get("Device.NUSP.Status"), String("collected"));  // the collector wins
  EXPECT_EQ(nusp->Get("Device.NUSP.ControllerEndpointID"), String("stored"));
  auto ps = PathsOf(*nusp);
  EXPECT_TRUE(std::is_sorted(ps.begin(), ps.end()));

  auto radio = a->GetContext({}, {"Device.WiFi.Radio.1.Channel"});
  ASSERT_TRUE(radio);
  EXPECT_EQ(radio->Get("Device.WiFi.Radio.1.Channel"), Uint(36));
  // Stored outside Device.NUSP.: not visible when a collector serves Get.
  auto stored = a->GetContext({}, {"Device.DeviceInfo.FriendlyName"});
  // The value was stored successfully above, yet an exact path that the collector does not supply
  // is reported as not found.
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "nusp: path not found: Device.DeviceInfo.FriendlyName");
  auto none = a->GetContext({}, {"Device.Hosts."});
  ASSERT_TRUE(none);
  // An object path without data succeeds with no fields when a collector serves the Get. The store
  // alone answers differently: in GetFromStore an empty object such as Device.IP.Interface.3. is
  // an error.
  EXPECT_TRUE(none->Fields().empty());
  auto secret = a->GetContext({}, {"Device.WireGuard.Tunnel.1.PrivateKey"});
  EXPECT_TRUE(!secret && base::Is(secret.error(), ErrPathNotFound));

  // A full read joins both sources but not all of the store: the root version and the Device.NUSP.
  // templates come through although the collector gave neither, while the stored FriendlyName
  // stays hidden.
  auto all = a->GetContext({}, Paths{});
  ASSERT_TRUE(all);
  ps = PathsOf(*all);
  EXPECT_TRUE(std::count(ps.begin(), ps.end(), "Device.RootDataModelVersion"));
  EXPECT_TRUE(std::count(ps.begin(), ps.end(), "Device.DeviceInfo.Manufacturer"));
  EXPECT_FALSE(std::count(ps.begin(), ps.end(), "Device.DeviceInfo.FriendlyName"));
  EXPECT_FALSE(std::count(ps.begin(), ps.end(), "Device.WireGuard.Tunnel.1.PrivateKey"));
  EXPECT_TRUE(std::any_of(ps.begin(), ps.end(), [](auto& p) { return p.starts_with("Device.NUSP.") && p.find("{i}") != p.npos; }));

  // A collector failure is passed on with its text unchanged, and the stored Device.NUSP. values
  // are not used as a fallback.
  backend->collectErr = base::Error::New("cache busy");
  auto failed = a->GetContext({}, {"Device.NUSP."});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "cache busy");
}

// Overlapping and unsorted requests over collected fields: each field once,
// in path order, with its value (a field handed out twice would arrive empty).
TEST_F(AgentTest, GetWithCollectorOverlappingPaths) {
  auto a = make(true);
  // Each field holds its own path as its value, so the check at the end can spot a swapped or
  // emptied value without a separate table.
  for (const char* p : {"Device.WiFi.Radio.2.Channel", "Device.WiFi.Radio.10.Channel", "Device.WiFi.Radio.1.Channel"}) {
    backend->collected.SetString(p, p);
  }
  struct Case {
    Paths req;
    Paths want;
  };
  const Case cases[] = {
      {{"Device.WiFi.Radio.2.Channel", "Device.WiFi.", "Device.WiFi.Radio.1."},
       {"Device.WiFi.Radio.1.Channel", "Device.WiFi.Radio.10.Channel", "Device.WiFi.Radio.2.Channel"}},
      {{"Device.WiFi.Radio.2.", "Device.WiFi.Radio.1.Channel"},
       {"Device.WiFi.Radio.1.Channel", "Device.WiFi.Radio.2.Channel"}},
      {{"Device.WiFi.Radio.10.Channel"}, {"Device.WiFi.Radio.10.Channel"}},
  };
  // Order is by text, not by number, so Radio.10 comes before Radio.2. The first case covers
  // Radio.2 by its exact path and by Device.WiFi., and Radio.1 by two object paths, and still
  // expects three fields.
  for (const Case& c : cases) {
    auto got = a->GetContext({}, c.req);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(PathsOf(*got), c.want) << c.req[0];
    for (const Field& f : got->Fields()) EXPECT_EQ(f.Val, String(f.Path));
  }
}

TEST_F(AgentTest, SetWritesBackendStoreAndEvents) {
  // No samples are loaded, so what a Get finds here was put there by a Set in this test.
  auto a = make(false, false);
  // Outside the schema: refused before the backend sees anything.
  auto err = a->Set("Device.Nope.X", String("1"));
  EXPECT_EQ(errText(err), "nusp: invalid Device.Nope.X: unknown parameter path");
  EXPECT_TRUE(backend->sets.empty());
  // The path is known but the value is a string where the schema has unsignedInt, so the write is
  // refused on its type.
  err = a->Set("Device.WiFi.Radio.1.Channel", String("x"));
  EXPECT_EQ(errText(err), "nusp: invalid Device.WiFi.Radio.1.Channel: tag string does not match parameter type unsignedInt");

  // The backend answers ErrPathUnsupported here, and the Set still succeeds: the value is stored
  // and an event goes out. The path is trimmed before the setter sees it.
  ASSERT_FALSE(a->Set("  Device.WiFi.Radio.1.Channel ", Uint(11)));
  ASSERT_EQ(backend->sets.size(), 1u);
  EXPECT_EQ(backend->sets[0].first, "Device.WiFi.Radio.1.Channel");
  auto got = a->GetContext({}, {"Device.WiFi.Radio.1.Channel"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Get("Device.WiFi.Radio.1.Channel"), Uint(11));
  auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ID, 1u);
  EXPECT_EQ(sent[0].Paths, Paths{"Device.WiFi.Radio.1.Channel"});
  // Metadata values travel as text, so the number 11 is expected as the string "11".
  EXPECT_EQ(sent[0].Metadata.at("event_type"), "2");
  EXPECT_EQ(sent[0].Metadata.at("param_value"), "11");

  // The second field of one request fails in the backend: the first stays
  // written there, neither is stored, no event.
  backend->setErr["Device.WiFi.Radio.2.Channel"] = base::Error::New("radio busy");
  USPAgentRequest req;
  req.ID = 9;
  req.Method = USPAgentMethod::Set;
  req.Message = std::make_shared<Message>();
  req.Message->SetUint("Device.WiFi.Radio.3.Channel", 6);
  req.Message->SetUint("Device.WiFi.Radio.2.Channel", 1);
  auto resp = a->HandleRequest({}, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Error, "radio busy");
  // The setter is called in message order, Radio.3 and then Radio.2, so the failing path is the
  // last one recorded and the successful one sits just before it.
  EXPECT_EQ(backend->sets.back().first, "Device.WiFi.Radio.2.Channel");
  EXPECT_EQ(backend->sets[backend->sets.size() - 2].first, "Device.WiFi.Radio.3.Channel");
  EXPECT_FALSE(a->GetContext({}, {"Device.WiFi.Radio.3.Channel"}));
  EXPECT_EQ(sender->Sent().size(), 1u);

  // A write-only secret reaches the setter only; its event carries no value.
  backend->setDefault = {};
  ASSERT_FALSE(a->Set("Device.NUSP_OSUsers.Password", String("hunter2")));
  EXPECT_EQ(backend->sets.back().first, "Device.NUSP_OSUsers.Password");
  EXPECT_EQ(backend->sets.back().second, String("hunter2"));
  EXPECT_FALSE(a->GetContext({}, {"Device.NUSP_OSUsers.Password"}));
  auto all = a->GetContext({}, Paths{});
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->Get("Device.NUSP_OSUsers.Password"));
  sent = sender->Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The ID follows directly on the first event, which shows that the failed request in between
  // used none up.
  EXPECT_EQ(sent[1].ID, 2u);
  EXPECT_EQ(sent[1].Paths, Paths{"Device.NUSP_OSUsers.Password"});
  EXPECT_EQ(sent[1].Metadata.at("param_value"), "");
}

TEST_F(AgentTest, Delete) {
  auto a = make(false, false);
  // These three Sets raise three events. The last check of the test counts on that number to show
  // that the Deletes raise none.
  for (auto p : {"Device.IP.Interface.1.Name", "Device.IP.Interface.2.Name", "Device.IP.Interface.2.Alias"}) {
    ASSERT_FALSE(a->Set(p, String("x")));
  }
  // Paths are checked before work starts: the blank second path makes the call fail while the
  // valid first one is neither removed nor passed to the backend.
  EXPECT_EQ(errText(a->Delete({"Device.IP.Interface.1.Name", " "})), "nusp: invalid message: empty delete path");
  EXPECT_TRUE(a->GetContext({}, {"Device.IP.Interface.1.Name"}));
  EXPECT_TRUE(backend->deletes.empty());

  // A backend error other than ErrPathUnsupported ends the Delete before the store is touched, so
  // the entry is still readable afterwards.
  backend->deleteErr = base::Error::New("backend down");
  EXPECT_EQ(errText(a->Delete({"Device.IP.Interface.1.Name"})), "backend down");
  EXPECT_TRUE(a->GetContext({}, {"Device.IP.Interface.1.Name"}));

  backend->deleteErr = ErrPathUnsupported;
  // An object path removes the fields below it, so both Name and Alias of row 2 go. Outer spaces
  // are trimmed before the backend is called.
  ASSERT_FALSE(a->Delete({" Device.IP.Interface.2. "}));
  EXPECT_EQ(backend->deletes.back(), Paths{"Device.IP.Interface.2."});
  EXPECT_FALSE(a->GetContext({}, {"Device.IP.Interface.2.Alias"}));
  // Nothing to remove and the backend did not take it; earlier paths stay removed.
  auto err = a->Delete({"Device.IP.Interface.1.Name", "Device.IP.Interface.9.Name"});
  EXPECT_EQ(errText(err), "nusp: path not found: Device.IP.Interface.9.Name");
  EXPECT_TRUE(base::Is(err, ErrPathNotFound));
  EXPECT_FALSE(a->GetContext({}, {"Device.IP.Interface.1.Name"}));
  // The backend took it: no error although the store lacks it.
  backend->deleteErr = {};
  EXPECT_FALSE(a->Delete({"Device.IP.Interface.9.Name"}));
  // No setter at all.
  auto bare = NewUSPAgent({});
  EXPECT_EQ(errText(bare->Delete({"Device.X."})), "nusp: path not found: Device.X.");
  // An empty list succeeds because there is nothing to look up, unlike a list that holds a blank
  // path.
  EXPECT_FALSE(bare->Delete(Paths{}));
  EXPECT_TRUE(sender->Sent().size() == 3u);  // the three Sets only
}

TEST_F(AgentTest, BootstrapProfilesAndReset) {
  USPAgentOptions opts;
  opts.FillProfile = "max-compressible";
  auto a = make(false, false, std::move(opts));
  ASSERT_FALSE(a->Set("Device.IP.Interface.5.Name", String("kept")));
  // The spelling with capitals and outer spaces does not select max-compressible but falls back to
  // realistic, as the value compared below shows. Without reset the row set before stays in the
  // store.
  ASSERT_FALSE(a->Bootstrap(" Max-Compressible ", "d", kT0, false));  // realistic
  EXPECT_TRUE(a->GetContext({}, {"Device.IP.Interface.5.Name"}));
  const Schema& s = GetSchema();
  size_t idx = 0;
  while (s.Params[idx].Path != "Device.DeviceInfo.FriendlyName") ++idx;
  auto got = a->GetContext({}, {"Device.DeviceInfo.FriendlyName"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Get("Device.DeviceInfo.FriendlyName"), safeFilledValueForParam(idx, FillProfile::kRealistic, s.Params[idx]));
  // A stored sample carries the registry ID of its path, not zero.
  EXPECT_EQ(got->Fields()[0].ID(), s.ParamRegistry->IDFor("Device.DeviceInfo.FriendlyName"));

  ASSERT_FALSE(a->Bootstrap("", "d", kT0, true));  // the agent's own profile
  // Reset empties the store before filling it, so the row that survived the first Bootstrap is
  // gone now.
  EXPECT_FALSE(a->GetContext({}, {"Device.IP.Interface.5.Name"}));
  got = a->GetContext({}, {"Device.DeviceInfo.FriendlyName"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Get("Device.DeviceInfo.FriendlyName"), safeFilledValueForParam(idx, FillProfile::kMaxCompressible, s.Params[idx]));
  auto all = a->GetContext({}, Paths{});
  ASSERT_TRUE(all);
  size_t secrets = std::count_if(s.Params.begin(), s.Params.end(), [](const Param& p) { return p.Access == kWriteOnly; });
  EXPECT_GT(secrets, 0u);
  // After a reset the store holds one entry per schema parameter, less the write-only ones. The
  // check above makes sure that there are some to leave out.
  EXPECT_EQ(all->Fields().size(), s.Params.size() - secrets);
  // The single event belongs to the Set at the start; two Bootstraps added none.
  EXPECT_TRUE(sender->Sent().size() == 1u);  // Bootstrap raises no event
}

// A write over a stored entry keeps it findable by its path, exactly and
// through its object, whether the write brings the entry's id or another
// one (the entry is then made anew under the same path).
TEST_F(AgentTest, RewrittenEntryKeepsItsPath) {
  auto a = make(false, false);
  const std::string path = "Device.IP.Interface.5.Name";
  struct Case {
    uint16_t id;
    const char* value;
  };
  // The ID sequence 0, 7, 7, 0 covers a first write, a change of ID, a rewrite under the same ID
  // and a change back, each over the entry left by the step before.
  for (Case c : {Case{0, "a"}, Case{7, "b"}, Case{7, "c"}, Case{0, "d"}}) {
    SCOPED_TRACE(c.value);
    USPAgentRequest req;
    req.Method = USPAgentMethod::Set;
    req.Message = std::make_shared<Message>();
    // The field is built by hand because the ID has to be chosen by the test and may differ from
    // the one registered for the path.
    req.Message->MutableFields().push_back(Field(c.id, path, String(c.value)));
    auto resp = a->HandleRequest({}, req);
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->Error, "");
    // Both kinds of lookup are tried, since the exact path and the object path could disagree
    // after a rewrite. One field is expected, so the old entry must not remain beside the new one.
    for (const char* q : {"Device.IP.Interface.5.Name", "Device.IP.Interface.5."}) {
      auto got = a->GetContext({}, {q});
      ASSERT_TRUE(got) << q;
      ASSERT_EQ(got->Fields().size(), 1u) << q;
      EXPECT_EQ(got->Fields()[0].Path, path);
      EXPECT_EQ(got->Fields()[0].ID(), c.id);
      EXPECT_EQ(got->Fields()[0].Val, String(c.value));
    }
  }
  // After four rewrites one Delete leaves nothing under the row, so no earlier version of the
  // entry was left behind.
  ASSERT_FALSE(a->Delete({path}));
  EXPECT_FALSE(a->GetContext({}, {"Device.IP.Interface.5."}));
}

// The store reads back every sample as the filled message made it, the
// large ones (made again when read) included, under both profiles; a
// write or delete of such an entry acts on it like on any other.
TEST_F(AgentTest, BootstrapStoreReadsBackEverySample) {
  const Schema& s = GetSchema();
  for (std::string_view profile : {kFillRealistic, kFillMaxCompressible}) {
    SCOPED_TRACE(std::string(profile));
    auto a = make(false, false);
    // Bootstrap and BuildFilledMessage get the same profile, device and time, so the filled
    // message serves as the expected content of the store.
    ASSERT_FALSE(a->Bootstrap(profile, "d", kT0, true));
    auto filled = BuildFilledMessage(profile, "d", kT0);
    ASSERT_TRUE(filled);
    auto all = a->GetContext({}, Paths{});
    ASSERT_TRUE(all);
    // The first field of each path, as Get finds it, without a scan per path.
    std::unordered_map<std::string_view, const Value*> byPath;
    // emplace keeps the first entry when a path occurs twice. Keys and values point into the
    // filled message, which must stay unchanged while the map is in use.
    for (const Field& f : filled->Fields()) byPath.emplace(f.Path, &f.Val);
    size_t compared = 0, large = 0;
    for (const Field& f : all->Fields()) {
      // A count in the store reflects real rows, and after a reset there are none, so it need not
      // equal the generated sample value.
      if (agent_detail::tableOfCountKey(f.Path)) continue;  // counts hold the rows that exist
      auto want = byPath.find(f.Path);
      ASSERT_TRUE(want != byPath.end()) << f.Path;
      ASSERT_EQ(f.Val, *want->second) << f.Path;
      EXPECT_EQ(f.ID(), s.ParamRegistry->IDFor(f.Path)) << f.Path;
      ++compared;
      if (f.Val.AsString().size() >= 4096) ++large;  // made again when read
    }
    // These two bounds keep the loop honest: it must have compared more than half of the schema
    // and met more than fifty values of at least 4096 characters.
    EXPECT_GT(compared, s.Params.size() / 2);
    EXPECT_GT(large, 50u);
    // One path at a time and through an object path: the same values.
    auto one = a->GetContext({}, {"Device.NUSP_ONU.Config", "Device.NUSP_OLT."});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Get("Device.NUSP_ONU.Config"), filled->Get("Device.NUSP_ONU.Config"));
    // 1048576 is 1024 * 1024, so this one value is a megabyte of text, well above the size at
    // which the loop counts a value as large.
    EXPECT_EQ(one->Get("Device.NUSP_ONU.Config")->AsString().size(), 1048576u);
    EXPECT_EQ(one->Get("Device.NUSP_OLT.Config"), filled->Get("Device.NUSP_OLT.Config"));
  }
  auto a = make(false);
  // Readers at once make the same sample, each its own copy.
  {
    auto want = a->GetContext({}, {"Device.NUSP_OLT.Network.Config"});
    ASSERT_TRUE(want);
    // The threads only count agreement in an atomic, and the size is checked before the first
    // field is read. The result is asserted after the join, when the counter can no longer change.
    std::atomic<int> same{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        auto got = a->GetContext({}, {"Device.NUSP_OLT.Network.Config"});
        if (got && got->Fields().size() == 1 && got->Fields()[0].Val == want->Fields()[0].Val) ++same;
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(same.load(), 4);
  }
  // A plain Set replaces a generated value, and the next read must give the short string rather
  // than produce the large sample again.
  ASSERT_FALSE(a->Set("Device.NUSP_ONU.Config", String("small")));
  EXPECT_EQ(a->GetContext({}, {"Device.NUSP_ONU.Config"})->Get("Device.NUSP_ONU.Config"), String("small"));
  ASSERT_FALSE(a->Delete({"Device.NUSP_OLT.Config"}));
  EXPECT_FALSE(a->GetContext({}, {"Device.NUSP_OLT.Config"}));
  // Bootstrap without reset still writes the samples, so the short value becomes a megabyte again
  // and the deleted entry returns.
  ASSERT_FALSE(a->Bootstrap("", "d", kT0, false));  // without reset: samples written over
  EXPECT_EQ(a->GetContext({}, {"Device.NUSP_ONU.Config"})->Get("Device.NUSP_ONU.Config")->AsString().size(), 1048576u);
  EXPECT_TRUE(a->GetContext({}, {"Device.NUSP_OLT.Config"}));
}

TEST_F(AgentTest, AddNumbersAndCounts) {
  auto a = make(false);
  // A null message asks for a row made purely from default fields. The store holds just the
  // template at this point, so numbering starts at 1.
  auto first = a->Add("Device.IP.Interface.", nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, Paths{"Device.IP.Interface.1."});
  // Template entries are neither instances nor counted.
  auto count = a->GetContext({}, {"Device.IP.InterfaceNumberOfEntries"});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Get("Device.IP.InterfaceNumberOfEntries"), Uint(1));
  auto inst = a->GetInstancesContext({}, {"Device.IP.Interface."});
  ASSERT_TRUE(inst);
  EXPECT_EQ(*inst, Paths{"Device.IP.Interface.1."});
  // Default fields reach the sub-objects; sub-tables keep their "{i}" and
  // start with a zero count.
  auto row = a->GetContext({}, {"Device.IP.Interface.1.Name", "Device.IP.Interface.1.IPv4AddressNumberOfEntries"});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Get("Device.IP.Interface.1.IPv4AddressNumberOfEntries"), Uint(0));
  // The row is made concrete at its own level only: {i} of the nested table stays open below
  // Interface.1, and the setter is given the path in that form as well.
  EXPECT_TRUE(a->GetContext({}, {"Device.IP.Interface.1.IPv4Address.{i}.IPAddress"}));
  EXPECT_TRUE(std::any_of(backend->sets.begin(), backend->sets.end(),
                          [](auto& s) { return s.first == "Device.IP.Interface.1.IPv4Address.{i}.IPAddress"; }));
  auto sent = sender->Sent();
  EXPECT_GT(sent.size(), 10u);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](auto& r) { return r.Paths == Paths{"Device.IP.Interface.1.Name"}; }));

  // The table may be named with its trailing {i} or without it; both forms number the next row,
  // here 2.
  EXPECT_EQ(*a->Add("Device.IP.Interface.{i}.", nullptr), Paths{"Device.IP.Interface.2."});
  ASSERT_FALSE(a->Set("Device.IP.Interface.7.Name", String("x")));
  // A Set created row 7 implicitly, and the next number is 8: one above the highest in use, not
  // the first gap at 3.
  EXPECT_EQ(*a->Add(" Device.IP.Interface. ", nullptr), Paths{"Device.IP.Interface.8."});
  count = a->GetContext({}, {"Device.IP.InterfaceNumberOfEntries"});
  // Rows 1, 2, 7 and 8 exist, so the count is 4 although the highest number is 8. Row 7 counts
  // like the added ones.
  EXPECT_EQ(count->Get("Device.IP.InterfaceNumberOfEntries"), Uint(4));

  // Nested rows number against their own parent only.
  EXPECT_EQ(*a->Add("Device.IP.Interface.2.IPv4Address.", nullptr), Paths{"Device.IP.Interface.2.IPv4Address.1."});
  EXPECT_EQ(*a->Add("Device.IP.Interface.2.IPv4Address.", nullptr), Paths{"Device.IP.Interface.2.IPv4Address.2."});
  EXPECT_EQ(*a->Add("Device.IP.Interface.1.IPv4Address.", nullptr), Paths{"Device.IP.Interface.1.IPv4Address.1."});
  count = a->GetContext({}, {"Device.IP.Interface.1.IPv4AddressNumberOfEntries", "Device.IP.Interface.2.IPv4AddressNumberOfEntries"});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Get("Device.IP.Interface.1.IPv4AddressNumberOfEntries"), Uint(1));
  EXPECT_EQ(count->Get("Device.IP.Interface.2.IPv4AddressNumberOfEntries"), Uint(2));
  inst = a->GetInstancesContext({}, {"Device.IP.Interface.2.IPv4Address."});
  ASSERT_TRUE(inst);
  // The request names parent row 2, yet the rows of parent 1 are listed too: a concrete instance
  // number in the request selects the table, not one parent.
  EXPECT_EQ(*inst, (Paths{"Device.IP.Interface.1.IPv4Address.1.", "Device.IP.Interface.2.IPv4Address.1.",
                          "Device.IP.Interface.2.IPv4Address.2."}));

  // Delete refreshes the counts of the tables it took rows from; the
  // removed row's own counts go with it.
  ASSERT_FALSE(a->Delete({"Device.IP.Interface.2."}));
  count = a->GetContext({}, {"Device.IP.InterfaceNumberOfEntries"});
  // Rows 1, 7 and 8 remain. The nested rows of row 2 went with it, so its own count is not found
  // rather than zero.
  EXPECT_EQ(count->Get("Device.IP.InterfaceNumberOfEntries"), Uint(3));
  EXPECT_FALSE(a->GetContext({}, {"Device.IP.Interface.2.IPv4AddressNumberOfEntries"}));
  ASSERT_FALSE(a->Delete({"Device.IP.Interface.1.IPv4Address.1.IPAddress"}));
  // The row still has other fields after the single parameter is removed, so it exists until this
  // Delete takes the object. Its parent remains and therefore keeps a count, now 0.
  ASSERT_FALSE(a->Delete({"Device.IP.Interface.1.IPv4Address.1."}));
  count = a->GetContext({}, {"Device.IP.Interface.1.IPv4AddressNumberOfEntries"});
  EXPECT_EQ(count->Get("Device.IP.Interface.1.IPv4AddressNumberOfEntries"), Uint(0));
  inst = a->GetInstancesContext({}, {"Device.IP.Interface."});
  EXPECT_EQ(*inst, (Paths{"Device.IP.Interface.1.", "Device.IP.Interface.7.", "Device.IP.Interface.8."}));
}

// Counts hold the rows that exist: after Bootstrap, after an Add (whose
// announcements carry the real counts) and after Deletes of nested rows,
// GetInstances and every NumberOfEntries agree.
TEST_F(AgentTest, CountsMatchInstances) {
  auto a = make(false);
  // A missing count gives nullopt, which is not the same as 0: a parent row that exists shows 0,
  // while one that is gone shows nothing.
  auto countOf = [&](const std::string& path) -> std::optional<uint64_t> {
    auto got = a->GetContext({}, {path});
    if (!got) return std::nullopt;
    return got->Fields().at(0).Val.AsUint();
  };
  auto rowsOf = [&](const std::string& table) {
    auto got = a->GetInstancesContext({}, {table});
    // A failed lookup gives 999, a size the test does not expect anywhere, so an error cannot be
    // mistaken for an empty table.
    return got ? got->size() : size_t{999};
  };
  auto all = a->GetContext({}, Paths{});
  ASSERT_TRUE(all);
  size_t counts = 0;
  for (const Field& f : all->Fields()) {
    if (!f.Path.ends_with("NumberOfEntries")) continue;
    ++counts;
    // After Bootstrap the tables hold template entries alone, and those are not rows, so each
    // count must be zero whatever the generated sample would have been.
    EXPECT_EQ(f.Val, Uint(0)) << f.Path;
  }
  EXPECT_GT(counts, 50u);
  // Named after the objects between the table and its parent.
  EXPECT_EQ(countOf("Device.NUSP.ControllerTrustRoleNumberOfEntries"), 0u);
  EXPECT_EQ(rowsOf("Device.IP.Interface."), 0u);

  // Add: one announcement per default field of the new row, the sub-table
  // counts with their real value, handed to the setter the same way.
  const size_t before = sender->Sent().size();
  ASSERT_EQ(*a->Add("Device.IP.Interface.", nullptr), Paths{"Device.IP.Interface.1."});
  const Schema& schema = GetSchema();
  std::vector<std::string> defaults;
  for (const Param& p : schema.Params) {
    // The prefix Device.IP.Interface.{i}. is 24 characters long, so Device.IP.Interface.{i}.Name
    // becomes Device.IP.Interface.1.Name.
    if (p.Path.starts_with("Device.IP.Interface.{i}.")) defaults.push_back("Device.IP.Interface.1." + p.Path.substr(24));
  }
  // The announcements are expected in path order, whatever order the schema lists its parameters
  // in.
  std::sort(defaults.begin(), defaults.end());
  auto sent = sender->Sent();
  std::vector<std::string> announced;
  for (size_t i = before; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].Paths.size(), 1u);
    announced.push_back(sent[i].Paths[0]);
    if (sent[i].Paths[0].ends_with("NumberOfEntries")) {
      EXPECT_EQ(sent[i].Metadata.at(std::string(kEventParamValue)), "0") << sent[i].Paths[0];
    }
  }
  // Comparing the whole lists shows that no default field was left out, announced twice or sent
  // out of order.
  EXPECT_EQ(announced, defaults);
  // The backend must be given the same zero counts as the events. Values from the template's
  // sample would be wrong for a row without sub-rows.
  for (const auto& [path, v] : backend->sets) {
    if (path.starts_with("Device.IP.Interface.1.") && path.ends_with("NumberOfEntries")) {
      EXPECT_EQ(v, Uint(0)) << path;
    }
  }
  EXPECT_EQ(countOf("Device.IP.InterfaceNumberOfEntries"), 1u);
  EXPECT_EQ(countOf("Device.IP.Interface.1.IPv4AddressNumberOfEntries"), 0u);
  EXPECT_EQ(rowsOf("Device.IP.Interface."), 1u);

  ASSERT_TRUE(a->Add("Device.IP.Interface.1.IPv4Address.", nullptr));
  EXPECT_EQ(countOf("Device.IP.Interface.1.IPv4AddressNumberOfEntries"), 1u);
  EXPECT_TRUE(a->GetContext({}, {"Device.IP.Interface.1.IPv4Address.1.IPAddress"}));
  ASSERT_FALSE(a->Delete({"Device.IP.Interface.1.IPv4Address.1."}));
  EXPECT_EQ(countOf("Device.IP.Interface.1.IPv4AddressNumberOfEntries"), 0u);
  EXPECT_EQ(rowsOf("Device.IP.Interface.1.IPv4Address."), 0u);
  EXPECT_EQ(rowsOf("Device.IP.Interface."), 1u);

  // A nested row whose parent row has nothing else: deleting it leaves no
  // count behind to bring the parent back.
  ASSERT_FALSE(a->Set("Device.IP.Interface.5.IPv4Address.1.IPAddress", IP4(std::vector<uint8_t>{10, 0, 0, 5})));
  ASSERT_FALSE(a->Delete({"Device.IP.Interface.5.IPv4Address.1."}));
  // The count is absent, not 0. A stored zero would be a field below Interface.5, and that alone
  // would make the row exist again.
  EXPECT_FALSE(countOf("Device.IP.Interface.5.IPv4AddressNumberOfEntries"));
  EXPECT_EQ(*a->GetInstancesContext({}, {"Device.IP.Interface."}), Paths{"Device.IP.Interface.1."});
  EXPECT_EQ(countOf("Device.IP.InterfaceNumberOfEntries"), 1u);
  ASSERT_FALSE(a->Delete({"Device.IP.Interface.1."}));
  EXPECT_EQ(countOf("Device.IP.InterfaceNumberOfEntries"), 0u);
  EXPECT_EQ(rowsOf("Device.IP.Interface."), 0u);
}

// With a collector its answer wins; the stored Device.NUSP. counts it
// lacks are the real ones.
TEST_F(AgentTest, NUSPCountsBesideTheCollector) {
  auto a = make(true);
  // This is the only count the collector supplies; the two others checked below have to come from
  // the store.
  backend->collected.SetUint("Device.NUSP.RequestNumberOfEntries", 3);
  auto got = a->GetContext({}, {"Device.NUSP."});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Get("Device.NUSP.RequestNumberOfEntries"), Uint(3));
  EXPECT_EQ(got->Get("Device.NUSP.CertificateNumberOfEntries"), Uint(0));
  EXPECT_EQ(got->Get("Device.NUSP.ControllerTrustRoleNumberOfEntries"), Uint(0));
}

TEST_F(AgentTest, AddRefusals) {
  auto a = make(false);
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {"Device.IP.Interface", "nusp: invalid Device.IP.Interface: add requires an object path"},
      {"  ", "nusp: invalid message: add requires an object path"},
      {"Device.IP.Interface.5.", "nusp: invalid Device.IP.Interface.5.: add requires an unresolved {i} token"},
      {"Device.IP.Interface.{i}.IPv4Address.{i}.",
       "nusp: invalid Device.IP.Interface.{i}.IPv4Address.{i}.: add requires parent instances to be concrete"},
      {"Device.IP.Interface.{i}.IPv4Address.",
       "nusp: invalid Device.IP.Interface.{i}.IPv4Address.{i}.: only the final instance token may be unresolved"},
      {"Device.DeviceInfo.", "nusp: invalid Device.DeviceInfo.: object is not multi-instance"},
      {"Device.Nope.", "nusp: path not found: Device.Nope."},
  };
  // The cases run one after another on the same agent, and none of them may create a row: the
  // first successful Add further down still gets number 1.
  for (const auto& c : cases) {
    auto r = a->Add(c.path, nullptr);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // A payload in another instance's numbers lands in the new one.
  auto payload = std::make_shared<Message>();
  payload->SetString("Device.IP.Interface.9.Name", "eth9");
  // The 9 in the payload is replaced by the number the agent hands out, so Interface.9.Name is
  // stored as Interface.1.Name and nothing appears under row 9.
  EXPECT_EQ(*a->Add("Device.IP.Interface.", payload), Paths{"Device.IP.Interface.1."});
  auto got = a->GetContext({}, {"Device.IP.Interface.1.Name"});
  EXPECT_EQ(got->Get("Device.IP.Interface.1.Name"), String("eth9"));
  EXPECT_FALSE(a->GetContext({}, {"Device.IP.Interface.9.Name"}));
  // The payload still has its valid Name, but one field outside the added object is enough to
  // refuse the whole Add.
  payload->SetString("Device.DeviceInfo.Manufacturer", "x");
  auto r = a->Add("Device.IP.Interface.", payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nusp: invalid Device.DeviceInfo.Manufacturer: field does not belong to added object");
  auto bad = std::make_shared<Message>();
  // A name of 300 characters fails validation. The instance list afterwards still shows row 1
  // alone, so a refused Add leaves no half-made row.
  bad->SetString("Device.IP.Interface.1.Name", std::string(300, 'n'));
  r = a->Add("Device.IP.Interface.", bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::As<ValidationError>(r.error()));
  EXPECT_EQ(*a->GetInstancesContext({}, {"Device.IP.Interface."}), Paths{"Device.IP.Interface.1."});
}

TEST_F(AgentTest, AddThroughAdder) {
  auto adder = std::make_shared<FakeAdderBackend>();
  USPAgentOptions opts;
  opts.Setter = adder;
  // Built directly, without the fixture's sender, because only the backend and the store matter
  // here.
  auto a = NewUSPAgent(std::move(opts));
  ASSERT_FALSE(a->Bootstrap("", "d", kT0, true));
  EXPECT_EQ(*a->Add("Device.IP.Interface.", nullptr), Paths{"Device.IP.Interface.42."});
  EXPECT_EQ(adder->adds, Paths{"Device.IP.Interface."});
  EXPECT_TRUE(adder->sets.empty());  // the store is not touched
  adder->addResult = base::Error::New("no room");
  EXPECT_EQ(a->Add("Device.IP.Interface.", nullptr).error().Text(), "no room");
  // The sentinel is wrapped, so the agent has to search the error chain to recognise it. It then
  // numbers the row itself, and gets 1 because the backend's row 42 never entered the store.
  adder->addResult = base::Wrap(ErrPathUnsupported, "ip");
  EXPECT_EQ(*a->Add("Device.IP.Interface.", nullptr), Paths{"Device.IP.Interface.1."});
  EXPECT_FALSE(adder->sets.empty());
}

TEST_F(AgentTest, GetInstances) {
  auto a = make(true);
  backend->collected.SetString("Device.IP.Interface.4.Name", "from-cache");
  ASSERT_FALSE(a->Set("Device.IP.Interface.2.Name", String("x")));
  auto got = a->GetInstancesContext({}, {"Device.IP.Interface.", "Device.DeviceInfo."});
  ASSERT_TRUE(got) << got.error().Text();
  // Row 2 comes from the store and row 4 from the collector, joined and sorted. Device.DeviceInfo.
  // is not a table, so the object itself is listed once.
  EXPECT_EQ(*got, (Paths{"Device.DeviceInfo.", "Device.IP.Interface.2.", "Device.IP.Interface.4."}));
  struct Case {
    std::string path, err;
  } cases[] = {
      {"Device.IP.Interface.1.Name", "nusp: invalid Device.IP.Interface.1.Name: get-instances requires object paths"},
      {" ", "nusp: invalid message: empty get-instances path"},
      {"Device.NoSuch.", "nusp: path not found: Device.NoSuch."},
      // Only the template entries lie below it.
      {"Device.WireGuard.Tunnel.1.Stats.", "nusp: path not found: Device.WireGuard.Tunnel.1.Stats."},
  };
  for (const auto& c : cases) {
    auto r = a->GetInstancesContext({}, {c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // A single object inside a table is listed per row that has values.
  ASSERT_FALSE(a->Set("Device.WireGuard.Tunnel.3.Stats.BytesSent", Uint(1)));
  // The request says tunnel 1 but the answer is tunnel 3, the row that has a value there. As with
  // nested tables, the number in the request only tells which kind of object is meant.
  EXPECT_EQ(*a->GetInstancesContext({}, {"Device.WireGuard.Tunnel.1.Stats."}), Paths{"Device.WireGuard.Tunnel.3.Stats."});
  auto every = a->GetInstancesContext({}, Paths{});
  ASSERT_TRUE(every);
  // Without paths the answer holds table rows. Tunnel 3 is listed because one value lies below it,
  // while its Stats object and Device.DeviceInfo. are left out.
  EXPECT_EQ(*every, (Paths{"Device.IP.Interface.2.", "Device.IP.Interface.4.", "Device.WireGuard.Tunnel.3."}));
  // After a Delete only the collector's rows remain.
  ASSERT_FALSE(a->Delete({"Device.IP.Interface.2."}));
  EXPECT_EQ(*a->GetInstancesContext({}, {"Device.IP.Interface."}), Paths{"Device.IP.Interface.4."});
}

// The fixed ID 77 lets each test check that a response carries the ID of its request.
USPAgentRequest request(USPAgentMethod m, Paths paths = {}, std::string object = {}) {
  USPAgentRequest r;
  r.ID = 77;
  r.Method = m;
  r.Paths = std::move(paths);
  r.ObjectPath = std::move(object);
  return r;
}

TEST_F(AgentTest, HandleRequestChecksAndResponses) {
  std::vector<std::string> operated;
  USPAgentOptions opts;
  opts.OperateHandler = [&](const base::Context&, std::string_view cmd, MessagePtr in,
                            Metadata md) -> base::Result<MessagePtr> {
    // Logs the command, the path of the first input field and the number of metadata entries in
    // one string. A message that is present must have at least one field, since the first is read
    // without a check.
    operated.push_back(std::string(cmd) + "|" + (in ? in->Fields()[0].Path : "-") + "|" + std::to_string(md.size()));
    auto out = std::make_shared<Message>();
    out->SetString("Device.X.LastOperationStatus", "Success");
    return out;
  };
  // Only an upload handler is configured. A download therefore stops at the missing handler even
  // for a path that does not exist, as one of the cases expects.
  opts.UploadHandler = [](const base::Context&, const USPTransferRequest& t) -> base::Result<USPTransferResult> {
    USPTransferResult res;
    res.Path = t.Path;
    res.Bytes = int64_t(t.Payload.size());
    return res;
  };
  auto a = make(false, true, std::move(opts));
  auto bare = NewUSPAgent({});

  struct Case {
    std::string name;
    USPAgentRequest req;
    std::string err;
    // Null selects the agent with handlers; a case sets it to run on the one without.
    USPAgent* agent = nullptr;
  };
  auto withMeta = [](USPAgentRequest r, Metadata md) {
    r.Metadata = std::move(md);
    return r;
  };
  auto withTransfer = [](USPAgentRequest r, std::string path) {
    r.Transfer.emplace();
    r.Transfer->Path = std::move(path);
    return r;
  };
  auto emptySet = request(USPAgentMethod::Set);
  emptySet.Message = std::make_shared<Message>();
  std::vector<Case> cases = {
      {"set without message", request(USPAgentMethod::Set), "set request missing fields"},
      {"set without fields", emptySet, "set request missing fields"},
      {"delete without paths", request(USPAgentMethod::Delete), "delete request missing paths"},
      {"upload without transfer", request(USPAgentMethod::Upload), "upload request missing transfer"},
      {"download without transfer", request(USPAgentMethod::Download), "download request missing transfer"},
      {"transfer path empty", withTransfer(request(USPAgentMethod::Upload), " "), "nusp: invalid message: transfer path is required"},
      {"transfer path unknown", withTransfer(request(USPAgentMethod::Upload), "Device.Nope"), "nusp: invalid Device.Nope: unknown transfer path"},
      {"download handler missing", withTransfer(request(USPAgentMethod::Download), "Device.Nope."), "nusp: transfer handler not configured"},
      {"operate without path", request(USPAgentMethod::Operate), "nusp: invalid message: operate requires a command path"},
      {"operate of another object",
       withMeta(request(USPAgentMethod::Operate, {}, "Device.X."), {{"nusp.operation_command_path", "Device.X.Y.Reset()"}}),
       "nusp: invalid Device.X.Y.Reset(): operate command path does not belong to request object path"},
      {"operate without handler", request(USPAgentMethod::Operate, {}, "Device.X.Reset()"), "nusp: path unsupported", bare.get()},
      {"notify without handler", request(USPAgentMethod::Notify, {}, "Device.Boot!"), "nusp: path unsupported"},
      {"notify without path", request(USPAgentMethod::Notify), "nusp: invalid message: notify requires an event path"},
      {"get missing", request(USPAgentMethod::Get, {"Device.Nope"}), "nusp: path not found: Device.Nope"},
      {"add refused", request(USPAgentMethod::Add, {}, "Device.DeviceInfo."), "nusp: invalid Device.DeviceInfo.: object is not multi-instance"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added to each case so that the echo of the sequence number is checked on error responses as
    // well.
    c.req.Metadata["nusp.request_sequence"] = "5";
    auto resp = (c.agent ? c.agent : a.get())->HandleRequest({}, c.req);
    // A refused request is still a successful Result: the failure travels in the response's Error
    // text, so the controller gets an answer with its ID and method.
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Error, c.err);
    EXPECT_EQ(resp->ID, 77u);
    EXPECT_EQ(resp->Method, c.req.Method);
    EXPECT_EQ(resp->Metadata, (Metadata{{"nusp.response_sequence", "5"}}));
    EXPECT_FALSE(resp->Message);
  }
  // The refused Operate requests must have been stopped before the handler was called.
  EXPECT_TRUE(operated.empty());

  // The command travels in the metadata and lies below the object path of the request, Device.X.,
  // which is what the refused case lacked.
  auto op = withMeta(request(USPAgentMethod::Operate, {}, "Device.X."), {{"nusp.operation_command_path", "Device.X.Reset()"}});
  op.Message = std::make_shared<Message>();
  op.Message->SetString("Device.X.Arg", "1");
  auto resp = a->HandleRequest({}, op);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Error, "");
  // The 1 at the end is the number of metadata entries: the command path reaches the handler
  // together with the rest of the metadata.
  EXPECT_EQ(operated, Paths{"Device.X.Reset()|Device.X.Arg|1"});
  EXPECT_EQ(resp->ObjectPath, "Device.X.");
  ASSERT_TRUE(resp->Message);
  EXPECT_EQ(resp->Message->Get("Device.X.LastOperationStatus"), String("Success"));

  auto up = withTransfer(request(USPAgentMethod::Upload), "Device.DeviceInfo.");
  up.Transfer->Payload = {1, 2, 3};
  resp = a->HandleRequest({}, up);
  ASSERT_TRUE(resp && resp->Transfer);
  EXPECT_EQ(resp->Transfer->Bytes, 3);

  auto add = a->HandleRequest({}, request(USPAgentMethod::Add, {}, "Device.IP.Interface."));
  ASSERT_TRUE(add);
  EXPECT_EQ(add->ObjectPath, "Device.IP.Interface.");
  EXPECT_EQ(add->Paths, Paths{"Device.IP.Interface.1."});
  auto inst = a->HandleRequest({}, request(USPAgentMethod::GetInstances, {"Device.IP.Interface."}));
  EXPECT_EQ(inst->Paths, Paths{"Device.IP.Interface.1."});
  // Paths that travel as selectors are resolved first.
  auto sel = request(USPAgentMethod::Get);
  // The path is sent as the code of its template plus the numbers for each {i}. With instances {1}
  // it stands for Device.IP.Interface.1.Name, a row that exists because of the Add request above.
  auto code = GetSchema().Index.PathCode("Device.IP.Interface.{i}.Name");
  ASSERT_TRUE(code);
  sel.PathCodes = {*code};
  sel.PathInstances = {{1}};
  auto get = a->HandleRequest({}, sel);
  ASSERT_TRUE(get && get->Message) << get->Error;
  EXPECT_EQ(PathsOf(*get->Message), Paths{"Device.IP.Interface.1.Name"});

  auto proto = a->HandleRequest({}, request(USPAgentMethod::GetSupportedProtocol));
  ASSERT_TRUE(proto && proto->Protocol);
  EXPECT_EQ(proto->Protocol->Name, "norvale-nusp-over-wireguard");
  EXPECT_EQ(proto->Protocol->Methods.size(), 11u);
  EXPECT_EQ(proto->Protocol->Methods[8], "GetSupportedProtocol");
  EXPECT_EQ(proto->Protocol->MaxControlPayload, 1200u);

  auto twelve = request(static_cast<USPAgentMethod>(12));
  auto bad = a->HandleRequest({}, twelve);
  // An unknown method has no response form, so here the Result itself fails, unlike the refused
  // requests above.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nusp: unsupported transport payload: method 12");
  EXPECT_TRUE(base::Is(bad.error(), ErrUnsupportedTransportPayload));
}

TEST_F(AgentTest, HandlersGetPrivateCopies) {
  std::vector<std::string> notified;
  USPAgentOptions opts;
  opts.OperateHandler = [](const base::Context&, std::string_view, MessagePtr in, Metadata md) -> base::Result<MessagePtr> {
    // The handler changes both of its arguments on purpose; the request is checked afterwards to
    // see that the changes stayed with the handler.
    in->SetString("Device.X.Arg", "changed");
    md.clear();
    return MessagePtr{};
  };
  opts.NotifyHandler = [&](const base::Context&, std::string_view path, MessagePtr msg, Metadata md) {
    notified.push_back(std::string(path) + "|" + (msg ? "msg" : "none") + "|" + std::to_string(md.size()));
    return base::Error{};
  };
  auto a = NewUSPAgent(std::move(opts));
  auto op = request(USPAgentMethod::Operate, {}, "Device.X.Reset()");
  op.Message = std::make_shared<Message>();
  op.Message->SetString("Device.X.Arg", "original");
  op.Metadata["k"] = "v";
  auto resp = a->HandleRequest({}, op);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Error, "");
  // A null message from the handler counts as success and leaves the response without a message.
  EXPECT_FALSE(resp->Message);
  EXPECT_EQ(op.Message->Get("Device.X.Arg"), String("original"));
  auto note = request(USPAgentMethod::Notify, {}, " Device.Boot! ");
  resp = a->HandleRequest({}, note);
  EXPECT_EQ(resp->Error, "");
  // The response repeats the object path as it was sent, spaces included, while the handler is
  // given the trimmed one.
  EXPECT_EQ(resp->ObjectPath, " Device.Boot! ");
  EXPECT_EQ(notified, Paths{"Device.Boot!|none|0"});
}

TEST_F(AgentTest, SupportedDataModel) {
  auto a = NewUSPAgent({});
  const Schema& s = GetSchema();
  auto all = a->GetSupportedDM(Paths{});
  EXPECT_EQ(all.RootDataModelVersion, "2.20");
  // An empty path list means the whole model, so the sizes must match the schema exactly.
  EXPECT_EQ(all.Objects.size(), s.Objects.size());
  EXPECT_EQ(all.Params.size(), s.Params.size());
  EXPECT_EQ(all.Models, s.Models);

  // A concrete row and its template name the same table, so both entries lead to one set of
  // objects. The blank entry adds nothing and is no error here, unlike in Get.
  auto ip = a->GetSupportedDM(Paths{" Device.IP.Interface.3. ", "Device.IP.Interface.{i}.", ""});
  ASSERT_GE(ip.Objects.size(), 3u);
  // The objects above the requested table come first, from the root down, so the list can be read
  // as a tree.
  EXPECT_EQ(ip.Objects[0].Path, "Device.");
  EXPECT_EQ(ip.Objects[1].Path, "Device.IP.");
  EXPECT_EQ(ip.Objects[2].Path, "Device.IP.Interface.{i}.");
  EXPECT_TRUE(ip.Objects[2].MultiInstance);
  // Starts at 2 to pass over the two ancestors. Parameters have no such exception: those of the
  // ancestors are not listed.
  for (size_t i = 2; i < ip.Objects.size(); ++i) EXPECT_TRUE(ip.Objects[i].Path.starts_with("Device.IP.Interface.{i}."));
  for (const auto& p : ip.Params) EXPECT_TRUE(p.Path.starts_with("Device.IP.Interface.{i}.")) << p.Path;
  auto name = std::find_if(ip.Params.begin(), ip.Params.end(), [](auto& p) { return p.Path == "Device.IP.Interface.{i}.Name"; });
  ASSERT_NE(name, ip.Params.end());
  EXPECT_EQ(name->Type, "string");
  EXPECT_EQ(name->Access, "readOnly");
  EXPECT_EQ(name->SinceVersion, "2.12");
}

TEST_F(AgentTest, ActionSlot) {
  auto a = make(false);
  // The result holds a function that frees the slot. Until it is called, requests that need the
  // slot have to wait.
  auto held = a->acquireActionQueue({});
  ASSERT_TRUE(held);

  auto set = request(USPAgentMethod::Set);
  set.Message = std::make_shared<Message>();
  set.Message->SetString("Device.DeviceInfo.FriendlyName", "late");
  {
    // The short limit is what ends the wait, since the slot is not freed during this block.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30ms);
    auto resp = a->HandleRequest(ctx, set);
    cancel();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Error, "action queue wait: context deadline exceeded");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    // The context is cancelled before the call, so the request must give up at once, and with a
    // different text than for a deadline.
    auto resp = a->HandleRequest(ctx, set);
    EXPECT_EQ(resp->Error, "action queue wait: context canceled");
  }
  auto got = a->GetContext({}, {"Device.DeviceInfo.FriendlyName"});
  // Neither timed-out nor cancelled Set left a trace: the stored value is unchanged and the setter
  // was not called.
  EXPECT_NE(got->Get("Device.DeviceInfo.FriendlyName"), String("late"));
  EXPECT_TRUE(backend->sets.empty());

  // Reads pass the held slot unless their policy is exactly "action".
  auto get = request(USPAgentMethod::Get, {"Device.DeviceInfo.FriendlyName"});
  get.Metadata["nusp.queue_policy"] = "Action";
  {
    // Five seconds is only a safety net. The read should return at once, and would end in a
    // timeout error if it waited for the slot.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    EXPECT_EQ(a->HandleRequest(ctx, get)->Error, "");
    cancel();
  }
  // Outer spaces are trimmed before the comparison, so this does select the queue, whereas the
  // capital letter above did not.
  get.Metadata["nusp.queue_policy"] = " action ";
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30ms);
    EXPECT_EQ(a->HandleRequest(ctx, get)->Error, "action queue wait: context deadline exceeded");
    cancel();
  }
  // A waiting Set goes ahead once the slot is released.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    (*held)();
  });
  // This call has no time limit, so it depends on the releaser thread. The join comes right after
  // it, before the results are checked.
  auto resp = a->HandleRequest({}, set);
  releaser.join();
  EXPECT_EQ(resp->Error, "");
  got = a->GetContext({}, {"Device.DeviceInfo.FriendlyName"});
  EXPECT_EQ(got->Get("Device.DeviceInfo.FriendlyName"), String("late"));
  // The slot is free again after each request.
  auto again = a->acquireActionQueue({});
  ASSERT_TRUE(again);
  (*again)();
}

TEST_F(AgentTest, LongOperatesNamedUnqueuedPassTheHeldSlot) {
  USPAgentOptions opts;
  opts.OperateHandler = [](const base::Context&, std::string_view, MessagePtr, Metadata) -> base::Result<MessagePtr> {
    return MessagePtr{};
  };
  // Compares the command exactly. The request below sends it with outer spaces, so the agent has
  // to trim it before asking.
  opts.UnqueuedOperate = [](std::string_view cmd) { return cmd == "Device.X.Upgrade()"; };
  auto a = make(false, true, std::move(opts));
  auto held = a->acquireActionQueue({});
  ASSERT_TRUE(held);
  struct tc {
    const char* command;
    const char* err;
  };
  // Both commands go to the same handler and differ only in the name. The named one succeeds while
  // the slot is held, and the other runs into the 30 ms limit.
  for (const auto& c : std::vector<tc>{{" Device.X.Upgrade() ", ""},
                                       {"Device.X.Reset()", "action queue wait: context deadline exceeded"}}) {
    auto op = request(USPAgentMethod::Operate, {}, "Device.X.");
    op.Metadata["nusp.operation_command_path"] = c.command;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30ms);
    auto resp = a->HandleRequest(ctx, op);
    cancel();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Error, c.err) << c.command;
  }
  (*held)();
}

TEST_F(AgentTest, EmitAndSubscriptions) {
  auto a = make(false, false);
  // The same value is announced twice and both go out: the agent does not drop repeats, and the
  // IDs 1 and 2 count the sends.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(a->EmitValueChange({}, "Device.IP.Interface.1.Enable", "true"));
  auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ID, 1u);
  EXPECT_EQ(sent[1].ID, 2u);
  EXPECT_FALSE(sent[0].Metadata.contains("subscription_id"));

  std::vector<std::string> handled;
  auto handler = [&](const base::Context&, const USPEvent& ev) {
    handled.push_back(ev.SubscriptionID + ":" + ev.ObjPath);
    return base::Error{};
  };
  EXPECT_EQ(errText(a->Subscribe(subscription("  "))), "nusp: invalid message: subscription id required");
  ASSERT_FALSE(a->Subscribe(subscription("wifi", {USPEventType::Event})));
  // Replaces the entry of the same ID, so the earlier type filter for Event no longer applies and
  // there is one "wifi" subscription, not two.
  ASSERT_FALSE(a->Subscribe(subscription("wifi", {USPEventType::ValueChange}, {"Device.WiFi."}, {}, handler)));
  ASSERT_FALSE(a->Subscribe(subscription("all", {}, {}, {"Boot!"})));

  ASSERT_FALSE(a->EmitValueChange({}, "Device.WiFi.Radio.1.Channel", "36"));
  sent = sender->Sent();
  // One event with two matches gives two sends, which brings the total from 2 to 4 and uses IDs 3
  // and 4.
  ASSERT_EQ(sent.size(), 4u);
  // An event filter does not exclude a ValueChange.
  EXPECT_EQ(sent[2].Metadata.at("subscription_id"), "all");
  // The sends follow the order of the IDs in the map, so "all" comes before "wifi" although it was
  // added later.
  EXPECT_EQ(sent[3].Metadata.at("subscription_id"), "wifi");
  EXPECT_EQ(sent[2].ID, 3u);
  EXPECT_EQ(sent[3].ID, 4u);
  EXPECT_EQ(handled, Paths{"wifi:Device.WiFi.Radio.1.Channel"});

  USPEvent boot;
  boot.Type = USPEventType::Event;
  boot.ObjPath = "Device.";
  // The name differs from the "Boot!" that "all" filters on, and "wifi" takes value changes only,
  // so neither matches.
  boot.EventName = "Other!";
  ASSERT_FALSE(a->Emit({}, boot));  // matches nothing: sent once, untagged
  sent = sender->Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_FALSE(sent[4].Metadata.contains("subscription_id"));

  USPOnBoardInfo onboard;
  onboard.OUI = "00AABB";
  ASSERT_FALSE(a->EmitOnBoardRequest({}, onboard));
  sent = sender->Sent();
  EXPECT_EQ(sent.back().ObjectPath, "Device.");
  EXPECT_EQ(sent.back().Metadata.at("oui"), "00AABB");

  // A failing handler stops everything after it.
  ASSERT_FALSE(a->Subscribe(subscription("wifi", {}, {}, {}, [](const base::Context&, const USPEvent&) {
    return base::Error::New("handler down");
  })));
  size_t before = sender->Sent().size();
  EXPECT_EQ(errText(a->EmitValueChange({}, "Device.WiFi.X", "1")), "handler down");
  // Nothing was sent, not even for "all", because handlers are called before the first send.
  EXPECT_EQ(sender->Sent().size(), before);
  // A failing send stops the later sends of the same event.
  a->Unsubscribe("wifi");
  // Removing an ID that does not exist has no effect and gives no error.
  a->Unsubscribe("never-there");
  ASSERT_FALSE(a->Subscribe(subscription("b")));
  sender->fail = base::Error::New("tunnel down");
  EXPECT_EQ(errText(a->EmitValueChange({}, "Device.WiFi.X", "1")), "tunnel down");
  // Both "all" and "b" match, but the count rises by one: the sender records the first frame,
  // returns its error, and the second send is not tried.
  EXPECT_EQ(sender->Sent().size(), before + 1);

  // Without a sender the handlers still run.
  auto quiet = NewUSPAgent({});
  ASSERT_FALSE(quiet->Subscribe(subscription("h", {}, {}, {}, handler)));
  // Success is also the result when there is nothing to send through, provided that the handlers
  // succeed.
  EXPECT_FALSE(quiet->EmitValueChange({}, "Device.X", "1"));
  EXPECT_EQ(handled.back(), "h:Device.X");
}

TEST_F(AgentTest, SubscriptionRequests) {
  auto a = make(false, false);
  auto sub = [](Metadata md) {
    auto r = request(USPAgentMethod::Notify, {}, "Device.");
    r.Metadata = std::move(md);
    // The sequence number is added after the metadata of the case is copied in, so each request
    // carries one for the echo check below.
    r.Metadata["nusp.request_sequence"] = "3";
    return r;
  };
  struct Case {
    Metadata md;
    std::string err;
    Metadata want;
  } cases[] = {
      {{{"nusp_action", " subscribe "}, {"nusp_sub_id", " s1 "}, {"nusp_sub_types", "2"}, {"nusp_sub_paths", "Device.WiFi."}},
       "",
       {{"nusp_sub_id", "s1"}, {"nusp_sub_status", "ok"}}},
      {{{"nusp_action", "subscribe"}, {"nusp_sub_id", "  "}}, "subscription id required", {}},
      {{{"nusp_action", "unsubscribe"}, {"nusp_sub_id", "unknown"}}, "", {{"nusp_sub_id", "unknown"}, {"nusp_sub_status", "ok"}}},
  };
  // The first case shows that action and ID are trimmed: " s1 " is confirmed as "s1".
  // Unsubscribing an unknown ID is answered with ok, so a controller can repeat the request
  // without harm.
  for (const auto& c : cases) {
    auto resp = a->HandleRequest({}, sub(c.md));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Error, c.err);
    // The whole map is compared, so an extra entry would fail too. On an error it must be empty,
    // without a status or an ID.
    EXPECT_EQ(resp->Metadata, c.want);  // no sequence echo carried over
    EXPECT_EQ(resp->ID, 77u);
  }
  ASSERT_FALSE(a->EmitValueChange({}, "Device.WiFi.Radio.1.Channel", "1"));
  ASSERT_FALSE(a->EmitValueChange({}, "Device.IP.Interface.1.Enable", "true"));
  auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Metadata.at("subscription_id"), "s1");
  // The path lies outside Device.WiFi., so the subscription does not match and the event is sent
  // once without a tag.
  EXPECT_FALSE(sent[1].Metadata.contains("subscription_id"));
  auto resp = a->HandleRequest({}, sub({{"nusp_action", "unsubscribe"}, {"nusp_sub_id", "s1"}}));
  EXPECT_EQ(resp->Error, "");
  ASSERT_FALSE(a->EmitValueChange({}, "Device.WiFi.Radio.1.Channel", "1"));
  // The same event that was tagged with s1 before now goes out untagged, so the request really
  // removed the subscription.
  EXPECT_FALSE(sender->Sent().back().Metadata.contains("subscription_id"));
}

}  // namespace
}  // namespace rodiravo::nusp
