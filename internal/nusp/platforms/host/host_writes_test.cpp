/*
 * Drives the host backend's Set, Delete and Add through fakes and checks both the returned error
 * and the calls that reach the platform hooks. The fixture builds a backend in a temporary
 * directory, then replaces its interface listing and several hooks with recorders that append one
 * line per call, so those tests touch no real link or firewall. Table rows with an empty call
 * demand that the path was refused before a hook ran. Stored values are checked by reading the
 * backend's state back after the Set or Delete.
 */
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::recordingRunner;
using testing::tempDir;

// The running flag follows up, so a fake link is either fully on or fully off. The defaults
// describe an ordinary link that is up.
osInterface hostIface(const std::string& name, std::vector<uint8_t> hw, bool up = true, bool loop = false) {
  osInterface i;
  i.name = name;
  i.hardwareAddr = std::move(hw);
  i.up = up;
  i.running = up;
  i.loopback = loop;
  return i;
}

// lo, eth0, a hardware-less tun (not listed), wlan0, eth1: three ordered interfaces
// after lo is skipped... eth0, wlan0 and eth1.
std::vector<osInterface> threeInterfaces() {
  // eth1 has no hardware address either, yet the tests expect it as number 3. It differs from tun3
  // only in name and position, so a missing address alone must not drop an interface.
  return {hostIface("lo", {}, true, true), hostIface("eth0", {2, 0, 0, 0, 0, 1}), hostIface("tun3", {}),
          hostIface("wlan0", {2, 0, 0, 0, 0, 2}), hostIface("eth1", {})};
}

// The hooks capture this, so a fixture must stay where it was built and must not be copied or
// moved while its backend is in use. Members are destroyed in reverse order, so the fixture lets
// go of its backend before the recorder and the directory.
struct writeFixture {
  tempDir d;
  recordingRunner r;
  std::shared_ptr<hostBackend> b;
  std::vector<std::string> calls;

  explicit writeFixture(const Kind& kind) {
    Options o;
    o.StatePath = d.file("state.json");
    // The name ends in a line break, as such files usually do; a later check expects plain "box".
    o.HostnamePath = d.write("hostname", "box\n");
    o.NetClassDir = d.file("net");
    o.CommandRunner = r.runner();
    b = newHostBackend(kind, o);
    // The hooks are assigned after construction, so they replace whatever newHostBackend
    // installed.
    b->listInterfaces = [] { return base::Result<std::vector<osInterface>>(threeInterfaces()); };
    b->linkSetUp = [this](const std::string& n) { return rec("up " + n); };
    b->linkSetDown = [this](const std::string& n) { return rec("down " + n); };
    b->linkSetMTU = [this](const std::string& n, int mtu) { return rec(base::Sprintf("mtu %s %d", n, mtu)); };
    b->setHostFirewallParam = [this](const base::Context&, std::string_view p, const Value&) {
      return rec("firewall " + std::string(p));
    };
    b->deleteHostFirewallRule = [this](const base::Context&, std::string_view p) {
      return rec("firewall-delete " + std::string(p));
    };
    b->setDNSServers = [this](const base::Context&, const Value& v) { return rec("dns " + ValueToString(v)); };
    b->setNTPServers = [this](const base::Context&, const Value& v) { return rec("ntp " + ValueToString(v)); };
    b->setNTPServerIndex = [this](const base::Context&, int n, const std::string& s) {
      return rec(base::Sprintf("ntp[%d] %s", n, s));
    };
    // Every ONU path is recorded, but only the Enable path calls store. Other paths are refused
    // after the recording, so a row can expect an error and a call together.
    b->setONUParam = [this](std::string_view p, const std::function<base::Error(bool)>& store, const Value& v) {
      rec("onu " + std::string(p));
      return p == "Device.NUSP_ONU.Enable" ? store(v.AsBool()) : ErrPathUnsupported;
    };
  }
  // Returns an empty error, so a recorded hook reports success to the backend.
  base::Error rec(const std::string& c) {
    calls.push_back(c);
    return {};
  }
  base::Error set(const std::string& path, const Value& v) { return b->Set(base::Background(), path, v); }
};

