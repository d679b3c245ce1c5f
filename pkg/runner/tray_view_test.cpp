/*
 * Checks the functions that turn one status reply into the tray's state, text lines, menu rows and
 * icons. Small builders fill the records, a derive function runs on them, and the finished strings
 * are compared whole, so a change in wording, padding or rounding fails here. The status tests
 * start from one healthy reply and edit a few fields, which ties each result to its edit. Icons
 * make a round trip instead: drawn, wrapped as ICO, then unwrapped and decoded by trayicon before
 * pixels are compared.
 */
#include "pkg/runner/tray_view.hpp"

#include <gtest/gtest.h>

#include "pkg/runner/tray_texts.hpp"
#include "pkg/trayicon/icon.hpp"

namespace rodiravo::pkg::runner {
namespace {

using namespace std::chrono_literals;

controlapi::ExitUse exitUse(std::string ip, std::string host, std::string state, std::string path = "") {
  controlapi::ExitUse u;
  u.ip = std::move(ip);
  u.hostname = std::move(host);
  u.state = std::move(state);
  u.path = std::move(path);
  return u;
}

controlapi::PeerInfo peer(std::string key, std::string ip, std::string host, std::string endpoint, bool p2p,
                   std::string p2pState = "", int64_t handshake = 0) {
  controlapi::PeerInfo p;
  p.PublicKey = std::move(key);
  p.AssignedIP = std::move(ip);
  p.Hostname = std::move(host);
  p.Endpoint = std::move(endpoint);
  p.IsP2P = p2p;
  p.P2PState = std::move(p2pState);
  p.LastHandshake = handshake;
  return p;
}

controlapi::ExitCandidate candidate(std::string ip, std::string host, std::string path, std::string offers, bool online) {
  controlapi::ExitCandidate c;
  c.ip = std::move(ip);
  c.hostname = std::move(host);
  c.path = std::move(path);
  c.offers = std::move(offers);
  c.online = online;
  return c;
}

// A healthy reply that the tests then alter. The hub fields keep their defaults, which must not
// count as an unreachable hub. Its numbers return in the expected lines: 1536 bytes as 1.5 KiB, 90
// seconds as 1m30s.
StatusResponse running() {
  StatusResponse s;
  s.running = s.device_running = true;
  s.ips = {"100.64.0.7/32", "fd00::7/128"};
  s.rx_bytes = 1536;
  s.tx_bytes = 0;
  s.uptime_sec = 90;
  s.server_endpoint = "hub.example:51820";
  return s;
}

TEST(TrayView, States) {
  const gatewayLatency none;
  struct {
    const char* name;
    std::function<void(StatusResponse&)> edit;
    // Filled in the order Measured, Replied, Ms, Misses: {true, false, 0, 2} is a gateway that was
    // measured and missed twice, the count at which the state turns to no internet.
    gatewayLatency lat;
    trayState want;
  } cases[] = {
      {"connected", [](StatusResponse&) {}, none, trayConnected},
      {"claim wins over running", [](StatusResponse& s) { s.claim = controlapi::ClaimStatus{"https://c/x", "k"}; }, none,
       trayNotSignedIn},
      {"device down", [](StatusResponse& s) { s.device_running = false; }, none, trayDisconnected},
      {"hub unreachable", [](StatusResponse& s) { s.hub_reachable = false; }, none, trayNoInternet},
      {"hub not answering", [](StatusResponse& s) { s.hub_answering = false; }, none, trayNoInternet},
      {"hub answering", [](StatusResponse& s) { s.hub_answering = true; }, none, trayConnected},
      {"one miss stays connected", [](StatusResponse&) {}, {true, false, 0, 1}, trayConnected},
      {"two misses", [](StatusResponse&) {}, {true, false, 0, 2}, trayNoInternet},
      {"exit active",
       [](StatusResponse& s) {
         s.exit_node_state.emplace();
         s.exit_node_state->using_ = exitUse("100.64.0.9", "", "active");
       },
       none, trayViaExit},
      {"exit not active",
       [](StatusResponse& s) {
         s.exit_node_state.emplace();
         // A chosen exit that is still connecting leaves the plain connected state.
         s.exit_node_state->using_ = exitUse("100.64.0.9", "", "connecting");
       },
       none, trayConnected},
  };
  for (auto& c : cases) {
    // A fresh reply for each case, so no edit leaks into the next one.
    StatusResponse s = running();
    c.edit(s);
    EXPECT_EQ(stateOf(&s, c.lat), c.want) << c.name;
  }
  EXPECT_EQ(stateOf(nullptr, none), trayDaemonDown);
}

TEST(TrayView, LinesPerState) {
  trayView down = deriveTrayView(nullptr, {});
  EXPECT_EQ(down.details, std::string("Start it: ") + serviceStartCommand());
  EXPECT_EQ(down.address, "IP: —");
  EXPECT_FALSE(down.toggleEnabled);

  StatusResponse s = running();
  trayView v = deriveTrayView(&s, {true, true, 12.4, 0});
  EXPECT_EQ(v.header, "● Connected");
  // The IPv4 address loses its /32 here, while the IPv6 address further down keeps its /128.
  EXPECT_EQ(v.address, "IP: 100.64.0.7");
  EXPECT_EQ(v.traffic, "Traffic: ↓ \u2007\u20071.5 KiB  ↑ \u2007\u2007\u2007\u20070 B");
  EXPECT_EQ(v.latency, "Latency: 12 ms");
  EXPECT_EQ(v.details, "Up 1m30s · server hub.example:51820");
  EXPECT_EQ(v.toggleTitle, "Disconnect");
  EXPECT_TRUE(v.toggleEnabled);

  s.hub_reachable = false;
  // No handshake is recorded yet, so an unreachable hub reads as still connecting rather than as a
  // lost connection.
  v = deriveTrayView(&s, {});
  EXPECT_EQ(v.header, "○ Connecting…");
  EXPECT_EQ(v.details, "Waiting for the server to answer · server hub.example:51820");
  // With an earlier handshake on record the same unreachable hub becomes an outage, and its age of
  // 200 s is printed as 3m20s.
  s.hub_last_handshake = 1000;
  s.hub_handshake_age_sec = 200;
  v = deriveTrayView(&s, {});
  EXPECT_EQ(v.header, "○ No internet · reconnecting…");
  EXPECT_EQ(v.details, "No answer from the server for 3m20s · server hub.example:51820");

  StatusResponse off = running();
  off.running = false;
  off.ips = {"fd00::7/128"};
  // A measured 5 ms is passed in on purpose: with the tunnel not running, the latency line must
  // still show a dash.
  v = deriveTrayView(&off, {true, true, 5, 0});
  EXPECT_EQ(v.address, "IP: fd00::7/128");
  EXPECT_EQ(v.latency, "Latency: —");
  EXPECT_FALSE(v.toggleEnabled);

  StatusResponse ex = running();
  ex.exit_node_state.emplace();
  ex.exit_node_state->using_ = exitUse("100.64.0.9", std::string(30, 'h'), "active");
  v = deriveTrayView(&ex, {});
  // The 30-letter name is cut to 24 characters, the ellipsis included: 23 letters and the sign.
  EXPECT_EQ(v.header, "● Connected via exit " + std::string(23, 'h') + "…");

  StatusResponse cl = running();
  cl.claim = controlapi::ClaimStatus{"https://console.example/claim/1", "k"};
  v = deriveTrayView(&cl, {});
  EXPECT_EQ(v.claimLink, "https://console.example/claim/1");
  // The reply still carries addresses, but an open claim hides them.
  EXPECT_EQ(v.address, "IP: —");
}

TEST(TrayView, BytesAndDurations) {
  // The figure space is as wide as a digit. The number is padded with it to five characters, unit
  // not counted: "0" gets four, "1.0" two, "1023" one.
  const std::string fs = "\u2007";
  EXPECT_EQ(trayBytes(0), fs + fs + fs + fs + "0 B");
  EXPECT_EQ(trayBytes(1023), fs + "1023 B");
  EXPECT_EQ(trayBytes(1024), fs + fs + "1.0 KiB");
  EXPECT_EQ(trayBytes(uint64_t{1} << 63), fs + fs + "8.0 EiB");
  // The largest count is one byte short of 16 EiB and rounds up to it; it is also the widest value
  // in this unit.
  EXPECT_EQ(trayBytes(~uint64_t{0}), fs + "16.0 EiB");
  // Seconds are rounded before they are split, so 59.6 becomes 60 and prints as 1m00s. At most two
  // units are shown: 90061 s is 1d01h, with the minute and second dropped.
  struct {
    double s;
    const char* want;
  } d[] = {{0.4, "0s"}, {59.6, "1m00s"}, {3599, "59m59s"}, {3600, "1h00m"}, {25 * 3600 + 61, "1d01h"}, {-5, "-5s"}};
  for (auto& c : d) EXPECT_EQ(trayDuration(std::chrono::duration<double>(c.s)), c.want) << c.s;
}

TEST(TrayView, PeersAndPing) {
  controlapi::PeerInfo hub = peer("hubkey", "", "", "", false);
  // Neither a host name nor a usable address (a lone space), so the label falls back to the first
  // eight characters of the key.
  controlapi::PeerInfo relay = peer(std::string(44, 'K'), " ", "", "", true);
  // The endpoint is an IPv4-mapped IPv6 address with a port; the row must show the bare IPv4
  // address.
  controlapi::PeerInfo direct = peer("", "100.64.0.3", "laptop", "[::ffff:198.51.100.4]:51820", true, "established", 1000);
  std::map<std::string, PingResult> pings;
  // Pings are looked up by the peer's assigned address; the average of 9.6 is shown as 10 ms.
  pings["100.64.0.3"].received = 3;
  pings["100.64.0.3"].avg_ms = 9.6;
  auto rows = buildPeerMenuEntries({hub, relay, direct}, pings, std::chrono::system_clock::time_point(1010s));
  // The hub entry gets no row, and the direct peer comes first although it was passed last.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Title, "( ● laptop · direct · 10 ms )");
  EXPECT_EQ(rows[0].PublicIP, "198.51.100.4");
  // Compares just the part before the first separator: handshake at 1000, now 1010, hence 10s.
  EXPECT_EQ(rows[0].Detail.substr(0, rows[0].Detail.find(" · ")), "Handshake 10s ago");
  EXPECT_EQ(rows[1].Title, "( ◌ KKKKKKKK… · relay )");
  EXPECT_EQ(endpointHost(" not-an-endpoint "), "not-an-endpoint");

  PingResponse p;
  p.results.resize(3);
  EXPECT_EQ(pingSummary(&p, {}), "Ping: 0/3 peers answered");
  p.results[0].received = p.results[1].received = 1;
  // The mean covers the peers that answered: (10 + 20) / 2 = 15, not 30 / 3.
  p.results[0].avg_ms = 10;
  p.results[1].avg_ms = 20;
  EXPECT_EQ(pingSummary(&p, {}), "Ping: 2/3 peers answered · avg 15 ms");
  EXPECT_EQ(pingSummary(nullptr, base::Error::New("boom")), "Ping failed: boom");
}

TEST(TrayView, IconAndICO) {
  std::vector<uint8_t> png = trayIconPNG(trayConnected, 32);
  std::vector<uint8_t> ico = pngToICO(png, 32);
  const uint8_t head[] = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0};
  // 22 bytes are the 6-byte header and one 16-byte entry. An assertion, because the lines below
  // index into them.
  ASSERT_GT(ico.size(), 22u);
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), ico.begin()));
  // The image length is little-endian from byte 14; three of its four bytes are enough for an
  // image under 16 MiB.
  EXPECT_EQ(ico[14] | (ico[15] << 8) | (ico[16] << 16), static_cast<int>(png.size()));
  EXPECT_EQ(ico[18], 22);
  // A side of 256 does not fit the one-byte width field, where 0 stands for it.
  EXPECT_EQ(pngToICO(png, 256)[6], 0);
  auto back = trayicon::PNGFromICO(ico);
  ASSERT_TRUE(back);
  auto dec = trayicon::DecodePNG(*back);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->second, std::make_pair(32, 32));
  // Row 16, column 16 at four bytes a pixel: offset (16 * 32 + 16) * 4 = 2112.
  const uint8_t* centre = &dec->first[(16 * 32 + 16) * 4];
  EXPECT_EQ(centre[0], 0x22);
  EXPECT_EQ(centre[1], 0xc5);
  EXPECT_EQ(centre[3], 255);
  EXPECT_EQ(dec->first[3], 0) << "corner is transparent";
  EXPECT_FALSE(trayicon::PNGFromICO({0, 0, 1, 0}));
  EXPECT_FALSE(trayicon::DecodePNG({1, 2, 3}));
}

