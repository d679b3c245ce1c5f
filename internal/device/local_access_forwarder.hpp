// The platform step of LAN sharing: what starts and stops the forwarder that
// carries tunnel traffic from the overlay sources to this host's LAN
// subnets. The manager parses and checks the prefixes, logs the sharing
// line and keeps the state; a LocalAccessForwarder only switches the
// forwarding on and off. Until the user-space forwarder is wired in, the
// default is recordingLocalAccessForwarder, which records its arguments and
// forwards nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"

namespace rodiravo::device {

class Device;

// Called by the manager with no lock of its own held; Enable and Disable
// never overlap for one manager (callers serialise them, Stop included).
class LocalAccessForwarder {
 public:
  virtual ~LocalAccessForwarder() = default;
  // Starts (or replaces) the forwarder for packets from `sources` to `lan`.
  // An error means nothing forwards; the manager records nothing then.
  virtual base::Error Enable(const std::string& tunName, const std::vector<base::netip::Prefix>& lan,
                             const std::vector<base::netip::Prefix>& sources) = 0;
  // Stops it; the prefixes are those of the last Enable. Does nothing when none runs.
  virtual base::Error Disable(const std::string& tunName, const std::vector<base::netip::Prefix>& lan,
                              const std::vector<base::netip::Prefix>& sources) = 0;
};

// Builds the manager's forwarder once, at construction (the manager gives
// itself: its exit guard, MTU and outbound injection).
using LocalAccessForwarderFactory = std::function<std::shared_ptr<LocalAccessForwarder>(Device& manager)>;

// The stand-in: every call is recorded; Enable fails with `failure` when set.
class recordingLocalAccessForwarder : public LocalAccessForwarder {
 public:
  struct Call {
    bool enable = false;
    std::string tunName;
    std::vector<base::netip::Prefix> lan, sources;
  };
  base::Error Enable(const std::string& tunName, const std::vector<base::netip::Prefix>& lan,
                     const std::vector<base::netip::Prefix>& sources) override {
    std::lock_guard l(mu_);
    calls_.push_back({true, tunName, lan, sources});
    if (failure_) return failure_;
    running_ = true;
    return {};
  }
  base::Error Disable(const std::string& tunName, const std::vector<base::netip::Prefix>& lan,
                      const std::vector<base::netip::Prefix>& sources) override {
    std::lock_guard l(mu_);
    calls_.push_back({false, tunName, lan, sources});
    running_ = false;
    return {};
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool Running() const {
    std::lock_guard l(mu_);
    return running_;
  }
  void FailEnable(base::Error e) {
    std::lock_guard l(mu_);
    failure_ = std::move(e);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  bool running_ = false;
  base::Error failure_;
};

}  // namespace rodiravo::device
