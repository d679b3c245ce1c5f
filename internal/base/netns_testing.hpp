// The one network-namespace fixture of the system tests, the shell helpers
// they drive ip, iptables and the daemons with, a listener held by another
// user (in a namespace or ours), and a certificate authority made for the
// run.
//
// Every named namespace a test makes, and every folder it keeps beside one,
// is called <kTestNamespacePrefix><pid>-<n>-<role>: the pid of the test
// program that made it and a counter of that program, so programs that run
// at once (CI runs three per core) never meet. A program that dies before
// its clean-up (SIGKILL, a time-out) leaves them behind; the next fixture
// of any program sweeps what belongs to pids that are gone: the processes
// still inside such a namespace, the namespace with its mount under
// /run/netns (and the veths with an end in it), its files under /etc/netns,
// the folder with any mounts below it. A namespace of a thread's own
// (ThreadNetns) has no name and ends with its threads: nothing to sweep.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/format.hpp"
#include "internal/base/result.hpp"
#include "internal/base/test_ca_testing.hpp"

namespace rodiravo::base::testing {

// Every namespace and fixture folder of a test starts with
// kTestNamespacePrefix (test_ca_testing.hpp).
// Where ip netns exec finds the files it binds over /etc inside a namespace.
inline constexpr const char* kNetnsEtc = "/etc/netns";

// The system's temporary folder, without the exception a bad TMPDIR throws:
// /tmp then, where the sweep looks too.
inline std::filesystem::path TestTempRoot() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

namespace netnsdetail {

inline Result<CommandOutput> run(const std::vector<std::string>& argv,
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  CommandOptions o;
  o.timeout = limit;
  o.merge_stderr = true;
  return RunCommand(Background(), argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), o);
}

// The pid in <prefix><pid>-..., or 0 for a name of another form.
inline long ownerPid(std::string_view name) {
  const std::string_view prefix = kTestNamespacePrefix;
  if (name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  long pid = 0;
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < (1L << 40); ++i) pid = pid * 10 + (name[i] - '0');
  if (i == 0 || i >= name.size() || name[i] != '-') return 0;
  return pid;
}

inline bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// Ends the processes inside ns (a daemon a killed test left running keeps
// its namespace alive after the name is gone), then removes the name.
inline bool removeNamespace(const std::string& ns) {
  if (auto pids = run({"ip", "netns", "pids", ns})) {
    for (size_t at = 0; at < pids->stdout_text.size();) {
      size_t end = pids->stdout_text.find('\n', at);
      if (end == std::string::npos) end = pids->stdout_text.size();
      const long pid = std::atol(pids->stdout_text.substr(at, end - at).c_str());
      if (pid > 1 && pid != ::getpid()) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
      at = end + 1;
    }
  }
  if (run({"ip", "netns", "del", ns})) return true;
  // A name whose mount never came (killed inside ip netns add) is a plain file.
  const std::string path = "/run/netns/" + ns;
  (void)::umount2(path.c_str(), MNT_DETACH);
  return ::unlink(path.c_str()) == 0;
}

// Removes a fixture folder, first detaching what is mounted below it, so
// the removal never reaches into a mounted tree.
inline void removeFolder(const std::filesystem::path& dir) {
  std::vector<std::string> mounts;
  std::ifstream mi("/proc/self/mountinfo");
  const std::string below = dir.string() + "/";
  for (std::string line; std::getline(mi, line);) {
    // id parent major:minor root mount-point ...
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const std::string point = line.substr(at + 1, line.find(' ', at + 1) - at - 1);
    if (point == dir.string() || point.rfind(below, 0) == 0) mounts.push_back(point);
  }
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& m : mounts) (void)::umount2(m.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

inline void removeOwnedBy(const std::string& stem) {
  for (const auto& ns : entries("/run/netns")) {
    if (ns.rfind(stem, 0) == 0) (void)removeNamespace(ns);
  }
  for (const std::filesystem::path& dir : {TestTempRoot(), std::filesystem::path(kNetnsEtc)}) {
    for (const auto& d : entries(dir)) {
      if (d.rfind(stem, 0) == 0) removeFolder(dir / d);
    }
  }
}

}  // namespace netnsdetail

// Removes the namespaces (with the processes still in them), their folders
// under /etc/netns and the fixture folders of test programs that are gone. Returns how many namespaces it
// removed. Every NetnsFixture runs it at its start.
inline int SweepStaleNamespaces() {
  int removed = 0;
  for (const auto& ns : netnsdetail::entries("/run/netns")) {
    const long pid = netnsdetail::ownerPid(ns);
    if (pid > 0 && !netnsdetail::alive(pid) && netnsdetail::removeNamespace(ns)) ++removed;
  }
  for (const std::filesystem::path& dir : {TestTempRoot(), std::filesystem::path(kNetnsEtc)}) {
    for (const auto& d : netnsdetail::entries(dir)) {
      const long pid = netnsdetail::ownerPid(d);
      if (pid > 0 && !netnsdetail::alive(pid)) netnsdetail::removeFolder(dir / d);
    }
  }
  return removed;
}

// Removes every namespace and fixture folder made by process pid (an
// interrupted run's own clean-up).
inline void RemoveNamespacesOf(int pid) {
  netnsdetail::removeOwnedBy(std::string(kTestNamespacePrefix) + std::to_string(pid) + "-");
}

// Host `host` (1 or 2) of this program's own /30 in 198.19.0.0/16, for the
// links a test puts in the root namespace: `half` 0 or 1 picks the /17, so
// two tests of one program keep apart, and the pid picks the /30 within
// it, so another checkout's run of the same test beside this one does too.
inline std::string ProgramAddr30(int half, int host) {
  const unsigned slot = static_cast<unsigned>(::getpid()) % 8192;
  return "198.19." + std::to_string(half * 128 + static_cast<int>(slot / 64)) + "." +
         std::to_string(static_cast<int>(slot % 64 * 4) + host);
}

// The namespaces and folders of one test, removed with the object (in the
// reverse order of their making). Not thread-safe: one test's set-up and
// teardown use it.
class NetnsFixture {
 public:
  NetnsFixture() {
    static std::once_flag swept;
    std::call_once(swept, [] {
      SweepStaleNamespaces();
      // Names of this pid left by an ended program that had it.
      RemoveNamespacesOf(static_cast<int>(::getpid()));
    });
  }
  ~NetnsFixture() { Remove(); }
  NetnsFixture(const NetnsFixture&) = delete;
  NetnsFixture& operator=(const NetnsFixture&) = delete;

