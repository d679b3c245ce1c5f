/*
 * Picks the platform kind of this machine and builds the backend for it. DetectKind returns a
 * forced kind as it stands; otherwise it asks the marker files in a fixed order, where the first
 * match wins, and falls back to buildKind. A marker must pass trustedMarkerFile, and one that does
 * not counts as absent. NewBackend gives OpenWrt a backend of its own and hands any other kind to
 * the host backend.
 */
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::nusp::platforms {

namespace {

bool markerExists(const std::string& path) { return fileExists(path) && trustedMarkerFile(path); }

std::string markerText(const std::string& path) { return trustedMarkerFile(path) ? readTextFile(path) : std::string(); }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool hasAnyPrefix(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (base::HasPrefix(s, p)) return true;
  }
  return false;
}

}  // namespace

// Blanks only decide whether the default applies: "  " gives def, while " /x " comes back with its
// blanks.
std::string optionPath(const std::string& value, const std::string& def) {
  return base::TrimSpace(value).empty() ? def : value;
}

bool hasOpenWrtWirelessUCI(const std::string& dir) {
  std::string path = std::string(base::TrimSpace(dir)) + "/wireless";
  std::string text = markerText(path);
  for (const auto& line : base::Split(text, "\n")) {
    // Words compare exactly, quotes included, so 'wifi-device' in quotes does not match.
    auto words = base::Fields(base::TrimSpace(line));
    if (words.size() >= 2 && words[0] == "config" && words[1] == "wifi-device") return true;
  }
  return false;
}

bool isOLTSysinfo(const std::map<std::string, std::string>* sysinfo) {
  if (!sysinfo) return false;
  auto get = [&](const char* key) {
    auto it = sysinfo->find(key);
    return it == sysinfo->end() ? std::string() : base::ToLower(base::TrimSpace(it->second));
  };
  std::string kind = get("Kind");
  if (kind == "olt") return true;
  // A stated kind outranks the model: Kind=ONU with ModelName=ptf-gp8 is no OLT.
  if (!kind.empty()) return false;
  std::string model = get("ModelName");
  return hasAnyPrefix(model, {"ptf-gp", "ptf-ep"}) || containsAny(model, {"g8x", "g4x"});
}

bool hasOLTMarker(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  // "olt" counts anywhere, even in "Voltmaster"; the model prefixes must lead.
  return containsAny(t, {"olt"}) || hasAnyPrefix(t, {"ptf370", "ptf-gp8", "ptf-gp4", "ptf-ep8", "ptf-ep4"});
}

bool hasONUMarker(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  // Trimming removes a leading blank, so a text that starts with "onu" needs the prefix test
  // beside " onu". "monus" matches neither.
  return containsAny(t, {" onu", "pon", "ont", "econet", "en75"}) || base::HasPrefix(t, "onu");
}

std::string cpuinfoSystemType(const std::string& path) {
  std::string text = markerText(path);
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, colon)) == "system type") return std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return {};
}

Kind DetectKind(const Options& o) {
  // Only the exact "auto" or an empty kind starts detection; "AUTO" is returned as a kind.
  if (!o.Kind.empty() && o.Kind != "auto") return o.Kind;
  if (markerExists(optionPath(o.OpenWrtReleasePath, "/etc/openwrt_release"))) return kKindOpenWrt;
  if (hasOpenWrtWirelessUCI(optionPath(o.UCIConfigDir, "/etc/config"))) return kKindOpenWrt;
  if (markerExists(optionPath(o.BuildPropPath, "/system/build.prop"))) return kKindAndroid;
  if (markerExists(optionPath(o.OLTReleasePath, "/etc/olt-release"))) return kKindOLT;
  std::string sysinfoPath = optionPath(o.SysinfoPath, "/tmp/sysinfo.txt");
  if (trustedMarkerFile(sysinfoPath)) {
    auto sysinfo = parseSysinfoFile(sysinfoPath);
    if (isOLTSysinfo(sysinfo ? &*sysinfo : nullptr)) return kKindOLT;
  }
  std::string model = markerText(optionPath(o.DeviceModelPath, "/sys/devices/virtual/dmi/id/product_name"));
  // The OLT test must come before both ONU tests: "GPON-OLT 8" also contains "pon" and would
  // otherwise become an ONU.
  if (hasOLTMarker(model)) return kKindOLT;
  if (markerExists(optionPath(o.ONUReleasePath, "/etc/onu-release"))) return kKindONU;
  if (hasONUMarker(model)) return kKindONU;
  std::string systemType = cpuinfoSystemType(optionPath(o.CPUInfoPath, "/proc/cpuinfo"));
  if (!systemType.empty() && hasOLTMarker(systemType)) return kKindOLT;
  if (!systemType.empty() && hasONUMarker(systemType)) return kKindONU;
  return buildKind();
}

std::shared_ptr<DataBackend> NewBackend(const Options& opts) {
  Kind kind = DetectKind(opts);
  if (kind == kKindOpenWrt) return newOpenWrtBackendFromOptions(opts);
  return newHostBackend(kind, opts);
}

}  // namespace rodiravo::nusp::platforms
