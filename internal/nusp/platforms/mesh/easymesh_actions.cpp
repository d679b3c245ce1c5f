/*
 * Turns an action name into console traffic and a fresh picture for the EasyMesh observer. The
 * name is looked up in one table: command 0 leads to discovery, notify, a wait and a full
 * collection, while any other command is sent alone, followed by a new status read and a message
 * built from that status. The console exchanges made here go through the backend's gate, so each
 * success also replaces the cached output of its command. A console error ends the action before
 * anything is pushed.
 */
#include "internal/nusp/platforms/mesh/easymesh_actions.hpp"

#include <chrono>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_collector.hpp"
#include "internal/nusp/platforms/mesh/easymesh_hostnames.hpp"
#include "internal/nusp/platforms/mesh/easymesh_operation_state.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"

namespace rodiravo::nusp::platforms {

namespace {

const std::string kEasyMeshRow = "Device.NUSP_MeshTelemetry.EasyMesh.1.";

// The wait after discovery and notify before the clean refresh collects,
// so the daemon's answers can come in.
constexpr std::chrono::seconds kCleanRefreshSettle{2};

struct actionRow {
  std::string_view name;
  easyMeshConsoleCommand command;  // 0: the clean refresh
  std::string_view result;
};

// Command 0 is free to mark the clean refresh because the console's own numbers start at 1.
constexpr actionRow kActions[] = {
    {"RefreshTopology", 0, "EasyMesh topology rebuilt from live discovery"},
    {"AnnounceTopology", kEasyMeshNotify, "Topology notification sent"},
    {"DiscoverNeighbors", kEasyMeshDiscovery, "Neighbor discovery sent"},
    {"RefreshRadioCapabilities", kEasyMeshRadioCap, "Radio capabilities refreshed"},
};

const actionRow* findAction(std::string_view name) {
  const std::string_view n = base::TrimSpace(name);
  for (const auto& a : kActions) {
    if (a.name == n) return &a;
  }
  return nullptr;
}

}  // namespace

// An unknown name gives nullopt while the clean refresh gives 0, so callers must test the optional
// and not the number.
std::optional<easyMeshConsoleCommand> easyMeshConsoleActionCommand(std::string_view name) {
  const actionRow* a = findAction(name);
  if (!a) return std::nullopt;
  return a->command;
}

base::Result<std::string> openWrtRouter::RunEasyMeshConsoleAction(const base::Context& ctx,
                                                                  const std::string& name) {
  // Checked before the name, so without a console even an unknown action reports the console as
  // unavailable.
  if (!easyMeshConsoleIO) return base::Unexpected(base::Error::New("local EasyMesh console is unavailable"));
  const actionRow* a = findAction(name);
  if (!a) return base::Unexpected(base::Errorf("unsupported EasyMesh console action %q", name));
  if (a->command == 0) {
    if (auto e = refreshEasyMeshTopologyClean(*this, ctx)) {
      return base::Unexpected(base::Errorf("run EasyMesh %s: %w", name, e));
    }
    return std::string(a->result);
  }
  if (auto r = meshConsole->consoleRun(ctx, easyMeshConsoleIO.get(), a->command); !r) {
    return base::Unexpected(base::Errorf("run EasyMesh %s: %w", name, r.error()));
  }
  // Uses consoleRun and not the cached read, since a remembered status could predate the command
  // just sent.
  auto status = meshConsole->consoleRun(ctx, easyMeshConsoleIO.get(), kEasyMeshStatus);
  if (!status) return base::Unexpected(base::Errorf("refresh EasyMesh topology after %s: %w", name, status.error()));
  // The hostname is optional: if the file can't be read, the parser gets an empty name and the
  // action goes on.
  auto host = base::ReadFile(hostnamePath);
  auto snapshot = parseEasyMeshConsoleStatus(*status, host ? std::string_view(*host) : std::string_view());
  if (!snapshot) return base::Unexpected(base::Errorf("EasyMesh %s returned an unreadable topology", name));
  const auto links = meshLinkDiscovery ? meshLinkDiscovery() : linkdiscovery::SnapshotResult{};
  // Both passes must run before the notify below, which builds its message from this tree.
  enrichEasyMeshConsoleHostnames(*this, snapshot->root, links.mndp);
  enrichEasyMeshConsoleTreeHostnames(*this, ctx, snapshot->root);
  notifyEasyMeshConsoleSnapshot(*this, *snapshot);
  return std::string(a->result);
}

base::Error refreshEasyMeshTopologyClean(openWrtRouter& b, const base::Context& ctx) {
  for (easyMeshConsoleCommand c : {kEasyMeshDiscovery, kEasyMeshNotify}) {
    if (auto r = b.meshConsole->consoleRun(ctx, b.easyMeshConsoleIO.get(), c); !r) return r.error();
  }
  if (auto e = b.now->SleepFor(ctx, kCleanRefreshSettle)) return e;
  // Looked up only after the commands and the wait, so the daemon is still told to rediscover when
  // nobody observes.
  auto observer = easyMeshObserverOf(&b);
  if (!observer) return {};
  // Dropped after the wait, so output cached before or during it can't serve the collection that
  // follows.
  b.meshConsole->consoleInvalidate();
  Message m;
  appendOpenWrtMeshTopology(b, ctx, m);
  observer(m);
  return {};
}

// Status is a fixed "Running" here; the comparison with the saved policy that can yield "Degraded"
// belongs to appendOpenWrtEasyMeshDevice.
void notifyEasyMeshConsoleSnapshot(const openWrtRouter& b, const easyMeshConsoleSnapshot& s) {
  if (!s.root) return;
  auto observer = easyMeshObserverOf(&b);
  if (!observer) return;
  Message m;
  appendMeshSnapshot(&m, "EasyMesh", "OpenWrt", s.root,
                     std::chrono::time_point_cast<std::chrono::nanoseconds>(b.now->Now()));
  appendField(m, "Device.NUSP_MeshTelemetry.EasyMeshNumberOfEntries", Uint(1));
  appendField(m, kEasyMeshRow + "Alias", String(base::ToLower(s.role)));
  appendField(m, kEasyMeshRow + "Status", String("Running"));
  appendField(m, kEasyMeshRow + "Role", String(s.role));
  appendField(m, kEasyMeshRow + "TopologySource", String("ezcmd.td.s1"));
  appendEasyMeshConsoleDetails(&m, kEasyMeshRow, s);
  observer(m);
}

}  // namespace rodiravo::nusp::platforms
