/*
 * Checks cutting, decoding and joining of control fragments, and the index set that picks
 * fragments for a resend, down to the exact error texts. Most join tests follow one path:
 * generated bytes are cut into datagrams, decoded into views, reordered or altered, joined, and
 * compared with the input. Since the fragments are views, a test keeps its datagrams in a local
 * until the join is done. Compressed messages take a separate helper, because the cutting function
 * yields uncompressed fragments only.
 */
#include "internal/nusp/control_fragment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include <lz4.h>

#include "internal/nusp/lz4.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {
namespace {

// The i / 251 term keeps the bytes from repeating every 256, so a chunk put in the wrong place
// shows in a comparison. Byte 250 is 1750 mod 256 = 214, and byte 251 is 1757 + 1 = 1758 mod 256 =
// 222, a step of 8 instead of 7.
base::Bytes pattern(size_t n) {
  base::Bytes b(n);
  uint8_t* d = b.data();  // operator[] is a call per byte unoptimised
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// The fragments view the datagrams, which must outlive them.
std::vector<USPControlFragment> decodeAll(const std::vector<base::Bytes>& datagrams) {
  std::vector<USPControlFragment> out;
  out.reserve(datagrams.size());
  for (const auto& dg : datagrams) {
    auto d = DecodeUSPControlFragment(dg);
    // The fatal macros cannot be used in a function that returns a value, so a failed datagram
    // still adds its empty fragment and positions stay aligned with the datagrams.
    EXPECT_TRUE(d.IsFragment);
    EXPECT_FALSE(d.Err) << d.Err.Text();
    out.push_back(std::move(d.Fragment));
  }
  return out;
}

TEST(ControlFragment, GoldenDatagram) {
  const base::Bytes data = {0xAA, 0xBB};
  // The bytes of the id and the raw size all differ, so a wrong byte order or a shifted field
  // cannot pass: integers are little-endian, and 0x00112233 is written as 33 22 11 00.
  auto dg = EncodeUSPControlFragment(0x0102030405060708, 3, 5, 0x00112233, true, data);
  ASSERT_TRUE(dg) << dg.error().Text();
  const base::Bytes want = {0x54, 0x01, 0x01,                                  // magic, version, flags
                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // message id
                            0x03, 0x00, 0x00, 0x00,                          // index
                            0x05, 0x00, 0x00, 0x00,                          // count
                            0x33, 0x22, 0x11, 0x00,                          // raw size
                            0xAA, 0xBB};
  EXPECT_EQ(*dg, want);
  auto plain = EncodeUSPControlFragment(1, 0, 1, 0, false, data);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[2], 0x00);
  EXPECT_EQ(plain->size(), 25u);
}

TEST(ControlFragment, FieldCheckReasons) {
  // The row with count 0 also has an index that is not below its count, so it pins the count check
  // ahead of the index check. The raw size row is uncompressed: that ceiling holds whatever the
  // flag.
  struct Case {
    uint64_t id;
    uint32_t index, count, raw;
    bool compressed;
    size_t dataLen;
    const char* reason;
  } cases[] = {
      {0, 0, 1, 0, false, 1, "control fragment message id required"},
      {1, 0, 0, 0, false, 1, "control fragment count required"},
      {1, 0, 65537, 0, false, 1, "control fragment count too large"},
      {1, 0, 1, 16777217, false, 1, "control fragment raw size too large"},
      {1, 1, 1, 0, false, 1, "control fragment index out of range"},
      {1, 0, 1, 0, false, 0, "control fragment missing payload"},
      {1, 0, 1, 0, true, 1, "compressed control fragment missing raw size"},
  };
  for (const auto& c : cases) {
    base::Bytes data(c.dataLen, 0x42);
    auto r = EncodeUSPControlFragment(c.id, c.index, c.count, c.raw, c.compressed, data);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error().Text(), std::string("nusp: invalid message: ") + c.reason);
    const auto* ve = base::As<ValidationError>(r.error());
    ASSERT_NE(ve, nullptr);
    EXPECT_EQ(ve->Reason, c.reason);
    EXPECT_EQ(ve->Path, "");
  }
  // The largest legal values pass.
  base::Bytes one(1, 0);
  EXPECT_TRUE(EncodeUSPControlFragment(~uint64_t{0}, 65535, 65536, 16777216, true, one));
}

