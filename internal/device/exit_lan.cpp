// LAN sharing through this host's sockets: the local-access forwarder behind the exit guard.
#include "internal/device/device.hpp"

namespace rodiravo::device {

bool Device::localAccessShared() const {
  std::shared_lock l(mu_);
  return lanShared_;
}

}  // namespace rodiravo::device
