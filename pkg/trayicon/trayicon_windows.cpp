// The notification area on Windows: the table of win32.hpp filled with the
// user32, gdi32 and shell32 calls. The tree leaves GDI out of <windows.h>;
// the menu icons need it here.
// Before <windows.h>: the table's names are macros there.
#include "pkg/trayicon/win32.hpp"

#undef NOGDI
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"
#include "pkg/trayicon/trayicon.hpp"

#undef CreateWindow
#undef GetMessage
#undef PostMessage
#undef RegisterWindowMessage
#undef InsertMenuItem
#undef SetMenuItemInfo

namespace rodiravo::pkg::trayicon {

namespace win32 {

namespace {

// Registration, window creation and unregistering must use the same class name.
constexpr const wchar_t* kClassName = L"SystrayClass";

// Call this straight after the failing call, as another system call may overwrite the thread's
// last error. A code of 0 gives no system text, so only the call's name is reported.
base::Error lastError(const char* call) {
  const DWORD code = ::GetLastError();
  if (code == 0) return base::Errorf("%s failed", call);
  return base::Errorf("%s: %s", call, base::WindowsErrorText(code));
}

// What the table's calls share: the window and the backend's procedure.
struct hostWindow {
  HINSTANCE instance = nullptr;
  // Null until WM_NCCREATE and again after WM_NCDESTROY. Atomic, because the loop's thread writes
  // it while other threads may post through it.
  std::atomic<HWND> window{nullptr};
  WindowProc proc;
};

// Finds its hostWindow in the window's user data, offers the message to the backend's procedure
// and falls back to the system's default handling. Messages that arrive before WM_NCCREATE find no
// pointer and go straight to the default.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* w = reinterpret_cast<hostWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    w = static_cast<hostWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    // Stored here and not after CreateWindowExW returns, so calls made by the procedure during
    // creation already find the window.
    w->window = hwnd;
  }
  if (w != nullptr && w->proc) {
    Message m{msg, static_cast<uint64_t>(wparam), static_cast<int64_t>(lparam)};
    // Version 4: the event in the low word, the icon's id in the high one.
    if (msg == kSystrayMessage) m.lparam = LOWORD(lparam);
    // True from the backend means handled, and the system gets 0.
    if (w->proc(m)) return 0;
  }
  // The last message a window receives. Clearing the handle turns later posts into no-ops instead
  // of aiming them at a dead window.
  if (msg == WM_NCDESTROY && w != nullptr) w->window = nullptr;
  // Unhandled messages need the default answer: for WM_QUERYENDSESSION it is TRUE, which lets the
  // log-on end.
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

// The returned record points into title, so the caller must keep that string alive and unchanged
// until the menu call is done.
MENUITEMINFOW menuItemInfo(const MenuEntry& e, std::wstring& title) {
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  mi.wID = e.id;
  if (e.separator) {
    mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE;
    mi.fType = MFT_SEPARATOR;
    return mi;
  }
  // Copied unit by unit: wchar_t is 16 bits on Windows, so surrogate pairs pass through as they
  // are.
  title.assign(e.title.begin(), e.title.end());
  mi.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_ID | MIIM_STATE;
  mi.fType = MFT_STRING;
  mi.dwTypeData = title.data();
  mi.cch = static_cast<UINT>(title.size());
  // The state is written whole on each call, so a row that is no longer checked or disabled loses
  // the old flag.
  mi.fState = (e.disabled ? MFS_DISABLED : 0u) | (e.checked ? MFS_CHECKED : 0u);
  // Without the mask bit an update leaves the row's present bitmap alone; the submenu below
  // follows the same rule.
  if (e.bitmap != 0) {
    mi.fMask |= MIIM_BITMAP;
    mi.hbmpItem = reinterpret_cast<HBITMAP>(e.bitmap);
  }
  if (e.submenu != 0) {
    mi.fMask |= MIIM_SUBMENU;
    mi.hSubMenu = reinterpret_cast<HMENU>(e.submenu);
  }
  return mi;
}

// A 32-bit DIB whose pixels start transparent, so the menu shows the
// icon's own alpha around it.
base::Result<Handle> iconToBitmap(Handle icon) {
  const int cx = ::GetSystemMetrics(SM_CXSMICON), cy = ::GetSystemMetrics(SM_CYSMICON);
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return base::Unexpected(lastError("GetDC"));
  HDC mem = ::CreateCompatibleDC(screen);
  if (mem == nullptr) {
    // Read before ReleaseDC, which could change the last error.
    base::Error e = lastError("CreateCompatibleDC");
    ::ReleaseDC(nullptr, screen);
    return base::Unexpected(e);
  }
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = cx;
  bi.bmiHeader.biHeight = -cy;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  // The section's pixel memory belongs to the bitmap and goes with DeleteObject, so it is not
  // freed separately.
  void* bits = nullptr;
  HBITMAP bmp = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Stays empty on success. Both outcomes run through the same release of the two device contexts
  // before it is looked at.
  base::Error err;
  if (bmp == nullptr) {
    err = lastError("CreateDIBSection");
  } else {
    // The previous bitmap is selected back afterwards, because a bitmap still selected into a
    // device context cannot be deleted.
    HGDIOBJ old = ::SelectObject(mem, bmp);
    if (!::DrawIconEx(mem, 0, 0, reinterpret_cast<HICON>(icon), cx, cy, 0, nullptr, DI_NORMAL))
      err = lastError("DrawIconEx");
    ::SelectObject(mem, old);
  }
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  if (err) {
    if (bmp != nullptr) ::DeleteObject(bmp);
    return base::Unexpected(err);
  }
  // The caller owns the bitmap from here on.
  return reinterpret_cast<Handle>(bmp);
}

}  // namespace

// The lambdas share one hostWindow, which lives as long as a copy of them does. The window itself
// holds only a raw pointer to it, so the table must outlive the window.
API HostAPI() {
  auto w = std::make_shared<hostWindow>();
  API a;
  a.RegisterWindowMessage = [](const std::string& name) {
    return static_cast<uint32_t>(::RegisterWindowMessageW(base::Utf16(name).c_str()));
  };
  // Call it on the thread that will run GetMessage: a window's messages go to the queue of the
  // thread that created it.
  a.CreateWindow = [w](WindowProc proc) -> base::Error {
    // Set before the window exists, since CreateWindowExW already sends messages to the procedure.
    w->proc = std::move(proc);
    w->instance = ::GetModuleHandleW(nullptr);
    if (w->instance == nullptr) return lastError("GetModuleHandleW");
    HICON icon = ::LoadIconW(nullptr, IDI_APPLICATION);
    if (icon == nullptr) return lastError("LoadIconW");
    HCURSOR cursor = ::LoadCursorW(nullptr, IDC_ARROW);
    if (cursor == nullptr) return lastError("LoadCursorW");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = w->instance;
    wc.hIcon = icon;
    wc.hIconSm = icon;
    wc.hCursor = cursor;
    // The API takes a system colour index plus one in place of a brush handle.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    // A tray of this process ended without its WM_CLOSE: same procedure.
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return lastError("RegisterClassExW");
    // A top-level window, never shown: a message-only one would not hear
    // the "TaskbarCreated" broadcast or WM_ENDSESSION.
    HWND hwnd = ::CreateWindowExW(0, kClassName, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, w->instance, w.get());
    if (hwnd == nullptr) return lastError("CreateWindowExW");
    // An elevated tray still hears the broadcast of a user's Explorer.
    ::ChangeWindowMessageFilterEx(hwnd, ::RegisterWindowMessageW(L"TaskbarCreated"), MSGFLT_ALLOW, nullptr);
    ::ShowWindow(hwnd, SW_HIDE);
    ::UpdateWindow(hwnd);
    return {};
  };
  // The window goes first, as a class with open windows cannot be unregistered. It must run on the
  // window's own thread; WM_DESTROY and WM_NCDESTROY are handled inside the inner call.
  a.DestroyWindow = [w] {
    if (HWND hwnd = w->window.load()) ::DestroyWindow(hwnd);
    ::UnregisterClassW(kClassName, w->instance);
  };
  // The shell knows the icon by window and id together, so add, modify and delete must all carry
  // the same pair.
  a.ShellNotifyIcon = [w](int op, const NotifyIcon& n) -> base::Error {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = w->window.load();
    d.uID = n.id;
    d.uFlags = n.flags;
    // Version 4 shows the standard tooltip only when asked to.
    if (n.flags & NIF_TIP) d.uFlags |= NIF_SHOWTIP;
    d.uCallbackMessage = n.callbackMessage;
    d.hIcon = reinterpret_cast<HICON>(n.icon);
    // Cuts the tip to fit the terminator: szTip has 128 units, so a tip of 200 keeps 127 and the
    // zero lands at index 127.
    const size_t len = std::min(n.tip.size(), std::size(d.szTip) - 1);
    std::copy_n(n.tip.begin(), len, d.szTip);
    d.szTip[len] = 0;
    if (!::Shell_NotifyIconW(static_cast<DWORD>(op), &d))
      return lastError(op == NIM_ADD ? "Shell_NotifyIconW(NIM_ADD)"
                                     : op == NIM_MODIFY ? "Shell_NotifyIconW(NIM_MODIFY)" : "Shell_NotifyIconW(NIM_DELETE)");
    // The version belongs to the added icon, so it is set after each add, also when the icon
    // returns after a taskbar restart. windowProc's reading of the low word depends on it.
    if (op == NIM_ADD) {
      d.uVersion = NOTIFYICON_VERSION_4;
      if (!::Shell_NotifyIconW(NIM_SETVERSION, &d)) return lastError("Shell_NotifyIconW(NIM_SETVERSION)");
    }
    return {};
  };
  a.CreatePopupMenu = []() -> base::Result<Handle> {
    HMENU m = ::CreatePopupMenu();
    if (m == nullptr) return base::Unexpected(lastError("CreatePopupMenu"));
    MENUINFO mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIM_APPLYTOSUBMENUS;
    ::SetMenuInfo(m, &mi);
    return reinterpret_cast<Handle>(m);
  };
  a.CreateMenu = []() -> base::Result<Handle> {
    HMENU m = ::CreateMenu();
    if (m == nullptr) return base::Unexpected(lastError("CreateMenu"));
    return reinterpret_cast<Handle>(m);
  };
  a.InsertMenuItem = [](Handle menu, uint32_t position, const MenuEntry& e) -> base::Error {
    std::wstring title;
    MENUITEMINFOW mi = menuItemInfo(e, title);
    // TRUE makes the number a zero-based position, while SetMenuItemInfoW below gets FALSE and
    // looks the row up by id.
    if (!::InsertMenuItemW(reinterpret_cast<HMENU>(menu), position, TRUE, &mi)) return lastError("InsertMenuItemW");
    return {};
  };
  a.SetMenuItemInfo = [](Handle menu, uint32_t id, const MenuEntry& e) -> base::Error {
    std::wstring title;
    MENUITEMINFOW mi = menuItemInfo(e, title);
    if (!::SetMenuItemInfoW(reinterpret_cast<HMENU>(menu), id, FALSE, &mi)) return lastError("SetMenuItemInfoW");
    return {};
  };
  // RemoveMenu detaches a submenu without destroying it, so a hidden parent can be inserted again
  // with the same handle.
  a.RemoveMenu = [](Handle menu, uint32_t id) -> base::Error {
    if (!::RemoveMenu(reinterpret_cast<HMENU>(menu), id, MF_BYCOMMAND)) return lastError("RemoveMenu");
    return {};
  };
  // Posting does not wait for the message to be handled. With no window the message is dropped.
  a.PostMessage = [w](const Message& m) {
    if (HWND hwnd = w->window.load())
      ::PostMessageW(hwnd, m.msg, static_cast<WPARAM>(m.wparam), static_cast<LPARAM>(m.lparam));
  };
  a.PostQuitMessage = [] { ::PostQuitMessage(0); };
  // Handles one message per call. GetMessageW has three outcomes despite its BOOL: -1 is an error,
  // 0 is WM_QUIT and ends the loop, and other values mean a message to dispatch.
  a.GetMessage = []() -> base::Result<bool> {
    MSG msg{};
    const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
    if (r == -1) return base::Unexpected(lastError("GetMessageW"));
    if (r == 0) return false;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
    return true;
  };
  a.GetCursorPos = []() -> std::pair<int32_t, int32_t> {
    POINT p{};
    ::GetCursorPos(&p);
    return {p.x, p.y};
  };
  // Blocks while the menu is open and runs its own message loop, so the window procedure is
  // re-entered. A chosen row arrives as WM_COMMAND. The menu's bottom edge sits at y, so it opens
  // upwards.
  a.TrackPopupMenu = [w](Handle menu, int32_t x, int32_t y) {
    HWND hwnd = w->window.load();
    // Without the foreground the menu would not close on a click elsewhere.
    ::SetForegroundWindow(hwnd);
    ::TrackPopupMenu(reinterpret_cast<HMENU>(menu), TPM_BOTTOMALIGN, x, y, 0, hwnd, nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
  };
  a.LoadImageFromFile = [](const std::string& path) -> base::Result<Handle> {
    // Zero sizes with LR_DEFAULTSIZE select the system's standard icon size.
    HANDLE h = ::LoadImageW(nullptr, base::Utf16(path).c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (h == nullptr) return base::Unexpected(lastError("LoadImageW"));
    return reinterpret_cast<Handle>(h);
  };
  a.IconToBitmap = iconToBitmap;
  a.TempDir = []() -> std::string {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    // A result above the buffer size is the length needed, not a path; both failures fall back to
    // the current directory. Trailing backslashes are then cut because iconFileName adds its own
    // separator.
    if (n == 0 || n > MAX_PATH) return ".";
    while (n > 0 && buf[n - 1] == L'\\') --n;
    return base::Utf8(std::wstring_view(buf, n));
  };
  return a;
}

}  // namespace win32

base::Result<std::unique_ptr<Backend>> NewPlatformBackend() { return win32::NewBackend(win32::HostAPI()); }

}  // namespace rodiravo::pkg::trayicon
