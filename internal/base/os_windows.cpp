#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>

#include "internal/base/cpus.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/os.hpp"
#include "internal/base/wait_word.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::base {

// From the wide block: the C runtime's narrow copy is in the ANSI code page.
std::vector<std::string> OsEnviron() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    // "=C:=C:\\dir" entries are the shell's per-drive folders, not variables.
    if (*e == L'=') continue;
    out.push_back(Utf8(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

int UsableCPUs() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  int n = 0;
  for (; process != 0; process &= process - 1) ++n;
  return n > 0 ? n : 1;
}

int OsThreadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

Error OsSetenv(const std::string& name, const std::string& value) {
  const std::wstring n = Utf16(name), v = Utf16(value);
  // Both copies: the C runtime's, which getenv reads, and the process's,
  // which children and the system's own calls read.
  if (::_wputenv_s(n.c_str(), v.c_str()) != 0 || !::SetEnvironmentVariableW(n.c_str(), v.c_str())) {
    return Error::New("setenv " + name + ": " + WindowsErrorText(::GetLastError()));
  }
  return {};
}

std::string Hostname() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Utf8(std::wstring_view(buf, n));
}

void OsLocalTime(std::time_t t, std::tm& out) { ::localtime_s(&out, &t); }

void OsUtcTime(std::time_t t, std::tm& out) { ::gmtime_s(&out, &t); }

// The system's case mapping covers the Basic Multilingual Plane; a code
// point beyond it folds to itself.
char32_t OsFoldRune(char32_t r) {
  if (r > 0xFFFF || (r >= 0xD800 && r <= 0xDFFF)) return r;
  auto map = [](char32_t c, bool upper) {
    wchar_t w[1] = {static_cast<wchar_t>(c)};
    if (upper) {
      ::CharUpperBuffW(w, 1);
    } else {
      ::CharLowerBuffW(w, 1);
    }
    return static_cast<char32_t>(w[0]);
  };
  return map(map(r, true), false);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void WaitWord(std::atomic<uint32_t>& word, uint32_t old) {
  (void)::WaitOnAddress(reinterpret_cast<volatile void*>(&word), &old, sizeof old, INFINITE);
}

void WakeWordAll(std::atomic<uint32_t>& word) { ::WakeByAddressAll(reinterpret_cast<void*>(&word)); }

}  // namespace rodiravo::base

// Thread exit with thread_local objects: mingw-w64's thread_local storage
// (emutls) and libstdc++'s list of thread_local destructors each live on a
// thread key of winpthreads, whose destructors run in the keys' order. The
// storage's key is made at the first thread_local access, so it comes first
// and frees the objects before their destructors run: every thread that
// ends with a thread_local vector or cipher context faults in free(). The
// destructor list's key is made here, at start before any thread_local is
// touched, so it comes first. (This file is in every program: the logger
// takes its local time from it.)
extern "C" int __cxa_thread_atexit(void (*)(void*), void*, void*);
extern "C" void* __dso_handle;

namespace {

void noThreadExitWork(void*) {}

__attribute__((constructor(101))) void orderThreadExitKeys() {
  (void)__cxa_thread_atexit(noThreadExitWork, nullptr, &__dso_handle);
}

}  // namespace
