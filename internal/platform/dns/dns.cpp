/*
 * Reads and sets the host's DNS servers, through the resolver file on Linux and native calls or
 * PowerShell on Windows, and tests at start-up whether names resolve. Commands, lookups and file
 * access go through small wrappers that use a replacement from the shared Hooks when one is set,
 * and the real implementation otherwise. The bootstrap tries the system resolver first and turns
 * to Apply only when that fails. Both setters pass their list through NormalizeServers before they
 * touch the host, and an empty list is valid there.
 */
#include "internal/platform/dns/dns.hpp"

#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/tasks.hpp"
#include "internal/config/endpoint.hpp"

namespace rodiravo::platform::dns {

namespace netip = base::netip;

// A sentinel matched by identity with base::Is, not by its text. WindowsSetServers uses it to
// decide whether PowerShell gets a turn.
const base::Error& ErrNativeUnavailable = base::Error::Sentinel("native DNS API unavailable");

namespace {

// Guards both hooks and settings. Readers copy the value out under the lock and use the copy after
// releasing it, so a slow command or lookup does not hold up SetHooks, and a hook may itself call
// back into this package.
std::mutex hooksMu;
Hooks hooks;
Settings settings;

Hooks currentHooks() {
  std::lock_guard l(hooksMu);
  return hooks;
}
Settings currentSettings() {
  std::lock_guard l(hooksMu);
  return settings;
}

// Turns the context's deadline into the duration LookupHostAddrs takes. Without a deadline the
// lookup gets 30 seconds; with one already past, no lookup is started and the context's error, or
// ErrDeadlineExceeded, is returned.
base::Result<std::vector<std::string>> systemLookup(const base::Context& ctx, const std::string& host) {
  auto left = std::chrono::nanoseconds(std::chrono::seconds(30));
  if (auto d = ctx.Deadline()) left = *d - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded;
  auto r = config::LookupHostAddrs(host, std::chrono::duration_cast<config::Duration>(left));
  if (!r) {
    // A lookup that ran out of time ends with its context.
    if (ctx.Deadline() && std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= *ctx.Deadline()) {
      // The lookup's own timer can fire slightly before the context's. Within 50 ms of the
      // deadline this waits up to 100 ms for the context to finish, so a caller that checks it
      // next sees it done.
      ctx.Done().WaitFor(std::chrono::milliseconds(100));
    }
    return r.error();
  }
  std::vector<std::string> out;
  for (const auto& a : *r) out.push_back(a.String());
  return out;
}

base::Result<std::string> run(const base::Context& ctx, const std::string& in, const std::string& program,
                              const std::vector<std::string>& args) {
  auto h = currentHooks();
  return h.run ? h.run(ctx, in, program, args) : runCommand(ctx, in, program, args);
}
base::Result<std::vector<std::string>> lookup(const base::Context& ctx, const std::string& host) {
  auto h = currentHooks();
  return h.lookup ? h.lookup(ctx, host) : systemLookup(ctx, host);
}
base::Result<std::vector<std::string>> lookupWith(const base::Context& ctx, const std::string& server,
                                                  const std::string& host) {
  auto h = currentHooks();
  return h.lookupWithServer ? h.lookupWithServer(ctx, server, host) : lookupHostWithServer(ctx, server, host);
}
base::Result<std::string> readFile(const std::string& path) {
  auto h = currentHooks();
  return h.readFile ? h.readFile(path) : base::ReadFile(path);
}
base::Error writeFile(const std::string& path, const std::string& data) {
  auto h = currentHooks();
  return h.writeFile ? h.writeFile(path, data) : base::WriteFileAtomic(path, data, 0644);
}

std::vector<std::string> splitCommaBlank(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next piece
      // is collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string listText(const std::vector<std::string>& v) { return "[" + base::Join(v, " ") + "]"; }

ApplyResult resolverWorks() {
  ApplyResult r;
  r.Method = "system-resolver";
  r.Reason = "resolver already works";
  return r;
}

// Separate from hooksMu, as it protects only the reason last logged by logTunnelSkipOnce.
std::mutex skipMu;
std::string lastSkip;

}  // namespace

// After the swap h holds the previous hooks, which the caller can pass back later to restore them.
Hooks SetHooks(Hooks h) {
  std::lock_guard l(hooksMu);
  std::swap(hooks, h);
  return h;
}
Settings SetSettings(Settings s) {
  std::lock_guard l(hooksMu);
  std::swap(settings, s);
  return s;
}

// Returns standard output on success. On failure the error reads "program: text", with the trimmed
// standard error as text or, if that is blank, the runner's own message. It carries a
// CommandOutput payload, from which WindowsReadControl can still recover partial output.
base::Result<std::string> runCommand(const base::Context& ctx, const std::string& stdinText,
                                     const std::string& program, const std::vector<std::string>& args) {
  auto [c, cancel] = base::WithTimeout(ctx, kCommandTimeout);
  base::CommandOptions o;
  o.timeout = kCommandTimeout;
  std::string prog = program;
  std::vector<std::string> a = args;
  // With sh -c, the first argument after the script becomes $0 and the rest become $@. So $0 is
  // the input text and $@ is the program with its arguments, which is why both are inserted ahead
  // of the existing ones.
  if (!stdinText.empty()) {
    // Standard input through a shell-free helper: the text is an argument of printf, never code.
    a.insert(a.begin(), {"-c", "printf '%s' \"$0\" | \"$@\"", stdinText, program});
    prog = "/bin/sh";
  }
  // Windows's own tools (powershell.exe) from the system folder.
  static const base::CommandRunner host = base::SystemFolderRunner(base::HostCommandRunner());
  auto r = host(c, prog, a, o);
  cancel();
  if (r) return r->stdout_text;
  const auto* out = base::As<base::CommandOutput>(r.error());
  // The message uses program rather than prog, so it names the command asked for even when /bin/sh
  // ran it.
  std::string errText = out ? std::string(base::TrimSpace(out->stderr_text)) : std::string();
  if (errText.empty()) errText = r.error().Text();
  return base::Error::WithPayload(base::Sprintf("%s: %s", program, errText),
                                  out ? *out : base::CommandOutput{}, {r.error()});
}

base::Result<std::vector<std::string>> NormalizeServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : servers) {
    std::string s(base::TrimSpace(raw));
    if (s.empty()) continue;
    auto a = netip::ParseAddr(s);
    if (!a || a->HasZone() || a->IsUnspecified() || a->IsMulticast()) {
      return base::Errorf("%q is not a valid DNS server address", s);
    }
    std::string text = a->Unmap().String();
    if (seen.insert(text).second) out.push_back(text);
  }
  // The limit applies to distinct addresses: five entries with one repeated leave four and pass.
  if (static_cast<int>(out.size()) > kMaxServers) {
    return base::Errorf("at most %d DNS servers are supported", kMaxServers);
  }
  return out;
}

