// The command line's check of the daemon's end, over each platform's
// owner lookups.
#include "internal/agent/api_caller.hpp"

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"

namespace rodiravo::agent {

namespace {

#if defined(_WIN32)
// Decides whether a loopback connection ends at a privileged user's socket by looking up the owner
// of its server end. When that owner cannot be read, the listeners on the port are searched, but
// just to name another user in the refusal. An empty error means success, and refusals that name a
// user carry ErrForeignDaemon as a cause.
constexpr const char* kSuperuser = "LocalSystem";
#else
constexpr const char* kSuperuser = "root";
#endif

std::optional<uint32_t> ipv4(const std::string& text) {
  auto a = base::netip::ParseAddr(text);
  if (!a || !a->Is4()) return std::nullopt;
  const auto b = a->As4();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

base::Error CheckDaemonConnection(const std::string& localIP, int localPort, const std::string& peerIP, int peerPort,
                                  std::chrono::milliseconds wait) {
  const auto l = ipv4(localIP), p = ipv4(peerIP);
  // The range is checked before the casts to 16 bits below, which would turn 65536 into 0.
  if (!l || !p || localPort <= 0 || localPort > 65535 || peerPort <= 0 || peerPort > 65535) {
    return base::Errorf("the control API connection %s:%d is not an IPv4 loopback one", peerIP, peerPort);
  }
  const tcpFourTuple conn{*l, static_cast<uint16_t>(localPort), *p, static_cast<uint16_t>(peerPort)};
  auto foreign = [&](const std::string& who) {
    return base::Error::WithCauses(
        base::Sprintf("the control API port %d is held by %s, not by %s or by this user; nothing was sent to it",
                      peerPort, who, kSuperuser),
        {ErrForeignDaemon()});
  };
  auto owner = daemonEndOwner(conn, wait);
  if (owner) {
    if (uidPrivileged(*owner)) return {};
    return foreign(describeUID(*owner));
  }
  // No owner to read from this connection: name another user's listener
  // on the port when there is one.
  if (auto ls = loopbackListeners(static_cast<uint16_t>(peerPort))) {
    std::string who;
    for (const auto& h : *ls) {
      if (h.Inode != 0 && uidPrivileged(h.UID)) continue;
      who += (who.empty() ? "" : ", ") + describeUID(h.UID);
    }
    // Privileged listeners alone do not make the check pass: they do not show who holds this
    // connection.
    if (!who.empty()) return foreign(who);
  }
  return base::Errorf("cannot tell who holds the control API port %d: %v", peerPort, owner.error());
}

}  // namespace rodiravo::agent
