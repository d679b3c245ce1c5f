// Shared between the stack's source files; not part of the package's API.
#pragma once

#include <mutex>
#include <vector>

#include "internal/device/wireguard/tun/netstack/netstack.hpp"

namespace rodiravo::wg::tun::netstack {

extern const base::Error& ErrEOF;  // "EOF"

// An open connection; the stack detaches it (frees its control block and
// wakes its waiters) when the stack closes first.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void DetachLocked() = 0;  // core lock held
};

std::unique_lock<std::mutex> LockCore();
bool StackUp(const Stack& s);
bool StackHasV4(const Stack& s);
bool StackHasV6(const Stack& s);
const std::vector<Addr>& StackDNSServers(const Stack& s);
void RegisterConn(Stack& s, ConnBase* c);
void UnregisterConn(Stack& s, ConnBase* c);
void KickLocked(Stack& s);

}  // namespace rodiravo::wg::tun::netstack