TEST(ControlFragment, SplitSizes) {
  // At 1200 a datagram carries 1200 - 23 = 1177 data bytes, so 1178 bytes give one full datagram
  // and one of 23 + 1 = 24. Sizes 0, 23 and -5 have no room for a data byte and fall back to 1200,
  // while 24 is the smallest size honoured. At 30 each datagram carries 7 bytes, so 10 bytes split
  // into 7 and 3: sizes 30 and 26.
  struct Case {
    size_t payload;
    int64_t maxDatagram;
    std::vector<size_t> sizes;
  } cases[] = {
      {1, 1200, {24}},
      {1177, 1200, {1200}},
      {1178, 1200, {1200, 24}},
      {2354, 1200, {1200, 1200}},
      {1178, 0, {1200, 24}},
      {1178, 23, {1200, 24}},
      {1178, -5, {1200, 24}},
      {3, 24, {24, 24, 24}},
      {10, 30, {30, 26}},
  };
  for (const auto& c : cases) {
    base::Bytes p = pattern(c.payload);
    auto dgs = FragmentUSPControlPayload(p, 9, c.maxDatagram);
    ASSERT_TRUE(dgs) << dgs.error().Text();
    std::vector<size_t> sizes;
    for (const auto& d : *dgs) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.sizes) << c.payload << "/" << c.maxDatagram;
    auto frags = decodeAll(*dgs);
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].Index, i);
      EXPECT_EQ(frags[i].Count, frags.size());
      EXPECT_EQ(frags[i].MessageID, 9u);
      EXPECT_FALSE(frags[i].Compressed);
      EXPECT_EQ(frags[i].RawSize, 0u);
    }
    auto joined = ReassembleUSPControlFragments(frags);
    ASSERT_TRUE(joined) << joined.error().Text();
    EXPECT_EQ(*joined, p);
  }
}

TEST(ControlFragment, SplitRefusals) {
  base::Bytes none;
  // The payload is empty and the id is 0; the text shows that the payload is checked first.
  auto r = FragmentUSPControlPayload(none, 0, 1200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nusp: invalid message: control payload missing bytes");
  base::Bytes one(1, 1);
  r = FragmentUSPControlPayload(one, 0, 1200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nusp: invalid message: control fragment message id required");
}

TEST(ControlFragment, FragmentCountLimit) {
  // 24-byte datagrams carry one byte each: 65,536 bytes are the most.
  base::Bytes p = pattern(65536);
  auto dgs = FragmentUSPControlPayload(p, 5, 24);
  ASSERT_TRUE(dgs) << dgs.error().Text();
  ASSERT_EQ(dgs->size(), 65536u);
  auto frags = decodeAll(*dgs);
  std::mt19937 rng(1);
  std::shuffle(frags.begin(), frags.end(), rng);
  auto joined = ReassembleUSPControlFragments(frags);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, p);

  // One more byte would need a 65,537th fragment.
  p.push_back(0);
  auto over = FragmentUSPControlPayload(p, 5, 24);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "nusp: invalid message: control fragment count too large");
}

