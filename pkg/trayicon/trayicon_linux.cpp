// Linux desktops: a StatusNotifierItem with its menu on com.canonical.dbusmenu,
// over sd-bus. sd-bus is single-threaded: every bus call runs on the Loop
// thread; other tasks only post their changes and wake it through an eventfd.
// Keep-open has no dbusmenu form: the panel closes the menu after a click.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstring>
#include <set>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "pkg/trayicon/icon.hpp"
#include "pkg/trayicon/trayicon.hpp"

namespace rodiravo::pkg::trayicon {

namespace {

// The object path for the icon itself; itemVtable is served here, and NewIcon and NewToolTip are
// emitted from it.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
// The panel learns this path from the item's Menu property (propMenu), so the path menuVtable is
// added at and the one propMenu returns have to stay the same.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
// Serves as both the bus name and the interface name of the watcher: registerItem calls it, and
// onNameOwner compares owner changes with it.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// sd-bus reports failure as a negative errno, so the sign is turned before strerror: r = -2 gives
// the text for errno 2.
base::Error busError(int r, std::string_view what) {
  return base::Errorf("%s: %s", what, std::strerror(-r));
}

// Underscores mark access keys in dbusmenu labels: a literal one is doubled.
std::string menuLabel(const std::string& s) {
  std::string out;
  // Going byte by byte is fine for UTF-8, since no byte of a multi-byte character equals '_'.
  // "a_b" becomes "a__b", and an empty title stays empty.
  for (char c : s) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Init connects to the session bus, exports the item and menu objects and asks the watcher to list
// the item. Loop then alternates between serving bus calls and drainPosted, which turns posted
// changes into signals. The signals carry little or no data for the icon, tooltip and layout: the
// panel answers them by asking back, and the handlers read the current state from the Tray.
// Handlers run inside sd_bus_process, so they share the loop thread with drainPosted and need no
// lock between them.
class sniBackend : public Backend {
 public:
  sniBackend() = default;
  ~sniBackend() override {
    // Dropping the slots detaches the callbacks that carry this object before the bus is flushed
    // and closed. The checks below cover an Init that stopped half-way or never ran: slots_ is
    // then short or empty, bus_ null or wake_ still -1.
    for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (wake_ >= 0) ::close(wake_);
  }

  base::Error Init(Tray& tray) override {
    tray_ = &tray;
    // Non-blocking, because Loop reads it after every poll, also when the bus or the timeout ended
    // the wait and the counter is zero; a blocking read would hang the loop there.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return base::Error::New("eventfd failed");
    std::string addr = base::Getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr.empty()) {
      std::string rt = base::Getenv("XDG_RUNTIME_DIR");
      if (rt.empty()) return base::Error::New("no session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR unset)");
      // The fallback is the usual user bus socket: with XDG_RUNTIME_DIR=/run/user/1000 the address
      // is unix:path=/run/user/1000/bus.
      addr = "unix:path=" + rt + "/bus";
    }
    int r = sd_bus_new(&bus_);
    if (r < 0) return busError(r, "sd_bus_new");
    if ((r = sd_bus_set_address(bus_, addr.c_str())) < 0) return busError(r, "bus address");
    // Has to come before sd_bus_start: it makes sd-bus greet a message bus and get a unique name.
    // Without it the connection counts as a direct peer link, on which no name can be requested.
    sd_bus_set_bus_client(bus_, 1);
    if ((r = sd_bus_start(bus_)) < 0) return busError(r, "connect to the session bus");
    // The process id keeps the name apart from other programs' icons: pid 4242 gives
    // org.kde.StatusNotifierItem-4242-1. A second backend alive in the same process would ask for
    // the same name, and with flags 0 its request fails instead of queueing or replacing.
    name_ = base::Sprintf("org.kde.StatusNotifierItem-%d-1", ::getpid());
    if ((r = sd_bus_request_name(bus_, name_.c_str(), 0)) < 0) return busError(r, "request bus name");
    sd_bus_slot* s = nullptr;
    // `this` becomes the ud of each handler, so the backend must stay at its address while the
    // slots live.
    if ((r = sd_bus_add_object_vtable(bus_, &s, kItemPath, kItemIface, itemVtable(), this)) < 0)
      return busError(r, "item object");
    slots_.push_back(s);
    if ((r = sd_bus_add_object_vtable(bus_, &s, kMenuPath, kMenuIface, menuVtable(), this)) < 0)
      return busError(r, "menu object");
    slots_.push_back(s);
    // Watching starts before the first registration, so a watcher that appears between the two
    // steps is still noticed.
    if ((r = sd_bus_match_signal(bus_, &s, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameOwnerChanged", onNameOwner, this)) < 0)
      return busError(r, "watch the watcher");
    slots_.push_back(s);
    // Comes last, since a panel may query the item as soon as it is registered: the name and both
    // objects must exist by then. The outcome arrives later in onRegistered and does not affect
    // Init's result.
    registerItem();
    return {};
  }

  void Loop() override {
    for (;;) {
      int r;
      // Each call handles a limited amount of work, and a positive result means there may be more.
      // Messages sd-bus has already read no longer make the descriptor readable, so sleeping
      // before it returns 0 could leave them waiting.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        base::Logf("Error at message loop: %v", busError(r, "bus"));
        return;
      }
      // Posted work is drained before each sleep, so changes posted before Loop began are picked
      // up on the first pass. One posted after this call leaves the eventfd readable, and the poll
      // below returns at once.
      if (drainPosted()) return;
      // UINT64_MAX is sd-bus's value for no timeout; ms then stays -1 and poll waits until a
      // descriptor is ready.
      uint64_t usec = UINT64_MAX;
      sd_bus_get_timeout(bus_, &usec);
      struct pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                              {wake_, POLLIN, 0}};
      int ms = -1;
      if (usec != UINT64_MAX) {
        uint64_t now = 0;
        sd_bus_get_timeout(bus_, &usec);
        struct timespec ts;
        // sd-bus gives its timeout as an absolute CLOCK_MONOTONIC time in microseconds, so the
        // current time must come from the same clock.
        clock_gettime(CLOCK_MONOTONIC, &ts);
        now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        // Rounds up, so that poll does not wake just before the deadline and spin: 1500 us left
        // gives (1500 + 999) / 1000 = 2 ms. A passed deadline gives 0. The cap of 60000 ms keeps
        // the value within int; a longer wait just goes round the loop again.
        ms = usec <= now ? 0 : static_cast<int>(std::min<uint64_t>((usec - now + 999) / 1000, 60000));
      }
      ::poll(fds, 2, ms);
      // The read resets the eventfd before the next drainPosted. A post that lands between the two
      // is drained on that pass, and its wake costs only one extra round.
      uint64_t v;
      (void)::read(wake_, &v, sizeof v);
    }
  }

  void Quit() override {
    {
      std::lock_guard lk(mu_);
      // Never cleared, so a quit posted before Loop starts still ends it at its first drain.
      quit_ = true;
    }
    wake();
  }
  void Changed(uint32_t id) override {
    {
      std::lock_guard lk(mu_);
      // A set merges repeats: three changes to item 5 before the loop wakes become one entry and
      // are announced once.
      changed_.insert(id);
    }
    wake();
  }
  // The bytes are not kept: NewIcon carries no data, and the panel then reads IconPixmap, which
  // appendPixmaps builds from tray_->Icon().
  void SetIcon(const std::vector<uint8_t>&) override {
    {
      std::lock_guard lk(mu_);
      iconChanged_ = true;
    }
    wake();
  }
  // As with the icon, only the fact of a change is posted, and propToolTip reads the text later.
  // The empty error therefore means posted, not shown.
  base::Error SetTooltip(const std::string&) override {
    {
      std::lock_guard lk(mu_);
      tipChanged_ = true;
    }
    wake();
    return {};
  }

 private:
  void wake() {
    // Before Init has made the eventfd there is nothing to write to; the posted flags stay set and
    // the loop finds them on its first drain.
    if (wake_ < 0) return;
    // The eventfd adds up what is written, so three wakes before the loop runs leave a 3 that one
    // read takes back to 0.
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }

  // On the loop thread: signals for what other tasks changed. True on quit.
  bool drainPosted() {
    // Everything posted is taken out under the lock in one step and the signals are sent after it
    // is released, so bus work never holds up the posting tasks.
    std::set<uint32_t> ids;
    bool icon, tip, quit;
    {
      std::lock_guard lk(mu_);
      ids.swap(changed_);
      icon = iconChanged_;
      tip = tipChanged_;
      quit = quit_;
      iconChanged_ = tipChanged_ = false;
    }
    // Quit goes first: changes taken in the same batch are dropped without a signal.
    if (quit) return true;
    if (icon) sd_bus_emit_signal(bus_, kItemPath, kItemIface, "NewIcon", "");
    if (tip) sd_bus_emit_signal(bus_, kItemPath, kItemIface, "NewToolTip", "");
    if (!ids.empty()) {
      // Raised before the signals, so a GetLayout that answers LayoutUpdated returns the announced
      // number. A whole batch counts as one step: the first one goes from 1 to 2, however many ids
      // it holds.
      ++revision_;
      emitProperties(ids);
      // Parent 0 tells the panel to fetch the whole menu again. The posted ids do not say whether
      // a row was added or only changed, nor under which parent.
      sd_bus_emit_signal(bus_, kMenuPath, kMenuIface, "LayoutUpdated", "ui", revision_, 0);
    }
    // Writes the queued signals out before the loop goes to sleep.
    sd_bus_flush(bus_);
    return false;
  }

  void registerItem() {
    // With a null slot the pending call belongs to the bus. The call is asynchronous, so a slow or
    // absent watcher does not block the loop; the reply is dispatched from sd_bus_process.
    sd_bus_call_method_async(bus_, nullptr, kWatcher, "/StatusNotifierWatcher", kWatcher,
                             "RegisterStatusNotifierItem", onRegistered, this, "s", name_.c_str());
  }
  static int onRegistered(sd_bus_message* m, void*, sd_bus_error*) {
    // No watcher yet is normal: it is registered again when one appears.
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) base::Logf("[Tray] status-notifier watcher: %s", e->message ? e->message : e->name);
    return 0;
  }
  static int onNameOwner(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
    // The match reports owner changes of every bus name, hence the filter. A watcher restart gives
    // two signals: the one with an empty new owner is skipped, and the one naming a new owner
    // registers the item again.
    if (std::strcmp(name, kWatcher) == 0 && to != nullptr && *to != 0) static_cast<sniBackend*>(ud)->registerItem();
    return 0;
  }

  // ---- properties of one menu entry, from one published view ----
  static int appendProps(sd_bus_message* m, const MenuView& v, uint32_t id) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // One dictionary entry: a string key and a variant value. Opening the entry with 'e' is what
    // lets key and variant be appended separately.
    auto str = [&](const char* k, const std::string& val) {
      sd_bus_message_open_container(m, 'e', "sv");
      sd_bus_message_append(m, "s", k);
      sd_bus_message_append(m, "v", "s", val.c_str());
      return sd_bus_message_close_container(m);
    };
    auto boolean = [&](const char* k, bool val) {
      sd_bus_message_open_container(m, 'e', "sv");
      sd_bus_message_append(m, "s", k);
      sd_bus_message_append(m, "v", "b", static_cast<int>(val));
      return sd_bus_message_close_container(m);
    };
    const MenuView::Entry* e = v.Get(id);
    // The root is no real row, so it gets only the submenu mark and its state is not looked at.
    if (id == 0) {
      str("children-display", "submenu");
    } else if (e == nullptr || e->separator) {
      // An id absent from the view is described as a separator too, because emitProperties passes
      // posted ids without checking them first.
      str("type", "separator");
    } else {
      const MenuItem::State& st = e->state;
      str("label", menuLabel(st.title));
      // Enabled and visible are sent even when true. ItemsPropertiesUpdated lists no removed
      // properties here, so an item going from disabled back to enabled has to say so.
      boolean("enabled", !st.disabled);
      boolean("visible", !st.hidden);
      if (!st.tooltip.empty()) str("accessible-desc", st.tooltip);
      // Plain items carry no toggle properties, so a panel draws no check box for them.
      if (st.checkable) {
        str("toggle-type", "checkmark");
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", "toggle-state");
        sd_bus_message_append(m, "v", "i", st.checked ? 1 : 0);
        sd_bus_message_close_container(m);
      }
      if (!e->children.empty()) str("children-display", "submenu");
    }
    return sd_bus_message_close_container(m);
  }

