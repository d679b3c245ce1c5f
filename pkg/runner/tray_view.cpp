/*
 * Turns a daemon status, a latency measurement and ping results into what the tray shows: status
 * lines, peer and exit-node menu entries, and icons. For the status lines stateOf picks one
 * trayState first, and the header, the toggle and the icon colour follow from it. The menu
 * builders work straight from the status and peer data and take translated words from T. Icons
 * start as shapes in a unit square, are sampled into RGBA bytes, compressed by encodePNG and,
 * where an ICO is wanted, wrapped by pngToICO.
 */
#include "pkg/runner/tray_view.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "pkg/runner/tray_texts.hpp"

namespace rodiravo::pkg::runner {

namespace {
const char* const kViewDot = " · ";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
}  // namespace

rgb trayStateColor(trayState s) {
  switch (s) {
    case trayDaemonDown: return {0xef, 0x44, 0x44};
    case trayDisconnected: return {0x9c, 0xa3, 0xaf};
    case trayConnected: return {0x22, 0xc5, 0x5e};
    case trayViaExit: return {0x3b, 0x82, 0xf6};
    case trayNotSignedIn: return {0xf5, 0x9e, 0x0b};
    case trayNoInternet: return {0xea, 0x58, 0x0c};
  }
  // Reached only for a value outside the enum, which gets the same red as trayDaemonDown.
  return {0xef, 0x44, 0x44};
}

// trayNoInternet counts as up: the device is still running, so the user must be able to disconnect
// it.
bool tunnelUp(trayState s) { return s == trayConnected || s == trayViaExit || s == trayNoInternet; }

// A field the daemon did not send says nothing either way; only an explicit false makes the hub
// unreachable.
bool hubUnreachable(const StatusResponse& st) {
  return (st.hub_reachable.has_value() && !*st.hub_reachable) || (st.hub_answering.has_value() && !*st.hub_answering);
}

// The order of the checks is the priority: a pending claim hides the running flags, and lost
// connectivity hides an active exit node. A null status means the daemon gave no answer.
trayState stateOf(const StatusResponse* st, const gatewayLatency& lat) {
  if (st == nullptr) return trayDaemonDown;
  if (st->claim) return trayNotSignedIn;
  if (st->running && st->device_running) {
    // One unanswered measurement is tolerated. With Misses at 1 the state stays connected or via
    // exit, and at 2 it turns to trayNoInternet, which keeps the icon from flickering on a single
    // lost reply.
    if (hubUnreachable(*st) || (lat.Measured && !lat.Replied && lat.Misses >= 2)) return trayNoInternet;
    if (st->exit_node_state && st->exit_node_state->using_ && st->exit_node_state->using_->state == "active")
      return trayViaExit;
    return trayConnected;
  }
  return trayDisconnected;
}

// Drops only a "/32" suffix, which adds nothing for a single host; other prefix lengths stay
// visible.
std::string firstAddress(const StatusResponse& st) {
  if (st.ips.empty()) return "";
  std::string ip = st.ips.front();
  if (base::HasSuffix(ip, "/32")) ip.resize(ip.size() - 3);
  return ip;
}

// The returned words are compared literally by the callers and also shown in the peer menu, so
// changing one means changing both uses. An established peer without an endpoint still counts as
// "relay".
std::string peerPath(const controlapi::PeerInfo& p) {
  if (!p.IsP2P) return "server";
  if (p.P2PState == "established" && !p.Endpoint.empty()) return "direct";
  return "relay";
}

// The first two states return early with placeholder lines. This also protects the code below,
// which dereferences st: after the trayDaemonDown branch it is known to be non-null.
trayView deriveTrayView(const StatusResponse* st, const gatewayLatency& lat) {
  trayView v;
  v.state = stateOf(st, lat);
  auto emptyLines = [&] {
    v.address = T("addr.empty");
    v.traffic = T("traffic.empty");
    v.latency = T("latency.empty");
    v.peers = T("peers.empty");
    v.toggleTitle = T("toggle.connect");
    v.toggleEnabled = false;
  };
  if (v.state == trayDaemonDown) {
    v.header = T("header.daemon.down");
    v.tooltip = T("tooltip.daemon.down");
    v.details = T("details.start", serviceStartCommand());
    emptyLines();
    return v;
  }
  if (v.state == trayNotSignedIn) {
    v.header = T("header.notsignedin");
    v.tooltip = T("tooltip.notsignedin");
    v.details = T("details.login");
    emptyLines();
    // stateOf returns trayNotSignedIn only when claim is set, so the dereference holds.
    v.claimLink = st->claim->url;
    return v;
  }
  switch (v.state) {
    case trayDisconnected:
      v.header = T("header.disconnected");
      v.tooltip = T("tooltip.disconnected");
      v.toggleTitle = T("toggle.connect");
      // The daemon must be running to take a connect request; a stopped device alone does not
      // disable the toggle.
      v.toggleEnabled = st->running;
      break;
    case trayConnected:
      v.header = T("header.connected");
      v.tooltip = T("tooltip.connected");
      break;
    case trayViaExit: {
      // trayViaExit implies that both exit_node_state and using_ are set, as stateOf tested them.
      const controlapi::ExitUse& u = *st->exit_node_state->using_;
      std::string name = clip(firstNonEmpty({u.hostname, u.ip}), 24);
      v.header = T("header.exit", name);
      v.tooltip = T("tooltip.exit", name);
      break;
    }
    default:  // trayNoInternet
      // A hub that has not completed a handshake yet reads as still connecting, not as a lost
      // connection.
      v.header = hubUnreachable(*st) && st->hub_last_handshake == 0 ? T("header.connecting") : T("header.nointernet");
      v.tooltip = T("tooltip.nointernet");
  }
  if (tunnelUp(v.state)) {
    v.toggleTitle = T("toggle.disconnect");
    v.toggleEnabled = true;
  }
  std::string ip = firstAddress(*st);
  v.address = T("addr", ip.empty() ? std::string("—") : ip);
  v.traffic = T("traffic", trayBytes(st->rx_bytes), trayBytes(st->tx_bytes));
  v.latency = tunnelUp(v.state) ? latencyText(lat) : T("latency.empty");
  std::vector<std::string> parts;
  // While the hub is unreachable the age of the last handshake tells more than the uptime, so it
  // takes its place.
  if (v.state == trayNoInternet && hubUnreachable(*st)) {
    parts.push_back(st->hub_last_handshake > 0
                        ? T("details.handshake.ago", trayDuration(std::chrono::seconds(st->hub_handshake_age_sec)))
                        : T("details.handshake.never"));
  } else if (st->uptime_sec > 0) {
    parts.push_back(T("details.up", trayDuration(std::chrono::seconds(st->uptime_sec))));
  }
  if (!st->server_endpoint.empty()) parts.push_back(T("details.server", st->server_endpoint));
  v.details = base::Join(parts, kViewDot);
  int direct = 0, relay = 0;
  // An absent peer list counts as an empty one. Peers whose path is "server" enter neither count.
  for (const controlapi::PeerInfo& p : st->peers ? *st->peers : std::vector<controlapi::PeerInfo>{}) {
    std::string path = peerPath(p);
    if (path == "direct") ++direct;
    if (path == "relay") ++relay;
  }
  v.peers = T("peers", direct, relay);
  return v;
}

std::string latencyText(const gatewayLatency& lat) {
  if (!lat.Measured) return T("latency.empty");
  if (lat.Replied) return T("latency.row", T("latency.ms", lat.Ms));
  return T("latency.row", T("latency.noreply"));
}

// Pads with figure spaces, which are as wide as a digit in most fonts, so numbers keep their place
// as they change. The width counts runes, and longer text is not cut.
std::string padLeft(std::string_view s, size_t width) {
  size_t n = base::RuneCount(s);
  std::string out;
  for (; n < width; ++n) out += "\u2007";
  out += s;
  return out;
}

// Numbers are padded to five places: 1536 becomes 1.5 after division by 1024 and gets two figure
// spaces before "1.5 KiB".
std::string trayBytes(uint64_t n) {
  if (n < 1024) return padLeft(base::Sprintf("%d", n), 5) + " B";
  uint64_t div = 1024;
  int e = 1;
  // Each round moves up one unit. For 1048576, v starts at 1024, so one round makes div 1048576
  // and e 2, giving "1.0 MiB". A 64-bit count ends at e = 6 at most, the last letter of the unit
  // string.
  for (uint64_t v = n >> 10; v >= 1024; v >>= 10) {
    div *= 1024;
    ++e;
  }
  std::string num = base::Sprintf("%.1f", static_cast<double>(n) / static_cast<double>(div));
  return padLeft(num, 5) + " " + std::string(1, "KMGTPE"[e - 1]) + "iB";
}

// Shows at most two units. Rounding comes first, so 59.5 s becomes 60 and prints "1m00s"; 3725 s
// prints "1h02m" and 90000 s prints "1d01h".
std::string trayDuration(std::chrono::duration<double> d) {
  const int64_t s = static_cast<int64_t>(std::round(d.count()));  // halves away from zero
  if (s < 60) return base::Sprintf("%ds", s);
  if (s < 3600) return base::Sprintf("%dm%02ds", s / 60, s % 60);
  const int64_t h = s / 3600;
  if (s >= 86400) return base::Sprintf("%dd%02dh", h / 24, h % 24);
  return base::Sprintf("%dh%02dm", h, (s / 60) % 60);
}

// Checks go from the outside in: the failed call, a missing reply, an error inside the reply, then
// the results. Only after them is it known that there is something to average.
std::string pingSummary(const PingResponse* reply, const base::Error& err) {
  if (err) return T("ping.failed", err.Text());
  if (reply == nullptr) return T("ping.failed", "no reply");
  if (!reply->error.empty()) return T("ping.failed", reply->error);
  if (reply->results.empty()) return T("ping.nopeers");
  int k = 0;
  double sum = 0;
  for (const PingResult& r : reply->results)
    if (r.received > 0) {
      ++k;
      sum += r.avg_ms;
    }
  const int n = static_cast<int>(reply->results.size());
  if (k == 0) return T("ping.none", n);
  // The average covers only peers that answered: with averages of 10 and 20 ms and one silent
  // peer, k is 2, n is 3 and the mean is 15. The k == 0 return above prevents a division by zero.
  return T("ping.summary", k, n, sum / k);
}

// Keys of up to 12 bytes stay whole; longer ones keep their first 8 bytes and an ellipsis.
std::string abbreviatePeerKey(std::string_view key) {
  if (key.size() <= 12) return std::string(key);
  return std::string(key.substr(0, 8)) + "…";
}

std::string peerLabel(const controlapi::PeerInfo& p) {
  return firstNonEmpty({p.Hostname, p.AssignedIP, abbreviatePeerKey(base::TrimSpace(p.PublicKey))});
}

std::string endpointHost(std::string_view endpoint) {
  std::string t = trimmed(endpoint);
  base::Result<base::netip::AddrPort> ap = base::netip::ParseAddrPort(t);
  // Text that does not parse as address and port is shown trimmed but otherwise unchanged, which
  // also covers an empty endpoint.
  if (!ap) return t;
  base::netip::Addr a = ap->Addr();
  // An IPv4 address mapped into IPv6 is shown in its plain IPv4 form.
  if (a.Is4In6()) a = a.Unmap();
  return a.String();
}

// The ellipsis is part of the limit: "abcdef" with limit 4 becomes "abc…". Stepping by decoded
// runes avoids cutting a multi-byte character in half.
std::string clip(std::string_view text, size_t limit) {
  if (base::RuneCount(text) <= limit) return std::string(text);
  std::string out;
  size_t i = 0;
  for (size_t n = 0; n + 1 < limit && i < text.size(); ++n) i += base::DecodeRune(text.substr(i)).width;
  out.assign(text.substr(0, i));
  out += "…";
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view s = base::TrimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return "";
}

std::vector<peerMenuEntry> buildPeerMenuEntries(const std::vector<controlapi::PeerInfo>& peers,
                                                const std::map<std::string, PingResult>& pings,
                                                std::chrono::system_clock::time_point now) {
  // Pointers into peers, valid only while the caller's vector is unchanged; the entries built
  // below own their strings.
  std::vector<const controlapi::PeerInfo*> rows;
  for (const controlapi::PeerInfo& p : peers)
    if (p.IsP2P) rows.push_back(&p);
  // Direct peers come first. The stable sort keeps the incoming order within both groups, so
  // entries do not jump about between refreshes.
  std::stable_sort(rows.begin(), rows.end(), [](const controlapi::PeerInfo* a, const controlapi::PeerInfo* b) {
    return peerPath(*a) == "direct" && peerPath(*b) != "direct";
  });
  std::vector<peerMenuEntry> out;
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const controlapi::PeerInfo* p : rows) {
    std::string path = peerPath(*p);
    std::string line = base::Sprintf("%s %s · %s", path == "direct" ? "●" : "◌", peerLabel(*p), path);
    // A peer without a ping entry gets no latency part, while one that was pinged without an
    // answer says so.
    if (auto it = pings.find(p->AssignedIP); it != pings.end())
      line += kViewDot + (it->second.received <= 0 ? T("latency.noreply") : T("latency.ms", it->second.avg_ms));
    peerMenuEntry e;
    e.Title = "( " + line + " )";
    e.Tooltip = T("peer.tooltip");
    // LastHandshake is in Unix seconds, the same scale as nowSec; zero or less means there was
    // none.
    std::string hs = p->LastHandshake <= 0
                         ? T("handshake.never")
                         : T("handshake.ago", trayDuration(std::chrono::seconds(nowSec - p->LastHandshake)));
    e.Detail = base::Sprintf("%s · ↓ %s ↑ %s", hs, trayBytes(p->RxBytes), trayBytes(p->TxBytes));
    e.VPNIP = trimmed(p->AssignedIP);
    e.PublicIP = endpointHost(p->Endpoint);
    out.push_back(std::move(e));
  }
  return out;
}

