// Where the local control API listens: the port file the daemon writes and
// the lookup its clients (command line, tray) make. Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "internal/base/errors.hpp"

namespace rodiravo::agent {

inline constexpr int kDefaultIPCPort = 9034;
inline constexpr int kLastIPCPort = 9100;
inline constexpr const char* kIPCPortEnv = "NRV_IPC_PORT";
inline constexpr const char* kIPCPortFileName = "rodiravo_ipc_port";

// The port file in the system temporary directory ($TMPDIR, else /tmp; on
// Windows %TMP%, else %TEMP%, %USERPROFILE%, the Windows folder).
std::string IPCPortFilePath();

// The port clients use: NRV_IPC_PORT when set and non-empty, else the port
// file's trimmed text when the file can be trusted, else "9034". The file is
// trusted only as a regular file (links are not followed) owned by root or by
// the caller and not writable by group or others, so another local user
// cannot point clients at a port of theirs.
std::string GetIPCPort();

// What stands at the port file's name when it cannot be trusted there,
// such as "a directory owned by uid 65534 (nobody)"; "" when nothing is
// there or the file is trusted.
std::string IPCPortFileProblem();

// A port is a handful of digits; anything much longer is not ours.
inline constexpr size_t kMaxPortFileSize = 64;

// The port file's text when it passes the ownership checks, else ""
// (ipc_port_<platform>.cpp, with IPCPortFileProblem).
std::string readTrustedPortFile(const std::string& path);

// The port the command line and the tray talk to: NRV_IPC_PORT when set
// and non-empty; else, of the ports 9034 to 9100 where root or this user
// listens on the loopback, the port file's when it is one of them, else
// the first; else GetIPCPort. An untrusted port file is reported through
// report; it never stops the search.
std::string FindIPCPort(const std::function<void(const std::string&)>& report);

// Replaces the port file with the port in decimal, no line end, mode 0644.
base::Error WriteIPCPortFile(int port);

}  // namespace rodiravo::agent
