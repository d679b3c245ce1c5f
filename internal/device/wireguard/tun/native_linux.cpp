// The Linux TUN device over /dev/net/tun. The descriptor is non-blocking
// and readers poll it together with an eventfd, so Close wakes a reader
// that waits for the next packet. With offloads every packet carries a
// virtio-net header; writes put it into the room in front of the packet.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Waits until fd has input or wake fires (the device closed).
base::Error waitReadable(int fd, int wake) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Errorf("Read failed: %w", sysError("poll", errno));
  if (p[1].revents != 0) return ErrFileClosed();
  return {};
}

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

base::Result<std::shared_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu, bool offload) {
  auto fail = [](const base::Error& cause) { return base::Unexpected(base::Errorf("Error creating interface: %w", cause)); };
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return fail(base::Errorf("interface name %q: must be 1 to %d bytes", name, IFNAMSIZ - 1));
  }
  std::shared_ptr<LinuxTun> t(new LinuxTun());
  t->mtu_ = mtu > 0 ? mtu : kDefaultMTU;
  ifreq ifr{};
  if (offload) {
    // The virtio-net header, then checksum and TCP segmentation offload;
    // a kernel that has either not gets the plain device below.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
      const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (::ioctl(fd, TUNSETIFF, &ifr) == 0 && ::ioctl(fd, TUNSETOFFLOAD, offloads) == 0) {
        t->fd_ = fd;
        t->offload_ = true;
        t->readBuf_.resize(VirtioNetHdr::kSize + 65536);
      } else {
        ::close(fd);
      }
    }
  }
  if (t->fd_ < 0) {
    t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (t->fd_ < 0) return fail(sysError("open /dev/net/tun", errno));
    ifr = ifreq{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(t->fd_, TUNSETIFF, &ifr) != 0) return fail(sysError("create tun", errno));
  }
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
  return read(bufs, sizes, {}, offset);
}

base::Result<int> LinuxTun::ReadDeferred(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                         std::span<PendingChecksum> pending, int offset) {
  return read(bufs, sizes, pending, offset);
}

base::Result<int> LinuxTun::read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                 std::span<PendingChecksum> pending, int offset) {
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
  if (offload_) return readOffload(bufs, sizes, pending, static_cast<size_t>(offset));
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data() + offset, buf.size() - static_cast<size_t>(offset));
    if (n >= 0) {
      sizes[0] = static_cast<int>(n);
      if (!pending.empty()) pending[0] = {};
      return 1;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::Unexpected(base::Errorf("Read failed: %w", sysError("read", e)));
    if (base::Error err = waitReadable(fd_, wake_)) return base::Unexpected(err);
  }
}

