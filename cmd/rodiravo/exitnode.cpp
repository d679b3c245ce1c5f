// exit-node, jumpto, comeback, up and down.
#include <algorithm>

#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/commands.hpp"
#include "internal/base/columns.hpp"
#include "internal/base/format.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::cli {

using namespace std::chrono_literals;

namespace {

// Turns a command word and its arguments into a request to the daemon and prints the reply. For
// the exit-node words, parseExitCommand fills an exitCommand, runExitCommand picks the request by
// its action, and the reply goes out as JSON or through printExitResult, which leaves the status
// view to printExitStatus. runUpDown needs no parsing and sends its request directly. No state is
// kept here between calls.
const char* const kExitUsage =
    "usage: rodiravo exit-node on|off|status [--json] | jumpto <vpn-ip> [--wait 12s] | comeback";

enum class exitAction { offer, status, jumpto, comeback };

// The parsed command line. enabled counts only for offer, where it tells on from off; target and
// wait count only for jumpto; json applies to all four actions.
struct exitCommand {
  exitAction action = exitAction::status;
  bool enabled = false;
  std::string target;
  base::Duration wait{};
  bool json = false;
};

// Returns false for anything that doesn't fit, such as exit-node without a word or comeback with
// an extra argument, and the caller then prints the usage. cmd may be partly filled by then, so it
// is usable only after true.
bool parseExitCommand(const std::string& word, const Args& args, exitCommand& cmd) {
  base::FlagSet fs(word, base::FlagSet::OnError::Continue);
  fs.SetOutput(nullptr);
  bool* json = fs.Bool("json", false, "Print JSON");
  base::Duration* wait = fs.DurationFlag("wait", 12s, "How long jumpto waits for the exit route to go live");
  if (fs.Parse(reorderFlags(args))) return false;
  cmd.json = *json;
  cmd.wait = *wait;
  const Args& pos = fs.Args();
  if (word == "exit-node" && pos.size() == 1) {
    std::string w = pos[0];
    // Makes the word case-insensitive, so "ON" works like "on". The unsigned char parameter
    // matters: std::tolower is undefined for negative values, which a plain char can hold.
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (w == "on" || w == "enable" || w == "off" || w == "disable") {
      cmd.action = exitAction::offer;
      cmd.enabled = w == "on" || w == "enable";
      return true;
    }
    if (w == "status") {
      cmd.action = exitAction::status;
      return true;
    }
    return false;
  }
  if (word == "jumpto" && pos.size() == 1 && !base::TrimSpace(pos[0]).empty()) {
    cmd.action = exitAction::jumpto;
    cmd.target = std::string(base::TrimSpace(pos[0]));
    return true;
  }
  if (word == "comeback" && pos.empty()) {
    cmd.action = exitAction::comeback;
    return true;
  }
  return false;
}

// A non-empty error is printed alone, and the text for the action is skipped.
void printExitResult(std::ostream& out, const exitCommand& cmd, const ExitNodeResponse& r) {
  if (!r.error.empty()) {
    out << base::Sprintf("Error: %s\n", r.error);
    return;
  }
  switch (cmd.action) {
    case exitAction::offer: {
      if (cmd.enabled) {
        std::string backend = r.state ? r.state->backend : "";
        out << base::Sprintf(
            "This device is now an exit node (%s NAT). Peers can run: sudo rodiravo jumpto <this VPN IP>\n",
            base::TrimSpace(backend).empty() ? std::string("-") : backend);
      } else {
        out << "Exit-node sharing is off; peers' internet traffic is refused.\n";
      }
      break;
    }
    case exitAction::jumpto: {
      if (!r.state || !r.state->using_) break;
      const ExitUse& u = *r.state->using_;
      std::string label = u.hostname.empty() ? u.ip : base::Sprintf("%s (%s)", u.ip, u.hostname);
      // Any state other than "active" means the choice was accepted but traffic still takes the
      // normal route, so the text gives the daemon's notice, or "-" when that is blank.
      if (u.state == "active") {
        out << base::Sprintf("Internet traffic now goes through %s (%s path). Undo with: sudo rodiravo comeback\n", label,
                             u.path);
      } else {
        out << base::Sprintf(
            "Exit node set to %s, but it is not active yet: %s\nRouting stays normal until it is; check with: rodiravo status\n",
            label, base::TrimSpace(r.notice).empty() ? std::string("-") : r.notice);
      }
      break;
    }
    case exitAction::comeback:
      out << "Normal routing restored; no exit node in use.\n";
      break;
    case exitAction::status:
      printExitStatus(out, r.state, base::TimePoint(std::chrono::system_clock::now().time_since_epoch()));
      break;
  }
}

}  // namespace

