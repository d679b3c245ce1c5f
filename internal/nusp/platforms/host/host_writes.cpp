// The host backend's Set, Delete and Add dispatch.
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/fiberolt/client.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/server_lists.hpp"

namespace rodiravo::nusp::platforms {

namespace {

constexpr std::string_view kOLTPrefix = "Device.NUSP_OLT.";
constexpr std::string_view kProvisionedPrefix = "Device.NUSP_OLT.ProvisionedONU.";

bool kindIn(const Kind& k, std::initializer_list<const char*> kinds) {
  for (const char* x : kinds) {
    if (k == x) return true;
  }
  return false;
}

// The text of the first field whose path ends in suffix ("" when none).
std::string fieldText(const Message& m, std::string_view suffix) {
  // Only the end of the path is compared, so the object prefix in front of the name does not
  // matter. The first match in field order wins.
  for (const auto& f : m.Fields()) {
    if (base::HasSuffix(f.Path, suffix)) return ValueToString(f.Val);
  }
  return {};
}

// The instance number of a provisioned-ONU path: prefix + N + "." with or
// without a parameter name behind it.
std::optional<uint64_t> provisionedONUIndex(std::string_view path) {
  // The shared parser gets the first try. The rest accepts the bare object form:
  // "Device.NUSP_OLT.ProvisionedONU.12." leaves the digits "12" and gives 12.
  if (auto ip = parseIndexedPath(path, kProvisionedPrefix)) return ip->index;
  std::string_view p = base::TrimSpace(path);
  if (!base::HasPrefix(p, kProvisionedPrefix) || !base::HasSuffix(p, ".")) return std::nullopt;
  // When the path is just the prefix, the length wraps to the largest size_t; substr clamps it,
  // digits is empty and the next test refuses it.
  std::string_view digits = p.substr(kProvisionedPrefix.size(), p.size() - kProvisionedPrefix.size() - 1);
  // Nineteen decimal digits fit into 64 bits, so the multiplication below cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

// Builds the client and the row table together, exactly once even when threads race. The URL and
// credentials are read at that first call, so later changes to them have no effect. Code that uses
// oltRows_ must call this first, since the pointer is empty until then.
fiberolt::Client& hostBackend::oltClient() {
  std::call_once(oltOnce_, [this] {
    olt_ = fiberolt::NewClient(oltAPIURL, oltAPIUser, oltAPIPassword);
    oltRows_ = std::make_shared<fiberolt::ONURows>();
  });
  return *olt_;
}

// The order of the tests is the dispatch: the first family that claims the path gives the answer,
// and a path nobody claims ends as ErrPathUnsupported. Matching uses the trimmed path, while
// several handlers receive the raw one and must cope with surrounding spaces themselves.
base::Error hostBackend::Set(const base::Context& ctx, std::string_view rawPath, const Value& value) {
  std::string path(base::TrimSpace(rawPath));
  if (kind_ == kKindOLT && base::HasPrefix(path, kOLTPrefix)) return setOLTParam(ctx, rawPath, value);
  if (kind_ == kKindONU && base::HasPrefix(path, "Device.NUSP_ONU.")) {
    // The callback lets setONUParam persist the enable flag without knowing about the state file.
    auto store = [this](bool on) { return state_.updateState([on](hostState& s) { s.ONUEnabled = on; }); };
    return setONUParam(rawPath, store, value);
  }
  if (desktop) {
    // Only handled decides whether the search goes on. With handled false, err is ignored and the
    // general families below are tried.
    if (auto [handled, err] = setDesktop(ctx, path, value); handled) return err;
  }
  if (base::HasPrefix(path, "Device.IP.Interface.")) return setIPInterfaceParam(ctx, rawPath, value);
  if (base::HasPrefix(path, "Device.Firewall.")) return setHostFirewallParam(ctx, rawPath, value);
  if (path == "Device.Time.Enable" || path == "Device.Time.Client.1.Enable") {
    return setTimeEnabled(ctx, value.AsBool());
  }
  if (path == "Device.NUSP_DNS.Servers") {
    // The kind is checked before the setter runs, so an OLT or Android host is refused without its
    // resolver settings being touched.
    if (!kindIn(kind_, {kKindLinux, kKindONU, kKindMacOS, kKindWindows})) return ErrPathUnsupported;
    return setDNSServers(ctx, value);
  }
  if (path == "Device.Time.LocalTimeZone") return setTimeZone(ctx, value.AsString());
  if (path == "Device.DeviceInfo.HostName") return setHostname(ctx, value.AsString());
  if (path == "Device.Time.Client.1.Servers") {
    if (!kindIn(kind_, {kKindLinux, kKindONU})) return ErrPathUnsupported;
    return setNTPServers(ctx, value);
  }
  if (path == "Device.DeviceInfo.FriendlyName") {
    // The text is stored as it came, with its spaces, and an empty string is a valid value.
    std::string v = value.AsString();
    return state_.updateState([&](hostState& s) { s.FriendlyName = v; });
  }
  if (path == "Device.DeviceInfo.ProvisioningCode") {
    std::string v = value.AsString();
    return state_.updateState([&](hostState& s) { s.ProvisioningCode = v; });
  }
  // The kind is part of the condition, so on other kinds an indexed NTP path falls through to the
  // unsupported answer.
  if (auto [n, ok] = ntpServerIndex(path); ok && kindIn(kind_, {kKindLinux, kKindONU})) {
    return setNTPServerIndex(ctx, n, ValueToString(value));
  }
  return ErrPathUnsupported;
}

// Resolves the instance number against a fresh listing on each call. The number is a position in
// ipInterfaceOrder: with eth0, wlan0, eth1 in order, 2 means wlan0. It can therefore name another
// interface once interfaces come or go.
base::Error hostBackend::setIPInterfaceParam(const base::Context&, std::string_view path, const Value& value) {
  auto ip = parseIndexedPath(path, "Device.IP.Interface.");
  if (!ip) return ErrPathUnsupported;
  auto listed = listInterfaces();
  if (!listed) return listed.error();
  auto order = ipInterfaceOrder(*listed);
  // This is tested before the parameter name, so an interface past the end is "not found" even
  // with an unknown parameter. The subtraction below relies on the parser refusing index 0.
  if (ip->index > order.size()) return ErrPathNotFound;
  const std::string name = order[ip->index - 1].name;
  if (ip->param == "Enable") {
    if (value.AsBool()) return linkSetUp(name);
    // On a desktop an error from ensureNotLastUplink ends the call before the link is touched.
    // Switching a link on needs no such check.
    if (desktop) {
      if (auto err = ensureNotLastUplink(name, listInterfaces)) return err;
    }
    return linkSetDown(name);
  }
  if (ip->param == "MaxMTUSize") {
    // Both bounds are inclusive, and checking them on the unsigned value first makes the cast to
    // int lossless.
    uint64_t mtu = value.AsUint();
    if (mtu < 68 || mtu > 65535) return base::Errorf("invalid MTU %d", mtu);
    return linkSetMTU(name, int(mtu));
  }
  return ErrPathUnsupported;
}

// Works through the paths in order and stops at the first failure. There is no rollback: what was
// deleted before the failing path stays deleted, and later paths are not looked at.
base::Error hostBackend::Delete(const base::Context& ctx, PathList paths) {
  for (const auto& raw : paths) {
    std::string path(base::TrimSpace(raw));
    base::Error err;
    if (kind_ == kKindOLT && base::HasPrefix(path, kProvisionedPrefix)) {
      auto n = provisionedONUIndex(path);
      if (!n) return ErrPathUnsupported;
      auto& c = oltClient();
      // The path carries only an instance number, while the delete call wants the ONU's own id, so
      // the number is translated first. An empty id is answered as "not found".
      std::string id = fiberolt::ProvisionedONUByIndex(ctx, c, *n);
      if (id.empty()) return ErrPathNotFound;
      if (auto e = c.DeleteProvisionedONU(ctx, id)) return base::Errorf("olt: delete provisioned ONU: %w", e);
    } else if (base::HasPrefix(path, "Device.Firewall.Chain.")) {
      err = deleteHostFirewallRule(ctx, raw);
    } else if (path == "Device.DeviceInfo.FriendlyName") {
      err = state_.updateState([](hostState& s) { s.FriendlyName.clear(); });
    } else if (path == "Device.DeviceInfo.ProvisioningCode") {
      err = state_.updateState([](hostState& s) { s.ProvisioningCode.clear(); });
    } else {
      err = ErrPathUnsupported;
    }
    if (err) return err;
  }
  return {};
}

base::Result<std::vector<std::string>> hostBackend::Add(const base::Context& ctx, std::string_view objectPath,
                                                        const MessagePtr& message) {
  if (kind_ == kKindOLT && base::HasPrefix(base::TrimSpace(objectPath), kProvisionedPrefix)) {
    return addProvisionedONU(ctx, message);
  }
  return addHostFirewallRule(ctx, objectPath, message);
}

// Only OnuID is required. Mode, Info, LineID and Desc are passed on as empty text when the message
// lacks them.
base::Result<std::vector<std::string>> hostBackend::addProvisionedONU(const base::Context& ctx,
                                                                      const MessagePtr& message) {
  if (!message) return base::Unexpected(base::Error::New("olt: Add requires the provisioned ONU fields"));
  std::string id = fieldText(*message, "OnuID");
  if (id.empty()) return base::Unexpected(base::Error::New("olt: Add requires OnuID (e.g. 0/1/1)"));
  auto& c = oltClient();
  // Logging in as a separate step lets a login failure be told apart from a refused provisioning.
  // The id was checked earlier, so an incomplete request never reaches the OLT.
  if (auto err = c.EnsureLogin(ctx)) return base::Unexpected(base::Errorf("olt: login: %w", err));
  auto err = c.ProvisionONU(ctx, id, fieldText(*message, "Mode"), fieldText(*message, "Info"),
                            fieldText(*message, "LineID"), fieldText(*message, "Desc"));
  if (err) return base::Unexpected(base::Errorf("olt: provision ONU: %w", err));
  return std::vector<std::string>{std::string(kProvisionedPrefix) + id};
}

}  // namespace rodiravo::nusp::platforms
