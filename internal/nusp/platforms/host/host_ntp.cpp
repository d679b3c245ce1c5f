/*
 * Finds the host's NTP client, reads its servers, changes them and switches the service on or off.
 * Detection prefers a running process and falls back to what is installed; the record it gives
 * (name, running, servers, pid, file) steers the later steps. For a client with a file, a change
 * rewrites that file, restarts or reloads the daemon if needed and stores the list last, so a
 * stored list that differs marks an unfinished change. Process scans are cached under a lock in
 * ntpEnv and dropped after a change.
 */
#include "internal/nusp/platforms/host/host_ntp.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/command.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/desktop.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/server_lists.hpp"

namespace rodiravo::nusp::platforms {

namespace fs = std::filesystem;
using base::TrimSpace;

namespace {

constexpr auto kScanLifetime = std::chrono::seconds(30);

bool isDir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// The files of dir whose names end in suffix, in name order.
std::vector<std::string> filesEndingIn(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code overloads keep a missing or unreadable directory from throwing: the loop ends
  // and the names found so far are returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A file called just ".sources" has no name before the suffix and is left out.
    if (name.size() > suffix.size() && base::HasSuffix(name, suffix)) out.push_back(it->path().string());
  }
  // Directory order is unspecified, and readTimesyncdServers lets a later file override an earlier
  // one, so the order has to be fixed.
  std::sort(out.begin(), out.end());
  return out;
}

// The kernel ends each argument in cmdline with a NUL. Trailing ones go first, so that "ntpd",
// "-p", "host" come out as three arguments with no empty fourth.
std::vector<std::string> splitArgs(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) return {};
  // The length is given because a view built from the bare literal would stop at the NUL and be
  // empty.
  return base::Split(text, std::string_view("\0", 1));
}

// The kind of one process directory, or "".
std::string processKind(const std::string& procDir, const std::string& pid, const std::vector<std::string>& args) {
  const std::string comm(TrimSpace(readTextFile(procDir + "/" + pid + "/comm")));
  if (comm == "chronyd") return "chrony";
  // Linux keeps 15 characters of a process name, so the 17 of systemd-timesyncd normally arrive
  // cut to "systemd-timesyn".
  if (comm == "systemd-timesyn" || comm == "systemd-timesyncd") return "systemd-timesyncd";
  if (comm != "ntpd") return "";
  std::error_code ec;
  const auto exe = fs::read_symlink(procDir + "/" + pid + "/exe", ec);
  // Busybox runs its applet under the name ntpd as well. The link to the executable tells them
  // apart; where it can't be read, the arguments still can.
  if ((!ec && exe.filename() == "busybox") || isBusyboxNTPdArgs(args)) return "busybox-ntpd";
  return "ntpd";
}

// A file rewritten in place: missing reads as empty, any other read failure
// stops the change so that nothing of the file is lost.
base::Result<std::string> readForRewrite(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return base::Unexpected(base::Errorf("read %s: %s", path, std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Unexpected(base::Errorf("read %s: read failed", path));
  return ss.str();
}

std::string serverLines(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) out += "server " + s + " iburst\n";
  return out;
}

// Every way out of a change drops the process scan, so the next detection sees the result.
struct dropScanOnExit {
  ntpEnv* env;
  ~dropScanOnExit() {
    if (env) env->invalidate();
  }
};

}  // namespace

// Candidate names for units and init scripts, tried in this order by the callers until one works.
// An unknown client has none.
std::vector<std::string> ntpServiceNames(const std::string& client) {
  if (client == "ntpd") return {"ntpd", "ntp", "ntpsec"};
  if (client == "chrony") return {"chronyd", "chrony"};
  if (client == "busybox-ntpd") return {"sysntpd", "ntpd", "busybox-ntpd"};
  if (client == "systemd-timesyncd") return {"systemd-timesyncd"};
  return {};
}

