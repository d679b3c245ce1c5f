/*
 * Shows the daemon's state as a tray menu and turns menu clicks into calls of its HTTP API.
 * RunSystray builds the items inside the tray's Run; clickLoop then calls refresh once a period,
 * which reads /api/status, derives a view and writes it to the items. An action marks itself
 * pending, posts its request, reports to the notice line and has refresh run again. The tasks
 * share fields under several locks: refresh takes refreshMu_ first and the claim, toggle, exit,
 * account and local locks inside it, so code holding one of those must not call refresh.
 */
#include "pkg/runner/tray.hpp"

#include <qrencode.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/log.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/tasks.hpp"
#include "internal/base/timefmt.hpp"
#include "pkg/runner/runner.hpp"
#include "pkg/runner/tray_texts.hpp"
#include "pkg/runner/tray_view.hpp"

namespace rodiravo::pkg::runner {

using namespace std::chrono_literals;
using trayicon::MenuItem;

namespace {

const char* const kDot = " · ";

// Titles and tooltips reach the menu only when they change.
class menuTextCache {
 public:
  void title(MenuItem* it, const std::string& t) {
    if (store(it, false, t)) it->SetTitle(t);
  }
  void tooltip(MenuItem* it, const std::string& t) {
    if (store(it, true, t)) it->SetTooltip(t);
  }
  void trayTooltip(trayicon::Tray& tray, const std::string& t) {
    if (store(nullptr, true, t)) (void)tray.SetTooltip(t);
  }

 private:
  // The key pairs the item with a flag, so one item's title and tooltip are remembered apart; the
  // tray's own tooltip uses a null item. Returns true for a key's first text and for a changed
  // one. Texts given to AddMenuItem are not known here, so the first title call for an item goes
  // through even when it repeats them.
  bool store(MenuItem* it, bool tip, const std::string& t) {
    std::lock_guard lk(mu_);
    auto [i, fresh] = texts_.try_emplace({it, tip}, t);
    if (!fresh && i->second == t) return false;
    i->second = t;
    return true;
  }
  std::mutex mu_;
  std::map<std::pair<MenuItem*, bool>, std::string> texts_;
};

void setChecked(MenuItem* it, bool on) { on ? it->Check() : it->Uncheck(); }
void setEnabled(MenuItem* it, bool on) { on ? it->Enable() : it->Disable(); }

struct controlReply {
  bool ok = false;
  std::string error, notice;
};

// Two clients with separate limits: status reads give up after 3 s and take up to 8 MiB, so a hung
// daemon holds refresh only briefly; control calls get 45 s and 1 MiB, which leaves room for slow
// actions such as connecting.
class apiClient {
 public:
  apiClient(std::function<std::string()> base, std::function<base::Error(const base::HttpConnection&)> check)
      : base_(std::move(base)),
        status_(options(3s, 8 << 20, check)), control_(options(45s, 1 << 20, check)) {}

  // Returns an empty error on success, so callers read !get(...) as success. A status other than
  // 200 fails before the body is parsed, and the non-throwing parse turns broken JSON into an
  // error.
  template <class R>
  base::Error get(bool statusClient, const std::string& path, R& out) {
    base::Result<base::HttpResponse> r =
        (statusClient ? status_ : control_).Do(base::Background(), request("GET", path));
    if (!r) return r.error();
    if (r->status != 200) return base::Errorf("status %d %s", r->status, statusText(r->status));
    nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return base::Error::New("invalid JSON reply");
    return controlapi::Decode(j, out);
  }

  // The one way the tray changes anything.
  template <class R>
  base::Result<std::string> post(const std::string& path, R* target) {
    // The body's ok field decides the outcome, not the HTTP status, except that a 404 is reported
    // as a daemon too old for the call. A 409 with {"ok":false,"error":" busy "} gives the error
    // busy; without an error text it gives HTTP 409.
    base::Result<base::HttpResponse> r = control_.Do(base::Background(), request("POST", path));
    if (!r) return base::Unexpected(base::Error::New(T("error.daemon.unreachable")));
    if (r->status == 404) return base::Unexpected(base::Error::New(T("error.daemon.old")));
    nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    controlReply c;
    if (j.is_discarded() || !j.is_object() || !decodeControl(j, c))
      return base::Unexpected(
          base::Error::New(T("error.daemon.http", r->status, std::string(base::TrimSpace(r->body)))));
    if (target != nullptr) (void)controlapi::Decode(j, *target);
    if (c.ok) return c.notice;
    std::string e(base::TrimSpace(c.error));
    return base::Unexpected(base::Error::New(e.empty() ? base::Sprintf("HTTP %d", r->status) : e));
  }
  base::Result<std::string> post(const std::string& path) { return post<controlapi::AccountsResponse>(path, nullptr); }

 private:
  static base::HttpClientOptions options(std::chrono::milliseconds timeout, size_t cap,
                                        std::function<base::Error(const base::HttpConnection&)> check) {
    base::HttpClientOptions o;
    o.on_connected = std::move(check);
    o.timeout = timeout;
    o.max_body_bytes = cap;
    o.truncate_body = true;  // a longer reply is read up to the cap
    return o;
  }
  base::HttpRequest request(const std::string& method, const std::string& path) const {
    base::HttpRequest r;
    r.method = method;
    r.url = base_() + path;
    if (method == "POST") r.headers = {{"X-Norvale-Control", "1"}};
    return r;
  }
  static const char* statusText(int code) {
    switch (code) {
      case 404: return "Not Found";
      case 405: return "Method Not Allowed";
      case 409: return "Conflict";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "";
    }
  }
  // A missing or null field keeps its default, while a field of the wrong type fails the whole
  // reply: {"ok":true,"notice":null} is a success with no notice, {"ok":"yes"} is malformed and
  // post reports the status and the raw body instead.
  static bool decodeControl(const nlohmann::json& j, controlReply& c) {
    auto str = [&](const char* k, std::string& out) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    auto ok = j.find("ok");
    if (ok != j.end() && !ok->is_null()) {
      if (!ok->is_boolean()) return false;
      c.ok = ok->get<bool>();
    }
    return str("error", c.error) && str("notice", c.notice);
  }
  std::function<std::string()> base_;
  base::HttpClient status_, control_;
};

struct trayNotice {
  MenuItem* item = nullptr;
  menuTextCache* cache = nullptr;
  std::mutex mu;
  std::chrono::steady_clock::time_point at{};

