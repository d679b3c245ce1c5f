/*
 * Checks the offload helpers against packets built byte by byte and against a separate, plain
 * checksum. The tcp() builder makes complete packets or super-segments with a partial checksum;
 * Batch stores them with spare room in front, in the form CoalesceTCP takes. The main test sends a
 * super-segment through TCPSegmenter and back through CoalesceTCP and compares bytes. The others
 * cover flags, refused input, mixed batches, checksum lengths and alignments, and the header's
 * encoding.
 */
#include "internal/device/wireguard/tun/offload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace rodiravo::wg::tun {
namespace {

// RFC 1071 done the plain way, independent of the code under test.
uint16_t refSum(const std::vector<uint8_t>& b, size_t from, size_t to, uint32_t s = 0) {
  // Bytes are paired from `from`, not from the start of the buffer. 32 bits suffice for the
  // longest input here: 65535 bytes make 32768 words, whose sum stays below 2^31.
  for (size_t i = from; i + 1 < to; i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if ((to - from) & 1) s += static_cast<uint32_t>(b[to - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The pseudo-header sum of the transport segment starting at ipLen.
uint32_t pseudo(const std::vector<uint8_t>& p, bool v4, uint8_t proto) {
  // Assumes an IPv4 header without options, as all packets built here have. The result is not
  // folded; refSum takes it as a starting value and folds it.
  const size_t ipLen = v4 ? 20 : 40;
  uint32_t s = v4 ? refSum(p, 12, 20) : refSum(p, 8, 40);
  return s + proto + static_cast<uint32_t>(p.size() - ipLen);
}

// A range that includes its own correct checksum sums to 0xffff, so no field has to be cut out or
// recomputed.
bool ipv4HeaderOK(const std::vector<uint8_t>& p) { return refSum(p, 0, 20) == 0xffff; }
bool transportOK(const std::vector<uint8_t>& p, bool v4, uint8_t proto) {
  return refSum(p, v4 ? 20 : 40, p.size(), pseudo(p, v4, proto)) == 0xffff;
}

constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80, SYN = 0x02;

// Describes one packet for tcp(). The defaults form a plain ACK segment that the coalescer
// accepts, so a test sets only the fields it is about.
struct TCPSpec {
  bool v4 = true;
  uint32_t seq = 1000;
  uint32_t ack = 77;
  uint8_t flags = ACK;
  // Used for IPv4 only; IPv6 has no such field in its fixed header.
  uint16_t id = 0x1234;
  uint16_t sport = 40000, dport = 5201;
  size_t payload = 100;
  uint8_t fill = 0;  // payload byte k is fill + k
  // Adds 12 option bytes, which makes the TCP header 32 bytes long and the headers 52 bytes in
  // IPv4 and 72 in IPv6.
  bool withTimestamps = true;
};

// A whole TCP packet with correct checksums; `partial` leaves the TCP
// checksum as the kernel hands a super-segment over (pseudo-header only).
std::vector<uint8_t> tcp(const TCPSpec& s, bool partial = false) {
  const size_t ipLen = s.v4 ? 20 : 40;
  const size_t tcpLen = s.withTimestamps ? 32 : 20;
  std::vector<uint8_t> p(ipLen + tcpLen + s.payload, 0);
  if (s.v4) {
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 4, s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t addrs[8] = {10, 99, 0, 2, 10, 99, 0, 1};
    std::memcpy(&p[12], addrs, 8);
    // Comes after the other header fields are set and while the checksum field is still zero,
    // since both enter the sum.
    put16(p, 10, static_cast<uint16_t>(~refSum(p, 0, 20)));
  } else {
    p[0] = 0x60;
    // Makes the flow label nonzero, so the comparison of the first four IPv6 bytes works on more
    // than the version.
    p[1] = 0x01;
    put16(p, 4, static_cast<uint16_t>(p.size() - 40));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 2;
    p[24] = 0xfd;
    p[39] = 1;
  }
  const size_t t = ipLen;
  put16(p, t, s.sport);
  put16(p, t + 2, s.dport);
  put16(p, t + 4, static_cast<uint16_t>(s.seq >> 16));
  put16(p, t + 6, static_cast<uint16_t>(s.seq));
  put16(p, t + 8, static_cast<uint16_t>(s.ack >> 16));
  put16(p, t + 10, static_cast<uint16_t>(s.ack));
  // The header length in 32-bit words sits in the upper four bits: 32 bytes give 8, stored as
  // 0x80.
  p[t + 12] = static_cast<uint8_t>((tcpLen / 4) << 4);
  p[t + 13] = s.flags;
  put16(p, t + 14, 502);
  if (s.withTimestamps) {
    const uint8_t opts[12] = {1, 1, 8, 10, 0, 0, 1, 2, 0, 0, 3, 4};
    std::memcpy(&p[t + 20], opts, 12);
  }
  for (size_t k = 0; k < s.payload; ++k) p[ipLen + tcpLen + k] = static_cast<uint8_t>(s.fill + k);
  const uint32_t ps = pseudo(p, s.v4, 6);
  // With the empty range 0 to 0, refSum merely folds the pseudo-header sum, which is stored
  // without inverting. The full form sums the segment while this field is still zero, then
  // inverts.
  put16(p, t + 16, partial ? refSum(p, 0, 0, ps) : static_cast<uint16_t>(~refSum(p, t, p.size(), ps)));
  return p;
}

// Packets as the engine holds them: `offset` bytes of room in front.
struct Batch {
  // Owns the bytes. The spans in `views` point into these buffers, so what CoalesceTCP rewrites
  // shows up in packet().
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> views;
  void add(const std::vector<uint8_t>& pkt, size_t offset = 16) {
    // The room is filled with 0xee rather than zeros, so code that ignored the offset would not
    // find a valid IP version there.
    std::vector<uint8_t> b(offset, 0xee);
    b.insert(b.end(), pkt.begin(), pkt.end());
    store.push_back(std::move(b));
  }
  std::span<std::span<uint8_t>> spans() {
    // Rebuilt on each call: packets added later appear only after another call, and a new call may
    // invalidate the span returned before.
    views.assign(store.begin(), store.end());
    return views;
  }
  std::vector<uint8_t> packet(size_t i, size_t offset = 16) const {
    return std::vector<uint8_t>(store[i].begin() + static_cast<long>(offset), store[i].end());
  }
};

// A super-segment as the kernel reads it out, cut by the segmenter and glued
// again by the coalescer, gives back the kernel's bytes and header exactly;
// each cut segment is a correct packet of its own.
TEST(Offload, SplitThenCoalesceGivesTheSuperSegmentBack) {
  struct Case {
    std::string name;
    bool v4;
    size_t payload, mss;
  };
  // The cases cut into 6, 4, 1 and 64 segments. The first leaves a tail of 123 bytes, the second
  // divides evenly, and the third fits in one segment.
  for (const Case& c : {Case{"v4 uneven tail", true, 5 * 1368 + 123, 1368}, Case{"v6 even", false, 4 * 1348, 1348},
                        Case{"v4 one segment", true, 700, 1368}, Case{"v6 many small", false, 64 * 100, 100}}) {
    SCOPED_TRACE(c.name);
    TCPSpec s;
    s.v4 = c.v4;
    s.payload = c.payload;
    s.flags = ACK | PSH;
    // The wrap comes after 4096 bytes. In the first case segment 3 starts 4104 bytes in, so its
    // sequence number is 8.
    s.seq = 0xfffff000;  // wraps inside the run
    const auto super = tcp(s, true);
    VirtioNetHdr h;
    h.flags = VirtioNetHdr::kNeedsCsum;
    h.gsoType = c.v4 ? VirtioNetHdr::kGSOTCPv4 : VirtioNetHdr::kGSOTCPv6;
    h.hdrLen = static_cast<uint16_t>((c.v4 ? 20 : 40) + 32);
    h.gsoSize = static_cast<uint16_t>(c.mss);
    h.csumStart = c.v4 ? 20 : 40;
    h.csumOffset = 16;

    TCPSegmenter seg;
    ASSERT_TRUE(seg.Parse(h, super));
    const size_t want = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(seg.Count(), want);
    Batch b;
    for (size_t k = 0; k < seg.Count(); ++k) {
      // Larger than any segment here, the biggest being 1420 bytes; Write returns the size
      // actually used.
      std::vector<uint8_t> out(2000);
      const size_t n = seg.Write(k, out);
      ASSERT_GT(n, 0u);
      out.resize(n);
      const size_t chunk = std::min(c.mss, c.payload - k * c.mss);
      const size_t hdr = h.hdrLen;
      EXPECT_EQ(n, hdr + chunk);
      const size_t t = c.v4 ? 20 : 40;
      if (c.v4) {
        EXPECT_EQ(be16(out, 2), n);
        EXPECT_EQ(be16(out, 4), static_cast<uint16_t>(0x1234 + k));
        EXPECT_TRUE(ipv4HeaderOK(out)) << k;
      } else {
        EXPECT_EQ(be16(out, 4), n - 40);
      }
      EXPECT_EQ(be32(out, t + 4), static_cast<uint32_t>(s.seq + k * c.mss));
      // The super-segment carries PSH, which must show up on the last segment alone.
      EXPECT_EQ(out[t + 13], k + 1 == want ? (ACK | PSH) : ACK) << k;
      EXPECT_TRUE(transportOK(out, c.v4, 6)) << k;
      EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(hdr), out.end(),
                             super.begin() + static_cast<long>(hdr + k * c.mss)));
      // Left pending, the checksum is the one thing missing, and finishing
      // it gives the same bytes.
      std::vector<uint8_t> later(2000);
      PendingChecksum left;
      ASSERT_EQ(seg.Write(k, later, &left), n);
      later.resize(n);
      EXPECT_EQ(left.start, t);
      EXPECT_EQ(left.offset, 16);
      // Must fail at this point: it proves that Write really left the sum open, so the
      // FinishChecksum below has work to do.
      EXPECT_FALSE(transportOK(later, c.v4, 6)) << k;
      ASSERT_TRUE(FinishChecksum(later, left));
      EXPECT_EQ(later, out) << k;
      b.add(out);
    }
    // `small` holds exactly the headers, so the first segment misses only the room for its
    // payload.
    std::vector<uint8_t> room(2000), small(h.hdrLen);
    EXPECT_EQ(seg.Write(want, room), 0u) << "past the last segment";
    EXPECT_EQ(seg.Write(0, small), 0u) << "a buffer too small";

    VirtioNetHdr got;
    const size_t end = CoalesceTCP(b.spans(), 0, 16, got);
    // The single segment still has its PSH, which keeps the coalescer from starting a run. It
    // leaves `got` unset, so there is no header to compare.
    if (want == 1) {
      EXPECT_EQ(end, 1u);
      continue;
    }
    ASSERT_EQ(end, want);
    EXPECT_EQ(got.flags, h.flags);
    EXPECT_EQ(got.gsoType, h.gsoType);
    EXPECT_EQ(got.hdrLen, h.hdrLen);
    EXPECT_EQ(got.gsoSize, h.gsoSize);
    EXPECT_EQ(got.csumStart, h.csumStart);
    EXPECT_EQ(got.csumOffset, h.csumOffset);
    // Packet 0 now has the rewritten headers; the payloads of the others follow with their headers
    // dropped, which is how the run goes out.
    std::vector<uint8_t> glued = b.packet(0);
    for (size_t k = 1; k < want; ++k) {
      const auto q = b.packet(k);
      glued.insert(glued.end(), q.begin() + h.hdrLen, q.end());
    }
    // Equality covers the headers too: total length, first ID, IPv4 checksum, PSH and the partial
    // TCP checksum must all return to their initial values.
    EXPECT_EQ(glued, super);
  }
}

TEST(Offload, SplitKeepsCWROnTheFirstAndFINOnTheLast) {
  TCPSpec s;
  s.payload = 3000;
  s.flags = ACK | PSH | FIN | CWR;
  const auto super = tcp(s, true);
  VirtioNetHdr h;
  h.flags = VirtioNetHdr::kNeedsCsum;
  // The ECN bit is set on top of the type, so Parse has to mask it before comparing. hdrLen stays
  // 0 because Parse does not read it.
  h.gsoType = VirtioNetHdr::kGSOTCPv4 | VirtioNetHdr::kGSOECN;
  h.gsoSize = 1000;
  h.csumStart = 20;
  h.csumOffset = 16;
  TCPSegmenter seg;
  ASSERT_TRUE(seg.Parse(h, super));
  ASSERT_EQ(seg.Count(), 3u);
  // 3000 bytes at 1000 each give three segments: CWR stays on the first, PSH and FIN on the last,
  // and the middle one is a bare ACK.
  const uint8_t want[3] = {ACK | CWR, ACK, ACK | PSH | FIN};
  for (size_t k = 0; k < 3; ++k) {
    std::vector<uint8_t> out(2000);
    out.resize(seg.Write(k, out));
    // Byte 33 is the TCP flags byte: 20 bytes of IPv4 header plus offset 13.
    EXPECT_EQ(out[33], want[k]) << k;
  }
}

TEST(Offload, ParseRefusesWhatItCannotCut) {
  TCPSpec s;
  const auto p4 = tcp(s, true);
  s.v4 = false;
  const auto p6 = tcp(s, true);
  auto frag = p4;
  // Overwrites the don't-fragment bit. The header checksum is now stale, which does not matter
  // because Parse does not verify it.
  frag[6] = 0x20;  // more fragments
  auto udp = p4;
  udp[9] = 17;
  VirtioNetHdr v4;
  v4.gsoType = VirtioNetHdr::kGSOTCPv4;
  v4.gsoSize = 50;
  VirtioNetHdr v6 = v4;
  v6.gsoType = VirtioNetHdr::kGSOTCPv6;
  VirtioNetHdr noSize = v4;
  // The segment size is a divisor in Parse, so zero must be refused before the count is computed.
  noSize.gsoSize = 0;
  VirtioNetHdr uso = v4;
  uso.gsoType = VirtioNetHdr::kGSOUDP;
  struct Case {
    std::string name;
    VirtioNetHdr h;
    std::vector<uint8_t> pkt;
    bool ok;
  };
  // The refused cases each break one condition. The 30-byte packet passes the first size check of
  // 20 but cannot hold 20 bytes of TCP header after the IP header.
  for (const Case& c : {Case{"v4", v4, p4, true}, Case{"v6", v6, p6, true}, Case{"v6 packet, v4 type", v4, p6, false},
                        Case{"fragment", v4, frag, false}, Case{"udp", v4, udp, false},
                        Case{"no segment size", noSize, p4, false}, Case{"udp offload", uso, p4, false},
                        Case{"cut short", v4, std::vector<uint8_t>(p4.begin(), p4.begin() + 30), false}}) {
    TCPSegmenter seg;
    EXPECT_EQ(seg.Parse(c.h, c.pkt), c.ok) << c.name;
  }
}

// One batch mixing flows and protocols: only consecutive segments of one
// flow are glued; everything else goes out as it came.
TEST(Offload, CoalesceTakesOnlyConsecutiveSegmentsOfOneFlow) {
  auto seg = [](uint32_t seq, size_t payload, uint8_t flags = ACK, uint16_t id = 0x1234, uint16_t sport = 40000) {
    TCPSpec s;
    s.seq = seq;
    s.payload = payload;
    s.flags = flags;
    s.id = id;
    s.sport = sport;
    // Ties the payload's bytes to the sequence number, so segments with different starts generally
    // differ in content.
    s.fill = static_cast<uint8_t>(seq);
    return tcp(s);
  };
  std::vector<uint8_t> udp(20 + 8 + 10, 0), icmp(20 + 8, 0);
  for (auto* p : {&udp, &icmp}) {
    (*p)[0] = 0x45;
    put16(*p, 2, static_cast<uint16_t>(p->size()));
    (*p)[9] = p == &udp ? 17 : 1;
  }
  auto badSum = seg(1350, 100, ACK, 0x1238);
  // Flips a payload bit after the checksum was computed. The coalescer does not verify checksums,
  // so packet 6 must still join packet 5.
  badSum.back() ^= 1;
  TCPSpec other;
  other.v4 = false;
  other.payload = 100;

  Batch b;
  // Sequence numbers 1000, 1100 and 1200 with consecutive IDs make the run. Packet 2 holds 50
  // bytes, so the data continues at 1250, where packet 5 starts after the two foreign packets.
  b.add(seg(1000, 100));                        // 0 run of three: 0..2
  b.add(seg(1100, 100, ACK, 0x1235));           // 1
  b.add(seg(1200, 50, ACK | PSH, 0x1236));      // 2 shorter with PSH ends it
  b.add(udp);                                   // 3
  b.add(icmp);                                  // 4
  b.add(seg(1250, 100, ACK, 0x1237));           // 5 run of two: 5..6, whatever 6's checksum
  b.add(badSum);                                // 6
  b.add(seg(5000, 100, ACK, 0x1239, 40001));    // 7 other ports: alone (next seq gap)
  b.add(seg(5200, 100, ACK, 0x123a, 40001));    // 8 sequence gap: alone
  b.add(seg(6000, 100, SYN | ACK, 0x123b));     // 9 SYN: alone
  b.add(tcp(other));                            // 10 IPv6 alone
  // The sequence numbers fit, 7000 + 100 = 7100, so the ID alone separates these two: 0x2001 would
  // be needed, 0x2005 is there.
  b.add(seg(7000, 100, ACK, 0x2000));           // 11 IDs not consecutive: alone
  b.add(seg(7100, 100, ACK, 0x2005));           // 12
  // Packet 14 would fit in both sequence number and ID; only the PSH on packet 13 keeps them
  // apart.
  b.add(seg(8000, 100, ACK | PSH, 0x3000));     // 13 a first packet with PSH: alone
  b.add(seg(8100, 100, ACK, 0x3001));           // 14
  // Each value is the end returned by one call and the index at which the next call starts: 3
  // stands for packets 0 to 2, and 7 for 5 and 6.
  const std::vector<size_t> wantEnds = {3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<std::vector<uint8_t>> before;
  // Copied beforehand because CoalesceTCP rewrites the first packet of a run in place.
  for (size_t k = 0; k < b.store.size(); ++k) before.push_back(b.packet(k));
  auto spans = b.spans();
  std::vector<size_t> ends;
  for (size_t i = 0; i < spans.size();) {
    VirtioNetHdr h;
    const size_t end = CoalesceTCP(spans, i, 16, h);
    ends.push_back(end);
    if (end == i + 1) {
      // h is fresh for each call, so a type still at its default shows that no header was filled
      // in for a lone packet.
      EXPECT_EQ(h.gsoType, VirtioNetHdr::kGSONone) << i;
      EXPECT_EQ(b.packet(i), before[i]) << "a single packet is left as it is: " << i;
    }
    i = end;
  }
  EXPECT_EQ(ends, wantEnds);
  const auto glued = b.packet(0);
  // 20 bytes of IP header, 32 of TCP header and the payloads 100 + 100 + 50.
  EXPECT_EQ(be16(glued, 2), 20 + 32 + 250);
  EXPECT_TRUE(ipv4HeaderOK(glued));
  EXPECT_EQ(glued[33], ACK | PSH) << "the last segment's PSH moves to the glued header";
}

// The word-at-a-time sums against RFC 1071's byte pairs: every length to
// past two vector strides and the sizes packets have, at every alignment,
// on bytes that carry at each step (all ones) and on random ones, with and
// without a sum to add; the copying form leaves an exact copy and nothing
// written past it.
TEST(Offload, ChecksumsMatchThePlainSum) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (size_t n : {127, 128, 129, 1347, 1348, 1368, 1420, 1499, 1500, 9001, 65535}) lengths.push_back(n);
  // A fixed seed makes each run use the same bytes, so a failure can be repeated.
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    return static_cast<uint8_t>(seed >> 24);
  };
  for (const bool ones : {true, false}) {
    for (size_t n : lengths) {
      for (size_t align = 0; align < 8; ++align) {
        // 0xfffe makes the final addition carry: with all-ones data folding to 0xffff, 0xfffe +
        // 0xffff = 0x1fffd, which folds to 0xfffe again.
        for (const uint16_t start : {uint16_t{0}, uint16_t{0xfffe}, uint16_t{0x1234}}) {
          std::vector<uint8_t> src(align + n);
          for (auto& b : src) b = ones ? 0xff : next();
          // The reference works on a copy that starts at the first summed byte, so its pairs do
          // not depend on the alignment.
          const std::vector<uint8_t> body(src.begin() + static_cast<long>(align), src.end());
          const uint16_t want = refSum(body, 0, body.size(), start);
          const std::span<const uint8_t> view(src.data() + align, n);
          ASSERT_EQ(ChecksumAdd(view, start), want) << "ones " << ones << " n " << n << " align " << align;
          // Leaves `align` guard bytes in front and 8 behind, filled with 0xa5, to reveal a store
          // outside the target range.
          std::vector<uint8_t> dst(n + align + 8, 0xa5);
          ASSERT_EQ(CopyChecksumAdd(dst.data() + align, view, start), want) << "n " << n << " align " << align;
          ASSERT_TRUE(std::equal(body.begin(), body.end(), dst.begin() + static_cast<long>(align))) << n;
          for (size_t k = 0; k < align; ++k) ASSERT_EQ(dst[k], 0xa5);
          for (size_t k = align + n; k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xa5) << "n " << n;
        }
      }
    }
  }
}

TEST(Offload, CompleteChecksumFinishesAPartialSum) {
  {
    // Offsets outside the packet: refused, nothing written.
    std::vector<uint8_t> p(60, 0x11);
    const auto before = p;
    // In turn: the start lies at the end of the packet; the field's second byte would be one past
    // the end; the start is inside but the field is far outside.
    for (const PendingChecksum bad : {PendingChecksum{60, 0}, PendingChecksum{20, 39}, PendingChecksum{59, 16}}) {
      EXPECT_FALSE(FinishChecksum(p, bad)) << bad.start << "+" << bad.offset;
      EXPECT_EQ(p, before);
    }
  }
  // UDP over IPv4 with the pseudo-header's sum in the checksum field.
  std::vector<uint8_t> p(20 + 8 + 13, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[9] = 17;
  p[12] = 10;
  p[15] = 2;
  p[16] = 10;
  p[19] = 1;
  put16(p, 20, 5353);
  put16(p, 22, 53);
  put16(p, 24, 8 + 13);
  for (size_t k = 28; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k * 7);
  // Byte 26 is the UDP checksum field, 6 bytes into the header at 20. The 13-byte payload gives
  // the segment an odd length, so the padded last byte is covered as well.
  put16(p, 26, refSum(p, 0, 0, pseudo(p, true, 17)));
  VirtioNetHdr h;
  h.flags = VirtioNetHdr::kNeedsCsum;
  h.csumStart = 20;
  h.csumOffset = 6;
  ASSERT_TRUE(CompleteChecksum(h, p));
  EXPECT_TRUE(transportOK(p, true, 17));
  // The field would start at 20 + 40 = 60, while the packet has 41 bytes.
  h.csumOffset = 40;
  EXPECT_FALSE(CompleteChecksum(h, p)) << "offset beyond the packet";
}

TEST(Offload, VirtioHeaderRoundTrip) {
  VirtioNetHdr h;
  // The values all differ, so two fields exchanged in Encode or Decode would show.
  h.flags = 1;
  h.gsoType = 4;
  h.hdrLen = 72;
  h.gsoSize = 1348;
  h.csumStart = 40;
  h.csumOffset = 16;
  uint8_t b[VirtioNetHdr::kSize];
  h.Encode(b);
  const auto g = VirtioNetHdr::Decode(b);
  EXPECT_EQ(g.gsoSize, 1348);
  EXPECT_EQ(g.hdrLen, 72);
  EXPECT_EQ(g.csumStart, 40);
  EXPECT_EQ(g.csumOffset, 16);
  EXPECT_EQ(g.flags, 1);
  EXPECT_EQ(g.gsoType, 4);
}

}  // namespace
}  // namespace rodiravo::wg::tun
