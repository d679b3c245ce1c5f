/*
 * Builds a Config from what the console hands out, by two routes. A claim is checked field by
 * field, its endpoint is split into host and port, and the finished Config must pass Validate
 * before it is returned. An access token, given by the caller or obtained through the device flow,
 * is used to register the device, and the same token then opens the sealed reply, which is parsed
 * as INI text. Both routes store the portal URL and call GenerateDeviceID near the end, and a
 * failing step ends the work with an error.
 */
#include "internal/config/enrolment.hpp"

#include <cstdint>
#include <string>

#include "internal/auth/agent_key.hpp"
#include "internal/auth/identity.hpp"
#include "internal/auth/login.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::config {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// host:port split the way Go's net.SplitHostPort does it: "[v6]:port" or a
// host without colons, then the last colon; none when it does not split.
std::optional<HostPort> splitHostPort(std::string_view hp) {
  const size_t i = hp.rfind(':');
  // Without a colon there is no port to split off, so the caller takes the whole text as the host.
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    // The last colon must follow the closing bracket directly. In "[2001:db8::1]:51888" the
    // bracket is at index 12 and the colon at 13, so it splits; in "[2001:db8::1]" the last colon
    // lies inside the brackets and it does not.
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // A second colon outside brackets means a bare IPv6 address such as 2001:db8::2, where the
    // last group must not be taken for a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k skip the one bracket pair already accepted, so any further bracket in host or port
  // refuses the text.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

// A port given as plain decimal digits within 1..65535; 0 otherwise.
int64_t portNumber(std::string_view s) {
  // Five digits are enough for 65535, and the limit keeps v at 99999 or less, so the sum cannot
  // overflow.
  if (s.empty() || s.size() > 5) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : 0;
}

std::string_view stripBrackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h;
}

}  // namespace

base::Result<Config> LoadFromClaimConfig(std::string_view portalURL, std::string_view privateKey,
                                         std::string_view publicKey,
                                         const std::optional<auth::ClaimConfig>& claim) {
  if (!claim) return base::Error::New("claim config missing");
  // The checks run in a fixed order, so a claim with several problems reports the first one only.
  if (!claim->Claimed) return base::Error::New("device has not been claimed yet");
  const std::string_view serverKey = base::TrimSpace(claim->ServerKey);
  if (serverKey.empty()) return base::Error::New("claim config missing server_key");
  const std::string_view assigned = base::TrimSpace(claim->AssignedIP);
  if (assigned.empty()) return base::Error::New("claim config missing assigned_ip");
  auto prefix = base::netip::ParsePrefix(assigned);
  if (!prefix) return base::Errorf("parse assigned_ip: %w", prefix.error());

  const std::string_view endpoint = base::TrimSpace(claim->Endpoint);
  std::string host;
  int64_t port = 0;
  if (auto hp = splitHostPort(endpoint)) {
    host = std::string(stripBrackets(hp->host));
    // "0" leaves the choice to listen_port; anything else must be a port.
    port = portNumber(hp->port);
    // portNumber returns 0 for a zero port and for bad text alike, so the text is looked at again:
    // "0" and "00" pass, while "", "port" and "70000" are errors.
    if (port == 0 && (hp->port.empty() || hp->port.find_first_not_of('0') != std::string::npos)) {
      return base::Errorf("claim config endpoint %q: invalid port %q", endpoint, hp->port);
    }
  } else {
    // "[v6]" without a port: the address, not a name to look up.
    host = std::string(endpoint.size() > 1 && endpoint.front() == '[' && endpoint.back() == ']'
                           ? endpoint.substr(1, endpoint.size() - 2)
                           : endpoint);
  }
  if (port == 0) port = claim->ListenPort;
  if (port == 0) port = kDefaultServerPort;

  Config cfg;
  cfg.PrivateKey = std::string(base::TrimSpace(privateKey));
  cfg.PublicKey = std::string(base::TrimSpace(publicKey));
  cfg.Server.Endpoint = host;
  cfg.Server.Port = port;
  cfg.Server.PublicKey = std::string(serverKey);
  // An empty list in the claim leaves the field unset, which IsNull can tell from a list that was
  // assigned.
  if (!claim->AllowedIPs.empty()) cfg.Server.AllowedIPs = claim->AllowedIPs;
  cfg.Server.PersistentKeepalive = claim->PersistentKeepalive != 0 ? claim->PersistentKeepalive : 25;
  cfg.Interface.Addresses = std::vector<base::netip::Prefix>{*prefix};
  // The claim's ListenPort has already served as the hub's port; it is not the port this device
  // listens on.
  cfg.Interface.ListenPort = 0;
  cfg.Interface.MTU = claim->MTU != 0 ? claim->MTU : kDefaultMTU;
  if (!claim->DNSServers.empty()) cfg.Interface.DNS = claim->DNSServers;
  cfg.Auth.PortalURL = std::string(portalURL);

  cfg.GenerateDeviceID();
  // Validate also fills defaults in cfg, such as the TUN name, so it has to run on the object that
  // is returned.
  if (base::Error err = cfg.Validate()) return err;
  return cfg;
}

base::Result<Config> registerAndDecryptConfig(const base::Context& ctx, std::string_view portalURL,
                                              std::string_view accessToken) {
  auto deviceID = auth::HashedDeviceID();
  if (!deviceID) return base::Errorf("get device id: %w", deviceID.error());
  auto reg = auth::RegisterDevice(ctx, portalURL, accessToken, *deviceID);
  if (!reg) return base::Errorf("register device: %w", reg.error());
  // Opening needs the nonce of this very registration and the token it was made with; a changed
  // byte in the reply fails authentication here.
  auto plain = auth::OpenSealedConfig(accessToken, reg->Nonce, reg->Response.EncryptedConfig);
  if (!plain) return base::Errorf("decrypt config: %w", plain.error());

  // The parser has no error result: lines it cannot use are skipped, so an incomplete text still
  // gives a Config.
  Config cfg = parseTraditionalWireGuardConfig(*plain);
  cfg.Auth.PortalURL = std::string(portalURL);
  cfg.Auth.Token = reg->Response.Token;
  if (!reg->Response.ServerURL.empty()) cfg.Auth.ServerURL = reg->Response.ServerURL;
  cfg.HandoffURL = reg->Response.HandoffURL;
  cfg.GenerateDeviceID();
  return cfg;
}

base::Result<Config> LoadFromDeviceFlow(const base::Context& ctx, std::string_view portalURL) {
  auto key = auth::LoadAgentKey();
  if (!key) return base::Errorf("device flow: %w", key.error());
  auto token = auth::RunDeviceFlow(ctx, portalURL, *key);
  // Key and login errors share the "device flow" prefix, while errors from the registration below
  // keep the prefix of their own step.
  if (!token) return base::Errorf("device flow: %w", token.error());
  return registerAndDecryptConfig(ctx, portalURL, *token);
}

base::Result<Config> LoadFromToken(const base::Context& ctx, std::string_view portalURL,
                                   std::string_view accessToken) {
  return registerAndDecryptConfig(ctx, portalURL, accessToken);
}

}  // namespace rodiravo::config
