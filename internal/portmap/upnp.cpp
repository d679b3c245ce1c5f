// UPnP IGD through miniupnpc. Its calls block on sockets of their own (a few
// seconds each at most), so the context is checked between them and bounds
// the discovery wait.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/base/cancel_guard.hpp"
#include "internal/base/format.hpp"
#include "internal/portmap/portmap_internal.hpp"

namespace rodiravo::portmap {

namespace netip = base::netip;
using namespace std::chrono_literals;

namespace {

// Budget for a whole upnpMapper attempt. Three searches of up to 2 s each fit inside it and leave
// about 4 s for reading descriptions and making the mapping.
constexpr auto kAttemptLimit = 10s;
constexpr auto kReleaseLimit = 3s;
constexpr auto kDiscoverWait = 2000ms;

// Tried in this order by discoverUPnP; the first type with a usable gateway ends the search, so
// the order is the preference.
constexpr const char* kServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// strupnperror may return null, so the number is printed as well and keeps such failures apart.
base::Error upnpError(const char* action, int rc) {
  const char* text = strupnperror(rc);
  return base::Errorf("UPnP %s: %d %s", action, rc, text ? text : "unknown error");
}

// Holds one gateway's control URL and service type, which miniupnpc wants on every call. The
// context is checked only before a call goes out; a call under way runs to its end.
class miniupnpcClient final : public upnpClient {
 public:
  miniupnpcClient(std::string controlURL, std::string serviceType, std::string lan)
      : controlURL_(std::move(controlURL)), serviceType_(std::move(serviceType)), lan_(std::move(lan)) {}
  std::string LANAddress() const override { return lan_; }

  base::Error AddPortMapping(const base::Context& ctx, const std::string& remoteHost, uint16_t externalPort,
                             const std::string& protocol, uint16_t internalPort, const std::string& internalClient,
                             bool /*enabled: miniupnpc always asks for an enabled mapping*/,
                             const std::string& description, uint32_t leaseSeconds) override {
    if (auto e = ctx.Err()) return e;
    const std::string ext = std::to_string(externalPort), in = std::to_string(internalPort),
                      lease = std::to_string(leaseSeconds);
    // miniupnpc takes ports and lease as decimal text. An empty remoteHost becomes null, which
    // asks for a mapping open to any remote host.
    int rc = UPNP_AddPortMapping(controlURL_.c_str(), serviceType_.c_str(), ext.c_str(), in.c_str(),
                                 internalClient.c_str(), description.c_str(), protocol.c_str(),
                                 remoteHost.empty() ? nullptr : remoteHost.c_str(), lease.c_str());
    return rc == UPNPCOMMAND_SUCCESS ? base::Error() : upnpError("AddPortMapping", rc);
  }

  base::Error DeletePortMapping(const base::Context& ctx, const std::string& remoteHost, uint16_t externalPort,
                                const std::string& protocol) override {
    if (auto e = ctx.Err()) return e;
    const std::string ext = std::to_string(externalPort);
    int rc = UPNP_DeletePortMapping(controlURL_.c_str(), serviceType_.c_str(), ext.c_str(), protocol.c_str(),
                                    remoteHost.empty() ? nullptr : remoteHost.c_str());
    return rc == UPNPCOMMAND_SUCCESS ? base::Error() : upnpError("DeletePortMapping", rc);
  }

  base::Result<std::string> GetExternalIPAddress(const base::Context& ctx) override {
    if (auto e = ctx.Err()) return e;
    char ip[40] = {0};
    int rc = UPNP_GetExternalIPAddress(controlURL_.c_str(), serviceType_.c_str(), ip);
    if (rc != UPNPCOMMAND_SUCCESS) return upnpError("GetExternalIPAddress", rc);
    return std::string(ip);
  }

 private:
  std::string controlURL_, serviceType_, lan_;
};

// Gives the shorter of 2000 ms and the time left: with 700 ms left, 700. A deadline already past
// makes left negative, and the floor turns that into 1, so miniupnpc gets no zero or negative
// wait.
int discoverWaitMs(const base::Context& ctx) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kDiscoverWait);
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
    wait = std::min(wait, left);
  }
  return static_cast<int>(std::max<int64_t>(wait.count(), 1));
}

}  // namespace

// Picks the address the gateway should forward to: the LAN address miniupnpc saw, else the local
// one towards the default gateway, else the one towards a fixed documentation address. The lookups
// are passed as functions and run only when the earlier choice fails.
base::Result<netip::Addr> upnpInternalClient(
    const std::string& lanAddress, const std::function<base::Result<netip::Addr>()>& gateway,
    const std::function<base::Result<netip::Addr>(const netip::Addr&)>& localFor) {
  // An IPv4-mapped IPv6 address is reduced to plain IPv4; other IPv6 addresses, unparsable text
  // and the all-zero address fall through to the lookups.
  if (auto a = netip::ParseAddr(lanAddress); a && a->Unmap().Is4() && !a->IsUnspecified()) return a->Unmap();
  if (auto gw = gateway()) {
    if (auto a = localFor(*gw)) return a;
  }
  return localFor(*netip::ParseAddr("192.0.2.1"));
}

