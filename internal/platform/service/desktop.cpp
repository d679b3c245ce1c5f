// The Windows side over its call table (built and tested everywhere).
#include "internal/platform/service/desktop.hpp"

#include <ostream>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::platform::service {
namespace {

// Keeps the tray in the machine's Run key, starts it in active sessions and clears up for an
// uninstall, all through the call table passed in. Switching autostart off leaves a marker file
// that makes TrayAgentWindows return early; switching it on deletes the marker before the Run
// value is written. The agent compares against the same resolved, quoted command that
// writeRunValue stores, so a fresh value is not written again at the next start. Registry keys and
// process handles are closed by the function that opened them.
bool notFound(const base::Error& err) {
  const Win32Error* w = base::As<Win32Error>(err);
  return (w && w->Code == kErrorFileNotFound) || base::Is(err, base::ErrNotExist);
}

// A path that cannot be resolved is used as it was given.
std::string resolved(const WindowsHost& h, const std::string& path) {
  auto r = h.ResolveLinks(path);
  return r ? *r : path;
}

std::string programDataDir(const WindowsHost& h) {
  std::string pd = h.Getenv("ProgramData");
  return pd.empty() ? std::string("C:\\ProgramData") : pd;
}

base::Error writeRunValue(const WindowsHost& h, const std::string& exe) {
  auto key = h.RegCreateKey(kRunKey);
  if (!key) return key.error();
  base::Error err = h.RegSetValue(*key, kRunValueName, RegValue{TrayCommand(resolved(h, exe)), kRegSZ});
  // Closed before the result is returned, so a failed write does not leak the key.
  h.RegCloseKey(*key);
  return err;
}

base::Error startTrayInSession(const WindowsHost& h, uint32_t session, const std::string& exe) {
  auto token = h.QueryUserToken(session);
  if (!token) return token.error();
  auto env = h.CreateEnvironmentBlock(*token);
  if (!env) {
    h.CloseHandle(*token);
    return env.error();
  }
  // The environment block holds UTF-16 text, which CreateProcessAsUser accepts only with the
  // Unicode flag. The desktop is named because a service's own window station is not the one the
  // user sees.
  WindowsProcessStart s{*token, exe, TrayCommand(exe), kCreateNoWindow | kCreateUnicodeEnvironment, *env,
                        "winsta0\\default"};
  auto proc = h.CreateProcessAsUser(s);
  // The block and the token serve only the call above, so both are released before its result is
  // checked, on success and failure alike.
  h.DestroyEnvironmentBlock(*env);
  h.CloseHandle(*token);
  if (!proc) return proc.error();
  // Nobody waits for the tray.
  h.CloseHandle(proc->first);
  h.CloseHandle(proc->second);
  h.Log(base::Sprintf("Started the tray app in session %d", session));
  return {};
}

std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

std::string fileName(const std::string& path) {
  size_t i = path.find_last_of("\\/");
  return i == std::string::npos ? path : path.substr(i + 1);
}

}  // namespace

std::string WindowsNoTrayMarker(const WindowsHost& h) { return programDataDir(h) + "\\Norvale\\no-tray"; }

std::string TrayCommand(const std::string& exe) { return "\"" + exe + "\" tray"; }

base::Error SetTrayAutostartWindows(const WindowsHost& h, const std::string& exe, bool on) {
  const std::string marker = WindowsNoTrayMarker(h);
  if (on) {
    // The marker has to go first: if it cannot be deleted, the Run value is left alone and the
    // caller gets the error. A marker that was never there is fine.
    if (base::Error e = h.RemoveFile(marker); e && !notFound(e)) return e;
    return writeRunValue(h, exe);
  }
  std::string dir = marker.substr(0, marker.find_last_of('\\'));
  // The marker is best effort, written only if its folder could be made. The caller's result comes
  // from the Run value's removal alone.
  if (!h.MkdirAll(dir)) (void)h.WriteEmptyFile(marker);
  return RemoveTrayAutostartWindows(h);
}

base::Error RemoveTrayAutostartWindows(const WindowsHost& h) {
  auto key = h.RegOpenKey(kRunKey, true);
  if (!key) return notFound(key.error()) ? base::Error{} : key.error();
  base::Error err = h.RegDeleteValue(*key, kRunValueName);
  h.RegCloseKey(*key);
  return err && !notFound(err) ? err : base::Error{};
}

