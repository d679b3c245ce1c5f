// Who may drive the daemon on Windows: the process owning the client socket
// of the connection, found in the TCP owner table, and its token's groups.
// The host sits behind callerHost so the rules build and run anywhere; the
// Windows shim fills it from GetExtendedTcpTable (TCP_TABLE_OWNER_PID_ALL),
// OpenProcessToken/GetTokenInformation and LookupAccountName.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/agent/api_http.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::agent {

// One row of the TCP owner table, addresses and ports in host order.
struct tcpOwnerRow {
  uint32_t LocalAddr = 0;
  uint16_t LocalPort = 0;
  uint32_t RemoteAddr = 0;
  uint16_t RemotePort = 0;
  uint32_t PID = 0;
};

class callerHost {
 public:
  virtual ~callerHost() = default;
  virtual base::Result<std::vector<tcpOwnerRow>> TCPOwnerTable() = 0;
  // The user SID and the enabled group SIDs of the process's token.
  virtual base::Result<std::vector<std::string>> TokenSIDs(uint32_t pid) = 0;
  // The SID of a local group; an error when there is none.
  virtual base::Result<std::string> GroupSID(const std::string& name) = 0;
};

inline constexpr const char* kLocalSystemSID = "S-1-5-18";
inline constexpr const char* kAdministratorsSID = "S-1-5-32-544";

// LocalSystem, Administrators or the operator group (a missing group admits
// nobody more). A caller that cannot be identified is an error, which the
// guard answers with 403.
base::Result<bool> tokenCallerAllowed(callerHost& host, const tcpFourTuple& conn, const std::string& group);

}  // namespace rodiravo::agent