// Turns success into the text "<nil>", so that the tables can compare good and bad outcomes as
// plain strings.
std::string text(const base::Error& e) { return e ? e.Text() : "<nil>"; }

// Runs the rows on one shared fixture, then swaps single hooks to see whether their errors come
// back unchanged.
TEST(HostSet, InterfaceParameters) {
  writeFixture f("linux");
  struct row {
    std::string path;
    Value v;
    std::string err, call;
  };
  const std::string unsup = ErrPathUnsupported.Text(), notFound = ErrPathNotFound.Text();
  // 68 and 65535 are the last accepted sizes, 67 and 65536 the first refused ones. Numbers follow
  // the order eth0, wlan0, eth1, so 2 is wlan0 and 4 is the first past the end. Index 0 and a path
  // without a parameter do not parse, which makes them unsupported instead of not found.
  std::vector<row> rows = {
      {"Device.IP.Interface.2.MaxMTUSize", Uint(67), "invalid MTU 67", ""},
      {"Device.IP.Interface.2.MaxMTUSize", Uint(68), "<nil>", "mtu wlan0 68"},
      {"Device.IP.Interface.2.MaxMTUSize", Uint(65535), "<nil>", "mtu wlan0 65535"},
      {"Device.IP.Interface.2.MaxMTUSize", Uint(65536), "invalid MTU 65536", ""},
      {" Device.IP.Interface.3.Enable ", Bool(true), "<nil>", "up eth1"},
      {"Device.IP.Interface.1.Enable", Bool(false), "<nil>", "down eth0"},
      {"Device.IP.Interface.1.Enable", String("true"), "<nil>", "down eth0"},  // only the boolean true is on
      {"Device.IP.Interface.4.Enable", Bool(true), notFound, ""},
      {"Device.IP.Interface.9.Enable", Bool(true), notFound, ""},
      {"Device.IP.Interface.1.Name", String("x"), unsup, ""},
      {"Device.IP.Interface.0.Enable", Bool(true), unsup, ""},
      {"Device.IP.Interface.1.", Bool(true), unsup, ""},
  };
  for (const auto& r : rows) {
    // The fixture is shared by the rows, so the calls of the previous row have to go first.
    f.calls.clear();
    auto err = f.set(r.path, r.v);
    EXPECT_EQ(text(err), r.err) << r.path;
    // The whole list is compared, so an additional call fails the row just as a missing one does.
    EXPECT_EQ(f.calls, r.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.call}) << r.path;
  }
  // The rows compare only texts. This checks that the result can still be recognised as
  // ErrPathNotFound.
  EXPECT_TRUE(base::Is(f.set("Device.IP.Interface.9.Enable", Bool(true)), ErrPathNotFound));

  // A listing failure is returned unchanged; the link calls' own errors too.
  f.b->listInterfaces = [] { return base::Result<std::vector<osInterface>>(base::Unexpected(base::Error::New("no netlink"))); };
  EXPECT_EQ(text(f.set("Device.IP.Interface.1.Enable", Bool(true))), "no netlink");
  // The working listing has to return first, or its error would hide the one from linkSetUp.
  f.b->listInterfaces = [] { return base::Result<std::vector<osInterface>>(threeInterfaces()); };
  f.b->linkSetUp = [](const std::string&) { return base::Error::New("operation not permitted"); };
  EXPECT_EQ(text(f.set("Device.IP.Interface.1.Enable", Bool(true))), "operation not permitted");
}