// Accepts "-p host", "-phost" and a cluster of short options ending in p, such as "-nNp host". A
// value taken from the next argument is skipped by the loop. The first argument is the program
// itself, and a final "-p" without a value adds nothing.
std::vector<std::string> busyboxNTPPeers(const std::vector<std::string>& args) {
  std::vector<std::string> peers;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasNext = i + 1 < args.size();
    if (a == "-p" && hasNext) {
      peers.push_back(args[++i]);
    } else if (a.size() > 2 && base::HasPrefix(a, "-p")) {
      peers.push_back(a.substr(2));
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.back() == 'p' && hasNext) {
      peers.push_back(args[++i]);
    }
  }
  return peers;
}

// The two daemons differ in what -p means: a peer for busybox, a pid file for the other. So "-p
// /run/ntpd.pid" is not busybox, while "-p pool.example" is. Only the first value is looked at.
bool isBusyboxNTPdArgs(const std::vector<std::string>& args) {
  const auto peers = busyboxNTPPeers(args);
  return !peers.empty() && (peers[0].empty() || peers[0][0] != '/');
}

std::vector<ntpProcess> scanNTPProcesses(const std::string& dir) {
  std::vector<std::string> pids;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Nine digits at most keep std::stoi below in range: 999999999 still fits a 32-bit int, while
    // a longer name could make it throw.
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (std::stoi(name) > 1) pids.push_back(name);
  }
  // Sorted as text, so 1200 comes before 345. The order matters because detect takes the first
  // process of a kind.
  std::sort(pids.begin(), pids.end());
  std::vector<ntpProcess> out;
  for (const auto& pid : pids) {
    const std::string comm(TrimSpace(readTextFile(dir + "/" + pid + "/comm")));
    // The name is checked before cmdline is read, so that file is opened only for candidates.
    if (comm != "chronyd" && comm != "ntpd" && comm != "systemd-timesyn" && comm != "systemd-timesyncd") continue;
    auto args = splitArgs(readTextFile(dir + "/" + pid + "/cmdline"));
    std::string kind = processKind(dir, pid, args);
    // processKind reads the name again; a process that ended in between has none by now and is
    // dropped.
    if (kind.empty()) continue;
    out.push_back({std::stoi(pid), std::move(kind), std::move(args)});
  }
  return out;
}

// The first word has to match exactly, so "#server a" is skipped, and options after the address
// are ignored: "server a iburst" gives "a".
std::vector<std::string> parseNTPConfServers(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    const auto f = base::Fields(line);
    if (f.size() >= 2 && (f[0] == "server" || f[0] == "pool")) out.push_back(f[1]);
  }
  return out;
}

std::vector<std::string> chronySourceDirs(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    const auto f = base::Fields(line);
    if (f.size() >= 2 && f[0] == "sourcedir") out.push_back(f[1]);
  }
  return out;
}

// The clock is borrowed and has to outlive this object.
ntpEnv::ntpEnv(base::Clock* clock) : clock_(clock) {
  lookPath = [](const std::string& program) { return base::LookPath(program); };
}

void ntpEnv::invalidate() {
  std::lock_guard lock(mu_);
  scanned_ = false;
}

// The scan runs under the lock, so callers arriving together share one scan. They get a copy,
// which a later scan can't change under them.
std::vector<ntpProcess> ntpEnv::processes() {
  std::lock_guard lock(mu_);
  const auto now = clock_->SteadyNow();
  if (scanned_ && now - scannedAt_ < kScanLifetime) return procs_;
  procs_ = scanNTPProcesses(procDir);
  scannedAt_ = now;
  scanned_ = true;
  return procs_;
}

// The order of chronyConfs is the priority: the first file that exists wins, and none gives an
// empty path.
std::string ntpEnv::chronyConf() const {
  for (const auto& p : chronyConfs) {
    if (fileExists(p)) return p;
  }
  return {};
}

namespace {

// The value of a daemon's option: "-c x", "-cx", "--long=x" or "--long x".
std::string optionValue(const std::vector<std::string>& args, std::string_view shortOpt, std::string_view longOpt) {
  std::string found;
  // The last occurrence wins: "-c /a --configfile=/b" gives "/b".
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasNext = i + 1 < args.size();
    if ((a == shortOpt || a == longOpt) && hasNext) {
      found = args[++i];
    } else if (a.size() > shortOpt.size() && base::HasPrefix(a, shortOpt) && shortOpt.size() == 2) {
      found = a.substr(2);
    } else if (!longOpt.empty() && base::HasPrefix(a, std::string(longOpt) + "=")) {
      found = a.substr(longOpt.size() + 1);
    }
  }
  return found;
}

