// account / accounts: list, add by claim, use, rename, remove.
#include <algorithm>
#include <thread>

#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/commands.hpp"
#include "internal/auth/terminal_qr.hpp"
#include "internal/base/columns.hpp"
#include "internal/base/format.hpp"
#include "internal/base/http_client.hpp"

namespace rodiravo::cli {

using namespace std::chrono_literals;

// Carries out the account subcommands as requests to the daemon, which holds the accounts.
// runAccountCommand picks the handler, and each handler returns a base::Error that is empty on
// success, so exit codes are decided in one place: 0 for success, 1 for a failure, 2 for a missing
// or unknown subcommand. Adding an account posts the request and then polls the account list until
// the new entry is no longer pending. The poll interval is read from the one shared, modifiable
// object that pacing() returns.
Pacing& pacing() {
  static Pacing p;
  return p;
}

base::Result<std::string> claimQR(const std::string& link, bool inverted) {
  base::Result<auth::QRMatrix> m = auth::EncodeQRLevelL(link);
  if (!m) return base::Unexpected(m.error());
  return auth::RenderHalfBlockQR(*m, 1, inverted);
}

namespace {

const char* const kAccountUsage =
    "Usage: rodiravo account <command>\n"
    "  list                          accounts on this device (* = active)\n"
    "  add [--name NAME] [--server URL] [--use]\n"
    "                                add this device to another account: prints a claim\n"
    "                                link and QR code, waits for the claim\n"
    "  use <id|name>                 switch to another account (reconnects)\n"
    "  rename <id|name> <new name>\n"
    "  remove <id|name>              forget an account on this device\n";

// Active is tested first, so an account that is both active and pending shows as "active".
std::string stateWord(const Account& a) {
  if (a.active) return "active";
  return a.pending ? "waiting for claim" : "saved";
}

// Failure comes in two layers: the request itself can fail, or the daemon can answer with ok unset
// and its own error text.
base::Error accountList(std::ostream& out) {
  AccountsResponse r;
  if (base::Error e = daemonGet("/api/accounts", 5s, r)) return e;
  if (!r.ok) return base::Error::New(r.error);
  printAccounts(out, r);
  return {};
}

// The path must already carry its encoded query, as nothing is sent beside it. A notice from the
// daemon is printed only on success.
base::Error accountPost(const std::string& path, std::ostream& out) {
  AccountsResponse r;
  if (base::Error e = daemonPost(path, 15s, r)) return e;
  if (!r.ok) return base::Error::New(r.error);
  if (!r.notice.empty()) out << r.notice << "\n";
  return {};
}

base::Error accountAdd(const Args& args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("add", base::FlagSet::OnError::Continue);
  fs.SetOutput(&err);
  std::string* name = fs.String("name", "", "Name for the account on this device");
  std::string* server = fs.String("server", "", "Norvale server URL (default: the Norvale cloud)");
  bool* use = fs.Bool("use", false, "Switch to the account once it is claimed");
  base::Duration* wait = fs.DurationFlag("wait", 15min, "How long to wait for the claim (0: do not wait)");
  if (base::Error e = fs.Parse(args)) return e;
  std::vector<std::pair<std::string, std::string>> q{{"name", *name}};
  // Left out when empty, so that the daemon applies its own default server.
  if (!server->empty()) q.emplace_back("server", *server);
  AccountsResponse r;
  if (base::Error e = daemonPost("/api/accounts/add?" + base::EncodeForm(q), 15s, r)) return e;
  // An answer that is ok but has no added account counts as a failure too, since the next line
  // dereferences it.
  if (!r.ok || !r.added) return base::Error::New(r.error.empty() ? "the daemon did not add the account" : r.error);
  const Account added = *r.added;
  out << base::Sprintf("Added %s (%s). Open this link signed in to the other account, or scan it:\n%s\n\n", added.name,
                       added.id, added.claim_url);
  // A link that cannot be encoded just leaves out the QR code; the link itself has been printed
  // above.
  if (auto qr = claimQR(added.claim_url, true)) out << *qr;
  // Zero or a negative wait returns at once and counts as success.
  if (*wait <= base::Duration::zero()) {
    out << base::Sprintf("\nThe daemon finishes the account once it is claimed. Then: rodiravo account use %s\n", added.id);
    return {};
  }
  out << "\nWaiting for the claim… (Ctrl-C stops waiting; the daemon keeps watching)\n";
  out.flush();
  // The limit is checked before each sleep, so the last poll can fall up to one interval after it.
  const auto deadline = std::chrono::steady_clock::now() + *wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pacing().accountPoll);
    AccountsResponse poll;
    // A failed request does not end the wait; it is tried again after the next interval until the
    // deadline.
    if (daemonGet("/api/accounts", 5s, poll)) continue;
    for (const Account& a : poll.accounts) {
      if (a.id != added.id || a.pending) continue;
      out << base::Sprintf("Claimed: %s is ready.\n", a.name);
      // With --use, the outcome of the switch becomes the outcome of the whole add command.
      if (*use) return accountPost("/api/accounts/use?" + base::EncodeForm({{"id", a.id}}), out);
      out << base::Sprintf("Switch to it with: rodiravo account use %s\n", a.id);
      return {};
    }
  }
  return base::Errorf("not claimed within %s; the daemon keeps watching (rodiravo account list)", waitText(*wait));
}

}  // namespace

void printAccounts(std::ostream& out, const AccountsResponse& r) {
  base::ColumnWriter w;
  // The leading tab leaves an empty heading over the column that holds the * mark.
  w.Write("\tID\tNAME\tADDRESS\tSTATE\n");
  for (const Account& a : r.accounts) {
    w.Write(base::Sprintf("%s\t%s\t%s\t%s\t%s\n", a.active ? "*" : " ", a.id, a.name,
                          a.address.empty() ? std::string("—") : a.address, stateWord(a)));
  }
  w.FlushTo(out);
}

int runAccountCommand(const Args& args, std::ostream& out, std::ostream& err) {
  // Names listed here need a branch below: the final else handles remove and rm, so a name added
  // only to this list would remove an account.
  static const char* const subs[] = {"list", "ls", "add", "use", "switch", "rename", "remove", "rm"};
  if (args.empty() || std::find(std::begin(subs), std::end(subs), args[0]) == std::end(subs)) {
    err << kAccountUsage;
    return 2;
  }
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  base::Error e;
  if (sub == "list" || sub == "ls") {
    e = accountList(out);
  } else if (sub == "add") {
    e = accountAdd(rest, out, err);
  } else if (sub == "use" || sub == "switch") {
    // Exactly one argument is accepted, so a name with spaces has to be quoted in the shell;
    // EncodeForm then escapes it for the query.
    e = rest.size() == 1 ? accountPost("/api/accounts/use?" + base::EncodeForm({{"id", rest[0]}}), out)
                         : base::Error::New("usage: rodiravo account use <id|name>");
  } else if (sub == "rename") {
    e = rest.size() == 2
            ? accountPost("/api/accounts/rename?" + base::EncodeForm({{"id", rest[0]}, {"name", rest[1]}}), out)
            : base::Error::New("usage: rodiravo account rename <id|name> <new name>");
  } else {
    e = rest.size() == 1 ? accountPost("/api/accounts/remove?" + base::EncodeForm({{"id", rest[0]}}), out)
                         : base::Error::New("usage: rodiravo account remove <id|name>");
  }
  if (!e) return 0;
  err << base::Sprintf("rodiravo account %s: %v\n", sub, e);
  return 1;
}

}  // namespace rodiravo::cli
