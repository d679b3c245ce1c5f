// The claim key, the claim wait, genkey, login and open-login.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "cmd/rodiravo/build_info.hpp"
#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/daemon.hpp"
#include "cmd/rodiravo/launcher.hpp"
#include "internal/agent/api_server.hpp"
#include "internal/auth/claim_wait.hpp"
#include "internal/auth/identity.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/command.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/enrolment.hpp"
#include "internal/platform/dns/dns.hpp"
#include "pkg/runner/runner.hpp"

namespace rodiravo::cli {

using namespace std::chrono_literals;

namespace {

// A function-local static is built on first use, so the hook can be set at any point of start-up.
// An empty function means no hook was set.
ClaimAPIStarter& claimAPIStarter() {
  static ClaimAPIStarter s;
  return s;
}

// Starts the local API for the time of the claim wait and returns the function that stops it; a
// hook that has been set replaces the built-in server entirely.
std::function<void()> startClaimAPI(const std::string& link, const std::string& key) {
  if (claimAPIStarter()) return claimAPIStarter()(link, key);
  // The status-only server, so `status` says the device waits for its claim.
  agent::APIServerOptions o;
  o.Version = kVersion;
  o.Commit = kCommit;
  std::function<base::Error()> stop = agent::StartClaimAPI(link, key, o);
  // The returned function has no result, so a failing stop is only logged and the hand-over to the
  // agent goes on.
  return [stop] {
    if (base::Error e = stop()) base::Logf("Claim API stop: %v", e);
  };
}

std::string machineHostname() { return base::Hostname(); }

bool debugLevel() { return base::Getenv("DEBUG_LEVEL") == "debug"; }

}  // namespace

// Takes effect at the next startClaimAPI call; a server already running keeps its own stop
// function.
void SetClaimAPIStarter(ClaimAPIStarter s) { claimAPIStarter() = std::move(s); }

std::string tunNameFromEnv() {
  std::string v = base::Getenv("NORVALE_TUN_NAME");
  return v.empty() ? "norvale0" : v;
}

// The first argument that is not blank wins, and text of spaces alone counts as blank: ("", " ",
// "host.example") takes the third. With all of them blank the choice is left to
// NormalizeServerURL.
std::string resolveClaimServerURL(const std::string& a, const std::string& b, const std::string& c) {
  for (const std::string* s : {&a, &b, &c}) {
    if (!base::TrimSpace(*s).empty()) return auth::NormalizeServerURL(*s);
  }
  return auth::NormalizeServerURL("");
}

// The machine's current host name goes into the link, so the same key can give a different link
// after the machine is renamed.
std::string buildClaimURL(const std::string& serverURL, const std::string& publicKey) {
  return auth::BuildClaimURL(serverURL, publicKey, machineHostname());
}

base::Result<std::pair<std::string, std::string>> generateWireGuardKeyPair() {
  // sodium_init gives 1 when the library was already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return base::Unexpected(base::Error::New("generate private key: libsodium unavailable"));
  uint8_t priv[32], pub[32];
  randombytes_buf(priv, sizeof priv);
  // X25519 clamping: the low three bits are cleared, the top bit is cleared and the one below it
  // set. A first byte of 0xFF becomes 0xF8; a last byte of 0x00 becomes 0x40. Clamping before
  // encoding means the stored key is already the scalar in use.
  priv[0] &= 0xF8;
  priv[31] = static_cast<uint8_t>((priv[31] & 0x7F) | 0x40);
  if (crypto_scalarmult_base(pub, priv) != 0) {
    sodium_memzero(priv, sizeof priv);
    return base::Unexpected(base::Error::New("derive public key: bad scalar"));
  }
  std::pair<std::string, std::string> out{base::Base64Encode(base::ByteView(priv, 32)),
                                          base::Base64Encode(base::ByteView(pub, 32))};
  // The raw bytes are wiped once encoded; the caller works with the base64 text.
  sodium_memzero(priv, sizeof priv);
  return out;
}

// The field names must match those decodeClaimKey reads. The replace handler turns invalid UTF-8
// into the replacement character, where the default handler of dump would throw.
std::string marshalClaimKey(const claimKeyFile& k) {
  OJson j;
  j["private_key"] = k.private_key;
  j["public_key"] = k.public_key;
  j["server_url"] = k.server_url;
  j["claim_url"] = k.claim_url;
  j["created_at"] = k.created_at;
  return base::EscapeJSONLikeGo(j.dump(2, ' ', false, OJson::error_handler_t::replace));
}

namespace {

// Checks shape and types only. Valid JSON that is not an object, such as a list, is refused before
// any field is read; whether the keys are empty is for the callers to check.
base::Error decodeClaimKey(const std::string& text, claimKeyFile& k) {
  base::Result<nlohmann::json> j = base::ParseJSON(text);
  if (!j) return j.error();
  if (!j->is_object()) return base::Error::New("json: cannot unmarshal " + std::string(j->type_name()) + " into a key file");
  base::FieldReader r(*j, "claimKeyFile");
  r.String("private_key", k.private_key);
  r.String("public_key", k.public_key);
  r.String("server_url", k.server_url);
  r.String("claim_url", k.claim_url);
  r.String("created_at", k.created_at);
  return r.Err();
}

// Failure is only a warning, because the key file already holds the public key and is what later
// runs load.
void persistPublicKey(const std::string& key) {
  if (base::Error e = auth::PersistPublicKey(key)) base::Logf("Warning: could not persist public key copy: %v", e);
}

}  // namespace

base::Error writeClaimKeyFile(const std::string& path, const claimKeyFile& k) {
  std::string data = marshalClaimKey(k);
  if (base::Error e = auth::EnsureParentDir(path, 0700)) return base::Errorf("create key directory: %w", e);
  // Replaced atomically and 0600 from the first byte: a crash never leaves
  // a half-written key, and the private key is never readable by others.
  if (base::Error e = base::WriteFileAtomic(path, data, 0600)) return base::Errorf("write key file: %w", e);
  // Sets the mode on the final path explicitly. If this fails the caller gets an error although
  // the new file is already in place.
  if (::chmod(path.c_str(), 0600) != 0) return base::Errorf("secure key file permissions: %s", base::ErrnoText(errno));
  return {};
}

// Gives the key and whether it was reused. Reuse keeps the key pair and created_at but writes the
// file again with the current server and link. With force the old file is not even read: a new
// pair replaces it, and the old private key is gone.
base::Result<std::pair<claimKeyFile, bool>> loadOrCreateClaimKey(const std::string& path, const std::string& serverURL,
                                                                 bool force) {
  if (!force) {
    base::Result<std::string> data = base::ReadFile(path);
    if (data) {
      claimKeyFile k;
      // A damaged or incomplete file is an error, not a reason to generate: overwriting it would
      // silently change the device's identity. Only force replaces it.
      if (base::Error e = decodeClaimKey(*data, k)) return base::Unexpected(base::Errorf("parse existing key file: %w", e));
      if (k.private_key.empty() || k.public_key.empty()) {
        return base::Unexpected(base::Error::New("existing key file missing private_key or public_key"));
      }
      // The address stored earlier is dropped in favour of this run's, so a key made for one
      // server can be claimed on another. The link is rebuilt with it to keep the two in step.
      k.server_url = auth::NormalizeServerURL(serverURL);
      k.claim_url = buildClaimURL(serverURL, k.public_key);
      if (base::Error e = writeClaimKeyFile(path, k)) return base::Unexpected(base::Errorf("update existing key file: %w", e));
      persistPublicKey(k.public_key);
      return std::pair{k, true};
    }
    // Only a missing file leads on to a new key. Any other read error, such as denied permission,
    // stops here so that an existing key is not overwritten.
    if (!base::Is(data.error(), base::ErrNotExist)) return base::Unexpected(base::Errorf("read key file: %w", data.error()));
  }
  auto pair = generateWireGuardKeyPair();
  if (!pair) return base::Unexpected(pair.error());
  claimKeyFile k;
  k.private_key = pair->first;
  k.public_key = pair->second;
  k.server_url = auth::NormalizeServerURL(serverURL);
  k.claim_url = buildClaimURL(serverURL, k.public_key);
  // Cut to whole seconds so that the timestamp carries no fraction.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  k.created_at = base::FormatRFC3339(base::TimePoint(now.time_since_epoch()));
  // The key file is written before the public copy, so the copy never names a key that was not
  // saved.
  if (base::Error e = writeClaimKeyFile(path, k)) return base::Unexpected(e);
  persistPublicKey(k.public_key);
  return std::pair{k, false};
}

// Only reads: unlike loadOrCreateClaimKey it treats a missing file as an error and creates
// nothing. A key of spaces alone counts as missing.
base::Result<claimKeyFile> loadClaimKeyFile(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) return base::Unexpected(base::Errorf("read key file: %w", data.error()));
  claimKeyFile k;
  if (base::Error e = decodeClaimKey(*data, k)) return base::Unexpected(base::Errorf("parse key file: %w", e));
  if (base::TrimSpace(k.private_key).empty() || base::TrimSpace(k.public_key).empty()) {
    return base::Unexpected(base::Error::New("key file missing private_key or public_key"));
  }
  return k;
}

