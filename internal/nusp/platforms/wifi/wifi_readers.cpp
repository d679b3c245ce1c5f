/*
 * Answers questions about Wi-Fi interfaces by asking the kernel, mostly over nl80211 and otherwise
 * through wireless-extension ioctls. An nl80211 reader opens a socket of its own, usually turns
 * the name into an interface index, sends its requests on that socket and decodes the reply
 * messages; in lists, a message that does not decode is skipped. The ioctl readers share wext()
 * and give none where the nl80211 ones give an error. Nothing is kept between calls, so each
 * answer is as new as the kernel's own data.
 */
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"

// net/if.h first: linux/wireless.h then leaves the interface flags to it.
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <memory>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/wifi/genl.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/wifi/wifi_hostapd.hpp"
#include "internal/nusp/platforms/wifi/wifi_nl80211.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_readers.hpp"

namespace rodiravo::nusp::platforms {

// NL80211Station returns this for a MAC that is not 6 bytes, for ENOENT from the kernel and for a
// reply without the wanted MAC, so callers can tell an absent station from a failed request.
const base::Error& ErrStationNotFound = base::Error::Sentinel("nl80211 station not found");
const base::Error& ErrVendorLinuxOnly = base::Error::Sentinel("vendor WiFi ioctls are Linux only");

namespace {

// A plain network device name, or none.
std::optional<uint32_t> ifIndex(const std::string& name) {
  // IFNAMSIZ counts the closing NUL, so a name of 15 characters is the longest that passes.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos) return std::nullopt;
  const unsigned i = ::if_nametoindex(name.c_str());
  // Kernel interface indexes start at 1; 0 is how if_nametoindex reports failure.
  if (i == 0) return std::nullopt;
  return i;
}

base::Result<std::unique_ptr<genl::socket>> openNL80211() {
  auto s = std::make_unique<genl::socket>();
  if (auto err = s->open("nl80211")) return base::Unexpected(err);
  return s;
}

base::Error noInterface(const std::string& name) {
  return base::Error::New(base::Sprintf("wifi interface %q not found", name));
}

// One request about one interface: its replies, or the error.
base::Result<std::vector<std::vector<uint8_t>>> askInterface(genl::socket& s, uint8_t cmd, const std::string& name,
                                                             bool dump) {
  // The index is looked up again on each call, so a name that has gone since an earlier request
  // ends in the not-found error.
  auto idx = ifIndex(name);
  if (!idx) return base::Unexpected(noInterface(name));
  genl::builder b;
  b.putU32(NL80211_ATTR_IFINDEX, *idx);
  return s.request(cmd, dump ? NLM_F_DUMP : 0, b);
}

base::Result<nl80211Interface> readInterface(genl::socket& s, const std::string& name) {
  auto r = askInterface(s, NL80211_CMD_GET_INTERFACE, name, false);
  if (!r) return base::Unexpected(r.error());
  // A request can succeed with no messages, and front() must not be called on an empty list.
  if (r->empty()) return base::Unexpected(base::Error::New(base::Sprintf("nl80211 interface %q: no reply", name)));
  return decodeNL80211Interface(r->front());
}

// Lists the networks the kernel already holds, without starting a scan. When associated is given,
// it receives the BSSID of the entry marked as associated and stays untouched if there is none.
base::Result<std::vector<ScanEntry>> scanDump(genl::socket& s, const std::string& name,
                                              std::optional<hardwareAddr>* associated = nullptr) {
  auto r = askInterface(s, NL80211_CMD_GET_SCAN, name, true);
  if (!r) return base::Unexpected(r.error());
  std::vector<ScanEntry> out;
  for (const auto& m : *r) {
    auto b = decodeNL80211BSS(m);
    if (!b) continue;
    // Must come before the move below, which empties the entry.
    if (associated && b->associated) *associated = b->entry.BSSID;
    out.push_back(std::move(b->entry));
  }
  return out;
}

base::Result<Wiphy> readWiphyIndex(genl::socket& s, uint32_t index, nl80211WiphyParts& parts) {
  genl::builder b;
  b.putU32(NL80211_ATTR_WIPHY, index);
  // With this flag the kernel spreads one wiphy over several messages, so all of them are gathered
  // in parts before the record is built. The caller owns parts and can read further facts from it
  // afterwards, as NL80211RadioLink does for the coverage class.
  b.putFlag(NL80211_ATTR_SPLIT_WIPHY_DUMP);
  auto r = s.request(NL80211_CMD_GET_WIPHY, NLM_F_DUMP, b);
  if (!r) return base::Unexpected(r.error());
  for (const auto& m : *r) parts.add(m, index);
  if (parts.empty()) return base::Unexpected(base::Error::New(base::Sprintf("nl80211 wiphy %d: no reply", index)));
  return parts.record();
}

}  // namespace

// Only the socket and the interface request can fail this call. The scan and survey requests add
// to the answer, and when they fail BSSID or Noise keeps its default.
base::Result<InterfaceInfo> GetInfo(const std::string& ifName) {
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  auto i = readInterface(**s, ifName);
  if (!i) return base::Unexpected(i.error());
  InterfaceInfo out;
  out.Name = ifName;
  const uint32_t t = i->iftype;
  // The Wi-Fi Direct roles are folded in: a group owner counts as an access point and a P2P client
  // as a client. Other types, such as monitor, give 0.
  out.Mode = (t == NL80211_IFTYPE_AP || t == NL80211_IFTYPE_P2P_GO) ? 1
             : (t == NL80211_IFTYPE_STATION || t == NL80211_IFTYPE_P2P_CLIENT) ? InterfaceInfo::kModeClient
                                                                                 : 0;
  out.SSID = i->link.SSID;
  out.Frequency = i->iface.Frequency;
  out.Channel = wifiChannelForFrequency(out.Frequency);
  if (i->link.TxPowerKnown) out.TxPower = i->link.TxPowerDBM;
  if (out.Mode == InterfaceInfo::kModeClient) {
    std::optional<hardwareAddr> bss;
    // A client's BSSID is that of the access point it is joined to, which the scan list marks; for
    // the other modes the interface's own address is used.
    if (scanDump(**s, ifName, &bss) && bss) out.BSSID = hardwareAddrString(*bss);
  } else if (i->iface.HardwareAddr) {
    out.BSSID = hardwareAddrString(*i->iface.HardwareAddr);
  }
  if (auto sv = askInterface(**s, NL80211_CMD_GET_SURVEY, ifName, true)) {
    for (const auto& m : *sv) {
      // Only the channel in use counts, and a noise of 0 or more is taken as not reported. If
      // several entries match, the last one stays.
      if (auto e = decodeNL80211Survey(m); e && e->InUse && e->Noise < 0) out.Noise = e->Noise;
    }
  }
  return out;
}

base::Result<HWModes> GetHWModeList(const std::string& ifName) {
  // readWiphy takes a wiphy name as well as an interface name, so both work here.
  auto w = readWiphy(ifName);
  if (!w) return base::Unexpected(w.error());
  return hwModesOfWiphy(*w);
}

base::Result<std::vector<std::string>> GetHTModeList(const std::string& ifName) {
  auto w = readWiphy(ifName);
  if (!w) return base::Unexpected(w.error());
  return htModesOfWiphy(*w);
}

base::Result<std::vector<AssocEntry>> GetAssocList(const std::string& ifName) {
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  auto r = askInterface(**s, NL80211_CMD_GET_STATION, ifName, true);
  if (!r) return base::Unexpected(r.error());
  std::vector<AssocEntry> out;
  for (const auto& m : *r) {
    if (auto e = decodeNL80211Station(m, "nl80211")) out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::vector<SurveyEntry>> GetSurvey(const std::string& ifName) {
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  auto r = askInterface(**s, NL80211_CMD_GET_SURVEY, ifName, true);
  if (!r) return base::Unexpected(r.error());
  std::vector<SurveyEntry> out;
  for (const auto& m : *r) {
    if (auto e = decodeNL80211Survey(m)) out.push_back(*e);
  }
  return out;
}

base::Result<std::vector<AssocEntry>> GetHostapdAssocList(const std::string& ifName) {
  // Outer blanks are trimmed, but one inside the name is refused. The refused characters are
  // passed with their length, 6, because one of them is a NUL that would otherwise end the set
  // early.
  const std::string n(base::TrimSpace(ifName));
  // The name becomes a socket path element.
  if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("/\0\r\n\t ", 6)) != std::string::npos) {
    return base::Unexpected(base::Error::New(base::Sprintf("invalid hostapd interface %q", n)));
  }
  return readHostapdStations(n);
}

// The vendor driver's private ioctls are not spoken by this build.
base::Result<std::vector<AssocEntry>> VendorAssocList(const std::string&) {
  return base::Unexpected(ErrVendorLinuxOnly);
}

base::Result<AssocEntry> NL80211Station(const std::string& ifName, const hardwareAddr& mac) {
  // Checked before a socket is opened, as no station can match such an address.
  if (mac.size() != 6) return base::Unexpected(ErrStationNotFound);
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  auto idx = ifIndex(ifName);
  if (!idx) return base::Unexpected(noInterface(ifName));
  genl::builder b;
  b.putU32(NL80211_ATTR_IFINDEX, *idx);
  b.put(NL80211_ATTR_MAC, mac);
  auto r = (*s)->request(NL80211_CMD_GET_STATION, 0, b);
  if (!r) {
    // ENOENT means the kernel has no such station; any other failure is passed on as it came.
    if ((*s)->lastErrno() == ENOENT) return base::Unexpected(ErrStationNotFound);
    return base::Unexpected(r.error());
  }
  for (const auto& m : *r) {
    // The MAC in the reply is compared with the one asked for, so another station's record is
    // never returned.
    if (auto e = decodeNL80211Station(m, "nl80211-get"); e && e->MAC == mac) return std::move(*e);
  }
  return base::Unexpected(ErrStationNotFound);
}

base::Result<RadioLink> NL80211RadioLink(const std::string& ifName) {
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  auto i = readInterface(**s, ifName);
  if (!i) return base::Unexpected(i.error());
  RadioLink l = i->link;
  nl80211WiphyParts parts;
  // The coverage class needs a second request, about the radio and not the interface. If that
  // fails or reports no class, the link is still returned without it. A class of 2 gives a
  // distance of 2 * 450 = 900.
  if (readWiphyIndex(**s, uint32_t(l.PHY), parts) && parts.coverageKnown()) {
    l.CoverageClass = parts.coverageClass();
    l.CoverageKnown = true;
    l.CoverageDistance = l.CoverageClass * 450;
  }
  return l;
}

base::Result<std::vector<WirelessInterface>> RuntimeInterfaces() {
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  // With no interface attribute in the request, the dump covers the wireless interfaces of all
  // radios.
  auto r = (*s)->request(NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, genl::builder{});
  if (!r) return base::Unexpected(r.error());
  std::vector<WirelessInterface> out;
  for (const auto& m : *r) {
    auto i = decodeNL80211Interface(m);
    if (!i) continue;
    // The up state is asked for separately by name, and has to be set before the entry is moved
    // into the list.
    i->iface.Up = runtimeInterfaceIsUp("", i->iface.Name);
    out.push_back(std::move(i->iface));
  }
  return out;
}

base::Result<std::vector<ScanEntry>> CachedScan(const std::string& ifName) {
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  return scanDump(**s, ifName);
}

base::Result<std::vector<ScanEntry>> ActiveScan(const base::Context& ctx, const std::string& ifName) {
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  auto idx = ifIndex(ifName);
  if (!idx) return base::Unexpected(noInterface(ifName));
  // The group number is assigned by the kernel at run time, so it is looked up by name; 0 means
  // there is none.
  const uint32_t g = (*s)->group("scan");
  if (g == 0) return base::Unexpected(base::Error::New("nl80211 has no scan group"));
  // Joining has to come before the trigger: a scan that ended in between would otherwise send its
  // event unheard, and the wait would run to its limit.
  if (auto err = (*s)->join(g)) return base::Unexpected(err);
  genl::builder b;
  b.putU32(NL80211_ATTR_IFINDEX, *idx);
  if (auto r = (*s)->request(NL80211_CMD_TRIGGER_SCAN, 0, b); !r) return base::Unexpected(r.error());
  const uint8_t cmds[] = {NL80211_CMD_NEW_SCAN_RESULTS, NL80211_CMD_SCAN_ABORTED};
  // A scan of every channel takes a few seconds; the limit only bounds a driver that never reports.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so another interface's event after 5 s leaves
    // 25000 ms and not a fresh 30 s. Once the deadline has passed, the wait is still given 1 ms,
    // never zero or less.
    auto ev = (*s)->waitEvent(ctx, cmds, std::max(left, std::chrono::milliseconds(1)));
    if (!ev) return base::Unexpected(ev.error());
    auto a = genl::attrs::parse(ev->second);
    if (!a || a->u32(NL80211_ATTR_IFINDEX) != *idx) continue;  // another interface's scan
    if (ev->first == NL80211_CMD_SCAN_ABORTED) return base::Unexpected(base::Error::New("nl80211 scan aborted"));
    // The event only tells that results are ready; the list itself has to be fetched with a dump.
    return scanDump(**s, ifName);
  }
}