TEST(ControlFragment, LargestSplitAtDefaultSize) {
  // 65,536 fragments of 1,177 bytes each at the default datagram size.
  const size_t limit = size_t{65536} * 1177;
  base::Bytes p(limit + 1);
  std::memset(p.data(), 0x5A, p.size());  // the filling constructor goes byte by byte unoptimised
  auto over = FragmentUSPControlPayload(p, 7, 1200);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "nusp: invalid message: control fragment count too large");
  p.pop_back();
  // Now exactly 77,135,872 bytes, so even the last datagram is full. This is far above the
  // 16,777,216 bytes a join accepts: cutting is bounded by the fragment count, joining by the byte
  // count.
  auto dgs = FragmentUSPControlPayload(p, 7, 1200);
  ASSERT_TRUE(dgs);
  ASSERT_EQ(dgs->size(), 65536u);
  EXPECT_EQ(dgs->back().size(), 1200u);
}

TEST(ControlFragment, JoinLimitAndOnePast) {
  // Both sizes need 14,255 fragments, so cutting succeeds each time and only the join can refuse
  // the larger one.
  for (size_t n : {size_t{16777216}, size_t{16777217}}) {
    base::Bytes p = pattern(n);
    auto dgs = FragmentUSPControlPayload(p, 11, 1200);
    ASSERT_TRUE(dgs);
    auto frags = decodeAll(*dgs);
    // The short last fragment comes first, so a join that took the first arrival's length as the
    // common chunk size would fail.
    std::reverse(frags.begin(), frags.end());
    auto joined = ReassembleUSPControlFragments(frags);
    if (n == 16777216) {
      ASSERT_TRUE(joined) << joined.error().Text();
      EXPECT_EQ(*joined, p);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().Text(), "nusp: malformed transport payload: control message exceeds 16777216 bytes");
      EXPECT_TRUE(base::Is(joined.error(), ErrMalformedTransportPayload));
    }
  }
}

TEST(ControlFragment, AnyArrivalOrder) {
  base::Bytes p = pattern(10000);
  auto dgs = FragmentUSPControlPayload(p, 3, 100);
  ASSERT_TRUE(dgs);
  auto frags = decodeAll(*dgs);
  std::mt19937 rng(42);
  // The same fragments are joined in every round, so this also relies on the join leaving them
  // unchanged.
  for (int round = 0; round < 20; ++round) {
    std::shuffle(frags.begin(), frags.end(), rng);
    auto joined = ReassembleUSPControlFragments(frags);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, p);
  }
}

TEST(ControlFragment, JoinRefusals) {
  base::Bytes p = pattern(50);
  // Ten data bytes per datagram. The datagrams are bound to a name because the fragments, and
  // every altered copy below, view them until the test ends.
  const auto dgs = *FragmentUSPControlPayload(p, 3, 23 + 10);
  auto frags = decodeAll(dgs);  // 5 fragments
  ASSERT_EQ(frags.size(), 5u);
  auto textOf = [](std::vector<USPControlFragment> fs) {
    auto r = ReassembleUSPControlFragments(fs);
    return r ? std::string("ok") : r.error().Text();
  };
  EXPECT_EQ(textOf({}), "nusp: invalid message: missing control fragments");

  auto gap = frags;
  gap.erase(gap.begin() + 2);
  EXPECT_EQ(textOf(gap), "nusp: malformed transport payload: control fragment count mismatch");

  auto dup = frags;
  // Still five fragments for a count of 5, so the count check passes and the repeated index is
  // what gets reported.
  dup[3] = dup[1];
  EXPECT_EQ(textOf(dup), "nusp: malformed transport payload: duplicate control fragment index 1");

  auto extra = frags;
  // Six fragments against a count of 5: the mismatch is reported before the second index 0.
  extra.push_back(frags[0]);
  EXPECT_EQ(textOf(extra), "nusp: malformed transport payload: control fragment count mismatch");

  // Each change hits the last fragment, so a join that compared only the first few would miss it.
  // The third change both disagrees with the other fragments and is illegal by itself, which is
  // why two error texts are accepted.
  for (auto mutate : std::vector<void (*)(USPControlFragment&)>{
           [](USPControlFragment& f) { f.MessageID = 4; },
           [](USPControlFragment& f) { f.RawSize = 9; },
           [](USPControlFragment& f) {
             f.Compressed = true;
             f.RawSize = 0;
           },
       }) {
    auto mixed = frags;
    mutate(mixed[4]);
    std::string t = textOf(mixed);
    EXPECT_TRUE(t == "nusp: malformed transport payload: mixed control fragment assembly" ||
                t == "nusp: invalid message: compressed control fragment missing raw size")
        << t;
  }
  auto mixedRaw = frags;
  // 50 is a legal raw size and even the true length; it is refused only because the other
  // fragments say 0.
  mixedRaw[2].RawSize = 50;
  EXPECT_EQ(textOf(mixedRaw), "nusp: malformed transport payload: mixed control fragment assembly");

  auto badFirst = frags;
  badFirst[0].Data = {};
  EXPECT_EQ(textOf(badFirst), "nusp: invalid message: control fragment missing payload");

  // Two fragments that both claim index 1 of 2.
  const auto twoDgs = *FragmentUSPControlPayload(pattern(20), 8, 33);
  auto two = decodeAll(twoDgs);
  ASSERT_EQ(two.size(), 2u);
  two[0] = two[1];
  EXPECT_EQ(textOf(two), "nusp: malformed transport payload: duplicate control fragment index 1");
}

