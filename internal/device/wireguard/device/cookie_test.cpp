/*
 * Tests the cookie exchange between one checker and one generator, and the table of handshake and
 * keypair indices. The fixture gives both sides the same public key and one fake clock, so each
 * test can send a message, have it answered, consume the reply and move time across the 120 s
 * limits. Further tests make the random source fail or repeat itself, and compare the MACs with
 * Python's hashlib. Overrides of the random source are global and are undone within the test that
 * sets them.
 */
#include "internal/device/wireguard/device/cookie.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/encoding.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/indextable.hpp"
#include "internal/device/wireguard/device/noise_protocol.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sk = *newPrivateKey();
    pk = sk.PublicKey();
    checker.Init(pk);
    gen.Init(pk);
    msg.resize(MessageInitiationSize);
    // Fills the part in front of MAC1; the last 32 bytes stay zero from resize, so a MAC2 that was
    // never written can be recognised.
    for (size_t i = 0; i < 116; ++i) msg[i] = static_cast<uint8_t>(i);
  }
  // Shared by checker and generator, so one Advance ages the secret and the cookie together.
  base::FakeClock clock;
  CookieChecker checker{&clock};
  CookieGenerator gen{&clock};
  NoisePublicKey pk;
  std::vector<uint8_t> msg;
  std::vector<uint8_t> src{192, 0, 2, 1, 0x39, 0x30};
};

TEST_F(CookieTest, RoundTripMac1CookieMac2) {
  EXPECT_FALSE(checker.CheckMAC1(msg));
  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMAC1(msg));
  EXPECT_FALSE(checker.CheckMAC2(msg, src)) << "no secret yet";
  EXPECT_TRUE(crypto::IsZero(std::span(msg).subspan(132, 16))) << "MAC2 written without a cookie";

  auto reply = checker.CreateReply(msg, 0x01020304, src);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, 3u);
  EXPECT_EQ(reply->Receiver, 0x01020304u);
  std::array<uint8_t, 64> wire{};
  reply->Marshal(wire);
  MessageCookieReply back;
  ASSERT_TRUE(back.Unmarshal(wire));
  // The size is checked before any field is written, so back is still intact for the steps below.
  EXPECT_FALSE(back.Unmarshal(std::span(wire).first(63)));

  // A forged reply changes nothing.
  MessageCookieReply forged = back;
  // One flipped bit breaks the authentication tag. The real reply still opens afterwards, because
  // a failed attempt does not use up the stored MAC1.
  forged.Cookie[3] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(forged));
  ASSERT_TRUE(gen.ConsumeReply(back));

  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMAC1(msg));
  EXPECT_TRUE(checker.CheckMAC2(msg, src));
  std::vector<uint8_t> otherSrc = src;
  otherSrc.back() ^= 1;
  EXPECT_FALSE(checker.CheckMAC2(msg, otherSrc));
  msg[5] ^= 1;  // covered by both MACs
  EXPECT_FALSE(checker.CheckMAC1(msg));
  EXPECT_FALSE(checker.CheckMAC2(msg, src));
}

TEST_F(CookieTest, ReplyToAnOlderMessageNoLongerOpens) {
  gen.AddMacs(msg);
  auto reply = checker.CreateReply(msg, 1, src);
  ASSERT_TRUE(reply);
  // Changes a byte under MAC1, so the stored MAC1 no longer equals the one the reply was sealed
  // with.
  msg[0] ^= 1;
  gen.AddMacs(msg);  // a newer message: lastMAC1 moved on
  EXPECT_FALSE(gen.ConsumeReply(*reply));
  CookieGenerator fresh{&clock};
  fresh.Init(pk);
  // This generator derives the same key, so it is the missing last MAC1 that makes it refuse.
  EXPECT_FALSE(fresh.ConsumeReply(*reply)) << "no message sent yet";
}

TEST_F(CookieTest, TimeLimitsAtTheirEdges) {
  gen.AddMacs(msg);
  auto reply = checker.CreateReply(msg, 1, src);  // secret made now
  ASSERT_TRUE(reply);
  // Sets the two ages 10 s apart: the secret expires after t=120s, the cookie after t=130s.
  clock.Advance(10s);
  ASSERT_TRUE(gen.ConsumeReply(*reply));  // cookie set at t=10s

  // Generator: MAC2 written 120 s after the cookie, not 120 s + 1 ns.
  clock.Advance(110s);  // t=120s: secret is 120 s old, still good
  // Works on a copy so that msg keeps its zero MAC2. AddMacs leaves the field alone when the
  // cookie is stale, and the last check on m4 relies on finding zeros there.
  std::vector<uint8_t> m2 = msg;
  gen.AddMacs(m2);
  EXPECT_FALSE(crypto::IsZero(std::span(m2).subspan(132, 16)));
  EXPECT_TRUE(checker.CheckMAC2(m2, src));
  clock.Advance(1ns);  // secret 120 s + 1 ns old
  EXPECT_FALSE(checker.CheckMAC2(m2, src)) << "right cookie, but from a stale secret";

  clock.Advance(10s - 1ns);  // t=130s: cookie exactly 120 s old
  std::vector<uint8_t> m3 = msg;
  gen.AddMacs(m3);
  EXPECT_FALSE(crypto::IsZero(std::span(m3).subspan(132, 16)));
  clock.Advance(1ns);
  std::vector<uint8_t> m4 = msg;
  gen.AddMacs(m4);
  EXPECT_TRUE(crypto::IsZero(std::span(m4).subspan(132, 16)));
  EXPECT_TRUE(checker.CheckMAC1(m4));

  // A new reply after the secret aged out makes a fresh secret.
  auto again = checker.CreateReply(m4, 2, src);
  ASSERT_TRUE(again);
  // Opens because m4 was the last message given MACs, so its MAC1 is the one stored.
  ASSERT_TRUE(gen.ConsumeReply(*again));
  gen.AddMacs(m4);
  EXPECT_TRUE(checker.CheckMAC2(m4, src));
}

