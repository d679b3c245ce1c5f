// Shared parts: the sentinels and the Windows logic over its call table.
#include "internal/platform/service/service.hpp"

#include "internal/base/format.hpp"

namespace rodiravo::platform::service {

const base::Error& ErrAlreadyRunning = base::Error::Sentinel("An instance of the service is already running.");
const base::Error& ErrNoService = base::Error::Sentinel("The specified service does not exist as an installed service.");
const base::Error& ErrAccessDenied = base::Error::Sentinel("Access is denied.");
const base::Error& ErrNotActive = base::Error::Sentinel("The service has not been started.");
const base::Error& ErrMarkedForDelete = base::Error::Sentinel("The specified service has been marked for deletion.");

// Backslashes are literal to the Windows parser unless a quote follows, so they are doubled only
// there. This keeps ordinary paths readable and still lets each piece come back unchanged.
std::string WindowsCommandLine(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ' ';
    const std::string& s = pieces[i];
    // Without the pair of quotes an empty piece would vanish, and the pieces after it would move
    // up by one.
    if (s.empty()) {
      out += "\"\"";
      continue;
    }
    const bool quote = s.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    size_t slashes = 0;
    for (char c : s) {
      if (c == '\\') {
        ++slashes;
      } else if (c == '"') {
        // The slashes counted so far are already in out; adding as many again plus one makes 2n+1.
        // For a\"b, n is 1: two more are added, giving a\\\"b, which parses back to one backslash
        // and a literal quote.
        out.append(slashes + 1, '\\');
        slashes = 0;
      } else {
        slashes = 0;
      }
      out += c;
    }
    if (quote) {
      out.append(slashes, '\\');
      out += '"';
    }
  }
  return out;
}

namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;

// Gives 0 for an error that carries no Win32Error; no case in tagged has that number, so such an
// error passes through unchanged.
uint32_t win32Code(const base::Error& err) {
  const Win32Error* w = base::As<Win32Error>(err);
  return w ? w->Code : 0;
}

// Adds the sentinel of a Windows error code the callers test for.
base::Error tagged(const base::Error& err) {
  if (!err) return err;
  switch (win32Code(err)) {
    case kErrorAccessDenied:
      // Text and original error are kept and the sentinel is added as a second cause, so callers
      // can test for ErrAccessDenied while the Win32 code stays reachable.
      return base::Error::WithCauses(err.Text(), {err, ErrAccessDenied});
    case kErrorServiceAlreadyRunning:
      return base::Error::WithCauses(err.Text(), {err, ErrAlreadyRunning});
    case kErrorServiceDoesNotExist:
      return base::Error::WithCauses(err.Text(), {err, ErrNoService});
    case kErrorServiceNotActive:
      return base::Error::WithCauses(err.Text(), {err, ErrNotActive});
    case kErrorServiceMarkedForDelete:
      return base::Error::WithCauses(err.Text(), {err, ErrMarkedForDelete});
  }
  return err;
}

// Works on a copy and overwrites only what an install decides. Account, dependencies, load order
// group, service type and SID type stay as passed in: the existing ones for Update, the defaults
// for Create.
WinServiceConfig applyDefinition(WinServiceConfig c, const InstallDefinition& definition) {
  c.StartType = kStartAutomatic;
  c.ErrorControl = 1;
  std::vector<std::string> pieces{definition.Executable};
  pieces.insert(pieces.end(), definition.Args.begin(), definition.Args.end());
  c.BinaryPathName = WindowsCommandLine(pieces);
  c.DisplayName = definition.DisplayName;
  c.Description = definition.Description;
  // Set explicitly so that an update also turns off a delayed start that was configured earlier.
  c.DelayedAutoStart = false;
  return c;
}

