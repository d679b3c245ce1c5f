/*
 * Reads the stations of one access point from hostapd's control socket and turns each text reply
 * into an AssocEntry. readHostapdStations opens one controlConn, sends STA-FIRST, parses the reply
 * and puts the MAC it finds into the next STA-NEXT. The walk ends well on an empty or FAIL reply,
 * a repeated MAC or the station bound. A socket error, a timeout or a reply without a MAC fails
 * it, and the stations read so far are dropped. The value helpers write a field and its known flag
 * only when the text parses.
 */
#include "internal/nusp/platforms/wifi/wifi_hostapd.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// The whole text must be digits, so "12 " and "-1" give nullopt. from_chars moves p past all the
// digits even when the number overflows, so the length check can come first and a number that is
// too large then becomes the uint64_t maximum.
std::optional<uint64_t> unsignedValue(std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || p != v.data() + v.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// Unlike unsignedValue, a number out of range gives nullopt here and does not saturate.
std::optional<int64_t> signedValue(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Counters wider than the record saturate, as the other station sources do.
void setU32(std::string_view v, uint32_t& out, bool& known) {
  if (auto n = unsignedValue(v)) {
    // The comparison is made in 64 bits, before the cast, so 5000000000 becomes 4294967295 instead
    // of wrapping.
    out = static_cast<uint32_t>(std::min<uint64_t>(*n, std::numeric_limits<uint32_t>::max()));
    known = true;
  }
}

// "650 vhtmcs 7 vhtnss 2 80MHz shortGI": 100 kbit/s, then the modulation.
void setRate(std::string_view v, uint32_t& rate, bool& known, int8_t& mcs, uint8_t& nss, RateInfo& info) {
  std::vector<std::string> words;
  for (auto& w : base::Split(v, " ")) {
    // Empty words are dropped so that a key is directly followed by its number, as the loop below
    // expects.
    if (!w.empty()) words.push_back(w);
  }
  if (words.empty()) return;
  auto r = unsignedValue(words[0]);
  // A rate too large for 32 bits is refused, not saturated. Leaving here, before any output is
  // written, keeps rate, known and info as they were.
  if (!r || *r > std::numeric_limits<uint32_t>::max()) return;
  nl80211RateFields f;
  f.bitrate32 = static_cast<uint32_t>(*r);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "shortGI") {
      f.shortGI = true;
      continue;
    }
    if (w.size() > 3 && base::HasSuffix(w, "MHz")) {
      // A width outside 1 to 320 is ignored, but the word still counts as handled and the rest of
      // the line is read.
      if (auto n = signedValue(std::string_view(w).substr(0, w.size() - 3)); n && *n > 0 && *n <= 320) {
        f.widthMHz = static_cast<int>(*n);
      }
      continue;
    }
    if (i + 1 >= words.size()) break;
    auto n = signedValue(words[i + 1]);
    // i stays where it is, so the next word is tried as a key in its turn: in "mcs vhtmcs 7" the
    // first key is skipped and the second still gets its 7.
    if (!n || *n < 0 || *n > 255) continue;
    const int x = static_cast<int>(*n);
    if (w == "mcs") f.htMCS = x;
    else if (w == "vhtmcs") f.vhtMCS = x;
    else if (w == "vhtnss") f.vhtNSS = x;
    else if (w == "hemcs") f.heMCS = x;
    else if (w == "henss") f.heNSS = x;
    else if (w == "hegi") f.heGI = x;
    else if (w == "hedcm") f.heDCM = x;
    else if (w == "ehtmcs") f.ehtMCS = x;
    else if (w == "ehtnss") f.ehtNSS = x;
    else if (w == "ehtgi") f.ehtGI = x;
    else continue;
    // Steps over the number just used, which would otherwise be tried as a key.
    ++i;
  }
  auto [kbps, ri] = f.rate();
  rate = kbps;
  known = true;
  // Numbers up to 255 pass the check above, but mcs is an int8_t, hence the cap. Without a known
  // MCS the caller's value stays.
  if (ri.MCSKnown) mcs = static_cast<int8_t>(std::min<int>(ri.MCS, 127));
  nss = ri.NSS;
  info = ri;
}