TEST(ControlFragment, DecodeOutcomes) {
  // Only for outcomes that read no data: the datagram is gone on return.
  auto decode = [](base::Bytes b) { return DecodeUSPControlFragment(b); };
  // The first byte decides: without 0x54 in front the datagram is no fragment, which is not an
  // error.
  for (base::Bytes notFrag : {base::Bytes{}, base::Bytes{1, 1, 1, 0}, base::Bytes{'S', 1, 2}}) {
    auto d = decode(notFrag);
    EXPECT_FALSE(d.IsFragment);
    EXPECT_FALSE(d.Err);
  }
  // Builds the datagram by hand, since EncodeUSPControlFragment refuses the illegal fields needed
  // here. The message id is fixed at 1, in little-endian order like the other integers.
  auto header = [](uint8_t version, uint8_t flags, uint32_t index, uint32_t count, uint32_t raw, size_t dataLen) {
    base::Bytes b = {0x54, version, flags, 1, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t v : {index, count, raw}) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    b.insert(b.end(), dataLen, 0x33);
    return b;
  };
  auto shortOne = header(1, 0, 0, 1, 0, 0);
  // One byte less than a header is malformed, while the complete header without data, tried next,
  // is an invalid message.
  shortOne.pop_back();
  ASSERT_EQ(shortOne.size(), 22u);
  auto d = decode(shortOne);
  EXPECT_TRUE(d.IsFragment);
  EXPECT_EQ(d.Err.Text(), "nusp: malformed transport payload: control fragment payload too short");
  EXPECT_TRUE(base::Is(d.Err, ErrMalformedTransportPayload));

  d = decode(header(1, 0, 0, 1, 0, 0));
  EXPECT_TRUE(d.IsFragment);
  EXPECT_EQ(d.Err.Text(), "nusp: invalid message: control fragment missing payload");
  EXPECT_EQ(d.Fragment, USPControlFragment{});

  d = decode(header(2, 0, 0, 1, 0, 1));
  EXPECT_TRUE(d.IsFragment);
  EXPECT_EQ(d.Err.Text(), "nusp: unsupported transport payload: control fragment version 2");
  EXPECT_TRUE(base::Is(d.Err, ErrUnsupportedTransportPayload));

  // Kept in a local because its data is read below; a view into the lambda's parameter would
  // dangle.
  const base::Bytes good = header(1, 0, 0, 1, 0, 1);
  d = DecodeUSPControlFragment(good);
  EXPECT_TRUE(d.IsFragment);
  ASSERT_FALSE(d.Err);
  EXPECT_EQ(base::Bytes(d.Fragment.Data.begin(), d.Fragment.Data.end()), base::Bytes{0x33});

  // Only bit 0 of the flags marks compression: 0xFE leaves it clear, 0x01 and 0xFF set it. The two
  // compressed cases carry raw size 5, because 0 would be refused and the empty fragment that
  // comes with an error has the flag false.
  EXPECT_FALSE(decode(header(1, 0xFE, 0, 1, 0, 1)).Fragment.Compressed);
  EXPECT_TRUE(decode(header(1, 0x01, 0, 1, 5, 1)).Fragment.Compressed);
  EXPECT_TRUE(decode(header(1, 0xFF, 0, 1, 5, 1)).Fragment.Compressed);
  d = decode(header(1, 0x01, 0, 1, 0, 1));
  EXPECT_EQ(d.Err.Text(), "nusp: invalid message: compressed control fragment missing raw size");
  d = decode(header(1, 0, 2, 2, 0, 1));
  EXPECT_EQ(d.Err.Text(), "nusp: invalid message: control fragment index out of range");
}

