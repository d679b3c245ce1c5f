// Running external programs on Windows: CreateProcessW with a quoted
// argument list, only the three standard handles inherited, the program and
// whatever it starts in a job object (the time-out ends the whole job), and
// output read through overlapped pipes in one wait loop, as the Linux runner
// polls.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/command.hpp"
#include "internal/base/command_internal.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Move-only owner of one handle, with null as the only "none" value. The constructor turns
// INVALID_HANDLE_VALUE into null; code that assigns h directly has to do that itself.
struct ownedHandle {
  HANDLE h = nullptr;
  ownedHandle() = default;
  explicit ownedHandle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  ~ownedHandle() { reset(); }
  ownedHandle(ownedHandle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  ownedHandle& operator=(ownedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

// The default argument is evaluated at the call, so call this straight after the failed function,
// before anything else can change the last error.
Error winError(const std::string& op, DWORD code = ::GetLastError()) {
  return Error::New(op + ": " + WindowsErrorText(code));
}

// A pipe whose parent end is overlapped (CreatePipe's are not) and whose
// child end is inheritable.
struct pipePair {
  // Ours is for overlapped use and is not inheritable; theirs is closed in this process once the
  // child has its copy.
  ownedHandle ours, theirs;
};

// Creates the server end by name and then opens the client end by the same name, which connects
// the two at once. With childReads we write and the child reads; otherwise the reverse.
Result<pipePair> makePipe(bool childReads) {
  // Process id and counter together keep names apart between processes and between calls: process
  // 1234 uses rodiravo-1234-0, then rodiravo-1234-1.
  static std::atomic<unsigned> serial{0};
  const std::wstring name = Utf16(Sprintf("\\\\.\\pipe\\rodiravo-%d-%d", static_cast<int>(::GetCurrentProcessId()),
                                          static_cast<int>(serial.fetch_add(1))));
  pipePair p;
  // One instance only, and creation fails if the name already exists, so our end cannot land on a
  // pipe that was there before.
  p.ours.h = ::CreateNamedPipeW(name.c_str(),
                                (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                                    FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
  if (p.ours.h == INVALID_HANDLE_VALUE) {
    p.ours.h = nullptr;
    return winError("CreateNamedPipe");
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Opened without the overlapped flag, since ordinary programs expect plain blocking standard
  // handles.
  p.theirs.h = ::CreateFileW(name.c_str(), childReads ? GENERIC_READ : GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
  if (p.theirs.h == INVALID_HANDLE_VALUE) {
    p.theirs.h = nullptr;
    return winError("CreateFile pipe");
  }
  return p;
}

// One overlapped read or write in flight on a pipe of ours.
struct pipeIo {
  // While pending is set the system may write to ov and buf, so the object must neither move nor
  // go away until that operation has finished.
  ownedHandle pipe;
  // Manual reset: the event stays signalled after a completion until the next operation clears it,
  // so a wait does not use it up.
  ownedHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;
  char buf[16384];
};

bool fileExists(const std::wstring& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The names tried for p: p itself when it has an extension, then p with each
// of PATHEXT's.
std::vector<std::string> candidates(const std::string& p) {
  std::vector<std::string> out;
  const size_t slash = p.find_last_of("\\/");
  const size_t dot = p.find_last_of('.');
  // A dot counts as an extension only after the last slash. For C:\v1.2\git the dot is part of the
  // folder, so only git with PATHEXT's endings is tried.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) out.push_back(p);
  std::string exts = Getenv("PATHEXT");
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  for (std::string_view e : Split(exts, ";")) {
    if (!e.empty()) out.push_back(p + std::string(e));
  }
  return out;
}

// CreateProcessW of app with program and args as its quoted command line:
// only in, out and err are inherited (whatever else is inheritable), and env
// ("KEY=value" entries) is the child's whole environment.
Result<PROCESS_INFORMATION> spawnProcess(const std::string& app, const std::string& program,
                                         const std::vector<std::string>& args, HANDLE in, HANDLE out, HANDLE err,
                                         const std::vector<std::string>& env, DWORD flags) {
  // With merged output, out and err are the same handle; the list must name it once.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  // This first call is meant to fail: it only reports the size the list needs.
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return winError("InitializeProcThreadAttributeList");
  }
  // The list keeps pointers into attrBuf and inherit. Both are declared earlier, so they are
  // destroyed after this has released the list.
  struct attrCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrCleanup() { ::DeleteProcThreadAttributeList(a); }
  } ac{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return winError("UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW si{};
  // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT below; the
  // attribute list is read only then.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  // A block of "K=V\0" entries ending in an empty one.
  std::wstring envBlock;
  for (const auto& e : env) {
    envBlock += Utf16(e);
    envBlock += L'\0';
  }
  envBlock += L'\0';
  // CreateProcessW may write into the command line, so it gets a buffer of its own that can be
  // changed.
  std::wstring line = Utf16(WindowsCommandLine(program, args));
  const std::wstring wapp = Utf16(app);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wapp.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        envBlock.data(), nullptr, &si.StartupInfo, &pi)) {
    return Error::New("fork/exec " + app + ": " + WindowsErrorText(::GetLastError()));
  }
  // Both handles in pi now belong to the caller, who must close them.
  return pi;
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.empty()) return ExecError(program, "executable file not found in $PATH", {ErrExecNotFound});
  // Anything with a slash, backslash or colon is a path and is tried only where it points, without
  // PATH.
  if (program.find_first_of("\\/:") != std::string::npos) {
    for (const auto& c : candidates(program)) {
      if (fileExists(Utf16(c))) return c;
    }
    return ExecError(program, "file does not exist", {ErrNotExist});
  }
  const std::string path = Getenv("PATH");
  for (std::string_view dir : Split(path, ";")) {
    // As on Linux, the current folder is never searched.
    if (dir.empty() || dir == ".") continue;
    std::string base(dir);
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    // All endings are tried in one folder before the next folder is looked at, so an earlier
    // folder wins whatever the ending.
    for (const auto& c : candidates(base + program)) {
      if (fileExists(Utf16(c))) return c;
    }
  }
  return ExecError(program, "executable file not found in $PATH", {ErrExecNotFound});
}

// Starts the child suspended, puts it in a job, and then lets one loop feed input, collect output,
// and watch for exit, cancel and deadline. A failure after the start returns the collected output
// inside the error.
Result<CommandOutput> RunCommand(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const CommandOptions& options) {
  const std::string cmdline = CommandLine(program, args);
  // A context that is already done starts nothing.
  if (Error err = ctx.Err()) return Wrap(err, cmdline);
  auto resolved = LookPath(program);
  if (!resolved) return resolved.error();

  auto outPipe = makePipe(false);
  if (!outPipe) return Wrap(outPipe.error(), cmdline);
  std::optional<pipePair> errPipe;
  if (!options.merge_stderr) {
    auto p = makePipe(false);
    if (!p) return Wrap(p.error(), cmdline);
    errPipe.emplace(std::move(*p));
  }
  std::optional<pipePair> inPipe;
  ownedHandle nul;
  // Input that is set but empty still gets a pipe, closed below before anything is written; only
  // unset input reads from NUL.
  if (options.stdin_data) {
    auto p = makePipe(true);
    if (!p) return Wrap(p.error(), cmdline);
    inPipe.emplace(std::move(*p));
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE) {
      nul.h = nullptr;
      return Wrap(winError("open NUL"), cmdline);
    }
  }
  HANDLE childIn = inPipe ? inPipe->theirs.h : nul.h;
  HANDLE childOut = outPipe->theirs.h;
  HANDLE childErr = errPipe ? errPipe->theirs.h : childOut;

  // No limits are set on the job, so closing its handle kills nobody: what a finished program left
  // running in the background goes on.
  ownedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return Wrap(winError("CreateJobObject"), cmdline);
  // The child gets our copy of the environment.
  auto spawned = spawnProcess(*resolved, program, args, childIn, childOut, childErr,
                              options.env ? *options.env : Environ(), CREATE_SUSPENDED);
  if (!spawned) return spawned.error();
  const PROCESS_INFORMATION pi = *spawned;
  ownedHandle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs a single instruction, so nothing it starts
  // escapes a kill.
  if (!::AssignProcessToJobObject(job.h, process.h)) {
    // The error is taken before TerminateProcess can change it. Without that kill the child would
    // stay suspended for good.
    const Error e = winError("AssignProcessToJobObject");
    ::TerminateProcess(process.h, 1);
    return Wrap(e, cmdline);
  }
  ::ResumeThread(thread.h);
  thread.reset();
  // Our copies of the child's ends must go now. While one is open here, the output pipes never
  // report their end, even after the child has exited.
  outPipe->theirs.reset();
  if (errPipe) errPipe->theirs.reset();
  if (inPipe) inPipe->theirs.reset();
  nul.reset();

  pipeIo out, err, in;
  out.pipe.h = std::exchange(outPipe->ours.h, nullptr);
  if (errPipe) err.pipe.h = std::exchange(errPipe->ours.h, nullptr);
  if (inPipe) in.pipe.h = std::exchange(inPipe->ours.h, nullptr);
  size_t inOff = 0;
  if (in.pipe.h && options.stdin_data->empty()) in.pipe.reset();

  // Cancellation wakes the wait through an event the callback owns a share of.
  auto wake = std::make_shared<ownedHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DoneRegistration reg = ctx.OnDone([wake] {
    if (wake->h) ::SetEvent(wake->h);
  });

  // The earlier of the context's deadline and our own time-out counts; a time-out of zero or less
  // adds none.
  std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
  if (options.timeout > std::chrono::nanoseconds::zero()) {
    auto t = SteadyClock::now() + options.timeout;
    if (!deadline || t < *deadline) deadline = t;
  }

  CommandOutput result;
  // Set once, by the first reason to stop; from then on no input is sent and cancel and deadline
  // are no longer looked at.
  Error stopErr;
  bool exited = false;
  // The latest moment to keep waiting for output, set by a kill or by the child's exit.
  std::optional<SteadyClock::time_point> drainUntil;
  auto killJob = [&](Error why) {
    if (stopErr) return;
    stopErr = std::move(why);
    ::TerminateJobObject(job.h, 1);
    // A short grace to collect what the pipes still hold after the kill.
    drainUntil = SteadyClock::now() + std::chrono::milliseconds(200);
  };
  // Starts a read, or takes one that completed; false once the pipe is done.
  auto pumpRead = [&](pipeIo& p, std::string& into) {
    // Loops until a read is really in flight or the pipe has ended. A read that completes at once
    // takes the same path through GetOverlappedResult, so bytes are counted in one place. A null
    // pipe handle is how the main loop sees the end.
    for (;;) {
      DWORD n = 0;
      if (p.pending) {
        if (!::GetOverlappedResult(p.pipe.h, &p.ov, &n, FALSE)) {
          // Still in flight: pending stays set, and the next wake-up asks again.
          if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
          p.pending = false;
          p.pipe.reset();
          return;
        }
        p.pending = false;
        // Reading goes on past the cap, so the child is not held up by a full pipe.
        KeepOutput(into, p.buf, n, options.output_cap, result.truncated);
      }
      p.ov = OVERLAPPED{};
      p.ov.hEvent = p.event.h;
      ::ResetEvent(p.event.h);
      if (::ReadFile(p.pipe.h, p.buf, sizeof p.buf, nullptr, &p.ov) || ::GetLastError() == ERROR_IO_PENDING) {
        p.pending = true;
        continue;
      }
      p.pipe.reset();
      return;
    }
  };
  auto pumpWrite = [&] {
    // Called only while the input pipe is open, which implies stdin_data is set. Writes use the
    // caller's string directly, so it must stay unchanged during the run.
    const std::string& data = *options.stdin_data;
    for (;;) {
      DWORD n = 0;
      if (in.pending) {
        if (!::GetOverlappedResult(in.pipe.h, &in.ov, &n, FALSE)) {
          if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
          in.pending = false;
          in.pipe.reset();  // a reader that went away just gets no more input
          return;
        }
        in.pending = false;
        inOff += n;
      }
      // Closing our end is what tells the child that its input is over.
      if (inOff >= data.size()) {
        in.pipe.reset();
        return;
      }
      in.ov = OVERLAPPED{};
      in.ov.hEvent = in.event.h;
      ::ResetEvent(in.event.h);
      // At most 1 MiB per write. If each is taken whole, 2500000 bytes go out as 1048576, 1048576
      // and 402848.
      const DWORD len = static_cast<DWORD>(std::min<size_t>(data.size() - inOff, 1 << 20));
      if (::WriteFile(in.pipe.h, data.data() + inOff, len, nullptr, &in.ov) || ::GetLastError() == ERROR_IO_PENDING) {
        in.pending = true;
        continue;
      }
      in.pipe.reset();
      return;
    }
  };
  // The first operations must start before the loop: the events begin unsignalled, and only a
  // completion sets them.
  pumpRead(out, result.stdout_text);
  if (err.pipe.h) pumpRead(err, result.stderr_text);
  if (in.pipe.h) pumpWrite();

  for (;;) {
    // Both conditions are needed: a child may close its output and run on, or exit while something
    // it started still holds the pipes.
    if (!out.pipe.h && !err.pipe.h && exited) break;
    // At most five: input, output, error output, process and wake.
    HANDLE waits[5];
    DWORD n = 0;
    if (in.pipe.h && !stopErr) waits[n++] = in.event.h;
    if (out.pipe.h) waits[n++] = out.event.h;
    if (err.pipe.h) waits[n++] = err.event.h;
    // A process handle stays signalled after the exit, so keeping it in the list would make every
    // later wait return at once. The same goes for wake after a stop.
    if (!exited) waits[n++] = process.h;
    if (!stopErr && wake->h) waits[n++] = wake->h;

    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    if (!stopErr && deadline && !exited) next = deadline;
    if (drainUntil && (!next || *drainUntil < *next)) next = drainUntil;
    DWORD timeoutMs = INFINITE;
    if (next) {
      // The cast rounds down, so one is added: with 0.4 ms left this waits 1 ms instead of
      // spinning on waits of 0.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
      // A moment already past gives 0. The upper bound, about 12 days, stays clear of INFINITE; a
      // longer wait simply goes round again.
      timeoutMs = static_cast<DWORD>(std::clamp<int64_t>(ms, 0, 1 << 30));
    }
    const DWORD w = n ? ::WaitForMultipleObjects(n, waits, FALSE, timeoutMs) : WAIT_TIMEOUT;
    if (w == WAIT_FAILED) killJob(winError("WaitForMultipleObjects"));
    // Which handle woke us does not matter: all are checked each round, so a busy stream cannot
    // hide the others.
    if (out.pipe.h) pumpRead(out, result.stdout_text);
    if (err.pipe.h) pumpRead(err, result.stderr_text);
    if (in.pipe.h && !stopErr) pumpWrite();
    if (!exited && ::WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) exited = true;
    if (!stopErr && wake->h && ::WaitForSingleObject(wake->h, 0) == WAIT_OBJECT_0) {
      Error e = ctx.Err();
      killJob(e ? e : ErrCanceled);
    }
    now = SteadyClock::now();
    // Comes after the exit check, so a child that has ended by now counts as finished even if the
    // deadline has passed too.
    if (!stopErr && deadline && now >= *deadline && !exited) killJob(ErrDeadlineExceeded);
    // Something the child started may hold the pipes open, so output is awaited only this long
    // after the exit. A limit set by a kill stays.
    if (exited && !drainUntil) drainUntil = now + options.drain_after_exit;
    if (drainUntil && now >= *drainUntil) {
      // The exit code is valid only once the process has ended, so after a kill its end is awaited
      // without limit.
      if (!exited && stopErr) {
        ::WaitForSingleObject(process.h, INFINITE);
        exited = true;
      }
      if (exited) break;
    }
  }
  reg.Stop();
  // Reads still in flight end with their pipes.
  for (pipeIo* p : {&out, &err, &in}) {
    if (p->pending && p->pipe.h) {
      ::CancelIoEx(p->pipe.h, &p->ov);
      DWORD n = 0;
      ::GetOverlappedResult(p->pipe.h, &p->ov, &n, TRUE);
    }
  }

  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  // Codes with the top bit set turn negative here while the text keeps them unsigned: 0xC0000005
  // is stored as -1073741819 and printed as 3221225477.
  result.exit_code = static_cast<int>(code);
  if (!stopErr && result.exit_code == 0) return result;
  std::string why;
  std::vector<Error> causes;
  // A stop outranks the exit code, even if the child had ended with 0 and only its output was
  // being drained. -1 keeps the kill's own code 1 from passing as the program's.
  if (stopErr) {
    why = stopErr.Text();
    causes.push_back(stopErr);
    result.exit_code = -1;
  } else {
    why = "exit status " + std::to_string(code);
  }
  return CommandFailed(cmdline, std::move(result), why, std::move(causes));
}

// A process of its own group that is no child of any job of ours, with
// NUL for input and the output file (or NUL) for output.
Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const DetachedOptions& options) {
  const std::string cmdline = CommandLine(program, args);
  auto resolved = LookPath(program);
  if (!resolved) return resolved.error();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Opened for reading and writing, because it is the input and, without an output file, both
  // outputs as well.
  ownedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr));
  if (!nul.h) return Wrap(winError("open NUL"), cmdline);
  ownedHandle outFile;
  if (!options.output_path.empty()) {
    // Append access puts each write at the end and keeps what the file already holds; a missing
    // file is created.
    outFile.h = ::CreateFileW(Utf16(options.output_path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (outFile.h == INVALID_HANDLE_VALUE) {
      outFile.h = nullptr;
      return Wrap(winError("open " + options.output_path), cmdline);
    }
  }
  HANDLE outH = outFile.h ? outFile.h : nul.h;
  // If we are in a job ourselves, it has to permit the breakaway, or the start fails.
  auto spawned = spawnProcess(*resolved, program, args, nul.h, outH, outH, Environ(),
                              CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB);
  if (!spawned) return Wrap(spawned.error(), cmdline);
  const PROCESS_INFORMATION pi = *spawned;
  ownedHandle process(pi.hProcess), thread(pi.hThread);
  const DWORD waitMs = static_cast<DWORD>(std::max<int64_t>(0, options.wait.count()));
  // Still running after the wait counts as success. Closing our handles on return does not affect
  // the process.
  if (::WaitForSingleObject(process.h, waitMs) != WAIT_OBJECT_0) return {};
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  if (code == 0) return {};
  return Error::New(cmdline + ": exit status " + std::to_string(code));
}

std::string SystemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, not a length written, so it counts as a
  // failure and gives an empty string.
  return n == 0 || n >= MAX_PATH ? std::string() : Utf8(std::wstring_view(buf, n));
}

// The folder is looked up once, when the runner is made, and kept with inner inside the returned
// function. If it is unknown, each call fails instead of passing a bare name on to inner.
CommandRunner SystemFolderRunner(CommandRunner inner) {
  std::string dir = SystemDirectory();
  if (dir.empty()) {
    return [](const Context&, const std::string& program, const std::vector<std::string>&,
              const CommandOptions&) -> Result<CommandOutput> {
      return ExecError(program, "the system folder is unknown", {});
    };
  }
  return [dir = std::move(dir), inner = std::move(inner)](const Context& ctx, const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const CommandOptions& o) {
    return inner(ctx, SystemProgramIn(dir, program), args, o);
  };
}

}  // namespace rodiravo::base
