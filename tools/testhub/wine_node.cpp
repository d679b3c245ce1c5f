/*
 * Boots a wine prefix and runs a Windows daemon from it inside a network namespace, by building
 * nested command lines for ip, env, sh and wine. The prefix remembers the namespace of its last
 * command line, and EndServer uses that to find the processes to wait for or kill. A node
 * therefore ends any earlier server first, then builds its own command, and on stopping ends its
 * daemon before the server. Node and prefix share this one server record, so nodes take turns.
 */
#include "tools/testhub/wine_node.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::tools::testhub {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The pids in namespace ns.
std::vector<std::string> namespacePids(const std::string& ns) {
  base::CommandOptions o;
  o.timeout = 10s;
  auto pids = base::RunCommand(base::Background(), "ip", {"netns", "pids", ns}, o);
  // A failed ip command gives the same empty list as a namespace without processes.
  return pids ? base::Fields(pids->stdout_text) : std::vector<std::string>{};
}

// Runs argv through env(1), which takes the leading NAME=value items as variables and the first
// other item as the program. Boot passes no variables, since InNamespace has already put them in
// its argv.
base::Result<base::CommandOutput> runWine(const std::vector<std::string>& env, const std::vector<std::string>& argv,
                                          std::chrono::seconds limit) {
  std::vector<std::string> args = env;
  args.insert(args.end(), argv.begin(), argv.end());
  base::CommandOptions o;
  o.timeout = limit;
  o.merge_stderr = true;
  return base::RunCommand(base::Background(), "env", args, o);
}

}  // namespace

std::string WindowsTree(const std::string& configured) {
  const std::string env = base::Getenv("RODIRAVO_WINDOWS_TREE");
  return env.empty() ? configured : env;
}

std::string MissingWine(const std::string& tree) {
  if (!base::LookPath("wine") || !base::LookPath("wineserver")) return "no wine (bash scripts/setup-deps windows)";
  for (const char* f : {"/cmd/rodiravo/rodiravo.exe", "/tools/wintun/wintun.dll"}) {
    if (!fs::exists(tree + f)) return "no " + tree + f + " (bash scripts/build-windows)";
  }
  return "";
}

