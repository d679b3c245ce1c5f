/*
 * Resolves a host name on the calling thread and gives up once the context ends. LookupHost
 * settles literals and unusable names itself, then opens a c-ares channel for this one call and
 * polls the channel's sockets together with a wake socket that the context's callback signals. The
 * answer comes through onResult, which c-ares calls from inside its own functions on this same
 * thread, so Query needs no lock. The library's start-up status is the state that concurrent calls
 * share.
 */
#include "internal/base/resolver.hpp"

#include <ares.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/sockets.hpp"

namespace rodiravo::base {

namespace {

std::once_flag gAresInit;
// Written inside call_once and read after it, which orders the write before the reads. A failed
// start is remembered, so later lookups fail as well.
int gAresInitStatus = ARES_SUCCESS;

struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<netip::Addr> addrs;
};

// Also runs for failures and for the channel's destruction, and can run before ares_getaddrinfo
// returns.
void onResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      netip::Addr a;
      if (n->ai_family == AF_INET && static_cast<size_t>(n->ai_addrlen) >= sizeof(sockaddr_in)) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        a = netip::AddrFromSlice(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
      } else if (n->ai_family == AF_INET6 && static_cast<size_t>(n->ai_addrlen) >= sizeof(sockaddr_in6)) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        a = netip::AddrFromSlice(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
      }
      // Another family leaves the address invalid and is skipped. A repeat is dropped while the
      // order stays: A, B, A gives A, B.
      if (a.IsValid() && std::find(q->addrs.begin(), q->addrs.end(), a) == q->addrs.end()) q->addrs.push_back(a);
    }
  }
  // The callback owns the list, whatever the status, and the addresses are copied out by now.
  if (res != nullptr) ares_freeaddrinfo(res);
}

std::string causeText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    default: {
      std::string s = ares_strerror(status);
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return s;
    }
  }
}

}  // namespace

Result<std::vector<netip::Addr>> LookupHost(const Context& ctx, std::string_view host) {
  const std::string name(host);
  const std::string what = "lookup " + name + ": ";
  if (Error e = ctx.Err()) return Error::WithCauses(what + e.Text(), {e});
  if (auto lit = netip::ParseAddr(name)) return std::vector<netip::Addr>{*lit};
  // An embedded NUL would cut the name short at c_str() and look up a different host.
  if (name.empty() || name.find('\0') != std::string::npos) return Error::New(what + "no such host");

  if (Error e = StartSockets()) return Error::New(what + e.Text());
  std::call_once(gAresInit, [] { gAresInitStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (gAresInitStatus != ARES_SUCCESS) return Error::New(what + causeText(gAresInitStatus));

  ares_channel channel = nullptr;
  ares_options opts{};
  if (int st = ares_init_options(&channel, &opts, 0); st != ARES_SUCCESS) {
    return Error::New(what + causeText(st));
  }
  std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> guard(channel, ares_destroy);

  // The context's done callback signals it, so a wait in poll() ends at
  // once; shared with the callback, which may run late.
  auto made = PollWake::Make();
  if (!made) return Error::New(what + made.error().Text());
  std::shared_ptr<PollWake> wake = std::move(*made);
  DoneRegistration reg = ctx.OnDone([wake] { wake->Signal(); });

  Query q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, &onResult, &q);

  // The sockets are asked for anew each round, since c-ares opens and closes them as the query
  // moves on.
  while (!q.done && !ctx.IsDone()) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    const int bits = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM + 1> fds{};
    size_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = pollfd{socks[static_cast<size_t>(i)], events, 0};
    }
    // The wake socket goes in after the c-ares ones, so the loop below never hands it to c-ares;
    // its event just ends the poll and the loop condition sees the context.
    const size_t aresCount = n;
    fds[n++] = pollfd{wake->Socket(), POLLIN, 0};
    timeval maxWait{1, 0};
    timeval tv{};
    const timeval* t = ares_timeout(channel, &maxWait, &tv);
    // Rounded up, so 2500 microseconds wait 3 ms and a last 1 microsecond waits 1 ms instead of
    // spinning on 0.
    const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    const int ready = PollSockets(fds.data(), n, ms);
    if (ready < 0 && errno != EINTR) break;
    bool any = false;
    for (size_t i = 0; i < aresCount; ++i) {
      const short rev = fds[i].revents;
      if (rev == 0) continue;
      any = true;
      // Errors and hang-ups count as readable, so c-ares meets the failure in its own read; left
      // out, the poll would report them again at once.
      const bool readable = (rev & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (rev & POLLOUT) != 0;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
  }
  reg.Stop();
  // An answer that is already in wins over a context that ended meanwhile.
  if (!q.done) {
    // Done by hand because q is declared after guard and would be destroyed first, leaving the
    // callback to write into a dead object.
    guard.reset();  // ends the query; its callback runs with ARES_EDESTRUCTION
    if (Error e = ctx.Err()) return Error::WithCauses(what + e.Text(), {e});
    return Error::New(what + "resolver stopped");
  }
  if (q.status != ARES_SUCCESS) return Error::New(what + causeText(q.status));
  if (q.addrs.empty()) return Error::New(what + "no such host");
  return std::move(q.addrs);
}

}  // namespace rodiravo::base
