/*
 * Runs a notification icon and its popup menu through a table of system calls. Init creates the
 * window, adds the icon and makes the root menu; Loop then pumps messages, which come back through
 * wndProc and turn into clicks, popups or teardown. Changed, SetIcon and SetTooltip push the
 * tray's state to the shell, with the menus guarded by mu_ and the icon record by nidMu_. Quit
 * only posts WM_CLOSE, so teardown stays on the loop's thread: the window is destroyed, WM_DESTROY
 * deletes the icon, and the quit message ends Loop.
 */
#include "pkg/trayicon/win32.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::pkg::trayicon::win32 {

// Fails on a NUL, which would end the text early in a zero-terminated Windows string.
base::Result<std::u16string> toUTF16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(std::string_view(s).substr(i));
    i += r.width;
    if (r.rune == 0) return base::Unexpected(base::Error::New("invalid argument: text holds a NUL character"));
    if (r.rune >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xf600, whose upper bits 0x3d give 0xd83d and
      // whose lower ten bits 0x200 give 0xde00.
      char32_t v = r.rune - 0x10000;
      out += static_cast<char16_t>(0xd800 + (v >> 10));
      out += static_cast<char16_t>(0xdc00 + (v & 0x3ff));
    } else {
      out += static_cast<char16_t>(r.rune);
    }
  }
  return out;
}

// The name comes from the content, so equal pictures share one file and one entry in images_.
// MD5's 16 bytes become 32 hex digits.
std::string iconFileName(const std::string& dir, const std::vector<uint8_t>& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += base::Sprintf("%02x", md[i]);
  return dir + "/systray_temp_icon_" + hex;
}

namespace {

class backend : public Backend {
 public:
  explicit backend(API api) : api_(std::move(api)) {}

  base::Error Init(Tray& tray) override {
    tray_ = &tray;
    // Registered before the window exists, so wndProc can recognise it from the start. Zero means
    // failure, and wndProc tests for that because WM_NULL is also message 0 and is posted after
    // each popup.
    taskbarCreated_ = api_.RegisterWindowMessage("TaskbarCreated");
    if (base::Error e = api_.CreateWindow([this](const Message& m) { return wndProc(m); })) return e;
    {
      std::lock_guard lk(nidMu_);
      if (base::Error e = api_.ShellNotifyIcon(NIM_ADD, nid_)) return e;
      // Set only after a successful add, so WM_DESTROY does not delete an icon that was never
      // there.
      nidAdded_ = true;
    }
    auto root = api_.CreatePopupMenu();
    if (!root) {
      base::Logf("Unable to create menu: %v", root.error());
      return root.error();
    }
    std::lock_guard lk(mu_);
    // Key 0 is the root menu; top-level items report 0 as their parent.
    menus_[0] = *root;
    return {};
  }

  void Loop() override {
    // A Quit from before the window existed had no window to post to.
    if (quit_) api_.PostMessage({WM_CLOSE, 0, 0});
    for (;;) {
      base::Result<bool> r = api_.GetMessage();
      if (!r) {
        base::Logf("Error at message loop: %v", r.error());
        return;
      }
      if (!*r) return;
    }
  }

  void Quit() override {
    // Set before posting: if the window is not there yet and the post is lost, Loop sees the flag
    // and posts again.
    quit_ = true;
    api_.PostMessage({WM_CLOSE, 0, 0});
  }

  // Brings one row in line with the tray. An id without an item is taken to be a separator.
  void Changed(uint32_t id) override {
    std::lock_guard lk(mu_);
    MenuItem* it = tray_->Find(id);
    if (it == nullptr) {
      addSeparator(id);
      return;
    }
    MenuItem::State st = it->Snapshot();
    // A hidden item stays out of its menu until shown; its fields are kept.
    if (st.hidden) {
      hide(*it);
      return;
    }
    if (base::Error e = addOrUpdate(*it, st)) base::Logf("Unable to addOrUpdateMenuItem: %v", e);
  }

  void SetIcon(const std::vector<uint8_t>& ico) override {
    base::Result<Handle> h = iconFrom(ico);
    if (!h) {
      base::Logf("Unable to set icon: %v", h.error());
      return;
    }
    std::lock_guard lk(nidMu_);
    nid_.icon = *h;
    // The flags add up and are not cleared, so a later add after a taskbar restart carries both
    // picture and tooltip.
    nid_.flags |= NIF_ICON;
    if (base::Error e = api_.ShellNotifyIcon(NIM_MODIFY, nid_)) base::Logf("Unable to set icon: %v", e);
  }

  // Text that cannot be converted is refused before the icon record is touched.
  base::Error SetTooltip(const std::string& text) override {
    base::Result<std::u16string> t = toUTF16(text);
    if (!t) return t.error();
    std::lock_guard lk(nidMu_);
    nid_.tip = t->substr(0, 127);  // the record holds 128 units with the terminator
    nid_.flags |= NIF_TIP;
    return api_.ShellNotifyIcon(NIM_MODIFY, nid_);
  }

