/*
 * Turns the process's argument vector into one handler call and an exit status. Dispatch puts
 * "connect" in front of a leading claim-wait flag, then matches the command word exactly, case
 * included, and passes on the arguments after it. A word without a match goes to suggestCommand,
 * which takes the nearest listed word by editDistance; when none is near, the usage text is
 * printed instead. The flag type, the auto-update pair and fatal are defined here too and serve
 * the handlers, which call fatal where they cannot go on.
 */
#include "cmd/rodiravo/dispatch.hpp"

#include <iostream>

#include "cmd/rodiravo/build_info.hpp"
#include "cmd/rodiravo/commands.hpp"
#include "cmd/rodiravo/service_cmd.hpp"
#include "cmd/rodiravo/update.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::cli {

namespace {

// Order matters: on equal distance suggestCommand keeps the earlier word. Words that Dispatch runs
// but that are not listed here, such as open-login and update-finish, are never suggested.
const char* const kSuggestions[] = {"genkey", "login",    "connect", "status", "up",        "down",
                                    "peers",  "ping",     "exit-node", "jumpto", "comeback", "account",
                                    "tray",   "service",  "uninstall", "update", "version"};

std::string lowerUnicode(const std::string& s) {
  // Full case mapping of the letters a command word can hold; other code
  // points are compared as they are (none of the words has them).
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(std::string_view(s).substr(i));
    char32_t c = r.rune;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else {
      // Copies the original bytes instead of encoding the rune again, so non-ASCII text passes
      // through unchanged.
      out.append(s, i, r.width);
    }
    i += r.width;
  }
  return out;
}

}  // namespace

// Levenshtein distance over bytes, keeping two rows of the table instead of all of it. "pign" to
// "ping" is 2, since a swap of neighbours counts as two substitutions.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 0; i < a.size(); ++i) {
    cur[0] = i + 1;
    for (size_t j = 0; j < b.size(); ++j) {
      size_t sub = prev[j] + (a[i] != b[j] ? 1 : 0);
      // The cheapest of substituting (free when the bytes match), inserting and deleting.
      cur[j + 1] = std::min({sub, cur[j] + 1, prev[j + 1] + 1});
    }
    // After the swap prev holds the finished row, which is why the result is read from prev; with
    // an empty a it is still the first row, giving b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string suggestCommand(const std::string& word) {
  const std::string w = lowerUnicode(word);
  // One above the largest distance accepted: with the strict comparison below, only words at most
  // 2 edits away qualify. An empty pick means no suggestion.
  size_t best = 3;
  std::string pick;
  for (const char* c : kSuggestions) {
    size_t d = editDistance(w, c);
    if (d < best) {
      best = d;
      pick = c;
    }
  }
  return pick;
}

void printUsage(const std::string& argv0) {
  std::cerr << base::Sprintf("Usage: %s <command> [arguments]\n", argv0)
            << "\nAvailable commands:\n"
               "  genkey     Generate a fixed device claim key and QR URL\n"
               "  login      Authenticate and configure client\n"
               "  connect    Connect using a configuration file\n"
               "  status     Show tunnel state, addresses, traffic and peer counts (--json)\n"
               "  up         Reconnect the tunnel after down\n"
               "  down       Disconnect the tunnel; the daemon keeps running\n"
               "  peers      List peers with path, endpoint, handshake and traffic (--ping, --json)\n"
               "  ping       Ping peers over the tunnel: ping [-c N] [-i 250ms] [-W 1s] [target...]\n"
               "  exit-node  Let peers use this device as their exit node: exit-node on|off|status\n"
               "  jumpto     Send all internet traffic through a peer: jumpto <peer-vpn-ip>\n"
               "  comeback   Stop using an exit node and restore normal routing\n"
               "  account    Accounts on this device: list | add | use | rename | remove\n"
               "  tray       Run the system tray client\n"
               "  service    Windows service: install | uninstall | reinstall | start | stop | restart | status\n"
               "  uninstall  Remove the service, tray and app (--purge also removes the login)\n"
               "  update     Self-update to the latest version\n"
               "  version    Show version information\n"
               "\nEnvironment Variables:\n"
               "  NORVALE_TUN_NAME=X   Override auto TUN name selection\n";
}

int notBuiltYet(const std::string& word) {
  std::cerr << base::Sprintf("rodiravo %s: not built yet on this platform\n", word);
  return 1;
}

// _exit skips destructors and exit handlers, so buffered output has to be flushed by hand first or
// it would be lost. Callers rely on this not returning and use their results without a further
// check.
[[noreturn]] void fatal(const std::string& line) {
  base::LogLine(line);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(1);
}

// Parses before touching the fields, so a bad value leaves both set and value as they were.
base::Error optionalBoolFlag::Set(std::string_view text) {
  base::Result<bool> r = base::ParseBool(text);
  if (!r) return r.error();
  set = true;
  value = *r;
  return {};
}

// The struct keeps pointers to the flags' storage, so Value() gives the defaults until the flag
// set has been parsed.
AutoUpdateFlags registerAutoUpdateFlags(base::FlagSet& fs, const std::string& onHelp, const std::string& offHelp) {
  return AutoUpdateFlags{fs.Bool("auto-update", true, onHelp), fs.Bool("no-auto-update", false, offHelp)};
}

void printVersion() {
  std::cout << base::Sprintf("rodiravo version %s\n", kVersion) << base::Sprintf("commit: %s\n", kCommit)
            << base::Sprintf("build date: %s\n", kBuildDate);
}

int Dispatch(std::vector<std::string> args) {
  if (args.size() < 2) {
    printUsage(args.empty() ? "rodiravo" : args[0]);
    return 1;
  }
  // "rodiravo -wc X" becomes "rodiravo connect -wc X"; the flag itself stays in the arguments for
  // handleConnect to parse.
  if (args[1] == "--wait-claim" || args[1] == "-wc") args.insert(args.begin() + 1, "connect");
  const std::string word = args[1];
  const Args rest(args.begin() + 2, args.end());
  std::ostream& out = std::cout;
  if (word == "up" || word == "down") return runUpDown(word, out);
  if (word == "ping") return runPing(rest, out);
  if (word == "peers") return runPeers(rest, out);
  if (word == "status") return runStatus(rest, out);
  if (word == "jumpto" || word == "comeback" || word == "exit-node") return runExitCommand(word, rest, out);
  if (word == "account" || word == "accounts") return runAccountCommand(rest, out);
  if (word == "open-login") return runOpenLogin(out);
  if (word == "version") {
    printVersion();
    return 0;
  }
  // Handlers without a result count as success once they return; a failure has to end the process
  // itself, as fatal does.
  if (word == "update") {
    handleUpdate(rest);
    return 0;
  }
  if (word == "update-finish") return runUpdateFinish(rest);
  if (word == "connect") {
    handleConnect(rest);
    return 0;
  }
  if (word == "genkey") {
    handleGenKey(rest);
    return 0;
  }
  if (word == "login") {
    handleLogin(rest);
    return 0;
  }
  if (word == "service") return runServiceCommand(rest);
  if (word == "uninstall") return runUninstall(rest);
  if (word == "tray") return runTray(rest);
  std::string s = suggestCommand(word);
  if (!s.empty()) {
    std::cerr << base::Sprintf("Unknown command %q. Did you mean %q?\n", word, s);
  } else {
    std::cerr << base::Sprintf("Unknown command %q.\n\n", word);
    printUsage(args[0]);
  }
  return 1;
}

}  // namespace rodiravo::cli