// The newest standard the flags name.
std::string standardFromFlags(std::string_view flags) {
  // A station can carry several of these flags, so the order of the tests decides: [HT][VHT] gives
  // "ac". The opening bracket keeps [HT] from matching inside [VHT] or [EHT].
  if (flags.find("[EHT]") != std::string_view::npos) return "be";
  if (flags.find("[HE]") != std::string_view::npos) return "ax";
  if (flags.find("[VHT]") != std::string_view::npos) return "ac";
  if (flags.find("[HT]") != std::string_view::npos) return "n";
  return "";
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// One request and its reply over a datagram socket bound in a private
// folder, so no other user can send us a reply.
class controlConn {
 public:
  static base::Result<controlConn> Open(const std::string& path, std::chrono::milliseconds timeout) {
    sockaddr_un peer{};
    // Equal length is refused too: the path needs room for its closing zero, which the zero-filled
    // sockaddr_un supplies after the memcpy.
    if (path.size() >= sizeof(peer.sun_path)) {
      return base::Unexpected(base::Errorf("hostapd control socket %s: path too long", path));
    }
    std::error_code tmpErr;
    const auto tmpDir = std::filesystem::temp_directory_path(tmpErr);
    if (tmpErr) return base::Unexpected(base::Errorf("hostapd control socket: no temporary folder: %s", tmpErr.message()));
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    std::string tmpl = (tmpDir / "rodiravo-hostapd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Unexpected(base::PathError("mkdtemp", tmpl, errno));
    // c owns the folder from here on, so each early return below removes it and closes the socket
    // through the destructor.
    controlConn c(tmpl, timeout);
    c.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) return base::Unexpected(base::SyscallError("socket", errno));
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const std::string lp = tmpl + "/c";
    if (lp.size() >= sizeof(local.sun_path)) {
      return base::Unexpected(base::Errorf("hostapd client socket %s: path too long", lp));
    }
    std::memcpy(local.sun_path, lp.data(), lp.size());
    // The reply goes to the address the request came from, so the client needs a bound name of its
    // own.
    if (::bind(c.fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return base::Unexpected(base::PathError("bind", lp, errno));
    }
    peer.sun_family = AF_UNIX;
    std::memcpy(peer.sun_path, path.data(), path.size());
    // connect fixes the peer, so Request can use a plain send, and a missing control socket fails
    // here rather than at the first request.
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
      return base::Unexpected(base::Errorf("hostapd control socket %s: %s", path, std::strerror(errno)));
    }
    return c;
  }

  // The source must end up with no descriptor and no folder: its destructor still runs when Open
  // hands c over, and would otherwise remove the socket in use.
  controlConn(controlConn&& o) noexcept : dir_(std::move(o.dir_)), timeout_(o.timeout_), fd_(o.fd_) {
    o.fd_ = -1;
    o.dir_.clear();
  }
  controlConn& operator=(controlConn&&) = delete;
  ~controlConn() {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) {
      // With an error_code a failed removal does not throw, which would end the program inside a
      // destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  base::Result<std::string> Request(const std::string& cmd) {
    if (::send(fd_, cmd.data(), cmd.size(), 0) < 0) {
      return base::Unexpected(base::Errorf("hostapd %s: %s", cmd, std::strerror(errno)));
    }
    // One deadline covers the whole wait, so skipped events and interrupted polls do not restart
    // the clock.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::string buf(kHostapdMaxReply + 1, '\0');
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Unexpected(base::Errorf("hostapd %s: no reply", cmd));
      pollfd p{fd_, POLLIN, 0};
      const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return base::Unexpected(base::SyscallError("poll", errno));
      // The deadline test at the top of the loop turns this into the "no reply" error.
      if (pr == 0) continue;
      // With MSG_TRUNC recv returns the datagram's full length even when it exceeds the buffer, so
      // an oversized reply is noticed and not silently cut. The size check must come before n is
      // used on buf.
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Unexpected(base::Errorf("hostapd %s: %s", cmd, std::strerror(errno)));
      if (static_cast<size_t>(n) > kHostapdMaxReply) {
        return base::Unexpected(base::Errorf("hostapd %s: reply larger than %d bytes", cmd, kHostapdMaxReply));
      }
      // Event messages ("<3>...") come only to attached clients; skip any.
      if (n > 0 && buf[0] == '<') continue;
      return buf.substr(0, static_cast<size_t>(n));
    }
  }

 private:
  controlConn(std::string dir, std::chrono::milliseconds t) : dir_(std::move(dir)), timeout_(t) {}
  std::string dir_;
  std::chrono::milliseconds timeout_;
  // Stays -1 until a socket is made and becomes -1 again after a move; the destructor then closes
  // nothing.
  int fd_ = -1;
};

}  // namespace