base::Result<Wiphy> readWiphy(const std::string& nameIn) {
  const std::string name(base::TrimSpace(nameIn));
  // The name becomes part of a sysfs path below, so nothing that could lead to another directory
  // may pass.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return base::Unexpected(base::Error::New(base::Sprintf("invalid wiphy name %q", name)));
  }
  auto s = openNL80211();
  if (!s) return base::Unexpected(s.error());
  std::optional<uint32_t> index;
  // A wiphy name such as phy0 has an index file here. An interface name such as wlan0 normally has
  // none, so the index stays unset and is taken from the interface's PHY instead.
  if (auto t = base::ReadFile("/sys/class/ieee80211/" + name + "/index")) {
    uint32_t v = 0;
    const auto txt = base::TrimSpace(*t);
    if (std::from_chars(txt.data(), txt.data() + txt.size(), v).ec == std::errc()) index = v;
  }
  if (!index) {
    auto i = readInterface(**s, name);
    if (!i) return base::Unexpected(i.error());
    index = uint32_t(i->iface.PHY);
  }
  nl80211WiphyParts parts;
  return readWiphyIndex(**s, *index, parts);
}

namespace {

// One wireless-extension request; false when the device does not answer it.
bool wext(const std::string& name, unsigned long req, iwreq& wr) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  // The socket carries no data; the ioctl merely needs a descriptor to reach the network device.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // At most 15 bytes are written, so a 15-character name gets no NUL from this call. The callers
  // pass a zeroed iwreq, and its last byte ends the name.
  std::strncpy(wr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool ok = ::ioctl(fd, req, &wr) == 0;
  ::close(fd);
  return ok;
}

// A level of the link statistics in dBm: only when the driver gives dBm,
// marks the level valid, and it is negative. The 8-bit value wraps, so
// values from 64 up stand for negative ones.
std::optional<int> qualityDBM(const std::string& name, uint8_t invalidBit, uint8_t iw_quality::*level) {
  iw_statistics st{};
  iwreq wr{};
  // The kernel writes the statistics through this pointer, so st must outlive the ioctl.
  wr.u.data.pointer = &st;
  wr.u.data.length = sizeof st;
  wr.u.data.flags = 1;  // clear the driver's update flags
  if (!wext(name, SIOCGIWSTATS, wr)) return std::nullopt;
  if (!(st.qual.updated & IW_QUAL_DBM) || (st.qual.updated & invalidBit)) return std::nullopt;
  const uint8_t v = st.qual.*level;
  // A raw 161 becomes 161 - 256 = -95 dBm, while a raw 10 stays 10 and is dropped by the next
  // check.
  const int dbm = v >= 64 ? int(v) - 256 : int(v);
  if (dbm >= 0) return std::nullopt;
  return dbm;
}

}  // namespace

