// testhub: test infrastructure for the overlay, not part of the product.
//   testhub hub|member --address A/L [--name N] [--tun T] [--port P] [--log-level L]
//       [--tls-cert F --tls-key F]                       (hub: members also over TLS on TCP 8291)
//       [--fallback-hub A:P --fallback-hub-name N --fallback-ca F]  (member: TCP when UDP fails)
//       one node in the calling namespace, driven by the line protocol on
//       standard input and output (control.hpp); engine lines on standard error
//   testhub manager --config F [--fallback-ca F] [--exit-probe HOST:PORT,...] [--exit-backend B]
//       the agent's tunnel device manager from a configuration file, driven
//       by the line protocol (manager_node.hpp)
//   testhub demo [--log-level L]
//       builds the namespaces, starts a hub and two members, pings across
//       the overlay, shows each side's peer state and cleans up (root)
//   testhub sweep
//       removes the namespaces of runs that ended without cleaning up
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/manager_node.hpp"
#include "tools/testhub/node.hpp"
#include "tools/testhub/overlay.hpp"

namespace th = rodiravo::tools::testhub;
namespace base = rodiravo::base;

namespace {

int usage() {
  std::fputs(
      "usage: testhub hub|member --address A/L [--name N] [--tun T] [--port P] [--log-level L]\n"
      "         hub: [--tls-cert F --tls-key F]\n"
      "         member: [--fallback-hub A:P --fallback-hub-name N --fallback-ca F]\n"
      "       testhub manager --config F [--fallback-ca F] [--exit-probe HOST:PORT,...] [--exit-backend B]\n"
      "       testhub demo [--log-level L]\n"
      "       testhub sweep\n",
      stderr);
  return 2;
}

// "--key value" pairs after the mode word; false on anything else.
bool parseFlags(int argc, char** argv, std::map<std::string, std::string>& out) {
  for (int i = 2; i < argc; i += 2) {
    const std::string k = argv[i];
    if (!base::HasPrefix(k, "--") || i + 1 >= argc) return false;
    out[k.substr(2)] = argv[i + 1];
  }
  return true;
}

bool parseInt(const std::string& s, long lo, long hi, long& out) {
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && out >= lo && out <= hi;
}

int runNode(bool hub, const std::map<std::string, std::string>& flags) {
  th::NodeOptions o;
  o.forward = hub;
  o.name = hub ? "hub" : "member";
  long n = 0;
  for (const auto& [k, v] : flags) {
    if (k == "address") {
      o.address = v;
    } else if (k == "name") {
      o.name = v;
    } else if (k == "tun") {
      o.tunName = v;
    } else if (k == "port" && parseInt(v, 0, 65535, n)) {
      o.listenPort = static_cast<uint16_t>(n);
    } else if (k == "log-level" && parseInt(v, 0, 2, n)) {
      o.logLevel = static_cast<int>(n);
    } else if (hub && k == "tls-cert") {
      o.tlsCert = v;
    } else if (hub && k == "tls-key") {
      o.tlsKey = v;
    } else if (!hub && k == "fallback-hub") {
      o.fallbackHub = v;
    } else if (!hub && k == "fallback-hub-name") {
      o.fallbackHubName = v;
    } else if (!hub && k == "fallback-ca") {
      o.fallbackCA = v;
    } else {
      return usage();
    }
  }
  if (o.address.empty() || o.tlsCert.empty() != o.tlsKey.empty()) return usage();
  // The protocol keeps the real standard output; everything else written
  // there (the engine's log lines) goes to standard error.
  const int proto = dup(STDOUT_FILENO);
  std::FILE* out = proto >= 0 ? fdopen(proto, "w") : nullptr;
  if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fputs("testhub: cannot set up the protocol output\n", stderr);
    return 1;
  }
  auto node = th::Node::Start(o);
  if (!node) {
    std::fprintf(stderr, "testhub: %s\n", node.error().Text().c_str());
    return 1;
  }
  th::ServeControl(**node, stdin, out);
  (*node)->Close();
  return 0;
}