 private:
  // On the loop's thread; re-entered when a call here sends a message
  // (DestroyWindow, the popup menu's own loop).
  bool wndProc(const Message& m) {
    if (m.msg == WM_DESTROY) {
      {
        std::lock_guard lk(nidMu_);
        // The window still exists during WM_DESTROY, so its handle still identifies the icon.
        // Clearing nidAdded_ prevents a second delete when WM_ENDSESSION came first.
        if (nidAdded_) (void)api_.ShellNotifyIcon(NIM_DELETE, nid_);
        nidAdded_ = false;
      }
      api_.PostQuitMessage();
    } else if (m.msg == WM_CLOSE) {
      // Sends WM_DESTROY back into this procedure before returning, so no lock may be held here.
      api_.DestroyWindow();
    } else if (m.msg == WM_ENDSESSION) {
      // The log-on ends: the icon goes and the program's exit work runs now,
      // as the process may be ended once this returns; the loop goes on.
      {
        std::lock_guard lk(nidMu_);
        if (nidAdded_) (void)api_.ShellNotifyIcon(NIM_DELETE, nid_);
        nidAdded_ = false;
      }
      // Runs outside nidMu_: exit work that sets the icon or tooltip would otherwise deadlock on
      // this thread.
      tray_->SessionEnding();
    } else if (m.msg == WM_COMMAND) {
      if (static_cast<int32_t>(m.wparam) != -1) clicked(static_cast<uint32_t>(m.wparam));
    } else if (m.msg == kSystrayMessage) {
      if (m.lparam == WM_LBUTTONUP || m.lparam == WM_RBUTTONUP) {
        auto [x, y] = api_.GetCursorPos();
        // Remembered so that kReopenMenu can show the menu at the same place, wherever the pointer
        // is by then.
        point_ = {x, y};
        pointSet_ = true;
        showAt(x, y);
      }
    } else if (m.msg == kReopenMenu) {
      if (pointSet_) showAt(point_.first, point_.second);
    } else if (taskbarCreated_ != 0 && m.msg == taskbarCreated_) {
      std::lock_guard lk(nidMu_);
      (void)api_.ShellNotifyIcon(NIM_ADD, nid_);
      nidAdded_ = true;
    } else {
      // Leaves the message to the window's default handling.
      return false;
    }
    return true;
  }

  void clicked(uint32_t id) {
    MenuItem* it = tray_->Find(id);
    if (it == nullptr) {
      base::Logf("No menu item with ID %v", id);
      return;
    }
    tray_->Clicked(id);
    // Posted rather than shown directly, so handling of the current click finishes before the menu
    // opens again.
    if (it->Snapshot().keepOpen) api_.PostMessage({kReopenMenu, 0, 0});
  }

  // The handle is copied and mu_ released first, because TrackPopupMenu returns only when the menu
  // closes. Holding the lock would stall Changed that long and deadlock if a message handled
  // meanwhile needed it.
  void showAt(int32_t x, int32_t y) {
    Handle root;
    {
      std::lock_guard lk(mu_);
      root = menus_[0];
    }
    api_.TrackPopupMenu(root, x, y);
  }

  base::Result<Handle> iconFrom(const std::vector<uint8_t>& ico) {
    const std::string path = iconFileName(api_.TempDir(), ico);
    // Written whole or not at all: a file of this name is used as it stands.
    if (!base::FileExists(path)) {
      if (base::Error e = base::WriteFileAtomic(path, base::ByteView(ico.data(), ico.size()), 0644)) {
        base::Logf("Unable to write icon data to temp file: %v", e);
        return base::Unexpected(e);
      }
    }
    // Held across both lookup and load, so two threads asking for the same picture load it once.
    // Failed loads are not cached and are tried again next time.
    std::lock_guard lk(imgMu_);
    auto c = images_.find(path);
    if (c != images_.end()) return c->second;
    base::Result<Handle> h = api_.LoadImageFromFile(path);
    if (!h) return h;
    images_[path] = *h;
    return *h;
  }

  // Under mu_.
  std::vector<uint32_t>& visible(uint32_t menu) { return visible_[menu]; }
  // Keeps v sorted without duplicates, so an id's index in v is also its row in the menu. With v =
  // {2, 5}, id 3 goes in at index 1, between the two rows.
  uint32_t insertIndex(std::vector<uint32_t>& v, uint32_t id) {
    auto pos = std::lower_bound(v.begin(), v.end(), id);
    if (pos == v.end() || *pos != id) pos = v.insert(pos, id);
    return static_cast<uint32_t>(pos - v.begin());
  }

