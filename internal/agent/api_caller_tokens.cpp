/*
 * Decides whether the process at the other end of a TCP connection may drive the daemon. The
 * connection's client end is looked up in the owner table, the PID found there gives a token
 * identity, and that identity is tested for privilege first and for the operator group second. A
 * failure on the way to the identity is returned as an error, apart from a plain refusal.
 * Separately, identities are mapped to numbers and back under a mutex.
 */
#include "internal/agent/api_caller_tokens.hpp"

#include <algorithm>

#include "internal/base/format.hpp"

namespace rodiravo::agent {

std::optional<uint32_t> ipv4Form(const std::array<uint8_t, 16>& a) {
  const bool zeros = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; });
  if (!zeros) return std::nullopt;
  const uint32_t low = uint32_t{a[12]} << 24 | uint32_t{a[13]} << 16 | uint32_t{a[14]} << 8 | a[15];
  if (a[10] == 0xff && a[11] == 0xff) return low;
  if (a[10] == 0 && a[11] == 0 && low == 0) return 0u;
  return std::nullopt;
}

bool identityPrivileged(const callerIdentity& id, const std::string& selfUser) {
  if (id.User == kLocalSystemSID || (!selfUser.empty() && id.User == selfUser)) return true;
  return std::find(id.Groups.begin(), id.Groups.end(), kAdministratorsSID) != id.Groups.end() ||
         std::find(id.Groups.begin(), id.Groups.end(), kLocalSystemSID) != id.Groups.end();
}

base::Result<uint32_t> peerOwnerPID(const std::vector<tcpOwnerRow>& rows, const tcpFourTuple& conn, const char* what) {
  for (const auto& r : rows) {
    // The other end's local end is our remote end.
    if (r.LocalAddr != conn.RemoteAddr || r.LocalPort != conn.RemotePort || r.RemoteAddr != conn.LocalAddr ||
        r.RemotePort != conn.LocalPort) {
      continue;
    }
    if (r.PID == 0) return base::Unexpected(base::Errorf("the TCP owner table names no process for %s", what));
    return r.PID;
  }
  return base::Unexpected(base::Errorf("no owner for %s", what));
}

base::Result<bool> tokenCallerAllowed(callerHost& host, const tcpFourTuple& conn, const std::string& group) {
  auto rows = host.TCPOwnerTable();
  if (!rows) return base::Unexpected(base::Wrap(rows.error(), "tcp owner table"));
  auto pid = peerOwnerPID(*rows, conn, "the client socket");
  if (!pid) return base::Unexpected(pid.error());
  auto id = host.TokenIdentity(*pid);
  if (!id) return base::Unexpected(base::Wrap(id.error(), base::Sprintf("token of process %d", *pid)));
  auto self = host.SelfUserSID();
  if (identityPrivileged(*id, self ? *self : std::string())) return true;
  auto op = host.GroupSID(group);
  // A failed group lookup or an empty SID ends as false, not as an error: the caller is known,
  // just not admitted.
  return op && !op->empty() && std::find(id->Groups.begin(), id->Groups.end(), *op) != id->Groups.end();
}

uint32_t callerNumbers::Number(const callerIdentity& id) {
  if (id.User == kLocalSystemSID) return 0;
  std::lock_guard l(mu_);
  // Groups are compared in order too, so the same SIDs listed differently count as another
  // identity.
  for (const auto& [n, known] : byNumber_) {
    if (known == id) return n;
  }
  // next_ is left alone, so numbering goes on past the cleared entries: with room for two and 1000
  // and 1001 taken, a third identity empties the map and gets 1002.
  if (byNumber_.size() >= max_) byNumber_.clear();
  // Past the last number, start again above the reserved ones: by then the
  // old holders of these numbers are long gone.
  if (next_ == UINT32_MAX) next_ = kFirst;
  const uint32_t n = next_++;
  byNumber_[n] = id;
  return n;
}

std::optional<callerIdentity> callerNumbers::Identity(uint32_t n) const {
  if (n == 0) return callerIdentity{kLocalSystemSID, {}};
  std::lock_guard l(mu_);
  auto it = byNumber_.find(n);
  if (it == byNumber_.end()) return std::nullopt;
  return it->second;
}

}  // namespace rodiravo::agent
