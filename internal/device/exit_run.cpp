#include "internal/device/exit_run.hpp"

namespace rodiravo::device {

ExitEngineFactory NewExitEngineFactory(exit::ExitEngineOptions opts) {
  return [opts = std::move(opts)](Device& m) -> std::shared_ptr<ExitEngine> {
    auto run = std::make_shared<exitRun>(m);
    exit::ExitEngineOptions o = opts;
    if (!o.clock) o.clock = m.clock_;
    exit::startExitEngine(*run, std::move(o));
    return run;
  };
}

exitRun::~exitRun() {
  // The engine keeps a reference to us: it must not outlive this record.
  if (engine_) exit::stopExitEngine(*this);
}

std::shared_ptr<exit::exitEngine> exitRun::engine() const {
  std::lock_guard l(m_.exitMu_);
  return engine_;
}

// Exit-control messages between members are not handled yet: dropped.
void exitRun::handleControl(const wg::device::PeerPtr&, uint8_t, std::span<const uint8_t>) {}

std::string exitRun::currentUseIP() {
  auto e = engine();
  if (!e) return "";
  std::lock_guard l(e->mu);
  return e->st.Use;
}

std::string exitRun::ipForKey(const wg::device::NoisePublicKey&) { return ""; }

base::Error exitRun::UseExitNode(const std::string&, std::chrono::nanoseconds) {
  return base::Error::New("exit-node use is not supported in this build");
}

base::Error exitRun::ClearExitNode() { return base::Error::New("exit-node use is not supported in this build"); }

void exitRun::Stop() { exit::stopExitEngine(*this); }

std::string exitRun::configFilePath() { return m_.config_->FilePath(); }

bool exitRun::exitNodeEnabled() {
  std::shared_lock l(m_.mu_);
  return m_.config_->ExitNode.Enabled;
}

void exitRun::setGuardNewUser(std::function<void(const base::netip::Addr&)> fn) { m_.exitGuard_->setNewUser(std::move(fn)); }

void exitRun::setGuardSharing(bool on) { m_.exitGuard_->setSharing(on); }

void exitRun::publishExitEngine(std::shared_ptr<exit::exitEngine> e) {
  std::lock_guard l(m_.exitMu_);
  engine_ = std::move(e);
  m_.exit_ = shared_from_this();
}

std::shared_ptr<exit::exitEngine> exitRun::takeExitEngine() {
  std::shared_ptr<ExitEngine> self;  // released after the lock
  std::lock_guard l(m_.exitMu_);
  if (m_.exit_.get() == this) self = std::move(m_.exit_);
  return std::move(engine_);
}

std::string exitRun::tunName() { return m_.GetTUNName(); }

bool exitRun::injectOutbound(std::span<const uint8_t> pkt) {
  std::shared_lock l(m_.mu_);
  return m_.device_ && m_.device_->InjectOutbound(pkt);
}

base::Error exitRun::sendTUNControl(const std::string& publicKey, std::span<const uint8_t> payload) {
  return m_.SendTUNControl(publicKey, payload);
}

// Local-access sharing is not built on this platform yet.
bool exitRun::localAccessShared() { return false; }

}  // namespace rodiravo::device