// Looks at the entry itself and doesn't follow links, so a unit masked by a link to /dev/null, or
// an alias of another unit, doesn't count.
bool isRegularFile(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

std::string ntpEnv::configFile(const std::string& client, const std::vector<std::string>& args, int pid) const {
  // Any local user can start a process named ntpd: a file its command line
  // names is taken only from a system account's process, and only as a
  // plain file (the agent rewrites it as root).
  auto trusted = [&](const std::string& path) {
    // The two ntpd files of the layout pass without a look at the process; any other path has to
    // pass systemProcessFile for this pid. An empty path is refused, which leads to the defaults
    // below.
    if (path.empty() || path == ntpConf || path == ntpsecConf) return !path.empty();
    return systemProcessFile(procDir, pid, path);
  };
  if (client == "ntpd") {
    if (auto c = optionValue(args, "-c", "--configfile"); trusted(c)) return c;
    // The fallback is returned even when that file doesn't exist, so a change can create it.
    return fileExists(ntpsecConf) ? ntpsecConf : ntpConf;
  }
  if (client == "chrony") {
    // chronyd's own default is the layout's file; -f counts where none is.
    if (auto c = chronyConf(); !c.empty()) return c;
    if (auto c = optionValue(args, "-f", ""); trusted(c)) return c;
    return {};
  }
  if (client == "busybox-ntpd") return ntpConf;
  if (client == "systemd-timesyncd") return timesyncdConf;
  return {};
}

// Puts names with a unit file of their own first and keeps the order otherwise. If only
// chrony.service is a regular file, "chronyd", "chrony" becomes "chrony", "chronyd". No name is
// dropped, so the others are still tried.
std::vector<std::string> ntpEnv::serviceNames(const std::string& client) const {
  auto names = ntpServiceNames(client);
  auto own = [&](const std::string& n) {
    return std::any_of(unitDirs.begin(), unitDirs.end(),
                       [&](const std::string& d) { return isRegularFile(d + "/" + n + ".service"); });
  };
  std::stable_partition(names.begin(), names.end(), own);
  return names;
}

bool ntpEnv::timesyncdInstalled() const {
  if (fileExists(timesyncdConf)) return true;
  return std::any_of(timesyncdUnits.begin(), timesyncdUnits.end(), [](const auto& u) { return fileExists(u); });
}

bool ntpEnv::hasSystemd() const { return isDir(systemdRunDir); }

// Reads the process directory directly instead of the cached scan, so a pid that has since ended
// or gone to another program doesn't match.
bool ntpEnv::stillRuns(int pid, const std::string& kind) const {
  const std::string p = std::to_string(pid);
  return processKind(procDir, p, splitArgs(readTextFile(procDir + "/" + p + "/cmdline"))) == kind;
}

// A running client beats an installed one, and the order of names beats the order of pids: with
// ntpd and chronyd both running, chrony is reported. An installed client that isn't running gets
// pid 0, and with nothing found the record is empty.
ntpClientRecord ntpEnv::detect() {
  const auto procs = processes();
  for (const char* name : {"chrony", "systemd-timesyncd", "ntpd", "busybox-ntpd"}) {
    for (const auto& p : procs) {
      if (p.kind == name) {
        const std::string conf = configFile(name, p.args, p.pid);
        return {name, true, readServers(name, p.args, conf), p.pid, conf};
      }
    }
  }
  std::string name;
  if (!chronyConf().empty()) {
    name = "chrony";
  } else if (timesyncdInstalled()) {
    name = "systemd-timesyncd";
  } else if (auto found = lookPath ? lookPath("ntpd") : base::Result<std::string>(base::Unexpected(base::Error()));
             found) {
    std::error_code ec;
    // Resolves links, so an ntpd that is a link to busybox is recognised. If that fails, the plain
    // ntpd is assumed.
    const auto real = fs::canonical(*found, ec);
    name = !ec && real.filename() == "busybox" ? "busybox-ntpd" : "ntpd";
  }
  if (name.empty()) return {};
  return {name, false, readServers(name, {}), 0, configFile(name, {}, 0)};
}

std::vector<std::string> ntpEnv::readServers(const std::string& name, const std::vector<std::string>& args,
                                             const std::string& conf) const {
  std::vector<std::string> out;
  const std::string file = !conf.empty() ? conf : configFile(name, args, 0);
  if (name == "ntpd") {
    out = parseNTPConfServers(readTextFile(file));
  } else if (name == "chrony") {
    const std::string text = readTextFile(file);
    out = parseNTPConfServers(text);
    // Servers from the .sources files follow those of the main file, directory by directory and by
    // file name within each.
    for (const auto& dir : chronySourceDirs(text)) {
      for (const auto& f : filesEndingIn(dir, ".sources")) {
        for (auto& s : parseNTPConfServers(readTextFile(f))) out.push_back(std::move(s));
      }
    }
  } else if (name == "busybox-ntpd") {
    // Peers on the command line are what the running daemon uses; the file counts only when there
    // are none.
    out = busyboxNTPPeers(args);
    if (out.empty()) out = parseNTPConfServers(readTextFile(ntpConf));
  } else if (name == "systemd-timesyncd") {
    return readTimesyncdServers();
  }
  return uniqueNTPServers(out);
}

// The main file is read first, then the drop-ins by name, and each NTP= line replaces the list so
// far: "NTP=a" there and "NTP=b" in a drop-in give only b. An empty NTP= clears the list, and the
// fallback servers count only when the final list is empty.
std::vector<std::string> ntpEnv::readTimesyncdServers() const {
  std::vector<std::string> files = {timesyncdConf};
  for (auto& f : filesEndingIn(fs::path(timesyncdDropIn).parent_path().string(), ".conf")) files.push_back(std::move(f));
  std::vector<std::string> main, fallback;
  for (const auto& f : files) {
    for (const auto& raw : base::Split(readTextFile(f), "\n")) {
      const std::string_view line = TrimSpace(raw);
      if (base::HasPrefix(line, "NTP=")) main = base::Fields(line.substr(4));
      if (base::HasPrefix(line, "FallbackNTP=")) fallback = base::Fields(line.substr(12));
    }
  }
  return uniqueNTPServers(main.empty() ? fallback : main);
}

// Undoes an earlier change first, then applies the new one, so a second run with the same list
// gives the same text. With {b}, the line "server a" gets the disabled prefix and a marked block
// holding "server b iburst" follows. A later empty list drops the block and restores "server a".
std::string rewriteNTPConfServers(std::string_view text, const std::vector<std::string>& servers, bool withBlock) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  if (!text.empty()) lines = base::Split(text, "\n");
  std::vector<std::string> kept;
  bool inBlock = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = TrimSpace(lines[i]);
    if (t == kNTPBlockBegin) {
      // A begin marker that no end marker closes guards nothing: the lines after it stay.
      inBlock = std::any_of(lines.begin() + long(i) + 1, lines.end(),
                            [](const std::string& l) { return TrimSpace(l) == kNTPBlockEnd; });
      continue;
    }
    if (t == kNTPBlockEnd) {
      inBlock = false;
      continue;
    }
    if (inBlock) continue;
    std::string line = lines[i];
    // Restoring each disabled line here also keeps the prefix from piling up when the line is
    // disabled again below.
    if (base::HasPrefix(line, kNTPDisabledPrefix)) line.erase(0, kNTPDisabledPrefix.size());
    kept.push_back(std::move(line));
  }
  if (!servers.empty()) {
    for (auto& line : kept) {
      // Split only lines that can start with the keyword: configurations
      // can run to hundreds of thousands of comment lines.
      const std::string_view t = TrimSpace(line);
      if (!base::HasPrefix(t, "server") && !base::HasPrefix(t, "pool")) continue;
      const auto f = base::Fields(line);
      if (f.size() >= 2 && (f[0] == "server" || f[0] == "pool")) line = std::string(kNTPDisabledPrefix) + line;
    }
    // Without a block the file's own servers are still disabled; chrony with a source directory
    // needs this, as its list goes to a separate file.
    if (withBlock) {
      kept.emplace_back(kNTPBlockBegin);
      for (const auto& s : servers) kept.push_back("server " + s + " iburst");
      kept.emplace_back(kNTPBlockEnd);
    }
  }
  std::string out = base::Join(kept, "\n");
  // A text of blanks alone becomes an empty file. Otherwise the result ends in one newline,
  // matching the trim at the top, so that repeated runs compare equal.
  if (TrimSpace(out).empty()) return {};
  return out + "\n";
}

