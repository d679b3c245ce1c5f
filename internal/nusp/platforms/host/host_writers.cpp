// Writers of the host's name, time zone and network-time switch, per kind,
// through the operating system's own programs.
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// A PowerShell single-quoted literal: every character PowerShell reads as
// a single quotation mark is doubled, so the value never ends the literal.
std::string psLiteral(std::string_view s) {
  // The typographic marks take several bytes each in UTF-8, so the loop compares a whole sequence
  // at position i and then skips its full length. The name O'Brien comes out as 'O''Brien'.
  static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    for (auto q : kQuotes) {
      if (s.substr(i, q.size()) == q) {
        out += q;
        out += q;
        i += q.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out + "'";
}

}  // namespace

// Keeps only success or failure and drops what the program printed. An empty base::Error tests as
// false, so in the setters below "!runCommand(...)" means the command worked.
base::Error hostBackend::runCommand(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  auto r = commandRunner(ctx, program, args, base::CommandOptions{});
  return r ? base::Error() : r.error();
}

// Validates first, then picks the tool by kind; a kind that is not named in a branch falls through
// to the bus and hostnamectl steps at the end.
base::Error hostBackend::setHostname(const base::Context& ctx, std::string_view raw) {
  std::string name(base::TrimSpace(raw));
  if (name.empty()) return NewValidationError("Device.DeviceInfo.HostName", "empty hostname");
  // A value from the controller must never be read as an option of the tool.
  if (name[0] == '-') return NewValidationError("Device.DeviceInfo.HostName", "hostname must not begin with \"-\"");
  const Kind& k = kind();
  if (k == kKindMacOS) {
    // The first failing name ends the loop, and names set before it stay changed.
    for (const char* what : {"HostName", "LocalHostName", "ComputerName"}) {
      if (auto err = runCommand(ctx, "scutil", {"--set", what, name})) return err;
    }
    return {};
  }
  if (k == kKindAndroid) {
    if (auto err = runCommand(ctx, "setprop", {"net.hostname", name})) return err;
    return runCommand(ctx, "setprop", {"persist.net.hostname", name});
  }
  if (k == kKindWindows) {
    // Here the name becomes part of a script text instead of an argument of its own, so it has to
    // go through psLiteral.
    return runCommand(ctx, "powershell", powershellArgs("Rename-Computer -NewName " + psLiteral(name) + " -Force"));
  }
  // An empty error from the bus ends the work. A bus error is dropped and the command-line tools
  // get their turn.
  if (useSystemd && busRoute && !busRoute(ctx, "hostname", name)) return {};
  // The "--" ends the options. If hostnamectl fails, its error is dropped too, and the caller sees
  // the result of hostname.
  if (!runCommand(ctx, "hostnamectl", {"set-hostname", "--", name})) return {};
  return runCommand(ctx, "hostname", {"--", name});
}

// The zone is handed on as written, without conversion between naming schemes: tzutil expects
// Windows zone names, the other tools names such as Europe/Berlin.
base::Error hostBackend::setTimeZone(const base::Context& ctx, std::string_view raw) {
  std::string zone(base::TrimSpace(raw));
  if (zone.empty()) return NewValidationError("Device.Time.LocalTimeZone", "empty timezone");
  if (zone[0] == '-') return NewValidationError("Device.Time.LocalTimeZone", "timezone must not begin with \"-\"");
  const Kind& k = kind();
  if (k == kKindMacOS) return runCommand(ctx, "systemsetup", {"-settimezone", zone});
  if (k == kKindAndroid) return runCommand(ctx, "setprop", {"persist.sys.timezone", zone});
  if (k == kKindWindows) return runCommand(ctx, "tzutil", {"/s", zone});
  if (useSystemd && busRoute && !busRoute(ctx, "timezone", zone)) return {};
  return runCommand(ctx, "timedatectl", {"set-timezone", "--", zone});
}

base::Error hostBackend::setTimeEnabled(const base::Context& ctx, bool enabled) {
  const Kind& k = kind();
  if (k == kKindMacOS) return runCommand(ctx, "systemsetup", {"-setusingnetworktime", enabled ? "on" : "off"});
  if (k == kKindAndroid) return runCommand(ctx, "settings", {"put", "global", "auto_time", enabled ? "1" : "0"});
  if (k == kKindWindows) {
    // Windows refuses to start a disabled service, so the start type is set before the start.
    return runCommand(ctx, "powershell", powershellArgs(enabled ? "Set-Service w32time -StartupType Automatic; Start-Service w32time"
                                        : "Stop-Service w32time -ErrorAction SilentlyContinue; Set-Service w32time "
                                          "-StartupType Disabled"));
  }
  ntpClientRecord client = ntpClient();
  auto serviceSwitch = [&](const ntpClientRecord& c) { return setNTPServiceEnabled(ctx, enabled, c); };
  // Any named client other than systemd-timesyncd is switched through its own service, and that
  // result is final. The bus and timedatectl serve only timesyncd or an unnamed client.
  if (!client.name.empty() && client.name != "systemd-timesyncd") return serviceSwitch(client);
  if (useSystemd && busRoute && !busRoute(ctx, "ntp", enabled ? "true" : "false")) return {};
  auto err = runCommand(ctx, "timedatectl", {"set-ntp", enabled ? "true" : "false"});
  if (!err) return {};
  // Switching the timesyncd service directly is the last resort. Without a known client there is
  // no service to try, so timedatectl's error is returned.
  if (client.name == "systemd-timesyncd") return serviceSwitch(client);
  return err;
}

}  // namespace rodiravo::nusp::platforms
