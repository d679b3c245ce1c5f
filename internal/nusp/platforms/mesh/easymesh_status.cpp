/*
 * Reads the console's status report line by line into a snapshot of the router's own facts, its
 * interfaces and a tree of devices. Section headers and device lines decide which node or
 * interface the following detail lines belong to, so the order of the checks in the parser
 * matters. The small normalisers turn placeholders and malformed values into empty strings, and
 * both the JSON encoder and the field writer take empty to mean that there is nothing to write.
 * The reader wraps the parser with the console exchange and host names, and callers then hand its
 * snapshot to the field writer.
 */
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/platforms/mesh/easymesh_hostnames.hpp"
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"
#include "internal/nusp/platforms/common/telemetry_fields.hpp"

namespace rodiravo::nusp::platforms {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six bytes in one of the standard notations; all-zero is a valid address here.
std::optional<std::array<uint8_t, 6>> parseHardware48(std::string_view s) {
  std::array<uint8_t, 6> out{};
  // Reads two digits at an offset that the length checks below keep in bounds. A byte is 0 to 255,
  // so -1 is free to signal a bad digit; "0a" gives 10.
  auto pair = [&](size_t at) {
    int h = hexDigit(s[at]), l = hexDigit(s[at + 1]);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
  };
  // The length is tested first, which is what makes indexing s[2] valid for short input.
  if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) {
    const char sep = s[2];
    for (size_t i = 0; i < 6; ++i) {
      // Separators sit at offsets 2, 5, 8, 11 and 14 and must all equal the first one, so an
      // address mixing ":" and "-" is refused.
      if (i > 0 && s[i * 3 - 1] != sep) return std::nullopt;
      int v = pair(i * 3);
      if (v < 0) return std::nullopt;
      out[i] = uint8_t(v);
    }
    return out;
  }
  // Groups start at offsets 0, 5 and 10, each holding two bytes. In "0200.0000.000a" the last
  // group supplies bytes 4 and 5, 0x00 and 0x0a.
  if (s.size() == 14 && s[4] == '.' && s[9] == '.') {
    for (size_t i = 0; i < 3; ++i) {
      int a = pair(i * 5), b = pair(i * 5 + 2);
      if (a < 0 || b < 0) return std::nullopt;
      out[i * 2] = uint8_t(a);
      out[i * 2 + 1] = uint8_t(b);
    }
    return out;
  }
  return std::nullopt;
}

std::string upperColon(const std::array<uint8_t, 6>& m) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < 6; ++i) {
    if (i) s.push_back(':');
    s.push_back(kHex[m[i] >> 4]);
    s.push_back(kHex[m[i] & 15]);
  }
  return s;
}

// set is a list of single characters, not a substring. The result is a view into s and lives only
// as long as the caller's text.
std::string_view trimBoth(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Go's strconv.Atoi: optional sign, decimal digits, nothing else.
std::optional<int64_t> atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "3 hops" gives none, as does a number beyond 64 bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const RE2& deviceLine() {
  // The address group accepts any 17 hex digits and colons, in any arrangement, so the caller
  // still has to validate it. The IP group stops at white space or "(", which keeps a bracketed
  // remark out of the address.
  static const RE2 re(R"((?i)QCA IEEE 1905\.1 device:\s*([0-9a-f:]{17}),\s*IPv4 address:\s*([^\s(]+))");
  return re;
}
const RE2& nameLine() {
  static const RE2 re(
      R"((?i)^(?:host\s*name|hostname|device\s+name|friendly\s+name|ap\s+name)\s*:\s*(.+)$)");
  return re;
}

}  // namespace

base::Result<std::string> normalizeEasyMeshMAC(std::string_view text) {
  auto m = parseHardware48(base::TrimSpace(text));
  if (!m) return base::Unexpected(base::Error::New("must be a 48-bit MAC address"));
  return upperColon(*m);
}

std::string normalizedEasyMeshHostname(std::string_view text) {
  // Quotes go before the placeholder tests, so a quoted "none" is recognised as well.
  std::string_view s = trimBoth(base::TrimSpace(text), "\"'");
  if (s.empty() || s == "*") return "";
  if (base::netip::ParseAddr(s)) return "";
  for (std::string_view p : {"n/a", "none", "null", "unknown"}) {
    if (base::EqualFold(s, p)) return "";
  }
  if (normalizeEasyMeshMAC(s)) return "";
  return truncateUTF8Bytes(s, 256);
}

