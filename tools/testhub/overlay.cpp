/*
 * Builds a test network of separate node processes, one hub and its members, and tears it down
 * again. Overlay::Start creates the namespaces, runs the optional preparation step, starts the
 * hub, then starts each member and introduces the two to each other by commands to both processes.
 * Stop ends the members, the hub and the namespaces in that order; the destructor runs it too, so
 * a failed Start takes the same path. The free functions serve tests that place members
 * themselves.
 */
#include "tools/testhub/overlay.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::tools::testhub {

namespace {

base::Result<std::unique_ptr<NodeClient>> startNode(const Topology& net, const std::string& ns,
                                                    const OverlayOptions& o, const std::string& logDir,
                                                    const std::string& role, const std::string& address,
                                                    uint16_t port) {
  std::vector<std::string> argv = {o.program, role == "hub" ? "hub" : "member", "--name", role, "--address", address,
                                   "--port", std::to_string(port), "--log-level", std::to_string(o.logLevel)};
  // The role picks the flags here and names the log file below, so member-a writes member-a.log.
  const auto& extra = role == "hub" ? o.hubFlags : o.memberFlags;
  argv.insert(argv.end(), extra.begin(), extra.end());
  const std::string log = logDir + "/" + role + ".log";
  auto child = net.Spawn(ns, argv, log);
  if (!child) return base::Unexpected(base::Wrap(child.error(), "start " + role));
  auto c = NodeClient::Start(std::move(*child), log);
  if (!c) return base::Unexpected(base::Wrap(c.error(), "start " + role));
  return c;
}

}  // namespace

std::string TesthubProgram(const std::string& fallback) {
  const std::string env = base::Getenv("RODIRAVO_TESTHUB");
  return env.empty() ? fallback : env;
}

base::Result<std::unique_ptr<Overlay>> Overlay::Start(const OverlayOptions& o) {
  if (o.program.empty()) return base::Unexpected(base::Error::New("no testhub program"));
  std::unique_ptr<Overlay> ov(new Overlay());
  auto net = Topology::Create(o.members + o.daemons);
  if (!net) return base::Unexpected(net.error());
  ov->net_ = std::move(*net);
  ov->logDir_ = o.logDir;
  if (ov->logDir_.empty()) {
    // The network's own: removed with it.
    auto dir = ov->net_->TempDir("logs");
    if (!dir) return base::Unexpected(base::Wrap(dir.error(), "cannot make a log folder"));
    ov->logDir_ = *dir;
  }
  if (o.onTopology) {
    if (auto e = o.onTopology(*ov->net_)) return base::Unexpected(base::Wrap(e, "prepare namespaces"));
  }

  auto hub = startNode(*ov->net_, ov->net_->HubNamespace(), o, ov->logDir_, "hub",
                       o.overlay.HubPrefix(), o.hubPort);
  if (!hub) return base::Unexpected(hub.error());
  ov->hub_ = std::move(*hub);
  // Ask the running hub for its port rather than using o.hubPort, which may be 0 for any free
  // port.
  const std::string hubEndpoint = Topology::HubUnderlay() + ":" + std::to_string(ov->hub_->Port());
  for (int i = 0; i < o.members; ++i) {
    // Index 0 gives member-a and 1 gives member-b; the suffix stays a letter up to index 25.
    const std::string role = std::string("member-") + static_cast<char>('a' + i);
    auto m = startNode(*ov->net_, ov->net_->MemberNamespace(i), o, ov->logDir_, role,
                       o.overlay.MemberPrefix(i), 0);
    if (!m) return base::Unexpected(m.error());
    // The hub learns the member first: the member's keepalive can start a handshake as soon as it
    // knows the hub, and WireGuard ignores handshakes from unknown keys. The /32 limits the member
    // to its own address.
    if (auto r = ov->hub_->Call("peer " + (*m)->PublicKey().Hex() + " allowed=" + o.overlay.Member(i) + "/32");
        !r) {
      return base::Unexpected(base::Wrap(r.error(), "add " + role + " to the hub"));
    }
    // The whole overlay network is allowed here, so packets for other members also go to the hub,
    // which forwards them.
    if (auto r = (*m)->Call("peer " + ov->hub_->PublicKey().Hex() + " allowed=" + o.overlay.network +
                            " endpoint=" + hubEndpoint + " keepalive=" + std::to_string(o.keepalive));
        !r) {
      return base::Unexpected(base::Wrap(r.error(), "add the hub to " + role));
    }
    ov->members_.push_back(std::move(*m));
  }
  return ov;
}

Overlay::~Overlay() {
  Stop();
}

int Overlay::Stop() {
  // Each non-zero exit counts one. Clearing the list and resetting the hub keep a second call from
  // counting again, so it returns the same total.
  for (auto& m : members_) unclean_ += m->Stop() != 0;
  members_.clear();
  if (hub_) unclean_ += hub_->Stop() != 0;
  hub_.reset();
  if (net_) net_->Remove();
  return unclean_;
}

base::Result<std::unique_ptr<NodeClient>> StartHubNode(const Topology& net, const std::string& program,
                                                       const OverlayRange& overlay, const std::string& logPath) {
  auto child = net.Spawn(net.HubNamespace(),
                         {program, "hub", "--name", "hub", "--address", overlay.HubPrefix(), "--port", "51820"}, logPath);
  if (!child) return base::Unexpected(child.error());
  return NodeClient::Start(std::move(*child), logPath);
}

config::Config MemberConfig(int i, const wg::device::NoisePrivateKey& key, const wg::device::NoisePublicKey& hub,
                            const OverlayRange& overlay) {
  config::Config c;
  c.DeviceID = base::Sprintf("member-%d", i);
  c.PrivateKey = base::Base64Encode(key.b);
  c.Server.Endpoint = Topology::HubUnderlay();
  // Must match the fixed port in StartHubNode.
  c.Server.Port = 51820;
  c.Server.PublicKey = base::Base64Encode(hub.b);
  c.Server.AllowedIPs = std::vector<std::string>{overlay.network};
  c.Interface.Addresses = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix(overlay.MemberPrefix(i))};
  c.Interface.MTU = 1420;
  c.Interface.TUNName = "rdv0";
  c.DisablePortMapping = true;
  c.AutoUpdate = false;
  return c;
}

// With a limit of 250 ms and a quick done, the checks fall at about 0, 100 and 200 ms, then once
// more near 300 after the loop. That last one catches a condition met during the final sleep, and
// a zero limit still checks once.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string Overlay::Logs() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error_code overload, a folder that cannot be opened yields no entries instead of
  // throwing.
  for (const auto& e : std::filesystem::directory_iterator(logDir_, ec)) {
    if (e.path().extension() == ".log") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting puts hub before member-a.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    auto text = base::ReadFile(f.string());
    // An unreadable log keeps its heading with nothing below it.
    out += "--- " + f.stem().string() + "\n" + (text ? *text : "");
  }
  return out;
}

}  // namespace rodiravo::tools::testhub
