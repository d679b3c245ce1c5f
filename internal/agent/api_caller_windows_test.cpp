// The control API's caller identity over the system's own calls: the TCP
// owner table, process tokens and account lookups.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/agent/api_caller.hpp"
#include "internal/agent/api_caller_tokens.hpp"
#include "internal/agent/caller_testing.hpp"
#include "internal/base/socket_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace std::chrono_literals;

TEST(CallerWindows, TokensAndGroups) {
  callerHost& h = CurrentCallerHost();
  auto self = h.SelfUserSID();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->rfind("S-1-5-", 0), 0u) << *self;
  auto id = h.TokenIdentity(::GetCurrentProcessId());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->User, *self);
  EXPECT_FALSE(id->Groups.empty());
  // The process's own user drives its daemon, whatever its groups.
  const uint32_t n = CallerNumbers().Number(*id);
  EXPECT_TRUE(uidPrivileged(n));
  EXPECT_TRUE(uidAllowed(n, "no-such-group-rodiravo"));
  EXPECT_NE(describeUID(n).find(*self), std::string::npos) << describeUID(n);
  EXPECT_TRUE(uidPrivileged(0));  // LocalSystem
  EXPECT_FALSE(uidAllowed(65534, "Administrators"));

  auto admins = h.GroupSID("Administrators");
  ASSERT_TRUE(admins) << admins.error().Text();
  EXPECT_EQ(*admins, kAdministratorsSID);
  EXPECT_FALSE(h.GroupSID("no-such-group-rodiravo"));

  // No process, or one that is not there: errors, never an identity.
  EXPECT_FALSE(h.TokenIdentity(0));
  auto gone = h.TokenIdentity(0xfffffff0u);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find("OpenProcess"), std::string::npos) << gone.error().Text();
}

// A loopback connection of this process, both ends.
struct loopConn {
  base::OwnedSocket listener, client, server;
  uint16_t port = 0, clientPort = 0;
  loopConn() {
    listener.s = base::testing::ListenLoopbackTCP(4, port);
    client.s = base::OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(client.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t l = sizeof a;
    ::getsockname(client.s, reinterpret_cast<sockaddr*>(&a), &l);
    clientPort = ntohs(a.sin_port);
    sockaddr_storage from{};
    server.s = base::AcceptSocket(listener.s, from);
  }
  // Seen from the server: Local is its end.
  tcpFourTuple fromServer() const { return {0x7f000001, port, 0x7f000001, clientPort}; }
};

TEST(CallerWindows, TheLoopbackConnectionsOwner) {
  loopConn c;
  ASSERT_NE(c.clientPort, 0);
  auto rows = CurrentCallerHost().TCPOwnerTable();
  ASSERT_TRUE(rows) << rows.error().Text();
  // Both ends of the connection are rows, matched on both ends, with one process.
  const tcpOwnerRow *clientRow = nullptr, *serverRow = nullptr;
  for (const auto& r : *rows) {
    if (r.LocalPort == c.clientPort && r.RemotePort == c.port && r.LocalAddr == 0x7f000001) clientRow = &r;
    if (r.LocalPort == c.port && r.RemotePort == c.clientPort && r.RemoteAddr == 0x7f000001) serverRow = &r;
  }
  ASSERT_NE(clientRow, nullptr);
  ASSERT_NE(serverRow, nullptr);
  EXPECT_EQ(clientRow->State, 5u);  // established
  EXPECT_EQ(clientRow->PID, serverRow->PID);

  auto caller = socketOwnerUID(c.fromServer());
  const std::string client = "127.0.0.1";
  auto check = CheckDaemonConnection(client, c.clientPort, client, c.port, 200ms);
  if (clientRow->PID == 0) {
    // wine keeps no owners: the caller is unknown, so the guard refuses it,
    // and the command line believes no daemon there.
    ASSERT_FALSE(caller);
    EXPECT_EQ(caller.error().Text(), "the TCP owner table names no process for the client socket");
    ASSERT_TRUE(check);
    EXPECT_EQ(check.Text().rfind("cannot tell who holds the control API port", 0), 0u) << check.Text();
    EXPECT_TRUE(ownLoopbackPorts(c.port, c.port).empty());
    auto ls = loopbackListeners(c.port);
    ASSERT_TRUE(ls);
    EXPECT_TRUE(ls->empty());
  } else {
    EXPECT_EQ(clientRow->PID, ::GetCurrentProcessId());
    ASSERT_TRUE(caller) << caller.error().Text();
    EXPECT_TRUE(uidAllowed(*caller, "rodiravo"));
    EXPECT_FALSE(check) << check.Text();
    EXPECT_EQ(ownLoopbackPorts(c.port, c.port), std::vector<int>{c.port});
  }

  // With the rows given a process, the rest is the system's: the token of
  // this process is this user, who may drive the daemon and trust it.
  testing::ownPortsScope own;
  own.Own(c.port);
  caller = socketOwnerUID(c.fromServer());
  ASSERT_TRUE(caller) << caller.error().Text();
  EXPECT_TRUE(uidAllowed(*caller, "rodiravo"));
  EXPECT_FALSE(CheckDaemonConnection(client, c.clientPort, client, c.port, 200ms));
  EXPECT_EQ(ownLoopbackPorts(c.port, c.port), std::vector<int>{c.port});
  // Another connection's ends are not this one's.
  EXPECT_EQ(socketOwnerUID({0x7f000001, c.port, 0x7f000001, static_cast<uint16_t>(c.clientPort + 1)}).error().Text(),
            "no owner for the client socket");
}

}  // namespace
}  // namespace rodiravo::agent