void applyRunOverrides(config::Config& cfg, const RunOptions& opts) {
  // Can only switch verbose on; a configuration that already has it keeps it when neither the flag
  // nor DEBUG_LEVEL=debug is given.
  if (opts.verbose || debugLevel()) cfg.Verbose = true;
  cfg.AutoUpdate = opts.autoUpdate;
  // Without the flag the loaded value stays, while an explicit false does overwrite it.
  if (opts.allowLocalAccess && opts.allowLocalAccess->set) cfg.AllowLocalAccess = opts.allowLocalAccess->value;
  cfg.Interface.TUNMode = true;
  cfg.Interface.TUNName = opts.tunName;
}

namespace {
// The configuration written atomically, 0600 from the first byte.
base::Error saveConfigAtomic(const config::Config& cfg, const std::string& path) {
  // Converted in full before the file is touched, so a failure here leaves the previous
  // configuration as it was.
  auto data = config::MarshalJSON(cfg);
  if (!data) return base::Errorf("marshal config: %w", data.error());
  if (base::Error e = base::WriteFileAtomic(path, *data, 0600)) return base::Errorf("write config file: %w", e);
  return {};
}
}  // namespace

// False means the claim exists but gives no usable configuration yet, and the caller goes on
// waiting. True comes only after runAgent has returned, so a successful call lasts as long as the
// agent runs. Failing to save ends the process.
bool applyClaimedConfig(const base::Context& ctx, const std::string& serverURL, const claimKeyFile& key,
                        const auth::ClaimConfig& claim, const RunOptions& opts) {
  base::Result<config::Config> cfg = config::LoadFromClaimConfig(serverURL, key.private_key, key.public_key, claim);
  if (!cfg) {
    base::Logf("Claim found but config is not ready: %v", cfg.error());
    return false;
  }
  // Applied before saving, so the run's TUN name, auto-update choice and the rest end up in the
  // file as well.
  applyRunOverrides(*cfg, opts);
  if (base::Error e = auth::EnsureParentDir(opts.configPath, 0700)) fatal(base::Sprintf("Failed to prepare config path: %v", e));
  if (base::Error e = saveConfigAtomic(*cfg, opts.configPath)) {
    fatal(base::Sprintf("Failed to save claimed configuration: %v", e));
  }
  base::Logf("Device claimed. Configuration saved to %s", opts.configPath);
  // The agent is given the options with the path, not the configuration object, which is why the
  // save comes first.
  runAgent(ctx, opts);
  return true;
}

