/*
 * Reads a Windows computer's identity, load, network and clock state into one snapshot, and
 * changes its name, time and Wi-Fi settings. Every system call goes through the functions in w_,
 * and every program through run_, so a missing function is treated as a failed operation. collect
 * builds on identity, whose result may be cached in static_, then adds the values that change, the
 * adapters, and the radios matched to those adapters by GUID. The setters check their input first,
 * then act through the layer, tzutil or w32tm, and leave the cached snapshot as it is. The time
 * setters bring the W32Time service up before they configure it.
 */
#include "internal/nusp/platforms/windows/windows_probe.hpp"

#include <charconv>
#include <map>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/host_commands.hpp"
#include "internal/nusp/platforms/windows/windows_zones.hpp"

namespace rodiravo::nusp::platforms {

namespace {

constexpr const char* kBIOS = "HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kW32TimeParams = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";
constexpr uint32_t kErrBufferOverflow = 111;
constexpr uint32_t kErrServiceAlreadyRunning = 1056;
// Upper bound (1 MiB) on the table size the firmware call reports, checked before a buffer of that
// size is allocated.
constexpr uint32_t kMaxSMBIOS = 1u << 20;

std::string firstNonEmptyText(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// An open WLAN handle, closed on the way out.
struct wlanSession {
  // Keeps a reference to the layer, not a copy, so the layer must outlive the session. Copying is
  // deleted because a second copy would close the same handle again.
  wlanSession(const windowsLayer& layer, uint64_t h) : w(layer), handle(h) {}
  wlanSession(const wlanSession&) = delete;
  wlanSession& operator=(const wlanSession&) = delete;
  const windowsLayer& w;
  uint64_t handle;
  ~wlanSession() {
    if (w.wlanClose) w.wlanClose(handle);
  }
  std::vector<wlanInterfaceInfo> interfaces() const {
    if (!w.wlanEnum) return {};
    auto list = w.wlanEnum(handle);
    return list ? parseWlanInterfaceList(*list) : std::vector<wlanInterfaceInfo>{};
  }
  // Copies what came back into dest; true when it filled dest.
  bool query(const guidBytes& g, uint32_t opcode, std::span<uint8_t> dest) const {
    // A short reply still leaves its leading bytes in dest although the result is false, and a
    // longer one is cut to dest's size and counts as filled. On a failed or empty reply dest is
    // untouched, so callers pass zeroed buffers.
    if (!w.wlanQuery) return false;
    auto data = w.wlanQuery(handle, g, opcode);
    if (!data || data->empty()) return false;
    std::copy_n(data->begin(), std::min(data->size(), dest.size()), dest.begin());
    return data->size() >= dest.size();
  }
  bool radioOn(const guidBytes& g) const {
    // The result of query is ignored because a reply shorter than the full 772 bytes still puts
    // its leading bytes into rec, and the rest stays zero.
    std::array<uint8_t, kWlanRadioStateSize> rec{};
    (void)query(g, 4, rec);
    return wlanRadioOn(rec);
  }
};

base::Result<std::unique_ptr<wlanSession>> openWlan(const windowsLayer& w) {
  if (!w.wlanOpen) return base::Unexpected(base::Error::New("wlanapi.dll is not available"));
  auto h = w.wlanOpen();
  if (!h) return base::Unexpected(h.error());
  return std::make_unique<wlanSession>(w, *h);
}

}  // namespace

windowsProbe::windowsProbe(windowsLayer layer, base::CommandRunner run, interfaceLister list,
                           std::string defaultNTPServer)
    : w_(std::move(layer)), run_(std::move(run)), list_(std::move(list)), defaultNTP_(std::move(defaultNTPServer)) {}

std::string windowsProbe::regString(const std::string& key, const std::string& name) {
  if (!w_.regQuery) return {};
  return regText(w_.regQuery(key, name));
}

// The second member tells a stored 0 from a value that is missing or not a number; both give 0 in
// the first.
std::pair<uint64_t, bool> windowsProbe::regUint(const std::string& key, const std::string& name) {
  if (!w_.regQuery) return {0, false};
  auto n = regNumber(w_.regQuery(key, name));
  return {n.value_or(0), n.has_value()};
}

std::string windowsProbe::architecture() {
  auto env = [&](const char* n) { return w_.getenv ? std::string(base::TrimSpace(w_.getenv(n))) : std::string(); };
  // Windows sets this variable only for a 32-bit process on a 64-bit system, where
  // PROCESSOR_ARCHITECTURE names the emulated processor. It has to be asked first to get the
  // machine's own architecture.
  std::string a = env("PROCESSOR_ARCHITEW6432");
  if (a.empty()) a = env("PROCESSOR_ARCHITECTURE");
  std::string up = base::ToUpper(a);
  if (up == "X86") return "i686";
  if (up == "AMD64") return "x86_64";
  if (up == "ARM64") return "arm64";
  return base::ToLower(a);
}

// Asks for the table's size with an empty buffer, then reads it. A second answer larger than the
// first means the buffer was too small for the table, so nothing in it is parsed.
std::string windowsProbe::serialNumber() {
  if (!w_.firmwareTable) return {};
  auto n = w_.firmwareTable({});
  if (!n || *n == 0 || *n > kMaxSMBIOS) return {};
  std::vector<uint8_t> buf(*n);
  auto m = w_.firmwareTable(buf);
  if (!m || *m == 0 || *m > *n) return {};
  return parseSMBIOSSerial(rawSMBIOSTable(std::span<const uint8_t>(buf).first(*m)));
}

// Gathers what stays the same while the computer runs. It reads and writes static_ without
// locking; collect calls it with mu_ held.
desktopSnapshot windowsProbe::identity() {
  if (static_) return *static_;
  auto notPlaceholder = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::string v = regString(kBIOS, n);
      if (!smbiosPlaceholder(v)) return std::string(base::TrimSpace(v));
    }
    return std::string();
  };
  desktopSnapshot s;
  s.Manufacturer = firstNonEmptyText({notPlaceholder({"SystemManufacturer", "BaseBoardManufacturer"}), "Microsoft"});
  s.ModelName = notPlaceholder({"SystemProductName", "BaseBoardProduct"});
  s.ProcessorModel = regString("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString");
  s.Architecture = architecture();
  s.SerialNumber = serialNumber();
  s.ModelNumber = firstNonEmptyText({notPlaceholder({"SystemSKU"}), s.ModelName});
  s.HardwareVersion = notPlaceholder({"SystemVersion", "BaseBoardVersion"});
  if (s.HardwareVersion.empty()) {
    if (std::string bios = notPlaceholder({"BIOSVersion"}); !bios.empty()) s.HardwareVersion = "BIOS " + bios;
  }
  // The build counts only when the whole text is a positive number: "22631" gives 22631, while
  // "22631a" leaves 0. At 0 both SoftwareVersion and the build suffix of the description are left
  // out.
  int64_t build = 0;
  {
    std::string b = regString(kCurrentVersion, "CurrentBuild");
    int64_t v = 0;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    if (ec == std::errc() && end == b.data() + b.size() && v > 0) build = v;
  }
  auto [ubr, ubrFound] = regUint(kCurrentVersion, "UBR");
  auto [major, majorFound] = regUint(kCurrentVersion, "CurrentMajorVersionNumber");
  if (!majorFound) major = 10;
  auto [minor, minorFound] = regUint(kCurrentVersion, "CurrentMinorVersionNumber");
  (void)ubrFound;
  (void)minorFound;
  // With major 10, minor 0, build 22631 and UBR 2428 this is "10.0.22631.2428", and the
  // description below ends in " (22631.2428)". A missing minor or UBR reads as 0.
  if (build > 0) s.SoftwareVersion = base::Sprintf("%d.%d.%d.%d", major, minor, build, ubr);
  std::string desc = windowsProductName(regString(kCurrentVersion, "ProductName"), build);
  if (std::string dv = regString(kCurrentVersion, "DisplayVersion"); !dv.empty()) desc += " " + dv;
  if (build > 0) desc += base::Sprintf(" (%d.%d)", build, ubr);
  s.Description = std::string(base::TrimSpace(desc));
  // Cached only once both serial number and model are known, so an incomplete reading is tried
  // again at the next call. A computer that never reports one of them is read afresh each time.
  if (!s.SerialNumber.empty() && !s.ModelName.empty()) static_ = s;
  return s;
}

