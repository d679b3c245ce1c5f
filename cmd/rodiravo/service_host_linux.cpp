// The service commands' Linux host: systemd, an XDG autostart entry, the
// API's operator group and the uninstall's files and processes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "cmd/rodiravo/service_cmd.hpp"
#include "internal/agent/api_caller.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::cli {

namespace svc = platform::service;
namespace fs = std::filesystem;

namespace {

// Fills the ServiceHost table through which the service and uninstall commands act on a Linux
// machine, using file system calls and external commands. linuxServiceHost settles the unset
// options first, then moves them into one shared object that its callbacks capture, so they
// outlive the call. serviceHost builds that table once per process and puts the root and systemd
// checks in front of Connect. The checks on the executable and on the purge folder return an error
// that names the offending path, or an empty error to go ahead.
base::Result<std::string> selfExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::PathError("readlink", "/proc/self/exe", ec.value());
  fs::path c = fs::canonical(p, ec);
  return ec ? p.string() : c.string();
}

// The executable and every folder above it must be root's and closed to
// others (a sticky folder such as /tmp keeps others' hands off our entries).
base::Error checkRootOnly(const std::string& exe) {
  // Walks /opt/norvale/rodiravo, /opt/norvale, /opt and /, which ends the loop as its own parent.
  // A relative path can't pass: its last parent is empty and lstat fails on that.
  for (fs::path p = exe;; p = p.parent_path()) {
    struct stat st{};
    // lstat judges a link itself. Linux gives links mode 0777, so a path through one is refused
    // below.
    if (::lstat(p.c_str(), &st) != 0) return base::PathError("stat", p.string(), errno);
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    // 022 is write for group or others: 0755 passes, 0775 leaves 020 and is refused, and a folder
    // with 01777 passes by its sticky bit.
    if (st.st_uid != 0 || ((st.st_mode & 022) && !sticky)) return unsafeFolder(p.string(), "root", "/opt/norvale");
    if (p == p.parent_path()) return {};
  }
}

// An unreadable file counts as not listed, so AfterInstall then tries groupadd and settles it by
// the exit status.
bool groupListed(const std::string& groupFile, const std::string& name) {
  auto text = base::ReadFile(groupFile);
  if (!text) return false;
  for (const std::string& line : base::Split(*text, "\n")) {
    // The colon must follow the name directly, or "nor" would match the line "norvale:x:990:". The
    // size test keeps that index in range.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') return true;
  }
  return false;
}

svc::LinuxTrayOptions trayOptions(const std::string& autostartDir, const std::string& dataDir) {
  // systemd sets INVOCATION_ID for the units it starts. The lambda reads it at each call, not when
  // the options are built.
  return svc::LinuxTrayOptions{autostartDir, dataDir + "/no-tray",
                               [] { return !base::Getenv("INVOCATION_ID").empty(); }};
}

std::string defaultDataDir() { return fs::absolute(auth::PersistentDir()).lexically_normal().string(); }

// Everything the agent writes in its state folder, by name.
const std::vector<std::string>& stateNames() {
  static const std::vector<std::string> names = {
      "config.conf", "config.conf.tmp", "accounts", "agent-key", "device-claim-key.json", "device-public-key",
      "serial-number", ".device-id", "rodiravo-exitnode.json", "usp-host.json", "usp-olt.json", "usp-onu.json",
      "usp-openwrt.json", "nusp-os-features.json", "nusp-datamodel.cache", "nusp-datamodel.v2.cache",
      "network-speed.json", "no-tray"};
  return names;
}

std::vector<std::string> homeFolders(const std::string& passwdFile) {
  std::vector<std::string> out;
  if (std::string home = base::Getenv("HOME"); !home.empty()) out.push_back(home);
  auto text = base::ReadFile(passwdFile);
  if (!text) return out;
  for (const std::string& line : base::Split(*text, "\n")) {
    std::vector<std::string> f = base::Split(line, ":");
    // The home is the sixth field: "root:x:0:0:root:/root:/bin/sh" gives /root.
    if (f.size() >= 6 && !f[5].empty() && f[5][0] == '/') out.push_back(f[5]);
  }
  return out;
}