void TrayAgentWindows(const WindowsHost& h) {
  auto svc = h.IsService();
  if (!svc || !*svc) return;
  if (h.FileExists(WindowsNoTrayMarker(h))) return;
  auto found = h.Executable();
  if (!found) return;
  const std::string exe = resolved(h, *found);
  const std::string want = TrayCommand(exe);
  // Stays empty if the key or value cannot be read. That never equals the wanted command, so a
  // missing value is written like a stale one.
  std::string have;
  if (auto key = h.RegOpenKey(kRunKey, false)) {
    if (auto v = h.RegQueryValue(*key, kRunValueName)) have = v->Data;
    h.RegCloseKey(*key);
  }
  if (!base::EqualFold(have, want)) {
    // A failed write is only logged; the open sessions still get their tray.
    if (base::Error e = writeRunValue(h, exe)) {
      h.Log(base::Sprintf("tray agent: %v", e));
    } else {
      h.Log("Registered the tray app to start at logon");
    }
  }
  auto sessions = h.EnumerateSessions();
  if (!sessions) {
    h.Log(base::Sprintf("tray agent: list sessions: %v", sessions.error()));
    return;
  }
  for (const WindowsSession& s : *sessions) {
    // Session 0 belongs to services and has no user desktop, so it is skipped even when active.
    if (s.State != kWTSActive || s.ID == 0) continue;
    if (base::Error e = startTrayInSession(h, s.ID, exe)) h.Log(base::Sprintf("tray agent: session %d: %v", s.ID, e));
  }
}

void StopOtherInstancesWindows(const WindowsHost& h, const std::string& exe) {
  auto snap = h.ProcessSnapshot();
  if (!snap) return;
  const uint32_t self = h.CurrentProcessId();
  const std::string name = fileName(exe);
  for (const WindowsProcessEntry& p : *snap) {
    // The file name is a cheap first filter that saves opening unrelated processes. The full image
    // path below decides, so exe must be a full path.
    if (p.PID == self || !base::EqualFold(p.ExeFile, name)) continue;
    auto proc = h.OpenProcess(p.PID);
    if (!proc) continue;
    auto image = h.ProcessImagePath(*proc);
    if (image && base::EqualFold(*image, exe)) {
      // Termination is asynchronous, so a successful call is followed by a wait of up to 5 seconds
      // for the process to go.
      if (!h.TerminateProcess(*proc, 0)) h.WaitForProcess(*proc, 5000);
    }
    h.CloseHandle(*proc);
  }
}

base::Error RemoveFromMachinePath(const WindowsHost& h, const std::string& folder, std::ostream& out) {
  auto key = h.RegOpenKey(kEnvironmentKey, true);
  if (!key) return key.error();
  struct closer {
    const WindowsHost& h;
    Handle k;
    ~closer() { h.RegCloseKey(k); }
  } close{h, *key};
  auto value = h.RegQueryValue(*key, "Path");
  if (!value) return value.error();
  if (value->Type != kRegSZ && value->Type != kRegExpandSZ) return base::Error::New("Path is not a text value");
  std::vector<std::string> kept;
  for (const std::string& e : base::Split(value->Data, ";")) {
    if (base::TrimSpace(e).empty()) continue;
    // Trailing backslashes are ignored on the entry but not on folder, which must come without
    // one. With folder "c:\n", the value "C:\A;C:\N\;C:\B" becomes "C:\A;C:\B"; kept entries
    // retain their own spelling.
    if (base::EqualFold(trimRight(std::string(base::TrimSpace(e)), '\\'), folder)) continue;
    kept.push_back(e);
  }
  std::string joined = base::Join(kept, ";");
  if (joined == value->Data) return {};
  // The type is carried over: an expandable Path stored as plain text would no longer have entries
  // such as %SystemRoot% expanded.
  uint32_t type = value->Type == kRegExpandSZ ? kRegExpandSZ : kRegSZ;
  if (base::Error e = h.RegSetValue(*key, "Path", RegValue{joined, type})) return e;
  out << base::Sprintf("Removed %s from the system PATH.\n", folder);
  return {};
}

// Works on the text alone, so the path need not exist. "C:/a/./b/../c" gives "C:\a\c". A ".."
// above the root is dropped, while a relative path keeps it: "a\..\..\b" gives "..\b". An empty
// path gives ".".
std::string CleanWindowsPath(const std::string& p) {
  std::string s = p;
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  std::string prefix;
  if (s.size() >= 2 && s[1] == ':') {
    prefix = s.substr(0, 2);
    s = s.substr(2);
  }
  const bool rooted = !s.empty() && s[0] == '\\';
  std::vector<std::string> parts;
  for (const std::string& part : base::Split(s, "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = prefix + (rooted ? "\\" : "") + base::Join(parts, "\\");
  return out.empty() ? "." : out;
}

bool SameDirWindows(const std::string& a, const std::string& b) {
  return base::EqualFold(CleanWindowsPath(a), CleanWindowsPath(b));
}

void ParkExecutable(const WindowsHost& h, const std::string& exe, int64_t nowNanos) {
  std::string parked = trimRight(h.TempDir(), '\\') + base::Sprintf("\\rodiravo-removed-%d.exe", nowNanos);
  // Windows lets a running executable be renamed but not deleted, so moving it frees its folder at
  // once. If the move fails, the file is marked for deletion where it stands.
  if (!h.Rename(exe, parked)) {
    (void)h.DeleteAtReboot(parked);
  } else {
    (void)h.DeleteAtReboot(exe);
  }
}

}  // namespace rodiravo::platform::service