// Returns the second field of each nameserver line, without checking that it is an address. An
// unreadable file gives an empty list, just like a file without such lines.
std::vector<std::string> readResolvNameservers(const std::string& path) {
  std::vector<std::string> out;
  auto text = readFile(path);
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    auto t = base::TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    auto f = base::Fields(t);
    if (f.size() >= 2 && f[0] == "nameserver") out.push_back(f[1]);
  }
  return out;
}

std::vector<std::string> desiredServers(const std::vector<std::string>& servers, bool includeExtra,
                                        bool includeFallback, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string s(base::TrimSpace(raw));
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  };
  for (const auto& s : servers) add(s);
  if (includeExtra) {
    for (const auto& s : extra) add(s);
  }
  if (includeFallback) {
    add("1.1.1.1");
    add("8.8.8.8");
  }
  return out;
}

// Leaves the host untouched: the result is marked Skipped and lists the servers that would have
// been used. A context that is already done is the one case that returns an error.
base::Result<ApplyResult> Apply(const base::Context& ctx, const std::vector<std::string>& servers, bool includeExtra,
                                bool includeFallback, const std::string&) {
  if (ctx.IsDone()) return ctx.Err();
  ApplyResult r;
  r.Skipped = true;
  r.Method = "unsupported";
  r.Reason = "platform DNS adapter is not implemented yet";
  r.Servers = desiredServers(servers, includeExtra, includeFallback, {});
  return r;
}

