#include "internal/agent/api_caller_tokens.hpp"

#include <algorithm>

#include "internal/base/format.hpp"

namespace rodiravo::agent {

base::Result<bool> tokenCallerAllowed(callerHost& host, const tcpFourTuple& conn, const std::string& group) {
  auto rows = host.TCPOwnerTable();
  if (!rows) return base::Unexpected(base::Wrap(rows.error(), "tcp owner table"));
  // The client's socket: its local end is the connection's remote end.
  const tcpOwnerRow* hit = nullptr;
  for (const auto& r : *rows) {
    if (r.LocalAddr == conn.RemoteAddr && r.LocalPort == conn.RemotePort && r.RemoteAddr == conn.LocalAddr &&
        r.RemotePort == conn.LocalPort) {
      hit = &r;
      break;
    }
  }
  if (!hit) return base::Unexpected(base::Error::New("no owner for the client socket"));
  auto sids = host.TokenSIDs(hit->PID);
  if (!sids) return base::Unexpected(base::Wrap(sids.error(), base::Sprintf("token of process %d", hit->PID)));
  auto has = [&](const std::string& sid) { return std::find(sids->begin(), sids->end(), sid) != sids->end(); };
  if (has(kLocalSystemSID) || has(kAdministratorsSID)) return true;
  auto op = host.GroupSID(group);
  return op && !op->empty() && has(*op);
}

}  // namespace rodiravo::agent