  // Writes one node as id, properties and children, then calls itself for each child. A negative
  // depth stays -1 and means no limit; otherwise it counts down. Depth 1 on the root lists its
  // direct children, each with an empty child array.
  static int appendLayout(sd_bus_message* m, const MenuView& v, uint32_t id, int depth) {
    sd_bus_message_open_container(m, 'r', "ia{sv}av");
    sd_bus_message_append(m, "i", static_cast<int32_t>(id));
    appendProps(m, v, id);
    // Opened even when depth is 0 or the node has no children, as the node's signature requires
    // the array. The children-display property still tells the panel that a cut-off node has a
    // submenu.
    sd_bus_message_open_container(m, 'a', "v");
    const MenuView::Entry* e = v.Get(id);
    if (depth != 0 && e != nullptr) {
      for (uint32_t child : e->children) {
        // The child array holds variants, so each child node is wrapped in one that names the
        // node's signature.
        sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        appendLayout(m, v, child, depth < 0 ? -1 : depth - 1);
        sd_bus_message_close_container(m);
      }
    }
    sd_bus_message_close_container(m);
    return sd_bus_message_close_container(m);
  }

  // The sign is checked before the cast, since -1 would otherwise turn into 4294967295. Id 0
  // passes when the view has its root entry.
  static bool known(const MenuView& v, int32_t id) { return id >= 0 && v.Get(static_cast<uint32_t>(id)) != nullptr; }
  // Takes a view of its own, so it suits a lone check. Handlers that go on to build a reply use
  // the static form with the view they already hold.
  bool known(int32_t id) const { return known(*tray_->View(), id); }

