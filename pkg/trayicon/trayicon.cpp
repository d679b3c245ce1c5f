/*
 * Holds the tray's menu model and passes its changes to a platform backend. Item setters such as
 * SetTitle store the new state, release the item's lock and report the id to changed(), which
 * publishes at once or, while an Update is alive, leaves it pending. publish() builds a new
 * immutable MenuView, swaps it in and then names the changed ids to the backend. Clicks travel the
 * other way, from Clicked() into the item's ClickQueue, where a task waits for them. Locks nest as
 * pubMu_, mu_, then the item's own, so changed() must be called with none of them held.
 */
#include "pkg/trayicon/trayicon.hpp"

#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::pkg::trayicon {

// A click is accepted only if someone is waiting and the last one has been taken; otherwise it is
// dropped, not stored. With clicks_ 1 and taken_ 0, a second click is refused.
bool ClickQueue::Offer() {
  std::lock_guard lk(mu_);
  if (closed_ || waiting_ == 0 || clicks_ > taken_) return false;
  ++clicks_;
  cv_.notify_one();
  return true;
}

bool ClickQueue::Wait(const base::Context& ctx) {
  // Registered before the lock: an already ended ctx runs it at once.
  std::stop_callback wake(ctx.StopToken(), [this] {
    // Taken so that the wake-up cannot fall between the waiter's check of the condition and its
    // sleep.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  // Declared after the stop callback and thus released before it: the callback's destructor may
  // wait for a running callback that needs this mutex.
  std::unique_lock lk(mu_);
  ++waiting_;
  cv_.wait(lk, [&] { return closed_ || clicks_ > taken_ || ctx.Err(); });
  --waiting_;
  // An accepted click wins over a close or an ended context that arrives at the same time.
  if (clicks_ > taken_) {
    ++taken_;
    return true;
  }
  return false;
}

void ClickQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

uint32_t MenuItem::ParentID() const { return parent_ ? parent_->id_ : 0; }

MenuItem::State MenuItem::Snapshot() const {
  std::lock_guard lk(mu_);
  return st_;
}

std::string MenuItem::String() const {
  std::string title = Snapshot().title;
  if (parent_) return base::Sprintf("MenuItem[%d, parent %d, %q]", id_, parent_->id_, title);
  return base::Sprintf("MenuItem[%d, %q]", id_, title);
}

MenuItem* MenuItem::AddSubMenuItem(const std::string& title, const std::string& tooltip) {
  return tray_.add(this, title, tooltip, false, false);
}
MenuItem* MenuItem::AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked) {
  return tray_.add(this, title, tooltip, true, checked);
}

void MenuItem::SetTitle(const std::string& t) {
  {
    std::lock_guard lk(mu_);
    st_.title = t;
  }
  tray_.changed(id_);
}
void MenuItem::SetTooltip(const std::string& t) {
  {
    std::lock_guard lk(mu_);
    st_.tooltip = t;
  }
  tray_.changed(id_);
}
void MenuItem::SetIcon(const std::vector<uint8_t>& ico) {
  {
    std::lock_guard lk(mu_);
    st_.icon = ico;
  }
  tray_.changed(id_);
}
// An unchanged flag publishes nothing, unlike a title set again to the same text.
void MenuItem::setFlag(bool State::*f, bool v) {
  {
    std::lock_guard lk(mu_);
    if (st_.*f == v) return;
    st_.*f = v;
  }
  tray_.changed(id_);
}
void MenuItem::Show() { setFlag(&State::hidden, false); }
void MenuItem::Hide() { setFlag(&State::hidden, true); }
// Announces no change; a published view picks the flag up at the next publish.
void MenuItem::KeepMenuOpen() {
  std::lock_guard lk(mu_);
  st_.keepOpen = true;
}

Tray::Tray(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {
  auto v = std::make_shared<MenuView>();
  // Creates the root entry, so View() has a menu to return before the first item is added.
  v->entries[0];
  view_ = std::move(v);
}

Tray::~Tray() {
  for (auto& [id, it] : items_) it->clicked_.Close();
}

// Blocks in the backend's loop while onReady works on a thread of its own. That thread is joined
// on return, after the queues are closed, so an onReady blocked in a click wait can finish. If
// Init fails, neither callback runs.
base::Error Tray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  onExit_ = std::move(onExit);
  if (base::Error e = backend_->Init(*this)) {
    base::Logf("Unable to init instance: %v", e);
    return e;
  }
  running_ = true;
  std::jthread ready;
  if (onReady) ready = std::jthread([f = std::move(onReady)] { f(); });
  backend_->Loop();
  running_ = false;
  if (onExit_) onExit_();
  // Waiting receivers learn that the tray ended.
  std::shared_lock lk(mu_);
  for (auto& [id, it] : items_) it->clicked_.Close();
  return {};
}

// Runs the exit callback without ending the loop, so the callback must bear another run when Loop
// returns.
void Tray::SessionEnding() {
  if (onExit_) onExit_();
}

void Tray::Quit() {
  std::call_once(quitOnce_, [this] { backend_->Quit(); });
}

MenuItem* Tray::add(MenuItem* parent, const std::string& title, const std::string& tooltip, bool checkable,
                    bool checked) {
  MenuItem* it;
  {
    std::unique_lock lk(mu_);
    // Items and separators draw from one counter, so an id names one row; 0 is the key of the root
    // menu.
    uint32_t id = ++nextId_;
    auto owned = std::unique_ptr<MenuItem>(new MenuItem(*this, id, parent));
    it = owned.get();
    it->st_.title = title;
    it->st_.tooltip = tooltip;
    it->st_.checkable = checkable;
    it->st_.checked = checked;
    items_[id] = std::move(owned);
    children_[parent ? parent->id_ : 0].push_back(id);
  }
  // After the lock is released, since publish() takes mu_ again.
  changed(it->id_);
  return it;
}

MenuItem* Tray::AddMenuItem(const std::string& title, const std::string& tooltip) {
  return add(nullptr, title, tooltip, false, false);
}
MenuItem* Tray::AddMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked) {
  return add(nullptr, title, tooltip, true, checked);
}

