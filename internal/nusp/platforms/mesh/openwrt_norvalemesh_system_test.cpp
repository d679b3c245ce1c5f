// The search of /proc for the mesh daemon's status option, for real: each
// case runs stand-in processes in a PID namespace of its own, with its own
// /proc mounted under the test's root (root only).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/nusp/platforms/mesh/openwrt_norvalemesh.hpp"

namespace rodiravo::nusp::platforms {
namespace {

namespace fs = std::filesystem;

struct standIn {
  bool namedNmeshd;   // run the copy named nmeshd (comm rule), else /bin/dash
  std::string argv0;  // argv[0] as started
  std::vector<std::string> args;
};

// The first n bytes of a process's argument list.
std::string cmdlineHead(const std::string& path, size_t n) {
  std::string out(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t got = ::read(fd, out.data(), n);
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The answer of the walk inside a fresh PID namespace, or "!code" on a setup failure.
std::string walk(const std::string& root, const std::vector<standIn>& procs) {
  int pipeOut[2];
  if (::pipe(pipeOut) != 0) return "!pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "!fork";
  if (pid == 0) {
    ::close(pipeOut[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(10);
    }
    const pid_t init = ::fork();  // pid 1 of the new namespace
    if (init < 0) ::_exit(11);
    if (init > 0) {
      int st = 0;
      ::waitpid(init, &st, 0);
      ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 12);
    }
    const std::string proc = root + "/proc";
    if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(13);
    int hold[2];
    if (::pipe(hold) != 0) ::_exit(14);
    std::vector<pid_t> kids;
    for (const auto& p : procs) {
      const std::string prog = p.namedNmeshd ? root + "/bin/nmeshd" : "/bin/dash";
      std::vector<std::string> argv = {p.argv0, "-c", "read x"};
      argv.insert(argv.end(), p.args.begin(), p.args.end());
      const std::string want = fs::canonical(prog).string();
      const pid_t k = ::fork();
      if (k < 0) ::_exit(15);
      if (k == 0) {
        ::dup2(hold[0], 0);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(prog.c_str(), cargv.data());
        ::_exit(127);
      }
      kids.push_back(k);
      // Wait until the stand-in has replaced the forked copy of us: the exe
      // link changes before the new argument list is in place, so both count.
      const std::string dir = proc + "/" + std::to_string(k);
      const std::string head = p.argv0 + std::string(1, '\0');
      for (int i = 0;; ++i) {
        std::error_code ec;
        if (fs::read_symlink(dir + "/exe", ec).string() == want && cmdlineHead(dir + "/cmdline", head.size()) == head) {
          break;
        }
        if (i > 60000) ::_exit(16);
        ::usleep(1000);
      }
    }
    const std::string got = norvaleMeshStatusPath(root);
    (void)!::write(pipeOut[1], got.data(), got.size());
    for (pid_t k : kids) ::kill(k, SIGKILL);
    ::_exit(0);
  }
  ::close(pipeOut[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeOut[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipeOut[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "!" + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return out;
}

TEST(NorvaleMeshProcSystem, DaemonNamesItsStatusFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID and mount namespaces";
  char tmpl[] = "/tmp/nmesh-proc-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  fs::create_directories(root + "/proc");
  fs::create_directories(root + "/bin");
  fs::copy_file("/bin/dash", root + "/bin/nmeshd");
  fs::permissions(root + "/bin/nmeshd", fs::perms(0755));

  const std::string p257 = "/" + std::string(256, 'p');
  const std::vector<std::string> longArgs = {std::string(8300, 'x'), "--status=/run/long.json"};
  const struct {
    const char* name;
    std::vector<standIn> procs;
    std::string want;
  } cases[] = {
      {"comm rule, --status PATH", {{true, "holder", {"--status", "/run/a.json"}}}, "/run/a.json"},
      {"argv[0] rule, -status=PATH", {{false, "/usr/sbin/nmeshd", {"-status=/run/b.json"}}}, "/run/b.json"},
      {"neither rule", {{false, "/usr/sbin/other", {"--status", "/run/c.json"}}}, ""},
      {"-- before the option", {{true, "nmeshd", {"--", "--status", "/run/d.json"}}}, ""},
      {"relative path first", {{true, "nmeshd", {"--status", "run/e.json", "--status", "/run/e.json"}}}, ""},
      {"257-byte path", {{true, "nmeshd", {"--status", p257}}}, ""},
      {"cmdline over 8192 bytes", {{true, "nmeshd", longArgs}}, ""},
      {"bad ones beside a good one",
       {{true, "nmeshd", {"--", "--status=/run/f.json"}},
        {true, "nmeshd", longArgs},
        {false, "/opt/nmeshd", {"--status=/run/g.json"}}},
       "/run/g.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(root, c.procs), c.want) << c.name;
  // Nothing of the namespaces' /proc is left behind.
  EXPECT_TRUE(fs::is_empty(root + "/proc"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
