// The record tests, coalescing and the discovery pass, over a scripted controller.
#include "internal/nusp/platforms/cellular/cellular.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/log.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using modem::Info;

// Answers Discover and GetInfo from tables.
class tableController : public modem::Controller {
 public:
  base::Result<std::vector<std::string>> discover = std::vector<std::string>{};
  std::map<std::string, base::Result<std::optional<Info>>> infos;
  base::Error Close() override { return {}; }
  base::Error Connect(const std::string&, const std::string&) override { return {}; }
  base::Error Disconnect(const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Discover() override { return discover; }
  // A path missing from the table is a successful read with no record, which the code under test
  // must treat differently from an error. Tests select between the two by adding an entry or
  // leaving it out.
  base::Result<std::optional<Info>> GetInfo(const std::string& p) override {
    auto it = infos.find(p);
    if (it == infos.end()) return std::optional<Info>{};
    return it->second;
  }
  base::Result<modem::SignalQuality> GetSignal(const std::string&) override { return modem::SignalQuality{}; }
};

Info withIMEI(std::string imei) {
  Info i;
  i.IMEI = std::move(imei);
  return i;
}

// The sent count is half the received one (1000 gives 500), so a merge that mixes up the two
// directions shows in the expected values.
Info netdev(std::string iface, uint64_t rx) {
  Info i;
  i.Interface = std::move(iface);
  i.RxBytes = rx;
  i.TxBytes = rx / 2;
  return i;
}

TEST(Cellular, DigitStringsAndNetdevNames) {
  // Surrounding spaces are not counted and do not disqualify the text, while a letter among the
  // digits does.
  EXPECT_TRUE(validDigitString(" 123456 ", 6, 20));
  EXPECT_FALSE(validDigitString("12345a", 1, 20));
  EXPECT_TRUE(validDigitString(" 490154203237518 ", 15, 15));
  // Both bounds are inclusive: 15 to 15 accepts exactly 15 digits, and this text has 14.
  EXPECT_FALSE(validDigitString("49015420323751", 15, 15));
  EXPECT_FALSE(validDigitString("１２３４５６", 1, 40));  // full-width digits are not ASCII
  for (const char* yes : {"wwan0", "rmnet_data0", "eth1", "wan", "wan0", "bridge0", "qmimux0", "mhi_hwip0", "usb0"}) {
    EXPECT_TRUE(isCellularNetdev(yes)) << yes;
  }
  // Matching is case-sensitive, and "wan" is not a free prefix: "wan" and "wan0" are accepted
  // above, "wan1" is not.
  for (const char* no : {"WWAN0", "wan1", "br-lan", ""}) EXPECT_FALSE(isCellularNetdev(no)) << no;
}

TEST(Cellular, IdentityKeys) {
  Info iccidOnly = withIMEI("49015420323751");  // 14 digits: no IMEI
  iccidOnly.ICCID = "8944500102198304826";
  Info imsi;
  imsi.IMSI = "310150123456789";
  // This record carries a protocol, an interface and a 14-digit IMSI at once, to show that the
  // IMSI decides the key before the other two are considered.
  Info qmi;
  qmi.Protocol = " QMI ";
  qmi.IMSI = "31015012345678";
  qmi.Interface = "cdc-wdm0";
  // With no IMEI, ICCID or IMSI the key can come only from the path. The cases use this one record
  // with a ModemManager object, a device node and the plain name "modem0", which gives no key.
  Info atNoID;
  atNoID.Protocol = "at";
  const Info imei = withIMEI(" 490154203237518");
  // These two differ in what counts as runtime data: a connected flag does, so "wwan0" gets a
  // "net:" key, while a denied registration does not and the key stays empty.
  Info running;
  running.Connected = true;
  Info denied;
  denied.Status = modem::RegistrationStatus::Denied;
  struct {
    const char* name;
    std::string path;
    const Info* info;
    std::string want;
  } cases[] = {
      {"none", "/dev/cdc-wdm0", nullptr, ""},
      {"imei", "x", &imei, "imei: 490154203237518"},
      {"iccid over short imei", "x", &iccidOnly, "iccid:8944500102198304826"},
      {"imsi", "x", &imsi, "imsi:310150123456789"},
      {"modem manager", "/org/freedesktop/ModemManager1/Modem/3", &atNoID, "mm:/org/freedesktop/ModemManager1/Modem/3"},
      {"device node", " /dev/cdc-wdm1 ", &atNoID, "dev:cdc-wdm1"},
      {"protocol and identity", "", &imsi, "imsi:310150123456789"},
      {"protocol, short imsi is still an imsi", "", &qmi, "imsi:31015012345678"},
      {"at without identity", "modem0", &atNoID, ""},
      {"netdev with runtime data", "/sys/class/net/wwan0", &running, "net:wwan0"},
      {"netdev without runtime data", "wwan0", &denied, ""},
      {"not a cellular name", "br-lan", &running, ""},
  };
  // The case name is streamed into the assertion, since the loop would otherwise not tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(cellularModemIdentity(c.path, c.info), c.want) << c.name;
}

TEST(Cellular, TelemetryAndRuntimeTests) {
  EXPECT_FALSE(hasCellularModemTelemetryData("x", nullptr));
  EXPECT_FALSE(hasCellularRuntimeData(nullptr));
  Info counters = netdev("wwan0", 1000);
  EXPECT_FALSE(hasCellularModemTelemetryData("wwan0", &counters));  // counters alone are no modem
  EXPECT_TRUE(hasCellularRuntimeData(&counters));
  // The same counters that fail under "wwan0" pass here: a ModemManager object path is enough to
  // make the entry a modem.
  EXPECT_TRUE(hasCellularModemTelemetryData("/org/freedesktop/ModemManager1/Modem/0", &counters));
  // A PIN-locked SIM is evidence for both tests, even with an empty path and no identity, because
  // a lock can only be reported by a modem.
  Info pin;
  pin.SIMStatus = modem::SIMStatus::PINLocked;
  EXPECT_TRUE(hasCellularModemTelemetryData("", &pin));
  EXPECT_TRUE(hasCellularRuntimeData(&pin));
  Info blanks;
  // Text made of spaces counts as absent, so a blank model must not turn an empty record into a
  // modem.
  blanks.Model = "  ";
  EXPECT_FALSE(hasCellularModemTelemetryData("", &blanks));
  Info denied;
  denied.Status = modem::RegistrationStatus::Denied;
  EXPECT_FALSE(hasCellularRuntimeData(&denied));
}

TEST(Cellular, CoalescingMergesAndDeduplicates) {
  // The interface is a control node, not a network device name. That is why the merges below may
  // replace it, whereas a real name such as "wwan1" is used for matching.
  Info m = withIMEI("490154203237518");
  m.Interface = "/dev/cdc-wdm0";
  Info m2 = withIMEI("356938035643809");
  {
    // One modem without counters takes the only network device's counters.
    auto out = coalesceCellularEntries({{"/dev/cdc-wdm0", m}, {"wwan0", netdev("", 1000)}});
    // The network device is absorbed into the modem and does not remain as an entry of its own.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].devicePath, "/dev/cdc-wdm0");
    EXPECT_EQ(out[0].info->RxBytes, 1000u);
    EXPECT_EQ(out[0].info->Interface, "");  // a /dev/ interface takes the source's, even empty
  }
  {
    auto out = coalesceCellularEntries({{"/dev/cdc-wdm0", m}, {"/sys/class/net/wwan0", netdev("wwan0", 1000)}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].info->Interface, "wwan0");
    // 500 is half of the 1000 received bytes, so both directions came over from the network
    // device.
    EXPECT_EQ(out[0].info->TxBytes, 500u);
  }
  {
    // A name match merges into that modem even with two modems.
    Info named = m2;
    // The interface name ties this modem to the "wwan1" device. Its received count is preset to 7
    // and its sent count left at 0, which exercises the keep and fill rules in one merge.
    named.Interface = "wwan1";
    named.RxBytes = 7;
    auto out = coalesceCellularEntries({{"a", m}, {"b", named}, {"wwan1", netdev("wwan1", 1000)}});
    ASSERT_EQ(out.size(), 2u);
    // The modem that did not match must stay untouched; the counters go to one modem only.
    EXPECT_EQ(out[0].info->RxBytes, 0u);
    EXPECT_EQ(out[1].info->RxBytes, 7u);     // its own non-zero counter stays
    EXPECT_EQ(out[1].info->TxBytes, 500u);   // a zero one is filled
  }
  {
    // Two modems and a device matching neither: nothing merges.
    auto out = coalesceCellularEntries({{"a", m}, {"b", m2}, {"wwan9", netdev("wwan9", 1000)}});
    // With two candidates and no matching name the owner is unknown, so the device's counters are
    // dropped rather than credited to either modem.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].info->RxBytes, 0u);
    EXPECT_EQ(out[1].info->RxBytes, 0u);
  }
  {
    // The same IMEI under two paths: the first in discovery order.
    auto out = coalesceCellularEntries({{"/dev/cdc-wdm0", m}, {"/org/freedesktop/ModemManager1/Modem/0", m},
                                        {"c", Info{}}, {"d", std::nullopt}});
    // Four entries shrink to one: the second repeats the first one's IMEI, the third has an empty
    // record and the fourth has none.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].devicePath, "/dev/cdc-wdm0");
  }
  EXPECT_TRUE(coalesceCellularEntries({}).empty());
  // A network device with counters but no modem to attach them to is no result by itself.
  EXPECT_TRUE(coalesceCellularEntries({{"wwan0", netdev("wwan0", 5)}}).empty());
}

TEST(Cellular, DiscoveryPassFailures) {
  // The capture has to exist before the first pass, because the warnings checked further down are
  // logged while the passes run.
  base::LogCapture logs;
  auto none = discoverCellularEntriesWithController(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "cellular controller is unavailable");

  tableController c;
  // A failing discovery ends the pass, and its error text reaches the caller unchanged.
  c.discover = base::Error::New("bus gone");
  auto r = discoverCellularEntriesWithController(&c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bus gone");

  // Both devices are found but neither can be read. Each failure is logged under its own path, and
  // since no read succeeds the pass itself fails with the count, here 2.
  c.discover = std::vector<std::string>{"/dev/a", "/dev/b"};
  c.infos.emplace("/dev/a", base::Error::New("timeout"));
  c.infos.emplace("/dev/b", base::Error::New("timeout"));
  r = discoverCellularEntriesWithController(&c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cellular information failed for 2 discovered device(s)");
  EXPECT_TRUE(logs.Contains("[USP] Collector warning: source=cellular.info./dev/b continue_on_error=true err=timeout"));
  // The collecting variant has no error result: it turns the same failure into an empty list and
  // one more warning under the discovery source.
  EXPECT_TRUE(collectCellularEntriesWithController(&c).empty());
  EXPECT_TRUE(logs.Contains("source=cellular.discover continue_on_error=true err=cellular information failed for 2"));

  // Some reads succeed: the pass succeeds with those.
  c.discover = std::vector<std::string>{"/dev/a", "/dev/b", "/dev/c"};
  // emplace does not overwrite an existing key, so without this erase "/dev/b" would keep its
  // timeout.
  c.infos.erase("/dev/b");
  c.infos.emplace("/dev/b", std::optional<Info>(withIMEI("490154203237518")));
  r = discoverCellularEntriesWithController(&c);
  ASSERT_TRUE(r);
  // One of three remains: "/dev/a" still times out, "/dev/b" has a record, and "/dev/c" is not in
  // the table and so reads as no record.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].devicePath, "/dev/b");

  // The stub: no modem, no failure.
  auto stub = modem::New();
  r = discoverCellularEntriesWithController(stub.get());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(collectCellularEntries().empty());
}

// Flattens a message to path and text for whole-map comparison. Field order and repeated paths are
// lost in the map, so a test that cares about duplicates has to check the size of Fields() as
// well.
std::map<std::string, std::string> texts(const Message& m) {
  std::map<std::string, std::string> out;
  for (const auto& f : m.Fields()) out[f.Path] = ValueToString(f.Val);
  return out;
}

// The rows sit on the digit limits. The first has 15, 20 and 14 digits and keeps all three
// numbers; the second has 13, 21 and 12 and loses them all. The third has a 16-digit IMSI and the
// last one a letter in it.
TEST(CellularRows, SIMRow) {
  struct {
    modem::SIMStatus sim;
    std::string imsi, iccid, msisdn;
    std::map<std::string, std::string> want;  // beyond Alias, Type, Usage, ProfileNumberOfEntries
  } cases[] = {
      {modem::SIMStatus::PINLocked, " 310150123456789", "89445001021983048260", "49170123456789",
       {{"Status", "Blocked"}, {"IMSI", " 310150123456789"}, {"ICCID", "89445001021983048260"},
        {"MSISDN", "49170123456789"}, {"PINCheck", "OnNetworkAccess"}}},
      {modem::SIMStatus::Ready, "3101501234567", "894450010219830482601", "491701234567", {{"Status", "Valid"}}},
      {modem::SIMStatus::Error, "3101501234567890", "", "", {{"Status", "Error"}}},
      {static_cast<modem::SIMStatus>(9), "31015012345678a", "", "", {{"Status", "None"}}},
  };
  for (const auto& c : cases) {
    Info i;
    i.SIMStatus = c.sim;
    i.IMSI = c.imsi;
    i.ICCID = c.iccid;
    i.MSISDN = c.msisdn;
    Message m;
    setTrustedSIMFields(m, 2, &i);
    // The comparison covers the complete row, so a field that should have been left out fails the
    // test just as a wrong value does.
    std::map<std::string, std::string> want = {{"Device.TrustedElements.SIM.2.Alias", "cpe-sim-2"},
                                               {"Device.TrustedElements.SIM.2.Type", "USIM"},
                                               {"Device.TrustedElements.SIM.2.Usage", "UICC"},
                                               {"Device.TrustedElements.SIM.2.ProfileNumberOfEntries", "0"}};
    for (const auto& [k, v] : c.want) want["Device.TrustedElements.SIM.2." + k] = v;
    EXPECT_EQ(texts(m), want) << c.want.at("Status");
  }
  Message none;
  Info i;
  // Index 0 and a null record must each stop the writer before its first field, hence one shared
  // message that has to stay empty.
  setTrustedSIMFields(none, 0, &i);
  setTrustedSIMFields(none, 1, nullptr);
  setCellularControlFields(none, 0, "/dev/x", &i);
  EXPECT_TRUE(none.Fields().empty());
}

TEST(CellularRows, ControlRow) {
  Info ready;
  ready.SIMStatus = modem::SIMStatus::Ready;
  ready.Interface = "wwan0";
  ready.ModemFunctionality = "  ";
  // A negative slot is expected as "1" and the blank functionality as "Unknown", while the spaces
  // around the APN must survive.
  ready.SIMSlot = -1;
  ready.APN = " web ";
  Message m;
  setCellularControlFields(m, 1, "/dev/cdc-wdm0", &ready);
  const std::string p = "Device.NUSP_CellularControl.Interface.1.";
  const std::map<std::string, std::string> want = {
      {p + "Alias", "cpe-cellular-control-1"},
      {p + "InterfaceReference", "Device.Cellular.Interface.1."},
      {p + "ModemPath", "/dev/cdc-wdm0"},
      {p + "SupportedOperations",
       "SetFunctionality,SwitchSIM,SetIMEI,ApplyAPN,StartGNSS,StopGNSS,RefreshGNSS,SendSMS,ListSMS,DeleteSMS"},
      {p + "ModemFunctionality", "Unknown"},
      {p + "SIMSlot", "1"},
      {p + "APNProfileNumber", "1"},
      {p + "APNPDPType", "IPV4V6"},
      {p + "APN", " web "},
      {p + "SMSInboxJSON", ""},
      {p + "LastCommandStatus", "Idle"},
      {p + "LastCommandOutput", ""},
  };
  EXPECT_EQ(texts(m), want);
  // Written again: the same fields, new values in place.
  Info other = ready;
  other.SIMSlot = 2;
  other.ModemFunctionality = " Full ";
  other.SMSStorageLocation = "ME";
  // The empty device path makes ModemPath fall back to the interface name, and the trimmed " Full
  // " is expected as "Full".
  setCellularControlFields(m, 1, "", &other);
  // An unchanged field count shows that writing an existing path replaces its value instead of
  // adding a second field.
  EXPECT_EQ(m.Fields().size(), want.size());
  auto got = texts(m);
  EXPECT_EQ(got[p + "ModemPath"], "wwan0");
  EXPECT_EQ(got[p + "SIMSlot"], "2");
  EXPECT_EQ(got[p + "ModemFunctionality"], "Full");
  // Not control-capable (a bare network device): the seven base operations, whatever its store says.
  EXPECT_EQ(got[p + "SupportedOperations"], "SetFunctionality,SwitchSIM,SetIMEI,ApplyAPN,StartGNSS,StopGNSS,RefreshGNSS");
  EXPECT_FALSE(cellularSMSCapable("/dev/x", nullptr));
  Info noSIM;
  // The device node alone does not imply SMS support. A storage capacity of 1 then tips the same
  // record over, so the capacity is the deciding sign here.
  EXPECT_FALSE(cellularSMSCapable("/dev/cdc-wdm0", &noSIM));
  noSIM.SMSStorageCapacity = 1;
  EXPECT_TRUE(cellularSMSCapable("/dev/cdc-wdm0", &noSIM));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
