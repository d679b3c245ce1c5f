// Device.NUSP_OSUsers. on the host backend: the account backend of the host
// kind, the collection, the eight commands and the process's last result.
#include <mutex>

#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/osusers/windows.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/os_features.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// One for the whole process, shared by all host backends: OSUsersOperate writes it, and
// collectOSUsers reports from it.
osusers::Recorder processRecorder;

// Built on first use; call_once makes concurrent first callers wait and then share the same
// backend.
std::shared_ptr<osusers::Backend> processWindowsBackend() {
  static std::once_flag once;
  static std::shared_ptr<osusers::Backend> backend;
  std::call_once(once, [] {
    backend = std::make_shared<osusers::windowsOSUsers>(osusers::systemWindowsAccountLayer(),
                                                        [] { return std::chrono::system_clock::now(); });
  });
  return backend;
}

// Judges by the error's words in lower case, so "NetUserEnum: ACCESS IS DENIED." matches "access
// is denied".
bool isPermissionText(const std::string& text) {
  std::string t = base::ToLower(text);
  for (const char* w : {"permission denied", "operation not permitted", "access is denied", "not privileged"}) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

const osusers::Recorder& osUsersRecorder() { return processRecorder; }

// The kind is checked first, so a backend put into osUsers has no effect on other kinds.
std::shared_ptr<osusers::Backend> hostBackend::osUsersFor() {
  if (kind_ != kKindWindows) return nullptr;
  return osUsers ? osUsers : processWindowsBackend();
}

void hostBackend::collectOSUsers(const base::Context& ctx, Message& m) {
  auto backend = osUsersFor();
  bool enabled = osFeatureEnabled("osusers");
  std::string platform = kind_ == kKindMacOS ? "macos" : kind_ == kKindWindows ? "windows" : "";
  osusers::Snapshot snap;
  snap.Platform = platform;
  if (backend && enabled) {
    auto got = backend->Collect(ctx);
    if (!got) {
      snap.StatusDetail = got.error().Text();
      snap.Status = isPermissionText(snap.StatusDetail) ? "permission_denied" : "read_error";
    } else {
      // The move replaces the whole snapshot, so the platform must be set again after it.
      snap = std::move(*got);
      snap.Platform = platform;
      if (!snap.SupportedOperations) snap.SupportedOperations = backend->SupportedOperations();
    }
  }
  osusers::Append(&m, backend != nullptr, enabled, now(), &processRecorder, snap);
}

// Also runs without a backend or with the feature off: a refusal is a result like any other,
// recorded and returned as a message, not as an error. The log line leaves out the input, which
// may hold a password.
base::Result<MessagePtr> hostBackend::OSUsersOperate(const base::Context& ctx, std::string_view command,
                                                     MessagePtr input) {
  auto backend = osUsersFor();
  bool enabled = osFeatureEnabled("osusers");
  osusers::Result r = osusers::Operate(ctx, backend.get(), enabled, command, input.get());
  processRecorder.Record(r);
  base::Logf("[USP] OSUsers Operate: cmd=%s status=%s code=%s", base::TrimSpace(command), r.Status, r.Code);
  return std::make_shared<Message>(osusers::ResultMessage(r));
}

}  // namespace rodiravo::nusp::platforms
