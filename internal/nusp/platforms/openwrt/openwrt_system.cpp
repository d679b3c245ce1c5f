// The router's system facts (bus replies, release files, procfs, sysfs and
// UCI), the base fields written from them, the state file and the
// handlers of the fixed Set paths.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/host_commands.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp::platforms {

namespace {

namespace fs = std::filesystem;
using base::TrimSpace;

// Collects a router's system facts into one snapshot, writes the base fields from it and carries
// Set values back to UCI, procfs and the state file. Bus replies pass through the decoders, which
// refuse malformed data with an error; the snapshot reader logs that error and goes on with
// release files, procfs or sysfs, so a router without a bus still gets a snapshot. Field writing
// uses the finished snapshot, apart from the manufacturer OUI, which it reads from sysfs itself.
// The installer at the end binds all this to the backend's callbacks and needs the list of fixed
// paths to be filled before it runs.
std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Members of the wrong type are refused; absent ones stay zero.
template <typename T>
base::Error systemMember(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    // nlohmann converts between number kinds, so an integral 93 is accepted for a floating member;
    // a string in a number's place throws and becomes the error below.
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return base::Errorf("%s: wrong type", key);
  }
  return {};
}

base::Result<nlohmann::json> parseObject(std::string_view data) {
  auto j = base::ParseJSON(data);
  if (!j) return j.error();
  // With the top level known to be an object, the decoders can look members up directly. A reply
  // such as [] parses but is refused here.
  if (!j->is_object()) return base::Error::New("ubus reply is not a JSON object");
  return std::move(*j);
}

base::Result<std::string> plainCall(const openWrtUbusPolicy& p, const std::string& object, const std::string& method) {
  // Calling an empty std::function would throw, so an unset caller becomes an ordinary error.
  // These reads use only the plain caller, not the parameter caller or the client of the policy.
  if (!p.caller) return base::Error::New("ubus unavailable");
  auto r = p.caller(object, method, p.timeout);
  if (!r) return r.error();
  return std::string(r->begin(), r->end());
}

Instant instantOf(base::Clock::WallTime t) {
  return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

}  // namespace

// ---- bus replies ----