base::Result<std::unique_ptr<upnpClient>> discoverUPnP(const base::Context& ctx) {
  // Search from the interface towards the default gateway, so that a
  // tunnel default route does not carry the search into the tunnel.
  std::string multicastIf;
  // A failed lookup is not an error here: multicastIf stays empty and the choice of interface is
  // left to miniupnpc.
  if (auto gw = defaultGateway()) {
    if (auto a = localIPFor(*gw)) multicastIf = a->String();
  }
  for (const char* st : kServices) {
    if (auto e = ctx.Err()) return e;
    int err = 0;
    // An IPv4 search with a multicast TTL of 2. A null list, whatever err holds, gives the loop
    // below nothing to visit, and the next type is tried.
    UPNPDev* devs = upnpDiscoverDevice(st, discoverWaitMs(ctx), multicastIf.empty() ? nullptr : multicastIf.c_str(),
                                       nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    std::unique_ptr<upnpClient> found;
    for (UPNPDev* d = devs; d && !found && !ctx.IsDone(); d = d->pNext) {
      UPNPUrls urls{};
      IGDdatas data{};
      char lan[64] = {0};
      // The service parsed from the description must be exactly the type searched for, because st
      // is what the client later sends with each command.
      if (UPNP_GetIGDFromUrl(d->descURL, &urls, &data, lan, sizeof lan) && urls.controlURL &&
          std::strcmp(data.first.servicetype, st) == 0) {
        // The client keeps its own copy of the control URL, since FreeUPNPUrls releases the
        // original just below.
        found = std::make_unique<miniupnpcClient>(urls.controlURL, st, lan);
      }
      FreeUPNPUrls(&urls);
    }
    freeUPNPDevlist(devs);
    if (found) return found;
  }
  return base::Error::New("no UPnP internet gateway found");
}

// Asks for the same port number outside and inside, then reads the external address. The Grant
// carries the lease of the request that succeeded: if 3600 is refused and 0 accepted, it says 0.
base::Result<Grant> upnpMap(const base::Context& ctx, upnpClient& c, const netip::Addr& local, uint16_t port,
                            uint32_t lease) {
  const std::string client = local.String();
  auto err = c.AddPortMapping(ctx, "", port, "UDP", port, client, true, kDescription, lease);
  if (err && lease != 0) {
    // Some gateways take only permanent mappings.
    lease = 0;
    err = c.AddPortMapping(ctx, "", port, "UDP", port, client, true, kDescription, 0);
  }
  if (err) return err;
  base::Result<netip::Addr> ext = base::Error::New("");
  if (auto text = c.GetExternalIPAddress(ctx); !text) {
    ext = text.error();
  } else {
    ext = netip::ParseAddr(*text);
  }
  if (!ext) {
    // The mapping was made; do not leave it behind on the gateway.
    upnpRelease(c, port);
    return ext.error();
  }
  return Grant{netip::AddrPort(*ext, port), lease};
}

// Uses a context of its own, as the caller's may be past its deadline by now and DeletePortMapping
// would then return without sending anything. The result is dropped, so a failed delete goes
// unreported.
void upnpRelease(upnpClient& c, uint16_t port) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kReleaseLimit);
  (void)c.DeletePortMapping(ctx, "", port, "UDP");
  cancel();
}

// One 10 s budget spans discovery and mapping. upnpMap itself undoes a mapping whose external
// address it cannot learn, so the early returns here release nothing.
base::Result<Mapping> upnpMapper(const base::Context& parent, uint16_t port, uint32_t lease) {
  auto [ctx, cancel] = base::WithTimeout(parent, kAttemptLimit);
  base::CancelOnExit onExit(cancel);
  auto client = discoverUPnP(ctx);
  if (!client) return client.error();
  auto local = upnpInternalClient((*client)->LANAddress(), defaultGateway, localIPFor);
  if (!local) return local.error();
  auto g = upnpMap(ctx, **client, *local, port, lease);
  if (!g) return g.error();
  // The release function needs the client after this returns. A shared_ptr capture also leaves the
  // closure copyable, which a unique_ptr capture would not.
  std::shared_ptr<upnpClient> shared = std::move(*client);
  return Mapping{*g, [shared, port] { upnpRelease(*shared, port); }};
}

}  // namespace rodiravo::portmap
