// Readers of the host's identity, memory, uptime, time and IP switches,
// per kind, from small files and the output of system programs.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "internal/base/fds.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Copies the result into an owned string, because TrimSpace hands back a view into its argument
// and the callers often pass a temporary.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string fileText(const std::string& path) { return trimmed(readTextFile(path)); }

// Returns the first value that is not blank, trimmed, or an empty string. The braced list is built
// in full before the call, so a command named late in it still runs when an earlier source has
// already answered; use early returns, as readHostname does, where that cost matters.
std::string firstOf(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    auto t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Accepts only a plain decimal number that fills the whole view: "4096" passes, while an empty
// string, "-1", "12 kB" and a value beyond 64 bits fail. For "12 kB" v is already set to 12 when
// false comes back, so callers must reset it or ignore it.
bool parseU(std::string_view s, uint64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Entry names of a directory, sorted; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listDir(const std::string& dir) {
  // A blank path counts as a directory that cannot be listed.
  if (base::TrimSpace(dir).empty()) return std::nullopt;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no defined order. Sorting makes readManufacturerOUI pick the same interface on
  // each run.
  std::sort(names.begin(), names.end());
  return names;
}

// The second bool tells whether the word was understood; the first is the switch itself and means
// something only when the second is true. An empty string, as from a failed command, gives {false,
// false}, that is unknown rather than off.
std::pair<bool, bool> switchWords(const std::string& out) {
  std::string v = base::ToLower(out);
  if (v == "1" || v == "yes" || v == "true") return {true, true};
  if (v == "0" || v == "no" || v == "false") return {false, true};
  return {false, false};
}

}  // namespace

// The one way in this class to reach a system program. A blank program name, an unset runner and a
// failed run all come back as an empty string, so callers cannot tell failure from silence and
// simply move on to their next source.
std::string hostBackend::commandOutput(const base::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args) {
  if (base::TrimSpace(program).empty() || !commandRunner) return {};
  auto r = commandRunner(ctx, program, args, base::CommandOptions{});
  if (!r) return {};
  return trimmed(r->stdout_text);
}

// Parses the file anew on each call, so a changed file is seen at once. An unreadable file and a
// missing key both give an empty string, which firstOf skips.
std::string hostBackend::readSysinfoValue(const std::string& key) {
  auto m = parseSysinfoFile(sysinfoPath);
  if (!m) return {};
  auto it = m->find(key);
  return it == m->end() ? std::string() : trimmed(it->second);
}

// Looks the key up in the build property file, not through the getprop program; a missing file or
// key gives an empty string.
std::string hostBackend::property(const std::string& key) {
  auto m = parseAssignmentFile(buildPropPath);
  if (!m) return {};
  auto it = m->find(key);
  return it == m->end() ? std::string() : trimmed(it->second);
}

// The early returns keep the program from being started when the file already holds a name; the
// system call wrapper is the last resort.
std::string hostBackend::readHostname(const base::Context& ctx) {
  if (auto v = fileText(hostnamePath); !v.empty()) return v;
  if (auto v = commandOutput(ctx, "hostname"); !v.empty()) return v;
  return trimmed(base::Hostname());
}

// For each kind the specific sources come first and a fixed name last, so the result is never
// empty.
std::string hostBackend::readManufacturer(const base::Context& ctx) {
  const Kind& k = kind();
  if (k == kKindOLT) {
    return firstOf({readSysinfoValue("Vendor"), readAssignmentFileValue(oltReleasePath, "VENDOR"), "OLT"});
  }
  if (k == kKindONU) {
    return firstOf({fileText(deviceVendorPath), readAssignmentFileValue(onuReleasePath, "VENDOR"), "ONU"});
  }
  if (k == kKindMacOS) return "Apple";
  if (k == kKindAndroid) {
    return firstOf({property("ro.product.manufacturer"), property("ro.product.brand"), "Android"});
  }
  if (k == kKindWindows) {
    return firstOf({commandOutput(ctx, "powershell", powershellArgs("(Get-CimInstance Win32_ComputerSystem).Manufacturer")),
                    "Microsoft"});
  }
  // Reached by plain Linux and by any kind not handled above. The device's own vendor file wins
  // over the distribution name.
  return firstOf({fileText(deviceVendorPath), readAssignmentFileValue(osReleasePath, "NAME"), "Linux"});
}

// Unlike readManufacturer this can return an empty string: the OLT, Windows and final branches end
// without a fixed name.
std::string hostBackend::readModelName(const base::Context& ctx) {
  const Kind& k = kind();
  if (k == kKindOLT) {
    return firstOf({readSysinfoValue("ModelName"), readAssignmentFileValue(oltReleasePath, "MODEL"),
                    readAssignmentFileValue(osReleasePath, "NAME")});
  }
  if (k == kKindMacOS) return firstOf({commandOutput(ctx, "sysctl", {"-n", "hw.model"}), "Mac"});
  if (k == kKindAndroid) return firstOf({property("ro.product.model"), property("ro.product.device"), "Android"});
  if (k == kKindWindows) return commandOutput(ctx, "powershell", powershellArgs("(Get-CimInstance Win32_ComputerSystem).Model"));
  // ONU and Linux share this list. The distribution name comes last, so it shows up only when
  // neither the device file nor the ONU release file names a model.
  return firstOf({fileText(deviceModelPath), readAssignmentFileValue(onuReleasePath, "MODEL"),
                  readAssignmentFileValue(osReleasePath, "NAME")});
}

// No branch has a fixed fallback; an empty result means the version is unknown.
std::string hostBackend::readHardwareVersion(const base::Context& ctx) {
  const Kind& k = kind();
  if (k == kKindOLT) {
    return firstOf({readSysinfoValue("HardwareVersion"), readAssignmentFileValue(oltReleasePath, "HW_VERSION")});
  }
  if (k == kKindMacOS) return commandOutput(ctx, "sysctl", {"-n", "kern.osproductversion"});
  if (k == kKindAndroid) return firstOf({property("ro.build.version.incremental"), property("ro.build.id")});
  if (k == kKindWindows) return commandOutput(ctx, "powershell", powershellArgs("(Get-CimInstance Win32_BaseBoard).Version"));
  return firstOf({fileText(deviceVersionPath), readAssignmentFileValue(onuReleasePath, "HW_VERSION")});
}

std::string hostBackend::readSoftwareVersion(const base::Context& ctx) {
  const Kind& k = kind();
  if (k == kKindOLT) {
    return firstOf({readSysinfoValue("SoftwareVersion"), readAssignmentFileValue(oltReleasePath, "VERSION"),
                    commandOutput(ctx, "uname", {"-r"})});
  }
  if (k == kKindMacOS) {
    return firstOf({commandOutput(ctx, "sw_vers", {"-productVersion"}), commandOutput(ctx, "uname", {"-r"})});
  }
  if (k == kKindAndroid) {
    return firstOf({property("ro.build.version.release"), property("ro.build.display.id"), property("ro.build.id")});
  }
  if (k == kKindWindows) {
    return firstOf({commandOutput(ctx, "powershell", powershellArgs("(Get-CimInstance Win32_OperatingSystem).Version")),
                    commandOutput(ctx, "cmd", {"/C", "ver"})});
  }
  // PRETTY_NAME goes first because it is the readable form; the kernel release from uname serves
  // only when no release file gives a version.
  return firstOf({readAssignmentFileValue(osReleasePath, "PRETTY_NAME"),
                  readAssignmentFileValue(osReleasePath, "VERSION_ID"),
                  readAssignmentFileValue(onuReleasePath, "VERSION"), commandOutput(ctx, "uname", {"-r"})});
}

// Sources run from the most specific serial to more general identifiers, such as the machine ID,
// and the result is empty when none of them answers.
std::string hostBackend::readSerialNumber(const base::Context& ctx) {
  const Kind& k = kind();
  if (k == kKindOLT) {
    return firstOf({readSysinfoValue("Sn"), readAssignmentFileValue(oltReleasePath, "SERIAL"),
                    fileText(serialNumberPath), fileText(machineIDPath)});
  }
  if (k == kKindMacOS) {
    std::string out = commandOutput(ctx, "ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
    for (const auto& line : base::Split(out, "\n")) {
      auto eq = line.find('=');
      // Both the key and an equals sign are needed; without the second test, eq + 1 below would
      // wrap round to 0 and the whole line would be taken as the value.
      if (line.find("IOPlatformSerialNumber") == std::string::npos || eq == std::string::npos) continue;
      // Takes what follows the equals sign and strips blanks, then quotes: the line
      // "IOPlatformSerialNumber" = "ABC123" gives ABC123. The view points into line, so it is
      // copied on return.
      std::string_view v = base::TrimSpace(std::string_view(line).substr(eq + 1));
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      return std::string(v);
    }
    return {};
  }
  if (k == kKindAndroid) {
    return firstOf({property("ro.serialno"), property("ro.boot.serialno"), property("ro.boot.hardware.sku")});
  }
  if (k == kKindWindows) {
    return firstOf({commandOutput(ctx, "powershell", powershellArgs("(Get-CimInstance Win32_BIOS).SerialNumber")),
                    commandOutput(ctx, "powershell", powershellArgs("(Get-CimInstance Win32_ComputerSystemProduct).UUID"))});
  }
  return firstOf({fileText(serialNumberPath), fileText(machineIDPath), readAssignmentFileValue(onuReleasePath, "SERIAL")});
}

// Returns total and free memory in KiB, with {0, 0} for unknown.
std::pair<uint64_t, uint64_t> hostBackend::readMemory(const base::Context& ctx) {
  auto mem = readMemInfo(memInfoPath);
  // One non-zero figure is enough to accept the file; the programs below run only when both are
  // zero.
  if (mem.first != 0 || mem.second != 0) return mem;
  if (kind() == kKindMacOS) {
    uint64_t bytes = 0;
    // The reset matters because parseU may leave a partial number behind when it fails.
    if (!parseU(commandOutput(ctx, "sysctl", {"-n", "hw.memsize"}), bytes)) bytes = 0;
    auto [page, freePages] = parseVMStat(commandOutput(ctx, "vm_stat"));
    // Both figures go from bytes to KiB: 17179869184 >> 10 is 16777216, and 4096-byte pages with
    // 1000 free give 4096 * 1000 / 1024 = 4000. Multiplying before dividing keeps the result exact
    // for page sizes that are not a multiple of 1024.
    return {bytes >> 10, page * freePages / 1024};
  }
  if (kind() == kKindWindows) {
    return parseWindowsMemoryJSON(commandOutput(
        ctx, "powershell",
        powershellArgs("Get-CimInstance Win32_OperatingSystem | Select-Object TotalVisibleMemorySize,FreePhysicalMemory | "
           "ConvertTo-Json -Compress")));
  }
  return {0, 0};
}

int64_t hostBackend::readUptimeSeconds(const base::Context& ctx) {
  // The namespace prefix is required: inside this method the plain name finds the member itself,
  // not the free function that reads the file. Zero or less counts as no answer.
  if (int64_t v = platforms::readUptimeSeconds(uptimePath); v > 0) return v;
  // sysctl reports the moment of boot, not an age, so the current time goes in as well.
  if (kind() == kKindMacOS) return parseMacBootTime(commandOutput(ctx, "sysctl", {"-n", "kern.boottime"}), now());
  if (kind() == kKindWindows) {
    std::string out = commandOutput(
        ctx, "powershell", powershellArgs("[int]((Get-Date) - (Get-CimInstance Win32_OperatingSystem).LastBootUpTime).TotalSeconds"));
    int64_t v = 0;
    auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), v);
    // The output must be one positive integer from start to end; error text or a trailing word
    // gives 0, the value for unknown.
    if (!out.empty() && ec == std::errc() && end == out.data() + out.size() && v > 0) return v;
  }
  return 0;
}

