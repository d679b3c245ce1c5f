/*
 * Runs a tunnel device manager behind a line protocol: ServeManager loads the configuration,
 * builds the device, then answers each non-blank input line. Most verbs go to
 * handleManagerRequest, while quit and nusp-agent stay in the loop because they change what the
 * loop itself holds. Replies and the device's events share one output object, whose lock keeps
 * their lines from mixing. nusp-agent lays a runtime over the same device and takes over its NUSP
 * handler, so the end of the loop detaches that handler and closes the runtime before the device
 * goes.
 */
#include "tools/testhub/manager_node.hpp"

#include <memory>
#include <mutex>

#include "internal/agent/runtime.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/controlapi/records.hpp"
#include "internal/device/device.hpp"
#include "internal/device/exit_run.hpp"
#include "internal/exitnode/status.hpp"
#include "tools/testhub/control.hpp"

namespace rodiravo::tools::testhub {

namespace wgd = wg::device;

namespace {

// Writes each block whole under the lock, so an event cannot land inside a multi-line reply. The
// flush matters when the output is a pipe, where stdio would hold the text back while the driver
// waits for it.
class output {
 public:
  explicit output(std::FILE* out) : out_(out) {}
  void Write(const std::string& block) {
    std::lock_guard l(mu_);
    std::fputs(block.c_str(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  // Borrowed from the caller and not closed here.
  std::FILE* out_;
};

// The running manager as the NUSP runtime's tunnel device, so the runtime
// builds its chain as the agent does (Device.NUSP_ExitNode. over the real
// exit engine). The manager outlives the runtime.
class managerTunnel final : public agent::TunnelDevice {
 public:
  explicit managerTunnel(device::Device& m) : m_(m) {}
  bool IsServerConnected() override { return m_.IsServerConnected(); }
  base::Error SendNUSPToServer(std::span<const uint8_t> payload) override { return m_.SendNUSPToServer(payload); }
  base::Error Start() override { return m_.Start(); }
  base::Error Stop() override { return m_.Stop(); }
  bool IsRunning() override { return m_.IsRunning(); }
  base::Error HealthCheck() override { return m_.HealthCheck(); }
  std::string GetPublicKey() override { return m_.GetPublicKey(); }
  void SetNUSPHandler(agent::NUSPHandler handler) override { m_.SetNUSPHandler(std::move(handler)); }
  base::Result<std::vector<std::string>> EnableLocalAccess() override { return m_.EnableLocalAccess(); }
  base::Error DisableLocalAccess() override { return m_.DisableLocalAccess(); }
  // The device is itself the exit node controller, so the runtime gets a borrowed pointer that is
  // valid only as long as the device.
  exitnode::exitNodeController* ExitNodes() override { return &m_; }

 private:
  device::Device& m_;
};

// Data the runtime's own platform backend would collect: none, so a Get
// shows what the decorators add.
class emptyBackend final : public nusp::DataBackend {
 public:
  // Succeeds with an empty message rather than failing, so having no data is not an error to the
  // caller.
  base::Result<nusp::Message> Collect(const base::Context&, nusp::PathList) override { return nusp::Message{}; }
  base::Error Set(const base::Context&, std::string_view, const nusp::Value&) override {
    return nusp::ErrPathUnsupported;
  }
  base::Error Delete(const base::Context&, nusp::PathList) override { return nusp::ErrPathUnsupported; }
};

// "nusp-agent <state dir> [refresh=<ms>]": the NUSP runtime over the manager, taking the
// manager's NUSP payloads from now on (no nusp events any more).
base::Result<std::shared_ptr<agent::uspRuntime>> startRuntime(device::Device& m, const config::Config& cfg,
                                                              const Request& r) {
  if (r.args.size() != 1) return base::Unexpected(base::Error::New("usage: nusp-agent <state dir> [refresh=<ms>]"));
  agent::RuntimeOptions o;
  if (auto it = r.options.find("refresh"); it != r.options.end()) {
    // refresh=250 gives 250 ms; without the option the runtime's own default stays.
    o.RefreshInterval = std::chrono::milliseconds(std::strtoll(it->second.c_str(), nullptr, 10));
  }
  o.Backend = std::make_shared<emptyBackend>();
  const std::string root = r.args[0];
  // Copies root into the function, which the runtime may call after this request is gone.
  o.StatePath = [root](const std::string& n) { return root + "/" + n; };
  o.SerialNumber = [] { return base::Result<std::string>(std::string("NORVALE-TESTHUB")); };
  auto rt = agent::uspRuntime::newUSPRuntime(&cfg, std::make_shared<managerTunnel>(m), "0.0.0-test", o);
  if (!rt) return base::Unexpected(rt.error());
  // The device keeps this handler, so a strong pointer in it would hold the runtime alive after
  // ServeManager lets go. With the weak one, a payload that comes after that is dropped.
  std::weak_ptr<agent::uspRuntime> weak = *rt;
  m.SetNUSPHandler([weak](const wgd::PeerPtr& peer, std::span<const uint8_t> payload) {
    if (auto l = weak.lock()) l->HandlePeerPacket(peer, payload);
  });
  return *rt;
}

// A reply is framed by its line ends, so a line break inside an error text would read as the start
// of another reply. Each one becomes a space.
std::string oneLine(std::string s) {
  for (auto& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// Requests name a peer by its key in hex, while the device's send calls take base64.
base::Result<std::string> keyBase64(const std::string& hex) {
  auto key = ParseKey(hex);
  if (!key) return key.error();
  return base::Base64Encode(key->b);
}

// Answers one parsed request. A failing step returns its error at once, and whatever was already
// put in the reply is dropped; a verb that sets neither lines nor value ends as a bare "ok".
base::Result<Reply> handleManagerRequest(device::Device& m, const std::string& hubKey, std::string_view line, const Request& r) {
  Reply out;
  if (r.verb == "start") {
    if (auto e = m.Start()) return e;
  } else if (r.verb == "stop") {
    (void)m.Stop();
  } else if (r.verb == "status") {
    // Either pointer may be null, so status still succeeds then, with port=0 or tcp=0.
    auto engine = m.engine();
    auto bind = m.hubBind();
    out.value = base::Sprintf("running=%d tun=%s port=%d tcp=%d", m.IsRunning() ? 1 : 0, m.GetTUNName(),
                              engine ? engine->ListenPort() : 0, bind && bind->UsingTCP() ? 1 : 0);
  } else if (r.verb == "hub-link") {
    auto link = m.HubLink();
    if (!link) return base::Error::New("not running");
    out.value = base::Sprintf("transport=%s answering=%d silent=%d", link->Transport, link->Answering ? 1 : 0,
                              link->SilentSec);
  } else if (r.verb == "pubkey") {
    out.value = m.GetPublicKey();
  } else if (r.verb == "peers") {
    for (const auto& p : m.GetDetailedPeers()) out.lines.push_back(controlapi::Encode(p).dump());
  } else if (r.verb == "routes") {
    out.lines = m.systemRoutes();
  } else if (r.verb == "local-access-routes") {
    out.lines = m.localAccessRoutes();
  } else if (r.verb == "local-access-enable" || r.verb == "local-access-disable") {
    // The advertiser's part: the routes (or none) to the hub, then the manager.
    std::vector<std::string> routes;
    if (r.verb == "local-access-enable") {
      auto shared = m.EnableLocalAccess();
      if (!shared) return shared.error();
      routes = *shared;
    }
    // For disable the routes are still empty here, and the empty advertisement is what withdraws
    // them at the hub.
    auto frame = device::EncodeLocalAccessAdvertisement(routes);
    if (!frame) return frame.error();
    if (auto e = m.SendTUNControl(hubKey, *frame)) return e;
    // Disabling comes after the send: if the withdrawal cannot be sent, the device keeps local
    // access on and the request can be repeated.
    if (r.verb == "local-access-disable") {
      if (auto e = m.DisableLocalAccess()) return e;
    }
    out.lines = routes;
  } else if (r.verb == "configure" || r.verb == "state") {
    auto engine = m.engine();
    if (!engine || !m.IsRunning()) return base::Error::New("not running");
    if (r.verb == "configure") {
      std::string text;
      // Takes the words from the raw line, not from the parsed arguments and options, because the
      // engine's format depends on order and allows repeated keys. "configure public_key=K
      // allowed_ip=P allowed_ip=Q" becomes three lines, both addresses belonging to K.
      for (const auto& w : base::Fields(line.substr(line.find(r.verb) + r.verb.size()))) text += w + "\n";
      if (auto e = engine->IpcSet(text)) return e;
    } else {
      auto s = engine->IpcGet();
      if (!s) return s.error();
      for (const auto& l : base::Split(*s, "\n")) {
        // Private and preshared keys are left out of the reply, as is the empty piece after the
        // last line break.
        if (!l.empty() && !base::HasPrefix(l, "private_key=") && !base::HasPrefix(l, "preshared_key=")) {
          out.lines.push_back(l);
        }
      }
    }
  } else if (r.verb == "exit-offer") {
    if (r.args.size() != 1 || (r.args[0] != "on" && r.args[0] != "off")) {
      return base::Error::New("usage: exit-offer on|off");
    }
    if (auto e = m.SetExitOffer(r.args[0] == "on")) return e;
  } else if (r.verb == "exit-use") {
    if (r.args.size() != 1) return base::Error::New("usage: exit-use <name, address or key>|none");
    if (r.args[0] == "none") {
      if (auto e = m.ClearExitNode()) return e;
    } else {
      // No wait: the caller polls exit-status.
      auto u = m.UseExitNode(r.args[0], std::chrono::nanoseconds(0));
      // Two layers: a failed call is an error reply, while a call that worked but has no status
      // yet gives a bare "ok".
      if (!u) return u.error();
      if (*u) out.value = controlapi::Encode(**u).dump();
    }
  } else if (r.verb == "exit-status") {
    out.value = controlapi::Encode(m.ExitStatus()).dump();
  } else if (r.verb == "send-tun-control" || r.verb == "send-nusp") {
    if (r.args.size() != 2) return base::Error::New("usage: send-tun-control|send-nusp <key hex> <payload hex>");
    auto key = keyBase64(r.args[0]);
    if (!key) return key.error();
    auto payload = base::HexDecode(r.args[1]);
    if (!payload) return base::Wrap(payload.error(), "bad payload");
    // The two verbs share their parsing and differ only in the channel the payload takes.
    auto e = r.verb == "send-nusp" ? m.SendNUSP(*key, *payload) : m.SendTUNControl(*key, *payload);
    if (e) return e;
  } else {
    return base::Errorf("unknown request %q", r.verb);
  }
  return out;
}

// The "| " lines come first and the "ok" or "error" line closes the reply, so a reader knows when
// to stop. Lines a and b with value x give "| a", "| b", "ok x".
std::string renderManagerReply(const base::Result<Reply>& r) {
  if (!r) return "error " + oneLine(r.error().Text()) + "\n";
  std::string out;
  for (const auto& l : r->lines) out += "| " + l + "\n";
  return out + (r->value.empty() ? "ok\n" : "ok " + r->value + "\n");
}

}  // namespace

// Returns 1 only when the configuration cannot be loaded; a failed request is answered with an
// error line and the loop goes on.
int ServeManager(const ManagerNodeOptions& options, std::FILE* in, std::FILE* out) {
  auto cfg = config::LoadFromFile(options.configPath);
  if (!cfg) {
    std::fprintf(stderr, "testhub: %s\n", cfg.error().Text().c_str());
    return 1;
  }
  // The runtime gets a plain pointer to this configuration, so it is declared before the device
  // and the runtime and outlives both.
  auto shared = std::make_shared<config::Config>(std::move(*cfg));
  auto o = std::make_shared<output>(out);
  // Makes a handler for one kind of event. Each handler shares ownership of the output, but kind
  // is kept as a bare pointer and so must be a string literal. Without a peer the key field is
  // empty.
  auto event = [o](const char* kind) {
    return [o, kind](const wgd::PeerPtr& p, std::span<const uint8_t> b) {
      o->Write(base::Sprintf("event %s %s %s\n", kind, p ? p->handshake.remoteStatic.Hex() : std::string(),
                             base::HexEncode(b)));
    };
  };
  device::Options mo;
  mo.fallback.caFile = options.fallbackCA;
  mo.tunControlTap = event("tun-control");
  if (!options.exitProbe.empty()) mo.exitProbeTargets = base::Split(options.exitProbe, ",");
  if (!options.exitBackend.empty()) {
    device::exit::ExitEngineOptions eo;
    eo.backendOverride = options.exitBackend;
    mo.exitEngine = device::NewExitEngineFactory(eo);
  }
  auto m = std::make_unique<device::Device>(shared, mo);
  m->SetNUSPHandler(event("nusp"));
  auto pk = base::Base64Decode(m->GetPublicKey());
  // Tells the driver that requests are now read, with the key in the hex form requests use. The
  // tunnel itself waits for "start".
  o->Write("ready " + base::HexEncode(*pk) + " 0\n");
  std::shared_ptr<agent::uspRuntime> rt;
  std::string line;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, in)) {
    line += buf;
    // fgets returns at most 8191 bytes, so a longer request is gathered over several rounds: 10000
    // bytes arrive as 8191 and 1809. At the end of input a last line without a line break is still
    // served.
    if (line.back() != '\n' && !std::feof(in)) continue;
    const std::string_view text = base::TrimSpace(line);
    if (!text.empty()) {
      auto req = ParseRequest(text);
      if (req && req->verb == "quit") {
        o->Write("ok\n");
        break;
      }
      // Handled here because the runtime must live on between requests, and there is at most one.
      if (req && req->verb == "nusp-agent") {
        if (rt) {
          o->Write("error NUSP runtime already started\n");
        } else if (auto started = startRuntime(*m, *shared, *req); !started) {
          o->Write(renderManagerReply(base::Result<Reply>(base::Unexpected(started.error()))));
        } else {
          rt = *started;
          o->Write("ok\n");
        }
      } else {
        // A line that did not parse fails both checks above and ends here as an error reply.
        o->Write(renderManagerReply(req ? handleManagerRequest(*m, shared->Server.PublicKey, text, *req) : base::Result<Reply>(req.error())));
      }
    }
    line.clear();
  }
  // The order matters: detach the handler so no new payload is passed on, close the runtime, then
  // drop it, all while the device its adapter refers to still exists.
  if (rt) {
    m->SetNUSPHandler(nullptr);
    rt->Close();
    rt.reset();
  }
  m.reset();  // stops the tunnel
  return 0;
}

}  // namespace rodiravo::tools::testhub
