// Test helpers for the notification area over the real calls (Windows
// builds only): whether a window can be made, the rows of a real menu, and
// the real table with what the shell was told.
#pragma once

// Before <windows.h>: the table's names are macros there.
#include "pkg/trayicon/win32.hpp"

#undef NOGDI
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"

#undef CreateWindow
#undef GetMessage
#undef PostMessage
#undef RegisterWindowMessage
#undef InsertMenuItem
#undef SetMenuItemInfo

namespace rodiravo::pkg::trayicon::win32::testing {

// wine without an X server makes no window at all.
inline std::string noDisplay() {
  HWND probe = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (probe != nullptr) {
    ::DestroyWindow(probe);
    return "";
  }
  const DWORD code = ::GetLastError();
  return base::Sprintf("no display: a window cannot be made here (wine without an X server, or no desktop)%s",
                       code == 0 ? std::string() : ": " + base::WindowsErrorText(code));
}

struct menuRow {
  uint32_t id = 0;
  std::string title;
  bool separator = false, checked = false, disabled = false;
  HMENU submenu = nullptr;
};

inline std::vector<menuRow> rows(HMENU menu) {
  std::vector<menuRow> out;
  const int n = ::GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING | MIIM_SUBMENU;
    mi.dwTypeData = text;
    mi.cch = 255;
    if (!::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mi)) continue;
    out.push_back({mi.wID, base::Utf8(text), (mi.fType & MFT_SEPARATOR) != 0, (mi.fState & MFS_CHECKED) != 0,
                   (mi.fState & MFS_DISABLED) != 0, mi.hSubMenu});
  }
  return out;
}

inline std::vector<uint32_t> ids(HMENU menu) {
  std::vector<uint32_t> out;
  for (const menuRow& r : rows(menu)) out.push_back(r.id);
  return out;
}

// The popup menu's own window, while one is open.
inline bool menuOpen() {
  HWND m = ::FindWindowW(L"#32768", nullptr);
  return m != nullptr && ::IsWindowVisible(m);
}

// The real table, with what the shell was told and the root menu kept.
struct recorded {
  std::mutex mu;
  std::vector<std::pair<int, NotifyIcon>> notify;  // the calls that succeeded
  std::vector<std::string> errors;
  HMENU root = nullptr;
  int loads = 0;

  API api() {
    API a = HostAPI();
    a.ShellNotifyIcon = [this, real = a.ShellNotifyIcon](int op, const NotifyIcon& n) {
      base::Error e = real(op, n);
      std::lock_guard lk(mu);
      if (e) errors.push_back(e.Text());
      else notify.emplace_back(op, n);
      return e;
    };
    a.CreatePopupMenu = [this, real = a.CreatePopupMenu]() {
      auto m = real();
      if (m) root = reinterpret_cast<HMENU>(*m);
      return m;
    };
    a.LoadImageFromFile = [this, real = a.LoadImageFromFile](const std::string& path) {
      auto h = real(path);
      std::lock_guard lk(mu);
      if (h) ++loads;
      else errors.push_back(h.error().Text());
      return h;
    };
    return a;
  }
  std::pair<int, NotifyIcon> last() {
    std::lock_guard lk(mu);
    return notify.empty() ? std::pair<int, NotifyIcon>{-1, {}} : notify.back();
  }
};

}  // namespace rodiravo::pkg::trayicon::win32::testing
