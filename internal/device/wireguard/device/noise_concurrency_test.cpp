#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/tun/offload.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::MemBind;
using testing::MemNet;
using testing::MemTUN;

struct NoiseEngine {
  std::shared_ptr<MemTUN> tun = std::make_shared<MemTUN>();
  std::shared_ptr<MemBind> bind;
  std::shared_ptr<Device> dev;
  std::vector<std::string> lines;
  std::mutex mu;
  NoisePrivateKey sk;

  NoiseEngine(MemNet* net, base::Clock* clock) {
    static std::atomic<int> host{1};
    bind = std::make_shared<MemBind>(net, *base::netip::ParseAddr("192.0.2." + std::to_string(host++ % 250 + 1)));
    Logger log;
    log.verbose = [this](const std::string& l) { std::lock_guard g(mu); lines.push_back(l); };
    log.error = [this](const std::string& l) { std::lock_guard g(mu); lines.push_back("ERROR " + l); };
    dev = NewDevice(tun, bind, log, clock);
    sk = *newPrivateKey();
    EXPECT_FALSE(dev->SetPrivateKey(sk));
  }
  // The device's tasks log into `lines` until they are joined.
  ~NoiseEngine() { dev.reset(); }
  bool HasLine(const std::string& l) {
    std::lock_guard g(mu);
    for (auto& x : lines) {
      if (x == l) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu);
    return lines;
  }
  void ClearLines() {
    std::lock_guard g(mu);
    lines.clear();
  }
};

class NoiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<NoiseEngine>(&net, &clock);
    b = std::make_unique<NoiseEngine>(&net, &clock);
    pa = *a->dev->NewPeer(b->dev->PublicKey());  // a's view of b
    pb = *b->dev->NewPeer(a->dev->PublicKey());
    ASSERT_FALSE(a->dev->Up());
    ASSERT_FALSE(b->dev->Up());
  }
  void TearDown() override {
    a->dev->Close();
    b->dev->Close();
  }
  // a initiates, b responds; returns false when a step is refused.
  bool handshake(bool commitResponder = true) {
    auto init = a->dev->CreateMessageInitiation(pa);
    if (!init) return false;
    auto got = b->dev->ConsumeMessageInitiation(*init);
    if (got != pb) return false;
    auto resp = b->dev->CreateMessageResponse(pb);
    if (!resp) return false;
    if (commitResponder && pb->BeginSymmetricSession()) return false;
    auto back = a->dev->ConsumeMessageResponse(*resp);
    if (back != pa) return false;
    return !pa->BeginSymmetricSession();
  }

  // A second later, `from` initiates and `to` answers and takes its keys;
  // the response is left for `from` to consume.
  struct answered {
    MessageInitiation init;
    MessageResponse resp;
  };
  std::optional<answered> answer(NoiseEngine& from, const PeerPtr& fromPeer, NoiseEngine& to, const PeerPtr& toPeer) {
    clock.Advance(1s);
    auto init = from.dev->CreateMessageInitiation(fromPeer);
    if (!init || to.dev->ConsumeMessageInitiation(*init) != toPeer) return std::nullopt;
    auto resp = to.dev->CreateMessageResponse(toPeer);
    if (!resp || toPeer->BeginSymmetricSession()) return std::nullopt;
    return answered{*init, *resp};
  }

  base::FakeClock clock;
  MemNet net;
  std::unique_ptr<NoiseEngine> a, b;
  PeerPtr pa, pb;
};