class windowsService : public Service {
 public:
  // Takes ownership of h and closes it in the destructor. The call table is shared, so a service
  // stays usable after its manager is gone.
  windowsService(std::shared_ptr<WindowsAPI> api, Handle h) : api_(std::move(api)), h_(h) {}
  ~windowsService() override {
    // CloseServiceHandle is the one entry that may be left empty; the others are called without a
    // check.
    if (api_->CloseServiceHandle) api_->CloseServiceHandle(h_);
  }
  base::Result<State> Query() override {
    auto s = api_->QueryServiceStatus(h_);
    if (!s) return s.error();
    // A plain cast works because State uses the same numbers as Windows: 4 is Running.
    return static_cast<State>(*s);
  }
  base::Error Start() override { return tagged(api_->StartService(h_)); }
  base::Error Stop() override { return tagged(api_->ControlServiceStop(h_)); }
  base::Result<uint32_t> ExitCode() override { return api_->QueryExitCode(h_); }
  base::Result<Settings> Read() override {
    auto c = api_->QueryServiceConfig(h_);
    if (!c) return tagged(c.error());
    return Settings{c->StartType, c->BinaryPathName};
  }
  base::Error Update(const InstallDefinition& definition) override {
    // The current settings are read first because the change call takes a complete set: starting
    // from defaults would reset the account and dependencies.
    auto c = api_->QueryServiceConfig(h_);
    if (!c) return base::Wrap(tagged(c.error()), "read service configuration");
    if (base::Error e = api_->ChangeServiceConfig(h_, applyDefinition(*c, definition))) {
      return base::Wrap(tagged(e), "update service");
    }
    return {};
  }
  // 5 s, 10 s, then 30 s; the count resets after a day. The flag only
  // matters once the actions are set.
  base::Error SetRecovery() override {
    // Windows repeats the last action for further failures, so from the third on the wait stays at
    // 30 seconds. If this call fails the flag is not set.
    if (base::Error e = api_->SetFailureActions(h_, 86400, {{1, 5000}, {1, 10000}, {1, 30000}})) return e;
    return api_->SetFailureActionsFlag(h_, true);
  }
  base::Error Delete() override { return tagged(api_->DeleteService(h_)); }

 private:
  std::shared_ptr<WindowsAPI> api_;
  Handle h_;
};

class windowsManager : public Manager {
 public:
  windowsManager(std::shared_ptr<WindowsAPI> api, Handle scm) : api_(std::move(api)), scm_(scm) {}
  ~windowsManager() override {
    if (api_->CloseServiceHandle) api_->CloseServiceHandle(scm_);
  }
  base::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    auto h = api_->OpenService(scm_, name);
    // An unknown name arrives as code 1060 and leaves as ErrNoService, which lets a caller tell
    // "not installed" from other failures.
    if (!h) return tagged(h.error());
    return std::unique_ptr<Service>(new windowsService(api_, *h));
  }
  base::Result<std::unique_ptr<Service>> Create(const std::string& name, const InstallDefinition& definition) override {
    auto h = api_->CreateService(scm_, name, applyDefinition(WinServiceConfig{}, definition));
    if (!h) return tagged(h.error());
    return std::unique_ptr<Service>(new windowsService(api_, *h));
  }

 private:
  std::shared_ptr<WindowsAPI> api_;
  Handle scm_;
};

}  // namespace

base::Result<std::unique_ptr<Manager>> ConnectWindows(WindowsAPI api) {
  // api is moved from here on, so the calls below go through shared, which the manager hands on to
  // its services.
  auto shared = std::make_shared<WindowsAPI>(std::move(api));
  auto scm = shared->OpenSCManager();
  // No manager exists yet on this path, so no handle is left to close.
  if (!scm) return tagged(scm.error());
  return std::unique_ptr<Manager>(new windowsManager(shared, *scm));
}

base::Result<int> StartDetachedWindows(const WindowsAPI& api, const std::vector<std::string>& argv) {
  // Any failure leads to the second try, not just a refusal by the job. If that fails too, the
  // caller sees the second error only.
  auto pid = api.CreateProcess(argv, kDetachedFlags);
  if (pid) return pid;
  // A job that forbids breaking away refuses the first form.
  return api.CreateProcess(argv, kDetachedFlagsInJob);
}

}  // namespace rodiravo::platform::service