base::Result<AssocEntry> parseHostapdStation(std::string_view reply) {
  const auto lines = base::Split(reply, "\n");
  auto mac = lines.empty() ? std::nullopt : parseHardwareAddr(base::TrimSpace(lines[0]));
  // This also catches a FAIL text and addresses that are not six bytes long.
  if (!mac || mac->size() != 6) return base::Unexpected(base::Error::New("hostapd reply lacks the station address"));
  AssocEntry e;
  e.MAC = *mac;
  e.Source = "hostapd";
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // A trailing carriage return would make the number helpers reject the value, since they demand
    // digits to the end.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = l.substr(0, eq), v = l.substr(eq + 1);
    if (k == "flags") {
      e.AuthenticationKnown = true;
      // A flags line without [AUTHORIZED] is a known "no"; without any flags line the state stays
      // unknown.
      e.Authenticated = v.find("[AUTHORIZED]") != std::string_view::npos;
      e.OperatingStandard = standardFromFlags(v);
    } else if (k == "aid") {
      // A larger number is dropped, not saturated, so the cast to 16 bits cannot wrap.
      if (auto n = unsignedValue(v); n && *n <= 2007) e.AssociationID = static_cast<uint16_t>(*n);
    } else if (k == "rx_packets") {
      setU32(v, e.RxPackets, e.RxPacketsKnown);
    } else if (k == "tx_packets") {
      setU32(v, e.TxPackets, e.TxPacketsKnown);
    } else if (k == "rx_bytes") {
      if (auto n = unsignedValue(v)) e.RxBytes = *n, e.RxBytesKnown = true;
    } else if (k == "tx_bytes") {
      if (auto n = unsignedValue(v)) e.TxBytes = *n, e.TxBytesKnown = true;
    } else if (k == "inactive_msec") {
      setU32(v, e.Inactive, e.InactiveKnown);
    } else if (k == "connected_time") {
      setU32(v, e.ConnectedTime, e.ConnectedTimeKnown);
    } else if (k == "signal") {
      // Only a negative dBm is a reading.
      if (auto n = signedValue(v); n && *n < 0 && *n >= -128) {
        e.Signal = static_cast<int8_t>(*n);
        e.SignalKnown = true;
      }
    } else if (k == "rx_rate_info") {
      setRate(v, e.RxRate, e.RxRateKnown, e.RxMCS, e.RxNSS, e.RxRateInfo);
    } else if (k == "tx_rate_info") {
      setRate(v, e.TxRate, e.TxRateKnown, e.TxMCS, e.TxNSS, e.TxRateInfo);
    }
  }
  return e;
}

base::Result<std::vector<AssocEntry>> readHostapdStations(const std::string& ifName, const hostapdClientOptions& o) {
  auto c = controlConn::Open(o.controlDir + "/" + ifName, o.timeout);
  if (!c) return base::Unexpected(c.error());
  std::vector<AssocEntry> out;
  std::set<hardwareAddr> seen;
  std::string cmd = "STA-FIRST";
  while (out.size() < kHostapdMaxStations) {
    auto r = c->Request(cmd);
    if (!r) return base::Unexpected(r.error());
    // No (more) stations.
    if (r->empty() || *r == "FAIL\n" || *r == "FAIL") break;
    if (base::HasPrefix(*r, "UNKNOWN COMMAND")) return base::Unexpected(base::Errorf("hostapd %s: unknown command", cmd));
    auto e = parseHostapdStation(*r);
    if (!e) return base::Unexpected(e.error());
    // A station seen before means the walk went round.
    if (!seen.insert(e->MAC).second) break;
    // Must be built before e is moved into the list on the next line.
    cmd = "STA-NEXT " + hardwareAddrString(e->MAC);
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace rodiravo::nusp::platforms
