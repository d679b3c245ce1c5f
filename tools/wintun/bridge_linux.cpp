/*
 * Carries IP packets between a TUN device and one TCP client, with a thread for each direction.
 * Start builds the TUN with its addresses and routes, then the listener, and starts the threads
 * last. pollLoop accepts clients and passes their bytes to consume, which checks the preface,
 * takes the first frame as the adapter's name and writes later frames to the TUN. tunLoop frames
 * what the TUN gives and sends it once that name has arrived. Both share the client's descriptor
 * under sendMu_, and Stop joins them before it closes the descriptors.
 */
#include "tools/wintun/bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/device/wireguard/tun/native.hpp"
#include "tools/wintun/framing.hpp"

namespace rodiravo::tools::wintun {

namespace {

// Reads errno, so it has to come straight after the call that failed.
base::Error sysErr(const char* what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }

// Runs fn on a thread of its own inside the named namespace (sockets and
// TUN devices made there stay there), or on this thread for none.
base::Error inNetns(const std::string& ns, const std::function<base::Error()>& fn) {
  if (ns.empty()) return fn();
  base::Error err;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = base::Errorf("open namespace %s: %s", ns, std::strerror(errno));
      return;
    }
    // The thread's own file table and namespace: nothing leaks back.
    if (::unshare(CLONE_FS) != 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      err = base::Errorf("enter namespace %s: %s", ns, std::strerror(errno));
      ::close(fd);
      return;
    }
    ::close(fd);
    // A socket stays in the namespace it was made in, and its descriptor belongs to the whole
    // process, so it remains usable after this thread has ended.
    err = fn();
  });
  // The join also keeps err and fn, captured by reference, alive for as long as the thread uses
  // them.
  t.join();
  return err;
}

base::Error ip(const std::string& ns, std::vector<std::string> args) {
  // A global option of ip, so it has to stand before the subcommand.
  if (!ns.empty()) args.insert(args.begin(), {"-n", ns});
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(30);
  o.merge_stderr = true;
  auto r = base::RunCommand(base::Background(), "ip", args, o);
  return r ? base::Error{} : r.error();
}

}  // namespace

WintunBridge::WintunBridge() = default;

WintunBridge::~WintunBridge() { Stop(); }

std::string WintunBridge::Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

WintunBridgeStats WintunBridge::Stats() const {
  std::lock_guard l(statsMu_);
  return stats_;
}

// Leaves the MTU and the port at their option defaults, 1420 and 0.
base::Result<int> WintunBridge::Start(const std::string& listenNetns, const std::string& tunNetns,
                                      const std::string& tunName, const std::vector<std::string>& addresses,
                                      const std::vector<std::string>& routes) {
  WintunBridgeOptions o;
  o.listenNetns = listenNetns;
  o.tunNetns = tunNetns;
  o.tunName = tunName;
  o.addresses = addresses;
  o.routes = routes;
  return Start(o);
}

base::Result<int> WintunBridge::Start(const WintunBridgeOptions& o) {
  if (started_) return base::Unexpected(base::Error::New("wintun bridge: started already"));
  // Set before anything can fail, so an object whose Start failed cannot be started again.
  started_ = true;
  // Plain packets: the double carries one IP packet per frame, no
  // offload header.
  base::Error err = inNetns(o.tunNetns, [&]() -> base::Error {
    auto t = wg::tun::LinuxTun::Create(o.tunName, o.mtu, false);
    if (!t) return t.error();
    tun_ = *t;
    return {};
  });
  if (err) return base::Unexpected(base::Wrap(err, "wintun bridge: tun"));
  tunName_ = tun_->Name().value_or(o.tunName);
  for (const auto& a : o.addresses) {
    if (auto e = ip(o.tunNetns, {"addr", "add", a, "dev", tunName_})) {
      // Stop copes with a half-built bridge, as it checks each descriptor and thread before
      // touching it; addresses and routes already added go with the TUN.
      Stop();
      return base::Unexpected(base::Wrap(e, "wintun bridge: address"));
    }
  }
  for (const auto& r : o.routes) {
    if (auto e = ip(o.tunNetns, {"route", "add", r, "dev", tunName_})) {
      Stop();
      return base::Unexpected(base::Wrap(e, "wintun bridge: route"));
    }
  }
  err = inNetns(o.listenNetns, [&]() -> base::Error {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return sysErr("socket");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(o.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sysErr("bind");
    if (::listen(listenFd_, 4) != 0) return sysErr("listen");
    // With port 0 the kernel chooses the port at bind, so the real number is read back here.
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return sysErr("getsockname");
    port_ = ntohs(sa.sin_port);
    return {};
  });
  if (!err) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) err = sysErr("eventfd");
  }
  if (err) {
    Stop();
    return base::Unexpected(base::Wrap(err, "wintun bridge: listener"));
  }
  // Started last, because both threads read tun_, listenFd_ and wakeFd_ without a lock; these
  // members keep their values until Stop has joined the threads.
  poller_ = std::thread([this] { pollLoop(); });
  tunReader_ = std::thread([this] { tunLoop(); });
  return port_;
}