// The result tells callers whether the file was written, which decides on a restart. Equal content
// gives false and leaves the file untouched; a file that exists but can't be read goes on to the
// write.
base::Result<bool> writeFileIfChanged(const std::string& path, const std::string& content) {
  if (fileExists(path)) {
    if (auto cur = readForRewrite(path); cur && *cur == content) return false;
  }
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return base::Unexpected(base::Errorf("create %s: %s", parent.string(), ec.message()));
    // Sets the mode of a new directory whatever the umask. A failure here doesn't stop the write.
    fs::permissions(parent, fs::perms(0755), ec);
  }
  const int fd = base::CreateFileFd(path, 0644);
  if (fd < 0) return base::Unexpected(base::Errorf("write %s: %s", path, std::strerror(errno)));
  size_t done = 0;
  while (done < content.size()) {
    // A write may take only part of the data, so the loop goes on from done, and a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Unexpected(base::Errorf("write %s: %s", path, std::strerror(e)));
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Unexpected(base::Errorf("write %s: %s", path, std::strerror(errno)));
  return true;
}

// A file that is already gone gives false, not an error, so removing it twice causes no restart.
base::Result<bool> removeFileIfExists(const std::string& path) {
  std::error_code ec;
  if (fs::remove(path, ec)) return true;
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Unexpected(base::Errorf("remove %s: %s", path, ec.message()));
  }
  return false;
}