// Shows which path families each kind serves. The kind is fixed when a backend is built, so each
// row gets a fixture of its own.
TEST(HostSet, FamiliesByKind) {
  struct row {
    Kind kind;
    std::string path;
    Value v;
    std::string err, call;
  };
  const std::string unsup = ErrPathUnsupported.Text();
  // The same path appears under several kinds to pin down the kind checks: the DNS list works on
  // linux and windows and is refused on olt and android. NTPServer3 must arrive at the hook as
  // index 3, while NTPServer6 is refused without a call.
  std::vector<row> rows = {
      {"linux", "Device.Firewall.Chain.1.Rule.2.Target", String("DROP"), "<nil>", "firewall Device.Firewall.Chain.1.Rule.2.Target"},
      {"linux", "Device.NUSP_DNS.Servers", String("1.1.1.1"), "<nil>", "dns 1.1.1.1"},
      {"windows", "Device.NUSP_DNS.Servers", String("1.1.1.1"), "<nil>", "dns 1.1.1.1"},
      {"olt", "Device.NUSP_DNS.Servers", String("1.1.1.1"), unsup, ""},
      {"android", "Device.NUSP_DNS.Servers", String("1.1.1.1"), unsup, ""},
      {"onu", "Device.Time.Client.1.Servers", String("a,b"), "<nil>", "ntp a,b"},
      {"macos", "Device.Time.Client.1.Servers", String("a"), unsup, ""},
      {"linux", "Device.Time.NTPServer3", String("c"), "<nil>", "ntp[3] c"},
      {"linux", "Device.Time.NTPServer6", String("c"), unsup, ""},
      {"macos", "Device.Time.NTPServer1", String("c"), unsup, ""},
      {"onu", "Device.NUSP_ONU.Network.LAN.IP", String("x"), unsup, "onu Device.NUSP_ONU.Network.LAN.IP"},
      {"linux", "Device.NUSP_ONU.Enable", Bool(false), unsup, ""},  // only an ONU serves it
      {"olt", "Device.NUSP_OLT.Network.Whatever", String("x"), unsup, ""},
      // An OLT path the OLT family refuses is not offered to the later families.
      {"olt", "Device.NUSP_OLT.Firewall.x", String("x"), unsup, ""},
      {"linux", "Device.Unknown.Thing", String("x"), unsup, ""},
  };
  for (const auto& r : rows) {
    writeFixture f(r.kind);
    auto err = f.set(r.path, r.v);
    EXPECT_EQ(text(err), r.err) << r.kind << " " << r.path;
    EXPECT_EQ(f.calls, r.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.call})
        << r.kind << " " << r.path;
  }
}

// Covers the values that live in the state file: the two device texts, the OLT and ONU switches,
// and a file that cannot be written.
TEST(HostSet, StateValuesAndEnableFlags) {
  writeFixture f("linux");
  ASSERT_FALSE(f.set("Device.DeviceInfo.FriendlyName", String("Lab")));
  ASSERT_FALSE(f.set("Device.DeviceInfo.ProvisioningCode", String(" PC-1 ")));
  auto [st, err] = f.b->state().readState();
  ASSERT_FALSE(err);
  EXPECT_EQ(st.FriendlyName, "Lab");
  EXPECT_EQ(st.ProvisioningCode, " PC-1 ");  // the value's text, unchanged

  // The empty name is stored; the collection then shows the host name.
  ASSERT_FALSE(f.set("Device.DeviceInfo.FriendlyName", String("")));
  EXPECT_EQ(f.b->state().readState().first.FriendlyName, "");
  auto m = f.b->collectAll(base::Background());
  const Value* fn = nullptr;
  for (const auto& x : m.Fields()) {
    if (x.Path == "Device.DeviceInfo.FriendlyName") fn = &x.Val;
  }
  ASSERT_TRUE(fn);
  // This is the content of the fixture's hostname file without its line break, which shows that an
  // empty friendly name falls back to the host name.
  EXPECT_EQ(ValueToString(*fn), "box");

  writeFixture olt("olt");
  ASSERT_FALSE(olt.set("Device.NUSP_OLT.Enable", Bool(false)));
  // Comparing with a filled optional keeps an unset flag from passing as "off".
  EXPECT_EQ(olt.b->state().readState().first.OLTEnabled, std::optional<bool>(false));
  // The leading space checks that the OLT handler, which gets the raw path, trims it as well.
  ASSERT_FALSE(olt.set(" Device.NUSP_OLT.Enable", Bool(true)));
  EXPECT_EQ(olt.b->state().readState().first.OLTEnabled, std::optional<bool>(true));

  writeFixture onu("onu");
  ASSERT_FALSE(onu.set("Device.NUSP_ONU.Enable", Bool(false)));
  EXPECT_EQ(onu.b->state().readState().first.ONUEnabled, std::optional<bool>(false));
  // The backend's own ONU setter stores the switch too.
  tempDir plain;
  Options po;
  po.StatePath = plain.file("onu.json");
  po.CommandRunner = onu.r.runner();
  auto pb = newHostBackend("onu", po);
  ASSERT_FALSE(pb->Set(base::Background(), "Device.NUSP_ONU.Enable", Bool(true)));
  EXPECT_EQ(pb->state().readState().first.ONUEnabled, std::optional<bool>(true));
  EXPECT_TRUE(base::Is(pb->Set(base::Background(), "Device.NUSP_ONU.Network.X", Bool(true)), ErrPathUnsupported));

  // A state file that cannot be written answers the Set with its error.
  writeFixture bad("linux");
  Options o;
  // The parent of this path is a regular file, so the state file cannot be created whatever rights
  // the test runs with.
  o.StatePath = bad.d.write("file", "x") + "/state.json";
  o.CommandRunner = bad.r.runner();
  auto b = newHostBackend("linux", o);
  EXPECT_TRUE(b->Set(base::Background(), "Device.DeviceInfo.FriendlyName", String("x")));
}

