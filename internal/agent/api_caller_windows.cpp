// Who calls the control API, on Windows: the owner of a loopback connection
// is the token of the process holding its client socket (the rules over the
// host's calls are api_caller_tokens.cpp). A caller whose process or token
// cannot be read is refused.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "internal/agent/api_caller.hpp"
#include "internal/agent/api_caller_tokens.hpp"
#include "internal/agent/owner_windows.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::agent {

namespace {

// Takes the code as an argument so that it is read at the point of failure, before another call
// can replace the thread's last error.
base::Error callError(const char* call, DWORD code) {
  return base::Errorf("%s: %s", call, base::WindowsErrorText(code));
}

// One table of GetExtendedTcpTable, asked again while it grows. The first
// try has room for a busy host's table: every call walks all sockets.
base::Error readTable(ULONG family, std::vector<uint8_t>& buf) {
  // The buffer only grows, so a caller that passes the same one for a second family starts with
  // the room the first one needed.
  if (buf.size() < 65536) buf.resize(65536);
  DWORD rc = NO_ERROR;
  for (int tries = 0; tries < 5; ++tries) {
    // The call overwrites size with the bytes it needs, so it is set from the buffer again on each
    // try.
    DWORD size = static_cast<DWORD>(buf.size());
    rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return {};
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    // Sockets may open between two tries, so some slack is added: a table needing 70000 bytes gets
    // a buffer of 86384.
    buf.resize(size + 16384);
  }
  // After five tries that were all too small, rc is still ERROR_INSUFFICIENT_BUFFER and is
  // reported like other failures.
  return callError("GetExtendedTcpTable", rc);
}

// Keeps no state of its own: each answer comes from fresh system calls, and the handles opened for
// it are closed before it returns.
class systemCallerHost : public callerHost {
 public:
  base::Result<std::vector<tcpOwnerRow>> TCPOwnerTable() override {
    std::vector<tcpOwnerRow> out;
    std::vector<uint8_t> buf;
    if (auto e = readTable(AF_INET, buf)) return base::Unexpected(e);
    // t4 points into buf, so its rows must be copied to out before buf is filled again with the
    // IPv6 table.
    const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
      const auto& r = t4->table[i];
      // The table holds addresses and ports in network order, a port in the low 16 bits of its
      // DWORD. Port 9034 (0x234A) reads as 0x4A23 on a little-endian machine until ntohs turns it
      // round.
      out.push_back({ntohl(r.dwLocalAddr), ntohs(static_cast<u_short>(r.dwLocalPort)), ntohl(r.dwRemoteAddr),
                     ntohs(static_cast<u_short>(r.dwRemotePort)), r.dwOwningPid, r.dwState});
    }
    // A dual-stack socket's IPv4 connections are rows of the IPv6 table.
    if (auto e = readTable(AF_INET6, buf)) return base::Unexpected(e);
    const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
      const auto& r = t6->table[i];
      std::array<uint8_t, 16> l{}, rm{};
      std::copy(std::begin(r.ucLocalAddr), std::end(r.ucLocalAddr), l.begin());
      std::copy(std::begin(r.ucRemoteAddr), std::end(r.ucRemoteAddr), rm.begin());
      auto la = ipv4Form(l), ra = ipv4Form(rm);
      if (!la || !ra) continue;
      out.push_back({*la, ntohs(static_cast<u_short>(r.dwLocalPort)), *ra, ntohs(static_cast<u_short>(r.dwRemotePort)),
                     r.dwOwningPid, r.dwState});
    }
    return out;
  }

  base::Result<callerIdentity> TokenIdentity(uint32_t pid) override {
    if (pid == 0) return base::Unexpected(base::Error::New("process 0 holds no sockets"));
    // The limited query right is enough to open the token, and it is granted for some processes
    // that refuse the full one.
    HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (proc == nullptr) return base::Unexpected(callError("OpenProcess", ::GetLastError()));
    HANDLE token = nullptr;
    const bool opened = ::OpenProcessToken(proc, TOKEN_QUERY, &token);
    // Saved before CloseHandle, which may change the last error. The process handle is not needed
    // once the token is open.
    const DWORD openErr = ::GetLastError();
    ::CloseHandle(proc);
    if (!opened) return base::Unexpected(callError("OpenProcessToken", openErr));
    auto id = identityOf(token);
    ::CloseHandle(token);
    return id;
  }

  base::Result<std::string> GroupSID(const std::string& name) override {
    const std::wstring w = base::Utf16(name);
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, w.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    // The first lookup is expected to fail for want of buffers and only reports the sizes. A size
    // still zero means the name was not resolved at all.
    if (sidSize == 0) return base::Unexpected(callError("LookupAccountNameW", ::GetLastError()));
    std::vector<uint8_t> sid(sidSize);
    std::wstring domain(domainSize + 1, L'\0');
    if (!::LookupAccountNameW(nullptr, w.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
      return base::Unexpected(callError("LookupAccountNameW", ::GetLastError()));
    }
    // Account names share one lookup, so a user with the configured name would resolve too. Local
    // groups, Administrators among them, are of type alias.
    if (use != SidTypeAlias && use != SidTypeGroup && use != SidTypeWellKnownGroup) {
      return base::Unexpected(base::Errorf("%s is not a group", name));
    }
    return SIDText(sid.data());
  }

  // Reads the process token, not the thread's, so impersonation on the calling thread does not
  // change the answer.
  base::Result<std::string> SelfUserSID() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return base::Unexpected(callError("OpenProcessToken", ::GetLastError()));
    }
    auto id = identityOf(token);
    ::CloseHandle(token);
    if (!id) return base::Unexpected(id.error());
    return id->User;
  }

  std::string AccountName(const std::string& sidString) override {
    PSID sid = nullptr;
    // The SID is allocated by this call and must be released with LocalFree, whether or not the
    // lookup below succeeds.
    if (!::ConvertStringSidToSidW(base::Utf16(sidString).c_str(), &sid)) return "";
    wchar_t name[256], domain[256];
    DWORD n = 256, d = 256;
    SID_NAME_USE use{};
    const bool ok = ::LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use);
    ::LocalFree(sid);
    if (!ok) return "";
    // On success d is the length of the domain without its terminator, so 0 means there is none
    // and the backslash is left out.
    return d > 0 ? base::Utf8(domain) + "\\" + base::Utf8(name) : base::Utf8(name);
  }

 private:
  // Asks for the size first, then for the data. The structures returned hold pointers to SIDs
  // inside this same buffer, so they may be read only while the vector lives, and a copy of the
  // vector would still point into the original.
  static base::Result<std::vector<uint8_t>> info(HANDLE token, TOKEN_INFORMATION_CLASS cls, const char* what) {
    DWORD need = 0;
    ::GetTokenInformation(token, cls, nullptr, 0, &need);
    std::vector<uint8_t> buf(need);
    if (need == 0 || !::GetTokenInformation(token, cls, buf.data(), need, &need)) {
      return base::Unexpected(base::Wrap(callError("GetTokenInformation", ::GetLastError()), what));
    }
    return buf;
  }

  static base::Result<callerIdentity> identityOf(HANDLE token) {
    auto user = info(token, TokenUser, "user");
    if (!user) return base::Unexpected(user.error());
    callerIdentity id;
    id.User = SIDText(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
    if (id.User.empty()) return base::Unexpected(callError("ConvertSidToStringSidW", ::GetLastError()));
    auto groups = info(token, TokenGroups, "groups");
    if (!groups) return base::Unexpected(groups.error());
    const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
    for (DWORD i = 0; i < g->GroupCount; ++i) {
      // A deny-only group (Administrators in a filtered token) grants nothing.
      const DWORD a = g->Groups[i].Attributes;
      if ((a & SE_GROUP_ENABLED) == 0 || (a & SE_GROUP_USE_FOR_DENY_ONLY) != 0) continue;
      // A group whose SID has no text form is skipped, which can only lower what the token is
      // granted.
      if (std::string s = SIDText(g->Groups[i].Sid); !s.empty()) id.Groups.push_back(std::move(s));
    }
    return id;
  }
};

