// The notification area on Windows: win32.cpp's table over the real
// window, menu and notify-icon calls. The hidden window's messages reach
// the backend's loop: those posted to it are taken from the queue as they
// are, those sent to it (the shell's, DestroyWindow's) are posted again
// to the thread. win32.hpp names its constants as <windows.h> does (with
// the same values), so it comes first, before the macros.
#include "pkg/trayicon/win32.hpp"
#include "pkg/trayicon/trayicon.hpp"

#undef NOGDI
#include <windows.h>
#include <shellapi.h>
// The table's members carry the plain names; the wide calls are named in full.
#undef RegisterWindowMessage
#undef CreateWindow
#undef InsertMenuItem
#undef SetMenuItemInfo
#undef PostMessage
#undef GetMessage

#include <algorithm>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::pkg::trayicon {

namespace {

namespace w32 = win32;

base::Error lastError(const char* call) {
  return base::Errorf("%s: %s", call, base::WindowsErrorText(::GetLastError()));
}

struct window {
  HWND hwnd = nullptr;
  DWORD thread = 0;
  UINT taskbarCreated = 0;
  bool destroyed = false;
};

// The messages the backend handles.
bool ours(const window& w, UINT m) {
  return m == WM_DESTROY || m == WM_CLOSE || m == WM_ENDSESSION || m == WM_COMMAND || m == w32::kSystrayMessage ||
         m == w32::kReopenMenu || (w.taskbarCreated != 0 && m == w.taskbarCreated);
}

LRESULT CALLBACK wndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto* w = reinterpret_cast<window*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  if (w != nullptr && ours(*w, m)) {
    // To the loop, which does what the message asks (WM_CLOSE: destroy).
    ::PostThreadMessageW(w->thread, m, wp, lp);
    return 0;
  }
  return ::DefWindowProcW(h, m, wp, lp);
}

constexpr wchar_t kClass[] = L"RodiravoTrayWindow";

MENUITEMINFOW itemInfo(const w32::MenuEntry& e, std::wstring& title) {
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE;
  mi.wID = e.id;
  if (e.separator) {
    mi.fType = MFT_SEPARATOR;
    return mi;
  }
  mi.fMask |= MIIM_STRING | MIIM_SUBMENU | MIIM_BITMAP;
  mi.fType = MFT_STRING;
  mi.fState = (e.disabled ? MFS_DISABLED : 0u) | (e.checked ? MFS_CHECKED : 0u);
  title.assign(e.title.begin(), e.title.end());
  mi.dwTypeData = title.data();
  mi.cch = static_cast<UINT>(title.size());
  mi.hSubMenu = reinterpret_cast<HMENU>(e.submenu);
  mi.hbmpItem = reinterpret_cast<HBITMAP>(e.bitmap);
  return mi;
}

}  // namespace

