/*
 * Reads the connection state and supported modes of a Wi-Fi adapter through a table of WLAN
 * functions, and falls back to the text printed by netsh when that route fails. The windowsGet
 * functions try the WLAN route first: it opens a client, picks the interface, asks for raw buffers
 * and decodes them at fixed offsets. The client's destructor closes the handle on each path,
 * errors included. Entries of the function table may be empty, so they are tested before they are
 * called. A query that fails leaves its fields at their defaults and does not fail the whole read.
 */
#include "internal/nusp/platforms/windows/windows_wlan.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// One interface item: a 16-byte GUID, a description of 256 UTF-16 units (512 bytes) and a 4-byte
// state, 532 in all.
constexpr size_t kWlanItem = 532;
constexpr uint32_t kWlanErrorBufferOverflow = 111;

// Does not check the range: the caller must have made sure that off + 4 bytes exist. Each byte is
// widened before the shift, so the top one cannot overflow a signed int.
uint32_t le32(std::span<const uint8_t> b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

// Go's Sscanf "%d": optional blanks, a sign, digits; none when it does not start so.
std::optional<int64_t> scanInt(std::string_view s) {
  s = base::TrimSpace(s);
  // from_chars does not take a leading plus, so it is removed first. Text after the digits is
  // ignored, so "87%" gives 87, and a number too large for 64 bits gives none.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// Sscanf "%f" for a plain decimal number; none otherwise.
std::optional<double> scanFloat(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // from_chars would also accept words such as "inf" and "nan". Checking the first character keeps
  // those out, and the isfinite test below catches "-inf".
  if (s.empty() || !(std::isdigit(uint8_t(s[0])) || s[0] == '-' || s[0] == '.')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p == s.data() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Closes the client on every way out.
struct wlanClient {
  // A reference, so the layer has to outlive the client.
  const wlanLayer& l;
  uint64_t handle;
  ~wlanClient() {
    if (l.close) l.close(handle);
  }
};

base::Result<uint64_t> openClient(const wlanLayer& l) {
  if (!l.open) return base::Unexpected(base::Error::New("wlanapi.dll: not available"));
  return l.open();
}

base::Result<std::vector<wlanInterfaceInfo>> enumerate(const wlanLayer& l, uint64_t h) {
  if (!l.enumInterfaces) return base::Unexpected(base::Error::New("WlanEnumInterfaces: not available"));
  auto buf = l.enumInterfaces(h);
  if (!buf) return base::Unexpected(buf.error());
  return decodeWlanInterfaces(*buf);
}

// Matches the name without regard to case, against the friendly name or the driver's description.
// When nothing matches but there is just one interface, that one is taken whatever name was asked
// for. A failed enumeration looks the same to the caller as an empty list.
std::optional<wlanInterfaceInfo> findWlanInterface(const wlanLayer& l, uint64_t h, const std::string& name) {
  auto list = enumerate(l, h);
  if (!list || list->empty()) return std::nullopt;
  const auto names = wlanFriendlyNames(l);
  for (const auto& i : *list) {
    // wlanFriendlyNames stores its keys in upper case, so the lookup depends on guidText writing
    // its letters that way too.
    auto it = names.find(guidText(i.guid));
    const std::string friendly = it == names.end() ? "" : it->second;
    if (base::EqualFoldUnicode(friendly, name) || base::EqualFoldUnicode(i.description, name)) return i;
  }
  if (list->size() == 1) return list->front();
  return std::nullopt;
}

// An open client and the interface it picked; the client closes with it.
struct chosenInterface {
  // Held by pointer so that moving the result does not copy the client: a second copy would close
  // the same handle again.
  std::unique_ptr<wlanClient> client;
  wlanInterfaceInfo iface;
};

base::Result<chosenInterface> openAndChoose(const wlanLayer& l, const std::string& name) {
  auto h = openClient(l);
  if (!h) return base::Unexpected(h.error());
  // The client is built before the search, so the handle is also closed when no interface is
  // found.
  chosenInterface c{std::unique_ptr<wlanClient>(new wlanClient{l, *h}), {}};
  auto iface = findWlanInterface(l, *h, name);
  if (!iface) return base::Unexpected(base::Error::New("no WLAN interface " + name));
  c.iface = std::move(*iface);
  return c;
}

base::Result<std::string> runNetsh(const wlanLayer& l, const std::vector<std::string>& args) {
  if (!l.netsh) return base::Unexpected(base::Error::New("netsh: not available"));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kNetshTimeout);
  auto out = l.netsh(ctx, args);
  cancel();
  return out;
}

}  // namespace

std::vector<wlanInterfaceInfo> decodeWlanInterfaces(std::span<const uint8_t> buf) {
  // The list starts with 8 bytes of header, and the first item follows them.
  if (buf.size() < 8) return {};
  // The count is the buffer's word; at most 64 items are read, and only whole ones.
  return parseWlanInterfaceList(buf.first(std::min(buf.size(), 8 + kWlanItem * kWlanMaxItems)));
}

std::optional<uint32_t> wlanQueryU32(std::span<const uint8_t> buf) {
  if (buf.size() < 4) return std::nullopt;
  return le32(buf, 0);
}

// Gives the centre frequency in MHz: channel 6 is 2407 + 30 = 2437 and channel 36 is 5000 + 180 =
// 5180. Channel 14 lies off the 5 MHz grid and has its own value. Numbers outside the ranges give
// 0.
int64_t wlanChannelFrequency(int64_t ch) {
  if (ch == 14) return 2484;
  if (ch >= 1 && ch <= 13) return 2407 + 5 * ch;
  if (ch >= 32 && ch <= 177) return 5000 + 5 * ch;
  return 0;
}

std::string dot11PhyName(uint32_t t) {
  switch (t) {
    case 4: return "802.11a";
    case 5: return "802.11b";
    case 6: return "802.11g";
    case 7: return "802.11n";
    case 8: return "802.11ac";
    case 10: return "802.11ax";
    case 11: return "802.11be";
    default: return "";
  }
}

void applyWlanConnection(std::span<const uint8_t> buf, InterfaceInfo& info) {
  // The last field read below covers bytes 580 to 583, so the minimum must never drop under 584.
  if (buf.size() < kWlanConnectionMin) return;
  const uint32_t n = le32(buf, 520);
  // The SSID is counted, not terminated, and has at most 32 bytes. Another length leaves the field
  // as it was.
  if (n >= 1 && n <= 32) info.SSID.assign(buf.begin() + 524, buf.begin() + 524 + n);
  info.BSSID = base::Sprintf("%02x:%02x:%02x:%02x:%02x:%02x", buf[560], buf[561], buf[562], buf[563], buf[564],
                             buf[565]);
  info.HardwareName = dot11PhyName(le32(buf, 568));
  const uint32_t quality = le32(buf, 576);
  info.Quality = quality;
  info.QualityMax = 100;
  // A signal of 0 means that no RSSI was read. It is then estimated from the quality, which maps 0
  // to 100 onto -100 to -50 dBm: 60 gives -70.
  if (info.Signal == 0) info.Signal = int64_t(quality) / 2 - 100;
  info.Bitrate = le32(buf, 580);
  info.Mode = InterfaceInfo::kModeClient;
}

base::Result<HWModes> decodeWlanPhyTypes(std::span<const uint8_t> buf) {
  if (buf.size() < 20) return base::Unexpected(base::Error::New("no WLAN capability data"));
  HWModes m;
  const uint32_t n = le32(buf, 16);
  for (size_t i = 0; i < n && i < kWlanMaxItems; ++i) {
    // Item i ends at byte 24 + 4 * i, so a count larger than the buffer stops at the last whole
    // item.
    if (buf.size() < 24 + 4 * i) break;
    switch (le32(buf, 20 + 4 * i)) {
      case 4: m.A = true; break;
      case 5: m.B = true; break;
      case 6: m.G = true; break;
      case 7: m.N = true; break;
      case 8: m.AC = true; break;
      case 10: m.AX = true; break;
      case 11: m.BE = true; break;
      default: break;
    }
  }
  return m;
}

InterfaceInfo parseNetshInterfaces(std::string_view output, const std::string& name) {
  InterfaceInfo info;
  info.Name = name;
  for (auto raw : base::Split(output, "\n")) {
    auto line = base::TrimSpace(raw);
    // The separator needs its blanks: the colons inside a BSSID have none and do not split the
    // line. A line with an empty value loses its last blank in the trim, so it is skipped and its
    // field stays as it was.
    auto at = line.find(" : ");
    if (at == std::string_view::npos) continue;
    auto key = base::TrimSpace(line.substr(0, at));
    auto value = base::TrimSpace(line.substr(at + 3));
    auto has = [&](std::string_view w) { return key.find(w) != std::string_view::npos; };
    // "BSSID" contains "SSID", so the longer word has to be ruled out here.
    if (has("SSID") && !has("BSSID")) {
      info.SSID = std::string(value);
    } else if (has("BSSID")) {
      info.BSSID = std::string(value);
    } else if (has("Signal")) {
      // netsh prints the signal as a percentage: "87%" reads as 87 and gives 43 - 100 = -57. Text
      // without a number counts as 0.
      const int64_t n = scanInt(value).value_or(0);
      info.Signal = n / 2 - 100;
      info.Quality = n;
      info.QualityMax = 100;
    } else if (has("Channel")) {
      if (auto n = scanInt(value)) info.Channel = *n;
    } else if (has("Receive rate")) {
      // netsh gives Mbit/s and Bitrate holds kbit/s, so 1201 becomes 1201000.
      const double mbps = scanFloat(value).value_or(0);
      // Out-of-range numbers count as none rather than overflowing.
      info.Bitrate = std::fabs(mbps) < 9e12 ? int64_t(mbps * 1000) : 0;
    } else if (has("Radio type")) {
      info.HardwareName = std::string(value);
    }
  }
  return info;
}

HWModes parseNetshDrivers(std::string_view out) {
  auto has = [&](std::string_view w) { return out.find(w) != std::string_view::npos; };
  HWModes m;
  m.B = has("802.11b");
  m.G = has("802.11g");
  m.N = has("802.11n");
  m.A = has("802.11a");  // also inside 802.11ac and 802.11ax
  m.AC = has("802.11ac");
  m.AX = has("802.11ax");
  m.BE = has("802.11be");
  return m;
}

// The lists add up by generation: an adapter with N and AC gets the two HT and the four VHT names.
// One with none of N, AC, AX and BE gets an empty list.
std::vector<std::string> htModeNames(const HWModes& m) {
  std::vector<std::string> out;
  if (m.N) out.insert(out.end(), {"HT20", "HT40"});
  if (m.AC) out.insert(out.end(), {"VHT20", "VHT40", "VHT80", "VHT160"});
  if (m.AX) out.insert(out.end(), {"HE20", "HE40", "HE80", "HE160"});
  if (m.BE) out.insert(out.end(), {"EHT20", "EHT40", "EHT80", "EHT160", "EHT320"});
  return out;
}

std::map<std::string, std::string> wlanFriendlyNames(const wlanLayer& l) {
  std::map<std::string, std::string> out;
  if (!l.adaptersAddresses) return out;
  uint32_t size = 15000;
  // An overflow is tried again with the size the call left behind, three calls at most. Another
  // error, or a third overflow, returns an empty map, and interfaces can then be matched only by
  // description or by being the single one.
  for (int call = 0; call < 3; ++call) {
    std::vector<uint8_t> buf(size);
    uint64_t base = 0;
    const uint32_t rc = l.adaptersAddresses(buf, size, base);
    if (rc == kWlanErrorBufferOverflow) continue;
    if (rc != 0) return out;
    // The reported size may be smaller than the buffer, and the bytes after it are not adapter
    // data. The minimum also keeps a larger value from growing the buffer.
    buf.resize(std::min<size_t>(buf.size(), size));
    for (const auto& a : parseAdapterAddresses(buf, base)) out[base::ToUpper(a.guid)] = a.name;
    return out;
  }
  return out;
}

base::Result<InterfaceInfo> wlanGetInfo(const wlanLayer& l, const std::string& name) {
  auto c = openAndChoose(l, name);
  if (!c) return base::Unexpected(c.error());
  const uint64_t h = c->client->handle;
  const auto& iface = c->iface;
  InterfaceInfo info;
  info.Name = name;
  info.PHYName = iface.description;
  if (!l.query) return info;
  // The RSSI must be asked for before the connection, because applyWlanConnection estimates the
  // signal only while it is still 0.
  if (auto b = l.query(h, iface.guid, kWlanOpcodeRSSI)) {
    // The word is a signed number: 0xFFFFFFC6 becomes -58.
    if (auto v = wlanQueryU32(*b)) info.Signal = int32_t(*v);
  }
  if (auto b = l.query(h, iface.guid, kWlanOpcodeConnection)) applyWlanConnection(*b, info);
  if (auto b = l.query(h, iface.guid, kWlanOpcodeChannel)) {
    if (auto v = wlanQueryU32(*b)) {
      info.Channel = *v;
      info.Frequency = wlanChannelFrequency(*v);
    }
  }
  return info;
}

base::Result<HWModes> wlanGetHWModes(const wlanLayer& l, const std::string& name) {
  auto c = openAndChoose(l, name);
  if (!c) return base::Unexpected(c.error());
  if (!l.capability) return base::Unexpected(base::Error::New("WlanGetInterfaceCapability: not available"));
  auto b = l.capability(c->client->handle, c->iface.guid);
  if (!b) return base::Unexpected(b.error());
  return decodeWlanPhyTypes(*b);
}

base::Result<InterfaceInfo> windowsGetInfo(const wlanLayer& l, const std::string& name) {
  // Any WLAN error leads to netsh, and if that fails too, the caller sees only the netsh error. A
  // WLAN read that succeeds with few fields filled is returned as it is, without asking netsh.
  if (auto info = wlanGetInfo(l, name)) return info;
  auto out = runNetsh(l, {"wlan", "show", "interfaces"});
  if (!out) return base::Unexpected(base::Errorf("netsh wlan: %w", out.error()));
  return parseNetshInterfaces(*out, name);
}

base::Result<HWModes> windowsGetHWModeList(const wlanLayer& l, const std::string& name) {
  // The same order as in windowsGetInfo. A missing capability function also counts as an error, so
  // such a system gets its modes from the driver listing.
  if (auto m = wlanGetHWModes(l, name)) return m;
  auto out = runNetsh(l, {"wlan", "show", "drivers"});
  if (!out) return base::Unexpected(out.error());
  return parseNetshDrivers(*out);
}

base::Result<std::vector<std::string>> windowsGetHTModeList(const wlanLayer& l, const std::string& name) {
  auto m = windowsGetHWModeList(l, name);
  if (!m) return base::Unexpected(m.error());
  return htModeNames(*m);
}

}  // namespace rodiravo::nusp::platforms