// Decoding copies nothing: the data is the datagram's own bytes after the
// header, and equality compares bytes wherever they are held.
TEST(ControlFragment, DecodedDataViewsDatagram) {
  const base::Bytes dg = *EncodeUSPControlFragment(1, 0, 1, 0, false, pattern(100));
  auto d = DecodeUSPControlFragment(dg);
  ASSERT_FALSE(d.Err);
  EXPECT_EQ(d.Fragment.Data.data(), dg.data() + kControlFragmentHeaderSize);
  EXPECT_EQ(d.Fragment.Data.size(), 100u);
  const base::Bytes copy = dg;
  EXPECT_EQ(DecodeUSPControlFragment(copy).Fragment, d.Fragment);
  auto other = d.Fragment;
  // These 99 bytes equal the first 99 of the fragment's data, so only the length differs.
  const base::Bytes changed = pattern(99);
  other.Data = changed;
  EXPECT_FALSE(other == d.Fragment);
}

// Cuts a compressed block into fragments the way a controller sends one;
// the fragments view the datagrams held beside them.
struct CompressedFragments {
  // Owns the bytes that the fragments view. Moving the struct leaves the datagrams in place and
  // the views valid, but the fragments of a copy would still view the source's datagrams.
  std::vector<base::Bytes> datagrams;
  std::vector<USPControlFragment> fragments;
};
CompressedFragments compressedFragments(const base::Bytes& block, uint32_t rawSize, size_t chunk) {
  CompressedFragments out;
  // Rounds up, so a 10-byte block with chunk 1177 gives (10 + 1176) / 1177 = 1 fragment.
  const auto count = static_cast<uint32_t>((block.size() + chunk - 1) / chunk);
  for (uint32_t i = 0; i < count; ++i) {
    size_t lo = i * chunk;
    size_t n = std::min(chunk, block.size() - lo);
    // Every fragment carries the raw size of the whole message, not of its own piece, because the
    // join refuses fragments whose raw sizes differ.
    auto dg = EncodeUSPControlFragment(21, i, count, rawSize, true, base::ByteView(block).subspan(lo, n));
    EXPECT_TRUE(dg);
    out.datagrams.push_back(std::move(*dg));
  }
  out.fragments = decodeAll(out.datagrams);
  return out;
}

