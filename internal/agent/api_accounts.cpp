// The account routes of the local control API.
#include <unistd.h>

#include "internal/accounts/accounts.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/api_server.hpp"
#include "internal/auth/claim.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {


namespace {

// Serves the account requests of the control API on a store opened anew for each request from the
// agent's configuration file, without which no account route can succeed. Adding, removing and
// renaming change the store directly, while a switch is only queued for another part of the agent
// to carry out. The routes all end in one reply builder, which opens the store again and so lists
// the accounts as they stand after the change.
base::Result<accounts::Store> openStore(const config::Config& cfg) {
  if (cfg.FilePath().empty()) {
    return base::Unexpected(base::Error::New("accounts need a configuration file; this device has none"));
  }
  return accounts::Store::Open(cfg.FilePath());
}

std::string osHostname() { return base::Hostname(); }

}  // namespace

// An error passed in wins over one met while listing, and the list is still filled when it can be
// read. A refused rename thus gives status 409 with ok false, the reason and the current accounts.
apiReply APIServer::accountsReply(const base::Error& given, const std::string& notice, const accounts::Account* added) {
  auto row = [](const accounts::Account& a) {
    return controlapi::Account{a.ID, a.Name, a.Active, a.Address, a.Pending, a.ClaimURL};
  };
  controlapi::AccountsResponse reply;
  base::Error err = given;
  auto store = openStore(backend_->ConfigSnapshot());
  if (store) {
    if (auto rows = store->List()) {
      for (const auto& a : *rows) reply.accounts.push_back(row(a));
    } else if (!err) {
      err = rows.error();
    }
  } else if (!err) {
    err = store.error();
  }
  reply.ok = !err;
  if (err) reply.error = err.Text();
  reply.notice = notice;
  if (added) reply.added = row(*added);
  return jsonReply(err ? 409 : 200, controlapi::Encode(reply));
}

// A path that matches none of the tests below is handled as a rename, so only account routes may
// be passed in.
apiReply APIServer::handleAccounts(const apiRequest& r) {
  const std::string& p = r.Path;
  if (p == "/api/accounts") return accountsReply({}, "", nullptr);
  auto store = openStore(backend_->ConfigSnapshot());
  if (p == "/api/accounts/add") {
    if (!store) return accountsReply(store.error(), "", nullptr);
    const std::string name = r.Param("name");
    if (!base::ValidUTF8(name)) return accountsReply(base::Error::New("the name is not valid UTF-8"), "", nullptr);
    // Normalized once, so that the store and the claim link get the same server text.
    const std::string server = auth::NormalizeServerURL(r.Param("server"));
    const std::string host = opts_.Hostname ? opts_.Hostname() : osHostname();
    // The link needs the public key, which Add passes to the callback.
    auto added = store->Add(name, server, [&](const std::string& pub) { return auth::BuildClaimURL(server, pub, host); });
    if (!added) return accountsReply(added.error(), "", nullptr);
    (void)claimCheckKick().TrySend(1);  // one waiting kick is enough
    return accountsReply({}, "Open the link in the account to add this device to", &added->second);
  }
  if (p == "/api/accounts/use") {
    if (!store) return accountsReply(store.error(), "", nullptr);
    auto rows = store->List();
    if (!rows) return accountsReply(rows.error(), "", nullptr);
    const std::string id = r.Param("id");
    const accounts::Account* hit = nullptr;
    // The first row that fits by ID or by name, ignoring case, wins. hit points into rows, which
    // must outlive it.
    for (const auto& a : *rows) {
      if (a.ID == id || base::EqualFold(a.Name, id)) {
        hit = &a;
        break;
      }
    }
    if (!hit) return accountsReply(accounts::ErrNoSuchAccount, "", nullptr);
    if (hit->Active) return accountsReply({}, hit->Name + " is already active", nullptr);
    if (hit->Pending) {
      return accountsReply(base::Error::New(hit->Name + " is not claimed yet: open its claim link first"), "", nullptr);
    }
    // TrySend does not wait, so the reply goes out before the switch is done.
    if (!accountSwitchRequests().TrySend(hit->ID)) {
      return accountsReply(base::Error::New("a switch is already running"), "", nullptr);
    }
    return accountsReply({}, "Switching to " + hit->Name + "\u2026", nullptr);
  }
  if (p == "/api/accounts/remove") {
    base::Error err = store ? store->Remove(r.Param("id")) : store.error();
    return accountsReply(err, "Account removed from this device; remove the device in that account's console too",
                         nullptr);
  }
  // /api/accounts/rename
  const std::string name = r.Param("name");
  base::Error err;
  if (!store) {
    err = store.error();
  } else if (!base::ValidUTF8(name)) {
    err = base::Error::New("the name is not valid UTF-8");
  } else {
    err = store->Rename(r.Param("id"), name);
  }
  return accountsReply(err, "Account renamed", nullptr);
}

}  // namespace rodiravo::agent
