// A UDP exchange for tests that run it in a namespace: a question out, the
// first answer back, 20 s at most. socat's client waits a fixed time after
// its input ends, which an answer on a busy machine has outlasted.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::base::testing {

// python3 -c kUDPAskScript <host> <port> <payload hex>: prints the answer's
// bytes in hex (nothing when none came). The question goes out again each
// second until an answer comes, as a resolver's would: one sent before the
// answerer has bound (a python3 still starting on a busy machine) is
// dropped unheard. Holds no single quote, so a shell command may quote it
// whole.
inline constexpr char kUDPAskScript[] =
    "import socket,sys,binascii,time\n"
    "a=socket.getaddrinfo(sys.argv[1],int(sys.argv[2]),0,socket.SOCK_DGRAM)[0]\n"
    "s=socket.socket(a[0],socket.SOCK_DGRAM)\n"
    "p=binascii.unhexlify(sys.argv[3])\n"
    "e=time.monotonic()+20\n"
    "while time.monotonic()<e:\n"
    " try:\n"
    "  s.sendto(p,a[4])\n"
    " except OSError:\n"
    "  pass\n"
    " s.settimeout(max(0.01,min(1.0,e-time.monotonic())))\n"
    " try:\n"
    "  sys.stdout.write(binascii.hexlify(s.recv(65535)).decode())\n"
    "  break\n"
    " except OSError:\n"
    "  pass\n";

// python3 -c kUDPAnswerScript <address> <port> [text]: answers every
// datagram to that address with "from <its source address>\n", or with
// "<text>\n" when text is given, from one process. socat's
// UDP-RECVFROM fork server loses answers on a busy machine: a child whose
// program exits before it hands the datagram over fails ("Broken pipe")
// without answering, and one more datagram is lost while its parent recovers.
// Holds no single quote, like kUDPAskScript.
inline constexpr char kUDPAnswerScript[] =
    "import socket,sys\n"
    "a=socket.getaddrinfo(sys.argv[1],int(sys.argv[2]),0,socket.SOCK_DGRAM)[0]\n"
    "s=socket.socket(a[0],socket.SOCK_DGRAM)\n"
    "s.bind(a[4])\n"
    "t=sys.argv[3] if len(sys.argv)>3 else None\n"
    "while True:\n"
    " try:\n"
    "  d,f=s.recvfrom(65535)\n"
    "  s.sendto(((\"from \"+f[0] if t is None else t)+\"\\n\").encode(),f)\n"
    " except OSError:\n"
    "  pass\n";

// The answer's bytes from the script's output; empty when none came.
inline std::string UDPAnswer(std::string_view out) {
  auto b = HexDecode(TrimSpace(out));
  return b ? std::string(b->begin(), b->end()) : "";
}

}  // namespace rodiravo::base::testing
