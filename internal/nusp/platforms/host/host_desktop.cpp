// The desktop collection and the Set paths a desktop probe owns.
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/server_lists.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// The order of the values is their priority. Each one is trimmed before the test, so a value of
// blanks counts as empty, and the winner is returned trimmed: {"  ", " box1 "} gives "box1". With
// no usable value the result is empty.
std::string firstNonEmptyOf(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// A disabled client is reported without asking the kernel. A sync state the kernel cannot tell
// counts as Unsynchronized.
std::string ntpClientStatus(bool enabled) {
  if (!enabled) return "Disabled";
  auto [synced, known] = readKernelClockSync();
  return synced && known ? "Synchronized" : "Unsynchronized";
}

}  // namespace

// The five numbered fields are written on each call, while the client's own list carries every
// server. Two servers leave NTPServer3 to NTPServer5 empty; seven put the first five in numbered
// fields and all seven in the list.
void appendNTPClientFields(Message& msg, bool enabled, const std::vector<std::string>& servers) {
  std::vector<Value> list;
  for (int n = 1; n <= 5; ++n) {
    appendField(msg, base::Sprintf("Device.Time.NTPServer%d", n),
                String(size_t(n) <= servers.size() ? servers[size_t(n) - 1] : std::string()));
  }
  for (const auto& s : servers) list.push_back(String(s));
  appendField(msg, "Device.Time.ClientNumberOfEntries", Uint(1));
  appendField(msg, "Device.Time.Client.1.Enable", Bool(enabled));
  appendField(msg, "Device.Time.Client.1.Status", String(ntpClientStatus(enabled)));
  appendField(msg, "Device.Time.Client.1.Alias", String("system-ntp"));
  appendField(msg, "Device.Time.Client.1.Mode", String("Unicast"));
  appendField(msg, "Device.Time.Client.1.Port", Uint(123));
  appendField(msg, "Device.Time.Client.1.Version", Uint(4));
  appendField(msg, "Device.Time.Client.1.Servers", List(std::move(list)));
}

// Fields come from the stored state, the snapshot and then the desktop collectors, all appended to
// one message. Where both have a friendly name, the stored one wins over the snapshot's.
Message hostBackend::collectDesktop(const base::Context& ctx, const desktopSnapshot& snap) {
  auto [st, stErr] = state_.readState();
  // An unreadable state is only logged; the fields from the snapshot are still collected.
  if (stErr) logCollectorError("host.state", stErr);
  auto t = now();
  std::string pclass = productClass();
  Message m;
  // An empty or blank value leaves its field out of the message altogether, so str suits values
  // the probe may not know.
  auto str = [&](const char* path, std::string_view v) {
    auto s = base::TrimSpace(v);
    if (!s.empty()) appendField(m, path, String(s));
  };
  appendField(m, "Device.RootDataModelVersion", String("2.20"));
  str("Device.DeviceInfo.Manufacturer", snap.Manufacturer);
  // An OUI is three bytes, six hex digits; a reading of any other length is dropped.
  if (auto oui = readManufacturerOUI(); oui.size() == 6) appendField(m, "Device.DeviceInfo.ManufacturerOUI", String(oui));
  str("Device.DeviceInfo.ModelName", snap.ModelName);
  str("Device.DeviceInfo.ModelNumber", firstNonEmptyOf({snap.ModelNumber, snap.ModelName, snap.HardwareVersion}));
  std::string joined;
  // Builds the fallback description from the parts that exist: "Desktop" and "14.5" give "Desktop
  // / 14.5", and one part alone gets no separator.
  for (std::string_view part : {std::string_view(pclass), std::string_view(snap.SoftwareVersion)}) {
    auto p = base::TrimSpace(part);
    if (p.empty()) continue;
    if (!joined.empty()) joined += " / ";
    joined += p;
  }
  str("Device.DeviceInfo.Description", firstNonEmptyOf({snap.Description, joined}));
  appendField(m, "Device.DeviceInfo.ProductClass", String(pclass));
  str("Device.DeviceInfo.SerialNumber", snap.SerialNumber);
  str("Device.DeviceInfo.HardwareVersion", snap.HardwareVersion);
  str("Device.DeviceInfo.SoftwareVersion", snap.SoftwareVersion);
  str("Device.DeviceInfo.ProvisioningCode", st.ProvisioningCode);
  // Zero is left out instead of being reported as an uptime, and a value below zero would wrap to
  // a huge number in the unsigned cast.
  if (snap.UptimeSeconds > 0) appendField(m, "Device.DeviceInfo.UpTime", Uint(uint64_t(snap.UptimeSeconds)));
  str("Device.DeviceInfo.HostName", snap.Hostname);
  str("Device.DeviceInfo.FriendlyName", firstNonEmptyOf({st.FriendlyName, snap.ComputerName, snap.Hostname}));
  if (snap.MemTotalKiB != 0) appendField(m, "Device.DeviceInfo.MemoryStatus.Total", Uint(snap.MemTotalKiB));
  if (snap.MemFreeKiB != 0) appendField(m, "Device.DeviceInfo.MemoryStatus.Free", Uint(snap.MemFreeKiB));
  appendField(m, "Device.DeviceInfo.NetworkProperties.TCPImplementation", List({String(readTCPImplementation())}));
  // One known detail is enough for the processor entry; str leaves out the other.
  if (!snap.Architecture.empty() || !snap.ProcessorModel.empty()) {
    appendField(m, "Device.DeviceInfo.ProcessorNumberOfEntries", Uint(1));
    str("Device.DeviceInfo.Processor.1.Architecture", tr181Architecture(snap.Architecture));
    str("Device.DeviceInfo.Processor.1.Alias", desktopProcessorAlias(snap.ProcessorModel));
  }
  // Known separates a time service that is off from one whose state could not be read; the latter
  // gives no Enable or Status here.
  if (snap.Time.Known) {
    appendField(m, "Device.Time.Enable", Bool(snap.Time.Enabled));
    appendField(m, "Device.Time.Status", String(ntpClientStatus(snap.Time.Enabled)));
  }
  appendField(m, "Device.Time.CurrentLocalTime",
              Time(Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()))));
  // A clock of its own (tests) reads in UTC; the system clock in host-local time.
  str("Device.Time.LocalTimeZone", firstNonEmptyOf({snap.TimeZone, clock_ == &base::SystemClock() ? "Local" : "UTC"}));
  // A server list alone is enough for the client entry, even when the on/off state is not known.
  if (snap.Time.Known || !snap.NTPServers.empty()) appendNTPClientFields(m, snap.Time.Enabled, snap.NTPServers);
  appendField(m, "Device.IP.IPv4Capable", Bool(true));
  appendField(m, "Device.IP.IPv4Enable", Bool(true));
  appendField(m, "Device.IP.IPv4Status", String("Enabled"));
  appendField(m, "Device.IP.IPv6Capable", Bool(true));
  appendField(m, "Device.IP.IPv6Enable", Bool(true));
  appendField(m, "Device.IP.IPv6Status", String("Enabled"));

  // These collectors append to the message already begun, in the order of desktopCollectors_, and
  // get the same snapshot the fields above came from.
  for (const auto& c : desktopCollectors_) {
    if (!runsFor(c)) continue;
    runCollector(c.source, [&] { return c.run(ctx, m, snap); });
  }
  return m;
}