  void set(const std::string& text) {
    std::lock_guard lk(mu);
    at = std::chrono::steady_clock::now();
    std::string title = text;
    // Counted in runes, not bytes: 56 still fit, a text of 57 goes through clip. The tooltip below
    // keeps the full text.
    if (base::RuneCount(text) > 56) title = clip(text, 56);
    cache->title(item, title);
    cache->tooltip(item, text);
  }
  void expire() {
    std::lock_guard lk(mu);
    // Called from refresh, so a notice goes at the first refresh more than 20 s after it was set:
    // set at 0 s with refreshes at 18 s and 23 s, it goes at 23 s.
    if (at == std::chrono::steady_clock::time_point{} || std::chrono::steady_clock::now() - at <= 20s) return;
    at = {};
    cache->title(item, T("notice.idle"));
    cache->tooltip(item, "");
  }
  void report(const std::string& ok, const std::string& notice, const base::Error& err) {
    if (err) set("⚠ " + err.Text());
    else if (!notice.empty()) set("ℹ " + notice);
    else set("✓ " + ok);
  }
};

struct copyMenuItem {
  MenuItem* item = nullptr;
  menuTextCache* cache = nullptr;
  base::SharedMutex mu;
  std::string copyText;

  void set(const std::string& label, const std::string& text) {
    {
      std::unique_lock lk(mu);
      copyText = text;
    }
    if (!text.empty()) {
      cache->title(item, label + "  " + text);
      cache->tooltip(item, T("copy.tooltip", text));
      item->Enable();
    } else {
      cache->title(item, label + "  —");
      cache->tooltip(item, "");
      item->Disable();
    }
  }
  void handleClicks(const base::Context& ctx) {
    while (item->ClickedCh().Wait(ctx)) {
      std::string t;
      {
        // Copied out under the lock, so a slow clipboard does not hold up set and with it refresh.
        std::shared_lock lk(mu);
        t = copyText;
      }
      if (t.empty()) continue;
      if (base::Error e = copyToClipboard(t)) base::Logf("[Tray] Failed to copy peer value to clipboard: %v", e);
    }
  }
};

class systray {
 public:
  systray(const base::Context& ctx, std::function<void()> stop, TrayOptions opts)
      : ctx_(ctx), stop_(std::move(stop)), opts_(std::move(opts)), tray_(*opts_.tray), api_(opts_.baseURL, opts_.checkConnection),
        watch_("") {}

  void build();
  void clickLoop();
  void refresh();
  void toggle();
  void ping();
  void quitAll() { tray_.Quit(); }
  base::TaskGroup& tasks() { return tasks_; }

 private:
  struct peerRow {
    MenuItem* item;
    MenuItem* detail;
    // Held by pointer because the click task of a copy item keeps its address: peerRows_ may move
    // the rows as it grows, but the copyMenuItem objects stay where they are.
    std::unique_ptr<copyMenuItem> vpn, pub;
  };
  // The task started here uses the returned object until ctx_ ends, so the caller has to keep it
  // until the tasks have been waited for. The item has no text until the first set.
  std::unique_ptr<copyMenuItem> newCopy(MenuItem* parent) {
    auto c = std::make_unique<copyMenuItem>();
    c->item = parent->AddSubMenuItem("", "");
    c->cache = &cache_;
    tasks_.Go([this, p = c.get()] { p->handleClicks(ctx_); });
    return c;
  }
  void syncPeers(const std::vector<peerMenuEntry>& entries);
  void applyLocal(const StatusResponse* st);
  void applyExit(const exitMenuView& v);
  void watchItem(MenuItem* it, std::function<std::string()> progress,
                 std::function<std::tuple<std::string, std::string, base::Error>()> action);
  std::string pendingTitle(MenuItem* it, const std::string& base);
  void changed() {
    tasks_.Go([this] { refresh(); });
  }
  void reportOpen(const char* key, const base::Error& e) {
    if (e) notice_.report("", "", base::Error::New(T(key) + ": " + e.Text()));
  }

  base::Context ctx_;
  std::function<void()> stop_;
  TrayOptions opts_;
  trayicon::Tray& tray_;
  apiClient api_;
  binaryWatch watch_;
  menuTextCache cache_;
  // Declared before the locks and item fields, so those are destroyed first; the tasks use them,
  // which is why RunSystray cancels the context and waits for this group before the object goes.
  base::TaskGroup tasks_{"tray"};

  // Guards the fields down to pings_, and peerRows_ too, which refresh reaches through syncPeers.
  // refresh holds it during its requests, so toggle, ping and the address copy may have to wait
  // for them.
  std::mutex refreshMu_;
  int lastState_ = -1;
  std::string addressCopy_, gateway_;
  gatewayLatency latency_;
  std::chrono::steady_clock::time_point measuredAt_{};
  std::map<std::string, PingResult> pings_;
  std::mutex toggleMu_;
  std::string toggleText_;
  std::mutex claimMu_;
  std::string claimLink_;
  bool loginShown_ = false;
  std::mutex pingMu_;
  std::atomic<bool> manualPing_{false};

  trayNotice notice_;
  MenuItem *header_ = nullptr, *address_ = nullptr, *latencyItem_ = nullptr, *traffic_ = nullptr, *loginQR_ = nullptr,
           *login_ = nullptr, *toggle_ = nullptr, *peers_ = nullptr, *peersEmpty_ = nullptr, *ping_ = nullptr,
           *pingResult_ = nullptr, *details_ = nullptr, *console_ = nullptr, *log_ = nullptr, *version_ = nullptr,
           *source_ = nullptr, *quit_ = nullptr;
  std::unique_ptr<copyMenuItem> server_, pubkey_;
  std::vector<peerRow> peerRows_;

