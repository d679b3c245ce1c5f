// The agent runtime on a member node: "agent-start controller=<key hex>
// state=<dir> [transfer-dir=<dir>] [upload-idle=<ms>] [firmware-wait=<ms>] [platform=<kind>
// root=<dir> ...]" builds the NUSP runtime over this node's engine (its NUSP
// hook and in-tunnel send, the way the tunnel device manager drives them)
// and runs the onboarding task; "agent-stats" prints its counters. Without
// a platform the runtime serves a small in-memory model; with one, the real
// platform backend of that kind over a fixture tree (doc/testhub.md).
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/agent/runtime.hpp"
#include "internal/base/command.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/mesh/easymesh_operations.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/common/openwrt_uci_writer.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"
#include "tools/testhub/controller.hpp"

namespace rodiravo::tools::testhub {

namespace {

namespace wgd = wg::device;
using namespace std::chrono_literals;

// The engine as the runtime's transport, towards the controller's key.
class engineTransport : public agent::uspTransport {
 public:
  engineTransport(std::shared_ptr<wgd::Device> dev, wgd::NoisePublicKey hub) : dev_(std::move(dev)), hub_(hub) {}
  // The peer is looked up on each call, so a controller peer that is added or removed later is
  // noticed. A peer the engine does not know counts as not connected.
  bool IsServerConnected() override {
    auto p = dev_->LookupPeer(hub_);
    if (!p) return false;
    const int64_t last = p->lastHandshakeNano.load();
    // Wall-clock time, since it is compared with the handshake's stamp; a step of the system clock
    // therefore moves the age computed below.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // A stamp of 0 means no handshake yet and must not be read as a very old one. Otherwise the
    // age must be under 480 s: 479 s ago is connected, exactly 480 s ago is not.
    return last != 0 && now - last < std::chrono::nanoseconds(480s).count();
  }
  // Hands the payload to the peer with the largest NUSP datagram as the fragment limit, so the
  // caller need not split it. Both errors name the controller's key, and %w keeps the engine's own
  // error as the cause.
  base::Error SendNUSPToServer(std::span<const uint8_t> payload) override {
    auto p = dev_->LookupPeer(hub_);
    if (!p) return base::Errorf("peer not found: %s", hub_.Base64());
    if (auto e = p->SendNUSPFragmented(payload, static_cast<int64_t>(wgd::MaxNUSPDatagramSize))) {
      return base::Errorf("send NUSP to peer %s: %w", hub_.Base64(), e);
    }
    return {};
  }

 private:
  std::shared_ptr<wgd::Device> dev_;
  wgd::NoisePublicKey hub_;
};

// A small data model: device information (writable provisioning code) and
// a host table, enough to give answers of many fragments.
class memoryBackend : public nusp::DataBackend {
 public:
  memoryBackend() {
    model_.SetString("Device.DeviceInfo.Manufacturer", "Norvale");
    model_.SetString("Device.DeviceInfo.ProvisioningCode", "initial");
    // Must equal the number of rows the loop below makes.
    model_.SetUint("Device.Hosts.HostNumberOfEntries", 120);
    for (int i = 1; i <= 120; ++i) {
      // The index in the path is plain and the one in the name is padded to three digits: row 7 is
      // Device.Hosts.Host.7.HostName=host-007.lan. The system test looks for row 120 by its exact
      // name.
      model_.SetString(base::Sprintf("Device.Hosts.Host.%d.HostName", i), base::Sprintf("host-%03d.lan", i));
    }
  }
  // Ignores the requested paths and returns the whole model. The copy is made while the lock is
  // held, so a Set on another thread cannot change it halfway.
  base::Result<nusp::Message> Collect(const base::Context&, nusp::PathList) override {
    std::lock_guard l(mu_);
    return model_;
  }
  // Takes writes below Device.DeviceInfo. and refuses the rest, the host table included, before
  // touching the lock.
  base::Error Set(const base::Context&, std::string_view path, const nusp::Value& v) override {
    if (!base::HasPrefix(path, "Device.DeviceInfo.")) return nusp::ErrPathUnsupported;
    std::lock_guard l(mu_);
    model_.Set(path, v);
    return {};
  }
  base::Error Delete(const base::Context&, nusp::PathList) override { return nusp::ErrPathUnsupported; }

