/*
 * Builds the message that describes a host and wires the hooks through which its settings change.
 * newHostBackend settles the kind, and the constructor derives default paths from it, binds the
 * hooks and fills two collector lists. Collect gathers the full message and then cuts it to the
 * requested paths. collectAll prefers the desktop probe: with a snapshot, collectDesktop makes the
 * message, otherwise files and commands are read here and the entries of collectors_ add to the
 * same message in order. The latest snapshot is shared state, stored in desktopLast_ under
 * desktopMu_.
 */
#include "internal/nusp/platforms/host/host_backend.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"
#include "internal/netctl/netctl.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/host/host_dns.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/host/host_firewall.hpp"
#include "internal/nusp/platforms/host/host_ntp.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/os_features.hpp"
#include "internal/nusp/platforms/common/server_lists.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// The braced lists in defaultPaths fill these by position. All members have the same type, so
// adding or moving one shifts the paths after it without a compile error; change every list
// together with this one.
struct kindPaths {
  const char *hostname, *uptime, *meminfo, *ipv6, *tcp, *osRelease, *serial, *machineID, *model, *vendor, *version,
      *buildProp, *timezone, *netClass;
};

// Default source paths by kind ("" leaves the path empty).
kindPaths defaultPaths(const Kind& k) {
  const char* hn = "/proc/sys/kernel/hostname";
  const char* up = "/proc/uptime";
  const char* mi = "/proc/meminfo";
  const char* v6 = "/proc/sys/net/ipv6/conf/all/disable_ipv6";
  const char* tcp = "/proc/sys/net/ipv4/tcp_congestion_control";
  const char* nc = "/sys/class/net";
  // These systems have neither /proc nor /sys, so no source path has a default.
  if (k == kKindMacOS || k == kKindWindows) return {"", "", "", "", "", "", "", "", "", "", "", "", "", ""};
  if (k == kKindAndroid) return {hn, up, mi, v6, tcp, "", "", "", "/proc/device-tree/model", "", "", "/system/build.prop", "", nc};
  if (k == kKindOLT) return {hn, up, mi, v6, tcp, "/etc/os-release", "", "/etc/machine-id", "", "", "", "", "/etc/timezone", nc};
  if (k == kKindONU) {
    return {hn, up, mi, v6, tcp, "/etc/os-release", "/proc/device-tree/serial-number", "/etc/machine-id",
            "/proc/device-tree/model", "/sys/firmware/devicetree/base/vendor",
            "/sys/firmware/devicetree/base/hardware-revision", "", "/etc/timezone", nc};
  }
  // Any kind not matched above ends here, with identity from the DMI tables.
  return {hn, up, mi, v6, tcp, "/etc/os-release", "/sys/devices/virtual/dmi/id/product_serial", "/etc/machine-id",
          "/sys/devices/virtual/dmi/id/product_name", "/sys/devices/virtual/dmi/id/sys_vendor",
          "/sys/devices/virtual/dmi/id/product_version", "", "/etc/timezone", nc};
}

std::string productClass(const Kind& k) {
  if (k == kKindOLT) return "OLT";
  if (k == kKindONU) return "ONU";
  if (k == kKindMacOS) return "Mac";
  if (k == kKindAndroid) return "Android";
  if (k == kKindWindows) return "Windows";
  return "Linux";
}

}  // namespace

// A function-local static is built on first use and lives to the end of the program, so the
// reference stays valid and initialization order across source files does not matter. OLT is not
// in this list; posixKinds has it.
const std::vector<std::string>& linuxLikeKinds() {
  static const std::vector<std::string> kinds = {kKindLinux, kKindAndroid, kKindONU};
  return kinds;
}

const std::vector<std::string>& posixKinds() {
  static const std::vector<std::string> kinds = {kKindLinux, kKindAndroid, kKindONU, kKindOLT, kKindMacOS};
  return kinds;
}