  // Exit-node items (one lock for all their fields).
  std::mutex exitMu_;
  MenuItem *offer_ = nullptr, *exitRoot_ = nullptr, *none_ = nullptr;
  std::vector<MenuItem*> exitItems_;
  std::vector<std::string> exitIPs_;
  bool offering_ = false;
  std::map<MenuItem*, std::string> pending_;

  // Account submenu (one lock for all its fields).
  void buildAccounts();
  void accountsRefresh(bool force);
  void accountsApply(const std::vector<controlapi::Account>& list);
  void accountsApplyRemove(const std::vector<controlapi::Account>& list);
  void showClaim(const std::string& link);
  void trash(const std::string& id);
  bool isArmed(const std::string& id);
  std::mutex accMu_;
  MenuItem *accRoot_ = nullptr, *accAdd_ = nullptr, *accQR_ = nullptr, *accEmpty_ = nullptr, *accRemove_ = nullptr;
  // Row i, accIDs_[i] and accClaims_[i] belong together, as do accRemoveRows_[i] and
  // accRemoveIDs_[i]. Rows are added but not taken away, so the index held by a row's click task
  // stays valid; an empty id marks an unused row.
  std::vector<MenuItem*> accRows_, accRemoveRows_;
  std::vector<std::string> accIDs_, accClaims_, accRemoveIDs_;
  std::map<std::string, std::string> accPending_;
  std::map<std::string, std::chrono::steady_clock::time_point> accArmed_;
  std::vector<controlapi::Account> accLast_;
  std::string accClaimURL_, accQRFor_;
  std::chrono::steady_clock::time_point accLastRead_{};

