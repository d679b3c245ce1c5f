// In-memory stand-ins for the Windows call tables, shared by the tests of
// the service layer and of the service commands. Each records its calls.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/platform/service/desktop.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::platform::service::fakes {

// The code travels as a payload as well as in the text, so a caller can branch on the number
// without parsing the message.
inline base::Error winErr(uint32_t code) {
  return base::Error::WithPayload(base::Sprintf("winerror %d", code), Win32Error{code});
}

// A Windows machine in memory: registry keys and values, files, sessions
// and processes; every call is recorded.
struct FakeWindows {
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  // Registry handles given out by host() are addresses of the inner maps. std::map nodes stay put
  // when other keys are added, so a handle holds until its own key is erased.
  std::map<std::string, std::map<std::string, RegValue>> keys;
  std::map<std::string, bool> files;  // path -> exists
  // Failures to inject, by exact path; an entry wins over the state in files.
  std::map<std::string, base::Error> removeErr, mkdirErr;
  bool service = true;
  std::string exe = "C:\\Program Files\\Norvale\\rodiravo.exe";
  std::map<std::string, std::string> env;
  // Being a Result, it can hold an error in place of the list, which makes EnumerateSessions fail.
  base::Result<std::vector<WindowsSession>> sessions = std::vector<WindowsSession>{};
  std::map<uint32_t, base::Error> tokenErr;
  std::map<std::string, std::string> fileText;
  std::map<std::string, bool> openFolders;  // folders users can write
  std::vector<std::string> removeAllErr;    // paths whose removal fails
  std::vector<WindowsProcessStart> started;
  std::vector<WindowsProcessEntry> processes;
  std::map<uint32_t, std::string> images;
  std::vector<uint32_t> terminated;
  // Net count of handles for tokens, environment blocks and processes: openers add and closers
  // subtract, so 0 at the end means they balance. CreateProcessAsUser adds two. Registry handles
  // stay out of it.
  int openHandles = 0;

