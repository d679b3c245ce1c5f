/*
 * Carries out the service subcommands and the full uninstall, reaching the machine through the
 * hooks of a ServiceHost. runServiceCommand and runUninstall parse the words, do the work and turn
 * its error into an exit status: 0 done, 1 failed, 2 wrong usage. Starting and stopping are
 * requests followed by polling until the state is reached. windowsServiceHost builds the host for
 * Windows. Hooks that are tested before a call may stay empty; the others must be set.
 */
#include "cmd/rodiravo/service_cmd.hpp"

#include "internal/auth/state_dir.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"

namespace rodiravo::cli {

namespace svc = platform::service;
using namespace std::chrono_literals;

namespace {

// Bounds for waitState: one query every 300 ms for up to 75 s, about 250 before it gives up.
constexpr auto kPollEvery = 300ms;
constexpr auto kWaitLimit = 75s;

// A host that sets its own Clock decides how the waits and retries below pass.
base::Clock& clockOf(ServiceHost& h) { return h.Clock ? *h.Clock : base::SystemClock(); }

void serviceUsage(std::ostream& err) {
  err << "Usage: rodiravo service <command>\n"
         "  install [--config PATH] [--no-start] [--no-tray]\n"
         "                                         register (or repair) the service, firewall rules, recovery and "
         "tray, then start it\n"
         "  uninstall                              stop and remove the service and its firewall rules\n"
         "  reinstall [install flags]              uninstall, then install again (login and config kept)\n"
         "  start | stop | restart | status\n";
}

// Rewords the access-denied error, whose remedy is known; other failures reach the caller
// unchanged.
base::Result<std::unique_ptr<svc::Manager>> connectSCM(ServiceHost& h) {
  auto m = h.Connect();
  if (!m && base::Is(m.error(), svc::ErrAccessDenied)) {
    return base::Error::New("access denied: run PowerShell as Administrator");
  }
  return m;
}

using ServiceFunc = std::function<base::Error(svc::Service&)>;

// The manager and service objects are destroyed once fn has returned, so fn must not keep the
// reference.
base::Error withService(ServiceHost& h, const ServiceFunc& fn) {
  auto m = connectSCM(h);
  if (!m) return m.error();
  auto s = (*m)->Open(kServiceName);
  if (!s) return base::Error::New("the service is not installed (run: rodiravo service install)");
  return fn(**s);
}

// Polls until the service reports want. The state is looked at before the deadline, so a state
// reached during the last pause still counts. A start must have been accepted before Running is
// waited for, because Stopped is then taken as final.
base::Error waitState(ServiceHost& h, svc::Service& s, svc::State want) {
  base::Clock& clock = clockOf(h);
  // Steady time: a change of the machine's date neither shortens nor stretches the wait.
  const auto deadline = clock.SteadyNow() + kWaitLimit;
  for (;;) {
    auto st = s.Query();
    if (!st) return st.error();
    if (*st == want) return {};
    // A service that fails at startup falls back to Stopped, so the error comes at once instead of
    // after 75 s.
    if (want == svc::State::Running && *st == svc::State::Stopped) {
      auto code = s.ExitCode();
      return base::Errorf("the service stopped right after starting (exit code %d)", code ? *code : 0);
    }
    if (clock.SteadyNow() > deadline) {
      return base::Errorf("the service did not reach %s within %s (now %s)", stateName(static_cast<uint32_t>(want)),
                          base::FormatDuration(kWaitLimit), stateName(static_cast<uint32_t>(*st)));
    }
    (void)clock.SleepFor(base::Background(), kPollEvery);
  }
}

base::Error startAndWait(ServiceHost& h, svc::Service& s) {
  auto st = s.Query();
  if (!st) return st.error();
  if (*st != svc::State::Running) {
    // Something else may have started the service since the query, which serves just as well.
    if (base::Error e = s.Start(); e && !base::Is(e, svc::ErrAlreadyRunning)) return base::Wrap(e, "start service");
  }
  if (base::Error e = waitState(h, s, svc::State::Running)) {
    // The state alone does not say why the start failed, so the last 25 log lines go with the
    // error.
    return base::Errorf("%w\n%s", e, h.LogTail(25));
  }
  *h.Out << "Service running.\n";
  return {};
}

// A service already stopped returns at once, and one that is stopping gets no second request, just
// the wait.
base::Error stopAndWait(ServiceHost& h, svc::Service& s) {
  auto st = s.Query();
  if (!st) return st.error();
  if (*st == svc::State::Stopped) return {};
  if (*st != svc::State::StopPending) {
    // ErrNotActive means it stopped between the query and the request; the wait below then
    // confirms that.
    if (base::Error e = s.Stop(); e && !base::Is(e, svc::ErrNotActive)) return base::Wrap(e, "stop service");
  }
  return waitState(h, s, svc::State::Stopped);
}

base::Error printServiceStatus(ServiceHost& h, svc::Service& s) {
  auto st = s.Query();
  if (!st) return st.error();
  // Both reads come before any output, so a failure prints no half status.
  auto set = s.Read();
  if (!set) return set.error();
  *h.Out << base::Sprintf("State:   %s\n", stateName(static_cast<uint32_t>(*st)))
         << base::Sprintf("Startup: %s\n", startTypeName(set->StartType))
         << base::Sprintf("Command: %s\n", set->CommandLine);
  return {};
}

struct InstallFlags {
  std::string config;
  bool noStart = false;
  bool noTray = false;
};

// 0 when the flags parsed, else the status to end with.
int parseInstallFlags(const std::vector<std::string>& args, InstallFlags& f, std::ostream& err) {
  base::FlagSet fs("service install", base::FlagSet::OnError::Continue);
  fs.SetOutput(&err);
  std::string* config = fs.String("config", auth::DefaultConfigPath(), "Configuration file the service connects with");
  bool* noStart = fs.Bool("no-start", false, "Register the service without starting it");
  bool* noTray = fs.Bool("no-tray", false, "Do not start the tray app at logon");
  if (base::Error e = fs.Parse(args)) return base::Is(e, base::ErrHelp) ? 0 : 2;
  // Filled after a successful parse; on help or a bad flag f keeps its earlier values.
  f = InstallFlags{*config, *noStart, *noTray};
  // Negative, so not an exit status: the caller goes on, while 0 (help) and 2 (bad flag) end the
  // command.
  return -1;
}

// Registers the service or repairs the one that exists. The executable is checked before the
// service manager is touched. Once the service is registered, trouble with recovery, firewall or
// tray is a warning and the install goes on.
base::Error serviceInstall(ServiceHost& h, const InstallFlags& f) {
  auto exe = h.Executable();
  if (!exe) return exe.error();
  if (h.CheckExecutable) {
    if (base::Error e = h.CheckExecutable(*exe)) return e;
  }
  // The service manager starts the service in another folder.
  svc::InstallDefinition definition{*exe, {"connect", "--config", h.Absolute(f.config), "--tray=false"}, kServiceDisplayName,
                        kServiceDescription, h.ServiceEnvironment};
  auto m = connectSCM(h);
  if (!m) return m.error();
  std::unique_ptr<svc::Service> s;
  if (auto open = (*m)->Open(kServiceName)) {
    s = std::move(*open);
    if (base::Error e = s->Update(definition)) return e;
    *h.Out << "Service updated.\n";
  } else {
    auto made = (*m)->Create(kServiceName, definition);
    if (!made) {
      // Windows keeps a deleted service until the last open handle to it is closed, so a reinstall
      // can meet the old one while another program still holds it.
      if (base::Is(made.error(), svc::ErrMarkedForDelete)) {
        return base::Error::New(
            "the old service is still being removed; close the Services window and Task Manager, then try again");
      }
      return base::Errorf("create service: %w", made.error());
    }
    s = std::move(*made);
    *h.Out << "Service created.\n";
  }
  if (base::Error e = s->SetRecovery()) *h.Err << base::Sprintf("Warning: could not set service recovery: %v\n", e);
  if (h.Firewall) {
    if (base::Error e = h.Firewall->AllowApp(*exe)) {
      *h.Err << base::Sprintf("Warning: Windows Firewall rule not added (peers may use the relay only): %v\n", e);
    } else {
      *h.Out << "Windows Firewall: inbound UDP allowed for rodiravo.\n";
    }
  }
  if (base::Error e = h.SetTrayAutostart(*exe, !f.noTray)) {
    *h.Err << base::Sprintf("Warning: tray app setting not saved: %v\n", e);
  } else {
    *h.Out << (f.noTray ? "Tray app disabled (--no-tray).\n" : "Tray app on; it also starts at every logon.\n");
  }
  if (h.AfterInstall) h.AfterInstall(*h.Out, *h.Err);
  if (f.noStart) return {};
  // A running service keeps the command line it was started with, so a repair has to stop it
  // first; a stopped one passes straight through.
  if (base::Error e = stopAndWait(h, *s)) return e;
  return startAndWait(h, *s);
}

// A missing service is no error, so leftover firewall rules and the tray entry are still cleared.
base::Error serviceUninstall(ServiceHost& h) {
  auto m = connectSCM(h);
  if (!m) return m.error();
  if (auto s = (*m)->Open(kServiceName)) {
    // A failed stop does not hold up the deletion; its error is shown as a warning afterwards.
    base::Error stopErr = stopAndWait(h, **s);
    base::Error del = (*s)->Delete();
    // Lets go of the service object here, since a handle still open would delay the removal and
    // reinstall creates the same name right after.
    s->reset();
    // Marked for delete means the removal is already under way, so it counts as done.
    if (del && !base::Is(del, svc::ErrMarkedForDelete)) return base::Errorf("remove service: %w", del);
    if (stopErr) *h.Err << base::Sprintf("Warning: %v\n", stopErr);
    *h.Out << "Service removed.\n";
  } else {
    *h.Out << "Service not installed.\n";
  }
  if (h.Firewall) {
    if (base::Error e = h.Firewall->Remove()) return e;
    *h.Out << "Firewall rules removed.\n";
  }
  if (base::Error e = h.RemoveTrayAutostart()) *h.Err << base::Sprintf("Warning: tray logon entry not removed: %v\n", e);
  return {};
}

// Up to 10 tries with a second after each failure, about 10 s in all, as a process that is just
// ending can still hold files open. The last error is the one returned.
base::Error removeAllRetry(ServiceHost& h, const std::string& path) {
  base::Error last;
  for (int i = 0; i < 10; ++i) {
    last = h.RemoveAll(path);
    if (!last) return {};
    (void)clockOf(h).SleepFor(base::Background(), 1s);
  }
  return base::Errorf("could not remove %s: %w", path, last);
}

}  // namespace

// The parent folder, worked out from the text alone, with either slash as separator. "C:\A\x.exe"
// gives "C:\A", "C:\A" gives "C:\", and "C:\" gives itself; a bare name gives ".". That a root is
// its own parent ends the loop in CheckExecutable.
std::string dirOf(const std::string& path) {
  size_t i = path.find_last_of("\\/");
  if (i == std::string::npos) return ".";
  if (i == 0) return path.substr(0, 1);
  // "C:\x" keeps its root: "C:\".
  if (i == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, i);
}

// Only builds the message; the caller has already found that others can write to dir.
base::Error unsafeFolder(const std::string& dir, const std::string& who, const std::string& example) {
  return base::Errorf(
      "%s can be changed by users other than %s, and the service would run what they put there; install the "
      "executable in a folder only %s can write (such as %s)",
      dir, who, who, example);
}

namespace {

// kept: the folder stays, holding files that are not the agent's.
base::Error purgeData(ServiceHost& h, bool& kept) {
  kept = false;
  // With no StateNames the whole folder counts as the agent's.
  if (h.StateNames.empty()) return removeAllRetry(h, h.DataDir);
  for (const std::string& name : h.StateNames) {
    if (base::Error e = removeAllRetry(h, h.DataDir + "/" + name)) return e;
  }
  // Otherwise the folder itself goes only if nothing else is left in it. Without the
  // RemoveDirIfEmpty hook kept stays false.
  kept = h.RemoveDirIfEmpty && !h.RemoveDirIfEmpty(h.DataDir);
  return {};
}

// The order matters: first the service, then other running instances, and only then the files they
// use. A service that cannot be removed ends the command with the files still in place, while
// trouble with the search path, executable or install folder is a warning.
base::Error uninstall(ServiceHost& h, bool purge) {
  // A folder purge must not touch stops it before anything is removed.
  if (purge && h.CheckPurgeDir) {
    if (base::Error e = h.CheckPurgeDir(h.DataDir)) return base::Errorf("%w; nothing was removed", e);
  }
  // Looked up before anything is removed, because the later steps need the path.
  auto exe = h.Executable();
  if (!exe) return exe.error();
  *h.Out << "Uninstalling rodiravo...\n";
  if (base::Error e = serviceUninstall(h)) return e;
  h.StopOthers(*exe);
  if (h.RemoveFromSearchPath) {
    if (base::Error e = h.RemoveFromSearchPath(*h.Out)) *h.Err << base::Sprintf("Warning: system PATH not updated: %v\n", e);
  }
  if (base::Error e = h.RemoveExecutable(*exe)) *h.Err << base::Sprintf("Warning: %v\n", e);
  // A copy run from some other folder leaves InstallDir alone.
  if (h.SameDir(dirOf(*exe), h.InstallDir)) {
    if (base::Error e = removeAllRetry(h, h.InstallDir)) {
      *h.Err << base::Sprintf("Warning: %v\n", e);
    } else {
      *h.Out << base::Sprintf("Removed %s.\n", h.InstallDir);
    }
  }
  if (purge) {
    bool kept = false;
    if (base::Error e = purgeData(h, kept)) return e;
    *h.Out << "Removed the login, claim key and settings.\n";
    if (kept) *h.Out << base::Sprintf("Kept %s: it holds files that are not the agent's.\n", h.DataDir);
  } else {
    *h.Out << base::Sprintf("Kept the login in %s (add --purge to remove it).\n", h.DataDir);
  }
  *h.Out << "rodiravo is uninstalled.\n";
  return {};
}

}  // namespace

// Takes the numbers Windows uses for service states, to which the callers cast svc::State. One
// without a word here, such as 7, gives "state 7".
std::string stateName(uint32_t state) {
  switch (state) {
    case 1:
      return "stopped";
    case 2:
      return "starting";
    case 3:
      return "stopping";
    case 4:
      return "running";
  }
  return base::Sprintf("state %d", state);
}

std::string startTypeName(uint32_t type) {
  switch (type) {
    case svc::kStartAutomatic:
      return "automatic";
    case svc::kStartManual:
      return "manual";
    case svc::kStartDisabled:
      return "disabled";
  }
  return std::to_string(type);
}

std::string serviceLogTailText(const std::string& path, const base::Result<std::string>& text, int lines) {
  if (!text) return "No service log at " + path + ".";
  std::string s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::vector<std::string> all = base::Split(s, "\n");
  // The size test matters: for a shorter log, all.end() - lines would point before the beginning.
  if (all.size() > static_cast<size_t>(lines)) all.erase(all.begin(), all.end() - lines);
  return "Last lines of " + path + ":\n  " + base::Join(all, "\n  ");
}

int runServiceCommand(const std::vector<std::string>& args, ServiceHost& h) {
  if (args.empty()) {
    serviceUsage(*h.Err);
    return 2;
  }
  const std::string& sub = args[0];
  // Only install and reinstall read these.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  base::Error err;
  if (sub == "install" || sub == "reinstall") {
    // Flags first: a typo must not leave the machine without its service.
    InstallFlags f;
    if (int code = parseInstallFlags(rest, f, *h.Err); code >= 0) return code;
    // If the uninstall fails, the install is skipped and that error is reported.
    if (sub == "reinstall") err = serviceUninstall(h);
    if (!err) err = serviceInstall(h, f);
  } else if (sub == "uninstall" || sub == "remove") {
    err = serviceUninstall(h);
  } else if (sub == "start") {
    err = withService(h, [&](svc::Service& s) { return startAndWait(h, s); });
  } else if (sub == "stop") {
    err = withService(h, [&](svc::Service& s) { return stopAndWait(h, s); });
  } else if (sub == "restart") {
    err = withService(h, [&](svc::Service& s) {
      // Without a confirmed stop, the old run could be taken for the new one.
      if (base::Error e = stopAndWait(h, s)) return e;
      return startAndWait(h, s);
    });
  } else if (sub == "status") {
    err = withService(h, [&](svc::Service& s) { return printServiceStatus(h, s); });
  } else {
    serviceUsage(*h.Err);
    return 2;
  }
  if (!err) return 0;
  *h.Err << base::Sprintf("rodiravo service %s: %v\n", sub, err);
  return 1;
}

// Goes further than "service uninstall": the program is removed too, and with --purge its data.
int runUninstall(const std::vector<std::string>& args, ServiceHost& h) {
  base::FlagSet fs("uninstall", base::FlagSet::OnError::Continue);
  fs.SetOutput(h.Err);
  bool* purge = fs.Bool("purge", false, "Also remove the login, claim key, settings and logs");
  if (base::Error e = fs.Parse(args)) return base::Is(e, base::ErrHelp) ? 0 : 2;
  if (base::Error e = uninstall(h, *purge)) {
    *h.Err << base::Sprintf("rodiravo uninstall: %v\n", e);
    return 1;
  }
  return 0;
}

// ---- Windows -----------------------------------------------------------

ServiceHost windowsServiceHost(svc::WindowsAPI api, svc::WindowsHost host,
                               std::shared_ptr<platform::firewall::Firewall> fw) {
  // Shared by the hooks below, which live on in the returned host after this function ends.
  auto wh = std::make_shared<svc::WindowsHost>(std::move(host));
  // An unset or empty variable falls back to def, so the path always has a parent folder.
  auto programDir = [wh](const char* var, const char* def) {
    std::string v = wh->Getenv(var);
    return (v.empty() ? std::string(def) : v) + "\\Norvale";
  };
  ServiceHost h;
  h.Connect = [api = std::move(api)] { return svc::ConnectWindows(api); };
  h.Executable = [wh]() -> base::Result<std::string> {
    auto exe = wh->Executable();
    if (!exe) return exe.error();
    // The service should be registered with the real file, not a link to it; if the link cannot be
    // resolved, the path as found is used.
    auto r = wh->ResolveLinks(*exe);
    return r ? *r : *exe;
  };
  h.Absolute = [wh](const std::string& p) { return wh->FullPath(p); };
  // Looks at the executable's folder and every one above it: for C:\A\B\x.exe that is C:\A\B, C:\A
  // and C:\. Whoever can write to a parent may be able to swap the folder below it. A check that
  // fails also refuses the install.
  h.CheckExecutable = [wh](const std::string& exe) -> base::Error {
    for (std::string dir = dirOf(svc::CleanWindowsPath(exe));; dir = dirOf(dir)) {
      auto open = wh->UsersCanWrite(dir);
      if (!open) return base::Errorf("check %s: %w", dir, open.error());
      if (*open) return unsafeFolder(dir, "administrators", "C:\\Program Files\\Norvale");
      if (dirOf(dir) == dir) return {};
    }
  };
  h.Firewall = std::move(fw);
  h.SetTrayAutostart = [wh](const std::string& exe, bool on) { return svc::SetTrayAutostartWindows(*wh, exe, on); };
  h.RemoveTrayAutostart = [wh] { return svc::RemoveTrayAutostartWindows(*wh); };
  h.InstallDir = programDir("ProgramFiles", "C:\\Program Files");
  h.DataDir = programDir("ProgramData", "C:\\ProgramData");
  const std::string logPath = h.DataDir + "\\rodiravo.log";
  // The file is read at each call, so the text includes what a failed start has just written.
  h.LogTail = [wh, logPath](int n) { return serviceLogTailText(logPath, wh->ReadFile(logPath), n); };
  h.StopOthers = [wh](const std::string& exe) { svc::StopOtherInstancesWindows(*wh, exe); };
  // dir is a copy of InstallDir, so the hook does not depend on the local h.
  h.RemoveFromSearchPath = [wh, dir = h.InstallDir](std::ostream& out) {
    return svc::RemoveFromMachinePath(*wh, dir, out);
  };
  // A running executable cannot be deleted: it goes at the next reboot.
  h.RemoveExecutable = [wh](const std::string& exe) -> base::Error {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::SystemClock().Now().time_since_epoch());
    svc::ParkExecutable(*wh, exe, ns.count());
    // No failure is passed on from here, so uninstall prints no warning for this step.
    return {};
  };
  h.SameDir = svc::SameDirWindows;
  h.RemoveAll = [wh](const std::string& p) { return wh->RemoveAll(p); };
  return h;
}

}  // namespace rodiravo::cli