// The hooks and collectors capture this, so the object must stay at one address; newHostBackend
// constructs it in place. state_ takes its default path from kind_, which therefore has to be
// declared before it in the class. A clock from opts.Now is kept as a pointer and must outlive the
// backend.
hostBackend::hostBackend(Kind kind, const Options& opts)
    : kind_(std::move(kind)),
      state_(optionPath(opts.StatePath, defaultStatePath(kind_))),
      clock_(opts.Now ? opts.Now : &base::SystemClock()) {
  auto ctl = netctl::NewController();
  linkSetUp = [ctl](const std::string& n) { return ctl->LinkSetUp(n); };
  linkSetDown = [ctl](const std::string& n) { return ctl->LinkSetDown(n); };
  linkSetMTU = [ctl](const std::string& n, int mtu) { return ctl->LinkSetMTU(n, mtu); };
  listInterfaces = listOSInterfaces;
  cellular = newBackendCellularMonitor(clock_);
  // Captures this rather than the runner: commandRunner is assigned further down, and the hook
  // reads the member when it is called.
  setHostFirewallParam = [this](const base::Context& ctx, std::string_view path, const Value& v) {
    return setHostFirewallRule(ctx, commandRunner, path, v);
  };
  deleteHostFirewallRule = [this](const base::Context& ctx, std::string_view path) {
    return deleteHostFirewallRuleAt(ctx, commandRunner, path);
  };
  addHostFirewallRule = [this](const base::Context& ctx, std::string_view path, const MessagePtr& m) {
    return addHostFirewallRuleTo(ctx, commandRunner, path, m);
  };
  setDNSServers = [this](const base::Context& ctx, const Value& v) { return setHostDNSServers(*this, ctx, v); };
  // The list function receives the client's record. Replacing the whole list ignores it; the
  // indexed setter below edits entry n of the servers it holds.
  setNTPServers = [this](const base::Context& ctx, const Value& v) {
    return setNTPServerList(ctx, [&](const ntpClientRecord&) { return valueStringList(v); });
  };
  setNTPServerIndex = [this](const base::Context& ctx, int n, const std::string& text) {
    return setNTPServerList(ctx, [&](const ntpClientRecord& c) { return replaceNTPServerAt(c.servers, n, text); });
  };
  setONUParam = [this](std::string_view path, const std::function<base::Error(bool)>& store, const Value& v) {
    return setONUParamDirect(path, store, v);
  };
  // The qualified name calls the free function; unqualified, the member of the same name would be
  // found first.
  setOSUsersParam = [](std::string_view path, const Value& v) { return platforms::setOSUsersParam(path, v); };
  wireHostNeighbors(*this, *clock_);
  kindPaths d = defaultPaths(kind_);
  hostnamePath = optionPath(opts.HostnamePath, d.hostname);
  uptimePath = optionPath(opts.UptimePath, d.uptime);
  memInfoPath = optionPath(opts.MemInfoPath, d.meminfo);
  ipv6DisablePath = optionPath(opts.IPv6DisablePath, d.ipv6);
  tcpImplementationPath = optionPath(opts.TCPImplementationPath, d.tcp);
  osReleasePath = optionPath(opts.OSReleasePath, d.osRelease);
  serialNumberPath = optionPath(opts.SerialNumberPath, d.serial);
  machineIDPath = optionPath(opts.MachineIDPath, d.machineID);
  deviceModelPath = optionPath(opts.DeviceModelPath, d.model);
  deviceVendorPath = optionPath(opts.DeviceVendorPath, d.vendor);
  deviceVersionPath = optionPath(opts.DeviceVersionPath, d.version);
  buildPropPath = optionPath(opts.BuildPropPath, d.buildProp);
  timezonePath = optionPath(opts.TimezonePath, d.timezone);
  oltReleasePath = optionPath(opts.OLTReleasePath, "/etc/olt-release");
  sysinfoPath = optionPath(opts.SysinfoPath, "/tmp/sysinfo.txt");
  onuReleasePath = optionPath(opts.ONUReleasePath, "/etc/onu-release");
  netClassDir = optionPath(opts.NetClassDir, d.netClass);
  oltAPIURL = opts.OLTAPIURL;
  oltAPIUser = opts.OLTAPIUser;
  oltAPIPassword = opts.OLTAPIPassword;
  commandRunner = opts.CommandRunner;
  // Only with the built-in runner are systemd, the NTP environment and the desktop probe set up
  // here. A caller that brings its own runner skips all of it and keeps the class defaults for
  // these members.
  if (!commandRunner) {
    commandRunner = defaultCommandRunner;
    useSystemd = true;
    hasNTPEnv = true;
    ntp = std::make_shared<ntpEnv>(clock_);
    desktop = hostDesktopProbe(kind_);
  }
  // The bus route is not built: every change goes through the commands.
  busRoute = [](const base::Context&, const std::string&, const std::string&) {
    return base::Error::New("systemd D-Bus API unavailable");
  };

  desktopCollectors_ = {
      {"desktop.interfaces", {},
       [this](const base::Context&, Message& m, const desktopSnapshot& snap) {
         auto ifaces = listInterfaces();
         if (!ifaces) return ifaces.error();
         appendDesktopInterfaceFields(m, *ifaces, snap);
         return base::Error();
       }},
      {"dns.control", {kKindLinux, kKindONU, kKindMacOS, kKindWindows},
       [this](const base::Context& ctx, Message& m, const desktopSnapshot&) { return collectDNSControl(ctx, m); }},
      {"firewall", posixKinds(),
       [this](const base::Context& ctx, Message& m, const desktopSnapshot&) {
         collectHostFirewallStatic(ctx, commandRunner, &m);
         return base::Error();
       }},
      {"osneighbors", {},
       [this](const base::Context& ctx, Message& m, const desktopSnapshot& snap) {
         // The hook may be unset; without one the collector adds nothing and still succeeds.
         if (collectOSNeighbors) collectOSNeighbors(ctx, m, snap);
         return base::Error();
       }},
      {"osusers", {},
       [this](const base::Context& ctx, Message& m, const desktopSnapshot&) {
         collectOSUsers(ctx, m);
         return base::Error();
       }},
  };
  collectors_ = hostCollectors(*this);
}

