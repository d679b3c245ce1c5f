// The data backends under the NUSP runtime: the optional capabilities the
// runtime looks for on a backend, the platform backend of this build and the network-telemetry layer above it (it passes
// everything on). Backends are called from many tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/capabilities.hpp"

namespace rodiravo::agent {

// The optional capabilities the runtime looks for on a backend.
using Warmer = nusp::platforms::Warmer;
using Closer = nusp::platforms::Closer;
using EasyMeshObserverSetter = nusp::platforms::EasyMeshObserverSetter;

// The platform backend's options: empty means the device kind is detected.
struct Options {
  std::string Kind;
  std::string OLTURL;
  std::string OLTUser;
  std::string OLTPassword;
};

// The platform backend for the detected device kind (nusp::platforms::NewBackend).
std::shared_ptr<nusp::DataBackend> NewBackend(const Options& opts);

// The network-telemetry layer above it: internal/agent/speedtest.hpp.

}  // namespace rodiravo::agent