  // The lambdas capture this, so the fake must stay at its address and outlive the returned host.
  // They read the fields at call time, which lets a test change exe, env or sessions after the
  // host is built.
  WindowsHost host() {
    WindowsHost h;
    h.RegOpenKey = [this](const std::string& k, bool write) -> base::Result<Handle> {
      calls.push_back(std::string(write ? "RegOpenKey(set) " : "RegOpenKey(query) ") + k);
      // Checked first because keys[k] would create the key and hide that it is missing.
      if (!keys.count(k)) return winErr(kErrorFileNotFound);
      return reinterpret_cast<Handle>(&keys[k]);
    };
    h.RegCreateKey = [this](const std::string& k) -> base::Result<Handle> {
      calls.push_back("RegCreateKey " + k);
      return reinterpret_cast<Handle>(&keys[k]);
    };
    auto key = [](Handle h) { return reinterpret_cast<std::map<std::string, RegValue>*>(h); };
    h.RegQueryValue = [key](Handle k, const std::string& n) -> base::Result<RegValue> {
      auto* m = key(k);
      if (!m->count(n)) return winErr(kErrorFileNotFound);
      return (*m)[n];
    };
    h.RegSetValue = [this, key](Handle k, const std::string& n, const RegValue& v) {
      calls.push_back("RegSetValue " + n + "=" + v.Data + " type " + std::to_string(v.Type));
      (*key(k))[n] = v;
      return base::Error{};
    };
    h.RegDeleteValue = [this, key](Handle k, const std::string& n) -> base::Error {
      calls.push_back("RegDeleteValue " + n);
      return key(k)->erase(n) ? base::Error{} : winErr(kErrorFileNotFound);
    };
    h.RegCloseKey = [](Handle) {};
    h.EnumerateSessions = [this] { return sessions; };
    h.QueryUserToken = [this](uint32_t id) -> base::Result<Handle> {
      if (tokenErr.count(id)) return tokenErr[id];
      ++openHandles;
      // Derived from the session id so that a test can tell tokens apart: session 2 gets token
      // 102, and its environment block is 1102.
      return Handle{100 + id};
    };
    h.CreateEnvironmentBlock = [this](Handle t) -> base::Result<Handle> {
      ++openHandles;
      return t + 1000;
    };
    h.DestroyEnvironmentBlock = [this](Handle) { --openHandles; };
    h.CreateProcessAsUser = [this](const WindowsProcessStart& s) -> base::Result<std::pair<Handle, Handle>> {
      started.push_back(s);
      openHandles += 2;
      return std::pair<Handle, Handle>{7, 8};
    };
    h.CloseHandle = [this](Handle) { --openHandles; };
    h.ProcessSnapshot = [this]() -> base::Result<std::vector<WindowsProcessEntry>> { return processes; };
    h.CurrentProcessId = [] { return 10u; };
    h.OpenProcess = [this](uint32_t pid) -> base::Result<Handle> {
      ++openHandles;
      // The process id doubles as the handle, which is how ProcessImagePath and TerminateProcess
      // get back to the process. Nothing checks that processes lists it.
      return Handle{pid};
    };
    h.ProcessImagePath = [this](Handle p) -> base::Result<std::string> {
      if (!images.count(static_cast<uint32_t>(p))) return winErr(122);  // too long for the buffer
      return images[static_cast<uint32_t>(p)];
    };
    h.TerminateProcess = [this](Handle p, uint32_t code) {
      EXPECT_EQ(code, 0u);
      // Only noted: processes keeps the entry, so a later ProcessSnapshot still lists it.
      terminated.push_back(static_cast<uint32_t>(p));
      return base::Error{};
    };
    h.WaitForProcess = [this](Handle p, uint32_t ms) { calls.push_back(base::Sprintf("Wait %d %d", p, ms)); };
    h.IsService = [this]() -> base::Result<bool> { return service; };
    h.Executable = [this]() -> base::Result<std::string> { return exe; };
    h.ResolveLinks = [](const std::string& p) -> base::Result<std::string> { return p; };
    h.Getenv = [this](const std::string& n) { return env.count(n) ? env[n] : std::string(); };
    h.FileExists = [this](const std::string& p) {
      calls.push_back("FileExists " + p);
      // A path counts as present only when its entry is true; a missing entry and false mean the
      // same.
      return files.count(p) && files[p];
    };
    h.RemoveFile = [this](const std::string& p) -> base::Error {
      calls.push_back("RemoveFile " + p);
      if (removeErr.count(p)) return removeErr[p];
      if (!files.count(p) || !files[p]) return winErr(kErrorFileNotFound);
      files[p] = false;
      return {};
    };
    h.MkdirAll = [this](const std::string& p) -> base::Error {
      calls.push_back("MkdirAll " + p);
      return mkdirErr.count(p) ? mkdirErr[p] : base::Error{};
    };
    h.WriteEmptyFile = [this](const std::string& p) {
      calls.push_back("WriteEmptyFile " + p);
      files[p] = true;
      return base::Error{};
    };
    h.Rename = [this](const std::string& a, const std::string& b) {
      // files is left as it is, so FileExists answers for both paths as before; the call list is
      // the evidence of a rename.
      calls.push_back("Rename " + a + " " + b);
      return base::Error{};
    };
    h.DeleteAtReboot = [this](const std::string& p) {
      calls.push_back("DeleteAtReboot " + p);
      return base::Error{};
    };
    h.TempDir = [] { return std::string("C:\\Windows\\Temp\\"); };
    h.RemoveAll = [this](const std::string& p) -> base::Error {
      calls.push_back("RemoveAll " + p);
      for (const std::string& e : removeAllErr) {
        // Carries no Win32 payload, unlike winErr. The match is on the whole path, so a listed
        // folder does not make the removal of its parent fail.
        if (e == p) return base::Error::New("in use");
      }
      return {};
    };
    h.ReadFile = [this](const std::string& p) -> base::Result<std::string> {
      if (!fileText.count(p)) return winErr(kErrorFileNotFound);
      return fileText[p];
    };
    h.FullPath = [](const std::string& p) { return p.size() > 1 && p[1] == ':' ? p : "C:\\Users\\me\\" + p; };
    h.UsersCanWrite = [this](const std::string& p) -> base::Result<bool> { return openFolders.count(p) > 0; };
    h.Log = [this](const std::string& l) { logs.push_back(l); };
    return h;
  }
};