  void emitProperties(const std::set<uint32_t>& ids) {
    // All ids in the signal are described from this one view, taken when the loop handles the
    // batch, so they show the newest published state rather than the one at posting time.
    auto v = tray_->View();
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(bus_, &m, kMenuPath, kMenuIface, "ItemsPropertiesUpdated") < 0) return;
    sd_bus_message_open_container(m, 'a', "(ia{sv})");
    for (uint32_t id : ids) {
      sd_bus_message_open_container(m, 'r', "ia{sv}");
      sd_bus_message_append(m, "i", static_cast<int32_t>(id));
      appendProps(m, *v, id);
      sd_bus_message_close_container(m);
    }
    sd_bus_message_close_container(m);
    // The signal's second array, for removed properties, is required by the signature and sent
    // with zero elements.
    sd_bus_message_append(m, "a(ias)", 0);
    sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
  }

  // ---- com.canonical.dbusmenu ----
  // Each reply is built from one view taken at its start.
  static int getLayout(sd_bus_message* m, void* ud, sd_bus_error* err) {
    auto* self = static_cast<sniBackend*>(ud);
    int32_t parent = 0, depth = -1;
    // Only the parent and depth are read. The list of wanted property names that follows is left
    // alone, and the reply carries what appendProps writes.
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    auto v = self->tray_->View();
    if (!known(*v, parent)) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu id %d", parent);
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
    // The view may already hold changes that the loop has not announced yet. The later drain then
    // raises the revision and sends LayoutUpdated, so the panel asks again.
    sd_bus_message_append(reply, "u", self->revision_);
    appendLayout(reply, *v, static_cast<uint32_t>(parent), depth);
    // The bus can be null because the reply already belongs to the one its request came from.
    // Sending takes its own reference, so ours is dropped right after.
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int getGroupProperties(sd_bus_message* m, void* ud, sd_bus_error* err) {
    auto* self = static_cast<sniBackend*>(ud);
    auto v = self->tray_->View();
    std::vector<int32_t> ids;
    const void* p = nullptr;
    size_t n = 0;
    int r = sd_bus_message_read_array(m, 'i', &p, &n);
    if (r < 0) return r;
    // sd-bus gives the array length in bytes: n = 12 holds three ids.
    for (size_t i = 0; i < n / sizeof(int32_t); ++i) {
      int32_t id;
      std::memcpy(&id, static_cast<const char*>(p) + i * sizeof id, sizeof id);
      // One unknown id fails the whole request. The check runs before the reply is made, so
      // nothing has to be released here.
      if (!known(*v, id)) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu id %d", id);
      ids.push_back(id);
    }
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
    sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    // An empty request is answered with the direct children of the root, separators included;
    // deeper rows are not listed. This relies on the view having an entry 0.
    if (ids.empty())
      for (uint32_t id : v->Get(0)->children) ids.push_back(static_cast<int32_t>(id));
    for (int32_t id : ids) {
      sd_bus_message_open_container(reply, 'r', "ia{sv}");
      sd_bus_message_append(reply, "i", id);
      appendProps(reply, *v, static_cast<uint32_t>(id));
      sd_bus_message_close_container(reply);
    }
    sd_bus_message_close_container(reply);
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int getProperty(sd_bus_message* m, void* ud, sd_bus_error* err) {
    auto* self = static_cast<sniBackend*>(ud);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    auto v = self->tray_->View();
    // Stricter than known: the root and separators are refused here, as they have no item state to
    // read.
    const MenuView::Entry* e = id > 0 ? v->Get(static_cast<uint32_t>(id)) : nullptr;
    if (e == nullptr || e->separator) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu id %d", id);
    const MenuItem::State& st = e->state;
    if (std::strcmp(name, "label") == 0) return sd_bus_reply_method_return(m, "v", "s", menuLabel(st.title).c_str());
    if (std::strcmp(name, "enabled") == 0) return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(!st.disabled));
    if (std::strcmp(name, "visible") == 0) return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(!st.hidden));
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown property %s", name);
  }
  static int event(sd_bus_message* m, void* ud, sd_bus_error* err) {
    auto* self = static_cast<sniBackend*>(ud);
    int32_t id = 0;
    const char* kind = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &kind);
    if (r < 0) return r;
    // Looks up the item itself, not the view, because the click has to reach the item's own queue.
    MenuItem* it = id > 0 ? self->tray_->Find(static_cast<uint32_t>(id)) : nullptr;
    if (it == nullptr) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu id %d", id);
    if (std::strcmp(kind, "clicked") == 0) {
      // A panel may still show an older menu, so a click can arrive for an item disabled or hidden
      // since. It is ignored, but the call still gets its normal empty reply, as do event kinds
      // other than "clicked".
      MenuItem::State st = it->Snapshot();
      if (!st.disabled && !st.hidden) self->tray_->Clicked(static_cast<uint32_t>(id));
    }
    return sd_bus_reply_method_return(m, "");
  }
  static int eventGroup(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<sniBackend*>(ud);
    // Unlike event, one unknown id does not fail the call: the rest are still handled and the
    // unknown ones are returned in the reply.
    std::vector<int32_t> bad;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* kind = nullptr;
      sd_bus_message_read(m, "is", &id, &kind);
      // The event's data and timestamp are not used, but sd-bus leaves a container only after all
      // of it has been read or skipped.
      sd_bus_message_skip(m, "vu");
      sd_bus_message_exit_container(m);
      MenuItem* it = id > 0 ? self->tray_->Find(static_cast<uint32_t>(id)) : nullptr;
      if (it == nullptr) {
        bad.push_back(id);
        continue;
      }
      if (kind != nullptr && std::strcmp(kind, "clicked") == 0) {
        MenuItem::State st = it->Snapshot();
        if (!st.disabled && !st.hidden) self->tray_->Clicked(static_cast<uint32_t>(id));
      }
    }
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
    sd_bus_message_append_array(reply, 'i', bad.data(), bad.size() * sizeof(int32_t));
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int aboutToShow(sd_bus_message* m, void* ud, sd_bus_error* err) {
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    if (!static_cast<sniBackend*>(ud)->known(id))
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu id %d", id);
    // False tells the panel it needs no new layout before opening the menu, since changes are
    // announced by signals as they happen.
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    // Two empty arrays: no menu needs an update and no id is reported as unknown. The ids asked
    // about are not looked at.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }
  static int propU(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
  }
  // Shared by both vtables and told apart by property name. The Status branch serves the menu
  // object only; the item's Status has its own getter, propItemStatus.
  static int propS(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void* ud, sd_bus_error*) {
    auto* self = static_cast<sniBackend*>(ud);
    std::string v;
    if (!std::strcmp(prop, "TextDirection")) v = "ltr";
    else if (!std::strcmp(prop, "Status")) v = self->menuStatus();
    else if (!std::strcmp(prop, "Category")) v = "ApplicationStatus";
    else if (!std::strcmp(prop, "Id")) v = "rodiravo";
    else if (!std::strcmp(prop, "Title")) v = "Norvale";
    return sd_bus_message_append(reply, "s", v.c_str());
  }
  std::string menuStatus() const { return "normal"; }
  static int propAS(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  // ---- org.kde.StatusNotifierItem ----
  static int propItemStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "Active");
  }
  static int propEmpty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
  }
  static int propMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }
  // Tells the panel that the icon only offers a menu, which fits Activate and its relatives being
  // wired to noop.
  static int propIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  // ARGB32 in network byte order, from the PNG inside the ICO.
  int appendPixmaps(sd_bus_message* reply) {
    // The array is opened and closed whatever happens in between, so a missing or undecodable icon
    // gives a valid empty list instead of a failed property read.
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r < 0) return r;
    auto png = PNGFromICO(tray_->Icon());
    if (png) {
      auto px = DecodePNG(*png);
      if (px) {
        const auto& [rgba, wh] = *px;
        std::vector<uint8_t> argb(rgba.size());
        // Moves alpha to the front of each pixel: R, G, B, A = 10, 20, 30, 255 becomes 255, 10,
        // 20, 30. Working on single bytes gives the same order on any CPU. The i + 3 bound keeps
        // the loop from reading past a buffer whose size is not a multiple of four.
        for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
          argb[i] = rgba[i + 3];
          argb[i + 1] = rgba[i];
          argb[i + 2] = rgba[i + 1];
          argb[i + 3] = rgba[i + 2];
        }
        sd_bus_message_open_container(reply, 'r', "iiay");
        sd_bus_message_append(reply, "ii", wh.first, wh.second);
        sd_bus_message_append_array(reply, 'y', argb.data(), argb.size());
        sd_bus_message_close_container(reply);
      }
    }
    return sd_bus_message_close_container(reply);
  }
  static int propPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud,
                        sd_bus_error*) {
    return static_cast<sniBackend*>(ud)->appendPixmaps(reply);
  }
  static int propToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud,
                         sd_bus_error*) {
    auto* self = static_cast<sniBackend*>(ud);
    sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    sd_bus_message_append(reply, "s", "");
    self->appendPixmaps(reply);
    // The Tray's text goes into the title field and the description after it stays empty. The
    // temporary string lives until the call ends, and sd-bus has copied it by then.
    sd_bus_message_append(reply, "ss", self->tray_->Tooltip().c_str(), "");
    return sd_bus_message_close_container(reply);
  }
  // Gives the icon's click and scroll methods an empty success reply, so the caller does not get
  // an unknown-method error.
  static int noop(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  static const sd_bus_vtable* itemVtable() {
    // Static because sd-bus keeps the pointer to the table instead of copying it. The zero offsets
    // pass ud to the property getters unchanged, so they can cast it back to sniBackend.
    static const sd_bus_vtable v[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", propS, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", propS, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", propS, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", propItemStatus, 0, 0),
        SD_BUS_PROPERTY("IconName", "s", propEmpty, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", propPixmap, 0, 0),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", propToolTip, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", propIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", propMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("Activate", "ii", "", noop, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", noop, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ContextMenu", "ii", "", noop, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", noop, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END};
    return v;
  }
  static const sd_bus_vtable* menuVtable() {
    // The signatures are a contract with the handlers: what getLayout appends, for example, must
    // come out as u(ia{sv}av). Changing one side means changing the other.
    static const sd_bus_vtable v[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", propU, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", propS, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", propS, 0, 0),
        SD_BUS_PROPERTY("IconThemePath", "as", propAS, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END};
    return v;
  }

  // Not owned, and set at the start of Init; the bus handlers use it without a null check, as they
  // are attached only after that.
  Tray* tray_ = nullptr;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  // Kept because registerItem sends it again whenever a new watcher appears.
  std::string name_;
  int wake_ = -1;
  // Used only on the loop thread, by drainPosted and getLayout, so mu_ does not cover it.
  uint32_t revision_ = 1;
  // Guards changed_ and the three flags below, the only state that other tasks post through.
  std::mutex mu_;
  std::set<uint32_t> changed_;
  bool iconChanged_ = false, tipChanged_ = false, quit_ = false;
};

}  // namespace

// Only creates the object, so it does not fail for want of a session bus; that shows up as the
// error from Init.
base::Result<std::unique_ptr<Backend>> NewPlatformBackend() { return std::unique_ptr<Backend>(new sniBackend()); }

}  // namespace rodiravo::pkg::trayicon
