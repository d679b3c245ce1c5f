// control-post PORT PATH: one guarded request to the control API on
// 127.0.0.1:PORT, as the command line sends it (POST, the control header,
// no body), from a Windows process of its own; prints the reply's status
// code on the first line, then its body. Exit 0 once a reply was read, 1
// otherwise (the cause on standard error). The wine tests use it to show
// what the daemon's caller check makes of a process that sent its request.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: control-post PORT PATH\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port %s\n", argv[1]);
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    std::fprintf(stderr, "socket: %d\n", WSAGetLastError());
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "connect: %d\n", WSAGetLastError());
    return 1;
  }
  const std::string req = std::string("POST ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] +
                          "\r\nX-Norvale-Control: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (size_t off = 0; off < req.size();) {
    const int n = send(s, req.data() + off, static_cast<int>(req.size() - off), 0);
    if (n <= 0) {
      std::fprintf(stderr, "send: %d\n", WSAGetLastError());
      return 1;
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  closesocket(s);
  WSACleanup();
  // "HTTP/1.1 403 Forbidden\r\n...\r\n\r\nbody"
  const size_t sp = reply.find(' '), head = reply.find("\r\n\r\n");
  if (sp == std::string::npos || head == std::string::npos) {
    std::fprintf(stderr, "no HTTP reply: %s\n", reply.c_str());
    return 1;
  }
  std::printf("%s\n%s", reply.substr(sp + 1, 3).c_str(), reply.substr(head + 4).c_str());
  return 0;
}
