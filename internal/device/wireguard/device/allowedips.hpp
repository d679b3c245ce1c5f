// Cryptokey routing: two path-compressed binary tries (IPv4, IPv6) that map
// prefixes to their owning peer, with longest-prefix lookup. One
// reader-writer lock covers both tries and every owner's entry list.
// P is the owner type; it must have a member `TrieEntryList<P> trieEntries`.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/shared_mutex.hpp"

namespace rodiravo::wg::device {

template <class P>
struct TrieEntry;

// An owner's nodes, in the order it acquired them.
template <class P>
struct TrieEntryList {
  TrieEntry<P>* head = nullptr;
  TrieEntry<P>* tail = nullptr;
};

template <class P>
struct TrieEntry {
  P* peer = nullptr;
  TrieEntry* child[2] = {nullptr, nullptr};
  // Where this node hangs: the slot and, for a child slot, its node and
  // index (parentBitType 2 = a root slot).
  TrieEntry** parentBit = nullptr;
  TrieEntry* parentNode = nullptr;
  uint8_t parentBitType = 2;
  uint8_t cidr = 0;
  uint8_t bitAtByte = 0;
  uint8_t bitAtShift = 0;
  uint8_t len = 0;  // 4 or 16
  std::array<uint8_t, 16> bits{};
  // perPeerElem
  TrieEntry* prevInPeer = nullptr;
  TrieEntry* nextInPeer = nullptr;

  int choose(const uint8_t* ip) const { return (ip[bitAtByte] >> bitAtShift) & 1; }
};

namespace trie_detail {

inline uint64_t loadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint32_t loadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Leading bits in which a and b agree (len 4 or 16 bytes).
inline unsigned commonBits(const uint8_t* a, const uint8_t* b, size_t len) {
  if (len == 4) {
    uint32_t x = loadBE32(a) ^ loadBE32(b);
    return x ? static_cast<unsigned>(std::countl_zero(x)) : 32;
  }
  uint64_t x = loadBE64(a) ^ loadBE64(b);
  if (x) return static_cast<unsigned>(std::countl_zero(x));
  x = loadBE64(a + 8) ^ loadBE64(b + 8);
  return x ? 64 + static_cast<unsigned>(std::countl_zero(x)) : 128;
}

inline void maskTo(uint8_t* ip, size_t len, unsigned cidr) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned lo = static_cast<unsigned>(i) * 8;
    if (cidr >= lo + 8) continue;
    if (cidr <= lo) {
      ip[i] = 0;
    } else {
      ip[i] &= static_cast<uint8_t>(0xff << (8 - (cidr - lo)));
    }
  }
}

}  // namespace trie_detail

template <class P>
class BasicAllowedIPs {
 public:
  using Entry = TrieEntry<P>;

  BasicAllowedIPs() = default;
  BasicAllowedIPs(const BasicAllowedIPs&) = delete;
  BasicAllowedIPs& operator=(const BasicAllowedIPs&) = delete;
  ~BasicAllowedIPs() {
    freeTree(IPv4);
    freeTree(IPv6);
  }

