// Exit-control payloads into the manager's dispatch (which hands actions 10
// and 11 to the running exit engine's handleControl), and the same bytes as
// a batch through the exit guard's Write. The first input byte picks the
// sender (bit 0: another member, else the hub), whether this device offers
// (bit 1), sharing (bit 2) and the forwarders (bit 3). A hub-sent or
// malformed message must record nothing; the guard must account for every
// buffer it is given.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "internal/base/clock.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/log.hpp"
#include "internal/device/device.hpp"
#include "internal/device/exit_run.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace {

namespace wgd = rodiravo::wg::device;
namespace dev = rodiravo::device;
namespace base = rodiravo::base;
namespace exitnode = rodiravo::exitnode;

// Fuzzes a device that stays alive across inputs, with a hub and one other peer attached over an
// in-memory network. Each input first passes through handleTUNControl, between a reset of the
// engine's state and a check of what it recorded. The same payload is then cut into three packets
// for a guard that is also kept across inputs. This TUN and CountingForwarder tally where the
// guard sends them, so the sum can be compared with the three buffers given.
class CountingTUN : public rodiravo::wg::tun::Device {
 public:
  int BatchSize() override { return 1; }
  base::Error Close() override { return {}; }
  base::Channel<int>& Events() override { return events_; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("fz0"); }
  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, int) override { return 0; }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int) override {
    written += bufs.size();
    return static_cast<int>(bufs.size());
  }
  size_t written = 0;

 private:
  base::Channel<int> events_{1};
};

class CountingForwarder : public dev::packetForwarder {
 public:
  // An empty packet aborts here, so the guard must not inject a buffer that carries only headroom,
  // as the first two do when the payload is under three bytes.
  void inject(std::span<const uint8_t> p) override {
    if (p.empty()) std::abort();
    ++got;
  }
  void close() override {}
  size_t got = 0;
};