// Lists the adapters, with counters where the system gives them. An adapter whose row can't be
// read stays in the list without counters; a failed listing gives an empty one.
std::vector<windowsAdapter> windowsProbe::adapters() {
  if (!w_.adaptersAddresses) return {};
  uint32_t size = 16384;
  for (int call = 0; call < 3; ++call) {
    std::vector<uint8_t> buf(size);
    uint64_t base = 0;
    uint32_t rc = w_.adaptersAddresses(buf, size, base);
    // The call has put the size it needs into size, so the next round allocates that much. The
    // list can grow between calls, hence up to three rounds before giving up.
    if (rc == kErrBufferOverflow) continue;
    if (rc != 0) return {};
    // The records link to each other by absolute addresses, so the parser gets base, where Windows
    // saw buf, to turn them into offsets. The span never exceeds the bytes allocated.
    auto list = parseAdapterAddresses(std::span<const uint8_t>(buf).first(std::min<size_t>(buf.size(), size)), base);
    for (auto& a : list) {
      if (!w_.ifEntry2) continue;
      auto row = w_.ifEntry2(a.luid);
      if (!row) continue;
      if (auto c = parseIfRow2(*row)) {
        a.info.Stats = *c;
        a.info.StatsKnown = true;
      }
    }
    return list;
  }
  return {};
}