// Each round tries the websocket first, then one signed poll, then waits for the ticker. The loop
// ends when a claim has been applied and its agent has returned, or when ctx ends.
void runWaitClaim(const base::Context& ctx, const std::string& keyPath, const std::string& serverURLIn,
                  base::Duration poll, const RunOptions& opts) {
  base::Result<claimKeyFile> key = loadClaimKeyFile(keyPath);
  if (!key) fatal(base::Sprintf("Failed to load claim key: %v", key.error()));
  const std::string serverURL = resolveClaimServerURL(serverURLIn, "", "");
  std::string host;
  // Reduces the URL's host to the bare name for the DNS bootstrap. "[::1]:8443" gives "::1" and
  // "host.example:443" gives "host.example". Brackets are handled first, because cutting at the
  // last colon is only right outside an IPv6 literal.
  if (auto u = auth::parseURL(serverURL)) {
    host = u->host;
    if (!host.empty() && host[0] == '[') {
      host = host.substr(1, host.find(']') - 1);
    } else if (auto c = host.rfind(':'); c != std::string::npos) {
      host.resize(c);
    }
  }
  base::Logf("Waiting for Norvale device claim: public_key=%s server=%s", key->public_key, serverURL);
  const std::string link = buildClaimURL(serverURL, key->public_key);
  base::Logf("Claim URL: %s", link);
  std::function<void()> stopAPI = startClaimAPI(link, key->public_key);
  // Reported while still unclaimed: the wait has no time limit, so readiness cannot depend on
  // somebody claiming the device.
  pkg::runner::MarkServiceReady();
  base::Result<std::string> deviceID = auth::HashedDeviceID();
  if (!deviceID) fatal(base::Sprintf("Failed to get device id: %v", deviceID.error()));
  // Zero or a negative interval cannot pace the loop, so "--claim-poll 0" also means 10s.
  if (poll <= base::Duration::zero()) poll = 10s;
  base::Ticker ticker(base::SystemClock(), poll);
  // Takes the claim API down before the agent can start. If the configuration turns out not to be
  // ready, the API is started again so that status queries are answered during the next rounds.
  auto claimed = [&](const auth::ClaimConfig& c) {
    stopAPI();
    // Leaves a no-op behind, so the old server cannot be stopped twice.
    stopAPI = [] {};
    if (applyClaimedConfig(ctx, serverURL, *key, c, opts)) return true;
    stopAPI = startClaimAPI(link, key->public_key);
    return false;
  };
  for (;;) {
    platform::dns::EnsureBootstrapHost(ctx, host);
    base::Result<auth::ClaimConfig> w = auth::WaitClaimConfig(ctx, serverURL, *deviceID, key->public_key);
    if (w) {
      // Errors after ctx has ended come from stopping, not from the server, and are not logged;
      // the poll below does the same.
      if (claimed(*w)) return;
    } else if (!ctx.Err()) {
      base::Logf("Claim websocket unavailable, falling back to signed polling: %v", w.error());
    }
    {
      // Derived from ctx, so one slow poll lasts at most 30s and a stop ends it at once. It also
      // runs in a round where the websocket gave a claim that was not ready.
      auto [pctx, pcancel] = base::WithTimeout(ctx, 30s);
      base::Result<auth::ClaimConfig> p = auth::FetchClaimConfig(pctx, serverURL, *deviceID, key->public_key);
      pcancel();
      if (!p) {
        if (!ctx.Err()) base::Logf("Claim polling not ready: %v", p.error());
      } else if (p->Claimed) {
        if (claimed(*p)) return;
      } else if (!ctx.Err()) {
        base::LogLine("Claim not ready yet");
      }
    }
    // Waits for the next tick; false means ctx ended, the one way out of the loop without a claim.
    if (!ticker.C().Recv(ctx)) {
      base::LogLine("Stopped waiting for claim");
      stopAPI();
      return;
    }
  }
}

