// The Windows notification-area backend, written against a table of the
// Windows calls it needs so the logic runs anywhere (tests use a fake);
// HostAPI fills the table with the user32, gdi32 and shell32 calls.
// Menu work may come from any task: one lock guards the menu tables; the
// window procedure runs on the loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/trayicon/trayicon.hpp"

namespace rodiravo::pkg::trayicon::win32 {

using Handle = uintptr_t;

inline constexpr uint32_t WM_DESTROY = 2, WM_CLOSE = 16, WM_ENDSESSION = 22, WM_COMMAND = 273,
                          WM_LBUTTONUP = 514, WM_RBUTTONUP = 517, WM_QUIT = 18;
inline constexpr uint32_t kSystrayMessage = 1025, kReopenMenu = 1026;
inline constexpr int NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2;
inline constexpr uint32_t NIF_MESSAGE = 1, NIF_ICON = 2, NIF_TIP = 4;

// The notify-icon record as the shell takes it.
struct NotifyIcon {
  uint32_t id = 100;
  uint32_t flags = NIF_MESSAGE;
  uint32_t callbackMessage = kSystrayMessage;
  Handle icon = 0;
  std::u16string tip;  // at most 127 units
};

// One menu entry (MENUITEMINFOW reduced to what the tray sets).
struct MenuEntry {
  uint32_t id = 0;
  bool separator = false;
  std::u16string title;
  bool disabled = false, checked = false;
  Handle bitmap = 0, submenu = 0;
};

struct Message {
  uint32_t msg = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// The backend's window procedure: true when it handled the message (the
// result is 0), false for the default procedure.
using WindowProc = std::function<bool(const Message&)>;

// The Windows calls behind the backend; an error stands for a failed call.
struct API {
  std::function<uint32_t(const std::string& name)> RegisterWindowMessage;
  // Registers the class and makes the hidden window; every message sent or
  // posted to it goes to proc, on the thread that made it.
  std::function<base::Error(WindowProc proc)> CreateWindow;
  // Destroys the window (its WM_DESTROY reaches proc before this returns)
  // and unregisters the class.
  std::function<void()> DestroyWindow;
  std::function<base::Error(int op, const NotifyIcon&)> ShellNotifyIcon;
  std::function<base::Result<Handle>()> CreatePopupMenu;
  std::function<base::Result<Handle>()> CreateMenu;
  std::function<base::Error(Handle menu, uint32_t position, const MenuEntry&)> InsertMenuItem;
  std::function<base::Error(Handle menu, uint32_t id, const MenuEntry&)> SetMenuItemInfo;  // by command
  std::function<base::Error(Handle menu, uint32_t id)> RemoveMenu;
  // To the window from any thread; nothing happens while there is none.
  std::function<void(const Message&)> PostMessage;
  std::function<void()> PostQuitMessage;
  // Waits for the thread's next message and dispatches it to the window
  // procedure; false ends the loop (WM_QUIT), an error logs.
  std::function<base::Result<bool>()> GetMessage;
  std::function<std::pair<int32_t, int32_t>()> GetCursorPos;
  std::function<void(Handle menu, int32_t x, int32_t y)> TrackPopupMenu;
  std::function<base::Result<Handle>(const std::string& path)> LoadImageFromFile;
  std::function<base::Result<Handle>(Handle icon)> IconToBitmap;
  std::function<std::string()> TempDir;
};

// UTF-8 to UTF-16; a NUL character is an error.
base::Result<std::u16string> toUTF16(const std::string& s);
// "systray_temp_icon_" + the MD5 of the bytes in hex, in dir.
std::string iconFileName(const std::string& dir, const std::vector<uint8_t>& bytes);

std::unique_ptr<Backend> NewBackend(API api);

#ifdef _WIN32
// The real calls. The notify icon speaks NOTIFYICON_VERSION_4: the window
// procedure hands the backend the event of the callback's low word.
API HostAPI();
#endif

}  // namespace rodiravo::pkg::trayicon::win32