// The lock covers only the look at the last snapshot. It is released before collect runs, so
// others needing desktopMu_ don't wait for a whole collection. Without a probe and an earlier
// snapshot the result is null.
desktopSnapshotPtr hostBackend::lastDesktopSnapshot(const base::Context& ctx) {
  {
    std::lock_guard lock(desktopMu_);
    if (desktopLast_) return desktopLast_;
  }
  return desktop ? desktop->collect(ctx) : nullptr;
}

// The first half of the result says whether the path is handled here, the second how the change
// went. A handled path that fails is still {true, error}, which differs from the {false, no error}
// of an unmatched path.
std::pair<bool, base::Error> hostBackend::setDesktop(const base::Context& ctx, const std::string& path,
                                                     const Value& value) {
  if (path == "Device.Time.Enable" || path == "Device.Time.Client.1.Enable") {
    return {true, desktop->setTimeEnabled(ctx, value.AsBool())};
  }
  if (path == "Device.Time.LocalTimeZone") return {true, desktop->setTimeZone(ctx, value.AsString())};
  if (path == "Device.DeviceInfo.HostName") return {true, desktop->setHostname(ctx, value.AsString())};
  if (path == "Device.Time.Client.1.Servers") return {true, desktop->setNTPServers(ctx, valueStringList(value))};
  if (path == "Device.NUSP_OSUsers.Enable") return {true, setOSUsersParam(path, value)};
  if (path == "Device.NUSP_Neighbors.Enable") return {true, setNeighborsParam(path, value)};
  // The probe takes only whole lists, so one numbered server is changed by editing the last
  // snapshot's list and setting all of it. Without a snapshot the edit starts from an empty list.
  if (auto [n, ok] = ntpServerIndex(path); ok) {
    auto snap = lastDesktopSnapshot(ctx);
    std::vector<std::string> servers = snap ? snap->NTPServers : std::vector<std::string>{};
    return {true, desktop->setNTPServers(ctx, replaceNTPServerAt(servers, n, ValueToString(value)))};
  }
  // Radio, SSID and EndPoint share one numbering: index 2 under any of them means WiFi[1], and its
  // Enable switches the radio of that interface. Other parameters fall through as unmatched.
  for (std::string_view prefix : {"Device.WiFi.Radio.", "Device.WiFi.SSID.", "Device.WiFi.EndPoint."}) {
    auto ip = parseIndexedPath(path, prefix);
    if (!ip || ip->param != "Enable") continue;
    auto snap = lastDesktopSnapshot(ctx);
    // With two interfaces, index 3 is a handled path with no row behind it, so it fails here and
    // isn't passed on as unmatched.
    if (!snap || ip->index > snap->WiFi.size()) return {true, ErrPathNotFound};
    return {true, desktop->setWiFiRadio(ctx, snap->WiFi[ip->index - 1].Interface, value.AsBool())};
  }
  return {false, {}};
}

}  // namespace rodiravo::nusp::platforms
