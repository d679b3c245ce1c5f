// The generic-netlink codec and the nl80211 decoders, on messages built
// from the kernel's UAPI constants; the readers against this kernel,
// which has no wireless stack.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "internal/nusp/platforms/wifi/genl.hpp"
#include "internal/nusp/platforms/wifi/wifi_nl80211.hpp"
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using genl::attrs;
using genl::builder;

// Lets fixtures use plain integer literals. The iterator pair selects the range constructor, which
// converts each int to a byte.
std::vector<uint8_t> bytesOf(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// Reads a hand-written run first and then rebuilds the same content with the builder, so that
// reader and writer are checked against fixed bytes and not only against each other.
TEST(GenericNetlinkAttributes, DecodesTheWireLayout) {
  // u16 7 (padded), a nested run holding a string, then a flag.
  const auto run = bytesOf({6, 0, 1, 0, 7, 0, 0, 0,  //
                            12, 0, 2, 0x80, 7, 0, 1, 0, 'a', 'b', 0, 0,  //
                            4, 0, 3, 0});
  // Each attribute starts with a two-byte length, which counts the header but not the padding, and
  // a two-byte type. The first has length 6: four header bytes and the u16, followed by two bytes
  // of padding. The 0x80 in the second is the nested flag, which the look-up of type 2 must
  // ignore.
  auto a = attrs::parse(run);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->u16(1), 7);
  EXPECT_FALSE(a->u32(1)) << "a fixed width needs the exact length";
  auto n = a->nested(2);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->str(1), "ab");
  EXPECT_TRUE(a->has(3));
  EXPECT_FALSE(a->has(4));

  // The nested length is only known at the end, so the offset from beginNested has to be handed
  // back to endNested.
  builder b;
  b.putU16(1, 7);
  const size_t at = b.beginNested(2);
  b.putStr(1, "ab");
  b.endNested(at);
  b.putFlag(3);
  // The builder pads the string to 4 bytes where the fixture leaves its tail.
  auto again = attrs::parse(b.data());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->nested(2)->str(1), "ab");
  // Both are 24 bytes: 8 for the padded u16, 12 for the nested run and 4 for the flag.
  EXPECT_EQ(b.data().size(), run.size());
}

TEST(GenericNetlinkAttributes, BadRuns) {
  // One run of bytes and whether it should parse; the name appears in the failure message.
  struct tc {
    const char* name;
    std::vector<uint8_t> run;
    bool ok;
  };
  // A length below the 4-byte header or beyond the buffer fails the whole run. No bytes at all is
  // a valid empty run, and the last attribute may lack its padding: length 5 in exactly 5 bytes is
  // accepted.
  const tc cases[] = {
      {"empty run", {}, true},
      {"header cut short", bytesOf({8, 0, 1}), false},
      {"length below the header", bytesOf({2, 0, 1, 0}), false},
      {"length past the end", bytesOf({12, 0, 1, 0, 1, 2, 3, 4}), false},
      {"oversized length field", bytesOf({0xff, 0xff, 1, 0, 1, 2, 3, 4}), false},
      {"last attribute without padding", bytesOf({5, 0, 1, 0, 9}), true},
  };
  for (const auto& c : cases) {
    auto a = attrs::parse(c.run);
    EXPECT_EQ(bool(a), c.ok) << c.name;
  }
  // Repeated attributes: the first wins, all stay listed.
  builder b;
  b.putU32(5, 1);
  b.putU32(5, 2);
  b.putU64(6, 9);  // an oversized value for a u32 reader
  auto a = attrs::parse(b.data());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->u32(5), 1u);
  EXPECT_EQ(a->all().size(), 3u);
  EXPECT_FALSE(a->u32(6));
  // A nested attribute whose inner run is broken reads as absent.
  builder bad;
  // The inner attribute claims 9 bytes but only 4 are there. The outer run is still well formed,
  // so parsing succeeds and just the nested read fails.
  bad.put(7, bytesOf({9, 0, 1, 0}));
  EXPECT_FALSE(attrs::parse(bad.data())->nested(7));
}

// Builds a netlink message without the generic header, as needed for control messages and for
// broken ones. The length field holds the unpadded size, while the buffer is padded: a 2-byte body
// gives length 18 in 20 bytes.
std::vector<uint8_t> frame(uint16_t type, uint16_t flags, uint32_t seq, std::vector<uint8_t> body) {
  std::vector<uint8_t> out(NLMSG_HDRLEN, 0);
  nlmsghdr h{uint32_t(NLMSG_HDRLEN + body.size()), type, flags, seq, 0};
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), body.begin(), body.end());
  out.resize(NLMSG_ALIGN(out.size()), 0);
  return out;
}