std::vector<desktopWiFi> windowsProbe::wifi(const std::vector<windowsAdapter>& adapters) {
  auto session = openWlan(w_);
  if (!session) return {};
  const wlanSession& s = **session;
  std::map<std::string, const windowsAdapter*> byGUID;
  // The map points into the caller's vector, which must stay unchanged while it is used. Keys are
  // upper-cased, and the lookup uses guidText's answer as it comes.
  for (const auto& a : adapters) byGUID[base::ToUpper(a.guid)] = &a;
  std::vector<desktopWiFi> out;
  for (const auto& i : s.interfaces()) {
    std::string g = guidText(i.guid);
    // Stands in for a radio with no matching adapter: its name is empty, so the WLAN description
    // becomes the interface name, and the MAC stays empty.
    static const windowsAdapter none;
    const windowsAdapter& a = byGUID.count(g) ? *byGUID[g] : none;
    desktopWiFi w;
    w.Interface = firstNonEmptyText({a.name, i.description});
    w.MAC = a.mac;
    w.PowerOn = s.radioOn(i.guid);
    if (i.state == 1) {
      std::array<uint8_t, kWlanConnectionSize> rec{};
      if (s.query(i.guid, 7, rec)) {
        auto c = parseWlanConnection(rec);
        w.Connected = true;
        w.SSID = c.ssid;
        w.BSSID = c.bssid;
        w.Standard = windowsWiFiStandard(c.phyType);
        w.RxRateKbps = c.rxRateKbps;
        w.TxRateKbps = c.txRateKbps;
        w.Security = windowsSecurityMode(c.authAlgorithm, c.securityOn);
        // Estimates dBm from the quality percentage: 0 gives -100, 80 gives -60, 100 gives -50.
        // The measured value read further down replaces it when it is plausible.
        w.RSSI = int(c.signalQuality / 2) - 100;
        w.RSSIKnown = true;
      }
      std::array<uint8_t, 4> ch{};
      if (s.query(i.guid, 8, ch)) {
        uint32_t c = uint32_t(ch[0]) | uint32_t(ch[1]) << 8 | uint32_t(ch[2]) << 16 | uint32_t(ch[3]) << 24;
        // Zero means no channel, and anything above 0x7fffffff would not fit an int. The bytes 24
        // 00 00 00 (hex) give channel 36.
        if (c != 0 && c <= 0x7fffffff) {
          w.Channel = int(c);
          w.Band = windowsWiFiBand(w.Channel);
        }
      }
      std::array<uint8_t, 4> rssi{};
      if (s.query(i.guid, 0x10000102, rssi)) {
        int32_t r = int32_t(uint32_t(rssi[0]) | uint32_t(rssi[1]) << 8 | uint32_t(rssi[2]) << 16 |
                            uint32_t(rssi[3]) << 24);
        // Only -119 to -1 is taken as a real reading; outside that range the estimate from the
        // signal quality stays.
        if (r >= -119 && r <= -1) {
          w.RSSI = r;
          w.RSSIKnown = true;
        }
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

desktopSnapshotPtr windowsProbe::collect(const base::Context&) {
  // Held for the whole reading, because identity may fill static_ and two collects could otherwise
  // race on it.
  std::lock_guard lock(mu_);
  auto s = std::make_shared<desktopSnapshot>(identity());
  s->Interfaces.clear();
  if (w_.computerName) {
    if (auto n = w_.computerName()) s->Hostname = s->ComputerName = *n;
  }
  if (w_.memoryStatus) {
    std::array<uint8_t, 64> rec{};
    // Windows requires the record's length in its first field before the call; 64 fits in the
    // lowest byte of that little-endian field.
    rec[0] = 64;
    if (w_.memoryStatus(rec)) {
      uint64_t total = 0, avail = 0;
      // Joins two little-endian 64-bit numbers from the highest byte down: total at offset 8,
      // available at 16. A 2 in byte 12 alone makes total 2 << 32, or 8388608 KiB.
      for (int k = 7; k >= 0; --k) {
        total = total << 8 | rec[8 + k];
        avail = avail << 8 | rec[16 + k];
      }
      s->MemTotalKiB = total / 1024;
      s->MemFreeKiB = avail / 1024;
    }
  }
  if (w_.tickCount64) {
    if (uint64_t ms = w_.tickCount64(); ms != 0) s->UptimeSeconds = int64_t(ms / 1000);
  }
  // The system's own answer first; the registry value it is kept in when the call has none.
  std::string zone = w_.timeZoneKeyName ? std::string(base::TrimSpace(w_.timeZoneKeyName().value_or(""))) : "";
  if (zone.empty()) zone = regString("SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "TimeZoneKeyName");
  // A zone with no IANA counterpart is shown under its Windows key name rather than left empty.
  s->TimeZone = firstNonEmptyText({windowsZoneToIANA(zone).value_or(""), zone});
  std::string type = base::ToUpper(regString(kW32TimeParams, "Type"));
  auto [start, startFound] = regUint("SYSTEM\\CurrentControlSet\\Services\\W32Time", "Start");
  (void)startFound;
  s->Time.Known = !type.empty();
  // A start type of 4 is a disabled service. A missing Start value reads as 0 and does not count
  // as disabled, so Type decides alone.
  s->Time.Enabled = !type.empty() && type != "NOSYNC" && start != 4;
  s->NTPServers = parseW32TimeServers(regString(kW32TimeParams, "NtpServer"));
  auto list = adapters();
  for (const auto& a : list) s->Interfaces[a.name] = a.info;
  s->WiFi = wifi(list);
  return s;
}

base::Error windowsProbe::run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  auto r = run_(ctx, program, args, base::CommandOptions{});
  return r ? base::Error() : r.error();
}

base::Error windowsProbe::setHostname(const base::Context&, const std::string& name) {
  std::string n(base::TrimSpace(name));
  if (auto err = validDesktopHostname(n)) return err;
  if (!w_.setComputerName) return base::Errorf("set computer name: %w", base::Error::New("not supported"));
  // Each byte becomes one UTF-16 unit, which holds for ASCII names only, so the name has to pass
  // validation first.
  if (auto err = w_.setComputerName(std::u16string(n.begin(), n.end()))) return base::Errorf("set computer name: %w", err);
  return {};
}

base::Error windowsProbe::setTimeZone(const base::Context& ctx, const std::string& zone) {
  std::string z(base::TrimSpace(zone));
  // An IANA name becomes its Windows key; a name without a mapping is tried as a Windows key
  // itself.
  std::string key = ianaToWindowsZone(z).value_or(z);
  // A backslash would reach a subkey, so a zone's name followed by one of its subkeys would pass
  // the existence check without being a zone. An unmapped IANA name with a slash is turned down
  // here too.
  bool plain = !key.empty() && key.find_first_of("\\/\"") == std::string::npos;
  if (plain && w_.regKeyExists &&
      w_.regKeyExists("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\" + key)) {
    return run(ctx, "tzutil", {"/s", key});
  }
  return base::Errorf("unknown time zone %q; use an IANA name such as Europe/Paris", z);
}

// Opens the service anew for each call, so the handles belong to this caller and close on return.
// The start type is changed only when it was read and isn't automatic (2); an already running
// service counts as success.
base::Error windowsProbe::startW32Time() {
  if (!w_.w32timeOpen) return base::Error::New("service control manager unavailable");
  auto svc = w_.w32timeOpen();
  if (!svc) return svc.error();
  if (auto t = (*svc)->startType(); t && *t != 2) {
    if (auto err = (*svc)->setAutoStart()) return err;
  }
  auto [code, err] = (*svc)->start();
  if (code == 0 || code == kErrServiceAlreadyRunning) return {};
  return err ? err : base::Errorf("start W32Time: Windows error %d", code);
}

// Switching off only tells the service to stop using any source; the service itself is not
// stopped. Switching on starts it first, since /update notifies a running service. The final
// resync is a nudge whose failure doesn't undo the setting, so its result is dropped.
base::Error windowsProbe::setTimeEnabled(const base::Context& ctx, bool on) {
  if (!on) return run(ctx, "w32tm", {"/config", "/syncfromflags:NO", "/update"});
  if (auto err = startW32Time()) return err;
  if (auto err = run(ctx, "w32tm", {"/config", "/syncfromflags:manual", "/update"})) return err;
  (void)run(ctx, "w32tm", {"/resync", "/nowait"});
  return {};
}

base::Error windowsProbe::setNTPServers(const base::Context& ctx, const std::vector<std::string>& servers) {
  auto list = normalizeNTPServers(servers);
  // Checked before the service is touched, so a bad name changes nothing.
  if (!list) return list.error();
  if (list->empty()) list->push_back(defaultNTP_);
  // Servers a.org and b.org end up as the single argument "/manualpeerlist:a.org,0x9 b.org,0x9".
  for (auto& s : *list) s += ",0x9";
  if (auto err = startW32Time()) return err;
  if (auto err = run(ctx, "w32tm", {"/config", "/manualpeerlist:" + base::Join(*list, " "), "/syncfromflags:manual",
                                    "/update"})) {
    return err;
  }
  (void)run(ctx, "w32tm", {"/resync", "/nowait"});
  return {};
}

base::Error windowsProbe::setWiFiRadio(const base::Context&, const std::string& adapter, bool on) {
  if (!on) {
    // Asked before any WLAN call, so a refusal leaves the radio as it was. Switching on needs no
    // such check.
    if (auto err = ensureNotLastUplink(adapter, list_)) return err;
  }
  auto session = openWlan(w_);
  if (!session) return session.error();
  const wlanSession& s = **session;
  auto list = adapters();
  for (const auto& i : s.interfaces()) {
    std::string g = guidText(i.guid);
    // The WLAN list knows GUIDs and the caller gives a friendly name; the adapter list holds both
    // and joins them.
    bool match = std::any_of(list.begin(), list.end(),
                             [&](const windowsAdapter& a) { return base::EqualFold(a.guid, g) && a.name == adapter; });
    if (!match) continue;
    std::array<uint8_t, kWlanRadioStateSize> rec{};
    (void)s.query(i.guid, 4, rec);
    // The record opens with its PHY count. A failed query reads as 0 and is raised to 1, so PHY 0
    // is still switched; 64 is the most the record holds (4 + 64 * 12 = 772 bytes).
    uint32_t phys = std::max<uint32_t>(1, std::min<uint32_t>(uint32_t(rec[0]) | uint32_t(rec[1]) << 8 |
                                                                 uint32_t(rec[2]) << 16 | uint32_t(rec[3]) << 24,
                                                             64));
    for (uint32_t p = 0; p < phys; ++p) {
      // PHY index, software state (1 on, 2 off) and hardware state, each four little-endian bytes,
      // the last left at zero. Switching PHY 1 off sends 01 00 00 00 02 00 00 00 and four zero
      // bytes.
      std::array<uint8_t, 12> st{};
      uint32_t sw = on ? 1 : 2;
      for (int k = 0; k < 4; ++k) {
        st[k] = uint8_t(p >> (8 * k));
        st[4 + k] = uint8_t(sw >> (8 * k));
      }
      base::Error err = w_.wlanSet ? w_.wlanSet(s.handle, i.guid, 4, st) : base::Error::New("not supported");
      if (err) return base::Errorf("set Wi-Fi radio: %w", err);
    }
    return {};
  }
  return base::Errorf("%s is not a Wi-Fi adapter", adapter);
}

// Trims the names, drops empty ones and exact repeats, and keeps the order. One bad name fails the
// whole list. The limit of five is applied after repeats are gone, so six entries with one
// repeated still pass.
base::Result<std::vector<std::string>> normalizeNTPServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& raw : servers) {
    std::string s(base::TrimSpace(raw));
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    if (s.size() > 64) return base::Unexpected(base::Errorf("NTP server %q is longer than 64 characters", s));
    // No name or address begins with "-", and these reach daemons' command lines.
    if (s[0] == '-') return base::Unexpected(base::Errorf("NTP server %q is not a host name or IP address", s));
    // Spaces and commas must stay out: setNTPServers joins names with spaces and puts flags after
    // a comma, so either would alter the peer list. The colon admits IPv6 addresses.
    for (char c : s) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '_';
      if (!ok) return base::Unexpected(base::Errorf("NTP server %q is not a host name or IP address", s));
    }
    out.push_back(std::move(s));
  }
  if (out.size() > 5) return base::Unexpected(base::Errorf("at most %d NTP servers are supported", 5));
  return out;
}

base::CommandRunner desktopCommandRunner(std::string systemRoot) {
  // The runner owns its copy of the root, so it may outlive the caller's string. The full path
  // means the program isn't looked up on the search path.
  return [root = std::move(systemRoot)](const base::Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args, const base::CommandOptions& options) {
    return runDescribed(ctx, root + "/System32/" + program + ".exe", program, args, options);
  };
}

std::shared_ptr<desktopProbe> newDesktopProbe() {
  windowsLayer w = systemWindowsLayer();
  // Read before w is moved into the probe below.
  std::string root = w.getenv ? w.getenv("SystemRoot") : std::string();
  if (root.empty()) root = "C:\\Windows";
  return std::make_shared<windowsProbe>(std::move(w), desktopCommandRunner(root), listOSInterfaces);
}

}  // namespace rodiravo::nusp::platforms