// The two summary lines are printed even without a status; the lists follow only when they have
// entries. now comes from the caller, so all ages in one listing are measured from the same
// instant.
void printExitStatus(std::ostream& out, const std::optional<ExitNodeStatus>& s, base::TimePoint now) {
  base::ColumnWriter w;
  w.Write(base::Sprintf("Offer exit node:\t%s\n", exitOfferLine(s)));
  w.Write(base::Sprintf("Using exit node:\t%s\n", exitUseLine(s)));
  // The columns must be flushed before anything is written straight to out, or the lists below
  // would come before the summary.
  w.FlushTo(out);
  if (!s) return;
  if (!s->users.empty()) {
    out << "\nPeers using this device as exit:\n";
    for (const ExitUser& u : s->users) {
      out << base::Sprintf("  %s  %s  last seen %s\n", u.ip, u.hostname.empty() ? std::string("-") : u.hostname,
                           handshakeAge(u.last_seen, now));
    }
  }
  if (!s->candidates.empty()) {
    out << "\nCandidates:\n";
    base::ColumnWriter c;
    c.Write("  VPN IP\tHOSTNAME\tPATH\tOFFERS EXIT\tONLINE\n");
    for (const ExitCandidate& x : s->candidates) {
      c.Write(base::Sprintf("  %s\t%s\t%s\t%s\t%t\n", x.ip, x.hostname.empty() ? std::string("-") : x.hostname, x.path,
                            x.offers, x.online));
    }
    c.FlushTo(out);
  }
}

// Returns 0 when the daemon reports ok, 1 for bad usage or a refusal by the daemon, and 2 when the
// request itself failed.
int runExitCommand(const std::string& word, const Args& args, std::ostream& out, std::ostream& err) {
  exitCommand cmd;
  if (!parseExitCommand(word, args, cmd)) {
    err << kExitUsage << "\n";
    return 1;
  }
  ExitNodeResponse r;
  base::Error e;
  switch (cmd.action) {
    case exitAction::offer:
      e = daemonPost(cmd.enabled ? "/api/exitnode/offer?enabled=on" : "/api/exitnode/offer?enabled=off", 30s, r);
      break;
    case exitAction::status:
      e = daemonGet("/api/exitnode", 5s, r);
      break;
    case exitAction::jumpto: {
      auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(cmd.wait);
      // EncodeForm keeps characters such as & in the typed address from altering the query.
      std::string q = base::EncodeForm({{"ip", cmd.target}, {"wait", std::to_string(waitMs.count())}});
      // The request must outlast the daemon's own wait, hence the extra 20s: the default 12s is
      // sent as wait=12000 with a request timeout of 32s.
      e = daemonPost("/api/exitnode/jumpto?" + q, waitMs + 20s, r);
      break;
    }
    case exitAction::comeback:
      e = daemonPost("/api/exitnode/comeback", 30s, r);
      break;
  }
  if (e) {
    err << e.Text() << "\n";
    return 2;
  }
  // JSON is printed for a refusal too, so a script gets the error in the reply as well as exit
  // code 1.
  if (cmd.json) {
    out << base::JSONOutputForm(Encode(r));
  } else {
    printExitResult(out, cmd, r);
  }
  return r.ok ? 0 : 1;
}

// Any word but "down" connects. Exit codes follow runExitCommand: 2 for a failed request, 1 for a
// refusal.
int runUpDown(const std::string& word, std::ostream& out, std::ostream& err) {
  ConnectionResponse r;
  base::Error e = daemonPost(word == "down" ? "/api/disconnect" : "/api/connect", 30s, r);
  if (e) {
    err << "Error: " << e.Text() << "\n";
    return 2;
  }
  if (r.ok) {
    // The message follows the state the daemon reports, not the word that was typed.
    out << (r.connected ? "Connected." : "Disconnected; the daemon keeps running. Reconnect with: rodiravo up") << "\n";
    return 0;
  }
  err << "Error: " << r.error << "\n";
  return 1;
}

}  // namespace rodiravo::cli