std::string valueAfterColon(std::string_view line) {
  // Splits at the first colon only, which leaves values that contain colons whole: "Upstream
  // Device: 02:00:00:00:00:0A" yields the full address.
  auto at = line.find(':');
  if (at == std::string_view::npos) return "";
  return std::string(base::TrimSpace(line.substr(at + 1)));
}

std::string normalizedEasyMeshConsoleMAC(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || base::EqualFold(t, "none")) return "";
  auto words = base::Fields(t);
  if (words.empty()) return "";
  // Only the first word counts, so remarks after an address do no harm. A word that is no address
  // gives "", the same answer as "none".
  auto m = normalizeEasyMeshMAC(words[0]);
  return m ? *m : "";
}

std::string easyMeshConsoleRole(std::string_view line) {
  const std::string l = base::ToLower(line);
  // Tested before the agent wording, so a line that mentions both counts as the controller.
  if (contains(l, "map controller")) return "Controller";
  if (contains(l, "map agent") || contains(l, "relaying")) return "Relay";
  return "";
}

std::optional<easyMeshConsoleInterface> parseEasyMeshConsoleInterface(std::string_view line) {
  auto w = base::Fields(line);
  if (w.size() < 3 || base::EqualFold(w[0], "Interface") || base::EqualFold(w[0], "Index")) return std::nullopt;
  // k is the column of the medium. An optional "(R=" column after the name shifts it from 1 to 2,
  // and the address is expected right after it.
  const size_t k = w[1].size() > 2 && base::HasPrefix(w[1], "(R=") ? 2 : 1;
  if (w.size() <= k + 1) return std::nullopt;
  const std::string medium = base::ToUpper(w[k]);
  // This test separates interface rows from detail lines: the caller treats a refused line as
  // detail of the interface before it.
  if (!base::HasPrefix(medium, "WLAN") && medium != "ETHER") return std::nullopt;
  easyMeshConsoleInterface i;
  i.Name = w[0];
  i.Medium = medium;
  i.MAC = normalizedEasyMeshConsoleMAC(w[k + 1]);
  // The columns after the address vary, so they are recognised by content rather than by position.
  for (size_t j = k + 2; j < w.size(); ++j) {
    if (w[j] == "AP" || w[j] == "STA") i.Role = w[j];
    if (contains(w[j], "MHz")) i.PHY = w[j];
    if (contains(w[j], "(V=") || base::HasPrefix(w[j], "br-")) {
      // Takes the last two words of the row whichever word matched. A row ending in "br-lan (V=0)"
      // matches twice and stores the same pair both times.
      i.Network = std::string(base::TrimSpace(w[w.size() - 2] + " " + w[w.size() - 1]));
    }
  }
  return i;
}

// Changes only the fields whose label is on the line, so details spread over several lines add up
// in one interface.
void applyEasyMeshConsoleInterfaceDetail(easyMeshConsoleInterface& iface, std::string_view line) {
  if (auto at = line.find("SSID:"); at != std::string_view::npos) {
    std::string_view v = base::TrimSpace(line.substr(at + 5));
    iface.SSID = std::string(base::TrimSpace(v.substr(0, v.find(','))));
  }
  if (auto at = line.find("BSSID:"); at != std::string_view::npos) {
    iface.BSSID = normalizedEasyMeshConsoleMAC(line.substr(at + 6));
  }
  if (auto at = line.find("Role:"); at != std::string_view::npos) {
    iface.BSSRole = std::string(trimBoth(base::TrimSpace(line.substr(at + 5)), "|"));
  }
}

std::string encodeEasyMeshConsoleInterfaces(const std::vector<easyMeshConsoleInterface>& list) {
  // An empty text instead of "[]" makes the field writer leave the field out altogether.
  if (list.empty()) return "";
  // The ordered type keeps members in insertion order, so the text is stable for equal input. Name
  // and medium are always written, the others only when set.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& i : list) {
    nlohmann::ordered_json o;
    o["name"] = i.Name;
    o["medium"] = i.Medium;
    auto opt = [&](const char* key, const std::string& v) {
      if (!v.empty()) o[key] = v;
    };
    opt("mac", i.MAC);
    opt("role", i.Role);
    opt("phy", i.PHY);
    opt("network", i.Network);
    opt("ssid", i.SSID);
    opt("bssid", i.BSSID);
    opt("bssRole", i.BSSRole);
    arr.push_back(std::move(o));
  }
  return base::EscapeJSONLikeGo(base::DumpOrdered(arr));
}