// Prepares the key, prints it with its link and, unless told not to, stays to wait for the claim
// and then runs the agent in the same process. Bad flags end the process inside Parse, so no error
// is checked here.
void handleGenKey(const Args& args) {
  BlockStopSignals();
  base::FlagSet fs("genkey", base::FlagSet::OnError::Exit);
  std::string* out = fs.String("out", auth::PersistentPath("device-claim-key.json"), "Path to save/reuse the device claim key JSON");
  std::string* cfgPath = fs.String("config", auth::DefaultConfigPath(), "Path to save claimed configuration");
  std::string* serverURL = fs.String("server-url", "", "Norvale server URL/domain used in the claim QR");
  std::string* server = fs.String("server", "", "Norvale server domain shorthand for --server-url");
  std::string* portal = fs.String("portal-url", "", "Deprecated alias for --server-url");
  bool* force = fs.Bool("force", false, "Generate a new key even if --out already exists");
  bool* qr = fs.Bool("qr", true, "Print a terminal QR code for the claim URL");
  bool* showPrivate = fs.Bool("show-private", false, "Print the private key to stdout");
  bool* noWait = fs.Bool("no-wait", false, "Generate the key and exit without waiting for claim");
  base::Duration* poll = fs.DurationFlag("claim-poll", 10s, "How often to poll for claim completion when websocket wait is unavailable");
  bool* verbose = fs.Bool("v", false, "Enable verbose logging and debug output after claim");
  AutoUpdateFlags au = registerAutoUpdateFlags(fs, "Enable automatic self-updates after claim (default on)",
                                               "Disable automatic self-updates after claim");
  optionalBoolFlag local;
  // The flag set keeps the address of local, so local has to stay alive until Parse is done.
  fs.Var(&local, "allow-local-access", "Expose this device's directly connected private IPv4 LANs to its tenant");
  bool* tray = fs.Bool("tray", true, "Enable system tray GUI after claim");
  fs.Parse(args);

  const std::string url = resolveClaimServerURL(*serverURL, *server, *portal);
  auto key = loadOrCreateClaimKey(*out, url, *force);
  if (!key) fatal(base::Sprintf("genkey failed: %v", key.error()));
  const claimKeyFile& k = key->first;
  std::cout << base::Sprintf(key->second ? "Reused existing device claim key: %s\n" : "Generated device claim key: %s\n", *out)
            << base::Sprintf("Public key: %s\n", k.public_key) << base::Sprintf("Server URL: %s\n", k.server_url)
            << base::Sprintf("Claim URL: %s\n", k.claim_url);
  if (*showPrivate) std::cout << base::Sprintf("Private key: %s\n", k.private_key);
  if (*qr) {
    std::cout << "\n";
    // A link that cannot be drawn is skipped without a message, since it was already printed as
    // text above.
    if (auto code = claimQR(k.claim_url, false)) std::cout << *code;
  }
  // When the output goes to a pipe or file it is buffered, and the wait below may last for hours;
  // without the flush the link would not be seen until the end.
  std::cout.flush();
  if (*noWait) return;
  // Positional: the values must follow the order of RunOptions' fields.
  RunOptions opts{*cfgPath, *verbose, au.Value(), tunNameFromEnv(), *tray, std::nullopt};
  if (local.set) opts.allowLocalAccess = local;
  base::LogLine("Waiting for claim. Press Ctrl+C to stop.");
  // The lambda refers to the locals of this function, which stay alive because the call lasts as
  // long as the run. runWaitClaim loads the key again from the file just written.
  pkg::runner::RunServiceHook([&](const base::Context& ctx) { runWaitClaim(ctx, *out, url, *poll, opts); });
}