// ---- the backend's NTP control ----

ntpClientRecord hostBackend::ntpClient() {
  // Other kinds of host get an empty record, which setNTPServerList turns into an error.
  if (!ntp || (kind_ != kKindLinux && kind_ != kKindONU)) return {};
  return ntp->detect();
}

std::string hostBackend::ntpInitScript(const std::string& client) const {
  if (!ntp) return {};
  for (const auto& n : ntp->serviceNames(client)) {
    const std::string p = ntp->initDir + "/" + n;
    if (fileExists(p)) return p;
  }
  return {};
}

base::Error hostBackend::persistNTPServers(const std::vector<std::string>& servers) {
  return state_.updateState([&](hostState& s) { s.NTPServers = servers; });
}

// The callback gets the detected client, so a caller can build the new list from its current
// servers. The same record goes on to the change, and both work from one detection.
base::Error hostBackend::setNTPServerList(const base::Context& ctx, const std::function<std::vector<std::string>(
                                                                       const ntpClientRecord&)>& servers) {
  ntpClientRecord c = ntpClient();
  if (c.name.empty()) {
    return base::Error::New("no NTP client (systemd-timesyncd, chrony, ntpd or busybox ntpd) found on this device");
  }
  return applyNTPServers(ctx, servers(c), c);
}