struct World {
  // The device gets the addresses of net and clock, so both must outlive it and World must not be
  // moved.
  wgd::testing::MemNet net;
  base::FakeClock clock;
  std::unique_ptr<dev::Device> mgr;
  std::shared_ptr<dev::exitRun> run;
  wgd::PeerPtr hub, other;
  std::string dir;
  World() {
    base::SetLogSink([](std::string_view) {});
    // The process ID keeps the state files of fuzzers running side by side apart.
    dir = "/tmp/rdv-exitfuzz-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    auto cfg = std::make_shared<rodiravo::config::Config>();
    wgd::NoisePrivateKey sk, hubKey, otherKey;
    sk.b.fill(0x11);
    hubKey.b.fill(0x22);
    otherKey.b.fill(0x33);
    cfg->PrivateKey = base::Base64Encode(sk.b);
    cfg->Server.Endpoint = "192.0.2.1";
    cfg->Server.Port = 51820;
    cfg->Server.PublicKey = base::Base64Encode(hubKey.PublicKey().b);
    cfg->Interface.Addresses = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("10.0.0.2/24")};
    // No router port mapping: it would look for routers on the host's network,
    // and its task would still run when the process exits (the world lives on).
    cfg->DisablePortMapping = true;
    dev::Options o;
    o.createTUN = [](const std::string&, int mtu) -> base::Result<std::shared_ptr<rodiravo::wg::tun::Device>> {
      return std::shared_ptr<rodiravo::wg::tun::Device>(std::make_shared<wgd::testing::MemTUN>(mtu));
    };
    o.newBind = [this] {
      return std::shared_ptr<rodiravo::wg::conn::Bind>(
          std::make_shared<wgd::testing::MemBind>(&net, *base::netip::ParseAddr("192.0.2.2")));
    };
    o.createNetstack = [](std::span<const base::netip::Addr>, int) -> base::Result<rodiravo::wg::tun::netstack::NetTUN> {
      return base::Error::New("none");
    };
    o.hubLinkMTU = [](const std::string&, int64_t) { return std::pair<int, bool>{0, false}; };
    o.netctl = rodiravo::netctl::NewLinuxController(
        [](const base::Context&, const std::string&, const std::vector<std::string>&,
           const base::CommandOptions&) -> base::Result<base::CommandOutput> { return base::CommandOutput{}; });
    o.fallback.clock = &clock;
    o.fallback.dialer = [](const base::Context&, const std::string&, const std::string&)
        -> base::Result<rodiravo::wg::conn::StreamPtr> { return base::Error::New("no TCP"); };
    o.clock = &clock;
    // The exit engine on a host that runs nothing, its state in our directory.
    rodiravo::device::exit::ExitEngineOptions eo;
    exitnode::Host host;
    host.OS = "linux";
    host.Run = [](const exitnode::Cmd&) { return exitnode::RunResult{}; };
    host.ReadFile = [](const std::string&) -> base::Result<std::string> { return base::Error::New("none"); };
    host.WriteFile = [](const std::string&, std::string_view) { return base::Error(); };
    eo.host = host;
    eo.clock = &clock;
    eo.statePath = dir + "/exitnode.json";
    o.exitEngine = dev::NewExitEngineFactory(eo);
    mgr = std::make_unique<dev::Device>(cfg, o);
    if (mgr->Start()) std::abort();
    run = std::dynamic_pointer_cast<dev::exitRun>(mgr->exitEngine());
    if (!run || !run->engine()) std::abort();
    auto engine = mgr->engine();
    // The hub comes from the configuration, while the second peer exists only once this text is
    // applied, so its lookup has to follow.
    if (engine->IpcSet("public_key=" + otherKey.PublicKey().Hex() + "\nallowed_ip=10.0.0.9/32\n")) std::abort();
    hub = engine->LookupPeer(hubKey.PublicKey());
    other = engine->LookupPeer(otherKey.PublicKey());
    if (!hub || !other) std::abort();
  }
  static World& Get() {
    static World* w = new World;  // lives for the process
    return *w;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = World::Get();
  // The low four bits are independent switches. For example, 0x0d means another member sends, this
  // device offers nothing, sharing is on and the forwarders are attached.
  const uint8_t sel = data[0];
  const std::span<const uint8_t> payload(data + 1, size - 1);
  auto e = w.run->engine();
  {
    std::lock_guard lk(e->mu);
    // The engine outlives each input, so offers left by an earlier one would upset the counts
    // checked below. The lock is released before the dispatch.
    e->offered.clear();
    e->granted = false;
    e->st.Offer = sel & 2;
    if (sel & 2) {
      e->st.NAT = exitnode::NATState{{"nft", "exit", "fz0", "eth0", {}, {}}, "", ""};
    } else {
      e->st.NAT.reset();
    }
  }
  const bool fromHub = !(sel & 1);
  w.mgr->handleTUNControl(fromHub ? w.hub : w.other, payload);
  {
    std::lock_guard lk(e->mu);
    // With the list cleared beforehand, one message can account for one entry at most. Payload 11,
    // 0 from the other member must leave exactly one, while the same bytes from the hub, or a lone
    // 11, must leave none.
    const bool wellFormed = payload.size() >= 2 && payload[0] == 11;
    if ((fromHub || !wellFormed) && !e->offered.empty()) std::abort();
    if (!fromHub && wellFormed && e->offered.size() != 1) std::abort();
  }

  // The same bytes as packets: split into up to three buffers at offset 16.
  static dev::exitGuard guard(&w.clock);
  static bool once = [] {
    guard.setTenant({*base::netip::ParsePrefix("10.0.0.2/24")}, {"100.64.0.0/10", "0.0.0.0/0"});
    return true;
  }();
  (void)once;
  auto ux = std::make_shared<CountingForwarder>(), lan = std::make_shared<CountingForwarder>();
  guard.setSharing(sel & 4);
  guard.swapExit(sel & 8 ? ux : nullptr);
  guard.setLAN(sel & 8 ? lan : nullptr, {*base::netip::ParsePrefix("192.168.0.0/16")},
               {*base::netip::ParsePrefix("10.0.0.0/24")});
  std::vector<std::vector<uint8_t>> store;
  // Integer division leaves the remainder to the last slice: 8 bytes give 2, 2 and 4, and 2 bytes
  // give 0, 0 and 2.
  size_t cut = payload.size() / 3;
  for (size_t i = 0; i < 3; ++i) {
    size_t from = i * cut, to = i == 2 ? payload.size() : (i + 1) * cut;
    // The 16 zero bytes of headroom match the offset passed to write, so the packet starts right
    // after them.
    std::vector<uint8_t> b(16, 0);
    b.insert(b.end(), payload.begin() + static_cast<std::ptrdiff_t>(from),
             payload.begin() + static_cast<std::ptrdiff_t>(to));
    store.push_back(std::move(b));
  }
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  CountingTUN tun;
  auto r = guard.write(tun, bufs, 16);
  // A dropped or diverted packet must still be counted in the result.
  if (!r || *r != 3) std::abort();
  // The sum may fall below three when packets are dropped, but a packet delivered twice could push
  // it above.
  if (tun.written + ux->got + lan->got > 3) std::abort();
  // The guard is static, so without this detaching it would still hold this input's forwarders
  // when the next one begins.
  guard.swapExit(nullptr);
  guard.setLAN(nullptr, {}, {});
  return 0;
}
