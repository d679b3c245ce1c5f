// The data backends under the NUSP runtime: the optional capabilities the
// runtime looks for on a backend, the platform backend of this build (it
// serves nothing yet) and the network-telemetry layer above it (it passes
// everything on). Backends are called from many tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::agent {

// Optional: collects what is slow to collect before the first refresh.
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual base::Error Warmup(const base::Context& ctx) = 0;
};

// Optional: releases what the backend runs; called when the runtime closes.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// Optional: a backend that pushes EasyMesh updates from tasks of its own.
class EasyMeshObserverSetter {
 public:
  virtual ~EasyMeshObserverSetter() = default;
  virtual void SetEasyMeshObserver(std::function<void(const nusp::Message&)> observer) = 0;
};

// The platform backend's options: empty means the device kind is detected.
struct Options {
  std::string Kind;
  std::string OLTURL;
  std::string OLTUser;
  std::string OLTPassword;
};

// The platform backend for the detected device kind. This build has none:
// it collects an empty message and answers ErrPathUnsupported to writes.
std::shared_ptr<nusp::DataBackend> NewBackend(const Options& opts);

// The network-telemetry layer above it: internal/agent/speedtest.hpp.

}  // namespace rodiravo::agent