// A service manager that records its calls; states are taken in turn.
struct FakeSCM {
  std::vector<std::string> calls;
  bool installed = false;
  WinServiceConfig config;
  // Codes to fail with, 0 for success. The call is recorded before the code is looked at, so
  // failed attempts show in calls too.
  uint32_t openErr = 0, createErr = 0, startErr = 0, stopErr = 0, deleteErr = 0, actionsErr = 0;
  // Must not be empty, since state() takes the front unconditionally.
  std::vector<uint32_t> states{1};
  uint32_t exitCode = 0;
  uint32_t resetSeconds = 0;
  std::vector<WinAction> actions;
  bool flag = false;

  static base::Error fail(uint32_t code) { return code ? winErr(code) : base::Error{}; }
  uint32_t state() {
    uint32_t s = states.front();
    // The last state is kept and repeats: {3, 4} gives 3, then 4 on every later query, so a
    // polling loop cannot run the list dry.
    if (states.size() > 1) states.erase(states.begin());
    return s;
  }
  WindowsAPI api() {
    WindowsAPI a;
    a.OpenSCManager = [this]() -> base::Result<Handle> {
      calls.push_back("OpenSCManager");
      if (openErr) return fail(openErr);
      // The manager is handle 1 and a service is handle 2, so calls shows which one was closed, as
      // "Close 1" or "Close 2".
      return Handle{1};
    };
    a.OpenService = [this](Handle, const std::string& n) -> base::Result<Handle> {
      calls.push_back("OpenService " + n);
      // Holds until CreateService succeeds or the test sets installed, and again after a
      // successful DeleteService.
      if (!installed) return fail(1060);
      return Handle{2};
    };
    a.CreateService = [this](Handle, const std::string& n, const WinServiceConfig& c) -> base::Result<Handle> {
      calls.push_back("CreateService " + n);
      if (createErr) return fail(createErr);
      installed = true;
      config = c;
      return Handle{2};
    };
    a.QueryServiceConfig = [this](Handle) -> base::Result<WinServiceConfig> { return config; };
    a.ChangeServiceConfig = [this](Handle, const WinServiceConfig& c) {
      calls.push_back("ChangeServiceConfig");
      config = c;
      return base::Error{};
    };
    a.SetFailureActions = [this](Handle, uint32_t reset, const std::vector<WinAction>& acts) {
      calls.push_back("SetFailureActions");
      if (actionsErr) return fail(actionsErr);
      resetSeconds = reset;
      actions = acts;
      return base::Error{};
    };
    a.SetFailureActionsFlag = [this](Handle, bool on) {
      calls.push_back("SetFailureActionsFlag");
      flag = on;
      return base::Error{};
    };
    // Uses up one state while more than one is left. Status, configuration and exit code queries
    // are not recorded, so the number of polls does not alter calls.
    a.QueryServiceStatus = [this](Handle) -> base::Result<uint32_t> { return state(); };
    a.QueryExitCode = [this](Handle) -> base::Result<uint32_t> { return exitCode; };
    a.StartService = [this](Handle) {
      calls.push_back("StartService");
      return fail(startErr);
    };
    a.ControlServiceStop = [this](Handle) {
      calls.push_back("ControlServiceStop");
      return fail(stopErr);
    };
    a.DeleteService = [this](Handle) {
      calls.push_back("DeleteService");
      if (!deleteErr) installed = false;
      return fail(deleteErr);
    };
    a.CloseServiceHandle = [this](Handle h) { calls.push_back("Close " + std::to_string(h)); };
    return a;
  }
};

}  // namespace rodiravo::platform::service::fakes
