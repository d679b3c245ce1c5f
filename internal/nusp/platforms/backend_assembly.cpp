// The backends' composition: what each backend takes from the other
// families (the Wi-Fi, Windows, cellular, mesh and link-discovery
// collectors). Beside the backend choice, it may use every family, so the
// families themselves include only their own files and common's.
#include "internal/linkdiscovery/linkdiscovery.hpp"
#include "internal/nusp/platforms/cellular/cellular.hpp"
#include "internal/nusp/platforms/cellular/openwrt_cellular.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/platforms/common/link_discovery.hpp"
#include "internal/nusp/platforms/common/os_features.hpp"
#include "internal/nusp/platforms/host/gps.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/host/host_firewall.hpp"
#include "internal/nusp/platforms/host/traffic_telemetry.hpp"
#include "internal/nusp/platforms/mesh/easymesh_collector.hpp"
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/platforms/mesh/easymesh_operations.hpp"
#include "internal/nusp/platforms/mesh/mesh_config.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_dns.hpp"
#include "internal/nusp/platforms/wifi/linux_wifi.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"
#include "internal/nusp/platforms/wifi/wifi_scan.hpp"
#include "internal/nusp/platforms/wifi/wifi_spectral.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_sampler.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_writer.hpp"
#include "internal/nusp/platforms/windows/osneighbors.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {

// ---- host ----

std::vector<hostBackend::namedCollector> hostCollectors(hostBackend& b) {
  using WallTime = base::Clock::WallTime;
  // The collectors below keep this raw pointer, so the list must not outlive the backend and the
  // backend must stay at the same address while any of them can run.
  hostBackend* self = &b;
  return {
      {"network.interfaces", {},
       [self](const base::Context&, Message& m, WallTime) {
         collectNetworkInterfacesStatic(m, self->netClassDir);
         return base::Error();
       }},
      {"dns.control", {kKindLinux, kKindONU, kKindMacOS, kKindWindows},
       [self](const base::Context& ctx, Message& m, WallTime) { return self->collectDNSControl(ctx, m); }},
      {"firewall", posixKinds(),
       [self](const base::Context& ctx, Message& m, WallTime) {
         collectHostFirewallStatic(ctx, self->commandRunner, &m);
         return base::Error();
       }},
      {"cpu", posixKinds(),
       [self](const base::Context& ctx, Message& m, WallTime) {
         collectCPUInfoStatic(ctx, self->commandRunner, m);
         return base::Error();
       }},
      {"cellular", {},
       [self](const base::Context&, Message& m, WallTime t) {
         // The monitor pointer may be null here; the collector then makes a one-shot discovery
         // pass instead of reading stored state. The wall time is carried over as its distance
         // from the epoch.
         collectCellularFromMonitor(m, self->cellular.get(), base::TimePoint(t.time_since_epoch()));
         return base::Error();
       }},
      {"gnss", {},
       [](const base::Context&, Message& m, WallTime) {
         collectGPSStatic(m);
         return base::Error();
       }},
      {"linux.wifi", linuxLikeKinds(),
       [](const base::Context& ctx, Message& m, WallTime t) {
         return appendLinuxWiFiFields(ctx, m, t, defaultLinuxWiFiSources());
       }},
      {"olt", {kKindOLT},
       [self](const base::Context& ctx, Message& m, WallTime) {
         self->collectOLTStatic(ctx, m);
         return base::Error();
       }},
      {"onu", {kKindONU},
       [self](const base::Context& ctx, Message& m, WallTime) {
         self->collectONUStatic(ctx, m);
         return base::Error();
       }},
      {"linux.link.discovery", linuxLikeKinds(),
       [](const base::Context&, Message& m, WallTime) {
         // Both neighbour lists and their ready flags are taken from one snapshot, so a list is
         // not paired with a flag read at another moment.
         auto s = linkdiscovery::DefaultSnapshot();
         appendLinkDiscoveryFields(m, s.lldp, s.mndp, s.lldpReady, s.mndpReady, runtimeWiFiInterfaceSet());
         return base::Error();
       }},
      {"linux.wifi.scan", linuxLikeKinds(),
       [](const base::Context&, Message& m, WallTime) { return appendWiFiScanFields(m); }},
      {"linux.wifi.spectral", linuxLikeKinds(),
       [self](const base::Context&, Message& m, WallTime) { return appendSpectralFields(m, self->netClassDir); }},
      {"linux.wifi.telemetry", linuxLikeKinds(),
       [self](const base::Context&, Message& m, WallTime) {
         return appendWiFiTelemetryFields(m, self->netClassDir, self->wifiTelemetry.get());
       }},
      {"linux.traffic.telemetry", linuxLikeKinds(),
       [self](const base::Context&, Message& m, WallTime) { return appendTrafficTelemetryFields(m, self->netClassDir); }},
  };
}