TEST_F(NoiseTest, BothRolesDeriveMatchingKeysAndRotate) {
  ASSERT_TRUE(handshake());
  // Initiator: the new keypair is current at once. Responder: next, until
  // a packet under it arrives.
  KeypairPtr ka = pa->keypairs.Current();
  ASSERT_TRUE(ka);
  EXPECT_TRUE(ka->isInitiator);
  EXPECT_FALSE(pb->keypairs.Current());
  KeypairPtr kb = pb->keypairs.next;
  ASSERT_TRUE(kb);
  EXPECT_FALSE(kb->isInitiator);
  EXPECT_EQ(ka->send, kb->receive);
  EXPECT_EQ(ka->receive, kb->send);
  EXPECT_NE(ka->send, ka->receive);
  EXPECT_EQ(ka->remoteIndex, kb->localIndex);
  EXPECT_EQ(kb->remoteIndex, ka->localIndex);
  // Handshake index handed over to the keypair.
  EXPECT_EQ(pa->handshake.localIndex, 0u);
  EXPECT_EQ(a->dev->indexTable.Lookup(ka->localIndex).keypair, ka);
  EXPECT_EQ(a->dev->indexTable.Lookup(ka->localIndex).handshake, nullptr);
  EXPECT_EQ(pa->handshake.state, handshakeState::handshakeZeroed);

  EXPECT_TRUE(pb->ReceivedWithKeypair(kb));
  EXPECT_EQ(pb->keypairs.Current(), kb);
  EXPECT_FALSE(pb->ReceivedWithKeypair(kb));

  // Reverse roles: b initiates to a. The responder keeps its old current
  // until confirmed; then the old previous leaves the index table.
  auto back = answer(*b, pb, *a, pa);
  ASSERT_TRUE(back);
  ASSERT_EQ(b->dev->ConsumeMessageResponse(back->resp), pb);
  ASSERT_FALSE(pb->BeginSymmetricSession());
  KeypairPtr ka2 = pa->keypairs.next;
  KeypairPtr kb2 = pb->keypairs.Current();
  ASSERT_TRUE(ka2 && kb2);
  EXPECT_EQ(pa->keypairs.Current(), ka);
  EXPECT_EQ(ka2->send, kb2->receive);
  EXPECT_EQ(ka2->receive, kb2->send);
  EXPECT_EQ(pb->keypairs.previous, kb);
  EXPECT_TRUE(pa->ReceivedWithKeypair(ka2));
  EXPECT_EQ(pa->keypairs.previous, ka);
}

TEST_F(NoiseTest, TransportKeysCarryDataBothWays) {
  ASSERT_TRUE(handshake());
  KeypairPtr ka = pa->keypairs.Current();
  KeypairPtr kb = pb->keypairs.next;
  const std::string msg = "hello across the tunnel";
  std::vector<uint8_t> sealed(msg.size() + 16);
  auto nonce = crypto::CounterNonce(7);
  crypto::ChaChaPolySeal(sealed.data(), ka->send, nonce, base::AsBytes(msg), {});
  std::vector<uint8_t> out(msg.size());
  EXPECT_TRUE(crypto::ChaChaPolyOpen(out.data(), kb->receive, nonce, sealed, {}));
  EXPECT_EQ(std::string(out.begin(), out.end()), msg);
}

TEST_F(NoiseTest, ReplayedAndTooEarlyInitiationsRefused) {
  auto init = a->dev->CreateMessageInitiation(pa);
  ASSERT_TRUE(init);
  ASSERT_EQ(b->dev->ConsumeMessageInitiation(*init), pb);
  const auto hashAfterFirst = pb->handshake.hash;

  // The same message again: its timestamp is not newer.
  clock.Advance(1s);
  b->ClearLines();
  EXPECT_EQ(b->dev->ConsumeMessageInitiation(*init), nullptr);
  EXPECT_EQ(pb->handshake.hash, hashAfterFirst) << "a refused message stored something";
  bool replayLine = false;
  for (auto& l : b->Lines()) replayLine |= l.find(pb->String() + " - ConsumeMessageInitiation: handshake replay @ ") == 0;
  EXPECT_TRUE(replayLine);

}