// The lookup and the Apply that may follow share one 5 second budget. An Apply error is logged and
// turned into a skipped result, so callers have no error to handle.
ApplyResult EnsureBootstrap(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, kBootstrapTimeout);
  auto name = currentSettings().bootstrapName;
  if (lookup(c, name)) {
    cancel();
    return resolverWorks();
  }
  auto r = Apply(c, {"1.1.1.1", "8.8.8.8"}, true, false, "bootstrap endpoint resolution");
  cancel();
  if (!r) {
    base::Logf("DNS: bootstrap DNS apply failed: %v", r.error());
    ApplyResult s;
    s.Skipped = true;
    s.Reason = r.error().Text();
    return s;
  }
  if (r->Skipped) base::Logf("DNS: bootstrap DNS apply skipped (%s)", r->Reason);
  return *r;
}

// Returns the servers that resolved host, in input order whichever probe finishes first. Entries
// that do not parse as addresses are dropped without a probe.
std::vector<std::string> probeResolverServers(const base::Context& ctx, const std::vector<std::string>& servers,
                                              const std::string& host) {
  std::vector<std::string> texts;
  for (const auto& s : servers) {
    std::string t(base::TrimSpace(s));
    if (netip::ParseAddr(t)) texts.push_back(t);
  }
  // Holds char rather than bool because vector<bool> packs its elements into shared words, and
  // tasks writing neighbouring flags would then race.
  std::vector<char> ok(texts.size(), 0);
  {
    base::TaskGroup g;
    for (size_t i = 0; i < texts.size(); i++) {
      // The index is captured by value since the loop goes on changing it. The rest is captured by
      // reference, which holds because Wait returns before those locals go away.
      g.Go([&, i] {
        auto [c, cancel] = base::WithTimeout(ctx, kProbeTimeout);
        ok[i] = lookupWith(c, texts[i], host) ? 1 : 0;
        cancel();
      });
    }
    (void)g.Wait();
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < texts.size(); i++) {
    if (ok[i]) out.push_back(texts[i]);
  }
  return out;
}

ApplyResult EnsureBootstrapHost(const base::Context& ctx, const std::string& rawHost) {
  std::string host(base::TrimSpace(rawHost));
  if (host.empty()) return EnsureBootstrap(ctx);
  auto [c, cancel] = base::WithTimeout(ctx, kBootstrapHostTimeout);
  if (lookup(c, host)) {
    cancel();
    return resolverWorks();
  }
  // The probes run under c, so they have only what the lookup left of the 4 seconds.
  auto reachable = probeResolverServers(c, readResolvNameservers("/etc/resolv.conf"), host);
  cancel();
  if (reachable.empty()) return EnsureBootstrap(ctx);
  // Takes ctx, not c, because c has been cancelled by now and Apply would return its error at
  // once.
  auto r = Apply(ctx, reachable, false, false, "bootstrap endpoint resolution");
  if (!r) {
    base::Logf("DNS: reachable bootstrap DNS apply failed: %v", r.error());
    ApplyResult s;
    s.Skipped = true;
    s.Reason = r.error().Text();
    return s;
  }
  if (r->Applied) base::Logf("DNS: selected reachable bootstrap resolvers for %s: %s", host, listText(reachable));
  return *r;
}

// Remembers only the latest reason, so a repeat is silent but the sequence A, B, A logs three
// times.
bool logTunnelSkipOnce(const std::string& reason) {
  std::lock_guard l(skipMu);
  if (reason == lastSkip) return false;
  lastSkip = reason;
  return true;
}

ApplyResult ApplyTunnel(const base::Context& ctx, const std::vector<std::string>& servers) {
  auto r = Apply(ctx, servers, true, true, "tunnel DNS");
  if (!r) {
    base::Logf("DNS: tunnel DNS apply failed: %v", r.error());
    ApplyResult s;
    s.Skipped = true;
    s.Reason = r.error().Text();
    return s;
  }
  if (r->Applied) {
    base::Logf("DNS: applied %s via %s: %s", "tunnel DNS", r->Method, listText(r->Servers));
  } else if (r->Skipped && logTunnelSkipOnce(r->Reason)) {
    base::Logf("DNS: tunnel DNS not written (%s)", r->Reason);
  }
  return *r;
}

// Linux: the resolver file.