// ---- icons -------------------------------------------------------------

bool insidePolygon(const std::vector<point>& v, double x, double y) {
  // Even-odd rule: each edge crossed to the right of the point flips the answer. j trails i by one
  // and starts at the last vertex, which closes the outline.
  bool in = false;
  for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
    // The first test is true only when the edge's ends lie on different sides of y, so the divisor
    // cannot be zero. Its one-sided comparison counts a vertex shared by two edges only once.
    if ((v[i].y > y) != (v[j].y > y) && x < (v[j].x - v[i].x) * (y - v[i].y) / (v[j].y - v[i].y) + v[i].x) in = !in;
  }
  return in;
}

const std::vector<point>& trayIconShape() {
  static const std::vector<point> s = {{0.2, 0.2}, {0.5, 0.1}, {0.8, 0.2}, {0.65, 0.45},
                                       {0.8, 0.7}, {0.5, 0.9}, {0.2, 0.7}, {0.35, 0.45}};
  return s;
}

namespace {
// Smooths edges by testing 16 points per pixel, at 1/8, 3/8, 5/8 and 7/8 of its width and height.
// inside receives coordinates scaled to 0..1, so one shape serves every size.
template <class In>
std::vector<uint8_t> sampled(int size, rgb c, In inside) {
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4, 0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int k = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
          if (inside((x + (i + 0.5) * 0.25) / size, (y + (j + 0.5) * 0.25) / size)) ++k;
      // Pixels outside the shape keep the zeros from the initialization and are fully transparent.
      if (k == 0) continue;
      uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      // Coverage goes into alpha alone and the colour is not premultiplied: 8 of 16 points give
      // 127, all 16 give 255.
      p[3] = static_cast<uint8_t>(k * 255 / 16);
    }
  return px;
}

