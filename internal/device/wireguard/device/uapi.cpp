// The configuration text: key=value lines that configure the device and
// its peers (IpcSet) and read them back with per-peer counters (IpcGet).
// The text travels only through these in-process calls.
#include <charconv>
#include <istream>
#include <ostream>
#include <streambuf>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/ipc/ipc.hpp"

namespace rodiravo::wg::device {

namespace {

constexpr size_t kMaxLineSize = 65535;

// A block for the device's own key, or one whose peer was dropped again,
// prints as the all-zero key does.
constexpr std::string_view kVoidPeerText = "peer(AAAA\xE2\x80\xA6" "AAAA)";

template <class... A>
base::Error ipcErrorf(int64_t code, std::string_view format, const A&... args) {
  return ipc::NewIPCError(code, base::Errorf(format, args...));
}

// strconv.ParseUint in base 10 with Go's error texts.
base::Result<uint64_t> parseUint(std::string_view s, int bits) {
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  auto fail = [&](const char* why) {
    return base::Error::New("strconv.ParseUint: parsing " + base::Quote(s) + ": " + why);
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  return v;
}

// A key's hex decoder names the first bad character; for a private or
// preshared key that character is part of the secret, so it is left out.
base::Error secretHexError(const base::Error& err) {
  constexpr std::string_view kInvalidByte = "encoding/hex: invalid byte";
  if (base::HasPrefix(err.Text(), kInvalidByte)) return base::Error::New(std::string(kInvalidByte));
  return err;
}

bool keyAlphabet(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/';
}

// Text echoed in an error (a key, a value, a line without "=") is cut
// where a secret may start: after the name of a secret key, or at a run
// of characters long enough to be a key in hex or base64. A key put in the
// wrong place must not reach the log.
std::string masked(std::string_view text) {
  size_t cut = text.size();
  for (std::string_view name : {std::string_view("private_key"), std::string_view("preshared_key")}) {
    if (size_t p = text.find(name); p != std::string_view::npos) cut = std::min(cut, p + name.size());
  }
  constexpr size_t kKeyRun = 40;
  for (size_t i = 0, run = 0; i < text.size() && i < cut; ++i) {
    run = keyAlphabet(text[i]) ? run + 1 : 0;
    if (run == kKeyRun) cut = i + 1 - kKeyRun;
  }
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

// A parser's error that quotes the value, with the value masked.
base::Error maskedCause(const base::Error& err, std::string_view value) {
  const std::string shown = masked(value);
  if (shown == value) return err;
  std::string text = err.Text();
  for (size_t p = 0; (p = text.find(value, p)) != std::string::npos; p += shown.size()) {
    text.replace(p, value.size(), shown);
  }
  return base::Error::New(std::move(text));
}

void appendHex(std::string& out, std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  for (uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
}

template <class T>
void appendKeyValue(std::string& out, std::string_view key, T v) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, v);
  out.append(key);
  out.push_back('=');
  out.append(num, r.ptr);
  out.push_back('\n');
}

void wipeString(std::string& s) {
  s.resize(s.capacity());
  crypto::Wipe(s.data(), s.size());
  s.clear();
}

// A read-only stream buffer over text the caller keeps alive (no copy of
// what may hold keys).
class viewBuf : public std::streambuf {
 public:
  explicit viewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

enum class readResult { line, end, tooLong, failed };

// One line without its line feed (and without a carriage return before
// it). A final line without a line feed counts; an empty input is the end.
readResult readLine(std::streambuf* sb, std::string& line, std::string& failure) {
  line.clear();
  if (!sb) return readResult::end;
  try {
    for (;;) {
      const int c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        if (line.empty()) return readResult::end;
        break;
      }
      if (c == '\n') break;
      if (line.size() == kMaxLineSize) return readResult::tooLong;
      line.push_back(static_cast<char>(c));
    }
  } catch (const std::exception& e) {
    failure = e.what();
    return readResult::failed;
  } catch (...) {
    failure = "unknown read failure";
    return readResult::failed;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return readResult::line;
}

// The state of one peer block.
struct ipcSetPeer {
  PeerPtr peer;          // null while no block is open, and in a void block
  NoisePublicKey key;
  bool open = false;     // a public_key line opened this block
  bool dummy = false;    // void: lines are validated but change nothing
  bool created = false;  // this block created its peer
  bool pkaOn = false;    // this block switched the persistent keepalive on
  // After replace_allowed_ips: the allowed_ip lines that follow, applied
  // together with the removal once the run of them ends.
  bool replacing = false;
  std::vector<AllowedIPs::Change> replacement;

  std::string String() const { return peer && !dummy ? peer->String() : std::string(kVoidPeerText); }
};

class ipcSetter {
 public:
  explicit ipcSetter(Device& d) : d_(d) {}

  base::Error line(std::string_view key, std::string_view value) {
    // A replacement of allowed IPs ends with its run of allowed_ip lines.
    if (key != "allowed_ip") flushReplacement();
    if (key == "public_key") {
      handlePostConfig();
      peer_ = {};
      return openBlock(value);
    }
    return peer_.open ? peerLine(key, value) : deviceLine(key, value);
  }

  // Applies a pending replacement of the open block's allowed IPs.
  void flushReplacement() {
    if (!peer_.replacing) return;
    peer_.replacing = false;
    if (!peer_.dummy && peer_.peer) d_.allowedips.ReplaceForPeer(peer_.peer.get(), peer_.replacement);
    peer_.replacement.clear();
  }

  // Ends the current block: a created peer gets its roaming pin, and on an
  // up device the peer starts and sends what waits for it.
  void handlePostConfig() {
    flushReplacement();
    if (!peer_.open || peer_.dummy || !peer_.peer) return;
    Peer& p = *peer_.peer;
    if (peer_.created) {
      bool broken;
      {
        std::shared_lock l(d_.net.mu);
        broken = d_.net.brokenRoaming;
      }
      std::lock_guard l(p.endpoint.mu);
      p.endpoint.disableRoaming = broken && p.endpoint.val != nullptr;
    }
    if (d_.IsUp()) {
      p.Start();
      if (peer_.pkaOn) p.SendKeepalive();
      p.SendStagedPackets();
    }
  }

 private:
  base::Error deviceLine(std::string_view key, std::string_view value) {
    const Logger& log = d_.log();
    if (key == "private_key") {
      NoisePrivateKey sk;
      if (auto err = sk.FromMaybeZeroHex(value)) {
        return ipcErrorf(ipc::IpcErrorInvalid, "failed to set private_key: %w", secretHexError(err));
      }
      log.Verbosef("UAPI: Updating private key");
      return d_.SetPrivateKey(sk);
    }
    if (key == "listen_port") {
      auto port = parseUint(value, 16);
      if (!port) return ipcErrorf(ipc::IpcErrorInvalid, "failed to parse listen_port: %w", maskedCause(port.error(), value));
      log.Verbosef("UAPI: Updating listen port");
      d_.SetListenPort(static_cast<uint16_t>(*port));
      if (auto err = d_.BindUpdate()) {
        return ipcErrorf(ipc::IpcErrorPortInUse, "failed to set listen_port: %w", err);
      }
      return {};
    }
    if (key == "fwmark") {
      auto mark = parseUint(value, 32);
      if (!mark) return ipcErrorf(ipc::IpcErrorInvalid, "invalid fwmark: %w", maskedCause(mark.error(), value));
      log.Verbosef("UAPI: Updating fwmark");
      if (auto err = d_.BindSetMark(static_cast<uint32_t>(*mark))) {
        return ipcErrorf(ipc::IpcErrorPortInUse, "failed to update fwmark: %w", err);
      }
      return {};
    }
    if (key == "replace_peers") {
      if (value != "true") {
        return ipcErrorf(ipc::IpcErrorInvalid, "failed to set replace_peers, invalid value: %v", masked(value));
      }
      log.Verbosef("UAPI: Removing all peers");
      d_.RemoveAllPeers();
      return {};
    }
    return ipcErrorf(ipc::IpcErrorInvalid, "invalid UAPI device key: %v", masked(key));
  }

  base::Error openBlock(std::string_view value) {
    NoisePublicKey pk;
    if (auto err = pk.FromHex(value)) {
      return ipcErrorf(ipc::IpcErrorInvalid, "failed to get peer by public key: %w", err);
    }
    ipcSetPeer next;
    next.open = true;
    next.key = pk;
    {
      std::shared_lock l(d_.staticIdentity.mu);
      next.dummy = pk.Equals(d_.staticIdentity.publicKey);
    }
    if (!next.dummy) {
      next.peer = d_.LookupPeer(pk);
      if (!next.peer) {
        auto created = d_.NewPeer(pk);
        if (!created) return ipcErrorf(ipc::IpcErrorInvalid, "failed to create new peer: %w", created.error());
        next.peer = *created;
        next.created = true;
        d_.log().Verbosef("%v - UAPI: Created", next.String());
      }
    }
    peer_ = std::move(next);
    return {};
  }

  base::Error peerLine(std::string_view key, std::string_view value) {
    const Logger& log = d_.log();
    const bool apply = !peer_.dummy && peer_.peer;
    if (key == "update_only") {
      if (value != "true") {
        return ipcErrorf(ipc::IpcErrorInvalid, "failed to set update only, invalid value: %v", masked(value));
      }
      if (peer_.created && apply) {
        d_.RemovePeer(peer_.key);
        peer_.peer = nullptr;
        peer_.dummy = true;
      }
      return {};
    }
    if (key == "remove") {
      if (value != "true") {
        return ipcErrorf(ipc::IpcErrorInvalid, "failed to set remove, invalid value: %v", masked(value));
      }
      if (apply) {
        log.Verbosef("%v - UAPI: Removing", peer_.String());
        d_.RemovePeer(peer_.key);
      }
      peer_.peer = nullptr;
      peer_.dummy = true;
      return {};
    }
    if (key == "preshared_key") {
      NoisePresharedKey psk;
      if (auto err = psk.FromHex(value)) {
        return ipcErrorf(ipc::IpcErrorInvalid, "failed to set preshared key: %w", secretHexError(err));
      }
      log.Verbosef("%v - UAPI: Updating preshared key", peer_.String());
      if (apply) {
        std::unique_lock l(peer_.peer->handshake.mutex);
        peer_.peer->handshake.presharedKey = psk;
      }
      return {};
    }
    if (key == "endpoint") {
      base::Result<conn::EndpointPtr> ep = base::Error::New("no bind");
      if (d_.net.bind) ep = d_.net.bind->ParseEndpoint(value);
      if (!ep) return ipcErrorf(ipc::IpcErrorInvalid, "failed to set endpoint %v: %w", masked(value),
                                        maskedCause(ep.error(), value));
      log.Verbosef("%v - UAPI: Updating endpoint", peer_.String());
      if (apply) {
        std::lock_guard l(peer_.peer->endpoint.mu);
        peer_.peer->endpoint.val = *ep;
      }
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      auto secs = parseUint(value, 16);
      if (!secs) {
        return ipcErrorf(ipc::IpcErrorInvalid, "failed to set persistent keepalive interval: %w",
                         maskedCause(secs.error(), value));
      }
      log.Verbosef("%v - UAPI: Updating persistent keepalive interval", peer_.String());
      if (apply) {
        const uint32_t old = peer_.peer->persistentKeepaliveInterval.exchange(static_cast<uint32_t>(*secs));
        peer_.pkaOn = old == 0 && *secs != 0;
      }
      return {};
    }
    if (key == "replace_allowed_ips") {
      log.Verbosef("%v - UAPI: Removing all allowedips", peer_.String());
      if (value != "true") {
        return ipcErrorf(ipc::IpcErrorInvalid, "failed to replace allowedips, invalid value: %v", masked(value));
      }
      // Not removed here: lookups would find no peer until the new
      // prefixes are in (see flushReplacement).
      if (apply) {
        peer_.replacing = true;
        peer_.replacement.clear();
      }
      return {};
    }
    if (key == "allowed_ip") {
      const bool add = !base::HasPrefix(value, "-");
      const std::string_view text = add ? value : value.substr(1);
      auto prefix = base::netip::ParsePrefix(text);
      if (!prefix) {
        return ipcErrorf(ipc::IpcErrorInvalid, "failed to set allowed ip: %w", maskedCause(prefix.error(), text));
      }
      log.Verbosef("%v - UAPI: %s allowedip", peer_.String(), add ? "Adding" : "Removing");
      if (apply && peer_.replacing) {
        if (!AllowedIPs::Takes(*prefix)) {
          return ipcErrorf(ipc::IpcErrorInvalid, "failed to set allowed ip: %w",
                           base::Error::New(add ? "inserting unknown address type" : "removing unknown address type"));
        }
        peer_.replacement.push_back({*prefix, add});
        return {};
      }
      if (apply) {
        base::Error err = add ? d_.allowedips.Insert(*prefix, peer_.peer.get())
                              : d_.allowedips.Remove(*prefix, peer_.peer.get());
        if (err) return ipcErrorf(ipc::IpcErrorInvalid, "failed to set allowed ip: %w", err);
      }
      return {};
    }
    if (key == "protocol_version") {
      if (value != "1") return ipcErrorf(ipc::IpcErrorInvalid, "invalid protocol version: %v", masked(value));
      return {};
    }
    return ipcErrorf(ipc::IpcErrorInvalid, "invalid UAPI peer key: %v", masked(key));
  }

  Device& d_;
  ipcSetPeer peer_;
};

WaitPool<std::string>& textBuffers() {
  static WaitPool<std::string> pool([] { return std::make_unique<std::string>(); });
  return pool;
}

}  // namespace

base::Error Device::IpcSetOperation(std::istream& in) {
  std::unique_lock ipc(ipcMutex);
  ipcSetter setter(*this);
  std::string line;
  std::string failure;
  base::Error err;
  for (;;) {
    const readResult r = readLine(in.rdbuf(), line, failure);
    if (r == readResult::tooLong) failure = "bufio.Scanner: token too long";
    if (r != readResult::line) {
      setter.handlePostConfig();
      if (r != readResult::end) {
        err = ipcErrorf(ipc::IpcErrorIO, "failed to read input: %w", base::Error::New(failure));
      }
      break;
    }
    if (line.empty()) {
      setter.handlePostConfig();
      break;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      err = ipcErrorf(ipc::IpcErrorProtocol, "failed to parse line %q", masked(line));
      break;
    }
    const std::string_view l(line);
    if ((err = setter.line(l.substr(0, eq), l.substr(eq + 1)))) {
      setter.flushReplacement();  // what came before the failing line holds, as it would line by line
      break;
    }
  }
  wipeString(line);
  if (err) log_.Errorf("%v", err);
  return err;
}

base::Error Device::IpcSet(std::string_view text) {
  viewBuf buf(text);
  std::istream in(&buf);
  return IpcSetOperation(in);
}

namespace {

// The device's lines, then each peer's; the caller holds ipcMutex.
void writeConfig(Device& d, std::string& out) {
  auto& net = d.net;
  auto& staticIdentity = d.staticIdentity;
  auto& peers = d.peers;
  std::shared_lock netLock(net.mu);
  std::shared_lock idLock(staticIdentity.mu);
  std::shared_lock peersLock(peers.mu);
  if (!staticIdentity.privateKey.IsZero()) {
    out.append("private_key=");
    appendHex(out, staticIdentity.privateKey.b);
    out.push_back('\n');
  }
  if (net.port != 0) appendKeyValue(out, "listen_port", net.port);
  if (net.fwmark != 0) appendKeyValue(out, "fwmark", net.fwmark);
  for (const auto& [_, peer] : peers.keyMap) {
    {
      std::shared_lock hs(peer->handshake.mutex);
      out.append("public_key=");
      appendHex(out, peer->handshake.remoteStatic.b);
      out.append("\npreshared_key=");
      appendHex(out, peer->handshake.presharedKey.b);
      out.push_back('\n');
    }
    out.append("protocol_version=1\n");
    {
      std::lock_guard ep(peer->endpoint.mu);
      if (peer->endpoint.val) {
        out.append("endpoint=");
        out.append(peer->endpoint.val->DstToString());
        out.push_back('\n');
      }
    }
    const int64_t nano = peer->lastHandshakeNano.load();
    appendKeyValue(out, "last_handshake_time_sec", nano / 1'000'000'000);
    appendKeyValue(out, "last_handshake_time_nsec", nano % 1'000'000'000);
    appendKeyValue(out, "tx_bytes", peer->txBytes.load());
    appendKeyValue(out, "rx_bytes", peer->rxBytes.load());
    appendKeyValue(out, "persistent_keepalive_interval", peer->persistentKeepaliveInterval.load());
    d.allowedips.EntriesForPeer(peer.get(), [&](const base::netip::Prefix& p) {
      out.append("allowed_ip=");
      out.append(p.String());
      out.push_back('\n');
      return true;
    });
  }
}

}  // namespace

base::Error Device::IpcGetOperation(std::ostream& out) {
  std::shared_lock ipc(ipcMutex);
  auto buf = textBuffers().Get();
  buf->clear();
  writeConfig(*this, *buf);
  // With badbit in the mask the stream passes on its buffer's own
  // exception, whose text becomes the cause.
  base::Error err;
  const auto mask = out.exceptions();
  try {
    out.exceptions(mask | std::ios::badbit);
    out.write(buf->data(), static_cast<std::streamsize>(buf->size()));
    if (!out) err = base::Error::New("stream write failed");
  } catch (const std::exception& e) {
    err = base::Error::New(e.what());
  }
  try {
    out.exceptions(mask);
  } catch (const std::exception&) {
  }
  wipeString(*buf);
  textBuffers().Put(std::move(buf));
  if (err) return ipcErrorf(ipc::IpcErrorIO, "failed to write output: %w", err);
  return {};
}

base::Result<std::string> Device::IpcGet() {
  std::shared_lock ipc(ipcMutex);
  std::string out;
  writeConfig(*this, out);
  return out;
}

}  // namespace rodiravo::wg::device