void WintunBridge::Stop() {
  if (stopping_.exchange(true)) return;
  // The poll thread never reads the eventfd, so it stays readable and ends the next poll even if
  // that thread is busy at this moment.
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Wakes a send blocked on a client that does not read.
  if (const int fd = clientFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // Makes the Read in tunLoop fail, which is how that thread ends.
  if (tun_) (void)tun_->Close();
  if (poller_.joinable()) poller_.join();
  if (tunReader_.joinable()) tunReader_.join();
  // Only after the joins, since until then the threads may still poll or send on these
  // descriptors.
  if (const int fd = clientFd_.exchange(-1); fd >= 0) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  std::lock_guard l(statsMu_);
  stats_.connected = false;
}

// Called on the poll thread. The shutdown comes before the lock because tunLoop may hold sendMu_
// while it waits for a client that does not read; the shutdown makes that send fail and so frees
// the mutex. The close comes after clientFd_ is -1, when tunLoop can no longer pick up the number.
void WintunBridge::dropClient(bool bad) {
  const int fd = clientFd_.load();
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard l(sendMu_);
    clientReady_.store(false);
    clientFd_.store(-1);
  }
  ::close(fd);
  // Half a frame from this client must not be taken for the start of the next one's stream.
  inbox_.clear();
  std::lock_guard l(statsMu_);
  stats_.connected = false;
  if (bad) ++stats_.badStreams;
}

bool WintunBridge::consume() {
  // Counts the bytes handled so far. If inbox_ holds one whole frame and half of another, it stops
  // after the first, and the half stays for the next recv to complete.
  size_t at = 0;
  if (!prefaceSeen_) {
    if (inbox_.size() < kPreface.size()) return true;
    if (std::memcmp(inbox_.data(), kPreface.data(), kPreface.size()) != 0) return false;
    prefaceSeen_ = true;
    at = kPreface.size();
    std::lock_guard l(statsMu_);
    ++stats_.connections;
    stats_.connected = true;
  }
  while (inbox_.size() - at >= kFrameHeader) {
    const size_t n = FrameLength(inbox_.data() + at);
    if (n == 0) return false;
    // Subtracting cannot wrap here: at never passes the size, and the loop condition has seen a
    // whole header.
    if (inbox_.size() - at - kFrameHeader < n) break;
    uint8_t* p = inbox_.data() + at + kFrameHeader;
    at += kFrameHeader + n;
    if (!nameSeen_) {
      nameSeen_ = true;
      {
        std::lock_guard l(statsMu_);
        stats_.adapterName.assign(reinterpret_cast<const char*>(p), n);
      }
      // Set only after the name is stored; from here on tunLoop sends to this client.
      clientReady_.store(true);
      continue;
    }
    std::span<uint8_t> pkt(p, n);
    std::span<uint8_t> one[1] = {pkt};
    auto w = tun_->Write(one, 0);
    std::lock_guard l(statsMu_);
    if (w) {
      ++stats_.toTunPackets;
      stats_.toTunBytes += n;
    } else {
      // A refused packet costs only itself; the stream goes on.
      ++stats_.tunWriteErrors;
    }
  }
  // Erased once, after the loop, because p points into inbox_ while a frame is being written.
  inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

void WintunBridge::pollLoop() {
  std::vector<uint8_t> buf(64 * 1024);
  while (!stopping_.load()) {
    const int client = clientFd_.load();
    pollfd p[3] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {client, POLLIN, 0}};
    if (::poll(p, client >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    if (p[1].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // The newest session wins: the one before has ended or is stale.
        dropClient(false);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        prefaceSeen_ = nameSeen_ = false;
        std::lock_guard l(sendMu_);
        clientFd_.store(fd);
        // p[2] was polled for the client just replaced, so its result must not be used; the next
        // round polls the new descriptor.
        continue;
      }
    }
    // Hang-up and error go through recv too, so bytes sent before an orderly close are handled
    // before it returns 0. Such an ending does not count as a bad stream.
    if (client >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        dropClient(false);
        continue;
      }
      inbox_.insert(inbox_.end(), buf.begin(), buf.begin() + n);
      if (!consume()) dropClient(true);
    }
  }
}

void WintunBridge::tunLoop() {
  // Read leaves the first kFrameHeader bytes free and PutFrameHeader fills them, so header and
  // packet lie together and go out without a copy.
  std::vector<uint8_t> buf(kFrameHeader + kMaxPacket);
  std::span<uint8_t> bufs[1] = {std::span<uint8_t>(buf)};
  int sizes[1] = {0};
  while (!stopping_.load()) {
    auto r = tun_->Read(bufs, sizes, static_cast<int>(kFrameHeader));
    if (!r) return;  // closed
    if (*r < 1 || sizes[0] <= 0) continue;
    const size_t n = static_cast<size_t>(sizes[0]);
    PutFrameHeader(buf.data(), n);
    bool sent = false;
    {
      // Held for the whole frame, so the client can be neither replaced nor closed halfway through
      // it.
      std::lock_guard l(sendMu_);
      const int fd = clientFd_.load();
      if (fd >= 0 && clientReady_.load()) {
        // A non-blocking socket: wait for room, but not past Stop (which
        // shuts the socket down).
        const uint8_t* d = buf.data();
        size_t left = kFrameHeader + n;
        while (left > 0) {
          // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE, which by
          // default ends the process. A send may take only part: of 1000 bytes left, one that
          // takes 400 moves d on and leaves 600.
          const ssize_t w = ::send(fd, d, left, MSG_NOSIGNAL);
          if (w > 0) {
            d += w;
            left -= static_cast<size_t>(w);
            continue;
          }
          if (w < 0 && (errno == EINTR)) continue;
          if (w < 0 && errno == EAGAIN && !stopping_.load()) {
            pollfd pw{fd, POLLOUT, 0};
            (void)::poll(&pw, 1, 1000);
            continue;
          }
          // The connection has failed or Stop is under way; left is still above 0, so the packet
          // does not count as sent.
          break;
        }
        sent = left == 0;
      }
    }
    std::lock_guard l(statsMu_);
    if (sent) {
      ++stats_.fromTunPackets;
      stats_.fromTunBytes += n;
    } else {
      // Also counts packets read before the client has sent its name, and those whose send broke
      // off.
      ++stats_.droppedNoClient;
    }
  }
}

}  // namespace rodiravo::tools::wintun