base::Error hostBackend::applyNTPServers(const base::Context& ctx, const std::vector<std::string>& wanted,
                                         const ntpClientRecord& c) {
  // A bad list ends here, before any file is touched.
  auto norm = normalizeNTPServers(wanted);
  if (!norm) return norm.error();
  const std::vector<std::string>& list = *norm;
  const dropScanOnExit drop{ntp.get()};
  auto rewrite = [&](const std::string& path, bool block) -> base::Result<bool> {
    auto text = readForRewrite(path);
    if (!text) return base::Unexpected(text.error());
    return writeFileIfChanged(path, rewriteNTPConfServers(*text, list, block));
  };
  const std::string ntpConf = ntp ? ntp->ntpConf : std::string();
  // The file the running daemon reads, else its layout's.
  const std::string conf = !c.conf.empty() ? c.conf : ntp ? ntp->configFile(c.name, {}, 0) : std::string();
  bool changed = false;
  if (c.name == "ntpd") {
    auto r = rewrite(conf, true);
    if (!r) return r.error();
    changed = *r;
  } else if (c.name == "chrony") {
    const std::string main = conf;
    if (main.empty()) return base::Error::New("chrony configuration file not found");
    // Read before the sources file is written, so an unreadable main file leaves both as they
    // were.
    auto text = readForRewrite(main);
    if (!text) return text.error();
    const auto dirs = chronySourceDirs(*text);
    if (dirs.empty()) {
      auto r = rewrite(main, true);
      if (!r) return r.error();
      changed = *r;
    } else {
      // Debian lists /run/chrony-dhcp first: a file there is gone at the next boot.
      std::string dir = dirs[0];
      for (const auto& d : dirs) {
        if (d.find("/run/") == std::string::npos) {
          dir = d;
          break;
        }
      }
      const std::string sources = (fs::path(dir) / kChronySourcesFile).string();
      // An empty list removes the managed file instead of leaving one without servers, and the
      // rewrite below restores the main file's own lines.
      auto s = list.empty() ? removeFileIfExists(sources)
                            : writeFileIfChanged(sources, std::string(kNTPManagedLine) + "\n" + serverLines(list));
      if (!s) return s.error();
      auto m = writeFileIfChanged(main, rewriteNTPConfServers(*text, list, false));
      if (!m) return m.error();
      // When only the sources file changed, a reload is enough and the daemon keeps running. If
      // the main file changed too, or the reload fails, the restart below takes over.
      if (*s && !*m && c.running && !runCommand(ctx, "chronyc", {"reload", "sources"})) return persistNTPServers(list);
      changed = *s || *m;
    }
  } else if (c.name == "busybox-ntpd") {
    if (fileExists(ntpConf) || !ntpInitScript(c.name).empty()) {
      auto r = rewrite(ntpConf, true);
      if (!r) return r.error();
      changed = *r;
    } else {
      // Here the state holds the only lasting copy of the list, as the daemon gets it on its
      // command line. Stored first, it is still there for reapplyPersistedNTP if the restart
      // fails.
      if (auto err = persistNTPServers(list)) return err;
      return restartBusyboxNTPd(ctx, list, c);
    }
  } else if (c.name == "systemd-timesyncd") {
    const std::string dropIn = ntp ? ntp->timesyncdDropIn : std::string();
    // The list lives in a drop-in, so the main file stays untouched and an empty list brings its
    // servers back by removing the drop-in.
    auto r = list.empty() ? removeFileIfExists(dropIn)
                          : writeFileIfChanged(dropIn, std::string(kNTPManagedLine) + "\n[Time]\nNTP=" +
                                                           base::Join(list, " ") + "\n");
    if (!r) return r.error();
    changed = *r;
  } else {
    return base::Error::New("no NTP client found on this device");
  }
  // A list not yet recorded was written by a change whose restart failed:
  // the daemon may not have it yet.
  auto [st, stErr] = state_.readState();
  const bool pending = stErr || st.NTPServers != list;
  // A client that isn't running is left stopped and reads its new file when it starts.
  if ((changed || pending) && c.running) {
    if (auto err = restartNTPService(ctx, c)) return err;
  }
  // Reached only after a restart that worked or wasn't needed. An earlier failure leaves the old
  // list stored, which makes the next try restart even if the files already match.
  return persistNTPServers(list);
}

base::Error hostBackend::restartNTPService(const base::Context& ctx, const ntpClientRecord& c) {
  if (ntp && ntp->hasSystemd()) {
    base::Error last;
    for (const auto& n : ntp->serviceNames(c.name)) {
      // The bus goes first where it is set up. If it fails, systemctl tries the same name before
      // the loop moves on to the next.
      if (useSystemd && busRoute && !busRoute(ctx, "restart", n + ".service")) return {};
      // try-restart restarts a running unit and doesn't start a stopped one.
      last = runCommand(ctx, "systemctl", {"try-restart", n});
      if (!last) return {};
    }
    return base::Errorf("restart %s: %w", c.name, last);
  }
  if (auto script = ntpInitScript(c.name); !script.empty()) return runCommand(ctx, script, {"restart"});
  if (c.name == "busybox-ntpd") {
    auto [st, err] = state_.readState();
    (void)err;
    return restartBusyboxNTPd(ctx, st.NTPServers, c);
  }
  return base::Errorf("no service manager found to restart %s", c.name);
}