  // A fresh name <prefix><pid>-<n>-<role>, removed with the fixture: for a
  // namespace the test makes itself (in a script, or as ip netns add does
  // it).
  std::string Name(const std::string& role) {
    static std::atomic<int> counter{0};
    std::string n = std::string(kTestNamespacePrefix) + std::to_string(::getpid()) + "-" +
                    std::to_string(counter++) + "-" + role;
    // One there already was left by an ended program that had this pid.
    if (std::filesystem::exists("/run/netns/" + n)) (void)netnsdetail::removeNamespace(n);
    names_.push_back(n);
    return n;
  }

  // Makes a namespace named as Name does, with its loopback up.
  Result<std::string> Add(const std::string& role) {
    std::string ns = Name(role);
    for (const auto& argv : std::vector<std::vector<std::string>>{{"ip", "netns", "add", ns},
                                                                  {"ip", "-n", ns, "link", "set", "lo", "up"}}) {
      auto r = netnsdetail::run(argv);
      if (!r) return Unexpected(Wrap(r.error(), "make namespace " + ns));
    }
    return ns;
  }

  // Makes a namespace as Add does, joined to the root namespace by a veth:
  // rootEnd there (up, ProgramAddr30(half, 1)/30), eth0 inside (up,
  // ProgramAddr30(half, 2)/30). The root end is removed first with the
  // fixture, so the next test may take its name and addresses at once.
  Result<std::string> AddJoinedToRoot(const std::string& role, const std::string& rootEnd, int half) {
    auto ns = Add(role);
    if (!ns) return ns;
    rootLinks_.push_back(rootEnd);
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", rootEnd, "type", "veth", "peer", "name", "eth0", "netns", *ns},
             {"ip", "addr", "add", ProgramAddr30(half, 1) + "/30", "dev", rootEnd},
             {"ip", "link", "set", rootEnd, "up"},
             {"ip", "-n", *ns, "addr", "add", ProgramAddr30(half, 2) + "/30", "dev", "eth0"},
             {"ip", "-n", *ns, "link", "set", "eth0", "up"}}) {
      auto r = netnsdetail::run(argv);
      if (!r) return Unexpected(Wrap(r.error(), "join namespace " + *ns));
    }
    return ns;
  }

  // A fresh folder under the temporary folder, named as Name does, removed
  // (mounts below it first) with the fixture.
  Result<std::string> TempDir(const std::string& role) {
    std::string d = (TestTempRoot() / Name(role)).string();
    dirs_.push_back(d);
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    if (!std::filesystem::create_directories(d, ec)) return Unexpected(Errorf("make folder %s: %s", d, ec.message()));
    return d;
  }

  // Writes /etc/netns/<ns>/<file>, which ip netns exec binds over
  // /etc/<file> inside ns (a resolv.conf of the test's own); removed with
  // the fixture.
  Error WriteNetnsEtc(const std::string& ns, const std::string& file, const std::string& text) {
    std::error_code ec;
    const auto dir = std::filesystem::path(kNetnsEtc) / ns;
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(dir / file, std::ios::trunc);
    out << text;
    out.close();
    if (ec || !out) return Errorf("write %s: %s", (dir / file).string(), ec ? ec.message() : "cannot write");
    return {};
  }

  // Removes every namespace and folder now (also done by the destructor);
  // what still runs inside the namespaces is killed first.
  void Remove() {
    for (const auto& link : rootLinks_) (void)netnsdetail::run({"ip", "link", "del", link});
    rootLinks_.clear();
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
      if (std::filesystem::exists("/run/netns/" + *it)) (void)netnsdetail::removeNamespace(*it);
      if (std::filesystem::exists(std::filesystem::path(kNetnsEtc) / *it)) {
        netnsdetail::removeFolder(std::filesystem::path(kNetnsEtc) / *it);
      }
    }
    names_.clear();
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) netnsdetail::removeFolder(*it);
    dirs_.clear();
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> rootLinks_;
  std::vector<std::string> dirs_;
};

