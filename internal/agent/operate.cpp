// Operate routing: exact command paths to the runtime's own handlers and to
// the platform backend's capabilities.
#include "internal/agent/operate.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "internal/agent/agent.hpp"
#include "internal/agent/cache.hpp"
#include "internal/agent/task_pool.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

namespace {

constexpr std::string_view kEasyMesh = "Device.NUSP_MeshTelemetry.EasyMesh.1.";
constexpr std::string_view kCellular = "Device.NUSP_CellularControl.Interface.";
const base::Error& kOLTUnsupported = base::Error::Sentinel("OLT Operate not supported on this platform");
const base::Error& kONUUnsupported = base::Error::Sentinel("ONU Operate not supported on this platform");

// Limits of commands that take longer than a request's usual deadline.
constexpr auto kMeshRestartLimit = std::chrono::seconds(30);
constexpr auto kMeshRadioLimit = std::chrono::seconds(60);
constexpr auto kFiberLimit = std::chrono::seconds(900);
// The other fiber commands: a login and an action of 8 s each on the OLT,
// a form post or a few programs of 5 s to 10 s on the ONU.
constexpr auto kFiberShortLimit = std::chrono::seconds(60);
// setTopo alone may take 30 s; the policy reads and pushes come on top.
constexpr auto kMeshApplyLimit = std::chrono::seconds(45);
// Two console exchanges of 4 s, a 2 s pause and a topology collection.
constexpr auto kMeshConsoleLimit = std::chrono::seconds(20);

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set) {
    if (s == x) return true;
  }
  return false;
}

nusp::MessagePtr orEmpty(nusp::MessagePtr m) { return m ? m : std::make_shared<nusp::Message>(); }

base::Result<nusp::MessagePtr> errOnly(base::Error e, nusp::MessagePtr out = nullptr) {
  if (e) return e;
  return out;
}

}  // namespace

std::string cellularInputString(const nusp::Message* input, std::initializer_list<std::string_view> names) {
  if (!input) return {};
  for (auto name : names) {
    if (auto v = input->Get(name)) return std::string(base::TrimSpace(nusp::ValueToString(*v)));
    const std::string suffix = "." + std::string(name);
    for (const auto& f : input->Fields()) {
      if (base::HasSuffix(f.Path, suffix)) return std::string(base::TrimSpace(nusp::ValueToString(f.Val)));
    }
  }
  return {};
}

int64_t cellularInputInt(const nusp::Message* input, int64_t def, std::initializer_list<std::string_view> names) {
  const std::string t = cellularInputString(input, names);
  if (t.empty()) return def;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return def;
  return v;
}

nusp::Message easyMeshOperationStatus(std::string_view text) {
  nusp::Message m;
  m.SetString("Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationStatus", "Success");
  m.SetString("Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationCode", "NUSP_OPERATION_SUCCEEDED");
  m.SetString("Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationMessage", text);
  return m;
}

nusp::Message norvaleMeshOperationStatus(std::string_view text) {
  nusp::Message m;
  m.SetString("Device.NUSP_NorvaleMesh.LastOperationStatus", "Success");
  m.SetString("Device.NUSP_NorvaleMesh.LastOperationCode", "NUSP_OPERATION_SUCCEEDED");
  m.SetString("Device.NUSP_NorvaleMesh.LastOperationMessage", text);
  return m;
}

namespace {
// A decimal whole number from 0 to 65535 (digits only).
std::optional<uint64_t> whole16(const std::string& s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}
}  // namespace