std::string hostBackend::productClass() const { return platforms::productClass(kind_); }

// Applies the same runsFor test as collectAll to the same list, so the names match what that route
// runs; desktopCollectors_ is not covered.
std::vector<std::string> hostBackend::activeCollectorSources() const {
  std::vector<std::string> out;
  for (const auto& c : collectors_) {
    if (runsFor(c)) out.push_back(c.source);
  }
  return out;
}

base::Error hostBackend::collectDNSControl(const base::Context& ctx, Message& m) {
  // The persisted servers are put back before the status is fetched, so the fields are not taken
  // ahead of that change.
  reapplyPersistedDNS(*this, ctx);
  const auto st = cachedDNSControl(ctx);
  appendDNSControlFields(m, st.Supported, st.Method, st.Manual, st.Servers, st.Effective, st.Reason);
  return {};
}

base::Error hostBackend::Warmup(const base::Context& ctx) {
  linkdiscovery::StartDefault();
  if (cellular) return cellular->warmup(ctx);
  return {};
}

// The paths only trim the result: every request pays for a full collection, and an empty list
// returns it whole.
base::Result<Message> hostBackend::Collect(const base::Context& ctx, PathList paths) {
  Message all = collectAll(ctx);
  if (paths.empty()) return all;
  return subsetPlatformMessageByPaths(&all, std::vector<std::string>(paths.begin(), paths.end()));
}