 private:
  std::mutex mu_;
  nusp::Message model_;
};

// The real platform backend of a kind over the fixture tree at root: every
// fixed path and program of that kind looked up under it, the OpenWrt bus
// never reached. Programs run for real (stand-ins the test put there).
base::Result<std::shared_ptr<nusp::DataBackend>> platformBackend(const Request& r) {
  // Throws when the option is absent, so callers check for it first, as start does.
  const std::string kind = r.options.at("platform");
  // An absent option and an empty one both come back as an empty string.
  auto opt = [&](const char* k) {
    auto it = r.options.find(k);
    return it == r.options.end() ? std::string() : it->second;
  };
  const std::string root = opt("root");
  // Checked before the kind, so an unknown kind without a root reports the missing root.
  if (root.empty() || root.front() != '/') {
    return base::Unexpected(base::Error::New("platform needs root=<absolute dir>"));
  }
  // Plain joining, so rel has to begin with a slash: root=/tmp/fx and /etc/config give
  // /tmp/fx/etc/config.
  const auto at = [&](const char* rel) { return root + rel; };
  if (kind == "openwrt") {
    nusp::platforms::OpenWrtBackendOptions o;
    o.UCIConfigDir = at("/etc/config");
    o.StatePath = at("/etc/usp-openwrt.json");
    o.HostnamePath = at("/proc/sys/kernel/hostname");
    o.EtcHostnamePath = at("/etc/hostname");
    o.TZPath = at("/etc/TZ");
    o.ZoneInfoDir = at("/usr/share/zoneinfo");
    o.UptimePath = at("/proc/uptime");
    o.MemInfoPath = at("/proc/meminfo");
    o.IPv6DisablePath = at("/proc/sys/net/ipv6/conf/all/disable_ipv6");
    o.TCPImplementationPath = at("/proc/sys/net/ipv4/tcp_congestion_control");
    o.OpenWrtReleasePath = at("/etc/openwrt_release");
    o.OSReleasePath = at("/etc/os-release");
    o.SerialNumberPath = at("/proc/serial-number");
    o.NetClassDir = at("/sys/class/net");
    o.DHCPLeasesPath = at("/tmp/dhcp.leases");
    o.ARPPath = at("/proc/net/arp");
    o.EasyMeshTopologyPath = at("/etc/topo.json");
    if (const std::string sock = opt("ubus"); !sock.empty()) {
      // The test's fake bus daemon on that socket.
      o.UbusClient = nusp::platforms::ubus::NewClient(nusp::platforms::ubus::ClientOptions{"", "", nullptr, false, {sock}});
    } else {
      // Without a socket each bus call fails with a "not found" error, so the test machine's own
      // bus cannot leak into the results.
      o.UbusCaller = [](const std::string& object, const std::string& method,
                        std::chrono::nanoseconds) -> base::Result<std::vector<uint8_t>> {
        return base::Unexpected(base::Errorf("ubus call %s %s: not found", object, method));
      };
    }
    auto b = nusp::platforms::NewOpenWrtBackend(o);
    // These two roots are set on the built backend, not through the options, and before anyone
    // else holds it.
    b->uci->scriptRoot = root;
    b->norvaleMeshRoot = root;
    return std::shared_ptr<nusp::DataBackend>(b);
  }
  if (kind == "olt" || kind == "onu") {
    nusp::platforms::Options o;
    o.StatePath = at("/etc/host-state.json");
    o.OLTAPIURL = opt("olt-url");
    o.OLTAPIUser = opt("olt-user");
    o.OLTAPIPassword = opt("olt-password");
    // Host programs the collection would run answer nothing: the kind's own
    // code under test runs through its own runner.
    o.CommandRunner = [](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                         const base::CommandOptions&) -> base::Result<base::CommandOutput> {
      return base::Unexpected(base::Errorf("%s: not on this test host", base::CommandLine(program, args)));
    };
    auto b = nusp::platforms::newHostBackend(kind, o);
    if (kind == "onu") {
      // Starts from the default host and redirects it into the fixture. The search path is
      // replaced, not extended, so it names the fixture's /bin alone. An olt backend skips this
      // step.
      auto h = std::make_shared<nusp::fiberonu::Host>(nusp::fiberonu::DefaultHost());
      h->root = root;
      h->searchPath = {at("/bin")};
      h->tempDir = at("/tmp");
      b->onuHost = h;
    }
    return std::shared_ptr<nusp::DataBackend>(b);
  }
  return base::Unexpected(base::Errorf("unknown platform %q", kind));
}

// The process's single agent runtime; mu guards the other fields. A set rt means one is running.
// The init thread has to be joined before this object is destroyed or init is assigned again, as
// std::thread ends the process otherwise.
struct agentState {
  std::mutex mu;
  std::shared_ptr<agent::uspRuntime> rt;
  std::shared_ptr<nusp::DataBackend> backend;  // the platform's, for agent-close
  base::CancelFunc stopInit;
  std::thread init;
};

// This process's resident memory (VmRSS), 0 when unknown.
uint64_t residentKiB() {
  auto text = base::ReadFile("/proc/self/status");
  if (!text) return 0;
  for (const auto& line : base::Split(*text, "\n")) {
    // The 6 skips "VmRSS:"; strtoull then passes over the blanks and stops at the unit, so "VmRSS:
    // 12345 kB" gives 12345.
    if (base::HasPrefix(line, "VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

agentState& state() {
  static agentState s;
  return s;
}

// Builds the runtime, connects it to the node's hooks and starts onboarding on a thread of its
// own. It returns without waiting for onboarding, so a test has to poll for the announcement. Each
// error return comes before st.rt is set, so agent-start can be tried again.
base::Result<Reply> start(Node& node, const Request& r) {
  auto it = r.options.find("controller");
  auto dir = r.options.find("state");
  if (it == r.options.end() || dir == r.options.end()) {
    return base::Unexpected(base::Error::New("usage: agent-start controller=<key hex> state=<dir>"));
  }
  auto key = ParseKey(it->second);
  if (!key) return base::Unexpected(key.error());
  auto& st = state();
  // Held to the end, so two starts cannot both find rt empty.
  std::lock_guard l(st.mu);
  if (st.rt) return base::Unexpected(base::Error::New("agent runtime already started"));
  config::Config cfg;
  cfg.DeviceID = "testhub-agent";
  cfg.Server.PublicKey = key->Base64();
  agent::RuntimeOptions o;
  if (r.options.count("platform")) {
    auto b = platformBackend(r);
    if (!b) return base::Unexpected(b.error());
    o.Backend = *b;
    st.backend = *b;
  } else {
    o.Backend = std::make_shared<memoryBackend>();
  }
  const std::string root = dir->second;
  // Captures a copy of the folder, because the function is kept in the options and may be called
  // after this request is gone.
  o.StatePath = [root](const std::string& n) { return root + "/" + n; };
  o.SerialNumber = [] { return base::Result<std::string>(std::string("NORVALE-TESTHUB")); };
  if (auto t = r.options.find("transfer-dir"); t != r.options.end()) o.TransferDir = t->second;
  if (auto t = r.options.find("upload-idle"); t != r.options.end()) {
    // Milliseconds, so 4000 is 4 s; text that does not begin with a number becomes 0.
    o.Transfers.uploadIdle = std::chrono::milliseconds(std::strtoll(t->second.c_str(), nullptr, 10));
  }
  if (auto t = r.options.find("firmware-wait"); t != r.options.end()) {
    o.LongCommands.FirmwareWait = std::chrono::milliseconds(std::strtoll(t->second.c_str(), nullptr, 10));
  }
  auto rt = agent::uspRuntime::newUSPRuntime(&cfg, std::make_shared<engineTransport>(node.Engine(), *key), "0.0.0-test",
                                             o);
  if (!rt) return base::Unexpected(rt.error());
  st.rt = *rt;
  // The node's hooks hold the runtime weakly, so they do not keep it alive once it is closed. Each
  // hook locks it for the length of one call, and a packet that comes after the reset is ignored.
  std::weak_ptr<agent::uspRuntime> weak = st.rt;
  node.OnNUSP([weak](const wgd::PeerPtr& peer, std::span<const uint8_t> payload) {
    if (auto r = weak.lock()) r->HandlePeerPacket(peer, payload);
  });
  // As the agent does: only the controller's messages are joined and decoded.
  auto gate = std::make_shared<Node::NUSPGate>();
  gate->admitted = [k = *key](const wgd::NoisePublicKey& p) { return p.Equals(k); };
  // A refused sender's message is not joined, so the runtime gets its head and size only. That is
  // enough for the stranger in the system test to be told "unauthorized" and be counted.
  gate->refused = [weak](const wgd::PeerPtr& peer, std::span<const uint8_t> head, uint64_t size) {
    if (auto r = weak.lock()) r->HandleRefusedPacket(peer, head, size);
  };
  gate->dropped = [weak](const wgd::PeerPtr&, std::span<const uint8_t> head) {
    if (auto r = weak.lock()) r->NoteDroppedPacket(head);
  };
  node.OnNUSPGate(gate);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  st.stopInit = cancel;
  // Started last, when the hooks are in place, so that replies to the onboarding traffic find a
  // receiver. The thread holds its own strong reference to the runtime and ends early when
  // stopInit is called.
  st.init = std::thread([rt = st.rt, ctx = ctx] { rt->runInit(ctx); });
  return Reply{};
}

}  // namespace

// Answers the agent verbs; nullopt means the verb is not one of these, which differs from an error
// reply.
std::optional<base::Result<Reply>> handleAgentVerb(Node& node, const Request& r) {
  if (r.verb == "agent-start") return start(node, r);
  if (r.verb == "agent-close") {
    std::shared_ptr<nusp::DataBackend> b;
    {
      auto& st = state();
      std::lock_guard l(st.mu);
      // Taken out in a block of its own because closeAgentRuntime locks the same mutex, and
      // holding it across that call would deadlock. The local reference keeps the backend alive
      // after the runtime is gone, so its final state can still be read.
      b = std::move(st.backend);
    }
    closeAgentRuntime(node);
    Reply out;
    // What the backend's EasyMesh machinery recorded by the time Close returned.
    if (auto* ow = dynamic_cast<nusp::platforms::OpenWrtBackend*>(b.get())) {
      const auto s = nusp::platforms::easyMeshOperationSnapshot(ow);
      out.lines = {"easymesh.status=" + s.status, "easymesh.phase=" + s.phase,
                   "easymesh.message=" + base::Quote(s.message)};
    }
    // Also reached, with no lines, for the other backends and when nothing was running: a repeated
    // agent-close succeeds.
    return base::Result<Reply>(out);
  }
  if (r.verb == "agent-stats") {
    auto& st = state();
    // Keeps the runtime from being closed while it is read. The counters are still loaded one by
    // one, so the lines are not a single consistent snapshot.
    std::lock_guard l(st.mu);
    if (!st.rt) return base::Result<Reply>(base::Unexpected(base::Error::New("no agent runtime")));
    const auto& s = st.rt->Stats();
    Reply out;
    // The fixture's stat() finds a counter by the text before "=", so renaming one here breaks the
    // tests that read it. transferOpen is 0 when the runtime has no transfer part.
    out.lines = {base::Sprintf("inboundRequests=%d", s.inboundRequests.load()),
                 base::Sprintf("unauthorizedRequests=%d", s.unauthorizedRequests.load()),
                 base::Sprintf("requestsReceived=%d", s.requestsReceived.load()),
                 base::Sprintf("requestsRun=%d", s.requestsRun.load()),
                 base::Sprintf("droppedRequests=%d", s.droppedRequests.load()),
                 base::Sprintf("controlResponseReplays=%d", s.controlResponseReplays.load()),
                 base::Sprintf("transferSessionsStarted=%d", s.transferSessionsStarted.load()),
                 base::Sprintf("transferSessionsCompleted=%d", s.transferSessionsCompleted.load()),
                 base::Sprintf("transferSessionsAborted=%d", s.transferSessionsAborted.load()),
                 base::Sprintf("transferAckTimeouts=%d", s.transferAckTimeouts.load()),
                 base::Sprintf("transferChunkResends=%d", s.transferChunkResends.load()),
                 base::Sprintf("transferUnknownSessions=%d", s.transferUnknownSessions.load()),
                 base::Sprintf("transferOpen=%d", st.rt->Transfers() ? st.rt->Transfers()->Open() : 0),
                 base::Sprintf("ready=%t", st.rt->Ready()), base::Sprintf("rssKiB=%d", residentKiB())};
    return base::Result<Reply>(out);
  }
  return std::nullopt;
}

// Does nothing when no runtime is set, so it may be called repeatedly. The order matters: hooks
// off, init thread ended, runtime closed, reference dropped.
void closeAgentRuntime(Node& node) {
  auto& st = state();
  std::lock_guard l(st.mu);
  if (!st.rt) return;
  // First, so that no new packets are handed to a runtime that is shutting down.
  node.OnNUSP(nullptr);
  node.OnNUSPGate(nullptr);
  // Cancelled before the join, which would otherwise last until runInit finished by itself.
  // Waiting under the lock is possible because the init thread never takes it.
  st.stopInit();
  if (st.init.joinable()) st.init.join();
  st.rt->Close();
  // An empty rt lets agent-start run again.
  st.rt.reset();
}

}  // namespace rodiravo::tools::testhub