base::Result<NorvaleMeshRadioChange> norvaleMeshRadioInput(std::string_view command, const nusp::Message* input) {
  NorvaleMeshRadioChange c;
  c.Interface = cellularInputString(input, {"Interface"});
  if (c.Interface.empty()) return base::Error::New("NorvaleMesh radio Interface is required");
  const std::string name = command == "Device.NUSP_NorvaleMesh.Radio.SetTxPower()" ? "Power" : "Channel";
  const std::string v = cellularInputString(input, {name});
  if (v.empty()) return base::Errorf("NorvaleMesh radio %s is required", name);
  auto val = whole16(v);
  if (!val) return base::Errorf("NorvaleMesh radio %s must be a whole number", name);
  c.Value = *val;
  const std::string rs = cellularInputString(input, {"RevertSeconds"});
  if (rs.empty()) {
    c.RevertSeconds = 60;
  } else if (auto r = whole16(rs)) {
    c.RevertSeconds = *r;
  } else {
    return base::Error::New("NorvaleMesh RevertSeconds must be a whole number");
  }
  const std::string probe = base::ToLower(cellularInputString(input, {"Probe"}));
  if (probe.empty() || probe == "0" || probe == "false") {
    c.Probe = false;
  } else if (probe == "1" || probe == "true") {
    c.Probe = true;
  } else {
    return base::Error::New("NorvaleMesh Probe must be true or false");
  }
  return c;
}

std::string normalizeCellularOperationHint(std::string_view hint) {
  std::string_view h = base::TrimSpace(hint);
  for (std::string_view p : {"operation:", "Operation:", "operation=", "Operation="}) {
    if (base::HasPrefix(h, p)) h.remove_prefix(p.size());
  }
  if (base::HasSuffix(h, "()")) h.remove_suffix(2);
  h = base::TrimSpace(h);
  if (auto dot = h.rfind('.'); dot != std::string_view::npos && dot + 1 < h.size()) h = h.substr(dot + 1);
  return std::string(h);
}

namespace {
const std::initializer_list<std::string_view> kCellularCommands = {
    "ListSMS", "SendSMS", "DeleteSMS", "ApplyAPN", "SetFunctionality", "SwitchSIM", "SetIMEI", "StartGNSS",
    "StopGNSS", "RefreshGNSS"};
}

std::string cellularOperateCommandFallback(std::string_view path, const nusp::Message* input) {
  std::string cmd = normalizeCellularOperationHint(cellularInputString(input, {"Operation", "Command", "LastCommandOutput"}));
  if (cmd.empty()) {
    struct group {
      std::initializer_list<std::string_view> args;
      const char* cmd;
    };
    static const group groups[] = {
        {{"PhoneNumber", "Message", "To", "Body"}, "SendSMS"},
        {{"DeleteIndex", "SMSIndex", "Index"}, "DeleteSMS"},
        {{"APN", "APNPDPType", "APNProfileNumber", "PDPType", "Profile"}, "ApplyAPN"},
        {{"ModemFunctionality", "Mode"}, "SetFunctionality"},
        {{"SIMSlot", "Slot"}, "SwitchSIM"},
        {{"IMEIOverride", "IMEI"}, "SetIMEI"},
    };
    for (const auto& g : groups) {
      if (!cellularInputString(input, g.args).empty()) {
        cmd = g.cmd;
        break;
      }
    }
  }
  if (!oneOf(cmd, kCellularCommands)) return {};
  return std::string(path) + cmd + "()";
}

base::Error uspOperator::tryFactoryReset() const {
  std::string dir = base::Getenv("NORVALE_CONFIG");
  if (dir.empty()) dir = "/etc/norvale";
  std::error_code ec;
  for (const std::string& p : {dir + "/config.json", dir + "/agent.json"}) std::filesystem::remove_all(p, ec);
  // The file the configuration is actually read from; a reset that leaves
  // it would report success while the device keeps its configuration.
  if (!o_.configFile.empty()) {
    std::filesystem::remove(o_.configFile, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Errorf("factory reset: remove %s: %s", o_.configFile, ec.message());
    }
  }
  return {};
}