// Turns /tmp/n1/state into Z:\tmp\n1\state.
std::string WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (auto& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

base::Result<std::unique_ptr<WinePrefix>> WinePrefix::Boot() {
  std::unique_ptr<WinePrefix> p(new WinePrefix());
  auto dir = p->made_.TempDir("wine");
  if (!dir) return base::Unexpected(dir.error());
  auto ns = p->made_.Add("wineboot");
  if (!ns) return base::Unexpected(ns.error());
  // Must be set before InNamespace, whose Env() puts it into WINEPREFIX.
  p->path_ = *dir + "/prefix";
  const auto start = std::chrono::steady_clock::now();
  const auto argv = p->InNamespace(*ns, {"wineboot", "-i"});
  auto boot = runWine({}, argv, 300s);
  // Returning here destroys p, whose destructor ends a server that a failed or timed-out wineboot
  // left behind.
  if (!boot) return base::Unexpected(base::Wrap(boot.error(), "wineboot"));
  if (auto e = p->EndServer()) return base::Unexpected(e);
  p->bootTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return p;
}

// Runs before made_ is destroyed, so the namespace and folder are still there while the server
// ends.
WinePrefix::~WinePrefix() { (void)EndServer(); }

std::vector<std::string> WinePrefix::Env() const {
  // No Mono or Gecko install prompts: nothing here needs them.
  return {"WINEPREFIX=" + path_, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
}

// Also records ns for EndServer, so call it only once the previous server is ended: a second call
// would overwrite the namespace still to be emptied.
std::vector<std::string> WinePrefix::InNamespace(const std::string& ns, const std::vector<std::string>& argv) {
  serverNs_ = ns;
  std::vector<std::string> out = {"ip", "netns", "exec", ns, "env"};
  for (const auto& v : Env()) out.push_back(v);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::Error WinePrefix::EndServer() {
  if (serverNs_.empty()) return {};
  // Cleared first, so a repeated call returns at once without an error, even after this one
  // reports leftovers.
  const std::string ns = std::exchange(serverNs_, "");
  (void)runWine(Env(), {"wineserver", "-k"}, 30s);
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> left;
  // The result of wineserver -k is ignored because this listing decides: it is taken again every
  // 50 ms or so until it is empty or 10 s have passed.
  while (!(left = namespacePids(ns)).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  if (left.empty()) return {};
  // Leftovers are killed, yet the call still returns an error, so the caller learns that the
  // normal shutdown was not enough.
  for (const auto& pid : left) (void)::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  return base::Errorf("%d process(es) in %s outlived wineserver -k", left.size(), ns);
}

base::Result<std::unique_ptr<WineNode>> WineNode::Start(WinePrefix& prefix, const WineNodeOptions& o) {
  std::error_code ec;
  for (const char* f : {"/cmd/rodiravo/rodiravo.exe", "/tools/wintun/wintun.dll"}) {
    const fs::path from = o.tree + f;
    if (!fs::copy_file(from, o.dir / from.filename(), fs::copy_options::overwrite_existing, ec)) {
      return base::Unexpected(base::Errorf("copy %s: %s", from.string(), ec.message()));
    }
  }
  const std::string config = o.dir + "/config.json";
  if (auto e = base::WriteFile(config, std::string_view(o.configJSON), 0600)) return base::Unexpected(e);
  fs::create_directories(o.dir + "/state", ec);
  // A server of an earlier node would make this one's sockets in its namespace.
  if (auto e = prefix.EndServer()) return base::Unexpected(e);

  std::unique_ptr<WineNode> n(new WineNode());
  // Not owned: the prefix must outlive the node, whose destructor calls EndServer through it.
  n->prefix_ = &prefix;
  n->ns_ = o.ns;
  n->log_ = o.dir + "/rodiravo.log";
  // One log for both streams, in order; the pid stays the daemon's through
  // each exec, so a signal to it reaches the program.
  std::vector<std::string> program = {"NORVALE_STATE_DIR=" + WindowsPath(o.dir + "/state")};
  program.insert(program.end(), o.env.begin(), o.env.end());
  for (const auto& a : {std::string("wine"), o.dir + "/rodiravo.exe", std::string("connect"), std::string("--config"),
                        WindowsPath(config), std::string("--tray=false")}) {
    program.push_back(a);
  }
  program.insert(program.end(), o.args.begin(), o.args.end());
  // The last "sh" becomes $0, so "$@" is exactly the command appended below, with its arguments
  // kept whole and not parsed by the shell.
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 1>&2", "sh"};
  for (auto& a : prefix.InNamespace(o.ns, program)) argv.push_back(std::move(a));
  auto child = ChildProcess::Start(argv, n->log_);
  if (!child) return base::Unexpected(base::Wrap(child.error(), "start rodiravo.exe"));
  n->child_ = std::move(*child);
  return n;
}

WineNode::~WineNode() { Stop(); }

std::string WineNode::Log() const {
  std::string text = base::ReadFile(log_).value_or("");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

bool WineNode::Running() {
  if (stopped_ || !child_.Running()) return false;
  // A zombie still answers kill 0: its state says it ended.
  auto stat = base::ReadFile(base::Sprintf("/proc/%d/stat", child_.Pid()));
  if (!stat) return false;
  // The name in parentheses may itself hold a ')', so the last one is sought. In "42 (wine) S 1"
  // it is at index 8 and the state at 10.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

int WineNode::Stop(std::chrono::milliseconds grace) {
  if (stopped_) return exit_;
  // Set before the work, so later calls, the destructor's included, return the stored exit code.
  stopped_ = true;
  // wine turns SIGINT into the console's Ctrl-C event.
  if (child_.Running()) (void)::kill(child_.Pid(), SIGINT);
  exit_ = child_.Stop(grace);
  endText_ = child_.EndText();
  // The daemon has ended by now, so wineserver -k cannot cut its own shutdown short. Leftover
  // processes show only in the end text, not in the exit code.
  if (auto e = prefix_->EndServer()) endText_ += "; " + e.Text();
  return exit_;
}

std::vector<std::string> WineNode::NamespaceProcesses() const {
  std::vector<std::string> out;
  for (const auto& p : namespacePids(ns_)) {
    auto cmd = base::ReadFile("/proc/" + p + "/cmdline").value_or("");
    for (auto& c : cmd) {
      // The kernel separates the arguments with NUL bytes. A process that has gone since the
      // listing keeps its line, with the pid alone.
      if (c == '\0') c = ' ';
    }
    out.push_back(p + " " + std::string(base::TrimSpace(cmd)));
  }
  return out;
}

}  // namespace rodiravo::tools::testhub