TEST(HostDelete, StopsAtTheFirstUnhandledPath) {
  writeFixture f("linux");
  ASSERT_FALSE(f.set("Device.DeviceInfo.FriendlyName", String("Lab")));
  ASSERT_FALSE(f.set("Device.DeviceInfo.ProvisioningCode", String("PC")));
  // The order is the point of the test: two paths that work, one that nobody serves, and one
  // behind it that must not be reached.
  std::vector<std::string> paths = {"Device.DeviceInfo.FriendlyName", "Device.Firewall.Chain.1.Rule.3.",
                                    "Device.Bogus.", "Device.DeviceInfo.ProvisioningCode"};
  auto err = f.b->Delete(base::Background(), paths);
  EXPECT_TRUE(base::Is(err, ErrPathUnsupported)) << text(err);
  auto st = f.b->state().readState().first;
  EXPECT_EQ(st.FriendlyName, "");          // before the stop: deleted
  EXPECT_EQ(st.ProvisioningCode, "PC");    // after it: untouched
  EXPECT_EQ(f.calls, (std::vector<std::string>{"firewall-delete Device.Firewall.Chain.1.Rule.3."}));

  // Spaces around a path are trimmed in Delete just as in Set.
  std::vector<std::string> ok = {" Device.DeviceInfo.ProvisioningCode "};
  EXPECT_FALSE(f.b->Delete(base::Background(), ok));
  EXPECT_EQ(f.b->state().readState().first.ProvisioningCode, "");
}

// Checks that a host that is not an OLT passes Add on to the firewall hook, whatever the object
// path is.
TEST(HostAdd, OtherHostsHandTheFirewallTheirObjects) {
  writeFixture f("linux");
  auto msg = std::make_shared<Message>();
  // Not an OLT: a provisioned-ONU path goes to the firewall, which refuses it.
  auto r = f.b->Add(base::Background(), "Device.NUSP_OLT.ProvisionedONU.", msg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPathUnsupported));
  std::string seen;
  f.b->addHostFirewallRule = [&](const base::Context&, std::string_view p, const MessagePtr&) {
    // The path is copied because the view is only sure to be valid during the call.
    seen = std::string(p);
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"Device.Firewall.Chain.1.Rule.4."});
  };
  r = f.b->Add(base::Background(), "Device.Firewall.Chain.1.Rule.", msg);
  ASSERT_TRUE(r);
  // The list from the hook must come back unchanged.
  EXPECT_EQ(*r, (std::vector<std::string>{"Device.Firewall.Chain.1.Rule.4."}));
  EXPECT_EQ(seen, "Device.Firewall.Chain.1.Rule.");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