// Runs script with /bin/sh -c and returns its output (stderr merged); a
// failure returns "FAILED: " and what the script printed, so an assertion
// on the output shows why.
inline std::string Sh(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(30)) {
  CommandOptions o;
  o.timeout = limit;
  o.merge_stderr = true;
  auto r = RunCommand(Background(), "/bin/sh", {"-c", script}, o);
  if (!r) {
    const auto* co = As<CommandOutput>(r.error());
    return "FAILED: " + (co ? co->stdout_text : r.error().Text());
  }
  return r->stdout_text;
}

// Runs argv[0] with the rest as its arguments (stderr merged, a minute at
// most), for system tests that drive ip, iptables and the daemons.
inline Result<CommandOutput> RunMerged(const std::vector<std::string>& argv) {
  CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  o.merge_stderr = true;
  return RunCommand(Background(), argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), o);
}

// Moves the calling thread into a named network namespace (ip netns) for
// its scope; sockets made meanwhile stay in that namespace.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNetns() {
    if (self_ >= 0) {
      (void)::setns(self_, CLONE_NEWNET);
      ::close(self_);
    }
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// Runs fn on a thread of its own inside the named namespace and waits for
// it: sockets it opens stay there, and threads and children it starts begin
// there.
template <class F>
void OnThreadInNetns(const std::string& ns, F&& fn) {
  std::thread t([&] {
    InNetns in(ns);
    if (!in.ok()) {
      ADD_FAILURE() << "cannot enter network namespace " << ns;
      return;
    }
    fn();
  });
  t.join();
}

// Moves the calling thread (and the threads and children it starts) into a
// fresh, unnamed network namespace with its loopback up; back again on
// destruction. Nothing of it outlives the threads inside, so nothing is
// left for a sweep.
class ThreadNetns {
 public:
  ThreadNetns() {
    if (::geteuid() != 0) return;
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (orig_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ok_ = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
  }
  ~ThreadNetns() {
    if (orig_ >= 0) {
      (void)::setns(orig_, CLONE_NEWNET);
      ::close(orig_);
    }
  }
  ThreadNetns(const ThreadNetns&) = delete;
  ThreadNetns& operator=(const ThreadNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

// One namespace of a fixture of its own (loopback up), for a test that
// needs just one; ok is false, and error says why, when it cannot be made.
struct OneNetns {
  explicit OneNetns(const std::string& role) {
    auto made = nets.Add(role);
    ok = bool(made);
    if (made) name = *made;
    else error = made.error().Text();
  }
  NetnsFixture nets;
  std::string name, error;
  bool ok = false;
};

// A TCP listener that a forked child holds as another user (group 65534)
// until the object goes away: on 127.0.0.1, or the IPv6 wildcard with or
// without IPv6 only; on the given port, or a free one; in the network
// namespace at netnsPath (a /run/netns path), or in ours. With accepts, the
// child takes every connection and keeps it open; without, they wait in
// its queue. Only system calls run in the child.
class HeldPort {
 public:
  enum Kind { V4Loopback, V6Wildcard, V6Only };
  struct Options {
    uid_t uid = 65534;
    Kind kind = V4Loopback;
    int port = 0;
    bool accepts = false;
    std::string netnsPath = {};
  };
  explicit HeldPort(const Options& o) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const char* nsPath = o.netnsPath.empty() ? nullptr : o.netnsPath.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's copy of the hold pipe's write end would keep it open.
      ::close(ready[0]);
      ::close(hold[1]);
      ::_exit(child(o, nsPath, ready[1], hold[0]));
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0 || ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~HeldPort() {
    if (hold_ >= 0) ::close(hold_);
    int ws = 0;
    if (pid_ > 0) ::waitpid(pid_, &ws, 0);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool ok() const { return port_ > 0; }
  int Port() const { return port_; }

 private:
  static int child(const Options& o, const char* nsPath, int ready, int hold) {
    if (nsPath) {
      const int ns = ::open(nsPath, O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return 4;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(o.uid) != 0) return 3;
    const bool v4 = o.kind == V4Loopback;
    const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 5;
    int one = 1;
    if (o.port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int port = 0;
    if (v4) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(o.port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t l = sizeof sa;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) != 0) {
        return 5;
      }
      port = ntohs(sa.sin_port);
    } else {
      int only = o.kind == V6Only ? 1 : 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(static_cast<uint16_t>(o.port));
      socklen_t l = sizeof sa;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) != 0) {
        return 5;
      }
      port = ntohs(sa.sin6_port);
    }
    if (::write(ready, &port, sizeof port) != sizeof port) return 6;
    for (;;) {
      pollfd p[2] = {{hold, POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(p, o.accepts ? 2 : 1, -1) < 0) continue;
      if (p[0].revents != 0) return 0;
      (void)::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  int port_ = 0;
};

}  // namespace rodiravo::base::testing