// libpng hands over the output in pieces; the I/O pointer is the vector that encodePNG registered.
void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
// Nothing to flush, as the bytes go straight into memory.
void pngFlush(png_structp) {}

}  // namespace

std::vector<uint8_t> trayIconRGBA(trayState s, int size) {
  return sampled(size, trayStateColor(s), [](double x, double y) { return insidePolygon(trayIconShape(), x, y); });
}

std::vector<uint8_t> trashIconRGBA(int size) {
  // The tapered body. y grows downward, so the two bars tested first in the lambda lie above it.
  static const std::vector<point> body = {{0.22, 0.32}, {0.78, 0.32}, {0.71, 0.92}, {0.29, 0.92}};
  return sampled(size, {107, 114, 128}, [](double x, double y) {
    if (y >= 0.18 && y <= 0.26 && x >= 0.12 && x <= 0.88) return true;
    if (y >= 0.08 && y < 0.18 && x >= 0.38 && x <= 0.62) return true;
    if (!insidePolygon(body, x, y)) return false;
    // Two upright slots are left out of the body and stay transparent.
    bool slot = y > 0.42 && y < 0.82 && ((x > 0.40 && x < 0.45) || (x > 0.55 && x < 0.60));
    return !slot;
  });
}

// rgba must hold size * size * 4 bytes, rows from the top without padding. Any failure gives an
// empty vector.
std::vector<uint8_t> encodePNG(const std::vector<uint8_t>& rgba, int size) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this setjmp, so it must come before the calls that
  // write. The branch then frees both structs.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, rgba.data() + static_cast<size_t>(y) * size * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> trayIconPNG(trayState s, int size) { return encodePNG(trayIconRGBA(s, size), size); }