std::string hostBackend::readTCPImplementation() { return sanitizeTCPImplementation(readTextFile(tcpImplementationPath)); }

std::string hostBackend::readLocalTimeZone(const base::Context& ctx) {
  if (auto v = fileText(timezonePath); !v.empty()) return v;
  const Kind& k = kind();
  if (k == kKindMacOS) {
    std::string out = commandOutput(ctx, "systemsetup", {"-gettimezone"});
    // The prefix is 11 characters long, so "Time Zone: Europe/Paris" becomes "Europe/Paris".
    // Output without the prefix is returned as it is.
    if (base::HasPrefix(out, "Time Zone: ")) out = out.substr(11);
    return out;
  }
  if (k == kKindAndroid) {
    std::string a = commandOutput(ctx, "getprop", {"persist.sys.timezone"});
    std::string b = commandOutput(ctx, "getprop", {"persist.sys.timezone"});
    return firstOf({a, b});
  }
  if (k == kKindWindows) return commandOutput(ctx, "tzutil", {"/g"});
  if (auto v = commandOutput(ctx, "timedatectl", {"show", "-p", "Timezone", "--value"}); !v.empty()) return v;
  // Last resort when neither the file nor timedatectl names a zone. %Z yields an abbreviation such
  // as CET, not a name such as Europe/Paris.
  std::time_t t = std::chrono::system_clock::to_time_t(now());
  const std::tm tm = base::LocalCalendar(t);
  char zone[64];
  const size_t n = std::strftime(zone, sizeof zone, "%Z", &tm);
  // Built from the returned length because strftime gives 0 and leaves the buffer undefined when
  // the text does not fit; the result is then empty.
  return std::string(zone, n);
}