void uspOperator::restartLater(bool factoryReset) {
  auto exitFn = o_.exit ? o_.exit : [](int code) { (void)processStopRequests().TrySend(code); };
  const auto delay = o_.restartDelay;
  // On a pool the process owns and joins; the process ends through the
  // launcher's stop, never from here.
  base::WorkPool& pool = backgroundTasks();
  if (!pool.TrySubmit([exitFn, delay, factoryReset, &pool] {
        if (base::SleepFor(pool.Context(), delay)) return;
        if (factoryReset) {
          base::Logf("[USP] Executing Device.FactoryReset()");
        } else {
          base::Logf("[USP] Executing Device.Reboot()");
          base::Logf("[USP] Reboot fallback (process exit): %v",
                     "native reboot not implemented; exiting for supervisor restart");
        }
        exitFn(0);
      })) {
    base::Logf("[USP] Operate %s: background pool full; ending now", factoryReset ? "Device.FactoryReset()" : "Device.Reboot()");
    exitFn(0);
  }
}

std::chrono::nanoseconds operateRequestLimit(std::string_view command) {
  const std::string_view cmd = base::TrimSpace(command);
  if (base::HasPrefix(cmd, "Device.NUSP_OLT.") || base::HasPrefix(cmd, "Device.NUSP_ONU.")) {
    if (!base::HasSuffix(cmd, "()")) return std::chrono::nanoseconds(0);
    return operateIsLong(cmd) ? std::chrono::nanoseconds(kFiberLimit) : std::chrono::nanoseconds(kFiberShortLimit);
  }
  if (cmd == "Device.NUSP_NorvaleMesh.Restart()") return kMeshRestartLimit;
  if (cmd == "Device.NUSP_NorvaleMesh.Radio.SetChannel()" || cmd == "Device.NUSP_NorvaleMesh.Radio.SetTxPower()") {
    return kMeshRadioLimit;
  }
  if (base::HasPrefix(cmd, kEasyMesh)) {
    const std::string_view rest = cmd.substr(kEasyMesh.size());
    if (rest == "ApplyTopology()") return kMeshApplyLimit;
    if (oneOf(rest, {"RefreshTopology()", "AnnounceTopology()", "DiscoverNeighbors()", "RefreshRadioCapabilities()"})) {
      return kMeshConsoleLimit;
    }
  }
  return std::chrono::nanoseconds(0);
}

bool operateIsLong(std::string_view command) {
  const std::string_view cmd = base::TrimSpace(command);
  for (std::string_view p : {"Device.NUSP_OLT.", "Device.NUSP_ONU."}) {
    if (!base::HasPrefix(cmd, p)) continue;
    return oneOf(cmd.substr(p.size()), {"Upgrade()", "BackupConfig()", "RestoreConfig()"});
  }
  return false;
}

bool operateMustNotBeCut(std::string_view command) {
  const std::string_view cmd = base::TrimSpace(command);
  // The ONU's restore rewrites its configuration partition in place.
  return oneOf(cmd, {"Device.NUSP_OLT.Upgrade()", "Device.NUSP_ONU.Upgrade()", "Device.NUSP_ONU.RestoreConfig()"});
}

exclusiveCommands& processExclusiveCommands() {
  // Never destroyed: a write still running at exit leaves its slot after
  // the static objects have gone.
  static auto* table = new exclusiveCommands;
  return *table;
}

base::Result<exclusiveCommands::Slot> exclusiveCommands::Enter(const std::string& group, const std::string& command) {
  std::lock_guard l(mu_);
  auto [it, fresh] = running_.emplace(group, command);
  if (!fresh) return base::Errorf("%s refused: %s is still running", command, it->second);
  return Slot(this, group);
}

void exclusiveCommands::leave(const std::string& group) {
  std::lock_guard l(mu_);
  running_.erase(group);
}