ControlState ResolvConfReadControl(const base::Context&) {
  ControlState st;
  st.Method = "resolv.conf";
  auto path = currentSettings().resolvConf;
  // This read tells an unreadable file, which is unsupported and gets a Reason, from a readable
  // one without servers. readResolvNameservers returns an empty list for both.
  auto text = readFile(path);
  if (!text) {
    st.Reason = text.error().Text();
    return st;
  }
  st.Supported = true;
  st.Servers = readResolvNameservers(path);
  st.Effective = st.Servers;
  st.Manual = !st.Servers.empty();
  return st;
}

base::Error ResolvConfSetServers(const base::Context&, const std::vector<std::string>& servers) {
  auto norm = NormalizeServers(servers);
  if (!norm) return norm.error();
  auto path = currentSettings().resolvConf;
  std::error_code ec;
  // The error_code overload does not throw, and a path that does not exist simply counts as no
  // link.
  if (std::filesystem::is_symlink(path, ec)) {
    // A managed file (systemd-resolved, resolvconf): writing through it would be undone or break the manager.
    return base::Errorf("DNS servers cannot be set: %s is managed by another program (link to %s)", path,
                        std::filesystem::read_symlink(path, ec).string());
  }
  // Keeps the other lines, such as search and options, in their order and replaces just the
  // nameserver lines.
  std::string kept;
  if (auto old = readFile(path)) {
    for (const auto& line : base::Split(*old, "\n")) {
      auto f = base::Fields(line);
      if (!f.empty() && f[0] == "nameserver") continue;
      // Splitting text that ends in a newline yields a last empty piece. Keeping it would add a
      // blank line on every rewrite; blank lines elsewhere in the file go too.
      if (line.empty()) continue;
      kept += line + "\n";
    }
  }
  for (const auto& s : *norm) kept += "nameserver " + s + "\n";
  if (auto err = writeFile(path, kept)) return base::Errorf("DNS servers cannot be set: %w", err);
  return {};
}

// Windows.

std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