// Both closures share one switch through a shared pointer: a parameter written through
// setNeighborsParam acts on the same switch the collector consults, and the switch lives on after
// this function returns. The backend and the clock are held by plain address instead, so both must
// outlive the closures.
void wireHostNeighbors(hostBackend& b, base::Clock& clock) {
  auto sw = std::make_shared<neighborSwitch>();
  // A function rather than a stored flag: each call asks for the feature's state again, so a
  // change made elsewhere is seen without rewiring.
  sw->enabled = [] { return osFeatureEnabled("neighbors"); };
  sw->set = [](bool on) { return setOSFeatureEnabled("neighbors", on); };
  b.setNeighborsParam = [sw](std::string_view path, const Value& v) { return setNeighborsParam(*sw, path, v); };
  // The neighbour layer is obtained once, during wiring, and reused by later collections.
  b.collectOSNeighbors = [self = &b, sw, layer = systemNeighborLayer(), clock = &clock](
                             const base::Context& ctx, Message& m, const desktopSnapshot& snap) {
    // The collector is a temporary built for each collection, so the first-seen record is passed
    // by address from outside it; kept inside, it would start empty each time.
    neighborCollector c{self->kind(), layer, *sw, [clock] { return clock->Now(); }, &neighborFirstSeen()};
    collectNeighbors(c, ctx, m, &snap);
  };
}

// Other than the clock, the options keep their defaults: a pass every 60 seconds, a maximum age of
// 120 seconds and three empty scans before entries are cleared. A null clock selects the system
// clock. Nothing runs yet; the monitor's tasks begin with its start() or its first snapshot.
std::unique_ptr<cellularWatch> newBackendCellularMonitor(base::Clock* clock) {
  cellularMonitor::Options o;
  o.clock = clock;
  return std::make_unique<cellularMonitor>(o);
}

// Gives null for any kind but Windows, so whoever holds the probe has to treat it as optional.
std::shared_ptr<desktopProbe> hostDesktopProbe(const Kind& kind) {
  return kind == kKindWindows ? newDesktopProbe() : nullptr;
}

// The kind is tested before the sampler is reached. On refusal done is dropped without being
// called, so a caller must take the error as the end of the request and not wait for the callback.
base::Result<bool> hostBackend::RequestSpectralCapture(std::function<void()> done) {
  if (!isLinuxLike(kind())) {
    return base::Unexpected(errSpectralUnavailable);
  }
  return spectralSampler().request(netClassDir, std::move(done));
}

// ---- router ----