// Not owned: a host set here must outlive every call that may still use it. Null selects the
// system's.
std::atomic<callerHost*> testHost{nullptr};

// The number of the process's token; an error when it cannot be read.
base::Result<uint32_t> processCaller(uint32_t pid) {
  auto id = CurrentCallerHost().TokenIdentity(pid);
  if (!id) return base::Unexpected(base::Wrap(id.error(), base::Sprintf("token of process %d", pid)));
  return CallerNumbers().Number(*id);
}

base::Result<std::vector<tcpOwnerRow>> ownerTable() {
  auto rows = CurrentCallerHost().TCPOwnerTable();
  if (!rows) return base::Unexpected(base::Wrap(rows.error(), "tcp owner table"));
  return rows;
}

// Listening sockets a connection to 127.0.0.1 reaches, with their ports.
template <class Each>
base::Error eachLoopbackListener(Each each) {
  auto rows = ownerTable();
  if (!rows) return rows.error();
  for (const auto& r : *rows) {
    if (r.State == kTCPStateListen && (r.LocalAddr == INADDR_ANY || r.LocalAddr == INADDR_LOOPBACK)) each(r);
  }
  return {};
}

// The number beside Inode 0 is UINT32_MAX, which callerNumbers does not hand out, so it cannot
// match a known caller. Inode 1 only marks the owner as known.
listenerOwner ownerOf(const tcpOwnerRow& r) {
  auto n = processCaller(r.PID);
  // Inode 0: no process known to hold it, which no check takes for ours.
  return n ? listenerOwner{*n, 1} : listenerOwner{UINT32_MAX, 0};
}

}  // namespace