int runManager(const std::map<std::string, std::string>& flags) {
  th::ManagerNodeOptions o;
  for (const auto& [k, v] : flags) {
    if (k == "config") {
      o.configPath = v;
    } else if (k == "fallback-ca") {
      o.fallbackCA = v;
    } else if (k == "exit-probe") {
      o.exitProbe = v;
    } else if (k == "exit-backend") {
      o.exitBackend = v;
    } else {
      return usage();
    }
  }
  if (o.configPath.empty()) return usage();
  // As for the nodes: the protocol keeps standard output, log lines go to standard error.
  const int proto = dup(STDOUT_FILENO);
  std::FILE* out = proto >= 0 ? fdopen(proto, "w") : nullptr;
  if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  return th::ServeManager(o, stdin, out);
}

void section(const std::string& title) { std::printf("\n== %s\n", title.c_str()); }

bool ping(th::Overlay& ov, int member, const std::string& dst, const std::string& what) {
  section("ping from member-" + std::string(1, static_cast<char>('a' + member)) + " to " + what + " (" + dst + ")");
  auto r = ov.Net().Exec(ov.Net().MemberNamespace(member), {"ping", "-c", "3", "-i", "0.3", "-W", "2", dst});
  if (!r) {
    std::printf("%s\n", r.error().Text().c_str());
    return false;
  }
  std::fputs(r->stdout_text.c_str(), stdout);
  return true;
}

void showState(th::NodeClient& node, const std::string& role) {
  section(role + " peer state");
  auto r = node.Call("state");
  if (!r) {
    std::printf("  (%s)\n", r.error().Text().c_str());
    return;
  }
  for (const auto& l : r->lines) std::printf("  %s\n", l.c_str());
}

int runDemo(const std::map<std::string, std::string>& flags) {
  th::OverlayOptions o;
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  o.program = th::TesthubProgram(std::string(self, static_cast<size_t>(len)));
  long n = 0;
  for (const auto& [k, v] : flags) {
    if (k == "log-level" && parseInt(v, 0, 2, n)) {
      o.logLevel = static_cast<int>(n);
    } else {
      return usage();
    }
  }
  if (const std::string why = th::MissingPrivileges(); !why.empty()) {
    std::fprintf(stderr, "testhub demo: this overlay %s; run it as root\n", why.c_str());
    return 1;
  }
  // Ctrl-C or a stop still removes the namespaces; the nodes end when
  // their input closes with us.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGUSR1);  // our own: the demo is over
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::jthread guard([stopSignals](std::stop_token) {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) != 0 || sig == SIGUSR1) return;
    std::fputs("\ninterrupted: removing the namespaces\n", stderr);
    th::RemoveNamespacesOf(getpid());
    _exit(130);
  });

  std::printf("testhub demo: a hub and two members, each our engine on a TUN in its own namespace\n");
  auto ov = th::Overlay::Start(o);
  if (!ov) {
    std::fprintf(stderr, "testhub demo: %s\n", ov.error().Text().c_str());
    th::RemoveNamespacesOf(getpid());
    return 1;
  }
  std::printf("hub %s  underlay %s:%d  overlay %s\n", (*ov)->Net().HubNamespace().c_str(),
              th::Topology::HubUnderlay().c_str(), (*ov)->Hub().Port(), th::Topology::HubOverlay().c_str());
  for (int i = 0; i < 2; ++i) {
    std::printf("member-%c %s  underlay %s  overlay %s\n", 'a' + i, (*ov)->Net().MemberNamespace(i).c_str(),
                th::Topology::MemberUnderlay(i).c_str(), th::Topology::MemberOverlay(i).c_str());
  }
  bool ok = ping(**ov, 0, th::Topology::HubOverlay(), "the hub");
  ok = ping(**ov, 0, th::Topology::MemberOverlay(1), "member-b through the hub") && ok;
  showState((*ov)->Hub(), "hub");
  showState((*ov)->Member(0), "member-a");
  showState((*ov)->Member(1), "member-b");
  if (!ok) std::printf("\nnode logs:\n%s", (*ov)->Logs().c_str());
  (*ov)->Stop();
  ov->reset();
  section(ok ? "overlay worked; namespaces removed" : "overlay FAILED; namespaces removed");
  // End the guard thread: it waits in sigwait, so send it the wake signal.
  pthread_kill(guard.native_handle(), SIGUSR1);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  if (!parseFlags(argc, argv, flags)) return usage();
  if (mode == "hub" || mode == "member") return runNode(mode == "hub", flags);
  if (mode == "demo") return runDemo(flags);
  if (mode == "manager") return runManager(flags);
  if (mode == "sweep" && flags.empty()) {
    std::printf("removed %d namespace(s)\n", th::SweepStaleNamespaces());
    return 0;
  }
  return usage();
}