TEST_F(CookieTest, RandomFailureMakesNoReplyAndRenewsNextTime) {
  gen.AddMacs(msg);
  crypto::SetRandomSource([](std::span<uint8_t>) { return base::Error::New("no entropy"); });
  auto r = checker.CreateReply(msg, 1, src);
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // later tests with the broken source.
  crypto::SetRandomSource({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no entropy");
  // The failed call left the secret's time unset, so this one draws a secret again rather than
  // using the empty one.
  auto ok = checker.CreateReply(msg, 1, src);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(gen.ConsumeReply(*ok));
  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMAC2(msg, src));
}

// MAC1, MAC2 and the cookie recomputed by Python's hashlib from the
// published construction.
TEST_F(CookieTest, MacsAndCookieMatchPython) {
  if (std::system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  gen.AddMacs(msg);
  auto reply = checker.CreateReply(msg, 1, src);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(gen.ConsumeReply(*reply));
  gen.AddMacs(msg);
  // The cookie is what the reply carried (the generator opened it).
  std::array<uint8_t, 16> cookie{};
  std::array<uint8_t, 32> cookieKey{};
  crypto::Blake2s256(cookieKey, {base::AsBytes("cookie--"), pk.b});
  // The body has not changed since the reply was made, so bytes 116 to 131 still hold the MAC1 it
  // was sealed with.
  ASSERT_TRUE(crypto::XChaChaPolyOpen(cookie.data(), cookieKey, reply->Nonce, reply->Cookie,
                                      std::span(msg).subspan(116, 16)));
  // Rebuilds both MACs from public key, message and cookie: MAC1 over 116 bytes with the hashed
  // label key, MAC2 over 132 bytes with the cookie as key.
  const std::string script =
      "import hashlib\n"
      "pk=bytes.fromhex('" + pk.Hex() + "')\n"
      "m=bytes.fromhex('" + base::HexEncode(msg) + "')\n"
      "c=bytes.fromhex('" + base::HexEncode(cookie) + "')\n"
      "k1=hashlib.blake2s(b'mac1----'+pk).digest()\n"
      "mac1=hashlib.blake2s(m[:116],digest_size=16,key=k1).digest()\n"
      "mac2=hashlib.blake2s(m[:132],digest_size=16,key=c).digest()\n"
      "print('ok' if mac1==m[116:132] and mac2==m[132:148] else 'mismatch '+mac1.hex()+' '+mac2.hex())\n";
  // One file per process: test runs of other build trees may run at once.
  std::string path = ::testing::TempDir() + "/wg_cookie_check_" + std::to_string(::getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  // Deletes the script when the test's scope ends, whichever way it is left.
  struct removeAtEnd {
    std::string p;
    ~removeAtEnd() { std::remove(p.c_str()); }
  } cleanup{path};
  // Standard error is merged in, so a Python traceback shows up in the failure text.
  FILE* p = popen(("python3 " + path + " 2>&1").c_str(), "r");
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out, "ok");
}

TEST(IndexTable, LookupSwapDelete) {
  IndexTable t;
  t.Init();
  EXPECT_FALSE(t.Lookup(12345).peer);
  Handshake hs;
  auto idx = t.NewIndexForHandshake(nullptr, &hs);
  ASSERT_TRUE(idx);
  EXPECT_EQ(t.Lookup(*idx).handshake, &hs);
  auto kp = std::make_shared<Keypair>();
  // The index stays the same while its entry turns from the handshake into the keypair.
  t.SwapIndexForKeypair(*idx, kp);
  EXPECT_EQ(t.Lookup(*idx).keypair, kp);
  EXPECT_EQ(t.Lookup(*idx).handshake, nullptr);
  t.Delete(*idx);
  t.SwapIndexForKeypair(*idx, kp);  // deleted meanwhile: nothing added
  EXPECT_EQ(t.Size(), 0u);
  t.Delete(0);
  EXPECT_EQ(t.Size(), 0u);
  // Indices are not reused while present, even with a poor random source.
  int calls = 0;
  crypto::SetRandomSource([&](std::span<uint8_t> b) {
    // The first three draws give zero bytes, later ones 0x01. The first index becomes 0; the
    // second has to draw past 0, which is taken, and ends at 0x01010101.
    std::fill(b.begin(), b.end(), static_cast<uint8_t>(calls++ < 3 ? 0 : 1));
    return base::Error{};
  });
  auto i0 = t.NewIndexForHandshake(nullptr, &hs);
  auto i1 = t.NewIndexForHandshake(nullptr, &hs);
  // The lambda refers to the local calls, so it must be gone before the test returns.
  crypto::SetRandomSource({});
  ASSERT_TRUE(i0 && i1);
  EXPECT_EQ(*i0, 0u);
  EXPECT_EQ(*i1, 0x01010101u);
}

}  // namespace
}  // namespace rodiravo::wg::device