  // Local access.
  std::mutex localMu_;
  MenuItem* local_ = nullptr;
  bool localOn_ = false;
  std::string localPending_;
};

void systray::build() {
  trayicon::Tray::Update batch(tray_);
  tray_.SetIcon(pngToICO(trayIconPNG(trayDaemonDown, 32), 32));
  cache_.trayTooltip(tray_, "Norvale");
  header_ = tray_.AddMenuItem(T("header.connecting"), T("header.tooltip"));
  header_->Disable();
  address_ = tray_.AddMenuItem(T("addr.empty"), T("address.tooltip"));
  latencyItem_ = tray_.AddMenuItem(T("latency.empty"), T("latency.tooltip"));
  latencyItem_->Disable();
  traffic_ = tray_.AddMenuItem(T("traffic.empty"), T("traffic.tooltip"));
  traffic_->Disable();
  loginQR_ = tray_.AddMenuItem(T("login.qr"), T("login.qr.tooltip"));
  loginQR_->Hide();
  login_ = tray_.AddMenuItem(T("login.browser"), T("login.browser.tooltip"));
  login_->Hide();
  tray_.AddSeparator();
  toggle_ = tray_.AddMenuItemCheckbox(T("toggle.connect"), T("toggle.tooltip"), false);
  toggle_->KeepMenuOpen();

  offer_ = tray_.AddMenuItemCheckbox(T("exit.offer.title"), "", false);
  offer_->KeepMenuOpen();
  exitRoot_ = tray_.AddMenuItem(T("exit.off"), T("exit.root.tooltip"));
  none_ = exitRoot_->AddSubMenuItemCheckbox(T("exit.none"), T("exit.none.tooltip"), true);
  none_->KeepMenuOpen();
  // watchItem calls the progress function with exitMu_ held, so it reads offering_ without
  // locking, and locking there would deadlock. The action runs with no lock held and takes exitMu_
  // itself.
  watchItem(
      offer_,
      [this] { return offering_ ? T("exit.offer.pending.off") : T("exit.offer.pending.on"); },
      [this]() -> std::tuple<std::string, std::string, base::Error> {
        bool on;
        {
          std::lock_guard lk(exitMu_);
          on = offering_;
        }
        auto r = api_.post(on ? "/api/exitnode/offer?enabled=off" : "/api/exitnode/offer?enabled=on");
        return {on ? T("exit.offer.off.ok") : T("exit.offer.on.ok"), r ? *r : "", r ? base::Error{} : r.error()};
      });
  watchItem(
      none_, [] { return T("exit.none.pending"); },
      [this]() -> std::tuple<std::string, std::string, base::Error> {
        auto r = api_.post("/api/exitnode/comeback");
        return {T("exit.none.ok"), r ? *r : "", r ? base::Error{} : r.error()};
      });

  local_ = tray_.AddMenuItemCheckbox(T("local.title"), T("local.tooltip"), false);
  local_->KeepMenuOpen();
  tasks_.Go([this] {
    while (local_->ClickedCh().Wait(ctx_)) {
      bool was;
      {
        std::lock_guard lk(localMu_);
        if (!localPending_.empty()) continue;
        was = localOn_;
        localPending_ = was ? T("local.pending.off") : T("local.pending.on");
      }
      changed();
      // The request has its own task, so this loop goes back to its clicks. The captured was fixes
      // the direction: with was false it asks for on, and on success localOn_ becomes true. A
      // failure leaves localOn_ as it was.
      tasks_.Go([this, was] {
        auto r = api_.post(was ? "/api/localaccess?enabled=off" : "/api/localaccess?enabled=on");
        {
          std::lock_guard lk(localMu_);
          localPending_.clear();
          if (r) localOn_ = !was;
        }
        notice_.report(was ? T("local.off.ok") : T("local.on.ok"), r ? *r : "", r ? base::Error{} : r.error());
        changed();
      });
    }
  });

  buildAccounts();

  tray_.AddSeparator();
  peers_ = tray_.AddMenuItem(T("peers.empty"), T("peers.tooltip"));
  peersEmpty_ = peers_->AddSubMenuItem(T("peers.none"), T("peers.none"));
  peersEmpty_->Disable();
  ping_ = tray_.AddMenuItem(T("ping.title"), T("ping.tooltip"));
  ping_->KeepMenuOpen();
  pingResult_ = tray_.AddMenuItem(T("ping.idle"), "");
  pingResult_->Disable();
  notice_.item = tray_.AddMenuItem(T("notice.idle"), "");
  notice_.cache = &cache_;
  notice_.item->Disable();
  tray_.AddSeparator();
  MenuItem* more = tray_.AddMenuItem(T("more"), T("more.tooltip"));
  details_ = more->AddSubMenuItem("", "");
  details_->Disable();
  server_ = newCopy(more);
  pubkey_ = newCopy(more);
  console_ = more->AddSubMenuItem(T("console"), T("console.tooltip", opts_.consoleURL));
  log_ = more->AddSubMenuItem(T("log"), T("log.tooltip"));
  if (opts_.serviceLogPath.empty()) log_->Hide();
  version_ = more->AddSubMenuItem(T("version", opts_.buildVersion), T("version.tooltip"));
  version_->Disable();
  MenuItem* about = more->AddSubMenuItem(T("about"), T("about.tooltip"));
  source_ = about->AddSubMenuItem(T("about.source"), T("about.source.tooltip", opts_.sourceURL));
  quit_ = tray_.AddMenuItem(T("menu.quit"), T("menu.quit.tooltip"));

  // One task per item whose clicks the loop does not serve.
  auto serve = [this](MenuItem* it, std::function<void()> fn) {
    tasks_.Go([this, it, fn = std::move(fn)] {
      while (it->ClickedCh().Wait(ctx_)) fn();
    });
  };
  serve(toggle_, [this] { tasks_.Go([this] { toggle(); }); });
  serve(ping_, [this] { tasks_.Go([this] { ping(); }); });
  // Started last, because its first refresh writes to the items made above and needs them to
  // exist.
  tasks_.Go([this] { clickLoop(); });
}

// Serves one item with one action at a time: a click records the progress text, refresh shows it,
// the action runs on its own task, then the mark goes, the outcome is reported and refresh shows
// the new state. progress must not lock exitMu_; action may. An action that returns an empty
// success text reports nothing, not even an error.
void systray::watchItem(MenuItem* it, std::function<std::string()> progress,
                        std::function<std::tuple<std::string, std::string, base::Error>()> action) {
  tasks_.Go([this, it, progress = std::move(progress), action = std::move(action)] {
    while (it->ClickedCh().Wait(ctx_)) {
      {
        std::lock_guard lk(exitMu_);
        if (pending_.count(it)) continue;
        pending_[it] = progress();
      }
      changed();
      tasks_.Go([this, it, action] {
        auto [ok, notice, err] = action();
        {
          std::lock_guard lk(exitMu_);
          pending_.erase(it);
        }
        if (!ok.empty()) notice_.report(ok, notice, err);
        changed();
      });
    }
  });
}

std::string systray::pendingTitle(MenuItem* it, const std::string& base) {
  auto p = pending_.find(it);
  if (p == pending_.end() || p->second.empty()) return base;
  return base + kDot + p->second;
}

// Called from refresh with the view already derived. exitMu_ is held throughout, so an action sees
// the old rows or the new ones, not a mix. Click tasks can be started under it because they lock
// it on their own threads later.
void systray::applyExit(const exitMenuView& v) {
  std::lock_guard lk(exitMu_);
  offering_ = v.offerChecked;
  cache_.title(exitRoot_, v.rootTitle);
  cache_.title(offer_, pendingTitle(offer_, v.offerTitle));
  cache_.tooltip(offer_, v.offerTooltip);
  setChecked(offer_, v.offerChecked);
  setEnabled(offer_, v.offerEnabled);
  cache_.tooltip(exitRoot_, v.useTooltip);
  setEnabled(exitRoot_, v.useEnabled);
  cache_.title(none_, pendingTitle(none_, T("exit.none")));
  setChecked(none_, v.noneChecked);
  setEnabled(none_, v.noneEnabled);
  while (exitItems_.size() < v.items.size()) {
    MenuItem* row = exitRoot_->AddSubMenuItemCheckbox("", "", false);
    row->KeepMenuOpen();
    // Rows are reused by position: three nodes after five leave rows 3 and 4 hidden with their IPs
    // cleared. The task keeps the index and looks the IP up when it acts, since a refresh may have
    // put another node in the row.
    const size_t idx = exitItems_.size();
    exitItems_.push_back(row);
    exitIPs_.emplace_back();
    watchItem(
        row, [] { return T("exit.use.pending"); },
        [this, idx]() -> std::tuple<std::string, std::string, base::Error> {
          std::string ip;
          {
            std::lock_guard l(exitMu_);
            ip = exitIPs_[idx];
          }
          if (ip.empty()) return {"", "", {}};
          auto r = api_.post("/api/exitnode/jumpto?" + base::EncodeForm({{"ip", ip}, {"wait", "5000"}}));
          return {T("exit.use.ok", ip), r ? *r : "", r ? base::Error{} : r.error()};
        });
  }
  for (size_t i = 0; i < exitItems_.size(); ++i) {
    MenuItem* row = exitItems_[i];
    if (i < v.items.size()) {
      const exitMenuItem& x = v.items[i];
      exitIPs_[i] = x.IP;
      cache_.title(row, pendingTitle(row, x.Title));
      cache_.tooltip(row, x.Tooltip);
      setChecked(row, x.Checked);
      setEnabled(row, x.Enabled);
      row->Show();
    } else {
      exitIPs_[i].clear();
      row->Hide();
    }
  }
}

void systray::buildAccounts() {
  accRoot_ = tray_.AddMenuItem(T("account.title"), T("account.tooltip"));
  accEmpty_ = accRoot_->AddSubMenuItem(T("account.single"), "");
  accEmpty_->Disable();
  accAdd_ = accRoot_->AddSubMenuItem(T("account.add"), T("account.add.tooltip"));
  accQR_ = accRoot_->AddSubMenuItem(T("account.qr"), T("account.qr.tooltip"));
  accQR_->Hide();
  accRemove_ = accRoot_->AddSubMenuItem(T("account.remove"), T("account.remove.tooltip"));
  accRemove_->Hide();
  accAdd_->KeepMenuOpen();
  tasks_.Go([this] {
    while (accAdd_->ClickedCh().Wait(ctx_)) {
      cache_.title(accAdd_, T("account.adding"));
      controlapi::AccountsResponse resp;
      auto r = api_.post("/api/accounts/add", &resp);
      cache_.title(accAdd_, T("account.add"));
      if (!r) {
        notice_.report("", "", r.error());
        continue;
      }
      if (resp.added) {
        // Stored before accountsApply, which keeps the link if the returned list has a pending
        // account with that claim_url and drops it otherwise.
        showClaim(resp.added->claim_url);
        notice_.report("", T("account.scan.notice"), {});
      }
      accountsApply(resp.accounts);
      changed();
    }
  });
  tasks_.Go([this] {
    while (accQR_->ClickedCh().Wait(ctx_)) {
      std::string link;
      {
        std::lock_guard lk(accMu_);
        link = accClaimURL_;
      }
      if (link.empty()) continue;
      if (base::Error e = opts_.openURL(link)) notice_.report("", "", e);
    }
  });
}

// Reads the account list at most once in 10 s, however often refresh runs, unless forced or
// accLastRead_ was zeroed. After a read at 0 s, a refresh at 6 s skips it and one at 12 s reads
// again.
void systray::accountsRefresh(bool force) {
  bool due;
  {
    std::lock_guard lk(accMu_);
    const auto now = std::chrono::steady_clock::now();
    due = force || accLastRead_ == std::chrono::steady_clock::time_point{} || now - accLastRead_ >= 10s;
    // Stamped before the request, so a failing read also waits out the 10 s.
    if (due) accLastRead_ = now;
  }
  if (!due) return;
  controlapi::AccountsResponse resp;
  // get returns an error, so this branch is the failure: an empty list is applied and the menu
  // falls back to its single-account row.
  if (api_.get(true, "/api/accounts", resp)) resp.accounts.clear();
  accountsApply(resp.accounts);
}

void systray::showClaim(const std::string& link) {
  std::lock_guard lk(accMu_);
  accClaimURL_ = link;
  if (link.empty()) {
    accQR_->Hide();
    return;
  }
  if (link != accQRFor_) {
    accQRFor_ = link;
    // The picture is made but shown by no item: panels take no images in menus.
    (void)loginQRPNG(link);
  }
  accQR_->Show();
}

// The caller holds accMu_. An id stays armed for less than 5 s: at 4.9 s a second click removes
// the account, at 5 s it counts as a first click again.
bool systray::isArmed(const std::string& id) {
  auto a = accArmed_.find(id);
  return a != accArmed_.end() && std::chrono::steady_clock::now() - a->second < 5s;
}

// Draws a list wherever it came from: a read, the reply to an add or a removal, or a copy of
// accLast_. It takes accMu_ itself, so callers must not hold the lock; accountsApplyRemove runs
// under the same lock.
void systray::accountsApply(const std::vector<controlapi::Account>& list) {
  std::lock_guard lk(accMu_);
  accLast_ = list;
  std::string active = "—";
  for (const controlapi::Account& a : list)
    if (a.active) active = a.name;
  cache_.title(accRoot_, T("account.header", clip(active, 24)));
  // The claim link lasts while a pending account still carries it; once claimed, or when the list
  // is empty, the link is dropped and its item hidden.
  if (!accClaimURL_.empty()) {
    bool still = false;
    for (const controlapi::Account& a : list) still = still || (a.pending && a.claim_url == accClaimURL_);
    if (!still) {
      accClaimURL_.clear();
      accQR_->Hide();
    }
  }
  list.size() > 1 ? accEmpty_->Hide() : accEmpty_->Show();
  while (accRows_.size() < list.size()) {
    MenuItem* row = accRoot_->AddSubMenuItemCheckbox("", "", false);
    row->KeepMenuOpen();
    const size_t idx = accRows_.size();
    accRows_.push_back(row);
    accIDs_.emplace_back();
    accClaims_.emplace_back();
    tasks_.Go([this, row, idx] {
      while (row->ClickedCh().Wait(ctx_)) {
        std::string id, claim;
        bool busy;
        {
          std::lock_guard l(accMu_);
          id = accIDs_[idx];
          claim = accClaims_[idx];
          auto p = accPending_.find(id);
          busy = p != accPending_.end() && !p->second.empty();
          // Checked and marked under one lock, so a switch to the same account cannot start twice.
          // A row with a claim link is not marked: its click shows the link instead of switching.
          if (!id.empty() && claim.empty() && !busy) accPending_[id] = T("account.switching");
        }
        if (id.empty() || busy) continue;
        if (!claim.empty()) {
          showClaim(claim);
          continue;
        }
        changed();
        auto r = api_.post("/api/accounts/use?id=" + base::QueryEscape(id));
        notice_.report("", r ? *r : "", r ? base::Error{} : r.error());
        base::SleepFor(ctx_, 3s);
        {
          std::lock_guard l(accMu_);
          accPending_.erase(id);
          accLastRead_ = {};
        }
        changed();
      }
    });
  }
  for (size_t j = 0; j < accRows_.size(); ++j) {
    MenuItem* row = accRows_[j];
    if (j < list.size() && list.size() > 1) {
      const controlapi::Account& a = list[j];
      accIDs_[j] = a.id;
      accClaims_[j] = a.claim_url;
      auto p = accPending_.find(a.id);
      std::string title = a.name;
      if (p != accPending_.end() && !p->second.empty()) title += kDot + p->second;
      else if (a.pending) title += kDot + T("account.waiting");
      else if (!a.address.empty()) title += kDot + a.address;
      cache_.title(row, title);
      setChecked(row, a.active);
      cache_.tooltip(row, a.pending ? T("account.row.pending.tooltip") : T("account.row.switch.tooltip", a.name));
      row->Show();
    } else {
      accIDs_[j].clear();
      row->Hide();
    }
  }
  accountsApplyRemove(list);
}

// The caller holds accMu_. The active account is not offered: with A active and B and C beside it
// the rows are B and C, and with a single account the submenu is hidden. The pointers point into
// list and are used up before returning.
void systray::accountsApplyRemove(const std::vector<controlapi::Account>& list) {
  std::vector<const controlapi::Account*> removable;
  if (list.size() >= 2)
    for (const controlapi::Account& a : list)
      if (!a.active) removable.push_back(&a);
  if (removable.empty()) {
    accRemove_->Hide();
    return;
  }
  while (accRemoveRows_.size() < removable.size()) {
    MenuItem* row = accRemove_->AddSubMenuItem("", "");
    row->SetIcon(trashMenuIcon());
    const size_t idx = accRemoveRows_.size();
    accRemoveRows_.push_back(row);
    accRemoveIDs_.emplace_back();
    tasks_.Go([this, row, idx] {
      while (row->ClickedCh().Wait(ctx_)) {
        std::string id;
        {
          std::lock_guard l(accMu_);
          id = accRemoveIDs_[idx];
        }
        if (!id.empty()) trash(id);
      }
    });
  }
  for (size_t i = 0; i < accRemoveRows_.size(); ++i) {
    MenuItem* row = accRemoveRows_[i];
    if (i < removable.size()) {
      const controlapi::Account& a = *removable[i];
      accRemoveIDs_[i] = a.id;
      auto p = accPending_.find(a.id);
      std::string title = a.name;
      if (p != accPending_.end() && !p->second.empty()) title += kDot + p->second;
      else if (isArmed(a.id)) title = T("account.confirm.remove", a.name);
      cache_.title(row, title);
      row->Show();
    } else {
      accRemoveIDs_[i].clear();
      row->Hide();
    }
  }
  accRemove_->Show();
}

// Removal takes two clicks. The first arms the account and redraws its row as a question; a second
// within 5 s swaps the arming for the removing mark and sends the request. Clicks on an account
// with a running action are ignored.
void systray::trash(const std::string& id) {
  std::vector<controlapi::Account> last;
  std::chrono::steady_clock::time_point at;
  bool second;
  {
    std::lock_guard lk(accMu_);
    auto p = accPending_.find(id);
    if (p != accPending_.end() && !p->second.empty()) return;
    second = isArmed(id);
    if (second) {
      accArmed_.erase(id);
      accPending_[id] = T("account.removing");
    } else {
      at = accArmed_[id] = std::chrono::steady_clock::now();
    }
    // Copied out because accountsApply takes accMu_ itself and the lock is not recursive.
    last = accLast_;
  }
  accountsApply(last);
  if (!second) {
    // Disarms after 5 s unless a newer click armed it again.
    tasks_.Go([this, id, at] {
      base::SleepFor(ctx_, 5s);
      std::vector<controlapi::Account> l;
      bool disarmed = false;
      {
        std::lock_guard lk(accMu_);
        auto a = accArmed_.find(id);
        // The times must match: armed at 0 s, a removal that fails at 1 s and a new click at 3 s
        // leave a newer arming, which the first timer finds at 5 s and lets stand until 8 s.
        if (a != accArmed_.end() && a->second == at) {
          accArmed_.erase(a);
          disarmed = true;
          l = accLast_;
        }
      }
      if (disarmed) accountsApply(l);
    });
    return;
  }
  controlapi::AccountsResponse resp;
  auto r = api_.post("/api/accounts/remove?id=" + base::QueryEscape(id), &resp);
  notice_.report("", r ? *r : "", r ? base::Error{} : r.error());
  {
    std::lock_guard lk(accMu_);
    accPending_.erase(id);
    accLastRead_ = {};
  }
  if (r) accountsApply(resp.accounts);
  changed();
}

void systray::applyLocal(const StatusResponse* st) {
  std::lock_guard lk(localMu_);
  // st is null when the status could not be read. A daemon that is down, not running or still to
  // be claimed leaves the last known tick in place and the item disabled.
  const bool usable = st != nullptr && st->running && !st->claim;
  // While a switch is pending the status may still tell the old setting, so it is not taken over.
  if (usable && localPending_.empty()) localOn_ = st->local_access;
  cache_.title(local_, localPending_.empty() ? T("local.title") : T("local.title") + kDot + localPending_);
  setChecked(local_, localOn_);
  setEnabled(local_, usable);
  cache_.tooltip(local_, usable ? T("local.tooltip")
                                : (st != nullptr && st->claim ? T("exit.login.first") : T("exit.daemon.down")));
}

// The caller holds refreshMu_. Rows are reused by position as in applyExit. Hidden rows also get
// empty copy texts, which disables their copy items and keeps an old address from being copied.
void systray::syncPeers(const std::vector<peerMenuEntry>& entries) {
  if (entries.empty()) {
    peersEmpty_->Show();
    for (peerRow& r : peerRows_) {
      r.vpn->set(T("copy.vpnip"), "");
      r.pub->set(T("copy.publicip"), "");
      r.item->Hide();
    }
    return;
  }
  peersEmpty_->Hide();
  while (peerRows_.size() < entries.size()) {
    peerRow r;
    r.item = peers_->AddSubMenuItem("", "");
    r.detail = r.item->AddSubMenuItem("", "");
    r.detail->Disable();
    r.vpn = newCopy(r.item);
    r.pub = newCopy(r.item);
    peerRows_.push_back(std::move(r));
  }
  for (size_t i = 0; i < peerRows_.size(); ++i) {
    peerRow& r = peerRows_[i];
    if (i < entries.size()) {
      const peerMenuEntry& e = entries[i];
      cache_.title(r.item, e.Title);
      cache_.tooltip(r.item, e.Tooltip);
      cache_.title(r.detail, e.Detail);
      r.vpn->set(T("copy.vpnip"), e.VPNIP);
      r.pub->set(T("copy.publicip"), e.PublicIP);
      r.item->Show();
    } else {
      r.vpn->set(T("copy.vpnip"), "");
      r.pub->set(T("copy.publicip"), "");
      r.item->Hide();
    }
  }
}

void systray::refresh() {
  std::lock_guard lk(refreshMu_);
  StatusResponse reply;
  const bool have = !api_.get(true, "/api/status", reply);
  // The panel sees this refresh's rows together or not at all.
  trayicon::Tray::Update batch(tray_);
  const StatusResponse* st = have ? &reply : nullptr;
  const auto now = std::chrono::system_clock::now();
  gateway_ = have ? reply.gateway : "";
  // Works on a copy: when the last measurement is more than 12 s old its misses do not count in
  // the view, while latency_ keeps them.
  gatewayLatency lat = latency_;
  if (std::chrono::steady_clock::now() - measuredAt_ > 12s) lat.Misses = 0;
  trayView v = deriveTrayView(st, lat);
  if (!tunnelUp(v.state)) latency_ = gatewayLatency{};
  if (v.state != lastState_) {
    tray_.SetIcon(pngToICO(trayIconPNG(v.state, 32), 32));
    lastState_ = v.state;
  }
  cache_.trayTooltip(tray_, v.tooltip);
  cache_.title(header_, v.header);
  cache_.title(address_, v.address);
  cache_.title(traffic_, v.traffic);
  cache_.title(latencyItem_, v.latency);
  addressCopy_ = (v.state == trayDaemonDown || v.state == trayNotSignedIn || !have) ? "" : firstAddress(reply);
  std::string details(base::TrimSpace(v.details));
  cache_.title(details_, details.empty() ? T("details.placeholder") : details);
  server_->set(T("copy.server"), have ? reply.server_endpoint : "");
  pubkey_->set(T("copy.pubkey"), have ? reply.pubkey : "");
  {
    std::lock_guard cl(claimMu_);
    claimLink_ = v.claimLink;
    const bool want = !claimLink_.empty();
    if (want != loginShown_) {
      loginShown_ = want;
      if (want) {
        login_->Show();
      } else {
        login_->Hide();
        loginQR_->Hide();
      }
    }
  }
  std::string tt;
  {
    std::lock_guard tl(toggleMu_);
    tt = toggleText_;
  }
  cache_.title(toggle_, !base::TrimSpace(tt).empty() && tt != "pending" ? tt : v.toggleTitle);
  setChecked(toggle_, tunnelUp(v.state));
  setEnabled(toggle_, v.toggleEnabled);
  cache_.title(peers_, v.peers);
  setEnabled(ping_, tunnelUp(v.state));
  syncPeers(have && reply.peers ? buildPeerMenuEntries(*reply.peers, pings_, now) : std::vector<peerMenuEntry>{});
  applyExit(withExitLatency(pings_, deriveExitMenu(st)));
  applyLocal(st);
  // Accounts are asked for after the daemon answered and when no claim is open, so a daemon that
  // is down costs one timeout per refresh, not two.
  if (have && !reply.claim) accountsRefresh(false);
  notice_.expire();
  std::string ver = T("version", opts_.buildVersion);
  const bool other = have && !reply.version.empty() && reply.version != opts_.buildVersion;
  if (other) ver += T("version.service", reply.version);
  cache_.title(version_, ver);
  // A version that differs shows in the menu; the restart needs watch_ to report the binary
  // replaced as well, since starting the same binary again would not change the tray's version.
  if (other && watch_.replaced()) {
    base::Logf("tray: daemon runs %s, tray %s; restarting on the updated binary", reply.version, opts_.buildVersion);
    if (base::Error e = watch_.restart()) base::Logf("tray: restart on updated binary failed: %v", e);
  }
}

void systray::toggle() {
  int state;
  {
    std::lock_guard lk(refreshMu_);
    state = lastState_;
  }
  const bool connected = tunnelUp(static_cast<trayState>(state));
  {
    std::lock_guard lk(toggleMu_);
    if (!toggleText_.empty()) return;  // an action is in progress
    toggleText_ = connected ? T("toggle.disconnecting") : T("toggle.connecting");
  }
  // Shows the connecting or disconnecting title before the request, which may take as long as the
  // control timeout.
  refresh();
  auto r = api_.post(connected ? "/api/disconnect" : "/api/connect");
  notice_.report(connected ? T("notice.disconnected") : T("notice.connected"), r ? *r : "",
                 r ? base::Error{} : r.error());
  {
    std::lock_guard lk(toggleMu_);
    toggleText_.clear();
  }
  refresh();
}

void systray::ping() {
  // The flag stands from the click until the run owns pingMu_, so beside the running ping one more
  // can wait; further clicks return here.
  if (manualPing_.exchange(true)) return;
  cache_.title(ping_, T("ping.running"));
  ping_->Disable();
  std::lock_guard pl(pingMu_);
  manualPing_ = false;
  std::string gw;
  {
    std::lock_guard lk(refreshMu_);
    gw = gateway_;
  }
  if (!gw.empty()) {
    PingResponse g;
    if (!api_.get(false, "/api/ping?count=1&timeout=1000&target=" + base::QueryEscape(gw), g) && g.error.empty()) {
      const bool replied = !g.results.empty() && g.results.front().received > 0;
      std::lock_guard lk(refreshMu_);
      const auto now = std::chrono::steady_clock::now();
      // Misses in a row: no reply at 0 s gives 1, none at 8 s gives 2, and none at 25 s gives 1
      // again because the gap is over 12 s. A reply sets it to 0.
      int misses = 1;
      if (replied) misses = 0;
      else if (measuredAt_ != std::chrono::steady_clock::time_point{} && now - measuredAt_ <= 12s)
        misses = latency_.Misses + 1;
      latency_ = {true, replied, replied ? g.results.front().avg_ms : 0, misses};
      measuredAt_ = now;
    }
  }
  PingResponse p;
  // No target here: the results, keyed by IP, feed the peer and exit-node rows. They replace the
  // old map as a whole, and on failure the old one stays.
  base::Error e = api_.get(false, "/api/ping?count=3&interval=200&timeout=1000", p);
  if (!e && p.error.empty()) {
    std::map<std::string, PingResult> m;
    for (const PingResult& r : p.results) m[r.ip] = r;
    std::lock_guard lk(refreshMu_);
    pings_ = std::move(m);
  }
  cache_.title(ping_, T("ping.title"));
  std::time_t t = std::time(nullptr);
  const std::tm tm = base::LocalCalendar(t);
  cache_.title(pingResult_, pingSummary(e ? nullptr : &p, e) + kDot +
                                base::Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec));
  // Also enables ping_ again if the tunnel is up; it was disabled above.
  refresh();
}

void systray::clickLoop() {
  // Items served here run one at a time; a click arriving meanwhile is lost.
  struct source {
    MenuItem* it;
    std::function<bool()> fn;  // false ends the loop
  };
  // Capacity 1 and TrySend: a click that comes while the loop is busy is lost.
  base::Channel<int> clicks(1);
  auto pr = base::WithCancel(ctx_);
  const base::Context lctx = pr.first;
  const auto lcancel = pr.second;
  // Log in and the QR item both open the claim link.
  const auto openClaim = [this] {
    std::string l;
    {
      std::lock_guard lk(claimMu_);
      l = claimLink_;
    }
    reportOpen("error.open.browser", opts_.openURL(l));
    return true;
  };
  std::vector<source> srcs = {
      {address_,
       [this] {
         std::string a;
         {
           std::lock_guard lk(refreshMu_);
           a = addressCopy_;
         }
         if (a.empty()) return true;
         if (base::Error e = copyToClipboard(a)) notice_.set("⚠ " + T("copy.failed", e.Text()));
         else notice_.set("✓ " + T("copy.done", a));
         return true;
       }},
      {login_, openClaim},
      {loginQR_, openClaim},
      {console_, [this] { reportOpen("error.open.browser", opts_.openURL(opts_.consoleURL)); return true; }},
      {source_, [this] { reportOpen("error.open.browser", opts_.openURL(opts_.sourceURL)); return true; }},
      {log_, [this] { reportOpen("error.open.log", openLogFile(opts_.serviceLogPath)); return true; }},
      {quit_,
       [this] {
         // Shared with the disconnect task, which may outlive the 3 s wait below and still has to
         // signal it. It signals after a failed request too.
         auto done = std::make_shared<ReadySignal>();
         tasks_.Go([this, done] {
           (void)api_.post("/api/disconnect");
           done->Signal();
         });
         // Quitting waits 3 s at most for the disconnect, although the request itself may take 45
         // s.
         auto w = base::WithTimeout(base::Background(), 3s);
         done->Wait(w.first);
         w.second();
         if (stop_) stop_();
         tray_.Quit();
         return false;
       }},
  };
  base::TaskGroup relays("tray clicks");
  for (size_t i = 0; i < srcs.size(); ++i) {
    MenuItem* it = srcs[i].it;
    // Each relay sends its item's index in srcs. TrySend does not block, so with the channel full
    // the click is dropped and the relay goes on.
    relays.Go([&clicks, it, i, lctx] {
      while (it->ClickedCh().Wait(lctx)) clicks.TrySend(static_cast<int>(i));
    });
  }
  bool running = true;
  while (running && !lctx.Err()) {
    refresh();
    // The period runs from the refresh, not from the last click: with 5 s, clicks at 1 s and 4 s
    // are served and the next refresh still comes at 5 s.
    auto tp = base::WithTimeout(lctx, opts_.period);
    while (running) {
      base::Result<int> c = clicks.Recv(tp.first);
      if (!c) break;
      running = srcs[static_cast<size_t>(*c)].fn();
    }
    tp.second();
  }
  // The relays use clicks, a local of this function, so they must be told to stop before it goes;
  // after a quit ctx_ itself may still be live.
  lcancel();
  tray_.Quit();
}

}  // namespace

