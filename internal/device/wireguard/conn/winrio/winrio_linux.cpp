#include "internal/device/wireguard/conn/winrio/winrio.hpp"

namespace rodiravo::wg::conn::winrio {

// Registered I/O is Windows' own.
std::shared_ptr<Platform> SystemPlatform() { return nullptr; }

}  // namespace rodiravo::wg::conn::winrio