// The folder purge may empty: an absolute folder named as the agent names
// its own, neither the root nor a home folder nor one that holds a home.
base::Error checkPurgeDir(const std::string& raw, const std::string& dir, const std::string& passwdFile) {
  // Tests the setting as found, since dir is already absolute by default: "." would have become
  // the current folder and looked like a real choice.
  if (raw.empty() || raw[0] != '/') {
    return base::Errorf(
        "cannot tell where the state folder is (it resolves to %q, not an absolute folder: NORVALE_STATE_DIR, "
        "XDG_CONFIG_HOME and HOME give none); set NORVALE_STATE_DIR to the agent's own folder",
        raw);
  }
  std::error_code ec;
  // Resolves links in the part that exists, so the tests below judge the real target, whatever
  // name a link to it has.
  const fs::path real = fs::weakly_canonical(dir, ec);
  if (ec) return base::PathError("resolve", dir, ec.value());
  const std::string r = real.string();
  if (real == real.root_path()) return base::Errorf("refusing to purge %s: it is the root folder", r);
  for (const std::string& home : homeFolders(passwdFile)) {
    const fs::path h = fs::weakly_canonical(home, ec);
    if (ec) continue;
    const std::string hs = h.string();
    // For /srv/norvale, the home /srv/norvale/ann is refused because hs[12] is a slash, while
    // /srv/norvale2 is not held. A state folder inside a home, such as /root/.config/norvale,
    // passes.
    if (hs == r || (hs.size() > r.size() && hs.compare(0, r.size(), r) == 0 && hs[r.size()] == '/')) {
      return base::Errorf("refusing to purge %s: it is or holds the home folder %s", r, hs);
    }
  }
  if (!base::EqualFold(real.filename().string(), "norvale")) {
    return base::Errorf(
        "refusing to purge %s: the agent's own state folder is named norvale, and this one may hold other "
        "programs' files",
        r);
  }
  struct stat st{};
  // A folder that does not exist passes, so a repeated purge is not refused here.
  if (::lstat(r.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return base::Errorf("refusing to purge %s: not a folder", r);
  }
  return {};
}

}  // namespace