Message hostBackend::collectAll(const base::Context& ctx) {
  if (desktop) {
    if (auto snap = desktop->collect(ctx)) {
      {
        // The lock covers just the pointer assignment; the collection that follows uses the local
        // snap and runs without it.
        std::lock_guard lock(desktopMu_);
        desktopLast_ = snap;
      }
      return collectDesktop(ctx, *snap);
    }
  }
  // Repeated here so that a Collect without an earlier Warmup also has discovery running.
  if (isLinuxLike(kind_)) linkdiscovery::StartDefault();
  auto [st, stErr] = state_.readState();
  if (stErr) logCollectorError("host.state", stErr);
  // One timestamp serves CurrentLocalTime and the collectors run below, so values in one message
  // share the same time base.
  auto t = now();
  std::string manufacturer = readManufacturer(ctx);
  std::string model = readModelName(ctx);
  std::string software = readSoftwareVersion(ctx);
  std::string hardware = readHardwareVersion(ctx);
  std::string serial = readSerialNumber(ctx);
  std::string hostname = readHostname(ctx);
  auto [memTotal, memFree] = readMemory(ctx);
  ntpClientRecord client = ntpClient();
  auto [timeOn, timeKnown] = readTimeEnabled(ctx);
  std::string zone = readLocalTimeZone(ctx);
  auto [v6On, v6Known] = readIPv6Enabled(ctx);

  std::string modelNumber = firstNonEmpty({model, hardware});
  std::string pclass = productClass();
  std::string description;
  // Joins the parts that are not blank: Linux and 12.4 give Linux / 12.4, and with no software
  // version just Linux.
  for (const auto& part : {pclass, software}) {
    auto p = base::TrimSpace(part);
    if (p.empty()) continue;
    if (!description.empty()) description += " / ";
    description += p;
  }
  std::string friendly = firstNonEmpty({st.FriendlyName, hostname});
  // Three states: the system's own answer if known, else whether the NTP client runs, else unset,
  // which leaves out Time.Enable and Time.Status.
  std::optional<bool> timeEnabled;
  if (timeKnown) {
    timeEnabled = timeOn;
  } else if (!client.name.empty()) {
    timeEnabled = client.running;
  }

  Message m;
  // An empty value means nothing was found, so the field is left out instead of being sent empty.
  auto str = [&](const char* path, const std::string& v) {
    if (!v.empty()) appendField(m, path, String(v));
  };
  appendField(m, "Device.RootDataModelVersion", String("2.20"));
  str("Device.DeviceInfo.Manufacturer", manufacturer);
  if (auto oui = readManufacturerOUI(); oui.size() == 6) appendField(m, "Device.DeviceInfo.ManufacturerOUI", String(oui));
  str("Device.DeviceInfo.ModelName", model);
  str("Device.DeviceInfo.ModelNumber", modelNumber);
  str("Device.DeviceInfo.Description", description);
  appendField(m, "Device.DeviceInfo.ProductClass", String(pclass));
  str("Device.DeviceInfo.SerialNumber", serial);
  str("Device.DeviceInfo.HardwareVersion", hardware);
  str("Device.DeviceInfo.SoftwareVersion", software);
  str("Device.DeviceInfo.ProvisioningCode", st.ProvisioningCode);
  // The check also keeps a negative value from wrapping in the cast to unsigned.
  if (auto up = readUptimeSeconds(ctx); up > 0) appendField(m, "Device.DeviceInfo.UpTime", Uint(static_cast<uint64_t>(up)));
  str("Device.DeviceInfo.HostName", hostname);
  str("Device.DeviceInfo.FriendlyName", friendly);
  if (memTotal != 0) appendField(m, "Device.DeviceInfo.MemoryStatus.Total", Uint(memTotal));
  if (memFree != 0) appendField(m, "Device.DeviceInfo.MemoryStatus.Free", Uint(memFree));
  if (auto tcp = readTCPImplementation(); !tcp.empty()) {
    appendField(m, "Device.DeviceInfo.NetworkProperties.TCPImplementation", List({String(tcp)}));
  }
  if (timeEnabled) {
    appendField(m, "Device.Time.Enable", Bool(*timeEnabled));
    std::string status = "Disabled";
    if (*timeEnabled) {
      // An unknown sync state is reported as Unsynchronized, since Synchronized needs both flags.
      auto [synced, known] = readKernelClockSync();
      status = synced && known ? "Synchronized" : "Unsynchronized";
    }
    appendField(m, "Device.Time.Status", String(status));
  }
  appendField(m, "Device.Time.CurrentLocalTime", Time(Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()))));
  str("Device.Time.LocalTimeZone", zone);
  if (!client.name.empty()) {
    reapplyPersistedNTP(ctx, client);
    appendNTPClientFields(m, timeEnabled.value_or(client.running), client.servers);
  }
  appendField(m, "Device.IP.IPv4Capable", Bool(true));
  appendField(m, "Device.IP.IPv4Enable", Bool(true));
  appendField(m, "Device.IP.IPv4Status", String("Enabled"));
  appendField(m, "Device.IP.IPv6Capable", Bool(true));
  if (v6Known) {
    appendField(m, "Device.IP.IPv6Enable", Bool(v6On));
    appendField(m, "Device.IP.IPv6Status", String(v6On ? "Enabled" : "Disabled"));
  }
  if (auto n = readInterfaceCount(); n > 0) appendField(m, "Device.IP.InterfaceNumberOfEntries", Uint(n));

  // Collectors run in list order on the same message, so a later one sees what earlier ones wrote.
  // An error goes to runCollector and the loop continues with the next.
  for (const auto& c : collectors_) {
    if (!runsFor(c)) continue;
    runCollector(c.source, [&] { return c.run(ctx, m, t); });
  }
  return m;
}

std::shared_ptr<hostBackend> newHostBackend(const Kind& kind, const Options& opts) {
  static const std::vector<std::string> kKnown = {kKindOLT, kKindONU, kKindMacOS, kKindAndroid, kKindWindows};
  // An unrecognized kind becomes Linux here, before the constructor picks paths and collectors by
  // exact kind; kKindLinux itself takes the same route, so it is not in the list.
  Kind k = std::find(kKnown.begin(), kKnown.end(), kind) != kKnown.end() ? kind : Kind(kKindLinux);
  return std::make_shared<hostBackend>(k, opts);
}

}  // namespace rodiravo::nusp::platforms
