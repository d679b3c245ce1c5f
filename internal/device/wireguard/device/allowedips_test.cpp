/*
 * Checks the prefix tries with hand-picked cases and against a brute-force model. The hand-picked
 * tests insert small sets of prefixes, look up addresses around their edges and in one case
 * inspect the root node directly. The randomized run applies the same changes to a trie and to a
 * Reference, then compares lookups and the size of each peer's list. Owners are plain FakePeer
 * pointers, so a peer must keep its address while a trie refers to it.
 */
#include "internal/device/wireguard/device/allowedips.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace rodiravo::wg::device {
namespace {

// The least an owner needs is trieEntries, which the trie links its nodes into. The trie's
// destructor deletes nodes without touching owners, so peers may be destroyed before it.
struct FakePeer {
  explicit FakePeer(int i = 0) : id(i) {}
  int id;
  TrieEntryList<FakePeer> trieEntries;
};
using Trie = BasicAllowedIPs<FakePeer>;

base::netip::Prefix P(const std::string& s) { return *base::netip::ParsePrefix(s); }
base::netip::Addr A(const std::string& s) { return *base::netip::ParseAddr(s); }

std::vector<std::string> entries(const Trie& t, FakePeer* p) {
  std::vector<std::string> out;
  // Runs under the trie's read lock, so it must not insert or remove; returning true keeps the
  // walk going.
  t.EntriesForPeer(p, [&](const base::netip::Prefix& pr) {
    out.push_back(pr.String());
    return true;
  });
  return out;
}

TEST(AllowedIPs, PartEdgeCases) {
  Trie t;
  FakePeer a{1}, b{2};
  ASSERT_FALSE(t.Insert(P("10.0.0.0/8"), &a));
  ASSERT_FALSE(t.Insert(P("10.1.0.0/16"), &b));
  EXPECT_EQ(t.Lookup(A("10.1.2.3")), &b);
  EXPECT_EQ(t.Lookup(A("10.2.3.4")), &a);
  // 10 and 11 differ in their eighth bit, so only 7 leading bits agree and the /8 does not match.
  EXPECT_EQ(t.Lookup(A("11.0.0.1")), nullptr);

  // Host bits are cleared on insert.
  Trie t2;
  FakePeer c{3};
  ASSERT_FALSE(t2.Insert(P("10.1.2.3/8"), &c));
  EXPECT_EQ(entries(t2, &c), std::vector<std::string>{"10.0.0.0/8"});

  // Owner change: moves to the end of the new owner's list.
  ASSERT_FALSE(t.Insert(P("192.168.0.0/24"), &b));
  ASSERT_FALSE(t.Insert(P("10.0.0.0/8"), &b));
  EXPECT_TRUE(entries(t, &a).empty());
  EXPECT_EQ(entries(t, &b), (std::vector<std::string>{"10.1.0.0/16", "192.168.0.0/24", "10.0.0.0/8"}));

  // Remove needs the exact prefix and the owner.
  ASSERT_FALSE(t.Remove(P("10.0.0.0/8"), &a));
  // The walk stops at the /8, because the next node down is a /16, longer than the /9 asked for:
  // no exact node, no removal.
  ASSERT_FALSE(t.Remove(P("10.0.0.0/9"), &b));
  EXPECT_EQ(t.Lookup(A("10.200.0.1")), &b);
  ASSERT_FALSE(t.Remove(P("10.0.0.0/8"), &b));
  EXPECT_EQ(t.Lookup(A("10.200.0.1")), nullptr);
  EXPECT_EQ(t.Lookup(A("10.1.0.1")), &b);

  // Default route and a host route.
  Trie t3;
  FakePeer d{4}, e{5};
  ASSERT_FALSE(t3.Insert(P("0.0.0.0/0"), &d));
  ASSERT_FALSE(t3.Insert(P("192.168.1.7/32"), &e));
  EXPECT_EQ(t3.Lookup(A("192.168.1.7")), &e);
  // Last bytes 7 and 8 agree in four bits, so 28 bits match, short of 32, and the /0 owner found
  // on the way stands.
  EXPECT_EQ(t3.Lookup(A("192.168.1.8")), &d);
  t3.RemoveByPeer(&e);
  EXPECT_EQ(t3.Lookup(A("192.168.1.7")), &d);
  EXPECT_TRUE(entries(t3, &e).empty());
}

TEST(AllowedIPs, BranchNodeDisappears) {
  Trie t;
  FakePeer a{1};
  ASSERT_FALSE(t.Insert(P("10.1.0.0/16"), &a));
  ASSERT_FALSE(t.Insert(P("10.2.0.0/16"), &a));
  ASSERT_NE(t.IPv4, nullptr);
  EXPECT_EQ(t.IPv4->peer, nullptr);
  // Second bytes 1 and 2 share six leading bits, so the ownerless branch node sits at 8 + 6 = 14.
  EXPECT_EQ(t.IPv4->cidr, 14);
  ASSERT_FALSE(t.Remove(P("10.2.0.0/16"), &a));
  ASSERT_NE(t.IPv4, nullptr);
  EXPECT_EQ(t.IPv4->peer, &a);
  EXPECT_EQ(t.IPv4->cidr, 16);
  EXPECT_EQ(t.IPv4->child[0], nullptr);
  EXPECT_EQ(t.IPv4->child[1], nullptr);
  t.RemoveByPeer(&a);
  EXPECT_EQ(t.IPv4, nullptr);
}

TEST(AllowedIPs, FamiliesAreSeparate) {
  Trie t;
  FakePeer a{1}, b{2};
  ASSERT_FALSE(t.Insert(P("::ffff:10.0.0.0/104"), &a));
  // Shorter than the present root, so ::/0 becomes the root and the /104 its child.
  ASSERT_FALSE(t.Insert(P("::/0"), &b));
  EXPECT_EQ(t.Lookup(A("10.0.0.1")), nullptr);
  EXPECT_EQ(t.Lookup(A("::ffff:10.0.0.1")), &a);
  ASSERT_FALSE(t.Insert(P("0.0.0.0/0"), &a));
  EXPECT_EQ(t.Lookup(A("2001:db8::1")), &b);
  base::Error err;
  const uint8_t five[5] = {};
  EXPECT_EQ(t.Lookup(std::span<const uint8_t>(five, 5), &err), nullptr);
  EXPECT_EQ(err.Text(), "looking up unknown address type");
  EXPECT_EQ(t.Insert(base::netip::Prefix(), &a).Text(), "inserting unknown address type");
  EXPECT_EQ(t.Remove(base::netip::Prefix(), &a).Text(), "removing unknown address type");
}

// The reference: every prefix in a hash map; longest match by trying each
// length from the longest down.
struct Reference {
  struct Key {
    std::array<uint8_t, 16> ip{};
    int bits = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(k.bits);
      for (uint8_t b : k.ip) h = (h ^ b) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  std::unordered_map<Key, FakePeer*, KeyHash> m;
  // Masks independently of the trie's maskTo. With bits = 12, byte 0 is kept, byte 1 is masked
  // with 0xf0 and the rest become 0.
  static Key key(const std::vector<uint8_t>& ip, int bits) {
    Key k;
    k.bits = bits;
    for (size_t i = 0; i < ip.size(); ++i) {
      const int lo = static_cast<int>(i) * 8;
      k.ip[i] = bits >= lo + 8 ? ip[i] : bits <= lo ? 0 : static_cast<uint8_t>(ip[i] & (0xff << (8 - (bits - lo))));
    }
    return k;
  }
  FakePeer* lookup(const std::vector<uint8_t>& ip) const {
    // One copy of the address, its host bits cleared one at a time.
    const int maxBits = static_cast<int>(ip.size()) * 8;
    Key k = key(ip, maxBits);
    for (int bits = maxBits; bits >= 0; --bits) {
      // Going from bits + 1 to bits drops one bit: at bits = 31 that is the lowest bit of byte 3.
      // At 0 the address is all zero, the default route's key.
      if (bits < maxBits) k.ip[bits / 8] &= static_cast<uint8_t>(~(0x80 >> (bits % 8)));
      k.bits = bits;
      auto it = m.find(k);
      if (it != m.end()) return it->second;
    }
    return nullptr;
  }
};

base::netip::Prefix toPrefix(const std::vector<uint8_t>& ip, int bits) {
  return base::netip::PrefixFrom(base::netip::AddrFromSlice(ip.data(), ip.size()), bits);
}

void randomized(size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<FakePeer> peers;
  // Filled before the first Insert, since the trie and ref.m hold pointers that a growing vector
  // would invalidate.
  for (int i = 0; i < 32; ++i) peers.emplace_back(i);
  Trie t;
  Reference ref;
  auto randIP = [&] {
    std::vector<uint8_t> ip(len);
    // Few leading patterns so prefixes overlap a lot.
    for (auto& b : ip) b = static_cast<uint8_t>(rng());
    // Values 0 to 3 share six zero bits, so all prefixes of one length up to /6 are the same
    // network, which makes owner changes frequent.
    ip[0] = static_cast<uint8_t>(rng() % 4);
    return ip;
  };
  const int maxBits = static_cast<int>(len) * 8;
  std::vector<std::pair<std::vector<uint8_t>, int>> inserted;
  for (int i = 0; i < 4000; ++i) {
    auto ip = randIP();
    const int bits = static_cast<int>(rng() % (maxBits + 1));
    FakePeer* p = &peers[rng() % peers.size()];
    ASSERT_FALSE(t.Insert(toPrefix(ip, bits), p));
    ref.m[Reference::key(ip, bits)] = p;
    inserted.emplace_back(ip, bits);
    // Some removals, exact and not.
    if (i % 7 == 0) {
      auto& [rip, rbits] = inserted[rng() % inserted.size()];
      // A random peer is seldom the current owner, so most attempts check that Remove leaves
      // another peer's prefix alone.
      FakePeer* q = &peers[rng() % peers.size()];
      ASSERT_FALSE(t.Remove(toPrefix(rip, rbits), q));
      auto it = ref.m.find(Reference::key(rip, rbits));
      if (it != ref.m.end() && it->second == q) ref.m.erase(it);
    }
  }
  // One peer goes entirely.
  t.RemoveByPeer(&peers[3]);
  for (auto it = ref.m.begin(); it != ref.m.end();) {
    it = it->second == &peers[3] ? ref.m.erase(it) : std::next(it);
  }
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds reuse an inserted address with its host bits, which lies inside a prefix that was
    // stored at some point.
    std::vector<uint8_t> ip = (i % 2 == 0) ? randIP() : inserted[rng() % inserted.size()].first;
    ASSERT_EQ(t.Lookup(std::span<const uint8_t>(ip.data(), ip.size())), ref.lookup(ip)) << "lookup " << i;
  }
  // Every peer's list is exactly its prefixes.
  std::map<FakePeer*, size_t> counts;
  for (auto& [k, p] : ref.m) counts[p]++;
  for (auto& p : peers) EXPECT_EQ(entries(t, &p).size(), counts[&p]) << p.id;
}

TEST(AllowedIPs, MatchesBruteForceIPv4) { randomized(4, 1); }
TEST(AllowedIPs, MatchesBruteForceIPv6) { randomized(16, 2); }

}  // namespace
}  // namespace rodiravo::wg::device