// Returns {enabled, known}, as switchWords does. The caller must look at the second value first,
// since {false, false} means no answer and {false, true} means switched off.
std::pair<bool, bool> hostBackend::readTimeEnabled(const base::Context& ctx) {
  const Kind& k = kind();
  if (k == kKindMacOS) {
    std::string out = base::ToLower(commandOutput(ctx, "systemsetup", {"-getusingnetworktime"}));
    if (out.find("on") != std::string::npos) return {true, true};
    if (out.find("off") != std::string::npos) return {false, true};
    return {false, false};
  }
  if (k == kKindAndroid) {
    // The comparison is exact, so the "null" that settings prints for an unset key falls through
    // to unknown.
    std::string out = commandOutput(ctx, "settings", {"get", "global", "auto_time"});
    if (out == "1" || out == "true") return {true, true};
    if (out == "0" || out == "false") return {false, true};
    return {false, false};
  }
  if (k == kKindWindows) {
    std::string out = base::ToLower(commandOutput(ctx, "powershell", powershellArgs("(Get-Service w32time).Status")));
    if (out.find("running") != std::string::npos) return {true, true};
    if (out.find("stopped") != std::string::npos || out.find("disabled") != std::string::npos) return {false, true};
    return {false, false};
  }
  return switchWords(commandOutput(ctx, "timedatectl", {"show", "-p", "NTP", "--value"}));
}