  void addSeparator(uint32_t id) {
    std::vector<uint32_t>& v = visible(0);
    // Separators live in the root menu only, and a repeated call for the same id changes nothing.
    if (std::binary_search(v.begin(), v.end(), id)) return;
    MenuEntry e;
    e.id = id;
    e.separator = true;
    uint32_t pos = insertIndex(v, id);
    if (base::Error err = api_.InsertMenuItem(menus_[0], pos, e)) {
      // Not in the menu, so not in the list: later positions stay right.
      v.erase(std::find(v.begin(), v.end(), id));
      base::Logf("Unable to addSeparator: %v", err);
    }
  }

  void hide(MenuItem& it) {
    const uint32_t parent = it.ParentID();
    std::vector<uint32_t>& v = visible(parent);
    auto at = std::find(v.begin(), v.end(), it.ID());
    if (at == v.end()) return;
    // The id leaves the list only once the row has left the menu; otherwise later insert positions
    // would be off.
    if (base::Error e = api_.RemoveMenu(menus_[parent], it.ID())) {
      base::Logf("Unable to hideMenuItem: %v", e);
      return;
    }
    v.erase(at);
  }

  // Updates the row in place if it is listed, or else inserts it at its sorted position. Runs
  // under mu_. A title holding a NUL is refused before a menu is touched.
  base::Error addOrUpdate(MenuItem& it, const MenuItem::State& st) {
    base::Result<std::u16string> title = toUTF16(st.title);
    if (!title) return title.error();
    MenuEntry e;
    e.id = it.ID();
    e.title = *title;
    e.disabled = st.disabled;
    e.checked = st.checked;
    // A picture that fails to load or convert is logged, and the row still appears without it.
    if (!st.icon.empty()) {
      base::Result<Handle> icon = iconFrom(st.icon);
      if (!icon) {
        base::Logf("Unable to load icon from temp file: %v", icon.error());
      } else if (auto bmp = api_.IconToBitmap(*icon); !bmp) {
        base::Logf("Unable to convert icon to bitmap: %v", bmp.error());
      } else {
        e.bitmap = *bmp;
      }
    }
    const uint32_t parent = it.ParentID();
    if (parent != 0 && !menus_.count(parent)) {
      // The first child makes its parent a submenu.
      base::Result<Handle> sub = api_.CreateMenu();
      if (!sub) return sub.error();
      menus_[parent] = *sub;
      MenuItem* p = tray_->Find(parent);
      MenuItem::State ps = p->Snapshot();
      std::vector<uint32_t>& pv = visible(p->ParentID());
      // A hidden parent has no row to update now. Its new menu is already in menus_, and is
      // attached when the parent is shown again.
      if (std::binary_search(pv.begin(), pv.end(), parent)) {
        MenuEntry pe;
        pe.id = parent;
        if (auto pt = toUTF16(ps.title)) pe.title = *pt;
        pe.disabled = ps.disabled;
        pe.checked = ps.checked;
        pe.submenu = *sub;
        if (base::Error err = api_.SetMenuItemInfo(menus_[p->ParentID()], parent, pe)) return err;
      }
    }
    // Checked with count first, because indexing would create an empty entry and make this item
    // look like it already had a submenu.
    if (menus_.count(it.ID())) e.submenu = menus_[it.ID()];
    std::vector<uint32_t>& v = visible(parent);
    // A failed update falls through to an insert. The id is already listed then, so insertIndex
    // returns its present position.
    if (std::binary_search(v.begin(), v.end(), it.ID()) && !api_.SetMenuItemInfo(menus_[parent], it.ID(), e)) return {};
    uint32_t pos = insertIndex(v, it.ID());
    if (base::Error err = api_.InsertMenuItem(menus_[parent], pos, e)) {
      // Without a row the id must not stay listed, or the next change would try to update it and
      // later positions would shift.
      v.erase(std::find(v.begin(), v.end(), it.ID()));
      return err;
    }
    return {};
  }

  API api_;
  Tray* tray_ = nullptr;
  uint32_t taskbarCreated_ = 0;
  std::mutex mu_;  // menus_, visible_
  // Keyed by the id of the item that owns the submenu.
  std::map<uint32_t, Handle> menus_;
  // The ids shown in each menu, sorted and matching its rows one to one.
  std::map<uint32_t, std::vector<uint32_t>> visible_;
  std::mutex nidMu_;
  NotifyIcon nid_;
  bool nidAdded_ = false;
  // Taken while mu_ is held when a row's picture is loaded, so mu_ must not be taken under it.
  std::mutex imgMu_;
  std::map<std::string, Handle> images_;
  // Used only by wndProc on the loop's thread, hence no lock.
  std::pair<int32_t, int32_t> point_{0, 0};
  bool pointSet_ = false;
  std::atomic<bool> quit_{false};
};

}  // namespace

std::unique_ptr<Backend> NewBackend(API api) { return std::make_unique<backend>(std::move(api)); }

}  // namespace rodiravo::pkg::trayicon::win32