// Covers a dump that shares its buffer with another request's reply, then error replies, and last
// two malformed frames. The error value that splitReplies returns is false on success.
TEST(GenericNetlinkReplies, SplitsDumpsAndErrors) {
  builder body;
  body.putU32(NL80211_ATTR_IFINDEX, 3);
  // The number 9 is the sequence that ties replies to the request; the second message differs only
  // in carrying 8.
  std::vector<uint8_t> buf = genl::message(30, NL80211_CMD_NEW_INTERFACE, NLM_F_MULTI, 9, body);
  const auto other = genl::message(30, NL80211_CMD_NEW_INTERFACE, NLM_F_MULTI, 8, body);
  buf.insert(buf.end(), other.begin(), other.end());  // another request's: skipped
  const auto done = frame(NLMSG_DONE, NLM_F_MULTI, 9, {0, 0, 0, 0});
  buf.insert(buf.end(), done.begin(), done.end());
  genl::replyBatch b;
  ASSERT_FALSE(genl::splitReplies(buf, 9, true, b));
  // Only the message with sequence 9 is kept, and the end marker sets done without being listed as
  // a message.
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.commands[0], NL80211_CMD_NEW_INTERFACE);
  EXPECT_EQ(attrs::parse(b.messages[0])->u32(NL80211_ATTR_IFINDEX), 3u);
  EXPECT_TRUE(b.done);

  int32_t code = -ENOENT;
  // An error body is the negative errno followed by the header of the request that failed; that
  // header can stay zero here. The code comes back positive, as ENOENT.
  std::vector<uint8_t> e(4 + sizeof(nlmsghdr), 0);
  std::memcpy(e.data(), &code, 4);
  genl::replyBatch eb;
  auto err = genl::splitReplies(frame(NLMSG_ERROR, 0, 4, e), 4, false, eb);
  EXPECT_TRUE(err);
  EXPECT_EQ(eb.errorCode, ENOENT);
  // Codes no kernel sends (INT32_MIN cannot be negated) are a protocol error.
  for (int32_t odd : {INT32_MIN, -5000, 7}) {
    // The three values are a number that cannot be negated, one below the kernel's errno range and
    // a positive one. The same body is reused with its first four bytes replaced.
    std::memcpy(e.data(), &odd, 4);
    genl::replyBatch ob;
    EXPECT_TRUE(genl::splitReplies(frame(NLMSG_ERROR, 0, 4, e), 4, false, ob)) << odd;
    EXPECT_EQ(ob.errorCode, EPROTO) << odd;
  }

  auto cut = genl::message(30, 1, 0, 5, body);
  // The header still claims the full 28 bytes while 26 remain, so the length check has to refuse
  // the message.
  cut.resize(cut.size() - 2);
  genl::replyBatch cb;
  EXPECT_TRUE(genl::splitReplies(cut, 5, false, cb)) << "a length past the buffer";
  genl::replyBatch sb;
  // The generic header takes 4 bytes and the body has 2.
  EXPECT_TRUE(genl::splitReplies(frame(30, 0, 5, {1, 1}), 5, false, sb)) << "no room for the generic header";
}

// The kernel answers the controller's family look-up over a real socket.
TEST(GenericNetlinkSocket, ResolvesFamiliesOfThisKernel) {
  // The controller family has a fixed id and exists wherever generic netlink does, so this part
  // needs no wireless support. As with splitReplies, a false return means success.
  genl::socket s;
  ASSERT_FALSE(s.open("nlctrl"));
  EXPECT_EQ(s.family(), GENL_ID_CTRL);
  EXPECT_NE(s.group("notify"), 0u);
  genl::socket missing;
  auto err = missing.open("no-such-family");
  ASSERT_TRUE(err);
  // The failed name has to be in the text, so that a log line tells which family was missing.
  EXPECT_NE(err.Text().find("no-such-family"), std::string::npos) << err.Text();
}

// Wraps whatever fill writes into one nested attribute and closes it afterwards. The tests use it
// for bands, surveys and BSS entries as well as rates, and calls can be nested.
void rate(builder& b, uint16_t type, std::function<void(builder&)> fill) {
  const size_t at = b.beginNested(type);
  fill(b);
  b.endNested(at);
}