  // Masks the prefix and gives it to peer (a present prefix changes owner).
  base::Error Insert(const base::netip::Prefix& prefix, P* peer) {
    uint8_t ip[16];
    size_t len;
    if (!split(prefix, ip, len)) return base::Error::New("inserting unknown address type");
    std::unique_lock l(mu_);
    insertLocked(len == 4 ? &IPv4 : &IPv6, ip, len, static_cast<uint8_t>(prefix.Bits()), peer);
    return {};
  }
  // Removes the prefix only when it is present with that exact length and
  // belongs to peer.
  base::Error Remove(const base::netip::Prefix& prefix, P* peer) {
    uint8_t ip[16];
    size_t len;
    if (!split(prefix, ip, len)) return base::Error::New("removing unknown address type");
    std::unique_lock l(mu_);
    auto [node, exact] = nodePlacement(len == 4 ? IPv4 : IPv6, ip, len, static_cast<uint8_t>(prefix.Bits()));
    if (!exact || node->peer != peer) return {};
    removeNode(node);
    return {};
  }
  void RemoveByPeer(P* peer) {
    std::unique_lock l(mu_);
    for (Entry* e = peer->trieEntries.head; e != nullptr;) {
      Entry* next = e->nextInPeer;
      removeNode(e);
      e = next;
    }
  }
  // One step of a replacement: the prefix given to the peer, or taken from
  // it when `add` is false.
  struct Change {
    base::netip::Prefix prefix;
    bool add = true;
  };
  // Whether Insert and Remove take the prefix (an IPv4 or IPv6 one).
  static bool Takes(const base::netip::Prefix& prefix) {
    uint8_t ip[16];
    size_t len;
    return split(prefix, ip, len);
  }
  // Drops all of peer's prefixes and applies changes, in one step: a lookup
  // meanwhile finds the old set or the new one, never neither (a routine
  // re-application of the same prefixes dropped packets in between). Prefixes
  // that Takes refuses are skipped.
  void ReplaceForPeer(P* peer, std::span<const Change> changes) {
    std::unique_lock l(mu_);
    for (Entry* e = peer->trieEntries.head; e != nullptr;) {
      Entry* next = e->nextInPeer;
      removeNode(e);
      e = next;
    }
    for (const Change& c : changes) {
      uint8_t ip[16];
      size_t len;
      if (!split(c.prefix, ip, len)) continue;
      const auto bits = static_cast<uint8_t>(c.prefix.Bits());
      if (c.add) {
        insertLocked(len == 4 ? &IPv4 : &IPv6, ip, len, bits, peer);
      } else if (auto [node, exact] = nodePlacement(len == 4 ? IPv4 : IPv6, ip, len, bits);
                 exact && node->peer == peer) {
        removeNode(node);
      }
    }
  }
  // Calls cb with each of peer's prefixes in acquisition order; stops when
  // cb returns false.
  void EntriesForPeer(P* peer, const std::function<bool(const base::netip::Prefix&)>& cb) const {
    std::shared_lock l(mu_);
    for (Entry* e = peer->trieEntries.head; e != nullptr; e = e->nextInPeer) {
      base::netip::Addr a = base::netip::AddrFromSlice(e->bits.data(), e->len);
      if (!cb(base::netip::PrefixFrom(a, e->cidr))) return;
    }
  }
  // Longest-prefix match; ip must be 4 or 16 bytes (other lengths: null,
  // with err set when given).
  P* Lookup(std::span<const uint8_t> ip, base::Error* err = nullptr) const {
    std::shared_lock l(mu_);
    return lookupLocked(ip, err);
  }
  P* Lookup(const base::netip::Addr& a) const {
    if (a.Is4()) {
      auto b = a.As4();
      return Lookup(std::span<const uint8_t>(b.data(), 4));
    }
    if (a.Is6()) return Lookup(std::span<const uint8_t>(a.As16().data(), 16));
    return nullptr;
  }
  // For callers that already hold the read lock via WithReadLock.
  template <class F>
  auto WithReadLock(F&& f) const {
    std::shared_lock l(mu_);
    return f();
  }
  P* lookupLocked(std::span<const uint8_t> ip, base::Error* err = nullptr) const {
    const Entry* node;
    if (ip.size() == 4) {
      node = IPv4;
    } else if (ip.size() == 16) {
      node = IPv6;
    } else {
      if (err) *err = base::Error::New("looking up unknown address type");
      return nullptr;
    }
    P* found = nullptr;
    const size_t len = ip.size();
    while (node != nullptr && trie_detail::commonBits(node->bits.data(), ip.data(), len) >= node->cidr) {
      if (node->peer != nullptr) found = node->peer;
      if (node->bitAtByte == len) break;
      node = node->child[node->choose(ip.data())];
    }
    return found;
  }

  Entry* IPv4 = nullptr;
  Entry* IPv6 = nullptr;

 private:
  static bool split(const base::netip::Prefix& prefix, uint8_t* ip, size_t& len) {
    if (!prefix.IsValid()) return false;
    const auto a = prefix.Addr();
    if (a.Is4()) {
      auto b = a.As4();
      std::memcpy(ip, b.data(), 4);
      len = 4;
    } else if (a.Is6()) {
      std::memcpy(ip, a.As16().data(), 16);
      len = 16;
    } else {
      return false;
    }
    trie_detail::maskTo(ip, len, static_cast<unsigned>(prefix.Bits()));
    return true;
  }

  static Entry* newEntry(P* peer, const uint8_t* ip, size_t len, uint8_t cidr) {
    auto* e = new Entry;
    e->peer = peer;
    e->cidr = cidr;
    e->bitAtByte = cidr / 8;
    e->bitAtShift = static_cast<uint8_t>(7 - (cidr % 8));
    e->len = static_cast<uint8_t>(len);
    std::memcpy(e->bits.data(), ip, len);
    trie_detail::maskTo(e->bits.data(), len, cidr);
    return e;
  }