TEST(TrayView, ExitMenu) {
  StatusResponse s = running();
  // A reply without any exit_node_state is taken as coming from a daemon that lacks the feature.
  EXPECT_EQ(deriveExitMenu(&s).offerTooltip, "The running daemon is older and has no exit-node support; restart it");
  s.exit_node_state.emplace();
  auto& e = *s.exit_node_state;
  e.supported = e.client_supported = e.offering = true;
  e.users.resize(2);
  // Five more candidates than kMaxExitItems, so the list must be cut to 20.
  for (int i = 0; i < 25; ++i) e.candidates.push_back(candidate("100.64.1." + std::to_string(i), "", "relay", "yes", true));
  // Offline and not offering, yet in use: the item must stay checked and enabled so that the user
  // can still see and switch it.
  e.candidates[0] = candidate("100.64.1.0", "gw", "relay", "no", false);
  e.using_ = exitUse("100.64.1.0", "gw", "active", "direct");
  exitMenuView v = deriveExitMenu(&s);
  EXPECT_EQ(v.offerTooltip, "In use by 2 peer(s)");
  // The path in the title comes from the exit in use (direct), not from the candidate's own entry
  // (relay).
  EXPECT_EQ(v.rootTitle, "Exit node: via gw (direct)");
  ASSERT_EQ(v.items.size(), 20u);
  EXPECT_EQ(v.items[0].Title, "gw (100.64.1.0) · offline, not an exit");
  EXPECT_TRUE(v.items[0].Checked && v.items[0].Enabled);
  EXPECT_EQ(v.items[0].Tooltip, "Device is offline");
  EXPECT_EQ(v.items[1].Title, "100.64.1.1 · relay, offers exit");
  EXPECT_EQ(v.items[1].Tooltip, "Relayed right now: exit traffic starts once a direct path is up");
  std::map<std::string, PingResult> pings;
  // Three sent and none received is what yields "no reply"; the suffix is added to a title already
  // built.
  pings["100.64.1.1"].sent = 3;
  EXPECT_EQ(withExitLatency(pings, v).items[1].Title, "100.64.1.1 · relay, offers exit · no reply");
  // A failed attempt outranks the user count, which is still 2 here.
  e.offer_error = "nft failed";
  EXPECT_EQ(deriveExitMenu(&s).offerTooltip, "Last attempt failed: nft failed");
}

}  // namespace
}  // namespace rodiravo::pkg::runner
