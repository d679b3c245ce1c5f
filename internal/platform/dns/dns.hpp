// The host's DNS resolver settings: reading and setting the servers, the
// start-up bootstrap that makes names resolvable, and the tunnel DNS step
// (which has no adapter here and only reports its skip).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::platform::dns {

struct ControlState {
  bool Supported = false;
  std::string Method;
  bool Manual = false;
  std::vector<std::string> Servers;
  std::vector<std::string> Effective;
  std::string Reason;
};

struct ApplyResult {
  bool Applied = false;
  bool Skipped = false;
  std::string Method;
  std::string Reason;
  std::vector<std::string> Servers;
};

inline constexpr std::chrono::seconds kCommandTimeout{20};
inline constexpr std::chrono::seconds kBootstrapTimeout{5};
inline constexpr std::chrono::seconds kBootstrapHostTimeout{4};
inline constexpr std::chrono::milliseconds kProbeTimeout{1500};
inline constexpr int kMaxServers = 4;

// The package's ways out. Set once at start-up; empty members are the real ones.
struct Hooks {
  // (context, standard input, program, args) -> standard output.
  std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&,
                                          const std::vector<std::string>&)>
      run;
  // The system resolver.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string&)> lookup;
  // A stub resolver sending every query to one server (port 53).
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& server,
                                                       const std::string& host)>
      lookupWithServer;
  std::function<base::Result<std::string>(const std::string&)> readFile;
  std::function<base::Error(const std::string&, const std::string&)> writeFile;
};
Hooks SetHooks(Hooks hooks);  // returns the previous ones

struct Settings {
  // Resolved by the bootstrap to see whether DNS works at all.
  std::string bootstrapName = "one.one.one.one";
  // The resolver file Linux reads and, where allowed, writes.
  std::string resolvConf = "/etc/resolv.conf";
};
Settings SetSettings(Settings s);

base::Result<std::vector<std::string>> NormalizeServers(const std::vector<std::string>& servers);
// The host's DNS state and servers: the resolver file on Linux, the
// default-route adapter's on Windows.
ControlState ReadControl(const base::Context& ctx);
base::Error SetServers(const base::Context& ctx, const std::vector<std::string>& servers);
ControlState ResolvConfReadControl(const base::Context& ctx);
base::Error ResolvConfSetServers(const base::Context& ctx, const std::vector<std::string>& servers);
ApplyResult EnsureBootstrap(const base::Context& ctx);
ApplyResult EnsureBootstrapHost(const base::Context& ctx, const std::string& host);
ApplyResult ApplyTunnel(const base::Context& ctx, const std::vector<std::string>& servers);
base::Result<ApplyResult> Apply(const base::Context& ctx, const std::vector<std::string>& servers, bool includeExtra,
                                bool includeFallback, const std::string& reason);

// Exposed for tests.
std::vector<std::string> desiredServers(const std::vector<std::string>& servers, bool includeExtra,
                                        bool includeFallback, const std::vector<std::string>& extra);
std::vector<std::string> readResolvNameservers(const std::string& path);
std::vector<std::string> probeResolverServers(const base::Context& ctx, const std::vector<std::string>& servers,
                                              const std::string& host);
bool logTunnelSkipOnce(const std::string& reason);
// The hook's standard runner (20 s limit).
base::Result<std::string> runCommand(const base::Context& ctx, const std::string& stdinText,
                                     const std::string& program, const std::vector<std::string>& args);
// A stub A/AAAA lookup over UDP to server:53 (port given for tests).
base::Result<std::vector<std::string>> lookupHostWithServer(const base::Context& ctx, const std::string& server,
                                                            const std::string& host, uint16_t port = 53);

// Windows: the PowerShell and native steps, over a host layer so they build and run here.
struct Adapter {
  int ifIndex = 0;
  std::string name;  // GUID text
  bool up = false;
  int gateways = 0;
  int ipv4Metric = 0;
  std::vector<std::string> dnsServers;
};
struct WindowsNative {
  // Empty when SetInterfaceDnsSettings is missing (older Windows).
  std::function<int(const std::string& guid, int flags, const std::string& nameServer)> setInterfaceDnsSettings;
  std::function<base::Result<std::vector<Adapter>>()> adapters;  // GetAdaptersAddresses
  std::function<std::vector<std::string>(const std::string& key)> registryNameServer;
  std::function<void()> flushResolverCache;
};
// The IP Helper call behind WindowsNative.adapters: GetAdaptersAddresses
// as Windows gives it (family, flags, buffer, in: its size, out: the size
// wanted); returns the Windows error code.
struct IPHelper {
  std::function<uint32_t(uint32_t family, uint32_t flags, uint8_t* buffer, uint32_t* size)> getAdaptersAddresses;
};
inline constexpr uint32_t kAfUnspec = 0, kGaaFlagIncludeGateways = 0x80, kErrorBufferOverflow = 111,
                          kErrorNoData = 232, kAdapterListFirstSize = 15000;
// The list: a 15,000-byte buffer first, then the size the call asks for, at
// most 3 calls ("adapter list kept growing"); other failures are returned.
base::Result<std::vector<Adapter>> readAdapterList(const IPHelper& h);
// The records of a filled buffer (64-bit IP_ADAPTER_ADDRESSES_LH layout),
// which Windows saw at base; a next pointer out of buf or into a record
// already read ends a list.
std::vector<Adapter> parseAdapterAddresses(std::span<const uint8_t> buf, uint64_t base);
extern const base::Error& ErrNativeUnavailable;  // "native DNS API unavailable"
std::string psQuote(const std::string& s);
base::Result<Adapter> chooseDefaultAdapter(const std::vector<Adapter>& list);
ControlState WindowsReadControl(const base::Context& ctx, const WindowsNative& native);
// This host's adapter list, registry, SetInterfaceDnsSettings (when
// iphlpapi has it) and DnsFlushResolverCache (Windows only).
WindowsNative HostWindowsNative();
base::Error WindowsSetServers(const base::Context& ctx, const WindowsNative& native,
                              const std::vector<std::string>& servers);

}  // namespace rodiravo::platform::dns