base::Result<nusp::MessagePtr> uspOperator::handleSpectralCapture() {
  auto* cap = dynamic_cast<SpectralCaptureRequester*>(o_.backend.get());
  if (!cap) return nusp::ErrPathUnsupported;
  std::weak_ptr<persistentDataModelCache> weak = o_.cache;
  auto started = cap->RequestSpectralCapture([weak] {
    if (auto c = weak.lock()) c->refreshSoon();
  });
  if (!started) return started.error();
  base::Logf("[USP] Spectral capture requested: started=%t", *started);
  auto out = std::make_shared<nusp::Message>();
  out->SetString("Device.NUSP_SpectralTelemetry.Status", "Capturing");
  if (o_.cache) {
    if (auto e = o_.cache->Patch(out.get())) {
      base::Logf("[USP] DataModel cache spectral patch warning: continue_on_error=true err=%v", e);
    }
  }
  return out;
}

base::Result<nusp::MessagePtr> uspOperator::handleEasyMesh(const base::Context& ctx, const std::string& cmd,
                                                          const nusp::MessagePtr& input, bool* handled) {
  *handled = true;
  auto* be = o_.backend.get();
  const nusp::Message* in = input.get();
  const std::string rest = cmd.substr(kEasyMesh.size());
  if (rest == "SetMode()") {
    auto* c = dynamic_cast<EasyMeshModeSetter*>(be);
    if (!c) return nusp::ErrPathUnsupported;
    const std::string mode = cellularInputString(in, {"Mode"});
    if (mode.empty()) return base::Error::New("EasyMesh mode is required");
    if (auto e = c->SetEasyMeshMode(ctx, mode)) return e;
    return std::make_shared<nusp::Message>(easyMeshOperationStatus("Mode updated"));
  }
  if (rest == "ApplyTopology()") {
    auto slot = exclusive().Enter(cmd, cmd);
    if (!slot) return slot.error();
    if (auto* s = dynamic_cast<EasyMeshTopologyStarter*>(be)) {
      const std::string topo = cellularInputString(in, {"TopologyJSON"});
      if (topo.empty()) return base::Error::New("EasyMesh TopologyJSON is required");
      if (auto e = s->StartApplyEasyMeshTopology(ctx, topo)) return e;
      auto m = std::make_shared<nusp::Message>();
      m->SetString("Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationStatus", "Pending");
      m->SetString("Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationCode", "NUSP_OPERATION_ACCEPTED");
      m->SetString("Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationPhase", "Accepted");
      m->SetString("Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationMessage",
                   "Topology accepted; applying the vendor topology policy");
      return m;
    }
    if (auto* a = dynamic_cast<EasyMeshTopologyApplier*>(be)) {
      const std::string topo = cellularInputString(in, {"TopologyJSON"});
      if (topo.empty()) return base::Error::New("EasyMesh TopologyJSON is required");
      if (auto e = a->ApplyEasyMeshTopology(ctx, topo)) return e;
      return std::make_shared<nusp::Message>(easyMeshOperationStatus("Topology applied"));
    }
    return nusp::ErrPathUnsupported;
  }
  if (rest == "RemoveStation()") {
    auto* c = dynamic_cast<EasyMeshStationRemover*>(be);
    if (!c) return nusp::ErrPathUnsupported;
    const std::string station = cellularInputString(in, {"Station", "InterfaceName"});
    const std::string user = cellularInputString(in, {"User", "MACAddress"});
    if (station.empty() || user.empty()) return base::Error::New("EasyMesh station and user MAC address are required");
    if (auto e = c->RemoveEasyMeshStation(ctx, station, user)) return e;
    return std::make_shared<nusp::Message>(easyMeshOperationStatus("Station removed"));
  }
  if (oneOf(rest, {"RefreshTopology()", "AnnounceTopology()", "DiscoverNeighbors()", "RefreshRadioCapabilities()"})) {
    auto* c = dynamic_cast<EasyMeshConsoleActionRunner*>(be);
    if (!c) return nusp::ErrPathUnsupported;
    auto r = c->RunEasyMeshConsoleAction(ctx, rest.substr(0, rest.size() - 2));
    if (!r) return r.error();
    return std::make_shared<nusp::Message>(easyMeshOperationStatus(*r));
  }
  *handled = false;
  return nusp::MessagePtr{};
}