namespace {

// The token from the flag, from standard input ("-") or from the
// environment: the last two keep it out of the process list.
std::string loginToken(const std::string& flag) {
  // Reads a single line. End of input or a blank line gives an empty token, and handleLogin then
  // goes through the device flow.
  if (flag == "-") {
    std::string line;
    std::getline(std::cin, line);
    return std::string(base::TrimSpace(line));
  }
  if (!flag.empty()) return flag;
  return std::string(base::TrimSpace(base::Getenv("NORVALE_LOGIN_TOKEN")));
}

const char* const kDevPortal = "http://localhost:3000";

}  // namespace

// Gets a configuration by token or by device flow, saves it to the default path and, unless
// --no-connect is given, runs the agent on it.
void handleLogin(const Args& args) {
  BlockStopSignals();
  base::FlagSet fs("login", base::FlagSet::OnError::Exit);
  std::string* tokenFlag = fs.String("token", "", "Direct access token (skips browser auth)");
  std::string* portal = fs.String("portal-url", auth::DefaultConsoleURL(), "Portal base URL");
  std::string* server = fs.String("server", "", "Server hostname (shorthand for --portal-url https://HOST)");
  bool* dev = fs.Bool("dev", false, std::string("Use local dev portal (") + kDevPortal + ")");
  AutoUpdateFlags au = registerAutoUpdateFlags(fs, "Enable automatic self-updates after login (default on)",
                                               "Disable automatic self-updates after login");
  optionalBoolFlag local;
  fs.Var(&local, "allow-local-access", "Expose this device's directly connected private IPv4 LANs to its tenant");
  bool* noConnect = fs.Bool("no-connect", false,
                            "Save the configuration and exit without connecting (installers start the service instead)");
  fs.Parse(args);

  std::string portalURL = *portal;
  if (!server->empty()) {
    portalURL = "https://" + *server;
  } else if (*dev) {
    portalURL = kDevPortal;
  }
  // The 15 minutes cover the login, including a user's approval in the browser, and the DNS
  // bootstrap further down. The agent runs on the context of RunServiceHook and is not cut off by
  // them.
  auto [lctx, lcancel] = base::WithTimeout(base::Background(), 15min);
  const std::string token = loginToken(*tokenFlag);
  base::Result<config::Config> cfg = !token.empty() ? config::registerAndDecryptConfig(lctx, portalURL, token)
                                                    : config::LoadFromDeviceFlow(lctx, portalURL);
  if (!cfg) fatal(base::Sprintf("Login failed: %v", cfg.error()));
  std::vector<std::string> addrs;
  for (const auto& p : cfg->Interface.Addresses) addrs.push_back(p.String());
  base::Logf("Login successful: endpoint=%s:%d, address=%v", cfg->Server.Endpoint, cfg->Server.Port, addrs);
  // Saved with the configuration, so the choice also holds for a service that is started later
  // after --no-connect.
  cfg->AutoUpdate = au.Value();
  if (local.set) cfg->AllowLocalAccess = local.value;
  const std::string path = auth::DefaultConfigPath();
  if (base::Error e = auth::EnsureParentDir(path, 0700)) fatal(base::Sprintf("Failed to prepare config path: %v", e));
  if (base::Error e = saveConfigAtomic(*cfg, path)) fatal(base::Sprintf("Failed to save configuration: %v", e));
  base::LogLine("Configuration saved to " + path);
  if (*noConnect) {
    lcancel();
    return;
  }
  base::LogLine("Starting connection...");
  platform::dns::EnsureBootstrap(lctx);
  RunOptions opts{path, false, au.Value(), tunNameFromEnv(), false, std::nullopt};
  if (local.set) opts.allowLocalAccess = local;
  pkg::runner::RunServiceHook([&](const base::Context& ctx) { runAgent(ctx, opts); });
  lcancel();
}

