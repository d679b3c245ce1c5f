// The OpenWrt backend's entry, built from the same Options as the host backend.
#pragma once

#include <memory>

#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/platforms.hpp"

namespace rodiravo::nusp::platforms {

std::shared_ptr<DataBackend> newOpenWrtBackendFromOptions(const Options& opts);

}  // namespace rodiravo::nusp::platforms
