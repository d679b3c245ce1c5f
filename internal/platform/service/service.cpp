// Shared parts: the sentinels and the Windows logic over its call table.
#include "internal/platform/service/service.hpp"

#include "internal/base/format.hpp"

namespace rodiravo::platform::service {

const base::Error ErrAlreadyRunning = base::Error::Sentinel("An instance of the service is already running.");
const base::Error ErrNoService = base::Error::Sentinel("The specified service does not exist as an installed service.");

namespace {

constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;

uint32_t win32Code(const base::Error& err) {
  const Win32Error* w = base::As<Win32Error>(err);
  return w ? w->Code : 0;
}

class windowsService : public Service {
 public:
  windowsService(std::shared_ptr<WindowsAPI> api, Handle h) : api_(std::move(api)), h_(h) {}
  ~windowsService() override {
    if (api_->CloseServiceHandle) api_->CloseServiceHandle(h_);
  }
  base::Result<State> Query() override {
    auto s = api_->QueryServiceStatus(h_);
    if (!s) return s.error();
    return static_cast<State>(*s);
  }
  base::Error Start() override {
    base::Error err = api_->StartService(h_);
    if (err && win32Code(err) == kErrorServiceAlreadyRunning) {
      return base::Error::WithCauses(err.Text(), {err, ErrAlreadyRunning});
    }
    return err;
  }
  base::Error Stop() override { return api_->ControlServiceStop(h_); }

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
    if (!h) {
      if (win32Code(h.error()) == kErrorServiceDoesNotExist) {
        return base::Error::WithCauses(h.error().Text(), {h.error(), ErrNoService});
      }
      return h.error();
    }
    return std::unique_ptr<Service>(new windowsService(api_, *h));
  }

 private:
  std::shared_ptr<WindowsAPI> api_;
  Handle scm_;
};

}  // namespace

base::Result<std::unique_ptr<Manager>> ConnectWindows(WindowsAPI api) {
  auto shared = std::make_shared<WindowsAPI>(std::move(api));
  auto scm = shared->OpenSCManager();
  if (!scm) return scm.error();
  return std::unique_ptr<Manager>(new windowsManager(shared, *scm));
}

base::Result<int> StartDetachedWindows(const WindowsAPI& api, const std::vector<std::string>& argv) {
  auto pid = api.CreateProcess(argv, kDetachedFlags);
  if (pid) return pid;
  // A job that forbids breaking away refuses the first form.
  return api.CreateProcess(argv, kDetachedFlagsInJob);
}

}  // namespace rodiravo::platform::service