void SetCallerHostForTesting(callerHost* host) { testHost.store(host); }

const std::string& ProcessUserSID() {
  // Worked out once, by the host in use at the first call, and kept for the life of the process,
  // so a host set later does not change it. A failed read is kept as the empty string, for which
  // identityPrivileged skips the own-user rule.
  static const std::string s = [] {
    auto u = CurrentCallerHost().SelfUserSID();
    return u ? *u : std::string();
  }();
  return s;
}

callerNumbers& CallerNumbers() {
  // One table for the whole process, so a number given out when a connection is looked up can be
  // resolved later by the uid functions.
  static callerNumbers n;
  return n;
}

callerHost& CurrentCallerHost() {
  static systemCallerHost system;
  callerHost* h = testHost.load();
  return h != nullptr ? *h : system;
}

// Here conn is seen from the server, so the far end that peerOwnerPID matches is the client's
// socket.
base::Result<uint32_t> socketOwnerUID(const tcpFourTuple& conn) {
  auto rows = ownerTable();
  if (!rows) return base::Unexpected(rows.error());
  auto pid = peerOwnerPID(*rows, conn, "the client socket");
  if (!pid) return base::Unexpected(pid.error());
  return processCaller(*pid);
}

// Windows names the listener's process for a connection still in its
// queue, so there is nothing to wait for: a row without a process is no
// owner.
base::Result<uint32_t> daemonEndOwner(const tcpFourTuple& conn, std::chrono::milliseconds) {
  // Here conn is seen from the client, so the same match finds the server's socket. The timeout
  // goes unused.
  auto rows = ownerTable();
  if (!rows) return base::Unexpected(rows.error());
  auto pid = peerOwnerPID(*rows, conn, "the server's end of the connection");
  if (!pid) return base::Unexpected(pid.error());
  return processCaller(*pid);
}

// A listener whose process or token cannot be read names no one: it is
// left out, and the caller cannot tell who holds the port.
base::Result<std::vector<listenerOwner>> loopbackListeners(uint16_t port) {
  std::vector<listenerOwner> out;
  // The lambda cannot return an error, so unreadable owners are dropped one by one. Only a failure
  // to read the table itself fails the call.
  base::Error err = eachLoopbackListener([&](const tcpOwnerRow& r) {
    if (r.LocalPort != port) return;
    if (const listenerOwner o = ownerOf(r); o.Inode != 0) out.push_back(o);
  });
  if (err) return base::Unexpected(err);
  return out;
}

bool uidPrivileged(uint32_t uid) {
  // A number unknown to the table, for instance one from before a reset, has no identity and is
  // not privileged.
  auto id = CallerNumbers().Identity(uid);
  return id && identityPrivileged(*id, ProcessUserSID());
}

// Applies the rule of tokenCallerAllowed to a number already given out. The caller's groups are
// those its token had when it was numbered, while the operator group is looked up anew on each
// call.
bool uidAllowed(uint32_t uid, const std::string& group) {
  auto id = CallerNumbers().Identity(uid);
  if (!id) return false;
  if (identityPrivileged(*id, ProcessUserSID())) return true;
  auto op = CurrentCallerHost().GroupSID(group);
  return op && !op->empty() && std::find(id->Groups.begin(), id->Groups.end(), *op) != id->Groups.end();
}

std::string describeUID(uint32_t uid) {
  auto id = CallerNumbers().Identity(uid);
  if (!id) return base::Sprintf("uid %d", uid);
  const std::string name = CurrentCallerHost().AccountName(id->User);
  // Falls back to the bare SID when it has no account name, so the text still tells callers apart.
  return name.empty() ? id->User : base::Sprintf("%s (%s)", id->User, name);
}

std::vector<int> ownLoopbackPorts(int first, int last) {
  std::set<int> seen;
  (void)eachLoopbackListener([&](const tcpOwnerRow& r) {
    // The range includes both ends. A port already accepted is skipped before ownerOf, which saves
    // opening the process again when it has several listening rows.
    if (r.LocalPort < first || r.LocalPort > last || seen.count(r.LocalPort)) return;
    const listenerOwner o = ownerOf(r);
    if (o.Inode != 0 && uidPrivileged(o.UID)) seen.insert(r.LocalPort);
  });
  // The set gives the ports in ascending order without repeats. If the table could not be read,
  // the list is simply empty.
  return {seen.begin(), seen.end()};
}

}  // namespace rodiravo::agent