std::pair<bool, bool> hostBackend::readIPv6Enabled(const base::Context& ctx) {
  // The kernel switch says disabled, so its sense is turned round here: "0" means IPv6 is on and
  // "1" means it is off.
  std::string v = fileText(ipv6DisablePath);
  if (v == "0") return {true, true};
  if (v == "1") return {false, true};
  const Kind& k = kind();
  if (k == kKindLinux || k == kKindAndroid || k == kKindONU) {
    // Asks for the same switch through sysctl when the file gave neither 0 nor 1, with the same
    // reversed sense.
    std::string out = base::ToLower(commandOutput(ctx, "sysctl", {"-n", "net.ipv6.conf.all.disable_ipv6"}));
    if (out == "0") return {true, true};
    if (out == "1") return {false, true};
    return {false, false};
  }
  // These kinds are reported as on without a query; the kinds left over stay unknown.
  if (k == kKindMacOS || k == kKindWindows) return {true, true};
  return {false, false};
}

uint64_t hostBackend::readInterfaceCount() {
  // Counted by the rule that numbers Device.IP.Interface, so the count
  // matches the rows written (the net class directory also holds lo, tunnels).
  auto ifaces = listOSInterfaces();
  // A failed listing also gives 0, so the count alone does not tell it from a host without
  // interfaces.
  if (!ifaces) return 0;
  return static_cast<uint64_t>(std::count_if(ifaces->begin(), ifaces->end(), isListedInterface));
}

std::string hostBackend::readManufacturerOUI() {
  if (auto names = listDir(netClassDir)) {
    for (const auto& n : *names) {
      // An interface whose address yields no OUI is passed over, and the search goes on in name
      // order.
      if (auto oui = formatOUI(fileText(netClassDir + "/" + n + "/address")); !oui.empty()) return oui;
    }
  }
  // Second source, for a host without the class directory or where no entry in it gave an OUI.
  // Here the order is that of the OS listing.
  if (auto ifaces = listOSInterfaces()) {
    for (const auto& i : *ifaces) {
      if (auto oui = hardwareAddrOUI(i.hardwareAddr); !oui.empty()) return oui;
    }
  }
  return {};
}

}  // namespace rodiravo::nusp::platforms
