// Who may drive the daemon on Windows: the process owning the client socket
// of the connection, found in the TCP owner table, and its token's user and
// groups. The host sits behind callerHost so the rules build and run
// anywhere; api_caller_windows.cpp fills it from GetExtendedTcpTable
// (TCP_TABLE_OWNER_PID_ALL, IPv4 and IPv6), OpenProcessToken and
// GetTokenInformation, and LookupAccountName.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/api_http.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::agent {

// One row of the TCP owner table, addresses and ports in host order (IPv6
// rows with IPv4-mapped addresses as their IPv4 form).
struct tcpOwnerRow {
  uint32_t LocalAddr = 0;
  uint16_t LocalPort = 0;
  uint32_t RemoteAddr = 0;
  uint16_t RemotePort = 0;
  uint32_t PID = 0;
  uint32_t State = 0;  // MIB_TCP_STATE: 2 listening, 5 established, 11 time-wait
};
inline constexpr uint32_t kTCPStateListen = 2;

// The IPv4 form of a 16-byte IPv6 address when it has one that a loopback
// IPv4 connection can carry: ::ffff:a.b.c.d, and the wildcard :: as 0.0.0.0.
std::optional<uint32_t> ipv4Form(const std::array<uint8_t, 16>& a);

// A token as the rules see it.
struct callerIdentity {
  std::string User;                 // the user SID, "S-1-5-21-..."
  std::vector<std::string> Groups;  // the group SIDs enabled for access (not deny-only)
  bool operator==(const callerIdentity&) const = default;
};

class callerHost {
 public:
  virtual ~callerHost() = default;
  virtual base::Result<std::vector<tcpOwnerRow>> TCPOwnerTable() = 0;
  virtual base::Result<callerIdentity> TokenIdentity(uint32_t pid) = 0;
  // The SID of a local group; an error when there is none.
  virtual base::Result<std::string> GroupSID(const std::string& name) = 0;
  // The user SID of this process's own token.
  virtual base::Result<std::string> SelfUserSID() = 0;
  // "DOMAIN\name" of a SID; "" when it names no account.
  virtual std::string AccountName(const std::string& sid) = 0;
};

inline constexpr const char* kLocalSystemSID = "S-1-5-18";
inline constexpr const char* kAdministratorsSID = "S-1-5-32-544";

// LocalSystem, a token with Administrators enabled, or the daemon's own user.
bool identityPrivileged(const callerIdentity& id, const std::string& selfUser);

// The process holding the socket at the other end of conn (conn seen from
// this end: Local is ours), matched on both ends; what names that socket in
// the errors. A socket the table does not show, or shows without a process
// (closed, time-wait, or a table that keeps no owners), is an error.
base::Result<uint32_t> peerOwnerPID(const std::vector<tcpOwnerRow>& rows, const tcpFourTuple& conn, const char* what);

// Privileged, or a member of the operator group (a missing group admits
// nobody more). A caller that cannot be identified is an error, which the
// guard answers with 403.
base::Result<bool> tokenCallerAllowed(callerHost& host, const tcpFourTuple& conn, const std::string& group);

// Callers numbered for the server, which keys callers (connection shares,
// the owner found at accept) by a number: LocalSystem is 0, the place of
// the Linux root; every other identity gets a number of its own, never
// reused, so a number held past the table's reset names no one rather
// than someone else. Thread-safe.
class callerNumbers {
 public:
  explicit callerNumbers(size_t maxKnown = 4096) : max_(maxKnown) {}
  uint32_t Number(const callerIdentity& id);
  std::optional<callerIdentity> Identity(uint32_t n) const;

 private:
  static constexpr uint32_t kFirst = 1000;
  mutable std::mutex mu_;
  size_t max_;
  uint32_t next_ = kFirst;
  std::map<uint32_t, callerIdentity> byNumber_;
};

#if defined(_WIN32)
// Puts a host in place of the system's (nullptr: the system's again), for
// tests whose owner table must name processes where the host's does not.
void SetCallerHostForTesting(callerHost* host);
// The host in use, and the numbers of the callers it named.
callerHost& CurrentCallerHost();
callerNumbers& CallerNumbers();
#endif

}  // namespace rodiravo::agent