namespace {

base::Result<std::string> powershell(const base::Context& ctx, const std::string& script) {
  return run(ctx, "", "powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script});
}

// Asks PowerShell for the interface of the IPv4 default route with the lowest route metric. Blank,
// non-numeric or zero output means there is no such adapter.
base::Result<int> defaultIfIndex(const base::Context& ctx) {
  auto out = powershell(ctx,
                        "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object -Property RouteMetric | "
                        "Select-Object -First 1).ifIndex");
  if (!out) return out.error();
  auto t = base::TrimSpace(*out);
  int n = 0;
  // Nine digits at most keep n within a 32-bit int, as 999999999 is below 2147483647.
  if (t.empty() || t.size() > 9) return base::Error::New("no default route adapter");
  for (char c : t) {
    if (c < '0' || c > '9') return base::Error::New("no default route adapter");
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return base::Error::New("no default route adapter");
  return n;
}

// Collects the servers stored in the registry for one adapter, IPv4 before IPv6. Without a
// registry reader the list is empty, which the caller takes as not manually set.
std::vector<std::string> staticServers(const WindowsNative& n, const std::string& adapter) {
  std::vector<std::string> v4, v6;
  if (n.registryNameServer) {
    for (auto& s : n.registryNameServer("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
                                        adapter)) {
      for (auto& p : splitCommaBlank(s)) v4.push_back(p);
    }
    for (auto& s : n.registryNameServer("SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\" +
                                        adapter)) {
      for (auto& p : splitCommaBlank(s)) v6.push_back(p);
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

base::Result<Adapter> defaultAdapter(const WindowsNative& n) {
  if (!n.adapters) return base::Error::New("no default route adapter");
  auto list = n.adapters();
  if (!list) return list.error();
  return chooseDefaultAdapter(*list);
}

// 38 characters are two braces, 32 hex digits and four dashes. With the brace at index 0, the
// first group fills 1 to 8, which puts the dashes at 9, 14, 19 and 24.
bool validGUID(const std::string& s) {
  // {8-4-4-4-12}
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; i++) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash != (s[i] == '-')) return false;
    // The cast matters because isxdigit is undefined for negative char values.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

// Considers adapters that are up and have a gateway, and picks the lowest IPv4 metric. The
// comparison is strict, so with metrics 25, 10, 10 the first 10 wins.
base::Result<Adapter> chooseDefaultAdapter(const std::vector<Adapter>& list) {
  const Adapter* best = nullptr;
  for (const auto& a : list) {
    if (!a.up || a.gateways < 1) continue;
    if (!best || a.ipv4Metric < best->ipv4Metric) best = &a;
  }
  if (!best) return base::Error::New("no default route adapter");
  return *best;
}

// Prefers the native adapter list; when that yields no adapter for whatever reason, it starts over
// with PowerShell. Effective holds the servers in use, while Servers and Manual are filled only
// from configured registry values.
ControlState WindowsReadControl(const base::Context& ctx, const WindowsNative& native) {
  ControlState st;
  st.Method = "windows-dnsclient";
  if (auto a = defaultAdapter(native)) {
    st.Supported = true;
    st.Effective = a->dnsServers;
    auto s = staticServers(native, a->name);
    if (!s.empty()) {
      st.Manual = true;
      st.Servers = s;
    }
    return st;
  }
  auto idx = defaultIfIndex(ctx);
  if (!idx) {
    st.Reason = idx.error().Text();
    return st;
  }
  st.Supported = true;
  // A failed command still contributes the standard output carried in its error, and any other
  // failure counts as empty output. A failed query therefore leaves its fields empty instead of
  // making the state unsupported.
  auto outText = [](const base::Result<std::string>& r) {
    if (r) return *r;
    const auto* o = base::As<base::CommandOutput>(r.error());
    return o ? o->stdout_text : std::string();
  };
  st.Effective =
      base::Fields(outText(powershell(ctx, base::Sprintf("(Get-DnsClientServerAddress -InterfaceIndex %d).ServerAddresses", *idx))));
  auto ns = outText(powershell(
      ctx, base::Sprintf("$g=(Get-NetAdapter -InterfaceIndex %d).InterfaceGuid; (Get-ItemProperty -Path "
                         "('HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\'+$g))."
                         "NameServer",
                         *idx)));
  auto servers = splitCommaBlank(base::TrimSpace(ns));
  if (!servers.empty()) {
    st.Manual = true;
    st.Servers = servers;
  }
  return st;
}

// Uses the native call when there is one and PowerShell otherwise. An empty list resets the
// adapter's servers on the PowerShell path.
base::Error WindowsSetServers(const base::Context& ctx, const WindowsNative& native,
                              const std::vector<std::string>& servers) {
  auto norm = NormalizeServers(servers);
  if (!norm) return norm.error();
  base::Error nativeErr = ErrNativeUnavailable;
  if (native.setInterfaceDnsSettings) {
    nativeErr = [&]() -> base::Error {
      auto a = defaultAdapter(native);
      if (!a) return a.error();
      if (!validGUID(a->name)) return base::Errorf("invalid GUID %q", a->name);
      std::vector<std::string> v4, v6;
      // Each address family is set by its own call, so the list is split first, keeping the order
      // within each family.
      for (const auto& s : *norm) {
        auto addr = netip::ParseAddr(s);
        (addr && (addr->Is4() || addr->Is4In6()) ? v4 : v6).push_back(s);
      }
      if (int rc = native.setInterfaceDnsSettings(a->name, 2, base::Join(v4, ",")); rc != 0) {
        return base::Errorf("Windows error %d", rc);
      }
      if (int rc = native.setInterfaceDnsSettings(a->name, 3, base::Join(v6, ",")); rc != 0) {
        return base::Errorf("Windows error %d", rc);
      }
      // Runs only after both calls succeeded, so that names cached from the old servers are looked
      // up again.
      if (native.flushResolverCache) native.flushResolverCache();
      return {};
    }();
  }
  // An empty error, meaning success, also returns here because it does not match the sentinel. A
  // real native failure is reported as it is, without a second attempt through PowerShell.
  if (!base::Is(nativeErr, ErrNativeUnavailable)) return nativeErr;
  auto idx = defaultIfIndex(ctx);
  if (!idx) return idx.error();
  std::string script;
  if (norm->empty()) {
    script = base::Sprintf("Set-DnsClientServerAddress -InterfaceIndex %d -ResetServerAddresses", *idx);
  } else {
    std::vector<std::string> q;
    for (const auto& s : *norm) q.push_back(psQuote(s));
    script = base::Sprintf("Set-DnsClientServerAddress -InterfaceIndex %d -ServerAddresses @(%s)", *idx,
                           base::Join(q, ","));
  }
  auto r = powershell(ctx, script);
  return r ? base::Error{} : r.error();
}

}  // namespace rodiravo::platform::dns
