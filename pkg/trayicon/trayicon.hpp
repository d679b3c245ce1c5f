// The notification-area library: one icon, its tooltip and a menu of items
// that keep their creation order, can be hidden and shown in place, and
// report clicks on a queue per item. The platform part is a Backend; the
// item logic here is the same on every platform. All operations are safe
// from any task; the backend's loop runs on the thread that calls Run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/base/shared_mutex.hpp"

namespace rodiravo::pkg::trayicon {

// A click is handed over only to a receiver that waits at that moment.
class ClickQueue {
 public:
  // True when a waiting receiver took the click.
  bool Offer();
  // Waits for a click; false when the queue closed or ctx ended.
  bool Wait(const base::Context& ctx);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ = 0;
  uint64_t clicks_ = 0, taken_ = 0;
  bool closed_ = false;
};

class Tray;

// One menu entry. Made only by the Tray's add operations; lives as long as
// the Tray.
class MenuItem {
 public:
  struct State {
    std::string title, tooltip;
    bool disabled = false, checked = false, checkable = false, hidden = false, keepOpen = false;
    std::vector<uint8_t> icon;  // ICO bytes; empty: none
  };

  ClickQueue& ClickedCh() { return clicked_; }
  uint32_t ID() const { return id_; }
  uint32_t ParentID() const;
  State Snapshot() const;
  std::string String() const;

  MenuItem* AddSubMenuItem(const std::string& title, const std::string& tooltip);
  MenuItem* AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);
  void SetTitle(const std::string& t);
  void SetTooltip(const std::string& t);
  void SetIcon(const std::vector<uint8_t>& ico);
  void Check() { setFlag(&State::checked, true); }
  void Uncheck() { setFlag(&State::checked, false); }
  void Enable() { setFlag(&State::disabled, false); }
  void Disable() { setFlag(&State::disabled, true); }
  // A hidden item stays hidden until Show, whatever else changes on it.
  void Show();
  void Hide();
  void KeepMenuOpen();

 private:
  friend class Tray;
  MenuItem(Tray& tray, uint32_t id, MenuItem* parent) : tray_(tray), id_(id), parent_(parent) {}
  void setFlag(bool State::*f, bool v);

  Tray& tray_;
  const uint32_t id_;
  MenuItem* const parent_;
  ClickQueue clicked_;
  mutable std::mutex mu_;
  State st_;
};

// A row of a menu as the backend draws it.
struct Row {
  uint32_t id = 0;
  bool separator = false;
  MenuItem* item = nullptr;  // nullptr for separators
};

// The menu as last published: what a backend shows. A panel reads one
// consistent state, never one half-way through a refresh of many rows.
struct MenuView {
  struct Entry {
    bool separator = false;
    MenuItem::State state;
    std::vector<uint32_t> children;  // in creation order, separators included
  };
  std::map<uint32_t, Entry> entries;  // 0: the root
  const Entry* Get(uint32_t id) const {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
  }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Makes the icon and the menu; the ready function runs only after success.
  virtual base::Error Init(Tray& tray) = 0;
  // Serves the icon until Quit; returns then.
  virtual void Loop() = 0;
  virtual void Quit() = 0;
  // An item was added, changed, hidden or shown, or a separator added; the
  // change is in Tray::View already.
  virtual void Changed(uint32_t id) = 0;
  virtual void SetIcon(const std::vector<uint8_t>& ico) = 0;
  virtual base::Error SetTooltip(const std::string& text) = 0;
};

class Tray {
 public:
  explicit Tray(std::unique_ptr<Backend> backend);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Init, the ready function on a task of its own, the loop; returns when
  // the loop ends. The exit function runs when the loop ends, and also on the
  // loop's task when the user's session ends (SessionEnding). A failed init
  // is returned (logged too), and neither function runs.
  base::Error Run(std::function<void()> onReady, std::function<void()> onExit);
  // Ends the loop; later calls do nothing.
  void Quit();

  // Changes made while an Update is open, on any task, are published
  // together when the last open one closes: a refresh that sets many rows
  // is shown whole. Changes outside one are published at once.
  class Update {
   public:
    explicit Update(Tray& t);
    ~Update();
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

   private:
    Tray& tray_;
  };

  MenuItem* AddMenuItem(const std::string& title, const std::string& tooltip);
  MenuItem* AddMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);
  void AddSeparator();
  void SetIcon(const std::vector<uint8_t>& ico);
  base::Error SetTooltip(const std::string& text);

  // For backends: the visible rows of a menu (0: the root) in creation
  // order, the item of an id, and a click on an id.
  std::vector<Row> Rows(uint32_t parentId) const;
  bool HasChildren(uint32_t id) const;
  MenuItem* Find(uint32_t id) const;
  // Offers the click to the item's queue; false for an unknown id.
  bool Clicked(uint32_t id);
  // The user's session ends (Windows ends the process once this returns):
  // the exit function runs now, on the loop's task; the loop goes on.
  void SessionEnding();
  std::vector<uint8_t> Icon() const;
  std::string Tooltip() const;
  // The menu as last published.
  std::shared_ptr<const MenuView> View() const;

 private:
  friend class MenuItem;
  MenuItem* add(MenuItem* parent, const std::string& title, const std::string& tooltip, bool checkable, bool checked);
  void changed(uint32_t id);
  void publish();

  std::unique_ptr<Backend> backend_;
  mutable base::SharedMutex mu_;
  uint32_t nextId_ = 0;
  std::map<uint32_t, std::unique_ptr<MenuItem>> items_;
  // parent id -> child ids in order (separators included; root only)
  std::map<uint32_t, std::vector<uint32_t>> children_;
  std::map<uint32_t, bool> separators_;
  std::vector<uint8_t> icon_;
  std::string tooltip_;
  // Publication: open updates, ids changed since the last view, the view.
  mutable std::mutex pubMu_;
  int updates_ = 0;
  std::set<uint32_t> pending_;
  std::shared_ptr<const MenuView> view_;
  std::once_flag quitOnce_;
  std::atomic<bool> running_{false};
  std::function<void()> onExit_;  // set before the loop starts, run on its task
};

// The platform's backend (the status-notifier item on Linux desktops).
base::Result<std::unique_ptr<Backend>> NewPlatformBackend();

}  // namespace rodiravo::pkg::trayicon