std::vector<uint8_t> trashIconPNG(int size) { return encodePNG(trashIconRGBA(size), size); }

// Wraps one PNG as an icon file with a single image: a 6-byte header, a 16-byte directory entry,
// then the PNG bytes unchanged. All numbers are little-endian.
std::vector<uint8_t> pngToICO(const std::vector<uint8_t>& png, int size) {
  std::vector<uint8_t> out;
  auto le16 = [&](uint16_t v) {
    out.push_back(v & 0xff);
    out.push_back(v >> 8);
  };
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);
  };
  le16(0);
  le16(1);
  le16(1);
  // The field is one byte wide, and the ICO format writes a side of 256 as 0.
  const uint8_t dim = size < 256 ? static_cast<uint8_t>(size) : 0;
  out.push_back(dim);
  out.push_back(dim);
  out.push_back(0);
  out.push_back(0);
  le16(1);
  le16(32);
  le32(static_cast<uint32_t>(png.size()));
  // Offset of the image data: 6 + 16 bytes come before it. It must change if another directory
  // entry is added.
  le32(22);
  out.insert(out.end(), png.begin(), png.end());
  return out;
}

// ---- exit-node items ---------------------------------------------------

exitMenuView deriveExitMenu(const StatusResponse* st) {
  // Starts from the "unavailable" texts. Each early return below keeps them and only explains
  // through the tooltips why nothing can be chosen.
  exitMenuView v;
  v.rootTitle = T("exit.unavailable");
  v.offerTitle = T("exit.offer.title");
  v.offerTooltip = T("exit.offer.tooltip");
  auto both = [&](const std::string& t) { v.offerTooltip = v.useTooltip = t; };
  if (st == nullptr) {
    both(T("exit.daemon.down"));
    return v;
  }
  if (st->claim) {
    both(T("exit.login.first"));
    return v;
  }
  if (!st->running) {
    both(T("exit.daemon.down"));
    return v;
  }
  // A running daemon that sends no exit-node state is treated as too old for the feature.
  if (!st->exit_node_state) {
    both(T("exit.daemon.old"));
    return v;
  }
  const controlapi::ExitNodeStatus& s = *st->exit_node_state;
  v.offerChecked = s.offering;
  if (!s.supported) {
    v.offerTooltip = T("exit.unsupported", s.unsupported_reason);
  } else {
    v.offerEnabled = true;
    if (!s.offer_error.empty()) v.offerTooltip = T("exit.offer.error", s.offer_error);
    else if (s.offering && !s.users.empty()) v.offerTooltip = T("exit.inuse", static_cast<int>(s.users.size()));
  }
  // Using an exit node and offering one are supported separately, so one half of the menu can work
  // while the other is disabled.
  v.useEnabled = v.noneEnabled = s.client_supported;
  if (!s.client_supported) v.useTooltip = T("exit.use.unsupported");
  // Stays empty when no exit node is in use; otherwise it holds the address by which
  // exitCandidateItem recognizes the current one.
  std::string current;
  if (s.using_) {
    const controlapi::ExitUse& u = *s.using_;
    current = u.ip;
    v.noneChecked = false;
    std::string name = clip(u.hostname.empty() ? u.ip : u.hostname, 24);
    v.rootTitle = u.state == "active" ? T("exit.via", name, u.path) : T("exit.state", name, u.state);
  } else {
    v.rootTitle = s.offering ? T("exit.sharing") : T("exit.off");
  }
  for (const controlapi::ExitCandidate& c : s.candidates) {
    if (v.items.size() >= kMaxExitItems) break;
    v.items.push_back(exitCandidateItem(current, c));
  }
  // An earlier tooltip, such as the one for an unsupported client, gives the more basic reason and
  // is not overwritten.
  if (v.items.empty() && v.useTooltip.empty()) v.useTooltip = T("exit.nodevices");
  return v;
}