base::Result<openWrtBoardInfo> decodeOpenWrtBoardInfo(std::string_view data) {
  auto j = parseObject(data);
  if (!j) return j.error();
  openWrtBoardInfo b;
  // The first element spells out std::pair so that the braced ones after it take the same type.
  // The pointers aim into b, and the first member of a wrong type ends the decoding, so a
  // half-filled board is not returned.
  for (auto [k, v] : {std::pair{"hostname", &b.hostname}, {"model", &b.model}, {"board_name", &b.board_name},
                      {"system", &b.system}, {"kernel", &b.kernel}}) {
    if (auto err = systemMember(*j, k, *v)) return base::Wrap(err, "ubus system board");
  }
  // A missing or null release leaves its strings empty, which lets the fallback chains in
  // appendBaseFields move on to the release file.
  if (auto it = j->find("release"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("ubus system board: release: wrong type");
    auto& r = b.release;
    for (auto [k, v] : {std::pair{"distribution", &r.distribution}, {"version", &r.version},
                        {"revision", &r.revision}, {"target", &r.target}, {"description", &r.description}}) {
      if (auto err = systemMember(*it, k, *v)) return base::Wrap(err, "ubus system board: release");
    }
  }
  return b;
}

base::Result<openWrtSystemInfo> decodeOpenWrtSystemInfo(std::string_view data) {
  auto j = parseObject(data);
  if (!j) return j.error();
  openWrtSystemInfo s;
  base::Error err = systemMember(*j, "localtime", s.localtime);
  // The first error wins: each later step runs only while err is clear, and it is wrapped once at
  // the end.
  if (!err) err = systemMember(*j, "uptime", s.uptime);
  if (auto it = j->find("memory"); !err && it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("ubus system info: memory: wrong type");
    err = systemMember(*it, "total", s.memTotal);
    if (!err) err = systemMember(*it, "free", s.memFree);
    if (!err) err = systemMember(*it, "available", s.memAvailable);
  }
  if (err) return base::Wrap(err, "ubus system info");
  return s;
}

base::Result<std::vector<openWrtInterfaceStatus>> decodeOpenWrtInterfaceDump(std::string_view data) {
  auto j = parseObject(data);
  if (!j) return j.error();
  std::vector<openWrtInterfaceStatus> out;
  auto it = j->find("interface");
  // No interface list is a success with an empty result, not an error. readInterfaceCount falls
  // back to sysfs in both cases.
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return base::Error::New("ubus network.interface dump: interface: wrong type");
  for (const auto& e : *it) {
    if (!e.is_object()) return base::Error::New("ubus network.interface dump: interface: wrong type");
    openWrtInterfaceStatus st;
    base::Error err = systemMember(e, "interface", st.name);
    if (!err) err = systemMember(e, "up", st.up);
    if (err) return base::Wrap(err, "ubus network.interface dump");
    out.push_back(std::move(st));
  }
  return out;
}

base::Result<openWrtBoardInfo> OpenWrtBackend::readBoardInfo() const {
  auto r = plainCall(*ubus, "system", "board");
  if (!r) return r.error();
  return decodeOpenWrtBoardInfo(*r);
}

base::Result<openWrtSystemInfo> OpenWrtBackend::readSystemInfo() const {
  auto r = plainCall(*ubus, "system", "info");
  if (!r) return r.error();
  return decodeOpenWrtSystemInfo(*r);
}

base::Result<std::vector<openWrtInterfaceStatus>> OpenWrtBackend::readNetworkInterfaceDump() const {
  auto r = plainCall(*ubus, "network.interface", "dump");
  if (!r) return r.error();
  return decodeOpenWrtInterfaceDump(*r);
}

// ---- file readers ----

std::map<std::string, std::string> OpenWrtBackend::readReleaseInfo() const {
  // The first file that parses to at least one assignment is used whole; the two are not merged.
  // An existing but empty OpenWrt release file therefore gives way to the general one.
  for (const auto& p : {openWrtReleasePath, osReleasePath}) {
    if (auto m = parseAssignmentFile(p); m && !m->empty()) return *m;
  }
  return {};
}

std::string openWrtRouter::readHostname() const { return std::string(TrimSpace(readTextFile(hostnamePath))); }

// Only the exact text 1 means disabled; empty text or any other content counts as enabled.
bool OpenWrtBackend::readIPv6Enabled() const { return TrimSpace(readTextFile(ipv6DisablePath)) != "1"; }

OpenWrtBackend::timeSettings OpenWrtBackend::readTimeSettings(const base::Context& ctx) const {
  const auto& r = uci->reader;
  // The defaults differ: without an explicit setting the client counts as on and the server as
  // off.
  const bool client = parseOpenWrtBool(r.readUCIValue(ctx, "system", "timeserver", "enabled"), true);
  const bool server = parseOpenWrtBool(r.readUCIValue(ctx, "system", "timeserver", "enable_server"), false);
  const bool listed = !r.readUCIList("system", "timeserver", "server").empty();
  // Time counts as enabled when either role is on, but the client count also looks at configured
  // servers. With enabled=0, enable_server=0 and one listed server the result is disabled, 1
  // client, 0 servers.
  return {client || server, client || listed ? 1 : 0, server ? 1 : 0};
}

bool OpenWrtBackend::readFirewallEnabled(const base::Context& ctx) const {
  const std::string v(TrimSpace(uci->reader.readUCIValue(ctx, "firewall", "defaults", "disabled")));
  // The option is a negative one, so an unset or unknown value means the firewall is on. The match
  // is case-sensitive: TRUE does not disable it.
  return !(v == "1" || v == "on" || v == "yes" || v == "true");
}

int64_t OpenWrtBackend::readInterfaceCount() const {
  if (auto dump = readNetworkInterfaceDump()) {
    auto n = std::count_if(dump->begin(), dump->end(),
                           [](const auto& i) { return !TrimSpace(i.name).empty(); });
    // A dump that holds no named interface is treated like a failed call, and the network class
    // directory is counted instead.
    if (n > 0) return n;
  }
  std::error_code ec;
  int64_t n = 0;
  // The error_code forms do not throw. A directory that cannot be opened gives 0, and a failure
  // midway ends the loop with the entries counted so far.
  for (fs::directory_iterator it(netClassDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!TrimSpace(it->path().filename().string()).empty()) ++n;
  }
  return n;
}

std::string OpenWrtBackend::readManufacturerOUI() const {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(netClassDir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A listing that broke off midway is still used; only a failure without a single name gives up.
  if (ec && names.empty()) return {};
  // Directory order is unspecified, so sorting makes the choice repeatable. Taking eth0 out and
  // putting it back in front tries it first and just once, even when the listing lacks it: br-lan,
  // eth0, wan becomes eth0, br-lan, wan.
  std::sort(names.begin(), names.end());
  names.erase(std::remove(names.begin(), names.end(), "eth0"), names.end());
  names.insert(names.begin(), "eth0");
  for (const auto& n : names) {
    if (auto oui = formatOUI(readTextFile(netClassDir + "/" + n + "/address")); !oui.empty()) return oui;
  }
  return {};
}

std::string guessOpenWrtManufacturer(const std::map<std::string, std::string>& release, const std::string& model,
                                     const openWrtBoardInfo& board) {
  // The first word of the model stands for the manufacturer: "Alpha Beta 2" gives "Alpha". A blank
  // model has no words and falls to the distribution names, then to a fixed one, so the result is
  // not empty.
  if (auto words = base::Fields(model); !words.empty()) return words[0];
  return firstNonEmpty({lookup(release, "DISTRIB_ID"), board.release.distribution, "OpenWrt"});
}

// ---- snapshot and base fields ----

openWrtSnapshot OpenWrtBackend::readSnapshot(const base::Context& ctx) const {
  openWrtSnapshot s;
  // The error is only logged; whatever state came with it is used, and the snapshot goes on.
  auto [st, stErr] = readState();
  logCollectorError("openwrt.state", stErr);
  s.state = st;
  auto board = readBoardInfo();
  if (board) {
    s.board = *board;
  } else {
    logCollectorError("openwrt.board", board.error());
  }
  s.release = readReleaseInfo();
  auto info = readSystemInfo();
  // When the call fails si keeps its defaults, and the tests for zero below then pick the procfs
  // sources and the clock.
  openWrtSystemInfo si;
  if (info) {
    si = *info;
  } else {
    logCollectorError("openwrt.system", info.error());
  }

  // The hostname file wins over the bus reply, and the process's own view of the host name is the
  // last resort.
  s.hostname = firstNonEmpty({readHostname(), s.board.hostname});
  if (s.hostname.empty()) {
    s.hostname = std::string(TrimSpace(base::Hostname()));
  }
  // The range is checked before the cast, because converting a NaN or a value beyond int64_t is
  // undefined; 9.2e18 lies just under the limit of about 9.223e18. An uptime of 93.7 becomes 93,
  // while 0.5 is below 1 and makes the uptime file the source.
  s.uptimeSeconds = std::isfinite(si.uptime) && si.uptime >= 1 && si.uptime < 9.2e18
                        ? static_cast<int64_t>(si.uptime)
                        : platforms::readUptimeSeconds(uptimePath);
  // Division by 1024 turns bytes into KiB: 134217728 becomes 131072. Available memory is preferred
  // over free memory, and anything under 1024 bytes rounds to 0 and counts as missing.
  s.memFree = si.memAvailable / 1024;
  if (s.memFree == 0) s.memFree = si.memFree / 1024;
  s.memTotal = si.memTotal / 1024;
  // Each half is filled on its own, so a total from the bus can stand beside a free value from the
  // memory info file.
  if (s.memTotal == 0 || s.memFree == 0) {
    auto [total, free] = readMemInfo(memInfoPath);
    if (s.memTotal == 0) s.memTotal = total;
    if (s.memFree == 0) s.memFree = free;
  }
  s.currentLocalTime = si.localtime > 0 ? base::Clock::WallTime(std::chrono::seconds(si.localtime)) : now->Now();
  s.serialNumber = std::string(TrimSpace(readTextFile(serialNumberPath)));
  // This fallback needs s.release, so the release file has to be read earlier in this method.
  if (s.serialNumber.empty()) s.serialNumber = lookup(s.release, "DISTRIB_SERIAL");
  const auto& r = uci->reader;
  s.localTimeZone = firstNonEmpty(
      {r.readUCIValue(ctx, "system", "system", "timezone"), r.readUCIValue(ctx, "system", "system", "zonename")});
  const auto t = readTimeSettings(ctx);
  s.timeEnabled = t.enabled;
  s.timeClientCount = t.clients;
  s.timeServerCount = t.servers;
  if (!t.enabled) {
    s.timeStatus = "Disabled";
  } else {
    auto [synced, known] = readKernelClockSync();
    // Both flags must hold: a kernel state that could not be determined is reported as
    // unsynchronized.
    s.timeStatus = synced && known ? "Synchronized" : "Unsynchronized";
  }
  s.ipv6Enabled = readIPv6Enabled();
  s.tcpImplementation = sanitizeTCPImplementation(readTextFile(tcpImplementationPath));
  s.ulaPrefix = r.readUCIValue(ctx, "network", "globals", "ula_prefix");
  s.interfaceCount = readInterfaceCount();
  s.firewallEnabled = readFirewallEnabled(ctx);
  std::error_code ec;
  // The file's modification time stands for the last change. If it cannot be read the member keeps
  // its default, which appendBaseFields takes as unset.
  if (auto t = fs::last_write_time(fs::path(uciConfigDir) / "firewall", ec); !ec) {
    // The file clock may count from another epoch than the system clock, hence the conversion
    // through to_sys before the duration is rebuilt.
    s.firewallLastChange = base::Clock::WallTime(std::chrono::duration_cast<base::Clock::WallTime::duration>(
        std::chrono::file_clock::to_sys(t).time_since_epoch()));
  }
  return s;
}

void OpenWrtBackend::appendBaseFields(Message& m, const openWrtSnapshot& s) const {
  const auto& b = s.board;
  // These chains build on each other: modelNumber falls back to the finished model, and later
  // fields fall back to modelNumber. With only a board name known, all three carry it.
  const std::string model = firstNonEmpty({b.model, lookup(s.release, "DISTRIB_DEVICE_MODEL"), b.board_name});
  const std::string modelNumber = firstNonEmpty({b.board_name, model});
  const std::string software = firstNonEmpty({b.release.description, lookup(s.release, "DISTRIB_DESCRIPTION"),
                                              lookup(s.release, "DISTRIB_RELEASE"), b.kernel});
  std::string description = model;
  // The separator appears only between two non-empty parts: model M and software S give "M / S",
  // and S alone stays "S".
  if (!software.empty()) description += (description.empty() ? "" : " / ") + software;
  auto str = [&m](const char* path, const std::string& v) { appendField(m, path, String(v)); };

  str("Device.RootDataModelVersion", "2.20");
  str("Device.DeviceInfo.Manufacturer", guessOpenWrtManufacturer(s.release, model, b));
  // The field is left out unless the OUI has exactly six characters, so an empty result from
  // readManufacturerOUI is not published.
  if (auto oui = readManufacturerOUI(); oui.size() == 6) str("Device.DeviceInfo.ManufacturerOUI", oui);
  str("Device.DeviceInfo.ModelName", model);
  str("Device.DeviceInfo.ModelNumber", modelNumber);
  str("Device.DeviceInfo.Description", description);
  str("Device.DeviceInfo.ProductClass",
      firstNonEmpty({b.release.target, lookup(s.release, "DISTRIB_TARGET"), modelNumber}));
  str("Device.DeviceInfo.SerialNumber", s.serialNumber);
  str("Device.DeviceInfo.HardwareVersion", firstNonEmpty({b.system, lookup(s.release, "DISTRIB_ARCH"), modelNumber}));
  str("Device.DeviceInfo.SoftwareVersion", software);
  str("Device.DeviceInfo.ProvisioningCode", s.state.ProvisioningCode);
  // A negative count would wrap when made unsigned, -1 becoming 18446744073709551615, so it is
  // raised to 0 first.
  appendField(m, "Device.DeviceInfo.UpTime", Uint(static_cast<uint64_t>(std::max<int64_t>(s.uptimeSeconds, 0))));
  str("Device.DeviceInfo.HostName", s.hostname);
  // An empty friendly name shows the host name, so clearing the stored one through clearStateField
  // brings the host name back.
  str("Device.DeviceInfo.FriendlyName", firstNonEmpty({s.state.FriendlyName, s.hostname}));
  appendField(m, "Device.DeviceInfo.MemoryStatus.Total", Uint(s.memTotal));
  appendField(m, "Device.DeviceInfo.MemoryStatus.Free", Uint(s.memFree));
  appendField(m, "Device.DeviceInfo.NetworkProperties.TCPImplementation", List({String(s.tcpImplementation)}));
  appendField(m, "Device.Time.Enable", Bool(s.timeEnabled));
  if (!s.timeStatus.empty()) str("Device.Time.Status", s.timeStatus);
  appendField(m, "Device.Time.CurrentLocalTime", Time(instantOf(s.currentLocalTime)));
  str("Device.Time.LocalTimeZone", s.localTimeZone);
  appendField(m, "Device.Time.ClientNumberOfEntries", Uint(static_cast<uint64_t>(s.timeClientCount)));
  appendField(m, "Device.Time.ServerNumberOfEntries", Uint(static_cast<uint64_t>(s.timeServerCount)));
  // The IPv4 fields and the IPv6 capability are constants, not probed; only the IPv6 enable and
  // status fields follow the snapshot.
  appendField(m, "Device.IP.IPv4Capable", Bool(true));
  appendField(m, "Device.IP.IPv4Enable", Bool(true));
  str("Device.IP.IPv4Status", "Enabled");
  appendField(m, "Device.IP.IPv6Capable", Bool(true));
  appendField(m, "Device.IP.IPv6Enable", Bool(s.ipv6Enabled));
  str("Device.IP.IPv6Status", s.ipv6Enabled ? "Enabled" : "Disabled");
  appendField(m, "Device.IP.InterfaceNumberOfEntries", Uint(static_cast<uint64_t>(std::max<int64_t>(s.interfaceCount, 0))));
  // An empty or unparsable prefix leaves the field out and does not affect the others.
  if (auto p = base::netip::ParsePrefix(TrimSpace(s.ulaPrefix)); p) {
    const auto masked = p->Masked();
    const int bits = masked.Bits() + (masked.Addr().Is4() ? 96 : 0);
    std::array<uint8_t, 16> mask{};
    // Sets the mask from the highest bit of each byte down: 48 fills six bytes with 0xff, and 50
    // also sets byte 6 to 0xc0.
    for (int i = 0; i < bits; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    appendField(m, "Device.IP.ULAPrefix", IP6Prefix(masked.Addr().As16(), mask));
  }
  appendField(m, "Device.Firewall.Enable", Bool(s.firewallEnabled));
  // The default time point marks an unknown change time, so no bogus 1970 date is sent.
  if (s.firewallLastChange != base::Clock::WallTime{}) {
    appendField(m, "Device.Firewall.LastChange", Time(instantOf(s.firewallLastChange)));
  }
  str("Device.Firewall.Type", "Stateful");
}

// ---- state file ----

std::pair<openWrtState, base::Error> OpenWrtBackend::readState() const {
  auto [s, err] = stateFile->readState();
  return {openWrtState{s.FriendlyName, s.ProvisioningCode}, err};
}

base::Error OpenWrtBackend::writeState(const openWrtState& s) const {
  // Starts from a fresh hostState and writes both members as given; to change one and keep the
  // other, go through updateState.
  hostState h;
  h.FriendlyName = s.FriendlyName;
  h.ProvisioningCode = s.ProvisioningCode;
  return stateFile->writeState(h);
}

base::Error OpenWrtBackend::updateState(const std::function<void(openWrtState&)>& change) const {
  // A broken file is replaced; one that cannot be read is left alone, so
  // the member not being changed is never lost.
  return stateFile->updateState([&](hostState& h) {
    // The callback works on a copy holding both members, and both are copied back, so a callback
    // that touches one leaves the other as it was read.
    openWrtState s{h.FriendlyName, h.ProvisioningCode};
    change(s);
    h.FriendlyName = s.FriendlyName;
    h.ProvisioningCode = s.ProvisioningCode;
  });
}

// ---- fixed setters ----

base::Result<std::string> stringifyPrefixValue(const Value& v) {
  // Text is passed on unchanged, without being parsed here.
  if (v.Tag == TypeTag::kString) return v.AsString();
  if (v.Tag == TypeTag::kIP6Prefix) {
    const auto b = v.AsBytes();
    // The blob is 16 address bytes followed by one byte of prefix length: fd, 00, fourteen zero
    // bytes and 48 give fd00::/48. The size check keeps the copy and b[16] within bounds.
    if (b.size() != 17) return NewValidationError("", "invalid IPv6 prefix blob");
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.begin() + 16, a.begin());
    return base::netip::AddrFrom16(a).String() + "/" + std::to_string(b[16]);
  }
  return NewValidationError("", "unsupported prefix value type");
}

base::Error OpenWrtBackend::setTimeEnabled(const base::Context& ctx, bool enable) const {
  const auto ref = uci->reader.resolveUCISectionRef("system", "timeserver");
  return setUCIOption(ctx, "system", ref, "enabled", enable ? "1" : "0", true, "/etc/init.d/sysntpd");
}

base::Error OpenWrtBackend::setHostname(const base::Context& ctx, const std::string& name) const {
  // UCI is written first, so a refused write leaves the running name untouched. If the procfs
  // write then fails, its error is returned while the UCI change stays.
  if (auto err = setUCIOption(ctx, "system", "@system[0]", "hostname", name, true, "/etc/init.d/system")) return err;
  return uci->writeProcSysHostname(name);
}

// The callbacks hold b by reference, so they must not be called after the backend is destroyed.
void installOpenWrtSystemHandlers(OpenWrtBackend& b) {
  b.collectSnapshot = [&b](const base::Context& ctx) { return b.readSnapshot(ctx); };
  b.writeBaseFields = [&b](Message& m, const openWrtSnapshot& s) { b.appendBaseFields(m, s); };
  using handler = std::function<base::Error(const base::Context&, const Value&)>;
  const std::map<std::string, handler> fixed = {
      {"Device.Time.Enable", [&b](const base::Context& ctx, const Value& v) { return b.setTimeEnabled(ctx, v.AsBool()); }},
      {"Device.IP.ULAPrefix",
       [&b](const base::Context& ctx, const Value& v) -> base::Error {
         auto text = stringifyPrefixValue(v);
         if (!text) return text.error();
         return b.setUCIOption(ctx, "network", "globals", "ula_prefix", *text, true, "/etc/init.d/network");
       }},
      {"Device.Firewall.Enable",
       [&b](const base::Context& ctx, const Value& v) {
         // The UCI option says disabled, so the value is inverted: enabling stores 0, which
         // readFirewallEnabled reads back as on.
         return b.setUCIOption(ctx, "firewall", "@defaults[0]", "disabled", v.AsBool() ? "0" : "1", true,
                               "/etc/init.d/firewall");
       }},
      {"Device.Time.LocalTimeZone",
       [&b](const base::Context& ctx, const Value& v) {
         return b.setUCIOption(ctx, "system", "@system[0]", "timezone", v.AsString(), true, "/etc/init.d/system");
       }},
      {"Device.DeviceInfo.HostName",
       [&b](const base::Context& ctx, const Value& v) { return b.setHostname(ctx, v.AsString()); }},
      {"Device.DeviceInfo.FriendlyName",
       [&b](const base::Context&, const Value& v) {
         return b.updateState([&](openWrtState& s) { s.FriendlyName = v.AsString(); });
       }},
      {"Device.DeviceInfo.ProvisioningCode",
       [&b](const base::Context&, const Value& v) {
         return b.updateState([&](openWrtState& s) { s.ProvisioningCode = v.AsString(); });
       }},
  };
  for (auto& [path, setter] : b.fixedSetters) {
    // Only paths already listed in fixedSetters get a handler, and a listed path without an entry
    // in the table makes at() throw std::out_of_range. A new fixed path therefore needs both
    // places. The handler is copied because the table is local to this function.
    auto h = fixed.at(path);
    setter = [h](const base::Context& ctx, const std::string&, const Value& v) { return h(ctx, v); };
  }
  b.clearStateField = [&b](const std::string& field) {
    return b.updateState([&](openWrtState& s) {
      // A field name other than these two changes neither member, yet the update still runs and
      // its result is returned.
      if (field == "friendly_name") s.FriendlyName.clear();
      if (field == "provisioning_code") s.ProvisioningCode.clear();
    });
  };
}

}  // namespace rodiravo::nusp::platforms