// One complete station as the kernel would send it. The receive duration is left out on purpose,
// so the test can check that a missing attribute stays unknown. The truncation test cuts up the
// same message.
std::vector<uint8_t> stationMessage() {
  builder b;
  b.put(NL80211_ATTR_MAC, bytesOf({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  b.putU32(NL80211_ATTR_IFINDEX, 4);
  const size_t info = b.beginNested(NL80211_ATTR_STA_INFO);
  b.putU32(NL80211_STA_INFO_INACTIVE_TIME, 120);
  b.putU32(NL80211_STA_INFO_CONNECTED_TIME, 3600);
  b.putU32(NL80211_STA_INFO_RX_BYTES, 1);  // wrapped; the 64-bit one wins
  b.putU64(NL80211_STA_INFO_RX_BYTES64, 5'000'000'000ull);
  // No 64-bit counter follows for this direction, so the decoder has to fall back to this one.
  b.putU32(NL80211_STA_INFO_TX_BYTES, 777);
  b.putU32(NL80211_STA_INFO_RX_PACKETS, 10);
  b.putU32(NL80211_STA_INFO_TX_PACKETS, 11);
  b.putU32(NL80211_STA_INFO_TX_RETRIES, 2);
  b.putU32(NL80211_STA_INFO_TX_FAILED, 1);
  // Signals travel as one byte in two's complement: -52 is sent as 204 and must be read back as
  // -52.
  b.putU8(NL80211_STA_INFO_SIGNAL, uint8_t(-52));
  b.putU8(NL80211_STA_INFO_SIGNAL_AVG, uint8_t(-55));
  b.putU32(NL80211_STA_INFO_EXPECTED_THROUGHPUT, 90000);
  b.putU64(NL80211_STA_INFO_TX_DURATION, 4000);
  const size_t ch = b.beginNested(NL80211_STA_INFO_CHAIN_SIGNAL);
  b.putU8(0, uint8_t(-55));
  b.putU8(1, uint8_t(-53));
  b.endNested(ch);
  rate(b, NL80211_STA_INFO_TX_BITRATE, [](builder& r) {
    // The two bitrates disagree on purpose. Units are 100 kbit/s, so the 16-bit value would give
    // 6500 kbit/s and the 32-bit one 1200000, which is what the station test expects.
    r.putU16(NL80211_RATE_INFO_BITRATE, 65);
    r.putU32(NL80211_RATE_INFO_BITRATE32, 12000);
    r.putU8(NL80211_RATE_INFO_HE_MCS, 11);
    r.putU8(NL80211_RATE_INFO_HE_NSS, 2);
    r.putU8(NL80211_RATE_INFO_HE_GI, 2);
    r.putU8(NL80211_RATE_INFO_HE_DCM, 1);
    r.putFlag(NL80211_RATE_INFO_80_MHZ_WIDTH);
  });
  rate(b, NL80211_STA_INFO_RX_BITRATE, [](builder& r) {
    // This direction has only the 16-bit rate, 8667 * 100 = 866700 kbit/s, and no width flag,
    // which must come out as 20 MHz.
    r.putU16(NL80211_RATE_INFO_BITRATE, 8667);
    r.putU8(NL80211_RATE_INFO_VHT_MCS, 9);
    r.putU8(NL80211_RATE_INFO_VHT_NSS, 2);
    r.putFlag(NL80211_RATE_INFO_SHORT_GI);
  });
  nl80211_sta_flag_update f{};
  f.mask = 1u << NL80211_STA_FLAG_AUTHENTICATED;
  // Mask and value are the same, so the flag is both reported and true.
  f.set = f.mask;
  b.put(NL80211_STA_INFO_STA_FLAGS, {reinterpret_cast<const uint8_t*>(&f), sizeof f});
  b.endNested(info);
  return b.data();
}

// Checks the full message field by field, including the values derived from the raw ones: rates in
// kbit/s, guard intervals in nanoseconds and the operating standard.
TEST(NL80211Decoders, Station) {
  auto e = decodeNL80211Station(stationMessage(), "nl80211");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(hardwareAddrString(e->MAC), "02:11:22:33:44:55");
  EXPECT_EQ(e->Source, "nl80211");
  EXPECT_TRUE(e->InactiveKnown);
  EXPECT_EQ(e->Inactive, 120u);
  EXPECT_EQ(e->ConnectedTime, 3600u);
  EXPECT_EQ(e->RxBytes, 5'000'000'000ull);
  EXPECT_EQ(e->TxBytes, 777u);
  EXPECT_EQ(e->RxPackets, 10u);
  EXPECT_EQ(e->TxPackets, 11u);
  EXPECT_EQ(e->TxRetries, 2u);
  EXPECT_EQ(e->TxFailed, 1u);
  EXPECT_TRUE(e->SignalKnown);
  EXPECT_EQ(e->Signal, -52);
  EXPECT_EQ(e->SignalAvg, -55);
  EXPECT_EQ(e->ExpectedThroughput, 90000u);
  EXPECT_TRUE(e->TxDurationKnown);
  EXPECT_EQ(e->TxDuration, 4000u);
  // The message has no receive duration, so this must stay unknown and not become a reading of 0.
  EXPECT_FALSE(e->RxDurationKnown);
  EXPECT_EQ(FormatChainSignal(e->ChainSignal), "-55,-53");
  EXPECT_TRUE(e->AuthenticationKnown && e->Authenticated);
  EXPECT_EQ(e->TxRate, 1'200'000u);
  EXPECT_EQ(e->TxRateInfo.PHY, "he");
  EXPECT_EQ(e->TxRateInfo.GuardIntervalNs, 3200);
  EXPECT_EQ(e->TxRateInfo.BandwidthMHz, 80);
  EXPECT_TRUE(e->TxRateInfo.DCM && e->TxRateInfo.DCMKnown);
  EXPECT_EQ(e->TxMCS, 11);
  EXPECT_EQ(e->TxNSS, 2);
  EXPECT_EQ(e->RxRate, 866'700u);
  EXPECT_EQ(e->RxRateInfo.PHY, "vht");
  EXPECT_EQ(e->RxRateInfo.GuardIntervalNs, 400);
  EXPECT_EQ(e->RxRateInfo.BandwidthMHz, 20);
  // Sending uses HE and receiving VHT; the newer of the two names the standard.
  EXPECT_EQ(e->OperatingStandard, "ax");
}

// Missing identity refuses the station, whereas a badly sized optional field only leaves that
// field unknown.
TEST(NL80211Decoders, StationWithoutIdentityOrWithBadFields) {
  builder noMac;
  rate(noMac, NL80211_ATTR_STA_INFO, [](builder& i) { i.putU32(NL80211_STA_INFO_INACTIVE_TIME, 1); });
  EXPECT_FALSE(decodeNL80211Station(noMac.data(), "x"));
  builder noInfo;
  noInfo.put(NL80211_ATTR_MAC, bytesOf({2, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(decodeNL80211Station(noInfo.data(), "x"));
  // A signal two bytes wide and a truncated flag record are not readings.
  builder odd;
  odd.put(NL80211_ATTR_MAC, bytesOf({2, 0, 0, 0, 0, 1}));
  rate(odd, NL80211_ATTR_STA_INFO, [](builder& i) {
    // If the length were not checked, the low byte 0xc0 would pass for a plausible -64 dBm. The
    // flag record below has 3 bytes where the struct needs 8.
    i.putU16(NL80211_STA_INFO_SIGNAL, 0xffc0);
    i.put(NL80211_STA_INFO_STA_FLAGS, bytesOf({2, 0, 0}));
  });
  auto e = decodeNL80211Station(odd.data(), "x");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->SignalKnown);
  EXPECT_FALSE(e->AuthenticationKnown);
  // Cutting the message anywhere never reads past it.
  const auto full = stationMessage();
  // Tries each shorter length from 0 up. The results are ignored because some prefixes may still
  // decode; what counts is that none of the reads leaves the buffer, which a memory checker can
  // confirm.
  for (size_t n = 0; n < full.size(); ++n) (void)decodeNL80211Station(genl::bytes(full.data(), n), "x");
}

// Goes from a full interface to one with only the required attributes and one without a name. The
// mode names are checked at the end, with 999 standing for a type the decoder does not know.
TEST(NL80211Decoders, InterfaceAndRadioLink) {
  builder b;
  b.putU32(NL80211_ATTR_IFINDEX, 7);
  b.putStr(NL80211_ATTR_IFNAME, "wlan0");
  b.putU32(NL80211_ATTR_WIPHY, 1);
  b.putU32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
  b.put(NL80211_ATTR_MAC, bytesOf({0x02, 0, 0, 0, 0, 0x10}));
  b.putU32(NL80211_ATTR_WIPHY_FREQ, 5180);
  b.putU32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80);
  b.putU32(NL80211_ATTR_CENTER_FREQ1, 5210);
  b.putU32(NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 2300);
  b.put(NL80211_ATTR_SSID, bytesOf({'h', 'o', 'm', 'e'}));
  auto i = decodeNL80211Interface(b.data());
  ASSERT_TRUE(i) << i.error().Text();
  EXPECT_EQ(i->iface.Index, 7);
  EXPECT_EQ(i->iface.Name, "wlan0");
  EXPECT_EQ(i->iface.PHY, 1);
  EXPECT_EQ(i->iface.Mode, "ap");
  EXPECT_EQ(hardwareAddrString(*i->iface.HardwareAddr), "02:00:00:00:00:10");
  EXPECT_EQ(i->iface.Frequency, 5180);
  // The same width is text in the interface record and a number in the link record.
  EXPECT_EQ(i->iface.ChannelWidth, "80");
  EXPECT_EQ(i->link.CenterFrequency, 5210);
  EXPECT_EQ(i->link.ChannelWidth, 80);
  EXPECT_TRUE(i->link.TxPowerKnown);
  // 2300 mBm divided by 100.
  EXPECT_EQ(i->link.TxPowerDBM, 23);
  EXPECT_EQ(i->link.SSID, "home");

  // Index and name are enough for success. The rest must read as absent: empty text, no address
  // and no known power.
  builder bare;
  bare.putU32(NL80211_ATTR_IFINDEX, 8);
  bare.putStr(NL80211_ATTR_IFNAME, "wlan1");
  auto j = decodeNL80211Interface(bare.data());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->iface.ChannelWidth, "");
  EXPECT_FALSE(j->iface.HardwareAddr);
  EXPECT_FALSE(j->link.TxPowerKnown);
  builder unnamed;
  unnamed.putU32(NL80211_ATTR_IFINDEX, 8);
  EXPECT_FALSE(decodeNL80211Interface(unnamed.data()));

  const std::pair<uint32_t, const char*> modes[] = {{NL80211_IFTYPE_STATION, "station"},
                                                    {NL80211_IFTYPE_AP_VLAN, "ap-vlan"},
                                                    {NL80211_IFTYPE_MESH_POINT, "mesh"},
                                                    {NL80211_IFTYPE_MONITOR, "monitor"},
                                                    {999, "unknown"}};
  for (const auto& [t, name] : modes) EXPECT_EQ(nl80211ModeName(t), name);
}

// The fixture gives each time counter a different value, so two swapped fields would show up.
TEST(NL80211Decoders, Survey) {
  builder b;
  b.putU32(NL80211_ATTR_IFINDEX, 7);
  rate(b, NL80211_ATTR_SURVEY_INFO, [](builder& s) {
    s.putU32(NL80211_SURVEY_INFO_FREQUENCY, 2437);
    s.putU8(NL80211_SURVEY_INFO_NOISE, uint8_t(-95));
    s.putFlag(NL80211_SURVEY_INFO_IN_USE);
    s.putU64(NL80211_SURVEY_INFO_TIME, 1000);
    s.putU64(NL80211_SURVEY_INFO_TIME_BUSY, 400);
    s.putU64(NL80211_SURVEY_INFO_TIME_RX, 300);
    s.putU64(NL80211_SURVEY_INFO_TIME_TX, 50);
  });
  auto e = decodeNL80211Survey(b.data());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->InUse);
  EXPECT_EQ(e->Frequency, 2437u);
  EXPECT_EQ(e->Noise, -95);
  EXPECT_EQ(e->ActiveTime, 1000u);
  EXPECT_EQ(e->BusyTime, 400u);
  EXPECT_EQ(e->RxTime, 300u);
  EXPECT_EQ(e->TxTime, 50u);
  // A time without a frequency belongs to no channel, so the decoder must return nothing.
  builder noFreq;
  rate(noFreq, NL80211_ATTR_SURVEY_INFO, [](builder& s) { s.putU64(NL80211_SURVEY_INFO_TIME, 1); });
  EXPECT_FALSE(decodeNL80211Survey(noFreq.data()));
}

// Wraps the given elements in a BSS whose other fields are fixed, so a test only has to spell out
// the elements it is about.
std::vector<uint8_t> bssMessage(std::vector<uint8_t> ies) {
  builder b;
  rate(b, NL80211_ATTR_BSS, [&](builder& s) {
    s.put(NL80211_BSS_BSSID, bytesOf({0x02, 0xaa, 0, 0, 0, 1}));
    s.putU32(NL80211_BSS_FREQUENCY, 5200);
    // The cast keeps the two's complement bits, which the decoder reads back as signed and turns
    // into -67 dBm.
    s.putU32(NL80211_BSS_SIGNAL_MBM, uint32_t(-6700));
    s.putU32(NL80211_BSS_SEEN_MS_AGO, 1500);
    s.putU32(NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED);
    s.put(NL80211_BSS_INFORMATION_ELEMENTS, ies);
  });
  return b.data();
}

// The HT element allows 40 MHz (0x05 has a secondary channel and the any-width bit) and the VHT
// element then raises the width to 80.
TEST(NL80211Decoders, ScanEntryWithElements) {
  const auto ies = bytesOf({0, 4, 'c', 'a', 'f', 'e',             // SSID
                            11, 5, 0x02, 0x01, 200, 0x10, 0x00,   // BSS Load: 258 stations, 200/255
                            61, 22, 40, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // HT op
                            192, 5, 1, 42, 0, 0, 0});             // VHT op: 80 MHz
  auto b = decodeNL80211BSS(bssMessage(ies));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->associated);
  const auto& e = b->entry;
  EXPECT_EQ(e.SSID, "cafe");
  EXPECT_EQ(hardwareAddrString(e.BSSID), "02:aa:00:00:00:01");
  EXPECT_EQ(e.Frequency, 5200);
  EXPECT_EQ(e.SignalDBM, -67);
  EXPECT_EQ(e.LastSeen, std::chrono::milliseconds(1500));
  EXPECT_TRUE(e.BSSLoadKnown && e.ChannelUtilizationKnown);
  // Low byte first: 0x02 + 0x01 * 256.
  EXPECT_EQ(e.StationCount, 258);
  EXPECT_EQ(e.ChannelUtilization, 200);
  EXPECT_EQ(e.ChannelBandwidth, "80");

  // An element running past the end stops the walk; what came before stays.
  auto cut = decodeNL80211BSS(bssMessage(bytesOf({0, 2, 'o', 'k', 11, 9, 1, 2})));
  // The load element claims 9 bytes and has 2. The SSID before it is kept, and the width stays at
  // its start value of 20.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->entry.SSID, "ok");
  EXPECT_FALSE(cut->entry.BSSLoadKnown);
  EXPECT_EQ(cut->entry.ChannelBandwidth, "20");
  // A short BSS Load element is no load.
  auto shortLoad = decodeNL80211BSS(bssMessage(bytesOf({11, 3, 1, 0, 5})));
  ASSERT_TRUE(shortLoad);
  EXPECT_FALSE(shortLoad->entry.BSSLoadKnown);

  builder noBssid;
  rate(noBssid, NL80211_ATTR_BSS, [](builder& s) { s.putU32(NL80211_BSS_FREQUENCY, 2412); });
  EXPECT_FALSE(decodeNL80211BSS(noBssid.data()));
}

// HE and EHT operation elements (extension ids 36 and 106) carry the width
// of 6 GHz BSSs, which have no HT or VHT operation element.
TEST(NL80211Decoders, ScanEntryWidthFromExtensionElements) {
  // The elements of one BSS and the width in MHz, as text, that they should give.
  struct Case {
    const char* name;
    std::vector<uint8_t> ies;
    const char* width;
  };
  // Each row is the id 255, the length, the extension id and the body. In the first, the third
  // parameter byte 0x02 sets bit 17, so the 6 GHz block starts after the six fixed bytes; its
  // second byte 0x03 selects 160. Rows that expect "20" name no usable width and keep the default.
  const std::vector<Case> cases = {
      // HE op, 6 GHz info present (bit 17), control width 3: 160 MHz.
      {"he 6ghz 160", {255, 12, 36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37, 0x03, 47, 55, 0}, "160"},
      {"he 6ghz 80", {255, 12, 36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37, 0x02, 39, 0, 0}, "80"},
      // VHT info (bit 14) and co-hosted indicator (bit 15) before the 6 GHz info.
      {"he vht+cohosted+6ghz", {255, 16, 36, 0x00, 0xc0, 0x02, 0x00, 0xfc, 0xff, 1, 42, 0, 3, 37, 0x01, 35, 0, 0}, "80"},
      {"he vht only 160", {255, 10, 36, 0x00, 0x40, 0x00, 0x00, 0xfc, 0xff, 1, 42, 50}, "160"},
      {"he 6ghz info cut short", {255, 9, 36, 0x00, 0x00, 0x02, 0x00, 0xfc, 0xff, 37, 0x03}, "20"},
      {"he without info", {255, 7, 36, 0x00, 0x00, 0x00, 0x00, 0xfc, 0xff}, "20"},
      // EHT op: information present, width 4: 320 MHz.
      {"eht 320", {255, 9, 106, 0x01, 0, 0, 0, 0, 0x04, 63, 31}, "320"},
      {"eht without info", {255, 6, 106, 0x00, 0, 0, 0, 0}, "20"},
      {"eht reserved width", {255, 9, 106, 0x01, 0, 0, 0, 0, 0x07, 63, 31}, "20"},
      {"other extension", {255, 3, 35, 1, 2}, "20"},
      {"empty extension", {255, 0}, "20"},
  };
  for (const auto& c : cases) {
    auto b = decodeNL80211BSS(bssMessage(c.ies));
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->entry.ChannelBandwidth, c.width) << c.name;
  }
}

// Adds one channel to a frequency list; idx is only its attribute number there. A negative power
// is passed as its unsigned bit pattern, as the kernel would send it.
void channel(builder& b, uint16_t idx, uint32_t freq, uint32_t mbm, bool disabled = false, bool noIR = false) {
  const size_t at = b.beginNested(idx);
  b.putU32(NL80211_FREQUENCY_ATTR_FREQ, freq);
  b.putU32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, mbm);
  if (disabled) b.putFlag(NL80211_FREQUENCY_ATTR_DISABLED);
  if (noIR) b.putFlag(NL80211_FREQUENCY_ATTR_NO_IR);
  b.endNested(at);
}

// Feeds one radio in two parts, plus a message about another radio, and checks the merged record
// and the mode lists derived from it.
TEST(NL80211Decoders, WiphyOverSplitMessages) {
  builder first;
  first.putU32(NL80211_ATTR_WIPHY, 0);
  first.putU8(NL80211_ATTR_WIPHY_COVERAGE_CLASS, 3);
  rate(first, NL80211_ATTR_WIPHY_BANDS, [](builder& bands) {
    rate(bands, NL80211_BAND_2GHZ, [](builder& band) {
      band.putU16(NL80211_BAND_ATTR_HT_CAPA, 0x0002);
      rate(band, NL80211_BAND_ATTR_FREQS, [](builder& f) {
        channel(f, 0, 2412, 2000);
        // The disabled channel has the highest power of the three, so the band's maximum would be
        // 30 instead of 20 if it were counted.
        channel(f, 1, 2467, 3000, true);
        channel(f, 2, 2484, 1500, false, true);
      });
    });
  });
  builder second;  // the 5 and 6 GHz bands come in a later part
  second.putU32(NL80211_ATTR_WIPHY, 0);
  rate(second, NL80211_ATTR_WIPHY_BANDS, [](builder& bands) {
    rate(bands, NL80211_BAND_5GHZ, [](builder& band) {
      band.putU16(NL80211_BAND_ATTR_HT_CAPA, 0x0002);
      // Puts 1 into the two-bit width field, which adds 160 MHz to the 40 and 80 that VHT implies.
      band.putU32(NL80211_BAND_ATTR_VHT_CAPA, 1u << 2);
      rate(band, NL80211_BAND_ATTR_IFTYPE_DATA, [](builder& t) {
        rate(t, 1, [](builder& d) { d.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, bytesOf({0x0c, 0, 0})); });
      });
      rate(band, NL80211_BAND_ATTR_FREQS, [](builder& f) { channel(f, 0, 5180, 2300); });
    });
    // 6 GHz has neither HT nor VHT here, so its widths come from the HE byte (0x0c: 40, 80 and
    // 160) and the EHT byte (0x02: 320).
    rate(bands, NL80211_BAND_6GHZ, [](builder& band) {
      rate(band, NL80211_BAND_ATTR_IFTYPE_DATA, [](builder& t) {
        rate(t, 1, [](builder& d) {
          d.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, bytesOf({0x0c}));
          d.put(NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY, bytesOf({0x02}));
        });
      });
      // -300 mBm is -3 dBm. The band's maximum starts at 0 and must not drop below it.
      rate(band, NL80211_BAND_ATTR_FREQS, [](builder& f) { channel(f, 0, 5955, uint32_t(-300)); });
    });
  });
  builder otherRadio;
  otherRadio.putU32(NL80211_ATTR_WIPHY, 1);

  nl80211WiphyParts parts;
  EXPECT_TRUE(parts.add(first.data(), 0));
  EXPECT_TRUE(parts.add(second.data(), 0));
  // Radio 1 is neither the wanted index nor the one already taken, so it must be refused.
  EXPECT_FALSE(parts.add(otherRadio.data(), 0));
  EXPECT_TRUE(parts.coverageKnown());
  EXPECT_EQ(parts.coverageClass(), 3);
  const Wiphy w = parts.record();
  ASSERT_EQ(w.Bands.size(), 3u);
  const auto* b24 = w.band("2.4GHz");
  ASSERT_TRUE(b24);
  EXPECT_EQ(b24->Widths, (std::vector<int>{20, 40}));
  ASSERT_EQ(b24->UsableChannels.size(), 2u) << "the disabled channel is left out, the no-IR one kept";
  // Index 1 is 2484 MHz, channel 14, because the disabled 2467 MHz entry between the two was
  // dropped.
  EXPECT_EQ(b24->UsableChannels[1].Channel, 14);
  EXPECT_EQ(b24->MaxPowerDBM, 20);
  const auto* b5 = w.band("5GHz");
  ASSERT_TRUE(b5);
  EXPECT_TRUE(b5->HT && b5->VHT && b5->HE && !b5->EHT);
  EXPECT_EQ(b5->Widths, (std::vector<int>{20, 40, 80, 160}));
  EXPECT_EQ(b5->UsableChannels[0].Channel, 36);
  EXPECT_EQ(b5->MaxPowerDBM, 23);
  const auto* b6 = w.band("6GHz");
  ASSERT_TRUE(b6);
  EXPECT_EQ(b6->Widths, (std::vector<int>{20, 40, 80, 160, 320}));
  EXPECT_EQ(b6->MaxPowerDBM, 0) << "only a negative power";
  EXPECT_EQ(b6->UsableChannels[0].Channel, 1);

  const HWModes m = hwModesOfWiphy(w);
  // The modes come from different bands: B and G from 2.4 GHz, A and AC from 5 GHz, and BE from 6
  // GHz alone.
  EXPECT_TRUE(m.B && m.G && m.A && m.N && m.AC && m.AX && m.BE);
  const auto ht = htModesOfWiphy(w);
  // The first and last names follow the band order of the record, from 2.4 GHz to 6 GHz, and not
  // the order of the alphabet.
  EXPECT_EQ(ht.front(), "HT20");
  EXPECT_EQ(ht.back(), "EHT320");
  EXPECT_EQ(std::count(ht.begin(), ht.end(), "HE20"), 1) << "each name once";
  // The levels end at 23, the limit this channel got from its 2300 mBm.
  EXPECT_EQ(wiphyTxPowerLevels(w, 5180), (std::vector<int64_t>{11, 14, 17, 20, 21, 22, 23}));
}