TEST(ControlFragment, CompressedJoin) {
  base::Bytes text;
  for (int i = 0; i < 4000; ++i) {
    std::string line = "Device.WiFi.Radio." + std::to_string(i % 7) + ".Channel=" + std::to_string(i) + ";";
    text.insert(text.end(), line.begin(), line.end());
  }
  lz4State st;
  auto ours = st.compress(text);
  ASSERT_TRUE(ours);
  // Reference blocks from liblz4 join the same way.
  base::Bytes ref(LZ4_compressBound(static_cast<int>(text.size())));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(text.data()), reinterpret_cast<char*>(ref.data()),
                               static_cast<int>(text.size()), static_cast<int>(ref.size()));
  ASSERT_GT(n, 0);
  ref.resize(static_cast<size_t>(n));
  for (const base::Bytes* block : {&*ours, &ref}) {
    auto cut = compressedFragments(*block, static_cast<uint32_t>(text.size()), 1177);
    // Reversed pieces show that the block is put back in index order before it is expanded.
    std::reverse(cut.fragments.begin(), cut.fragments.end());
    auto joined = ReassembleUSPControlFragments(cut.fragments);
    ASSERT_TRUE(joined) << joined.error().Text();
    EXPECT_EQ(*joined, text);
    // A raw size that disagrees with the block is the decompressor's error.
    auto wrong = compressedFragments(*block, static_cast<uint32_t>(text.size() - 1), 1177);
    EXPECT_FALSE(ReassembleUSPControlFragments(wrong.fragments));
  }
  // A compressed message expands to at most 255 x block + 64 bytes.
  base::Bytes tiny(10, 0);
  // For a 10-byte block the bound is 255 x 10 + 64 = 2614. The first size passes the field check
  // and still exceeds the bound; the second, 2615, is one past it. The error names the declared
  // size, not the content of the ten zero bytes.
  auto bomb = compressedFragments(tiny, 16777216, 1177);
  auto r = ReassembleUSPControlFragments(bomb.fragments);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nusp/lz4: declared raw size out of range");
  bomb = compressedFragments(tiny, 255 * 10 + 65, 1177);
  r = ReassembleUSPControlFragments(bomb.fragments);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nusp/lz4: declared raw size out of range");
}

TEST(ControlFragment, CompressedJoinAtSixteenMiB) {
  // The largest expansion: 16 MiB of one byte from a block just big enough.
  const uint32_t raw = 16777216;
  base::Bytes text(raw, 'z');
  lz4State st;
  auto block = st.compress(text);
  ASSERT_TRUE(block);
  // Needs a block of at least 65,793 bytes; a smaller one would be refused for its expansion
  // ratio, and the 16 MiB ceiling would go untested.
  ASSERT_GE(block->size() * 255 + 64, raw);
  auto cut = compressedFragments(*block, raw, 1177);
  auto joined = ReassembleUSPControlFragments(cut.fragments);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->size(), raw);
  EXPECT_EQ(*joined, text);
  // One past: the raw size field itself is refused.
  auto dg = EncodeUSPControlFragment(21, 0, 1, raw + 1, true, *block);
  ASSERT_FALSE(dg);
  EXPECT_EQ(dg.error().Text(), "nusp: invalid message: control fragment raw size too large");
}