TEST_F(NoiseTest, FloodLineWithNewerTimestamp) {
  auto first = a->dev->CreateMessageInitiation(pa);
  ASSERT_EQ(b->dev->ConsumeMessageInitiation(*first), pb);
  // 17 ms (> one 2^24 ns step) later: newer timestamp, still inside 20 ms.
  clock.Advance(17ms);
  auto second = a->dev->CreateMessageInitiation(pa);
  b->ClearLines();
  EXPECT_EQ(b->dev->ConsumeMessageInitiation(*second), nullptr);
  EXPECT_TRUE(b->HasLine(pb->String() + " - ConsumeMessageInitiation: handshake flood"));
  clock.Advance(4ms);  // 21 ms after the accepted one
  EXPECT_EQ(b->dev->ConsumeMessageInitiation(*second), pb);
}

TEST_F(NoiseTest, RefusalsOfResponsesAndSessions) {
  // A response naming a keypair index, not a handshake.
  ASSERT_TRUE(handshake());
  KeypairPtr ka = pa->keypairs.Current();
  MessageResponse forged;
  forged.Type = MessageResponseType;
  forged.Receiver = ka->localIndex;
  a->ClearLines();
  EXPECT_EQ(a->dev->ConsumeMessageResponse(forged), nullptr);
  EXPECT_TRUE(a->HasLine(base::Sprintf("ConsumeMessageResponse: Handshake not found for receiver index %d",
                                       ka->localIndex)));

  // A response with a bad tag: error line, state unchanged.
  clock.Advance(1s);
  auto init = a->dev->CreateMessageInitiation(pa);
  ASSERT_EQ(b->dev->ConsumeMessageInitiation(*init), pb);
  auto resp = b->dev->CreateMessageResponse(pb);
  ASSERT_TRUE(resp);
  MessageResponse bad = *resp;
  bad.Empty[0] ^= 1;
  EXPECT_EQ(a->dev->ConsumeMessageResponse(bad), nullptr);
  EXPECT_TRUE(a->HasLine(
      "ERROR ConsumeMessageResponse: Failed to authenticate packet: chacha20poly1305: message authentication failed"));
  EXPECT_EQ(pa->handshake.state, handshakeState::handshakeInitiationCreated);
  EXPECT_EQ(a->dev->ConsumeMessageResponse(*resp), pa);
  // Consumed once: the state moved on, so a second copy is refused.
  EXPECT_EQ(a->dev->ConsumeMessageResponse(*resp), nullptr);
  EXPECT_TRUE(a->HasLine(
      "ERROR ConsumeMessageResponse: Invalid state handshakeResponseConsumed (expected handshakeInitiationCreated)"));

  // A response before the initiation was consumed.
  EXPECT_EQ(a->dev->CreateMessageResponse(pa).error().Text(), "handshake initiation must be consumed first");
}

// A response that arrives while a new initiation replaces the one it
// answers (a rekey or an expiry on another task) belongs to the old one:
// its keys and its sender index must never be joined to the new
// initiation's index, or the peer's packets to us name an index we no
// longer hold and that direction stays dead until the next handshake.
TEST_F(NoiseTest, ResponseRacingANewInitiationKeepsOneSession) {
  // How long taking a response lasts here (sanitizers slow it): the second
  // initiation starts anywhere from at once to well after that.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(handshake());
  const auto span = (std::chrono::steady_clock::now() - t0) / 2;
  int taken = 0;
  for (int i = 0; i < 300; ++i) {
    auto first = answer(*a, pa, *b, pb);
    ASSERT_TRUE(first);
    const MessageResponse* resp = &first->resp;

    std::atomic<bool> go{false};
    uint32_t secondSender = 0;
    std::thread again([&] {
      while (!go.load()) std::this_thread::yield();  // on one core the test runs only once this gives way
      // Varying start: somewhere inside the response's processing.
      const auto until = std::chrono::steady_clock::now() + span * (i % 40) / 20;
      while (std::chrono::steady_clock::now() < until) {
      }
      auto second = a->dev->CreateMessageInitiation(pa);
      if (second) secondSender = second->Sender;
    });
    const KeypairPtr before = pa->keypairs.Current();
    go = true;
    const PeerPtr got = a->dev->ConsumeMessageResponse(*resp);
    const bool derived = got == pa && !pa->BeginSymmetricSession();
    again.join();
    if (!derived) continue;
    ++taken;
    const KeypairPtr kp = pa->keypairs.Current();
    ASSERT_TRUE(kp && kp != before);
    ASSERT_EQ(kp->remoteIndex, resp->Sender);
    ASSERT_EQ(kp->localIndex, first->init.Sender) << "try " << i << ": keys of one handshake under the index of the next ("
                                             << secondSender << ")";
    ASSERT_EQ(kp->send, pb->keypairs.next->receive);
  }
  EXPECT_GT(taken, 0) << "no response was ever taken";
}