base::Error openBrowser(const std::string& link) {
  // The desktop's opener, with the link as its one argument (no shell). In
  // its generic mode it runs the browser in the foreground: started to
  // outlive us, only an immediate failure counts.
  base::DetachedOptions o;
  o.wait = pacing().openerFailureWait;
  return base::StartDetached("xdg-open", {link}, o);
}

// Only https links with a host reach the opener, so a link of another scheme cannot start some
// other desktop handler.
base::Error OpenURL(const std::string& link) {
  base::Result<auth::ParsedURL> u = auth::parseURL(link);
  if (!u || u->scheme != "https" || u->host.empty()) return base::Error::New("not an https link");
  return openBrowser(link);
}

// Asks the daemon until it answers, as it may still be starting. Any answer gives status 0, even
// when the browser could not be opened and the link is printed instead; 2 means it never answered
// in time.
int runOpenLogin(std::ostream& out) {
  // The steady clock keeps the deadline right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + pacing().openLoginDeadline;
  for (;;) {
    // Declared inside the loop so that a failed attempt leaves nothing behind for the next one.
    StatusResponse st;
    base::Error e = daemonGet("/api/status", 3s, st);
    if (!e) {
      if (st.claim) {
        // OpenURL gives an error, so the negation is the successful case.
        if (!OpenURL(st.claim->url)) {
          out << "Opened the browser to add this device to your account.\n";
        } else {
          out << base::Sprintf("Open this link to add the device: %s\n", st.claim->url);
        }
      } else {
        out << "This device is already signed in.\n";
      }
      return 0;
    }
    // Checked only after a failed attempt, so the daemon is asked at least once, and the last
    // attempt can end somewhat after the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      out << base::Sprintf("The service did not answer: %v\n", e);
      return 2;
    }
    std::this_thread::sleep_for(pacing().openLoginRetry);
  }
}

}  // namespace rodiravo::cli
