/*
 * Drives the device's configuration text through in-memory TUN and network ends and compares what
 * IpcSet returns, what IpcGet prints and what reaches the log. A UAPIEngine bundles a device with
 * the log, clock, TUN and bind it uses, and a UAPIFixture adds the network for tests that need a
 * single device. The usual path is to set a text, check the error's code and wording, then read
 * the state back through the getter. Where the text cannot show a state, the tests look at the
 * peer, the allowed-IP table or the bind itself. The engines' clocks are fake and are not advanced
 * here, so waits in these tests are on real threads, not on device timers.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"
#include "internal/device/wireguard/ipc/ipc.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::MemBind;
using testing::MemNet;
using testing::MemTUN;

// Clamped, so IpcGet prints it back unchanged.
const std::string kDevSK = "08" + std::string(60, '1') + "48";
// As bytes this is 0xaa repeated, 32 times. In base64 each full six-bit group is 101010, which is
// q, and the last one, filled up with two zero bits, is 101000, which is o. That is where the log
// name qqqq…qqqo in the table below comes from, so changing this key means changing those log
// lines too.
const std::string kPeer1 = std::string(64, 'a');
const std::string kPeer2 = std::string(64, 'b');
const std::string kPSK = std::string(64, 'c');

// Derives the public key that belongs to kDevSK, so that a peer block can name the device's own
// key. It uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
// function that returns one.
std::string devPublicHex() {
  NoisePrivateKey sk;
  EXPECT_FALSE(sk.FromMaybeZeroHex(kDevSK));
  return sk.PublicKey().Hex();
}

// Ends each line with a newline, the last one included, so a search in the result cannot match
// across two log lines unless it contains a newline itself.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The order of the members matters: they are destroyed in reverse, so the device goes before the
// clock and the log that it was given by pointer and by logger. The tun and bind handles are kept
// beside the device so that tests can look at the traffic and the port directly.
struct UAPIEngine {
  testing::Lines log;  // outlives the device: its tasks log until joined
  base::FakeClock clock;
  std::shared_ptr<MemTUN> tun = std::make_shared<MemTUN>();
  std::shared_ptr<MemBind> bind;
  std::shared_ptr<Device> dev;
  UAPIEngine(MemNet* net, const char* addr) : bind(std::make_shared<MemBind>(net, *base::netip::ParseAddr(addr))) {
    // The device is made in the body, when the members it is handed have all been constructed.
    dev = NewDevice(tun, bind, log.logger(), &clock);
  }
  // Lets go of the device explicitly while the log and clock are still alive. A new member that
  // the device uses must also outlive this call.
  ~UAPIEngine() { dev.reset(); }
  // A failing getter is recorded as a test failure and then read as an empty text, so the caller's
  // comparison can go on. The error is only fetched when the check fails, as gtest evaluates the
  // streamed part only then.
  std::string get() {
    auto text = dev->IpcGet();
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }
};

// The network comes first because the engine's initializer takes its address, and it is destroyed
// last, after the bind that uses it.
struct UAPIFixture {
  MemNet net;
  UAPIEngine e{&net, "192.0.2.1"};
};

NoisePublicKey key(const std::string& hex) {
  NoisePublicKey k;
  EXPECT_FALSE(k.FromHex(hex));
  return k;
}

// Reads the table itself instead of the getter's text, which ties a prefix to one particular peer.
// An unknown peer and a peer without prefixes both give an empty list, so only a comparison with a
// non-empty list also proves that the peer exists.
std::vector<std::string> allowedIPsOf(Device& d, const std::string& hex) {
  std::vector<std::string> out;
  auto p = d.LookupPeer(key(hex));
  if (!p) return out;
  d.allowedips.EntriesForPeer(p.get(), [&](const base::netip::Prefix& pf) {
    out.push_back(pf.String());
    return true;
  });
  return out;
}

// Every key and every error of the text: each row runs on a fresh device,
// optionally after a setup text, and checks the error (code and exact
// text, also as the error log line), the lines IpcGet then shows or must
// not show, and one verbose line.
TEST(Uapi, SetTable) {
  // The building blocks end in a newline, so a row can append further lines to them. A row that
  // starts with blk1 after peer1 was the setup reopens the same peer rather than making a second
  // one.
  const std::string blk1 = "public_key=" + kPeer1 + "\n";
  const std::string peer1 = blk1 + "allowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.2/32\n";
  const std::string ownBlk = "public_key=" + devPublicHex() + "\n";
  struct Row {
    const char* name;
    std::string setup;
    std::string text;
    int64_t code;       // 0: no error
    std::string error;  // exact text when code != 0
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
    std::string logLine;
    std::function<void(Device&)> check = nullptr;
  };
  // The two long lines sit on either side of the reader's limit: 12 bytes of "listen_port=", 65522
  // zeros and the 5 make 65535 bytes, read as port 5, while one zero more makes 65536 and gives
  // -5. In the update-only and own-key rows the rest of the block is still parsed and logged,
  // under the name AAAA…AAAA, yet no peer shows up in the output. That is why a malformed allowed
  // IP in an own-key block still fails.
  const Row rows[] = {
      // Device section.
      {"private key", "", "private_key=" + kDevSK + "\n", 0, "", {"private_key=" + kDevSK}, {}, "UAPI: Updating private key"},
      {"zero private key clears", "private_key=" + kDevSK + "\n", "private_key=" + std::string(64, '0') + "\n", 0, "", {}, {"private_key="}, ""},
      {"private key short", "", "private_key=0011\n", -22,
       "IPC error -22: failed to set private_key: hex string does not fit the slice", {}, {"private_key="}, ""},
      {"private key odd", "", "private_key=001\n", -22,
       "IPC error -22: failed to set private_key: encoding/hex: odd length hex string", {}, {}, ""},
      {"listen port", "", "listen_port=5000\n", 0, "", {"listen_port=5000"}, {}, "UAPI: Updating listen port"},
      {"listen port too big", "listen_port=7\n", "listen_port=70000\n", -22,
       "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing \"70000\": value out of range",
       {"listen_port=7"}, {}, ""},
      {"listen port syntax", "", "listen_port=+1\n", -22,
       "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing \"+1\": invalid syntax", {}, {}, ""},
      {"listen port empty", "", "listen_port=\n", -22,
       "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing \"\": invalid syntax", {}, {}, ""},
      {"fwmark", "", "fwmark=4294967295\n", 0, "", {"fwmark=4294967295"}, {}, "UAPI: Updating fwmark"},
      {"fwmark too big", "", "fwmark=4294967296\n", -22,
       "IPC error -22: invalid fwmark: strconv.ParseUint: parsing \"4294967296\": value out of range", {}, {"fwmark="}, ""},
      {"fwmark zero hides", "fwmark=3\n", "fwmark=0\n", 0, "", {}, {"fwmark="}, ""},
      {"replace peers", peer1, "replace_peers=true\n", 0, "", {}, {"public_key="}, "UAPI: Removing all peers"},
      {"replace peers bad", peer1, "replace_peers=yes\n", -22,
       "IPC error -22: failed to set replace_peers, invalid value: yes", {"public_key=" + kPeer1}, {}, ""},
      {"device key unknown", "", "mtu=1420\n", -22, "IPC error -22: invalid UAPI device key: mtu", {}, {}, ""},
      {"peer key in device section", "", "allowed_ip=10.0.0.1/32\n", -22,
       "IPC error -22: invalid UAPI device key: allowed_ip", {}, {}, ""},
      {"line without =", "", "fwmark=1\nendpoint\nfwmark=2\n", -71, "IPC error -71: failed to parse line \"endpoint\"",
       {"fwmark=1"}, {}, ""},
      {"carriage returns dropped", "", "fwmark=5\r\nlisten_port=6\r\n", 0, "", {"fwmark=5", "listen_port=6"}, {}, ""},
      {"empty line ends input", "", "replace_peers=true\n\nlisten_port=nope\n", 0, "", {}, {"listen_port"}, ""},
      {"first failure keeps earlier lines", "", "fwmark=3\nlisten_port=x\nfwmark=4\n", -22,
       "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing \"x\": invalid syntax", {"fwmark=3"},
       {"fwmark=4"}, ""},
      {"line of 65535 bytes is read", "", "listen_port=" + std::string(65522, '0') + "5\n", 0, "", {"listen_port=5"},
       {}, ""},
      {"line of 65536 bytes", "", "fwmark=1\nlisten_port=" + std::string(65523, '0') + "5\n", -5,
       "IPC error -5: failed to read input: bufio.Scanner: token too long", {"fwmark=1"}, {"listen_port"}, ""},
      // Peer blocks.
      {"peer created", "", peer1 + "protocol_version=1\n", 0, "",
       {"public_key=" + kPeer1, "preshared_key=" + std::string(64, '0'), "protocol_version=1",
        "last_handshake_time_sec=0", "last_handshake_time_nsec=0", "tx_bytes=0", "rx_bytes=0",
        "persistent_keepalive_interval=0", "allowed_ip=10.0.0.1/32", "allowed_ip=10.0.0.2/32"},
       {"endpoint="}, "peer(qqqq\xE2\x80\xA6qqqo) - UAPI: Created"},
      {"public key in capitals", "", "public_key=" + std::string(64, 'A') + "\n", 0, "", {"public_key=" + kPeer1}, {}, ""},
      {"public key bad", "", "public_key=xy\n", -22,
       "IPC error -22: failed to get peer by public key: encoding/hex: invalid byte: U+0078 'x'", {}, {}, ""},
      {"public key short", "", "public_key=aa\n", -22,
       "IPC error -22: failed to get peer by public key: hex string does not fit the slice", {}, {}, ""},
      {"update only on new peer voids the block", "", blk1 + "update_only=true\nallowed_ip=10.0.0.9/32\n", 0, "", {},
       {"public_key="}, "peer(AAAA\xE2\x80\xA6" "AAAA) - UAPI: Adding allowedip"},
      {"update only on existing peer", peer1, blk1 + "update_only=true\nallowed_ip=10.0.0.9/32\n", 0, "",
       {"allowed_ip=10.0.0.1/32", "allowed_ip=10.0.0.9/32"}, {}, ""},
      {"update only bad", "", blk1 + "update_only=1\n", -22,
       "IPC error -22: failed to set update only, invalid value: 1", {}, {}, ""},
      {"remove", peer1 + "public_key=" + kPeer2 + "\n", blk1 + "remove=true\nallowed_ip=10.0.0.9/32\n", 0, "",
       {"public_key=" + kPeer2}, {"public_key=" + kPeer1, "10.0.0.9"}, "peer(qqqq\xE2\x80\xA6qqqo) - UAPI: Removing"},
      {"remove bad", peer1, blk1 + "remove=yes\n", -22, "IPC error -22: failed to set remove, invalid value: yes",
       {"public_key=" + kPeer1}, {}, ""},
      {"preshared key", peer1, blk1 + "preshared_key=" + kPSK + "\n", 0, "", {"preshared_key=" + kPSK}, {},
       "peer(qqqq\xE2\x80\xA6qqqo) - UAPI: Updating preshared key"},
      {"preshared key bad keeps old", peer1 + "preshared_key=" + kPSK + "\n", blk1 + "preshared_key=" + kPSK.substr(2) + "\n",
       -22, "IPC error -22: failed to set preshared key: hex string does not fit the slice",
       {"preshared_key=" + kPSK}, {}, ""},
      {"endpoint v6", peer1, blk1 + "endpoint=[2001:db8::1]:51820\n", 0, "", {"endpoint=[2001:db8::1]:51820"}, {},
       "peer(qqqq\xE2\x80\xA6qqqo) - UAPI: Updating endpoint"},
      {"endpoint v4", peer1, blk1 + "endpoint=192.0.2.7:1234\n", 0, "", {"endpoint=192.0.2.7:1234"}, {}, ""},
      {"endpoint bad", peer1, blk1 + "endpoint=host.example:1\n", -22,
       "IPC error -22: failed to set endpoint host.example:1: ParseAddr(\"host.example\"): unexpected character "
       "(at \"host.example\")",
       {},
       {"endpoint="}, ""},
      {"keepalive", peer1, blk1 + "persistent_keepalive_interval=65535\n", 0, "",
       {"persistent_keepalive_interval=65535"}, {}, "peer(qqqq\xE2\x80\xA6qqqo) - UAPI: Updating persistent keepalive interval"},
      {"keepalive too big", peer1, blk1 + "persistent_keepalive_interval=65536\n", -22,
       "IPC error -22: failed to set persistent keepalive interval: strconv.ParseUint: parsing \"65536\": value out of range",
       {"persistent_keepalive_interval=0"}, {}, ""},
      {"replace allowed ips", peer1, blk1 + "replace_allowed_ips=true\nallowed_ip=fd00::/64\n", 0, "",
       {"allowed_ip=fd00::/64"}, {"10.0.0.1", "10.0.0.2"}, "peer(qqqq\xE2\x80\xA6qqqo) - UAPI: Removing all allowedips"},
      {"replace allowed ips bad logs first", peer1, blk1 + "replace_allowed_ips=yes\n", -22,
       "IPC error -22: failed to replace allowedips, invalid value: yes", {"allowed_ip=10.0.0.1/32"}, {},
       "peer(qqqq\xE2\x80\xA6qqqo) - UAPI: Removing all allowedips"},
      {"allowed ip removed", peer1, blk1 + "allowed_ip=-10.0.0.2/32\n", 0, "", {"allowed_ip=10.0.0.1/32"},
       {"10.0.0.2"}, "peer(qqqq\xE2\x80\xA6qqqo) - UAPI: Removing allowedip"},
      {"allowed ip masked on insert", "", blk1 + "allowed_ip=10.1.2.3/16\nallowed_ip=::/0\n", 0, "",
       {"allowed_ip=10.1.0.0/16\nallowed_ip=::/0"}, {}, ""},
      {"allowed ip without length", peer1, blk1 + "allowed_ip=10.0.0.2\n", -22,
       "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.2\"): no '/'", {}, {}, ""},
      {"allowed ip length too big", peer1, blk1 + "allowed_ip=10.0.0.0/33\n", -22,
       "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range", {},
       {}, ""},
      {"protocol version bad", peer1, blk1 + "protocol_version=2\n", -22, "IPC error -22: invalid protocol version: 2",
       {}, {}, ""},
      {"peer key unknown", peer1, blk1 + "private_key=" + kDevSK + "\n", -22,
       "IPC error -22: invalid UAPI peer key: private_key", {}, {"private_key="}, ""},
      {"own key block changes nothing", "private_key=" + kDevSK + "\n",
       ownBlk + "allowed_ip=10.0.0.9/32\npersistent_keepalive_interval=5\nendpoint=192.0.2.9:1\n", 0, "", {},
       {"public_key=", "10.0.0.9"}, "peer(AAAA\xE2\x80\xA6" "AAAA) - UAPI: Adding allowedip"},
      {"own key block still validates", "private_key=" + kDevSK + "\n", ownBlk + "allowed_ip=10.0.0.9\n", -22,
       "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.9\"): no '/'", {}, {"public_key="}, ""},
      {"next block ends the previous", "",
       peer1 + "public_key=" + kPeer2 + "\nallowed_ip=10.0.0.1/32\n", 0, "",
       {}, {}, "", [](Device& d) {
         EXPECT_EQ(allowedIPsOf(d, kPeer1), std::vector<std::string>{"10.0.0.2/32"});
         EXPECT_EQ(allowedIPsOf(d, kPeer2), std::vector<std::string>{"10.0.0.1/32"});
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Device, network and log are new for each row, so neither settings nor log lines of an
    // earlier row can satisfy a later one.
    UAPIFixture f;
    if (!r.setup.empty()) {
      // A setup that fails ends the whole test, not just this row, since ASSERT returns from the
      // test function. The rows after it do not run.
      ASSERT_FALSE(f.e.dev->IpcSet(r.setup));
    }
    base::Error err = f.e.dev->IpcSet(r.text);
    // The code is compared for successful rows too: no error has to give code 0.
    EXPECT_EQ(ipc::ErrorCode(err), r.code);
    if (r.code != 0) {
      EXPECT_EQ(err.Text(), r.error);
      // The caller's error and the log have to agree: the same text is expected behind the ERROR
      // prefix.
      EXPECT_TRUE(f.e.log.has("ERROR " + r.error));
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    const std::string got = f.e.get();
    // The added newline keeps a value from matching a longer one: "listen_port=5" is not found in
    // "listen_port=50". The start is not anchored, so entries carry their key.
    for (const auto& s : r.has) EXPECT_NE(got.find(s + "\n"), std::string::npos) << s << " in\n" << got;
    for (const auto& s : r.hasNot) EXPECT_EQ(got.find(s), std::string::npos) << s << " in\n" << got;
    if (!r.logLine.empty()) {
      EXPECT_TRUE(f.e.log.has(r.logLine)) << r.logLine << " in\n" << joined(f.e.log.all());
    }
    if (r.check) r.check(*f.e.dev);
  }
}

// A peer refused by the device (closed) is the creation error.
TEST(Uapi, PeerNotCreated) {
  UAPIFixture f;
  // The key in the text below is well formed, so the failure can only come from creating the peer.
  // It shares code -22 with a malformed key, and only the wording tells the two apart.
  f.e.dev->Close();
  base::Error err = f.e.dev->IpcSet("public_key=" + kPeer1 + "\n");
  EXPECT_EQ(ipc::ErrorCode(err), -22);
  EXPECT_EQ(err.Text(), "IPC error -22: failed to create new peer: device closed");
}

// Set, then read back: the exact text and its order, then the same
// settable lines on a second device give the same output.
TEST(Uapi, RoundTrip) {
  UAPIFixture f;
  const std::string text = "private_key=" + kDevSK +
                           "\nlisten_port=51820\nfwmark=42\nreplace_peers=true\npublic_key=" + kPeer1 +
                           "\npreshared_key=" + kPSK +
                           "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::/64\nallowed_ip=0.0.0.0/0\n";
  ASSERT_FALSE(f.e.dev->IpcSet(text));
  auto p = f.e.dev->LookupPeer(key(kPeer1));
  ASSERT_TRUE(p);
  // The device is never brought up here, so no traffic moves these values and the test writes them
  // into the peer itself.
  p->txBytes = 1234;
  p->rxBytes = 99;
  // Nanoseconds since the epoch, which the getter splits into two lines: 1700000000 whole seconds
  // and a remainder of 123456789 nanoseconds.
  p->lastHandshakeNano = 1'700'000'000'123'456'789;
  // The output is not the input echoed. The two replace lines are gone, the keepalive interval
  // comes after the counters, and the allowed IPs keep the order in which they were given.
  const std::string want = "private_key=" + kDevSK + "\nlisten_port=51820\nfwmark=42\npublic_key=" + kPeer1 +
                           "\npreshared_key=" + kPSK +
                           "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\n"
                           "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789\n"
                           "tx_bytes=1234\nrx_bytes=99\npersistent_keepalive_interval=25\n"
                           "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::/64\nallowed_ip=0.0.0.0/0\n";
  EXPECT_EQ(f.e.get(), want);
  // The stream form has to write the same bytes as the string form.
  std::ostringstream os;
  EXPECT_FALSE(f.e.dev->IpcGetOperation(os));
  EXPECT_EQ(os.str(), want);

  // Counters are not settable; everything else is.
  std::string settable;
  std::istringstream lines(want);
  for (std::string l; std::getline(lines, l);) {
    // A find with rfind at position 0 tests for a prefix only. The newline that getline took off
    // is put back, since the setter reads whole lines.
    if (l.rfind("last_handshake", 0) != 0 && l.rfind("tx_", 0) != 0 && l.rfind("rx_", 0) != 0) settable += l + "\n";
  }
  // A separate network lets the second device use the same address as the first. It is declared
  // before the engine so that it outlives it.
  MemNet net2;
  UAPIEngine other(&net2, "192.0.2.1");
  ASSERT_FALSE(other.dev->IpcSet(settable));
  // The expected text is the first device's up to its handshake time, followed by zeroed counters
  // and the remaining settings. This shows that the getter's settable lines are enough to rebuild
  // the configuration.
  EXPECT_EQ(other.get(), base::Sprintf(
                             "%s%s", want.substr(0, want.find("last_handshake")),
                             "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                             "persistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::/64\n"
                             "allowed_ip=0.0.0.0/0\n"));
  EXPECT_EQ(UAPIFixture().e.get(), "");  // a fresh device shows nothing
}

// Secrets never reach an error or a log line, whatever shape the bad
// value has.
TEST(Uapi, SecretsNeverLogged) {
  const std::string secret = "9f3w0z9c1i2s2i0s5t4s0n4s2d1t8w2c9e0219f2j2e7k8q0r871730w6x6x6zv";  // bad last digit
  const std::string b64 = "kDsk9Rk3y1Zr8hQ2bW5vX0cN7mP4tL6jA1sE3dF5gH8=";
  // The cases differ in where the secret ends up. After a known key it is a bad value; behind a
  // space or a colon the line has no '=' and fails as a whole. The base64 text ends in '=' itself,
  // so glued to the key name or alone on a line it is taken as an unknown key with an empty value,
  // and the message about the key must not show it either.
  const std::string cases[] = {
      "private_key=" + secret + "\n",
      "private_key=" + b64 + "\n",
      "private_key " + secret.substr(0, 63) + "\n",
      "private_key" + b64 + "\n",
      secret.substr(0, 63) + "\n",
      "public_key=" + kPeer1 + "\npreshared_key=" + secret + "\n",
      "public_key=" + kPeer1 + "\npreshared_key=" + b64 + "\n",
      "public_key=" + kPeer1 + "\npreshared_key: " + secret.substr(0, 63) + "\n",
      "public_key=" + kPeer1 + "\n" + b64 + "\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    UAPIFixture f;
    base::Error err = f.e.dev->IpcSet(text);
    ASSERT_TRUE(err);
    // Both outlets are searched together: the error handed to the caller and everything the device
    // logged while handling the text.
    const std::string seen = err.Text() + "\n" + joined(f.e.log.all());
    for (const std::string& s : {secret, b64}) {
      // Any 6 characters of the secret in a row would be too many.
      for (size_t i = 0; i + 6 <= s.size(); ++i) {
        ASSERT_EQ(seen.find(s.substr(i, 6)), std::string::npos) << s.substr(i, 6) << " in " << seen;
      }
    }
  }
  // What remains of the line says where it went wrong.
  UAPIFixture f;
  // What follows the first word is replaced by an ellipsis, so the key name survives and the value
  // does not.
  EXPECT_EQ(f.e.dev->IpcSet("private_key " + secret + "\n").Text(),
            "IPC error -71: failed to parse line \"private_key\xE2\x80\xA6\"");
  // The table's bad public key has its offending byte named, as U+0078 'x'. For a private key the
  // byte would itself be a piece of the secret, so the message stops before it.
  EXPECT_EQ(f.e.dev->IpcSet("private_key=" + b64 + "\n").Text(),
            "IPC error -22: failed to set private_key: encoding/hex: invalid byte");
  EXPECT_EQ(f.e.dev->IpcSet("junk " + secret.substr(0, 50) + "\n").Text(),
            "IPC error -71: failed to parse line \"junk \xE2\x80\xA6\"");
  // A line with nothing secret-looking in it is quoted whole, so the shortening does not hide
  // ordinary typing mistakes.
  EXPECT_EQ(f.e.dev->IpcSet("endpoint 192.0.2.1:5\n").Text(),
            "IPC error -71: failed to parse line \"endpoint 192.0.2.1:5\"");
}

// Input and output failures of the streams are -5; the lines read before
// a read failure stay applied.
TEST(Uapi, StreamFailures) {
  // An input that hands out its data byte by byte and then throws. Returning end of file instead
  // would look like a normal end of the text.
  struct failingIn : std::streambuf {
    // The data breaks off inside the second line, so the failure hits with a line half read. Only
    // the complete first line may be applied, and the unfinished one must not be reported as an
    // empty port.
    std::string data = "fwmark=9\nlisten_port=";
    size_t pos = 0;
    int underflow() override {
      if (pos >= data.size()) throw std::runtime_error("read /dev/x: input/output error");
      // The cast keeps bytes from 0x80 up from turning negative, where 0xff would be mistaken for
      // end of file.
      return static_cast<unsigned char>(data[pos]);
    }
    // The inherited uflow steps forward in a get area, and this buffer has none, so consuming a
    // byte has to move pos here. underflow only looks at the byte and leaves it in place.
    int uflow() override {
      int c = underflow();
      ++pos;
      return c;
    }
  } inBuf;
  // Without a put area the first character written already goes to overflow, so the failure comes
  // at once.
  struct failingOut : std::streambuf {
    int overflow(int) override { throw std::runtime_error("write /dev/x: broken pipe"); }
  } outBuf;

  UAPIFixture f;
  std::istream in(&inBuf);
  base::Error err = f.e.dev->IpcSetOperation(in);
  EXPECT_EQ(ipc::ErrorCode(err), -5);
  EXPECT_EQ(err.Text(), "IPC error -5: failed to read input: read /dev/x: input/output error");
  EXPECT_EQ(f.e.get(), "fwmark=9\n");

  // The fwmark left from the first half gives the getter a line to write. A fresh device prints
  // nothing, and the failing buffer would have nothing to refuse.
  std::ostream out(&outBuf);
  err = f.e.dev->IpcGetOperation(out);
  EXPECT_EQ(ipc::ErrorCode(err), -5);
  EXPECT_EQ(err.Text(), "IPC error -5: failed to write output: write /dev/x: broken pipe");
  EXPECT_EQ(ipc::ErrorCode(base::Wrap(err, "apply")), -5);  // the code survives wrapping
}

// Port changes on an up device reopen the bind; a busy port leaves the
// device without a bind and port 0.
TEST(Uapi, ListenPortOnUpDevice) {
  UAPIFixture f;
  // On a device that is down the port is only remembered; the bind opens with it in Up.
  ASSERT_FALSE(f.e.dev->IpcSet("listen_port=5000\n"));
  ASSERT_FALSE(f.e.dev->Up());
  EXPECT_EQ(f.e.bind->Port(), 5000);
  ASSERT_FALSE(f.e.dev->IpcSet("listen_port=0\n"));
  // Port 0 asks the bind to choose. The getter has to show the port actually in use, not the 0
  // that was set.
  const uint16_t port = f.e.bind->Port();
  EXPECT_NE(port, 5000);
  EXPECT_NE(port, 0);
  EXPECT_EQ(f.e.get(), base::Sprintf("listen_port=%d\n", port));

  // Takes port 6000 at the same address on the same network, so that the device's own attempt to
  // open it collides.
  MemBind squatter(&f.net, *base::netip::ParseAddr("192.0.2.1"));
  ASSERT_TRUE(squatter.Open(6000));
  base::Error err = f.e.dev->IpcSet("listen_port=6000\n");
  EXPECT_EQ(ipc::ErrorCode(err), -98);
  EXPECT_EQ(err.Text(), "IPC error -98: failed to set listen_port: listen udp4 :6000: bind: address already in use");
  // There is no return to the previous port: it was given up before the new one was tried. The
  // device still counts as up, and since port 0 is not printed, the text is empty.
  EXPECT_EQ(f.e.dev->ListenPort(), 0);
  EXPECT_TRUE(f.e.dev->IsUp());
  EXPECT_EQ(f.e.get(), "");
}

// A mark the open socket refuses is -98; the mark is kept all the same.
TEST(Uapi, FwmarkRefusedByBind) {
  // Inherits the constructors and everything else of the in-memory bind and refuses the mark
  // alone, so Up still succeeds while no mark is set.
  struct markless : MemBind {
    using MemBind::MemBind;
    base::Error SetMark(uint32_t) override { return base::Error::New("setsockopt: operation not permitted"); }
  };
  // The engine builds its own bind, so this device is put together by hand. Network and log come
  // before it for the same reason as there: they have to outlive it.
  MemNet net;
  testing::Lines log;
  auto dev = NewDevice(std::make_shared<MemTUN>(), std::make_shared<markless>(&net, *base::netip::ParseAddr("192.0.2.1")),
                       log.logger());
  ASSERT_FALSE(dev->Up());
  base::Error err = dev->IpcSet("fwmark=6\n");
  EXPECT_EQ(ipc::ErrorCode(err), -98);
  EXPECT_EQ(err.Text(), "IPC error -98: failed to update fwmark: setsockopt: operation not permitted");
  EXPECT_EQ(*dev->IpcGet(), base::Sprintf("listen_port=%d\nfwmark=6\n", dev->ListenPort()));
  ASSERT_FALSE(dev->Down());
  EXPECT_FALSE(dev->IpcSet("fwmark=7\n"));  // a down device only stores it
  dev->Close();
}

// A peer created on an up device starts when its block ends; one created
// on a down device waits for the up transition. A created peer with an
// endpoint is pinned when the device pins endpoints.
TEST(Uapi, BlockEndStartsAndPins) {
  UAPIFixture f;
  f.e.dev->DisableSomeRoamingForBrokenMobileSemantics();
  ASSERT_FALSE(f.e.dev->IpcSet("public_key=" + kPeer1 + "\nendpoint=192.0.2.9:1\n"));
  auto p1 = f.e.dev->LookupPeer(key(kPeer1));
  ASSERT_TRUE(p1);
  EXPECT_FALSE(p1->isRunning);
  {
    // The endpoint's fields are read under its own mutex. The inner scope releases it before the
    // device is driven further.
    std::lock_guard l(p1->endpoint.mu);
    EXPECT_TRUE(p1->endpoint.disableRoaming);
  }
  ASSERT_FALSE(f.e.dev->Up());
  // The same peer object is checked before and after, so the up transition started the existing
  // peer and did not replace it.
  EXPECT_TRUE(p1->isRunning);
  ASSERT_FALSE(f.e.dev->IpcSet("public_key=" + kPeer2 + "\n"));
  auto p2 = f.e.dev->LookupPeer(key(kPeer2));
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->isRunning);
  {
    std::lock_guard l(p2->endpoint.mu);
    EXPECT_FALSE(p2->endpoint.disableRoaming);  // no endpoint: it follows its first packet
  }
  // A block that fails is not ended: its new peer stays unstarted.
  EXPECT_TRUE(f.e.dev->IpcSet("public_key=" + std::string(64, 'd') + "\nfwmark=1\n"));
  // The public_key line creates the peer at once, and fwmark is then refused because it is not a
  // peer key. A failed text is not rolled back, so the peer can be found although its block never
  // ended.
  auto p3 = f.e.dev->LookupPeer(key(std::string(64, 'd')));
  ASSERT_TRUE(p3);
  EXPECT_FALSE(p3->isRunning);
}

// Switching the persistent keepalive on through the text on an up device
// sends one keepalive when the block ends (here after the handshake it
// needs); changing a running interval sends none.
TEST(Uapi, KeepaliveSwitchedOnSendsOne) {
  MemNet net;
  UAPIEngine a(&net, "192.0.2.1");
  UAPIEngine b(&net, "192.0.2.2");
  auto skA = *newPrivateKey();
  auto skB = *newPrivateKey();
  const std::string pkA = skA.PublicKey().Hex();
  const std::string pkB = skB.PublicKey().Hex();
  ASSERT_FALSE(a.dev->IpcSet("private_key=" + skA.Hex() + "\nlisten_port=51820\npublic_key=" + pkB +
                             "\nendpoint=192.0.2.2:51820\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_FALSE(b.dev->IpcSet("private_key=" + skB.Hex() + "\nlisten_port=51820\npublic_key=" + pkA +
                             "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());

  // Both conditions are needed: data messages share the type byte and differ in size, and the type
  // byte sets keepalives apart from handshake messages.
  auto keepalives = [&] {
    size_t n = 0;
    for (const auto& d : a.bind->Sent()) n += d.size() == MessageKeepaliveSize && d[0] == MessageTransportType;
    return n;
  };
  auto settled = [&] {
    // Nothing more leaves A for a while (the fake clocks stand still, so
    // no timer fires meanwhile).
    size_t before = a.bind->Sent().size();
    std::this_thread::sleep_for(200ms);
    return a.bind->Sent().size() == before;
  };
  // Two configured peers that are up stay silent without a keepalive interval or traffic, so
  // whatever A sends later was caused by the text below.
  EXPECT_TRUE(settled());
  EXPECT_EQ(a.bind->Sent().size(), 0u);

  ASSERT_FALSE(a.dev->IpcSet("public_key=" + pkB + "\npersistent_keepalive_interval=25\n"));
  // There is no session yet, so A first sends an initiation and can send the keepalive only after
  // B's answer. Waiting for at least one, then for quiet, and only then comparing with exactly one
  // also catches a second keepalive that comes late.
  EXPECT_TRUE(testing::Eventually([&] { return keepalives() >= 1; }));
  EXPECT_TRUE(settled());
  EXPECT_EQ(keepalives(), 1u);
  auto bSide = b.dev->LookupPeer(key(pkA));
  ASSERT_TRUE(bSide);
  // B's count shows that A's side was one initiation and one keepalive, with nothing repeated in
  // between.
  EXPECT_EQ(bSide->rxBytes.load(), MessageInitiationSize + MessageKeepaliveSize);

  // Counts everything A has sent, not just keepalives, so an unwanted new handshake would show up
  // as well.
  const size_t sent = a.bind->Sent().size();
  ASSERT_FALSE(a.dev->IpcSet("public_key=" + pkB + "\npersistent_keepalive_interval=30\n"));
  EXPECT_TRUE(settled());
  EXPECT_EQ(a.bind->Sent().size(), sent);
  // Shows that the silence above did not come from the new interval being ignored.
  EXPECT_NE(a.get().find("persistent_keepalive_interval=30\n"), std::string::npos);
}

}  // namespace
}  // namespace rodiravo::wg::device