// Blocks until the tray's Run returns, by Quit or by the end of ctx, which ender turns into a
// Quit. The cancel after Run is needed however Run ended: ender and the item tasks wait on tctx,
// and without it the task wait and ender's join would hang. t is declared before ender, so it is
// destroyed after both are over.
base::Error RunSystray(const base::Context& ctx, std::function<void()> stop, TrayOptions opts) {
  auto pr = base::WithCancel(ctx);
  const base::Context tctx = pr.first;
  const auto cancel = pr.second;
  auto t = std::make_unique<systray>(tctx, std::move(stop), opts);
  trayicon::Tray& tray = *opts.tray;
  std::jthread ender([&tray, tctx] {
    tctx.Done().Wait();
    tray.Quit();
  });
  base::Error err = tray.Run([&] { t->build(); }, [] { base::LogLine("Systray finished"); });
  cancel();
  t->tasks().Wait();
  return err;
}

base::Result<std::vector<uint8_t>> loginQRPNG(const std::string& link) {
  // Version 0 lets the library choose the smallest code that holds the link; it returns null when
  // none does. The code has to be freed with QRcode_free, after its modules have been read.
  QRcode* q = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (q == nullptr) return base::Unexpected(base::Error::New("qr: cannot encode the link"));
  const int scale = 8, size = q->width * scale;
  // Starts white and opaque, four bytes a pixel, so the loop writes the dark modules alone. A code
  // 21 modules wide gives 168 by 168 pixels and 112896 bytes.
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4, 255);
  // Dividing by scale maps 8 by 8 pixels to one module: x 17, y 8 reads column 2 of row 1. Bit 0
  // of a module's byte says whether it is dark.
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (q->data[(y / scale) * q->width + x / scale] & 1) {
        uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
        p[0] = p[1] = p[2] = 0;
      }
  QRcode_free(q);
  std::vector<uint8_t> png = encodePNG(px, size);
  if (png.empty()) return base::Unexpected(base::Error::New("png: encode failed"));
  return png;
}

std::vector<uint8_t> trashMenuIcon() { return pngToICO(trashIconPNG(16), 16); }

}  // namespace rodiravo::pkg::runner
