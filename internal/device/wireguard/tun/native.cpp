/*
 * Keeps one sentinel for the whole process, so base::Is can match it.
 */
#include "internal/device/wireguard/tun/native.hpp"

namespace rodiravo::wg::tun {

const base::Error& ErrFileClosed() {
  static const base::Error& e = base::Error::Sentinel("file already closed");
  return e;
}

}  // namespace rodiravo::wg::tun