exitMenuItem exitCandidateItem(const std::string& current, const controlapi::ExitCandidate& c) {
  exitMenuItem it;
  it.IP = c.ip;
  std::string host = trimmed(c.hostname);
  std::string name = host.empty() ? c.ip : base::Sprintf("%s (%s)", host, c.ip);
  // The path is shown only for an online candidate. An "offers" value other than "yes" or "no"
  // adds no tag, so an unknown answer is not presented as a refusal.
  std::string tags = c.online ? c.path : T("tag.offline");
  if (c.offers == "no") tags += ", " + T("tag.notexit");
  else if (c.offers == "yes") tags += ", " + T("tag.offers");
  it.Title = name + kViewDot + tags;
  it.Checked = c.ip == current;
  // The node in use stays enabled even when it goes offline or stops offering, so its entry is not
  // greyed out while selected.
  it.Enabled = (c.online && c.offers != "no") || it.Checked;
  if (!c.online) it.Tooltip = T("exit.cand.offline");
  else if (c.offers == "no") it.Tooltip = T("exit.cand.notenabled", T("exit.offer.title"));
  else if (c.path == "direct") it.Tooltip = T("exit.cand.use", name);
  else it.Tooltip = T("exit.cand.relayed");
  return it;
}

// Takes the view by value and returns the extended copy, so the caller's own view does not collect
// a latency suffix on each refresh.
exitMenuView withExitLatency(const std::map<std::string, PingResult>& pings, exitMenuView v) {
  if (pings.empty()) return v;
  for (exitMenuItem& it : v.items) {
    auto p = pings.find(it.IP);
    // Without a probe sent there is nothing to report, and the title stays as it is rather than
    // claiming that no reply came.
    if (p == pings.end() || p->second.sent <= 0) continue;
    it.Title += kViewDot + (p->second.received < 1 ? T("latency.noreply") : T("latency.ms", p->second.avg_ms));
  }
  return v;
}

}  // namespace rodiravo::pkg::runner