std::optional<easyMeshConsoleSnapshot> parseEasyMeshConsoleStatus(std::string_view text, std::string_view hostName) {
  const std::string norm = easyMeshConsoleLF(text);
  easyMeshConsoleSnapshot s;
  meshForest devices;
  // current and local are plain pointers to nodes owned by devices. They stay valid while that
  // list grows because each node is its own heap object.
  meshNode* current = nullptr;
  meshNode* local = nullptr;
  easyMeshConsoleInterface* iface = nullptr;
  bool inLocal = false, inDB = false;

  for (std::string_view rawLine : base::Split(norm, "\n")) {
    std::string_view line = base::TrimSpace(rawLine);
    if (line.empty()) continue;
    if (base::HasPrefix(line, "Mode of operation:")) {
      const std::string v = base::ToLower(base::TrimSpace(line.substr(18)));
      if (contains(v, "controller") || contains(v, "central")) {
        s.role = "Controller";
      } else if (contains(v, "agent") || contains(v, "relay")) {
        s.role = "Agent";
      }
      continue;
    }
    if (base::HasPrefix(line, "Map-Agent Version")) {
      s.agentVersion = valueAfterColon(line);
      continue;
    }
    if (base::HasPrefix(line, "Local interfaces:")) {
      // Forgetting the current device keeps later lines from being credited to it; an "Upstream
      // Device:" line without a current device goes to the router.
      current = nullptr;
      iface = nullptr;
      inLocal = true;
      inDB = false;
      continue;
    }
    if (base::HasPrefix(line, "Legacy Devices:")) {
      current = nullptr;
      iface = nullptr;
      inLocal = false;
      continue;
    }
    if (base::HasPrefix(line, "-- DB (")) {
      current = nullptr;
      iface = nullptr;
      inLocal = false;
      inDB = true;
      continue;
    }
    std::string macText, ipText;
    if (RE2::PartialMatch(line, deviceLine(), &macText, &ipText)) {
      if (auto mac = normalizeEasyMeshMAC(macText)) {
        auto n = std::make_shared<meshNode>();
        n->id = n->mac = *mac;
        n->ip = std::string(base::TrimSpace(ipText));
        n->role = easyMeshConsoleRole(line);
        // The first valid device line ahead of the database section is taken as this router.
        // Device lines inside the database never qualify, even when no local one was seen.
        if (!inDB && local == nullptr) {
          local = n.get();
          n->name = std::string(base::TrimSpace(hostName));
          s.localMAC = n->mac;
          s.localIP = n->ip;
          if (n->role.empty()) n->role = s.role;
        }
        devices.push_back(n);
        current = n.get();
      }
      continue;
    }
    std::string name;
    if (current != nullptr && RE2::FullMatch(line, nameLine(), &name)) {
      // Replaces the host name passed in when the current node is the router, and a placeholder in
      // the report clears it.
      current->name = normalizedEasyMeshHostname(name);
      continue;
    }
    if (inLocal) {
      // Until a legacy or database header ends the section, lines that reach this point go no
      // further, so the checks below do not see them. Detail lines before the first interface row
      // are dropped.
      if (auto i = parseEasyMeshConsoleInterface(line)) {
        s.interfaces.push_back(std::move(*i));
        // Taken again after every push_back, since growing the vector may move its elements and
        // leave the old pointer dangling.
        iface = &s.interfaces.back();
      } else if (iface != nullptr) {
        applyEasyMeshConsoleInterfaceDetail(*iface, line);
      }
      continue;
    }
    if (base::HasPrefix(line, "Package Version:")) {
      // Devices further down may report a version too. The equality limits this to the router's
      // own block, or to lines where neither pointer is set yet, and the first non-empty value
      // stays.
      if (current == local && s.packageVersion.empty()) s.packageVersion = valueAfterColon(line);
      continue;
    }
    if (base::HasPrefix(line, "Country Code:")) {
      const std::string v = valueAfterColon(line);
      // Both facts can share a line: "Country Code: US Upstream Device: 02:00:00:00:00:0A" gives
      // "US" and the address. The 16 below is the length of "Upstream Device:".
      if (auto at = v.find("Upstream Device:"); at != std::string::npos) {
        s.countryCode = std::string(base::TrimSpace(std::string_view(v).substr(0, at)));
        s.upstreamMAC = normalizedEasyMeshConsoleMAC(std::string_view(v).substr(at + 16));
        if (local != nullptr) local->parentMAC = s.upstreamMAC;
      } else {
        s.countryCode = std::string(base::TrimSpace(v));
      }
      continue;
    }
    if (base::HasPrefix(line, "Upstream Device:")) {
      const std::string u = normalizedEasyMeshConsoleMAC(valueAfterColon(line));
      if (current != nullptr) {
        current->parentMAC = u;
      } else if (local != nullptr) {
        s.upstreamMAC = u;
        local->parentMAC = u;
      }
      continue;
    }
    if (current != nullptr && base::HasPrefix(line, "Relation:")) {
      current->discovery = "EasyMesh " + valueAfterColon(line);
      continue;
    }
    if (current != nullptr && contains(line, "Number of hops to the device:")) {
      // Reads the number after the last colon. If it does not parse, hasHop is left alone, so an
      // unknown distance is not mistaken for hop 0.
      if (auto hop = atoi(base::TrimSpace(line.substr(line.rfind(':') + 1)))) {
        current->sourceHop = *hop;
        current->hasHop = true;
      }
      continue;
    }
  }
  if (local == nullptr) return std::nullopt;
  // The mode line has priority, then the wording on the router's own device line, then "Agent".
  // This waits until the end because the mode line may come after the device line.
  if (s.role.empty()) {
    const std::string_view lr = base::TrimSpace(local->role);
    s.role = lr.empty() ? "Agent" : std::string(lr);
  }
  local->role = s.role;
  // A controller is the top of the tree, so it gets hop 0 and loses any parent read from the
  // report. This must precede the link type below, which is derived from the parent.
  if (s.role == "Controller") {
    local->sourceHop = 0;
    local->hasHop = true;
    local->parentMAC.clear();
  }
  if (!local->parentMAC.empty()) local->linkType = "Wi-Fi";
  // The router is skipped because its role and link are already settled; the default of "Relay" is
  // for the other devices.
  for (const auto& d : devices) {
    if (d.get() == local) continue;
    if (d->role.empty()) d->role = "Relay";
    if (!d->parentMAC.empty()) d->linkType = "Wi-Fi";
  }
  s.root = collapseMeshContainer(devices);
  return s;
}

