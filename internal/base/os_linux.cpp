/*
 * Answers base's platform questions through glibc and Linux system calls: environment, CPU and
 * thread counts, host name, local and UTC time, case folding, and waiting on a 32-bit word. Apart
 * from the folding locale, calls share no state of their own; WaitWord and WakeWordAll meet on the
 * caller's word.
 */
#include <dirent.h>
#include <linux/futex.h>
#include <locale.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/cpus.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/os.hpp"
#include "internal/base/wait_word.hpp"

extern char** environ;

namespace rodiravo::base {

std::vector<std::string> OsEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails too when the kernel's CPU mask outgrows cpu_set_t; the answer is then 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int OsThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

Error OsSetenv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error::New("setenv " + name + ": " + ErrnoText(errno));
  return {};
}

std::string Hostname() {
  char buf[256] = {};
  // The spared last byte stays zero, so a truncated name still ends.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void OsLocalTime(std::time_t t, std::tm& out) { localtime_r(&t, &out); }

void OsUtcTime(std::time_t t, std::tm& out) { gmtime_r(&t, &out); }

char32_t OsFoldRune(char32_t r) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!loc) return r < 0x80 && r >= 'A' && r <= 'Z' ? r + 32 : r;
  // Going up first merges variants: final sigma U+03C2 becomes U+03A3, then U+03C3.
  return char32_t(towlower_l(towupper_l(wint_t(r), loc), loc));
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Returns at once if word no longer equals old, and may return on a signal, so callers must
// recheck the word in a loop.
void WaitWord(std::atomic<uint32_t>& word, uint32_t old) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
}

// Change the word before this call, or a woken waiter sees the old value and sleeps again.
void WakeWordAll(std::atomic<uint32_t>& word) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace rodiravo::base
