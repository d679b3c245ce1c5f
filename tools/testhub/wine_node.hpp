// A node of the overlay tests that runs the Windows program under wine:
// rodiravo.exe of the Windows tree, copied into the node's folder beside the
// test double of wintun.dll, started with "connect --config <file>
// --tray=false" inside a namespace of the test. wine's server makes the
// sockets of its programs, so each node starts a server of its own inside
// its namespace; the prefix it uses is booted once per test program
// (WinePrefix) and shared by the nodes one after the other, never at once.
// Stop ends the daemon (Ctrl-C, as a console user would), then the
// prefix's server and with it every wine process, and checks that none is
// left in the namespace. Not thread-safe: one test drives a node.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/result.hpp"
#include "tools/testhub/process.hpp"

namespace rodiravo::tools::testhub {

// The Windows tree the wine tests take their programs from:
// $RODIRAVO_WINDOWS_TREE, else `configured` (the build's own path).
std::string WindowsTree(const std::string& configured);
// Why the wine tests cannot run with that tree ("no wine", "no rodiravo.exe
// in ..."), empty when they can. Root and namespaces are MissingPrivileges'.
std::string MissingWine(const std::string& tree);
// The Windows form of an absolute path: the prefix's drive Z: is the root.
std::string WindowsPath(const std::string& path);

// A booted wine prefix in a folder of its own (removed with the object),
// its server ended so that the next wine process starts one where it runs.
// Every wine program of the prefix runs in a namespace (the boot's own one
// of the fixture), so what is left of it is found there.
class WinePrefix {
 public:
  static base::Result<std::unique_ptr<WinePrefix>> Boot();
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  const std::string& Path() const { return path_; }
  // The variables every wine process of the prefix runs with.
  std::vector<std::string> Env() const;
  // The command line that runs argv (a wine program) with the prefix inside
  // namespace ns, whose server it then starts there when none runs.
  std::vector<std::string> InNamespace(const std::string& ns, const std::vector<std::string>& argv);
  // Ends the prefix's server and every process it serves, and waits until
  // the namespace it ran in has none left. Idempotent.
  base::Error EndServer();
  // How long the boot took.
  std::chrono::milliseconds BootTime() const { return bootTime_; }

 private:
  WinePrefix() = default;
  base::testing::NetnsFixture made_;
  std::string path_;
  std::string serverNs_;  // where the last wine program started, so its server runs
  std::chrono::milliseconds bootTime_{0};
};

struct WineNodeOptions {
  std::string tree;        // the Windows tree (cmd/rodiravo/rodiravo.exe, tools/wintun/wintun.dll)
  std::string ns;          // the namespace it runs in
  std::string dir;         // the node's folder: program, configuration, state, log
  std::string configJSON;  // written to <dir>/config.json
  std::vector<std::string> env;   // more NAME=value for the program (the double's bridge)
  std::vector<std::string> args;  // after "connect --config <file> --tray=false"
};

class WineNode {
 public:
  static base::Result<std::unique_ptr<WineNode>> Start(WinePrefix& prefix, const WineNodeOptions& options);
  ~WineNode();
  WineNode(const WineNode&) = delete;
  WineNode& operator=(const WineNode&) = delete;

  // What the program wrote so far (its log lines), CR LF made LF.
  std::string Log() const;
  bool Running();
  // Ctrl-C to the daemon, up to grace for it to end, then the prefix's
  // server ended; returns the daemon's exit code (-1 when it had to be
  // killed). Idempotent.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
  // How the daemon ended, once stopped.
  const std::string& EndText() const { return endText_; }
  // The processes in the node's namespace ("pid command" lines): its wine
  // server and programs while it runs, none once stopped.
  std::vector<std::string> NamespaceProcesses() const;

 private:
  WineNode() = default;
  WinePrefix* prefix_ = nullptr;
  std::string ns_, log_;
  ChildProcess child_;
  bool stopped_ = false;
  int exit_ = 0;
  std::string endText_;
};

}  // namespace rodiravo::tools::testhub