base::Result<std::unique_ptr<Backend>> NewPlatformBackend() {
  auto w = std::make_shared<window>();
  w32::API a;
  a.RegisterWindowMessage = [w](const std::string& name) {
    w->taskbarCreated = ::RegisterWindowMessageW(base::Utf16(name).c_str());
    return static_cast<uint32_t>(w->taskbarCreated);
  };
  a.CreateWindow = [w]() -> base::Error {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return lastError("RegisterClassExW");
    // A top-level window that is never shown: message-only windows miss
    // the shell's broadcast when the taskbar comes back.
    w->hwnd = ::CreateWindowExW(0, kClass, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, inst, nullptr);
    if (w->hwnd == nullptr) return lastError("CreateWindowExW");
    w->thread = ::GetCurrentThreadId();
    ::SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w.get()));
    return {};
  };
  // The handle's value stays: the icon is deleted by it after WM_DESTROY.
  a.DestroyWindow = [w] {
    if (w->hwnd != nullptr && !w->destroyed) ::DestroyWindow(w->hwnd);
    w->destroyed = true;
  };
  a.ShellNotifyIcon = [w](int op, const w32::NotifyIcon& n) -> base::Error {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = w->hwnd;
    d.uID = n.id;
    d.uFlags = n.flags;
    d.uCallbackMessage = n.callbackMessage;
    d.hIcon = reinterpret_cast<HICON>(n.icon);
    const size_t len = std::min<size_t>(n.tip.size(), std::size(d.szTip) - 1);
    for (size_t i = 0; i < len; ++i) d.szTip[i] = static_cast<wchar_t>(n.tip[i]);
    if (!::Shell_NotifyIconW(static_cast<DWORD>(op), &d)) return base::Errorf("Shell_NotifyIconW %d failed", op);
    return {};
  };
  a.CreatePopupMenu = []() -> base::Result<w32::Handle> {
    HMENU m = ::CreatePopupMenu();
    if (m == nullptr) return base::Unexpected(lastError("CreatePopupMenu"));
    return reinterpret_cast<w32::Handle>(m);
  };
  a.CreateMenu = []() -> base::Result<w32::Handle> {
    HMENU m = ::CreateMenu();
    if (m == nullptr) return base::Unexpected(lastError("CreateMenu"));
    return reinterpret_cast<w32::Handle>(m);
  };
  a.InsertMenuItem = [](w32::Handle menu, uint32_t position, const w32::MenuEntry& e) -> base::Error {
    std::wstring title;
    MENUITEMINFOW mi = itemInfo(e, title);
    if (!::InsertMenuItemW(reinterpret_cast<HMENU>(menu), position, TRUE, &mi)) return lastError("InsertMenuItemW");
    return {};
  };
  a.SetMenuItemInfo = [](w32::Handle menu, uint32_t id, const w32::MenuEntry& e) -> base::Error {
    std::wstring title;
    MENUITEMINFOW mi = itemInfo(e, title);
    if (!::SetMenuItemInfoW(reinterpret_cast<HMENU>(menu), id, FALSE, &mi)) return lastError("SetMenuItemInfoW");
    return {};
  };
  a.RemoveMenu = [](w32::Handle menu, uint32_t id) -> base::Error {
    if (!::RemoveMenu(reinterpret_cast<HMENU>(menu), id, MF_BYCOMMAND)) return lastError("RemoveMenu");
    return {};
  };
  a.PostMessage = [w](const w32::Message& m) {
    ::PostThreadMessageW(w->thread, m.msg, static_cast<WPARAM>(m.wparam), static_cast<LPARAM>(m.lparam));
  };
  a.PostQuitMessage = [] { ::PostQuitMessage(0); };
  a.GetMessage = [w](w32::Message& out) -> base::Result<bool> {
    for (;;) {
      MSG msg{};
      const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
      if (r == -1) return base::Unexpected(lastError("GetMessageW"));
      if (r == 0) return false;
      if ((msg.hwnd == nullptr || msg.hwnd == w->hwnd) && ours(*w, msg.message)) {
        out = {msg.message, static_cast<uint64_t>(msg.wParam), static_cast<int64_t>(msg.lParam)};
        return true;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  };
  a.GetCursorPos = []() -> std::pair<int32_t, int32_t> {
    POINT p{};
    ::GetCursorPos(&p);
    return {p.x, p.y};
  };
  a.TrackPopupMenu = [w](w32::Handle menu, int32_t x, int32_t y) {
    // The menu closes when the user clicks elsewhere only if the window is
    // in front; the empty message after it lets a second click open it again.
    ::SetForegroundWindow(w->hwnd);
    ::TrackPopupMenu(reinterpret_cast<HMENU>(menu), TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_RIGHTBUTTON, x, y, 0,
                     w->hwnd, nullptr);
    ::PostMessageW(w->hwnd, WM_NULL, 0, 0);
  };
  a.LoadImageFromFile = [](const std::string& path) -> base::Result<w32::Handle> {
    HANDLE h = ::LoadImageW(nullptr, base::Utf16(path).c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (h == nullptr) return base::Unexpected(lastError("LoadImageW"));
    return reinterpret_cast<w32::Handle>(h);
  };
  a.IconToBitmap = [](w32::Handle icon) -> base::Result<w32::Handle> {
    // A menu bitmap: the icon drawn at the small-icon size into a 32-bit
    // bitmap with its alpha.
    const int cx = ::GetSystemMetrics(SM_CXSMICON), cy = ::GetSystemMetrics(SM_CYSMICON);
    HDC screen = ::GetDC(nullptr);
    if (screen == nullptr) return base::Unexpected(lastError("GetDC"));
    HDC dc = ::CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = cx;
    bi.bmiHeader.biHeight = -cy;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = dc ? ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    base::Error err;
    if (bmp == nullptr) {
      err = lastError("CreateDIBSection");
    } else {
      HGDIOBJ old = ::SelectObject(dc, bmp);
      if (!::DrawIconEx(dc, 0, 0, reinterpret_cast<HICON>(icon), cx, cy, 0, nullptr, DI_NORMAL)) {
        err = lastError("DrawIconEx");
      }
      ::SelectObject(dc, old);
    }
    if (dc) ::DeleteDC(dc);
    ::ReleaseDC(nullptr, screen);
    if (err) {
      if (bmp) ::DeleteObject(bmp);
      return base::Unexpected(err);
    }
    return reinterpret_cast<w32::Handle>(bmp);
  };
  a.TempDir = [] {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    std::string dir = n == 0 || n > MAX_PATH ? std::string(".") : base::Utf8(std::wstring_view(buf, n));
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
  };
  return w32::NewBackend(std::move(a));
}

}  // namespace rodiravo::pkg::trayicon
