// The Linux TUN device over /dev/net/tun. The descriptor is non-blocking
// and readers poll it together with an eventfd, so Close wakes a reader
// that waits for the next packet.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/tun/native.hpp"

namespace rodiravo::wg::tun {

namespace {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

base::Error sysError(const char* op, int e) { return base::Errorf("%s: %s", op, errnoText(e)); }

// Sets the MTU and the up flag of an interface through a throw-away socket.
base::Error configureLink(const std::string& name, int mtu) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sysError("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  base::Error err;
  if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) {
    err = sysError("set mtu", errno);
  } else if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = sysError("get interface flags", errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = sysError("set link up", errno);
  }
  ::close(s);
  return err;
}

}  // namespace

base::Result<std::shared_ptr<Device>> CreateTUNWithRequestedGUID(const std::string& name,
                                                                  const std::optional<GUID>&, int mtu) {
  auto t = LinuxTun::Create(name, mtu);
  if (!t) return base::Unexpected(t.error());
  return std::shared_ptr<Device>(*t);
}

base::Result<std::shared_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu) {
  auto fail = [](const base::Error& cause) { return base::Unexpected(base::Errorf("Error creating interface: %w", cause)); };
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return fail(base::Errorf("interface name %q: must be 1 to %d bytes", name, IFNAMSIZ - 1));
  }
  std::shared_ptr<LinuxTun> t(new LinuxTun());
  t->mtu_ = mtu > 0 ? mtu : kDefaultMTU;
  t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (t->fd_ < 0) return fail(sysError("open /dev/net/tun", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(t->fd_, TUNSETIFF, &ifr) != 0) return fail(sysError("create tun", errno));
  t->name_ = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (auto err = configureLink(t->name_, t->mtu_)) return fail(err);
  t->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wake_ < 0) return fail(sysError("eventfd", errno));
  return t;
}

LinuxTun::~LinuxTun() {
  (void)Close();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

bool LinuxTun::enter() {
  std::lock_guard l(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void LinuxTun::leave() {
  std::lock_guard l(mu_);
  if (--running_ == 0 && closed_) idle_.notify_all();
}

base::Error LinuxTun::Close() {
  {
    std::unique_lock l(mu_);
    if (closed_) return {};
    closed_ = true;
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    idle_.wait(l, [&] { return running_ == 0; });
    // Closing the last descriptor removes the interface.
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
  }
  events_.Close();
  return {};
}

base::Result<int> LinuxTun::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  if (!enter()) return base::Unexpected(ErrFileClosed());
  struct Guard {
    LinuxTun* t;
    ~Guard() { t->leave(); }
  } g{this};
  if (bufs.empty() || sizes.empty()) return 0;
  auto buf = bufs[0];
  if (offset < 0 || static_cast<size_t>(offset) > buf.size()) {
    return base::Unexpected(base::Errorf("Read failed: %w", base::Error::New("offset beyond buffer")));
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data() + offset, buf.size() - static_cast<size_t>(offset));
    if (n >= 0) {
      sizes[0] = static_cast<int>(n);
      return 1;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::Unexpected(base::Errorf("Read failed: %w", sysError("read", e)));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      return base::Unexpected(base::Errorf("Read failed: %w", sysError("poll", errno)));
    }
    if (p[1].revents != 0) return base::Unexpected(ErrFileClosed());
  }
}

base::Result<int> LinuxTun::Write(std::span<std::span<uint8_t>> bufs, int offset) {
  if (!enter()) return base::Unexpected(ErrFileClosed());
  struct Guard {
    LinuxTun* t;
    ~Guard() { t->leave(); }
  } g{this};
  for (size_t i = 0; i < bufs.size(); ++i) {
    auto b = bufs[i];
    if (offset < 0 || static_cast<size_t>(offset) > b.size()) {
      return base::Unexpected(base::Errorf("Write failed: %w", base::Error::New("offset beyond buffer")));
    }
    for (;;) {
      const ssize_t n = ::write(fd_, b.data() + offset, b.size() - static_cast<size_t>(offset));
      if (n >= 0) break;
      const int e = errno;
      if (e == EINTR) continue;
      // The kernel's queue is full: the packet is dropped like on a full ring.
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      return base::Unexpected(base::Errorf("Write failed: %w", sysError("write", e)));
    }
  }
  return static_cast<int>(bufs.size());
}

}  // namespace rodiravo::wg::tun
