// Sets of Device.Cellular.Interface.{i}.Enable and the access-point
// parameters, written as options of the matching cellular section of the
// "network" configuration; the network service reloads after each write.
#include <charconv>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"
#include "internal/nusp/platforms/cellular/openwrt_cellular.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using base::Errorf;

// Turns a set of a cellular path into one option of one section in the "network" configuration.
// The path prefix picks the interface or the access-point branch; that branch parses the index,
// looks up the section reference, converts the value to option text and hands it to setUCIOption
// together with this script. The section is looked up before the value is converted, so an index
// with no section gives ErrPathUnsupported whatever the value is. Conversion errors return before
// the write, so a refused value leaves the configuration as it was. Nothing is cached between
// calls: each lookup reads the configuration again.
constexpr const char* kReload = "/etc/init.d/network";

bool hasControlChar(std::string_view s) {
  // Read as unsigned, so the bytes of UTF-8 text (0x80 and up) pass; as signed char they would be
  // negative and fall below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Control characters would reach the file or the program as they are.
base::Error refuseControl(std::string_view name, std::string_view text) {
  if (hasControlChar(text)) return Errorf("nusp openwrt cellular %s must not contain control characters", name);
  return {};
}

base::Error lengthError(std::string_view name, size_t lo, size_t hi) {
  return Errorf("nusp openwrt cellular %s length must be %d..%d", name, lo, hi);
}

// Trims first, then measures and checks, so blanks around the value neither count nor get stored.
// The limits are in bytes, not characters. With lo 0 a blank value is accepted and returns empty
// text.
base::Result<std::string> boundedCellularString(std::string_view name, size_t lo, size_t hi, const Value& v) {
  if (v.Tag != TypeTag::kString) return Errorf("nusp openwrt cellular %s must be a string", name);
  const std::string text(base::TrimSpace(v.AsString()));
  if (text.size() < lo || text.size() > hi) return lengthError(name, lo, hi);
  if (auto err = refuseControl(name, text)) return err;
  return text;
}

// Accepts an unsigned, a signed or a text number and writes it back as plain decimal, so " 0080 "
// is stored as "80".
base::Result<std::string> cellularUintString(std::string_view name, uint64_t lo, uint64_t hi, const Value& v) {
  uint64_t n = 0;
  auto rangeError = [&] { return Errorf("nusp openwrt cellular %s must be %d..%d", name, lo, hi); };
  if (v.Tag == TypeTag::kUint) {
    n = v.AsUint();
  } else if (v.Tag == TypeTag::kInt) {
    // Must come before the cast, which would wrap -1 to 18446744073709551615.
    if (v.AsInt() < 0) return rangeError();
    n = static_cast<uint64_t>(v.AsInt());
  } else if (v.Tag == TypeTag::kString) {
    const std::string_view t = base::TrimSpace(v.AsString());
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars stops at the first character that is no digit: "80x" yields 80 with end before
    // the "x", hence the comparison with the end of the text. ec covers overflow and text with no
    // leading digit, "-1" included.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
      return Errorf("nusp openwrt cellular %s must be numeric", name);
    }
  } else {
    return Errorf("nusp openwrt cellular %s must be numeric", name);
  }
  if (n < lo || n > hi) return rangeError();
  return std::to_string(n);
}

// Joins list items with commas and skips blank ones: "default", " ", "ims" becomes "default,ims".
// A plain string is taken whole, commas included.
base::Result<std::string> cellularListString(std::string_view name, size_t lo, size_t hi, const Value& v) {
  std::string text;
  if (v.Tag == TypeTag::kString) {
    text = std::string(base::TrimSpace(v.AsString()));
  } else if (v.Tag == TypeTag::kList) {
    for (const auto& item : v.AsList()) {
      // Kept in a named string because t is only a view into it.
      const std::string whole = ValueToString(item);
      const std::string_view t = base::TrimSpace(whole);
      if (t.empty()) continue;
      if (!text.empty()) text += ",";
      text += t;
    }
  } else {
    return Errorf("nusp openwrt cellular %s must be a string or list", name);
  }
  // The limits apply to the joined text, so the commas count too.
  if (text.size() < lo || text.size() > hi) return lengthError(name, lo, hi);
  if (auto err = refuseControl(name, text)) return err;
  return text;
}

// The reference of the index-th section that passes want, counting every
// "interface" section for the positional form.
std::string findCellularSection(const openWrtRouter& b, uint64_t index, bool needAPN) {
  // Indexes start at 1; 0 matches no section.
  if (index == 0) return {};
  auto cfg = b.uci->reader.readUCIConfig("network");
  if (!cfg) return {};
  uint64_t all = 0, matched = 0;
  for (const auto& s : cfg->Sections) {
    if (s.Type != "interface") continue;
    ++all;
    if (!isOpenWrtCellularSection(s)) continue;
    // Gives access points a numbering of their own: if only the second cellular section has a
    // non-blank apn, AccessPoint.1 is the section that Interface.2 names.
    if (needAPN) {
      auto it = s.Options.find("apn");
      if (it == s.Options.end() || base::TrimSpace(it->second).empty()) continue;
    }
    // The positional form counts from 0 over all interface sections, cellular or not: an unnamed
    // cellular section that comes third has all == 3 and becomes "@interface[2]".
    if (++matched == index) return s.Name.empty() ? base::Sprintf("@interface[%d]", all - 1) : s.Name;
  }
  return {};
}