void wireOpenWrtCollectors(OpenWrtBackend& b) {
  using namespace std::chrono_literals;
  OpenWrtBackend* self = &b;
  // Holds a step's place in the plan until its real collector exists. The Wi-Fi and cellular
  // install functions look up their step by source name and replace this run, so they must come
  // after this function: the assignment to the plan would discard whatever they had installed.
  auto none = [](const base::Context&, Message&) { return base::Error(); };
  b.plan = {
      {"openwrt.firewall", 0s,
       [self](const base::Context&, Message& m) {
         self->appendFirewallFields(m);
         return base::Error();
       }},
      {"openwrt.wifi", 4s, none},
      {"openwrt.network.interfaces", 0s,
       [self](const base::Context&, Message& m) {
         collectNetworkInterfacesStatic(m, self->netClassDir);
         return base::Error();
       }},
      {"openwrt.network.services", 0s,
       [self](const base::Context&, Message& m) {
         self->appendOpenWrtServiceFields(m);
         return base::Error();
       }},
      {"openwrt.cpu", 0s,
       [self](const base::Context& ctx, Message& m) {
         collectCPUInfoStatic(ctx, self->commandRunner, m);
         return base::Error();
       }},
      {"openwrt.cellular.runtime", 0s,
       [self](const base::Context&, Message& m) {
         // The time is read when the step runs, not when the plan is built.
         const base::TimePoint t(self->now->Now().time_since_epoch());
         if (!self->cellular) {
           // Without a monitor the step does a full discovery itself and waits for the modem
           // hardware.
           collectCellularStatic(m, t);
         } else {
           // With a monitor the step takes the stored entries and leaves the rest of the snapshot
           // unused, so a "Stale" state with kept entries is handed on simply as entries.
           collectCellularSnapshot(m, self->cellular->snapshotWithState().entries, t);
         }
         return base::Error();
       }},
      {"openwrt.cellular.config", 0s, none},
      {"openwrt.gnss", 0s,
       [](const base::Context&, Message& m) {
         collectGPSStatic(m);
         return base::Error();
       }},
      {"openwrt.mesh.runtime", 0s, none},
      {"openwrt.mesh.topology", 3s,
       [self](const base::Context& ctx, Message& m) {
         appendOpenWrtMeshTopology(*self, ctx, m);
         return base::Error();
       }},
      {"openwrt.mesh.config", 2s,
       [self](const base::Context& ctx, Message& m) {
         appendOpenWrtMeshConfig(*self, ctx, &m);
         return base::Error();
       },
       meshAssembledView},
      {"openwrt.norvalemesh", 0s,
       [self](const base::Context&, Message& m) {
         self->appendOpenWrtNorvaleMesh(m);
         return base::Error();
       }},
      {"openwrt.link.discovery", 0s,
       [self](const base::Context&, Message& m) {
         auto s = linkdiscovery::DefaultSnapshot();
         appendLinkDiscoveryFields(m, s.lldp, s.mndp, s.lldpReady, s.mndpReady,
                                   self->openWrtWiFiInterfaceSet());
         return base::Error();
       }},
      {"openwrt.wifi.scan", 0s, [](const base::Context&, Message& m) { return appendWiFiScanFields(m); }},
      {"openwrt.dns.control", 0s,
       [self](const base::Context&, Message& m) {
         self->appendOpenWrtDNSControlFields(m);
         return base::Error();
       }},
      {"openwrt.wifi.spectral", 0s,
       [self](const base::Context&, Message& m) { return appendSpectralFields(m, self->netClassDir); }},
      {"openwrt.wifi.telemetry", 0s,
       [self](const base::Context&, Message& m) {
         return appendWiFiTelemetryFields(m, self->netClassDir, self->wifiTelemetry.get());
       }},
      {"openwrt.traffic.telemetry", 0s,
       [self](const base::Context&, Message& m) { return appendTrafficTelemetryFields(m, self->netClassDir); }},
  };
  b.mergeLinkDiscoveryHosts = mergeMNDPLANHosts;
}

// The setter is returned rather than installed, so the caller chooses where it goes. It refers to
// the backend by address and must not outlive it.
OpenWrtBackend::setFamily openWrtMeshSetter(OpenWrtBackend& b) {
  return [self = &b](const base::Context& ctx, const std::string& path, const Value& v) {
    return setOpenWrtMeshParam(*self, ctx, path, v);
  };
}