base::Result<int> LinuxTun::readOffload(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                        std::span<PendingChecksum> pending, size_t offset) {
  std::lock_guard l(readMu_);
  const bool defer = !pending.empty();
  const size_t room = std::min({bufs.size(), sizes.size(), defer ? pending.size() : SIZE_MAX});
  int out = 0;
  // Whatever the TUN holds already fills the rest of the batch (a burst of
  // ACKs, several super-packets): one batch for the engine instead of one
  // per packet. Only an empty batch waits.
  while (static_cast<size_t>(out) < room && bufs[static_cast<size_t>(out)].size() >= offset) {
    if (nextSeg_ >= segmenter_.Count()) {
      ssize_t n;
      for (;;) {
        n = ::read(fd_, readBuf_.data(), readBuf_.size());
        if (n >= 0) break;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) {
          if (out > 0) return out;  // the next read reports it
          return base::Unexpected(base::Errorf("Read failed: %w", sysError("read", e)));
        }
        if (out > 0) return out;
        if (base::Error err = waitReadable(fd_, wake_)) return base::Unexpected(err);
      }
      // What cannot be made sense of is dropped, as a NIC would.
      if (static_cast<size_t>(n) < VirtioNetHdr::kSize) continue;
      const VirtioNetHdr h = VirtioNetHdr::Decode(readBuf_);
      const std::span<uint8_t> pkt(readBuf_.data() + VirtioNetHdr::kSize, static_cast<size_t>(n) - VirtioNetHdr::kSize);
      if (h.gsoType == VirtioNetHdr::kGSONone) {
        const auto dst = bufs[static_cast<size_t>(out)].subspan(offset);
        const size_t len = std::min(pkt.size(), dst.size());
        PendingChecksum left;
        if ((h.flags & VirtioNetHdr::kNeedsCsum) != 0) {
          const PendingChecksum p{h.csumStart, h.csumOffset};
          if (static_cast<size_t>(p.start) + p.offset + 2 > pkt.size() || p.start >= pkt.size()) continue;
          // A packet cut short to the buffer is summed whole before the cut;
          // a sum from the packet's first byte has no pending form.
          if (defer && len == pkt.size() && p.start != 0) {
            left = p;
          } else {
            (void)FinishChecksum(pkt, p);
          }
        }
        if (defer) pending[static_cast<size_t>(out)] = left;
        std::memcpy(dst.data(), pkt.data(), len);
        sizes[static_cast<size_t>(out++)] = static_cast<int>(len);
        continue;
      }
      if (!segmenter_.Parse(h, pkt)) continue;
      nextSeg_ = 0;
    }
    while (nextSeg_ < segmenter_.Count() && static_cast<size_t>(out) < room) {
      const auto& b = bufs[static_cast<size_t>(out)];
      PendingChecksum* left = defer ? &pending[static_cast<size_t>(out)] : nullptr;
      const size_t size = b.size() >= offset ? segmenter_.Write(nextSeg_, b.subspan(offset), left) : 0;
      if (size == 0) {
        nextSeg_ = segmenter_.Count();  // a segment beyond the buffers: the rest goes too
        break;
      }
      sizes[static_cast<size_t>(out++)] = static_cast<int>(size);
      ++nextSeg_;
    }
  }
  return out;
}

base::Error LinuxTun::writeOffload(std::span<std::span<uint8_t>> bufs, size_t offset) {
  thread_local std::vector<iovec> iov;
  thread_local std::vector<uint8_t> copy;
  if (iov.size() < bufs.size() + 1) iov.resize(bufs.size() + 1);
  for (size_t i = 0; i < bufs.size();) {
    if (bufs[i].size() < offset) return base::Errorf("Write failed: %w", base::Error::New("offset beyond buffer"));
    size_t end = i + 1;
    VirtioNetHdr h;
    uint8_t* at;
    size_t len = bufs[i].size() - offset;
    if (offset >= VirtioNetHdr::kSize) {
      end = CoalesceTCP(bufs, i, offset, h);
      at = bufs[i].data() + offset - VirtioNetHdr::kSize;
    } else {
      // No room in front: the header and the packet in a copy.
      copy.resize(VirtioNetHdr::kSize + len);
      std::memcpy(copy.data() + VirtioNetHdr::kSize, bufs[i].data() + offset, len);
      at = copy.data();
    }
    h.Encode({at, VirtioNetHdr::kSize});
    iov[0] = {at, VirtioNetHdr::kSize + len};
    for (size_t k = i + 1; k < end; ++k) {
      const size_t skip = offset + h.hdrLen;
      iov[k - i] = {bufs[k].data() + skip, bufs[k].size() - skip};
    }
    for (;;) {
      const ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(end - i + 1));
      if (n >= 0) break;
      const int e = errno;
      if (e == EINTR) continue;
      // The kernel's queue is full: the packets are dropped like on a full ring.
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      return base::Errorf("Write failed: %w", sysError("write", e));
    }
    i = end;
  }
  return {};
}

base::Result<int> LinuxTun::Write(std::span<std::span<uint8_t>> bufs, int offset) {
  if (!enter()) return base::Unexpected(ErrFileClosed());
  struct Guard {
    LinuxTun* t;
    ~Guard() { t->leave(); }
  } g{this};
  if (offload_) {
    if (offset < 0) return base::Unexpected(base::Errorf("Write failed: %w", base::Error::New("offset beyond buffer")));
    if (auto err = writeOffload(bufs, static_cast<size_t>(offset))) return base::Unexpected(err);
    return static_cast<int>(bufs.size());
  }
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