base::Error hostBackend::stopBusyboxNTPd(const base::Context& ctx, const ntpClientRecord& c) {
  // The pid comes from a scan up to 30 s old: signal it only while it still is that client.
  if (!c.running || c.pid <= 0 || !ntp || !ntp->stillRuns(c.pid, c.name)) return {};
  return runCommand(ctx, "kill", {std::to_string(c.pid)});
}

// Stops the old process, then starts "ntpd -p a -p b" from the list. With an empty list
// ntpPoolServer stands in, so the daemon is not started without a peer. A failed stop ends the
// call before a second daemon is started.
base::Error hostBackend::restartBusyboxNTPd(const base::Context& ctx, const std::vector<std::string>& servers,
                                            const ntpClientRecord& c) {
  if (auto err = stopBusyboxNTPd(ctx, c)) return base::Errorf("stop busybox ntpd: %w", err);
  std::vector<std::string> args;
  for (const auto& s : servers.empty() ? std::vector<std::string>{ntpPoolServer} : servers) {
    args.push_back("-p");
    args.push_back(s);
  }
  return runCommand(ctx, "ntpd", args);
}

// Tries systemd, then an init script, then busybox ntpd directly. The order matters because a
// process started by hand would compete with a service manager.
base::Error hostBackend::setNTPServiceEnabled(const base::Context& ctx, bool enable, const ntpClientRecord& c) {
  const dropScanOnExit drop{ntp.get()};
  const std::string verb = enable ? "enable" : "disable";
  const std::string script = ntpInitScript(c.name);
  if (ntp && ntp->hasSystemd()) {
    base::Error last;
    for (const auto& n : ntp->serviceNames(c.name)) {
      // With --now the unit is also started or stopped at once. The first name systemctl accepts
      // ends the search.
      last = runCommand(ctx, "systemctl", {verb, "--now", n});
      if (!last) return {};
    }
    // Where an init script exists, a failure of every unit name isn't final: the script is tried
    // next.
    if (script.empty()) return base::Errorf("%s %s: %w", verb, c.name, last);
  }
  if (!script.empty()) {
    if (enable) {
      (void)runCommand(ctx, script, {"enable"});
      return runCommand(ctx, script, {"start"});
    }
    // The result of the stop is kept while the script is disabled too, so a failed stop doesn't
    // leave the service enabled at boot.
    auto err = runCommand(ctx, script, {"stop"});
    (void)runCommand(ctx, script, {"disable"});
    return err;
  }
  if (c.name == "busybox-ntpd") {
    if (enable) {
      if (c.running) return {};
      auto [st, err] = state_.readState();
      (void)err;
      // The stored list goes first, then the servers detection found. The client isn't running at
      // this point, so the restart has nothing to stop.
      return restartBusyboxNTPd(ctx, !st.NTPServers.empty() ? st.NTPServers : c.servers, c);
    }
    return stopBusyboxNTPd(ctx, c);
  }
  return base::Errorf("no service manager found to control %s", c.name);
}

void hostBackend::reapplyPersistedNTP(const base::Context& ctx, const ntpClientRecord& c) {
  // Only a running busybox ntpd with neither script nor file loses its list when it is started
  // anew; the other clients keep theirs in files. This check stays outside the once, so a call
  // that doesn't qualify leaves the one try unused.
  if (!ntp || c.name != "busybox-ntpd" || !c.running || !ntpInitScript(c.name).empty() || fileExists(ntp->ntpConf)) {
    return;
  }
  std::call_once(ntpReapplyOnce_, [&] {
    auto [st, err] = state_.readState();
    (void)err;
    // The comparison includes the order, so the same servers in another order lead to a restart.
    if (st.NTPServers.empty() || st.NTPServers == c.servers) return;
    if (auto e = restartBusyboxNTPd(ctx, st.NTPServers, c)) {
      std::fputs(base::Sprintf("[USP] NTP re-apply failed: %v\n", e).c_str(), stderr);
    }
    // Also needed after a failure: the old process may already be stopped, and the cached scan
    // would still list it.
    ntp->invalidate();
  });
}

}  // namespace rodiravo::nusp::platforms