base::Result<bool> cellularBool(const Value& v, std::string_view name) {
  if (v.Tag == TypeTag::kTrue) return true;
  if (v.Tag == TypeTag::kFalse) return false;
  // Kept as the callers know it, though it names the mesh family.
  return Errorf("nusp openwrt mesh %s must be boolean", name);
}

base::Error setInterfaceParam(const openWrtRouter& b, const base::Context& ctx, const std::string& path,
                              const Value& v) {
  auto ip = parseIndexedPath(path, "Device.Cellular.Interface.");
  if (!ip) return ErrPathUnsupported;
  const std::string ref = openWrtCellularSection(b, ip->index);
  if (ref.empty() || ip->param != "Enable") return ErrPathUnsupported;
  auto on = cellularBool(v, "Cellular.Interface.Enable");
  if (!on) return on.error();
  // The option has the opposite sense of the parameter: Enable true writes disabled "0".
  return b.setUCIOption(ctx, "network", ref, "disabled", *on ? "0" : "1", true, kReload);
}

base::Error setAccessPointParam(const openWrtRouter& b, const base::Context& ctx, const std::string& path,
                                const Value& v) {
  auto ip = parseIndexedPath(path, "Device.Cellular.AccessPoint.");
  if (!ip) return ErrPathUnsupported;
  const std::string ref = openWrtCellularAPNSection(b, ip->index);
  if (ref.empty()) return ErrPathUnsupported;
  auto o = openWrtCellularAPNOptionValue(ip->param, v);
  if (!o) return o.error();
  // An empty option name means the value was accepted but has nothing to store, as for Interface.
  if (o->option.empty()) return {};
  return b.setUCIOption(ctx, "network", ref, o->option, o->text, true, kReload);
}

}  // namespace

std::string openWrtCellularSection(const openWrtRouter& b, uint64_t index) {
  return findCellularSection(b, index, false);
}

std::string openWrtCellularAPNSection(const openWrtRouter& b, uint64_t index) {
  return findCellularSection(b, index, true);
}

// Maps a parameter and its value to option name and text without touching the configuration. The
// lambda passes a converter's error through, or pairs its text with the option name.
base::Result<cellularAPNOption> openWrtCellularAPNOptionValue(std::string_view param, const Value& v) {
  auto text = [](const char* option, base::Result<std::string> r) -> base::Result<cellularAPNOption> {
    if (!r) return r.error();
    return cellularAPNOption{option, std::move(*r)};
  };
  if (param == "Enable") {
    auto on = cellularBool(v, "Cellular.AccessPoint.Enable");
    if (!on) return on.error();
    return cellularAPNOption{"disabled", *on ? "0" : "1"};
  }
  // At least one byte: a section with a blank apn would drop out of the access-point numbering and
  // shift the later indexes.
  if (param == "APN") return text("apn", boundedCellularString("APN", 1, 100, v));
  if (param == "Username") return text("username", boundedCellularString("Username", 0, 256, v));
  if (param == "Password") return text("password", boundedCellularString("Password", 0, 256, v));
  if (param == "Proxy") return text("proxy", boundedCellularString("Proxy", 0, 256, v));
  if (param == "ProxyPort") return text("proxyport", cellularUintString("ProxyPort", 1, 65535, v));
  if (param == "Type") return text("type", cellularListString("Type", 0, 128, v));
  if (param == "IPVersion") {
    // The value must carry the signed integer tag; the text "-1" is refused.
    if (v.Tag != TypeTag::kInt || v.AsInt() != -1) {
      return Errorf("nusp openwrt cellular IPVersion only supports -1 (IPv4v6/default)");
    }
    return cellularAPNOption{"pdptype", "ipv4v6"};
  }
  if (param == "Interface") {
    auto r = boundedCellularString("Interface", 0, 128, v);
    if (!r) return r.error();
    // Empty text or any path under this prefix is accepted; the index after the prefix is not
    // examined here.
    if (!r->empty() && !base::HasPrefix(*r, "Device.Cellular.Interface.")) {
      return Errorf("nusp openwrt cellular Interface must reference Device.Cellular.Interface");
    }
    return cellularAPNOption{};
  }
  return ErrPathUnsupported;
}

base::Error setOpenWrtCellularParam(const openWrtRouter& b, const base::Context& ctx, const std::string& path,
                                    const Value& v) {
  if (base::HasPrefix(path, "Device.Cellular.Interface.")) return setInterfaceParam(b, ctx, path, v);
  if (base::HasPrefix(path, "Device.Cellular.AccessPoint.")) return setAccessPointParam(b, ctx, path, v);
  return ErrPathUnsupported;
}

}  // namespace rodiravo::nusp::platforms