base::Result<nusp::MessagePtr> uspOperator::handleNorvaleMeshOperate(const base::Context& ctx, std::string_view command,
                                                                     nusp::MessagePtr input) {
  auto be = o_.backend;
  const std::string cmd(command);
  if (cmd == "Device.NUSP_NorvaleMesh.Restart()") {
    auto* c = dynamic_cast<NorvaleMeshRestarter*>(be.get());
    if (!c) return nusp::ErrPathUnsupported;
    if (auto e = c->RestartNorvaleMesh(ctx)) return e;
    return std::make_shared<nusp::Message>(norvaleMeshOperationStatus("NorvaleMesh restarted"));
  }
  const bool power = cmd == "Device.NUSP_NorvaleMesh.Radio.SetTxPower()";
  if (!power && cmd != "Device.NUSP_NorvaleMesh.Radio.SetChannel()") return nusp::ErrPathUnsupported;
  auto* c = dynamic_cast<NorvaleMeshRadioController*>(be.get());
  if (!c) return nusp::ErrPathUnsupported;
  auto change = norvaleMeshRadioInput(cmd, input.get());
  if (!change) return change.error();
  const NorvaleMeshRadioChange& ch = *change;
  auto r = power ? c->SetNorvaleMeshTxPower(ctx, ch) : c->SetNorvaleMeshChannel(ctx, ch);
  if (!r) return r.error();
  const std::string text = power ? base::Sprintf("Transmit power on %s: %s -> %s dBm", ch.Interface, r->first, r->second)
                                 : base::Sprintf("Channel on %s: %s -> %s", ch.Interface, r->first, r->second);
  auto m = std::make_shared<nusp::Message>(norvaleMeshOperationStatus(text));
  m->SetString("Device.NUSP_NorvaleMesh.Radio.Before", r->first);
  m->SetString("Device.NUSP_NorvaleMesh.Radio.After", r->second);
  return m;
}

