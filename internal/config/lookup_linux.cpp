// Name lookups through glibc's resolver (nsswitch, so the hosts file and
// any name service the host has configured).
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "internal/config/endpoint.hpp"

namespace rodiravo::config {

namespace {

// One asynchronous lookup. getaddrinfo itself has no time-out, so the
// lookup runs through getaddrinfo_a; a request that outlives its caller's
// time-out and cannot be cancelled is parked until glibc finishes it.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  // The request keeps raw pointers into name and hints while glibc works on it, so a Lookup must
  // stay at one address until it ends. It is therefore held by unique_ptr, and parking moves only
  // the pointer.
  explicit Lookup(std::string n) : name(std::move(n)) {
    hints.ai_family = AF_UNSPEC;
    // With a socket type set, getaddrinfo lists an address once and not again for each socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    cb.ar_name = name.c_str();
    cb.ar_request = &hints;
  }
  ~Lookup() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

std::mutex parkedMu;
std::list<std::unique_ptr<Lookup>> parked;

// Runs at the start of each lookup, so a parked request is freed by the first call made after it
// has ended.
void sweepParked() {
  std::lock_guard lock(parkedMu);
  parked.remove_if([](const std::unique_ptr<Lookup>& l) { return gai_error(&l->cb) != EAI_INPROGRESS; });
}

std::string gaiText(int code) {
  std::string s = gai_strerror(code);
  // Lowers a leading ASCII capital so the text reads on after the "lookup host: " prefix.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

base::Error lookupError(const std::string& host, int code) {
  if (code == EAI_NONAME
#ifdef EAI_NODATA
      || code == EAI_NODATA
#endif
  ) {
    return base::Error::New("lookup " + host + ": no such host");
  }
  if (code == EAI_SYSTEM) return base::Error::New("lookup " + host + ": " + std::strerror(errno));
  return base::Error::New("lookup " + host + ": " + gaiText(code));
}

}  // namespace

base::Result<std::vector<base::netip::Addr>> LookupHostAddrs(const std::string& host, Duration timeout) {
  sweepParked();
  auto l = std::make_unique<Lookup>(host);
  gaicb* list[1] = {&l->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return lookupError(host, rc);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  int rc = EAI_INPROGRESS;
  for (;;) {
    // Asked before the clock is read, so an answer that is already there is returned even with no
    // time left.
    rc = gai_error(&l->cb);
    if (rc != EAI_INPROGRESS) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) break;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    // 2.5 s left becomes 2 s and 500000000 ns. The wait may end early, for example on a signal, so
    // the loop asks again whatever it returned.
    timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    const gaicb* wait[1] = {&l->cb};
    (void)gai_suspend(wait, 1, &ts);
  }
  if (rc == EAI_INPROGRESS) {
    // A request that a glibc thread has already begun cannot be cancelled and will still be
    // written to. Freeing it here would leave that thread with a dangling pointer, so ownership
    // passes to the parked list.
    if (gai_cancel(&l->cb) == EAI_NOTCANCELED || gai_error(&l->cb) == EAI_INPROGRESS) {
      std::lock_guard lock(parkedMu);
      parked.push_back(std::move(l));
    }
    return base::Error::New("lookup " + host + ": i/o timeout");
  }
  if (rc != 0) return lookupError(host, rc);

  std::vector<base::netip::Addr> out;
  for (addrinfo* ai = l->cb.ar_result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.push_back(base::netip::AddrFrom4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.push_back(base::netip::AddrFrom16(b));
    }
  }
  return out;
}

}  // namespace rodiravo::config
