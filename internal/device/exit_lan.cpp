/*
 * Carries packets between the exit guard and a user-space forwarder built for the shared LAN
 * subnets. Enable reads the MTU, builds the forwarder with the manager's injectOutbound as its way
 * back, and swaps it into the guard; Disable and the destructor swap in nothing. setLAN returns
 * the forwarder it displaced, and the caller closes it.
 */
#include "internal/device/exit_lan.hpp"

#include "internal/base/format.hpp"
#include "internal/device/device.hpp"
#include "internal/device/exit/userspace_exit.hpp"

namespace rodiravo::device {

namespace {

class lanUserspaceForwarder final : public packetForwarder {
 public:
  explicit lanUserspaceForwarder(std::unique_ptr<exit::userspaceExit> ux) : ux_(std::move(ux)) {}
  void inject(std::span<const uint8_t> pkt) override { ux_->inject(pkt); }
  void close() override { ux_->close(); }

 private:
  std::unique_ptr<exit::userspaceExit> ux_;
};

}  // namespace

bool Device::localAccessShared() const {
  std::shared_lock l(mu_);
  return localAccessShared_;
}

guardLANForwarder::~guardLANForwarder() {
  if (auto old = m_.guard()->setLAN(nullptr, {}, {})) old->close();
}

base::Error guardLANForwarder::Enable(const std::string&, const std::vector<base::netip::Prefix>& lan,
                                      const std::vector<base::netip::Prefix>& sources) {
  int mtu;
  {
    // The lock covers only the MTU read; building the forwarder and swapping it in run without it.
    std::shared_lock l(m_.mu_);
    mtu = static_cast<int>(m_.config_->Interface.MTU);
  }
  Device* dev = &m_;
  auto ux = exit::newUserspaceExit(mtu, [dev](std::span<const uint8_t> pkt) { return dev->injectOutbound(pkt); });
  // A failed build returns before setLAN, so a forwarder that is already sharing stays in place.
  if (!ux) return base::Errorf("local access forwarder: %w", ux.error());
  if (auto old = m_.guard()->setLAN(std::make_shared<lanUserspaceForwarder>(std::move(*ux)), lan, sources)) {
    old->close();
  }
  return {};
}

base::Error guardLANForwarder::Disable(const std::string&, const std::vector<base::netip::Prefix>&,
                                       const std::vector<base::netip::Prefix>&) {
  if (auto old = m_.guard()->setLAN(nullptr, {}, {})) old->close();
  return {};
}

LocalAccessForwarderFactory NewGuardLANForwarderFactory() {
  return [](Device& m) { return std::make_shared<guardLANForwarder>(m); };
}

}  // namespace rodiravo::device