TEST(FragmentIndexSet, Parse) {
  // Overlapping parts merge, as in "2-4,3", and empty parts are skipped. 65536 is a readable
  // number above the last index, while 4294967296 no longer fits 32 bits and counts as an invalid
  // index. A leading hyphen, as in "-3", is a bad index and not an open range.
  struct Case {
    const char* text;
    std::vector<uint32_t> want;
    const char* reason;  // nullptr: success
  } cases[] = {
      {"0, 2-4", {0, 2, 3, 4}, nullptr},
      {"3-3", {3}, nullptr},
      {"1,,2", {1, 2}, nullptr},
      {"2 - 4", {2, 3, 4}, nullptr},
      {"  5  ", {5}, nullptr},
      {"2-4,3", {2, 3, 4}, nullptr},
      {"65535", {65535}, nullptr},
      {"", {}, nullptr},
      {",,,", {}, nullptr},
      {"007", {7}, nullptr},
      {"4-2", {}, "invalid resend fragment range"},
      {"65536", {}, "resend fragment index too large"},
      {"1-65536", {}, "resend fragment index too large"},
      {"4294967296", {}, "invalid resend fragment index"},
      {"-3", {}, "invalid resend fragment index"},
      {"1-2-3", {}, "invalid resend fragment range"},
      {"1-", {}, "invalid resend fragment range"},
      {"+1", {}, "invalid resend fragment index"},
      {"x", {}, "invalid resend fragment index"},
      {"1,x", {}, "invalid resend fragment index"},
  };
  for (const auto& c : cases) {
    auto r = ParseFragmentIndexSet(c.text);
    if (c.reason == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->Indices(), c.want) << c.text;
      EXPECT_EQ(r->Size(), c.want.size());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), std::string("nusp: invalid message: ") + c.reason) << c.text;
    }
    Metadata md{{"nusp.resend_fragments", c.text}};
    auto rs = ResendFragments(md);
    // ResendFragments gives no reason: malformed text and legal text that names no index, such as
    // ",,,", both end in none.
    if (c.reason == nullptr && !c.want.empty()) {
      ASSERT_TRUE(rs) << c.text;
      EXPECT_EQ(rs->Indices(), c.want);
    } else {
      EXPECT_FALSE(rs) << c.text;
    }
  }
  std::string parts(255, ',');  // 256 parts, all empty
  EXPECT_TRUE(ParseFragmentIndexSet(parts));
  // The 256th comma makes 257 parts; empty parts count toward the limit although they add no
  // index.
  parts += ',';
  auto r = ParseFragmentIndexSet(parts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nusp: invalid message: too many resend fragment ranges");
  EXPECT_FALSE(ResendFragments({}));
  EXPECT_FALSE(ResendFragments({{"nusp.resend_fragments", "   "}}));
}

TEST(FragmentIndexSet, WholeRangeAndWordEdges) {
  auto all = ParseFragmentIndexSet("0-65535");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Size(), 65536u);
  // The set keeps 64 indices per word. 63-64 crosses from the last bit of word 0 to the first of
  // word 1, 127 is the last bit of word 1, and 128-191 fills word 2 entirely, where a mask shifted
  // by the full word width would be undefined.
  auto edges = ParseFragmentIndexSet("63-64,127,128-191");
  ASSERT_TRUE(edges);
  std::vector<uint32_t> want = {63, 64, 127};
  for (uint32_t i = 128; i <= 191; ++i) want.push_back(i);
  EXPECT_EQ(edges->Indices(), want);
  EXPECT_FALSE(edges->Contains(62));
  EXPECT_FALSE(edges->Contains(192));
  // Index 70000 would fall in word 1093 of 1024, so Contains has to test the bound before it reads
  // the array.
  EXPECT_FALSE(edges->Contains(70000));
}

TEST(FragmentIndexSet, ResendSelectsHeldDatagrams) {
  // The resend rule of the runtime: send again what is no fragment or cannot
  // be decoded, and the fragments named in the set.
  auto dgs = *FragmentUSPControlPayload(pattern(5000), 77, 1200);  // 5 fragments
  dgs.push_back(base::Bytes{1, 2, 3});                                // not a fragment
  dgs.push_back(base::Bytes{0x54, 9});                                // damaged
  auto set = ResendFragments({{"nusp.resend_fragments", "1, 3-4"}});
  ASSERT_TRUE(set);
  std::vector<size_t> sent;
  for (size_t i = 0; i < dgs.size(); ++i) {
    auto d = DecodeUSPControlFragment(dgs[i]);
    // After a failed decode the fragment is empty and its Index 0 means nothing, so the first two
    // conditions settle those datagrams without the set.
    if (!d.IsFragment || d.Err || set->Contains(d.Fragment.Index)) sent.push_back(i);
  }
  // Fragments 0 and 2 are held back because the set does not name them; positions 5 and 6 are the
  // two extra datagrams, sent whatever the set holds.
  EXPECT_EQ(sent, (std::vector<size_t>{1, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace rodiravo::nusp
