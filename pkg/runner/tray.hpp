// The tray client: the notification-area menu of a desktop user, a pure
// client of the daemon's loopback control API. It reads the status every
// 3 s and after each action, redraws the menu from the view model, and
// turns clicks into POSTs whose outcome shows on the notice line.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/result.hpp"
#include "pkg/trayicon/trayicon.hpp"

namespace rodiravo::pkg::runner {

struct TrayOptions {
  trayicon::Tray* tray = nullptr;
  // "http://127.0.0.1:<port>", asked anew for every request.
  std::function<std::string()> baseURL;
  // Asked of every connection to the daemon before anything is sent on it
  // (its server end held by root or by this user); none: no check.
  std::function<base::Error(const base::HttpConnection&)> checkConnection;
  // Opens an https link in the browser.
  std::function<base::Error(const std::string&)> openURL;
  std::string buildVersion;
  // Operator links; the console link is also the console item's tooltip.
  std::string consoleURL = "https://console.norvale.net";
  std::string sourceURL = "https://github.com/norvale/rodiravo";
  std::string serviceLogPath;  // "" hides the log item
  std::chrono::milliseconds period{3000};
};

// Runs the tray until its loop ends (Quit, or the end of ctx). Quit in the
// menu calls stop. An error when the tray could not start (no desktop).
base::Error RunSystray(const base::Context& ctx, std::function<void()> stop, TrayOptions opts);

// The single-instance check: true when a tray already runs in this session.
// The first caller holds the lock for the life of the process. With wait,
// it waits for the holder to end (the tray a self-restart started).
bool TrayAlreadyRunning(bool wait = false);

// Whether this process can show a tray: on Linux a session bus is named; on
// Windows the process's window station is the interactive one (a service's,
// in session 0, is not).
bool DesktopSession();

// Desktop helpers.
base::Error copyToClipboard(const std::string& text);
base::Error openLogFile(const std::string& path);
base::Result<std::vector<uint8_t>> loginQRPNG(const std::string& link);
std::vector<uint8_t> trashMenuIcon();

// The running executable and whether a self-update replaced it.
class binaryWatch {
 public:
  explicit binaryWatch(std::string path);  // "" : the running executable
  bool replaced() const;
  // Starts a new tray from the file, detached, and ends this process.
  // Returns only when the start failed.
  base::Error restart() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::chrono::system_clock::time_point started_;
};

}  // namespace rodiravo::pkg::runner