// Call this once the backend's uci, ubus, network root, plan and setter families are in place. The
// uci reader and the root are used right away, and the loops below change existing entries without
// adding any.
void installOpenWrtWiFiHandlers(OpenWrtBackend& b) {
  openWrtWiFi::ubusCall call = [&b](const base::Context& ctx, const std::string& object, const std::string& method,
                                    const nlohmann::json& args) {
    // The timeout is read from the ubus client on each call, so a later change to it takes effect
    // without reinstalling the handlers.
    return b.callUbusWithTimeout(ctx, object, method, args, b.ubus->timeout);
  };
  b.wifi = std::make_shared<openWrtWiFi>(b.uci->reader, b.uci, call, b.netClassDir, defaultOpenWrtWiFiReaders());
  // The backend's sampler, else the process's; a backend on another network root reads nothing.
  b.wifi->readers.telemetry = [&b, root = b.netClassDir] {
    // The choice of sampler is made on each read, so one attached after installation is picked up,
    // whereas the root is a copy fixed at installation.
    return (b.wifiTelemetry ? *b.wifiTelemetry : wifiTelemetrySampler()).snapshotFor(root);
  };
  // With no backend clock, the collector keeps the one it was built with.
  if (b.now) b.wifi->clock = b.now;
  // A second pointer to the same object, so inventory users and the plan step work on shared
  // state.
  b.wifiInventory = b.wifi;
  // Matching is by exact source name and a miss is silent: if the step were renamed in the plan
  // alone, it would keep its empty run and write no Wi-Fi fields.
  for (auto& step : b.plan) {
    if (step.source != "openwrt.wifi") continue;
    step.run = [&b](const base::Context& ctx, Message& m) {
      b.wifi->appendWiFiFields(ctx, m);
      return base::Error();
    };
  }
  // The binding is by reference, so assigning to family changes the backend's own entry; a copy
  // would leave the old setter in use.
  for (auto& [name, family] : b.setFamilies) {
    if (name != "wifi") continue;
    family = [&b](const base::Context& ctx, const std::string& path, const Value& v) {
      return b.wifi->setWiFiParam(ctx, path, v);
    };
  }
  // The Wi-Fi collection ends with Device.Hosts.
  b.wifi->hostFields = [&b](const base::Context&, Message& m, const wifiStationRowMap& rows) {
    // This closure is stored inside the Wi-Fi object, so it refers to the backend instead of
    // holding the shared pointer, which would make the object own itself and never be freed.
    b.appendHostFields(m, rows);
  };
}

void wireOpenWrtMeshState(OpenWrtBackend& b) {
  b.easyMeshConsoleIO = newDefaultEasyMeshConsole();
  // The clock is dereferenced here, so it must be set on the backend before this function is
  // called.
  b.meshConsole = std::make_shared<meshConsoleGate>(*b.now);
  b.easyMesh = std::make_shared<easyMeshOperations>();
}

// Like the Wi-Fi installer, this expects the plan and the setter families to be filled already: it
// swaps the run of one step and the setter of one family, and does nothing for a name it does not
// find.
void installOpenWrtCellularHandlers(OpenWrtBackend& b) {
  cellularInfoCache::Options o;
  o.clock = b.now;
  b.cellularInfo = std::make_shared<cellularInfoCache>(o);
  for (auto& step : b.plan) {
    if (step.source != "openwrt.cellular.config") continue;
    step.run = [&b](const base::Context&, Message& m) {
      appendOpenWrtCellularConfig(b, m);
      return base::Error();
    };
  }
  for (auto& [name, family] : b.setFamilies) {
    if (name != "cellular") continue;
    family = [&b](const base::Context& ctx, const std::string& path, const Value& v) {
      return setOpenWrtCellularParam(b, ctx, path, v);
    };
  }
}

// No kind test is needed as on the host, because this backend is the router's own. Both backends
// go through the same sampler accessor, and the network root passed along tells it which tree to
// work on.
base::Result<bool> OpenWrtBackend::RequestSpectralCapture(std::function<void()> done) {
  return spectralSampler().request(netClassDir, std::move(done));
}

}  // namespace rodiravo::nusp::platforms