// This kernel has no wireless stack: every reader says so and none blocks.
TEST(WiFiReadersOnThisKernel, FailWithoutWirelessStack) {
  genl::socket probe;
  // A false error means that the family was found. The expectations below would then not hold, so
  // the test is skipped instead of failing.
  if (!probe.open("nl80211")) GTEST_SKIP() << "this kernel has nl80211";
  EXPECT_FALSE(RuntimeInterfaces());
  // The loopback device exists but is not wireless, so the name itself is valid and the failure
  // comes from the missing support.
  EXPECT_FALSE(GetInfo("lo"));
  EXPECT_FALSE(GetAssocList("lo"));
  EXPECT_FALSE(GetSurvey("lo"));
  EXPECT_FALSE(GetHWModeList("lo"));
  EXPECT_FALSE(GetHTModeList("lo"));
  EXPECT_FALSE(CachedScan("lo"));
  EXPECT_FALSE(ActiveScan(base::Background(), "lo"));
  EXPECT_FALSE(NL80211RadioLink("lo"));
  EXPECT_FALSE(readWiphy("phy0"));
  auto st = NL80211Station("lo", *parseHardwareAddr("02:00:00:00:00:01"));
  ASSERT_FALSE(st);
  // Being unable to ask must not look like the answer that the station is gone.
  EXPECT_FALSE(base::Is(st.error(), ErrStationNotFound));
  EXPECT_TRUE(base::Is(VendorAssocList("lo").error(), ErrVendorLinuxOnly));
  // The message has to name the missing family, so the cause can be seen from the error alone.
  EXPECT_NE(RuntimeInterfaces().error().Text().find("nl80211"), std::string::npos);
}

TEST(WiFiReadersOnThisKernel, WirelessExtensionsFindNothing) {
  // The names stand for a device that is not wireless, one that does not exist, an empty name, and
  // one of 40 characters, which is longer than the 15 that Linux allows for an interface.
  for (const std::string& n : std::vector<std::string>{"lo", "no-such-dev0", "", std::string(40, 'x')}) {
    EXPECT_FALSE(WirelessNoise(n)) << n;
    EXPECT_FALSE(WirelessSignal(n)) << n;
    EXPECT_FALSE(WextFrequency(n)) << n;
    EXPECT_FALSE(WextTxPower(n)) << n;
    EXPECT_FALSE(WextBitrate(n)) << n;
    EXPECT_FALSE(WextBSSID(n)) << n;
  }
  // A name with a path separator is not a radio name and must give no record.
  EXPECT_FALSE(readWiphy("../etc"));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