base::Result<nusp::MessagePtr> uspOperator::handleOperate(const base::Context& ctx, std::string_view command,
                                                          nusp::MessagePtr input) {
  std::string cmd(base::TrimSpace(command));
  base::Logf("[USP] Operate request: %s", cmd);
  auto be = o_.backend;

  if (cmd == "Device.Reboot()") {
    restartLater(false);
    return nusp::MessagePtr{};
  }
  if (cmd == "Device.FactoryReset()") {
    if (auto e = tryFactoryReset()) return e;  // keep running: the device still has its configuration
    restartLater(true);
    return nusp::MessagePtr{};
  }
  if (oneOf(cmd, {"Device.NUSP_OSUsers.Reboot()", "Device.NUSP_OSUsers.LogOffSession()",
                  "Device.NUSP_OSUsers.EnableUser()", "Device.NUSP_OSUsers.DisableUser()",
                  "Device.NUSP_OSUsers.GrantAdministrator()", "Device.NUSP_OSUsers.RevokeAdministrator()",
                  "Device.NUSP_OSUsers.CreateUser()", "Device.NUSP_OSUsers.DeleteUser()"})) {
    auto* c = dynamic_cast<OSUsersOperator*>(be.get());
    if (!c) return nusp::ErrPathUnsupported;
    return c->OSUsersOperate(ctx, cmd, input);
  }
  // OLT and ONU: the firmware upload, backup and restore take minutes.
  struct fiber {
    const char* prefix;
    const base::Error* unsupported;
  };
  for (const fiber& f : {fiber{"Device.NUSP_OLT.", &kOLTUnsupported}, fiber{"Device.NUSP_ONU.", &kONUUnsupported}}) {
    const bool olt = f.unsupported == &kOLTUnsupported;
    const std::string p = f.prefix;
    const bool plain = olt ? oneOf(cmd, {"Device.NUSP_OLT.Reboot()", "Device.NUSP_OLT.FactoryRestore()",
                                         "Device.NUSP_OLT.ONU.Reset()", "Device.NUSP_OLT.ONU.Enable()",
                                         "Device.NUSP_OLT.ONU.Reboot()", "Device.NUSP_OLT.ONU.Disable()"})
                           : oneOf(cmd, {"Device.NUSP_ONU.Reboot()", "Device.NUSP_ONU.FactoryRestore()"});
    const bool withOutput = cmd == p + "BackupConfig()" || cmd == p + "RestoreConfig()";
    const bool upgrade = cmd == p + "Upgrade()";
    if (!plain && !withOutput && !upgrade) continue;
    nusp::MessagePtr in = withOutput ? orEmpty(input) : input;
    if (upgrade) {
      if (olt) {
        auto* c = dynamic_cast<OLTDirOperator*>(be.get());
        if (!c) return *f.unsupported;
        auto slot = exclusive().Enter(p, cmd);
        if (!slot) return slot.error();
        return errOnly(c->OLTOperateWithDir(ctx, cmd, o_.transferDir, in));
      }
      auto* c = dynamic_cast<ONUDirOperator*>(be.get());
      if (!c) return *f.unsupported;
      auto slot = exclusive().Enter(p, cmd);
      if (!slot) return slot.error();
      return errOnly(c->ONUOperateWithDir(ctx, cmd, o_.transferDir, in));
    }
    auto out = withOutput ? in : nusp::MessagePtr{};
    // A restore rewrites what an upgrade or another restore is writing.
    std::optional<exclusiveCommands::Slot> slot;
    if (cmd == p + "RestoreConfig()") {
      auto s = exclusive().Enter(p, cmd);
      if (!s) return s.error();
      slot.emplace(std::move(*s));
    }
    if (olt) {
      auto* c = dynamic_cast<OLTOperator*>(be.get());
      if (!c) return *f.unsupported;
      return errOnly(c->OLTOperate(ctx, cmd, in), out);
    }
    auto* c = dynamic_cast<ONUOperator*>(be.get());
    if (!c) return *f.unsupported;
    return errOnly(c->ONUOperate(ctx, cmd, in), out);
  }
  if (cmd == "Device.NUSP_SpectralTelemetry.Capture()") return handleSpectralCapture();
  if (base::HasPrefix(cmd, kEasyMesh)) {
    bool handled = false;
    auto r = handleEasyMesh(ctx, cmd, input, &handled);
    if (handled) return r;
  }
  if (oneOf(cmd, {"Device.NUSP_NorvaleMesh.Restart()", "Device.NUSP_NorvaleMesh.Radio.SetChannel()",
                  "Device.NUSP_NorvaleMesh.Radio.SetTxPower()"})) {
    return handleNorvaleMeshOperate(ctx, cmd, input);
  }
  if (base::HasPrefix(cmd, kCellular)) {
    if (base::HasSuffix(cmd, ".")) {
      const std::string recovered = cellularOperateCommandFallback(cmd, input.get());
      if (recovered.empty()) {
        return base::Errorf("%w: cellular operation command metadata is missing; update the controller",
                            nusp::ErrPathUnsupported);
      }
      base::Logf("[USP] Recovered cellular Operate command from input hint: %s", recovered);
      cmd = recovered;
    }
    // Index and command name.
    const std::string rest = cmd.substr(kCellular.size());
    const auto dot = rest.find('.');
    if (dot == std::string::npos) return nusp::ErrPathUnsupported;
    const std::string idx = rest.substr(0, dot);
    std::string name = rest.substr(dot + 1);
    int index = 0;
    auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), index);
    if (ec != std::errc() || p != idx.data() + idx.size() || index <= 0 || !base::HasSuffix(name, "()")) {
      return nusp::ErrPathUnsupported;
    }
    name.resize(name.size() - 2);
    if (!oneOf(name, kCellularCommands)) return nusp::ErrPathUnsupported;
    return handleCellularOperate(ctx, index, name, input);
  }
  return nusp::ErrPathUnsupported;
}

}  // namespace rodiravo::agent
