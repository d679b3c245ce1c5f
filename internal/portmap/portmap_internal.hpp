// The mapper's pieces, for its own sources and tests.
#pragma once

#include <istream>
#include <span>
#include <string>
#include <vector>

#include "internal/portmap/portmap.hpp"

namespace rodiravo::portmap {

// The first default route's gateway of a /proc/net/route text.
base::Result<base::netip::Addr> parseProcNetRoute(std::istream& in);
base::Result<base::netip::Addr> defaultGateway();
// The local IPv4 address the system would send to dst from (nothing is sent).
base::Result<base::netip::Addr> localIPFor(const base::netip::Addr& dst);

// What one NAT-PMP reply means for the try: take it, try again (short,
// another version or opcode), or fail with the gateway's result code.
enum class natpmpVerdict { accept, retry, fail };
natpmpVerdict checkNatpmpReply(std::span<const uint8_t> reply, uint8_t wantOpcode, base::Error* err);
// The external address and the mapping from the two accepted replies.
base::Result<Grant> decodeNatpmpReplies(std::span<const uint8_t> addrReply, std::span<const uint8_t> mapReply);

// One request to the gateway's NAT-PMP port: two tries (250 ms, 500 ms).
base::Result<std::vector<uint8_t>> natpmpExchange(const base::netip::Addr& gw, std::span<const uint8_t> req,
                                                  uint8_t wantOpcode, uint16_t port = kNatPmpPort);
base::Result<Grant> natpmpMap(const base::netip::Addr& gw, uint16_t port, uint32_t lease,
                              uint16_t serverPort = kNatPmpPort);

// One UPnP IGD connection service.
class upnpClient {
 public:
  virtual ~upnpClient() = default;
  virtual base::Error AddPortMapping(const base::Context& ctx, const std::string& remoteHost, uint16_t externalPort,
                                     const std::string& protocol, uint16_t internalPort,
                                     const std::string& internalClient, bool enabled, const std::string& description,
                                     uint32_t leaseSeconds) = 0;
  virtual base::Error DeletePortMapping(const base::Context& ctx, const std::string& remoteHost,
                                        uint16_t externalPort, const std::string& protocol) = 0;
  virtual base::Result<std::string> GetExternalIPAddress(const base::Context& ctx) = 0;
  // This host's address on the link to the gateway, as the client reached
  // it; empty when unknown.
  virtual std::string LANAddress() const { return {}; }
};

// The mapping's internal client: the address of the interface that routes
// to the gateway outside the tunnel (never the overlay address that a
// tunnel default route, as while an exit node is in use, would give for
// an outside address). In order: the address the gateway was reached from,
// the source towards the default gateway of the host's route table, the
// source towards an outside address.
base::Result<base::netip::Addr> upnpInternalClient(
    const std::string& lanAddress, const std::function<base::Result<base::netip::Addr>()>& gateway,
    const std::function<base::Result<base::netip::Addr>(const base::netip::Addr&)>& localFor);

// Finds a gateway's WANIPConnection:2, WANIPConnection:1 or WANPPPConnection:1.
base::Result<std::unique_ptr<upnpClient>> discoverUPnP(const base::Context& ctx);
base::Result<Grant> upnpMap(const base::Context& ctx, upnpClient& c, const base::netip::Addr& local, uint16_t port,
                            uint32_t lease);
// DeletePortMapping of port, within 3 s of its own; the result is not looked at.
void upnpRelease(upnpClient& c, uint16_t port);
// The mapper's upnp function: discovery, mapping and its release, within 10 s.
base::Result<Mapping> upnpMapper(const base::Context& ctx, uint16_t port, uint32_t lease);

}  // namespace rodiravo::portmap