std::optional<int> WirelessNoise(const std::string& ifName) {
  return qualityDBM(ifName, IW_QUAL_NOISE_INVALID, &iw_quality::noise);
}

std::optional<int> WirelessSignal(const std::string& ifName) {
  return qualityDBM(ifName, IW_QUAL_LEVEL_INVALID, &iw_quality::level);
}

std::optional<int> WextFrequency(const std::string& ifName) {
  iwreq wr{};
  if (!wext(ifName, SIOCGIWFREQ, wr)) return std::nullopt;
  // m x 10^e Hz; a small value with e 0 is a channel number, not a frequency.
  double hz = wr.u.freq.m;
  // Bounding the exponent to 0 to 9 keeps the scaling loop short whatever the driver reports.
  if (wr.u.freq.e < 0 || wr.u.freq.e > 9) return std::nullopt;
  for (int i = 0; i < wr.u.freq.e; ++i) hz *= 10;
  // For example, m 2437 with e 6 is 2437000000 Hz and gives 2437, while channel 6 sent as m 6 with
  // e 0 gives 0 and is refused below.
  const int mhz = int(hz / 1e6);
  if (mhz < 1000) return std::nullopt;
  return mhz;
}

std::optional<int> WextTxPower(const std::string& ifName) {
  iwreq wr{};
  if (!wext(ifName, SIOCGIWTXPOW, wr) || wr.u.txpower.disabled) return std::nullopt;
  // A relative power is in the driver's own units and cannot be turned into dBm.
  if (wr.u.txpower.flags & IW_TXPOW_RELATIVE) return std::nullopt;
  if (wr.u.txpower.flags & IW_TXPOW_MWATT) {
    // Zero or less has no logarithm.
    if (wr.u.txpower.value <= 0) return std::nullopt;
    // 100 mW gives 10 * log10(100) = 20 dBm; 50 mW gives 16.99, rounded to 17.
    return int(std::lround(10 * std::log10(double(wr.u.txpower.value))));
  }
  // With neither flag set, the value is already in dBm, and a negative one is valid.
  return wr.u.txpower.value;
}

std::optional<uint32_t> WextBitrate(const std::string& ifName) {
  iwreq wr{};
  if (!wext(ifName, SIOCGIWRATE, wr) || wr.u.bitrate.value <= 0) return std::nullopt;
  // The driver reports bits per second and the result is in kbit/s: 54000000 becomes 54000, with
  // any remainder dropped.
  return uint32_t(wr.u.bitrate.value / 1000);
}

std::optional<hardwareAddr> WextBSSID(const std::string& ifName) {
  iwreq wr{};
  if (!wext(ifName, SIOCGIWAP, wr)) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(wr.u.ap_addr.sa_data);
  // The hardware address fills only the first 6 bytes of sa_data; the rest is not part of it.
  hardwareAddr a(p, p + 6);
  // The ioctl can succeed without a usable address, so success alone is not enough to return one.
  if (!validRuntimeMAC(a)) return std::nullopt;
  return a;
}

}  // namespace rodiravo::nusp::platforms
