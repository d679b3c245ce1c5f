// What the tray shows, computed from one status reply by pure functions:
// the state and its icon colour, the menu lines, the peer rows, the ping
// summary, the exit-node items, and the drawn icons (PNG, ICO wrapper).
// No shared state; safe on any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/controlapi/records.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::pkg::runner {

using controlapi::PingResponse;
using controlapi::PingResult;
using controlapi::StatusResponse;

enum trayState : int {
  trayDaemonDown = 0,
  trayDisconnected = 1,
  trayConnected = 2,
  trayViaExit = 3,
  trayNotSignedIn = 4,
  trayNoInternet = 5,
};

struct rgb {
  uint8_t r, g, b;
};
rgb trayStateColor(trayState s);

struct trayView {
  trayState state = trayDaemonDown;
  std::string tooltip, header, address, traffic, latency, details, toggleTitle;
  bool toggleEnabled = false;
  std::string peers, claimLink;
};

struct gatewayLatency {
  bool Measured = false;
  bool Replied = false;
  double Ms = 0;
  int Misses = 0;
};

struct peerMenuEntry {
  std::string Title, Tooltip, Detail, VPNIP, PublicIP;
};

// How this platform starts the service (the daemon-down details line).
const char* serviceStartCommand();
bool tunnelUp(trayState s);
bool hubUnreachable(const StatusResponse& st);
trayState stateOf(const StatusResponse* st, const gatewayLatency& lat);
trayView deriveTrayView(const StatusResponse* st, const gatewayLatency& lat);
std::string latencyText(const gatewayLatency& lat);
std::string trayBytes(uint64_t n);
std::string trayDuration(std::chrono::duration<double> d);
std::string pingSummary(const PingResponse* reply, const base::Error& err);
std::string peerPath(const controlapi::PeerInfo& p);
std::vector<peerMenuEntry> buildPeerMenuEntries(const std::vector<controlapi::PeerInfo>& peers,
                                                const std::map<std::string, PingResult>& pings,
                                                std::chrono::system_clock::time_point now);
std::string peerLabel(const controlapi::PeerInfo& p);
std::string endpointHost(std::string_view endpoint);
std::string abbreviatePeerKey(std::string_view key);
std::string clip(std::string_view text, size_t limit);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
std::string padLeft(std::string_view s, size_t width);
// The address the address line shows, without its label ("" when none).
std::string firstAddress(const StatusResponse& st);

// Icons.
struct point {
  double x, y;
};
bool insidePolygon(const std::vector<point>& v, double x, double y);
const std::vector<point>& trayIconShape();
// Straight RGBA pixels, row by row.
std::vector<uint8_t> trayIconRGBA(trayState s, int size);
std::vector<uint8_t> trashIconRGBA(int size);
std::vector<uint8_t> encodePNG(const std::vector<uint8_t>& rgba, int size);
std::vector<uint8_t> trayIconPNG(trayState s, int size);
std::vector<uint8_t> trashIconPNG(int size);
std::vector<uint8_t> pngToICO(const std::vector<uint8_t>& png, int size);

// Exit-node items.
struct exitMenuItem {
  std::string IP, Title, Tooltip;
  bool Checked = false, Enabled = false;
};
struct exitMenuView {
  std::string rootTitle, offerTitle, offerTooltip;
  bool offerChecked = false, offerEnabled = false, useEnabled = false;
  std::string useTooltip;
  bool noneChecked = true, noneEnabled = false;
  std::vector<exitMenuItem> items;
};
inline constexpr size_t kMaxExitItems = 20;
exitMenuView deriveExitMenu(const StatusResponse* st);
exitMenuItem exitCandidateItem(const std::string& current, const controlapi::ExitCandidate& c);
exitMenuView withExitLatency(const std::map<std::string, PingResult>& pings, exitMenuView v);

}  // namespace rodiravo::pkg::runner