// Two initiations of one peer taken at once (two handshake workers): at
// most one is accepted inside the flood interval, and the handshake holds
// that one's sender, never a mix.
TEST_F(NoiseTest, InitiationsTakenAtOnceCommitOne) {
  int both = 0;
  for (int i = 0; i < 200; ++i) {
    clock.Advance(1s);
    auto older = a->dev->CreateMessageInitiation(pa);
    clock.Advance(1s);
    auto newer = a->dev->CreateMessageInitiation(pa);
    ASSERT_TRUE(older && newer);
    std::atomic<int> ready{0};
    PeerPtr gotOlder, gotNewer;
    std::thread t([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();  // on one core the other runs only once this gives way
      gotOlder = b->dev->ConsumeMessageInitiation(*older);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    gotNewer = b->dev->ConsumeMessageInitiation(*newer);
    t.join();
    if (gotOlder && gotNewer) ++both;
    std::shared_lock l(pb->handshake.mutex);
    if (gotNewer && !gotOlder) {
      EXPECT_EQ(pb->handshake.remoteIndex, newer->Sender) << "try " << i;
    }
    if (gotOlder && !gotNewer) {
      EXPECT_EQ(pb->handshake.remoteIndex, older->Sender) << "try " << i;
    }
  }
  EXPECT_EQ(both, 0) << "two initiations accepted within the flood interval";
}

TEST_F(NoiseTest, BeginSymmetricSessionStateTable) {
  struct Row {
    handshakeState st;
    const char* err;
  } rows[] = {
      {handshakeState::handshakeZeroed, "invalid state for keypair derivation: handshakeZeroed"},
      {handshakeState::handshakeInitiationCreated, "invalid state for keypair derivation: handshakeInitiationCreated"},
      {handshakeState::handshakeInitiationConsumed, "invalid state for keypair derivation: handshakeInitiationConsumed"},
      {static_cast<handshakeState>(9), "invalid state for keypair derivation: Handshake(UNKNOWN:9)"},
  };
  for (const auto& r : rows) {
    {
      std::unique_lock l(pa->handshake.mutex);
      pa->handshake.state = r.st;
      pa->handshake.chainKey.fill(5);
    }
    EXPECT_EQ(pa->BeginSymmetricSession().Text(), r.err);
    EXPECT_EQ(pa->handshake.chainKey[0], 5) << "changed something";
    EXPECT_FALSE(pa->keypairs.Current());
  }
}

TEST_F(NoiseTest, ZeroStaticProductRefusesBothWays) {
  // A peer whose key is a low-order point: its product is zero.
  NoisePublicKey zero;
  auto bad = *a->dev->NewPeer(zero);
  EXPECT_TRUE(crypto::IsZero(bad->handshake.precomputedStaticStatic));
  EXPECT_EQ(a->dev->CreateMessageInitiation(bad).error().Text(), "invalid public key");

  // A device without a private key: its peer's product is zero, so an
  // initiation to it is not accepted.
  MemNet n2;
  auto tunC = std::make_shared<MemTUN>();
  auto c = NewDevice(tunC, std::make_shared<MemBind>(&n2, *base::netip::ParseAddr("192.0.2.9")), Logger{}, &clock);
  auto pc = *c->NewPeer(a->dev->PublicKey());
  ASSERT_FALSE(c->Up());
  EXPECT_EQ(c->CreateMessageInitiation(pc).error().Text(), "invalid public key");
  c->Close();
}

TEST_F(NoiseTest, StoppedPeerOrUnknownKeyRefused) {
  auto init = a->dev->CreateMessageInitiation(pa);
  pb->Stop();
  EXPECT_EQ(b->dev->ConsumeMessageInitiation(*init), nullptr);
  pb->Start();
  b->dev->RemovePeer(a->dev->PublicKey());
  EXPECT_EQ(b->dev->ConsumeMessageInitiation(*init), nullptr);
  MessageInitiation wrongType = *init;
  wrongType.Type = 2;
  EXPECT_EQ(b->dev->ConsumeMessageInitiation(wrongType), nullptr);
}

TEST_F(NoiseTest, ExpireAndZeroKeys) {
  ASSERT_TRUE(handshake());
  ASSERT_TRUE(pb->ReceivedWithKeypair(pb->keypairs.next));
  KeypairPtr ka = pa->keypairs.Current();
  // A new private key expires every peer's current and next keypairs.
  auto sk = *newPrivateKey();
  ASSERT_FALSE(a->dev->SetPrivateKey(sk));
  EXPECT_EQ(ka->sendNonce.load(), kRejectAfterMessages);
  // Setting the same key again changes nothing.
  ka->sendNonce.store(5);
  ASSERT_FALSE(a->dev->SetPrivateKey(sk));
  EXPECT_EQ(ka->sendNonce.load(), 5u);
  // A key whose public key is a peer's key removes that peer.
  ASSERT_FALSE(a->dev->SetPrivateKey(b->sk));
  EXPECT_EQ(a->dev->LookupPeer(b->dev->PublicKey()), nullptr);

  // ZeroAndFlushAll empties the keypairs and the index table entries.
  const uint32_t idx = pb->keypairs.Current()->localIndex;
  EXPECT_TRUE(b->dev->indexTable.Lookup(idx).peer);
  pb->ZeroAndFlushAll();
  EXPECT_FALSE(pb->keypairs.Current());
  EXPECT_FALSE(b->dev->indexTable.Lookup(idx).peer);
}

// ---- Against an independent initiator (Python's cryptography package) ----

std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }

TEST_F(NoiseTest, HandshakeWithIndependentPythonPeer) {
  if (std::system("python3 -c 'import cryptography.hazmat.primitives.asymmetric.x25519' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with the cryptography package not installed";
  }
  // The Python side plays a standard initiator from the published
  // protocol: it writes an initiation (MAC1 included), reads our response,
  // checks its MAC1, and prints its transport keys.
  auto pySk = *newPrivateKey();
  NoisePresharedKey psk;
  psk.b.fill(0x42);
  MemNet n2;
  auto dev = NewDevice(std::make_shared<MemTUN>(), std::make_shared<MemBind>(&n2, *base::netip::ParseAddr("192.0.2.7")),
                       Logger{}, nullptr);
  ASSERT_FALSE(dev->SetPrivateKey(a->sk));
  auto peer = *dev->NewPeer(pySk.PublicKey());
  {
    std::unique_lock l(peer->handshake.mutex);
    peer->handshake.presharedKey = psk;
  }
  ASSERT_FALSE(dev->Up());

  const std::string script = R"PY(
import sys, hashlib, hmac, struct, time, os
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization as s
H=lambda *p: hashlib.blake2s(b''.join(p)).digest()
M=lambda k,*p: hmac.new(k,b''.join(p),hashlib.blake2s).digest()
def kdf(n,k,x):
    prk=M(k,x); out=[]; t=b''
    for i in range(n):
        t=M(prk,t+bytes([i+1])); out.append(t)
    return out
def dh(priv,pub): return priv.exchange(X25519PublicKey.from_public_bytes(pub))
def pub(priv): return priv.public_key().public_bytes(s.Encoding.Raw,s.PublicFormat.Raw)
def aead(k,p,ad): return ChaCha20Poly1305(k).encrypt(b'\0'*12,p,ad)
def unaead(k,c,ad): return ChaCha20Poly1305(k).decrypt(b'\0'*12,c,ad)
mode=sys.argv[1]
Si=X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
Sr=bytes.fromhex(sys.argv[3]); psk=bytes.fromhex(sys.argv[4])
E=X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[5]))
C=H(b'Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s'); Hh=H(C,b'WireGuard v1 zx2c4 Jason@zx2c4.com'); Hh=H(Hh,Sr)
e=pub(E); C=kdf(1,C,e)[0]; Hh=H(Hh,e)
C,k=kdf(2,C,dh(E,Sr)); st=aead(k,pub(Si),Hh); Hh=H(Hh,st)
C,k=kdf(2,C,dh(Si,Sr)); ts=struct.pack('>QI',0x400000000000000a+int(sys.argv[6]),0); tse=aead(k,ts,Hh); Hh=H(Hh,tse)
msg=struct.pack('<II',1,0x11223344)+e+st+tse
mac1key=H(b'mac1----',Sr); msg+=hashlib.blake2s(msg,digest_size=16,key=mac1key).digest()+b'\0'*16
if mode=='init': print(msg.hex()); sys.exit(0)
r=bytes.fromhex(sys.argv[7])
assert r[:4]==struct.pack('<I',2) and r[8:12]==struct.pack('<I',0x11223344)
mykey=H(b'mac1----',pub(Si)); assert hashlib.blake2s(r[:60],digest_size=16,key=mykey).digest()==r[60:76], 'mac1'
er=r[12:44]; C=kdf(1,C,er)[0]; Hh=H(Hh,er)
C=kdf(1,C,dh(E,er))[0]; C=kdf(1,C,dh(Si,er))[0]
C,t,k=kdf(3,C,psk); Hh=H(Hh,t); unaead(k,r[44:60],Hh)
send,recv=kdf(2,C,b'')
print(send.hex(), recv.hex())
)PY";
  // One file per process: test runs of other build trees may run at once.
  std::string path = ::testing::TempDir() + "/wg_py_peer_" + std::to_string(::getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  struct removeAtEnd {
    std::string p;
    ~removeAtEnd() { std::remove(p.c_str()); }
  } cleanup{path};
  auto run = [&](const std::string& args) {
    std::string cmd = "python3 " + path + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  auto eph = *newPrivateKey();
  // Both runs of the script must build the same initiation: same
  // ephemeral key and same timestamp.
  const std::string common = pySk.Hex() + " " + dev->PublicKey().Hex() + " " + psk.Hex() + " " + eph.Hex() + " " +
                             std::to_string(std::time(nullptr));
  const std::string initHex = run("init " + common);
  auto initBytes = base::HexDecode(initHex);
  ASSERT_TRUE(initBytes) << initHex;
  ASSERT_EQ(initBytes->size(), MessageInitiationSize);
  ASSERT_TRUE(dev->cookieChecker.CheckMAC1(*initBytes));
  MessageInitiation init;
  ASSERT_TRUE(init.Unmarshal(*initBytes));
  ASSERT_EQ(dev->ConsumeMessageInitiation(init), peer);
  auto resp = dev->CreateMessageResponse(peer);
  ASSERT_TRUE(resp);
  std::array<uint8_t, MessageResponseSize> wire{};
  resp->Marshal(wire);
  peer->cookieGenerator.AddMacs(wire);
  ASSERT_FALSE(peer->BeginSymmetricSession());
  const std::string keys = run("resp " + common + " " + Hex(wire));
  KeypairPtr kp = peer->keypairs.next;
  ASSERT_TRUE(kp);
  EXPECT_EQ(keys, Hex(kp->receive) + " " + Hex(kp->send));
  dev->Close();
}

// ---- Keys ------------------------------------------------------------------

TEST(NoiseTypes, HexLoadingAndClamping) {
  std::array<uint8_t, 32> dst{};
  dst.fill(9);
  EXPECT_EQ(loadExactHex(dst, "").Text(), "hex string does not fit the slice");
  EXPECT_EQ(loadExactHex(dst, std::string(63, 'a')).Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(loadExactHex(dst, std::string(62, 'a') + "zz").Text(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(dst[0], 9) << "dst touched on error";
  EXPECT_FALSE(loadExactHex(dst, std::string(64, 'F')));
  EXPECT_EQ(dst[0], 0xff);

  NoisePrivateKey k;
  ASSERT_FALSE(k.FromMaybeZeroHex(std::string(64, '0')));
  EXPECT_TRUE(k.IsZero());  // not clamped
  ASSERT_FALSE(k.FromMaybeZeroHex(std::string(64, 'f')));
  EXPECT_EQ(k.b[0], 0xf8);
  EXPECT_EQ(k.b[31], 0x7f);
  ASSERT_FALSE(k.FromMaybeZeroHex(std::string(64, '0').replace(0, 2, "01")));
  EXPECT_EQ(k.b[0], 0);
  EXPECT_EQ(k.b[31], 0x40);

  // base64 to hex accepts any decoded length; the key loader refuses later.
  auto hex = base64ToHex("AAEC");
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, "000102");
  NoisePublicKey pk;
  EXPECT_EQ(pk.FromHex(*hex).Text(), "hex string does not fit the slice");
  EXPECT_FALSE(base64ToHex("!!!!"));
  EXPECT_EQ(*base64ToHex(pk.Base64()), pk.Hex());
}

TEST(NoiseTypes, PeerTextForm) {
  MemNet net;
  auto dev = NewDevice(std::make_shared<MemTUN>(), std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")),
                       Logger{}, nullptr);
  NoisePublicKey zero;
  auto p = *dev->NewPeer(zero);
  EXPECT_EQ(p->String(), "peer(AAAA\xE2\x80\xA6" "AAAA)");
  EXPECT_EQ(p->String().size(), 17u);
  for (int i = 0; i < 50; ++i) {
    NoisePublicKey k;
    (void)crypto::RandomBytes(k.b);
    auto q = *dev->NewPeer(k);
    const std::string b64 = k.Base64();
    EXPECT_EQ(q->String(), "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")");
  }
  dev->Close();
}

}  // namespace
}  // namespace rodiravo::wg::device

namespace rodiravo::wg::device {
namespace {

TEST(Transport, PaddingTable) {
  struct Row {
    size_t L;
    int mtu;
    size_t pad;
  } rows[] = {
      {0, 0, 0},      {1, 0, 15},     {16, 0, 0},       {17, 0, 15},    {0, 1420, 0},
      {1, 1420, 15},  {1419, 1420, 1}, {1420, 1420, 0}, {1415, 1420, 5}, {1421, 1420, 15},
      {1984, 1420, 12}, {100, 90, 6},  {90, 90, 0},     {85, 90, 5},
  };
  for (const auto& r : rows) EXPECT_EQ(calculatePaddingSize(r.L, r.mtu), r.pad) << r.L << "/" << r.mtu;
}

TEST_F(NoiseTest, SealedElementOpensOnTheOtherSide) {
  ASSERT_TRUE(handshake());
  KeypairPtr ka = pa->keypairs.Current();
  KeypairPtr kb = pb->keypairs.next;
  const auto openAtB = [&](const QueueOutboundElement& out) {
    QueueInboundElement in;
    in.buffer = std::make_unique<MessageBuffer>();
    std::memcpy(in.buffer->data(), out.buffer->data(), out.packetLen);
    in.packetLen = out.packetLen;
    in.keypair = kb.get();
    b->dev->decryptElement(in);
    return in;
  };
  for (size_t len : {0u, 1u, 40u, 1420u, 1984u}) {
    auto out = a->dev->NewOutboundElement();
    for (size_t i = 0; i < len; ++i) (*out->buffer)[16 + i] = static_cast<uint8_t>(i);
    out->packetLen = len;
    out->nonce = 77;
    out->keypair = ka.get();
    out->msgType = len == 40 ? 8 : 0;
    a->dev->encryptElement(*out);
    ASSERT_GE(out->packetLen, len + 32);
    ASSERT_LE(out->packetLen, MaxMessageSize) << len;
    EXPECT_EQ((*out->buffer)[0], len == 40 ? 8 : 4);
    EXPECT_EQ(std::memcmp(out->buffer->data() + 4, &kb->localIndex, 4), 0);

    QueueInboundElement in = openAtB(*out);
    ASSERT_TRUE(in.opened) << len;
    EXPECT_EQ(in.counter, 77u);
    ASSERT_GE(in.packetLen, len);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ((*in.buffer)[16 + i], static_cast<uint8_t>(i));
    for (size_t i = len; i < in.packetLen; ++i) ASSERT_EQ((*in.buffer)[16 + i], 0) << "padding";

    // A flipped bit fails and leaves an empty packet.
    QueueInboundElement bad;
    bad.buffer = std::make_unique<MessageBuffer>();
    std::memcpy(bad.buffer->data(), out->buffer->data(), out->packetLen);
    (*bad.buffer)[20] ^= 1;
    bad.packetLen = out->packetLen;
    bad.keypair = kb.get();
    b->dev->decryptElement(bad);
    EXPECT_FALSE(bad.opened);
    EXPECT_EQ(bad.packetLen, 0u);
    a->dev->PutOutboundElement(std::move(out));
  }
  // A TCP segment whose checksum the TUN read left pending goes out with it
  // summed: the sum over the segment and its pseudo-header checks.
  {
    std::vector<uint8_t> super(20 + 20 + 3000);
    super[0] = 0x45;
    super[9] = 6;
    for (size_t i = 12; i < 20; ++i) super[i] = static_cast<uint8_t>(10 + i);
    super[20 + 12] = 5 << 4;
    super[20 + 13] = 0x10;
    for (size_t i = 40; i < super.size(); ++i) super[i] = static_cast<uint8_t>(i * 13);
    tun::VirtioNetHdr h;
    h.gsoType = tun::VirtioNetHdr::kGSOTCPv4;
    h.gsoSize = 1300;
    tun::TCPSegmenter seg;
    ASSERT_TRUE(seg.Parse(h, super));
    auto out = a->dev->NewOutboundElement();
    out->packetLen = seg.Write(2, std::span<uint8_t>(*out->buffer).subspan(16), &out->csum);
    ASSERT_EQ(out->packetLen, 440u);
    ASSERT_NE(out->csum.start, 0);
    out->nonce = 78;
    out->keypair = ka.get();
    a->dev->encryptElement(*out);
    EXPECT_EQ(out->csum.start, 0) << "finished once";
    QueueInboundElement in = openAtB(*out);
    ASSERT_TRUE(in.opened);
    const std::span<const uint8_t> pkt(in.buffer->data() + 16, 440);
    const uint8_t tail[4] = {0, 6, 0x01, 0xa4};  // protocol and TCP length 420
    const uint16_t pseudo = tun::ChecksumAdd(tail, tun::ChecksumAdd(pkt.subspan(12, 8)));
    EXPECT_EQ(tun::ChecksumAdd(pkt.subspan(20), pseudo), 0xffff);
    a->dev->PutOutboundElement(std::move(out));
  }
  // More than fits a buffer is not sealed at all.
  auto big = a->dev->NewOutboundElement();
  big->packetLen = MaxContentSize + 1;
  big->keypair = ka.get();
  a->dev->encryptElement(*big);
  EXPECT_EQ(big->packetLen, 0u);
  a->dev->PutOutboundElement(std::move(big));
}

}  // namespace
}  // namespace rodiravo::wg::device