void Tray::AddSeparator() {
  uint32_t id;
  {
    std::unique_lock lk(mu_);
    id = ++nextId_;
    separators_[id] = true;
    children_[0].push_back(id);
  }
  changed(id);
}

void Tray::SetIcon(const std::vector<uint8_t>& ico) {
  {
    std::unique_lock lk(mu_);
    icon_ = ico;
  }
  backend_->SetIcon(ico);
}

base::Error Tray::SetTooltip(const std::string& text) {
  {
    // Stored even if the backend then refuses it, so Tooltip() gives the text last asked for.
    std::unique_lock lk(mu_);
    tooltip_ = text;
  }
  if (base::Error e = backend_->SetTooltip(text)) {
    base::Logf("Unable to set tooltip: %v", e);
    return base::Errorf("Unable to set tooltip: %v", e);
  }
  return {};
}

std::vector<Row> Tray::Rows(uint32_t parentId) const {
  std::shared_lock lk(mu_);
  std::vector<Row> out;
  auto c = children_.find(parentId);
  if (c == children_.end()) return out;
  for (uint32_t id : c->second) {
    // Separators have no MenuItem; their row carries a null pointer, and Find() returns null for
    // their id.
    if (separators_.count(id)) {
      out.push_back({id, true, nullptr});
      continue;
    }
    MenuItem* it = items_.at(id).get();
    out.push_back({id, false, it});
  }
  return out;
}

bool Tray::HasChildren(uint32_t id) const {
  std::shared_lock lk(mu_);
  auto c = children_.find(id);
  return c != children_.end() && !c->second.empty();
}

MenuItem* Tray::Find(uint32_t id) const {
  std::shared_lock lk(mu_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.get();
}

bool Tray::Clicked(uint32_t id) {
  MenuItem* it = Find(id);
  if (it == nullptr) {
    base::Logf("No menu item with ID %v", id);
    return false;
  }
  // The result is ignored: true means that the item exists, not that a task received the click.
  it->clicked_.Offer();
  return true;
}

std::vector<uint8_t> Tray::Icon() const {
  std::shared_lock lk(mu_);
  return icon_;
}
std::string Tray::Tooltip() const {
  std::shared_lock lk(mu_);
  return tooltip_;
}

std::shared_ptr<const MenuView> Tray::View() const {
  std::lock_guard lk(pubMu_);
  return view_;
}

// Holds publishing back while it lives. Updates may overlap: with two alive, only the end of the
// last one publishes, with the ids gathered by then.
Tray::Update::Update(Tray& t) : tray_(t) {
  std::lock_guard lk(t.pubMu_);
  ++t.updates_;
}

Tray::Update::~Update() {
  {
    std::lock_guard lk(tray_.pubMu_);
    if (--tray_.updates_ > 0 || tray_.pending_.empty()) return;
  }
  tray_.publish();
}

void Tray::changed(uint32_t id) {
  {
    std::lock_guard lk(pubMu_);
    pending_.insert(id);
    if (updates_ > 0) return;
  }
  publish();
}

void Tray::publish() {
  std::vector<uint32_t> ids;
  {
    // Held while the view is built: a later state never gives way to an
    // earlier one published by a slower task.
    std::lock_guard pl(pubMu_);
    // Checked again because the callers released the lock: another task may have opened an Update
    // or already published these ids.
    if (updates_ > 0 || pending_.empty()) return;
    ids.assign(pending_.begin(), pending_.end());
    pending_.clear();
    auto v = std::make_shared<MenuView>();
    std::shared_lock lk(mu_);
    v->entries[0];
    for (const auto& [parent, kids] : children_) v->entries[parent].children = kids;
    for (const auto& [sid, on] : separators_) v->entries[sid].separator = true;
    for (const auto& [iid, it] : items_) v->entries[iid].state = it->Snapshot();
    view_ = std::move(v);
  }
  // Called without the locks and after the swap, so a backend that reads View() from here finds
  // the new state.
  if (backend_)
    for (uint32_t id : ids) backend_->Changed(id);
}

}  // namespace rodiravo::pkg::trayicon