std::optional<easyMeshConsoleSnapshot> readEasyMeshConsoleSnapshot(openWrtRouter& b, const base::Context& ctx,
                                                                   const std::vector<linkdiscovery::MNDPNeighbor>& mndp) {
  if (!b.easyMeshConsoleIO) return std::nullopt;
  auto answer = b.meshConsole->consoleRead(ctx, b.easyMeshConsoleIO.get(), kEasyMeshStatus, std::chrono::seconds(60));
  if (!answer) return std::nullopt;
  // An unreadable host name file is not an error; the router then starts with an empty name.
  auto host = base::ReadFile(b.hostnamePath);
  auto s = parseEasyMeshConsoleStatus(*answer, host ? std::string_view(*host) : std::string_view());
  // Without a local device there is no tree to add names to, so the empty result is returned
  // before s->root is touched.
  if (!s) return s;
  enrichEasyMeshConsoleHostnames(b, s->root, mndp);
  enrichEasyMeshConsoleTreeHostnames(b, ctx, s->root);
  return s;
}

void appendEasyMeshConsoleDetails(Message* m, std::string_view prefix, const easyMeshConsoleSnapshot& s) {
  // Names are appended directly, so prefix must bring its own trailing separator.
  const std::string p(prefix);
  auto str = [&](const char* name, const std::string& v) {
    if (!v.empty()) m->SetString(p + name, v);
  };
  auto mac = [&](const char* name, const std::string& v) {
    // Writes the address as six raw bytes instead of text. An empty or malformed one leaves the
    // field out, just as str does for empty text.
    if (auto hw = parseHardware48(v)) m->Set(p + name, MAC(ByteView(hw->data(), hw->size())));
  };
  str("MAPAgentVersion", s.agentVersion);
  str("PackageVersion", s.packageVersion);
  str("CountryCode", s.countryCode);
  mac("LocalMACAddress", s.localMAC);
  str("LocalIPAddress", s.localIP);
  mac("UpstreamMACAddress", s.upstreamMAC);
  str("LocalInterfacesJSON", encodeEasyMeshConsoleInterfaces(s.interfaces));
}

}  // namespace rodiravo::nusp::platforms