ServiceHost linuxServiceHost(LinuxServiceOptions o) {
  if (!o.Run) o.Run = base::HostCommandRunner();
  // The state folder as found, before it is made absolute: "." means none.
  const std::string rawDataDir = o.DataDir.empty() ? auth::PersistentDir() : o.DataDir;
  if (o.DataDir.empty()) o.DataDir = defaultDataDir();
  if (o.OperatorGroup.empty()) o.OperatorGroup = agent::operatorGroup();
  if (!o.Executable) o.Executable = selfExecutable;
  // o is moved from here on; read the options through opts.
  auto opts = std::make_shared<LinuxServiceOptions>(std::move(o));
  const svc::LinuxTrayOptions tray = trayOptions(opts->AutostartDir, opts->DataDir);
  base::CommandOptions co;
  // Limits groupadd and journalctl; Connect hands Run on without these options.
  co.timeout = std::chrono::seconds(20);

  ServiceHost h;
  h.Connect = [opts]() -> base::Result<std::unique_ptr<svc::Manager>> {
    svc::SystemdOptions so;
    so.Run = opts->Run;
    so.Systemctl = opts->Systemctl;
    so.UnitDir = opts->UnitDir;
    return svc::NewSystemdManager(so);
  };
  h.Executable = opts->Executable;
  h.CheckExecutable = checkRootOnly;
  h.Absolute = [](const std::string& p) { return fs::absolute(p).lexically_normal().string(); };
  h.SetTrayAutostart = [tray](const std::string& exe, bool on) { return svc::SetTrayAutostartLinux(tray, exe, on); };
  h.RemoveTrayAutostart = [tray] { return svc::RemoveTrayAutostartLinux(tray); };
  h.AfterInstall = [opts, co](std::ostream& out, std::ostream& err) {
    const std::string& g = opts->OperatorGroup;
    // Failing to create the group only warns, and the hint on joining it is then skipped. A group
    // already there still gets the hint, without the "Created" line.
    if (!groupListed(opts->GroupFile, g)) {
      auto r = opts->Run(base::Background(), opts->Groupadd, {"--system", g}, co);
      // Status 9: the group exists after all (another source than the file).
      const base::CommandOutput* o = r ? nullptr : base::As<base::CommandOutput>(r.error());
      if (!r && !(o && o->exit_code == 9)) {
        err << base::Sprintf("Warning: group %s not created; only root can steer the daemon: %v\n", g, r.error());
        return;
      }
      if (r) out << base::Sprintf("Created the group %s.\n", g);
    }
    out << base::Sprintf(
        "Members of the group %s may steer the daemon from their tray: sudo usermod -aG %s USER (then sign in "
        "again).\n",
        g, g);
  };
  h.LogTail = [opts, co](int n) -> std::string {
    auto r = opts->Run(base::Background(), opts->Journalctl,
                       {"-u", kServiceName, "-n", std::to_string(n), "--no-pager", "-o", "cat"}, co);
    // A failure comes back as text too, so the caller has something to show either way.
    if (!r) return base::Sprintf("No service log from the journal: %v", r.error());
    return serviceLogTailText("the journal (journalctl -u rodiravo)", r->stdout_text, n);
  };

  // A service's HOME can differ from that of the installing shell, so the folder is named
  // outright.
  h.ServiceEnvironment = {{"NORVALE_STATE_DIR", opts->DataDir}};
  h.InstallDir = opts->InstallDir;
  h.DataDir = opts->DataDir;
  h.StopOthers = [opts](const std::string& exe) { (void)svc::StopOtherInstancesLinux(exe, opts->Stop); };
  h.RemoveExecutable = [](const std::string& exe) -> base::Error {
    // Linux lets a running executable be unlinked, and one already gone counts as removed.
    if (::unlink(exe.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", exe, errno);
    return {};
  };
  h.SameDir = [](const std::string& a, const std::string& b) {
    // Compares the text only: /opt/./norvale equals /opt/norvale, but links are not followed.
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
  };
  h.RemoveAll = [](const std::string& p) -> base::Error {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return base::PathError("remove", p, ec.value());
    return {};
  };
  h.CheckPurgeDir = [opts, rawDataDir](const std::string& dir) {
    return checkPurgeDir(rawDataDir, dir, opts->PasswdFile);
  };
  h.StateNames = stateNames();
  h.RemoveDirIfEmpty = [](const std::string& dir) {
    // rmdir refuses a folder that still holds something, so files under other names survive.
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
  };
  return h;
}

ServiceHost& serviceHost() {
  static ServiceHost h = [] {
    ServiceHost host = linuxServiceHost({});
    // Copied before the wrapper replaces it, or the wrapper would call itself without end.
    auto connect = host.Connect;
    host.Connect = [connect]() -> base::Result<std::unique_ptr<svc::Manager>> {
      if (::geteuid() != 0) return base::Error::New("access denied: run as root (sudo)");
      if (!svc::SystemdRunning()) return base::Error::New("systemd is not running on this host");
      return connect();
    };
    return host;
  }();
  return h;
}

void EnsureTrayAgent() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto exe = selfExecutable();
    // Returning here still uses up the once flag, so later calls do not try again.
    if (!exe) return;
    svc::TrayAgentLinux(trayOptions(LinuxServiceOptions{}.AutostartDir, defaultDataDir()), *exe);
  });
}

}  // namespace rodiravo::cli