  static void appendToPeer(Entry* e) {
    auto& list = e->peer->trieEntries;
    e->prevInPeer = list.tail;
    e->nextInPeer = nullptr;
    if (list.tail) {
      list.tail->nextInPeer = e;
    } else {
      list.head = e;
    }
    list.tail = e;
  }
  static void removeFromPeer(Entry* e) {
    if (!e->peer) return;
    auto& list = e->peer->trieEntries;
    if (e->prevInPeer) {
      e->prevInPeer->nextInPeer = e->nextInPeer;
    } else {
      list.head = e->nextInPeer;
    }
    if (e->nextInPeer) {
      e->nextInPeer->prevInPeer = e->prevInPeer;
    } else {
      list.tail = e->prevInPeer;
    }
    e->prevInPeer = e->nextInPeer = nullptr;
  }

  static void hang(Entry* e, Entry** slot, Entry* parentNode, uint8_t type) {
    e->parentBit = slot;
    e->parentNode = parentNode;
    e->parentBitType = type;
    *slot = e;
  }

  static std::pair<Entry*, bool> nodePlacement(Entry* root, const uint8_t* ip, size_t len, uint8_t cidr) {
    Entry* parent = nullptr;
    Entry* node = root;
    while (node != nullptr && node->cidr <= cidr &&
           trie_detail::commonBits(node->bits.data(), ip, len) >= node->cidr) {
      parent = node;
      if (parent->cidr == cidr) return {parent, true};
      node = parent->child[parent->choose(ip)];
    }
    return {parent, false};
  }

  void insertLocked(Entry** root, const uint8_t* ip, size_t len, uint8_t cidr, P* peer) {
    if (*root == nullptr) {
      Entry* n = newEntry(peer, ip, len, cidr);
      hang(n, root, nullptr, 2);
      appendToPeer(n);
      return;
    }
    auto [node, exact] = nodePlacement(*root, ip, len, cidr);
    if (exact) {
      removeFromPeer(node);
      node->peer = peer;
      appendToPeer(node);
      return;
    }
    Entry* newNode = newEntry(peer, ip, len, cidr);
    appendToPeer(newNode);

    Entry* down;
    Entry** slot;
    Entry* slotNode = nullptr;
    uint8_t slotType = 2;
    if (node == nullptr) {
      down = *root;
      slot = root;
    } else {
      const int bit = node->choose(ip);
      down = node->child[bit];
      slot = &node->child[bit];
      slotNode = node;
      slotType = static_cast<uint8_t>(bit);
      if (down == nullptr) {
        hang(newNode, slot, node, slotType);
        return;
      }
    }
    const unsigned common = std::min<unsigned>(trie_detail::commonBits(down->bits.data(), ip, len), cidr);
    if (common == cidr) {
      const int bit = newNode->choose(down->bits.data());
      hang(down, &newNode->child[bit], newNode, static_cast<uint8_t>(bit));
      hang(newNode, slot, slotNode, slotType);
      return;
    }
    Entry* branch = newEntry(nullptr, ip, len, static_cast<uint8_t>(common));
    hang(branch, slot, slotNode, slotType);
    const int bitDown = branch->choose(down->bits.data());
    hang(down, &branch->child[bitDown], branch, static_cast<uint8_t>(bitDown));
    const int bitNew = branch->choose(newNode->bits.data());
    hang(newNode, &branch->child[bitNew], branch, static_cast<uint8_t>(bitNew));
  }

  static void removeNode(Entry* node) {
    removeFromPeer(node);
    node->peer = nullptr;
    if (node->child[0] != nullptr && node->child[1] != nullptr) return;  // stays as a branch
    Entry* child = node->child[0] != nullptr ? node->child[0] : node->child[1];
    if (child != nullptr) {
      child->parentBit = node->parentBit;
      child->parentNode = node->parentNode;
      child->parentBitType = node->parentBitType;
    }
    *node->parentBit = child;
    Entry* parent = node->parentNode;
    const uint8_t type = node->parentBitType;
    delete node;
    if (child != nullptr || type == 2 || parent == nullptr || parent->peer != nullptr) return;
    // The parent was a pure branch over this node and one other: the other
    // takes its place.
    Entry* other = parent->child[type ^ 1];
    if (other != nullptr) {
      other->parentBit = parent->parentBit;
      other->parentNode = parent->parentNode;
      other->parentBitType = parent->parentBitType;
    }
    *parent->parentBit = other;
    delete parent;
  }

  static void freeTree(Entry* e) {
    if (!e) return;
    freeTree(e->child[0]);
    freeTree(e->child[1]);
    delete e;
  }

  mutable base::SharedMutex mu_;
};

}  // namespace rodiravo::wg::device
