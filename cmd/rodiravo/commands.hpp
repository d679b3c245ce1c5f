// The command words' handlers. Handlers returning an int give the process's
// exit status; normal output goes to `out`, messages to `err`.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/rodiravo/client.hpp"
#include "internal/base/context.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/timefmt.hpp"

namespace rodiravo::cli {

using Args = std::vector<std::string>;

// A boolean flag that records whether it was given.
class optionalBoolFlag : public base::FlagValue {
 public:
  std::string String() const override { return value ? "true" : "false"; }
  base::Error Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }
  bool set = false;
  bool value = false;
};

struct AutoUpdateFlags {
  bool* on;
  bool* off;
  // false when no-auto-update is true, else auto-update.
  bool Value() const { return !*off && *on; }
};
AutoUpdateFlags registerAutoUpdateFlags(base::FlagSet& fs, const std::string& onHelp, const std::string& offHelp);

// Formatters of the client commands.
std::string humanBytes(uint64_t n);
std::string humanDuration(base::Duration d);
std::string handshakeAge(int64_t t, base::TimePoint now);
std::string displayKey(const std::string& key);
std::string peerName(const PeerInfo& p);
std::string peerPath(const PeerInfo& p);
std::string exitOfferLine(const std::optional<ExitNodeStatus>& s);
std::string exitUseLine(const std::optional<ExitNodeStatus>& s);
// Go's Duration text for whole seconds ("2s", "1m30s", "1h0m0s").
std::string waitText(base::Duration d);

int runStatus(const Args& args, std::ostream& out, std::ostream& err = std::cerr);
void printStatus(std::ostream& out, const StatusResponse& s);
int runPeers(const Args& args, std::ostream& out, std::ostream& err = std::cerr);
void printPeers(std::ostream& out, const std::vector<PeerInfo>& peers,
                const std::optional<std::map<std::string, PingResult>>& latency, base::TimePoint now);
int runPing(const Args& args, std::ostream& out, std::ostream& err = std::cerr);
void printPing(std::ostream& out, const std::vector<PingResult>& results);

int runExitCommand(const std::string& word, const Args& args, std::ostream& out, std::ostream& err = std::cerr);
void printExitStatus(std::ostream& out, const std::optional<ExitNodeStatus>& s, base::TimePoint now);
int runUpDown(const std::string& word, std::ostream& out, std::ostream& err = std::cerr);

int runAccountCommand(const Args& args, std::ostream& out, std::ostream& err = std::cerr);
void printAccounts(std::ostream& out, const AccountsResponse& r);
// The claim link's QR code: level L, half blocks, quiet zone 1; `inverted`
// draws light modules as blocks (account add).
base::Result<std::string> claimQR(const std::string& link, bool inverted);

// Polling of account add and open-login, replaceable in tests.
struct Pacing {
  std::chrono::milliseconds accountPoll{3000};
  std::chrono::milliseconds openLoginRetry{1000};
  std::chrono::milliseconds openLoginDeadline{45000};
  // How long an opener is watched for an immediate failure; still running
  // then, it counts as opened.
  std::chrono::milliseconds openerFailureWait{1500};
};
Pacing& pacing();

int runOpenLogin(std::ostream& out);
// Opens an https link in the browser; anything else: "not an https link".
base::Error OpenURL(const std::string& link);
base::Error openBrowser(const std::string& link);

void printVersion();
void handleUpdate(const Args& args);

void handleConnect(const Args& args);
void handleGenKey(const Args& args);
void handleLogin(const Args& args);

// The tray command; the tray until ctx ends (an error when it cannot start).
int runTray(const Args& args);
base::Error runTrayUntil(const base::Context& ctx, std::function<void()> stop);

// Ends the process: one line through the logger, status 1, no clean-up.
[[noreturn]] void fatal(const std::string& line);

}  // namespace rodiravo::cli
