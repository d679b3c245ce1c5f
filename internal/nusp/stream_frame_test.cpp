/*
 * Pins the stream frame format byte by byte and checks the decoder's two kinds of failure. Most
 * tests start from one valid frame, change a field or an encoded byte, and compare exact bytes or
 * the whole error text. Since every frame without optional sections is 45 bytes long, the tests
 * patch fixed positions: 2 is the phase, 3 the method, 4 the flags, and 45 the start of the first
 * section.
 */
#include "internal/nusp/stream_frame.hpp"

#include <gtest/gtest.h>

#include "internal/base/strings.hpp"

namespace rodiravo::nusp {
namespace {

// Valid without any optional section, so its flags byte is 0. The ids and sequences have distinct
// bytes, which makes a wrong byte order visible.
USPTransferStreamFrame startFrame() {
  USPTransferStreamFrame f;
  f.SessionID = 0x1122334455667788;
  f.RequestID = 0x0102030405060708;
  f.Method = USPAgentMethod::Upload;
  f.Phase = USPTransferStreamPhase::Start;
  f.Sequence = 0x0A0B0C0D;
  f.AckSequence = 0x01020304;
  f.Offset = 0x1000;
  f.TotalSize = 0x2000;
  return f;
}

// A refused frame is recorded as a test failure and gives empty bytes, so callers that index the
// result rely on a valid frame.
base::Bytes encode(const USPTransferStreamFrame& f) {
  auto b = EncodeUSPTransferStreamFrame(f);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : base::Bytes{};
}

TEST(StreamFrame, GoldenFixedPart) {
  const base::Bytes want = {
      0x53, 0x01, 0x01, 0x0A, 0x00,                    // "S", version, phase, method, flags
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // session id
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // request id
      0x0D, 0x0C, 0x0B, 0x0A,                          // sequence
      0x04, 0x03, 0x02, 0x01,                          // ack sequence
      0x00, 0x10, 0, 0, 0, 0, 0, 0,                    // offset
      0x00, 0x20, 0, 0, 0, 0, 0, 0,                    // total size
  };
  EXPECT_EQ(encode(startFrame()), want);
  EXPECT_EQ(want.size(), 45u);
}

// The metadata case inserts "b" before "a" but expects "a" first, because the map sorts its keys.
// In the last case 0x5F is every section bit plus Final, without 0x20, since one byte is too short
// to compress.
TEST(StreamFrame, GoldenSections) {
  // Each optional section with its flag, in layout order.
  struct Case {
    const char* name;
    void (*fill)(USPTransferStreamFrame&);
    uint8_t flags;
    base::Bytes tail;
  } cases[] = {
      {"final", [](USPTransferStreamFrame& f) { f.Final = true; }, 0x01, {}},
      {"path", [](USPTransferStreamFrame& f) { f.Path = " a "; }, 0x02, {3, ' ', 'a', ' '}},
      {"blank path", [](USPTransferStreamFrame& f) { f.Path = "  "; }, 0x00, {}},
      {"filename", [](USPTransferStreamFrame& f) { f.Filename = "f"; }, 0x04, {1, 'f'}},
      {"content type", [](USPTransferStreamFrame& f) { f.ContentType = "t"; }, 0x08, {1, 't'}},
      {"metadata", [](USPTransferStreamFrame& f) { f.Metadata = {{"b", "2"}, {"a", "1"}}; }, 0x10,
       {2, 1, 'a', 1, '1', 1, 'b', 1, '2'}},
      {"data", [](USPTransferStreamFrame& f) { f.Data = {9, 8}; }, 0x40, {2, 9, 8}},
      {"all", [](USPTransferStreamFrame& f) {
         f.Final = true;
         f.Path = "p";
         f.Filename = "f";
         f.ContentType = "t";
         f.Metadata = {{"k", "v"}};
         f.Data = {7};
       },
       0x5F, {1, 'p', 1, 'f', 1, 't', 1, 1, 'k', 1, 'v', 1, 7}},
  };
  for (const auto& c : cases) {
    auto f = startFrame();
    c.fill(f);
    auto b = encode(f);
    ASSERT_GE(b.size(), 45u) << c.name;
    EXPECT_EQ(b[4], c.flags) << c.name;
    EXPECT_EQ(base::Bytes(b.begin() + 45, b.end()), c.tail) << c.name;
    auto d = DecodeUSPTransferStreamFrame(b);
    ASSERT_FALSE(d.Err) << c.name << ": " << d.Err.Text();
    auto want = f;
    // The encoder leaves a blank path out, so it cannot come back; " a " keeps its spaces and must
    // match in full.
    if (base::TrimSpace(want.Path).empty()) want.Path.clear();
    EXPECT_EQ(d.Frame, want) << c.name;
  }
}

TEST(StreamFrame, ChunkCompression) {
  auto f = startFrame();
  f.Phase = USPTransferStreamPhase::Chunk;
  f.Data.assign(255, 'x');
  auto b = encode(f);
  EXPECT_EQ(b[4], 0x40);  // too short to compress
  f.Data.assign(256, 'x');
  b = encode(f);
  // 0x60 is the data bit 0x40 together with the compressed bit 0x20.
  ASSERT_EQ(b[4], 0x60);
  EXPECT_EQ(b[45], 0x80);  // uncompressed length 256 as a varint
  EXPECT_EQ(b[46], 0x02);
  auto d = DecodeUSPTransferStreamFrame(b);
  ASSERT_FALSE(d.Err) << d.Err.Text();
  EXPECT_EQ(d.Frame.Data, f.Data);

  // No neighbour repeats and more than 128 distinct values: not even tried.
  base::Bytes noisy(256);
  // 37 is odd, so i * 37 modulo 256 takes each byte value once, and neighbours always differ.
  for (size_t i = 0; i < 256; ++i) noisy[i] = static_cast<uint8_t>(i * 37);
  EXPECT_FALSE(LikelyCompressibleUSPTransferChunk(noisy));
  // Sixteen repeats are exactly 256 / 16. They still leave 240 distinct values, far above 128, so
  // only the repeat rule can accept this chunk.
  for (size_t i = 1; i <= 31; i += 2) noisy[i] = noisy[i - 1];  // 16 repeats
  EXPECT_TRUE(LikelyCompressibleUSPTransferChunk(noisy));
  base::Bytes few(64, 0);
  for (size_t i = 0; i < 64; ++i) few[i] = static_cast<uint8_t>(i % 32);  // 32 distinct of 64
  EXPECT_TRUE(LikelyCompressibleUSPTransferChunk(few));
  // One value more than half of 64, with no equal neighbours, fails both rules.
  for (size_t i = 0; i < 64; ++i) few[i] = static_cast<uint8_t>(i % 33);
  EXPECT_FALSE(LikelyCompressibleUSPTransferChunk(few));
  // All zeros would pass either rule, but 63 bytes are below the smallest sample.
  EXPECT_FALSE(LikelyCompressibleUSPTransferChunk(base::Bytes(63, 0)));
}

TEST(StreamFrame, Refusals) {
  auto text = [](const base::Error& e) { return e ? e.Text() : std::string("ok"); };
  auto f = startFrame();
  f.Method = USPAgentMethod::Get;
  EXPECT_EQ(text(EncodeUSPTransferStreamFrame(f).error()), "nusp: unsupported transport payload: stream method 1");
  // The values just outside the valid range of 1 to 5.
  for (uint8_t phase : {0, 6}) {
    f = startFrame();
    f.Phase = static_cast<USPTransferStreamPhase>(phase);
    EXPECT_EQ(text(EncodeUSPTransferStreamFrame(f).error()),
              "nusp: unsupported transport payload: stream phase " + std::to_string(phase));
  }
  f = startFrame();
  f.Phase = USPTransferStreamPhase::Chunk;
  EXPECT_EQ(text(EncodeUSPTransferStreamFrame(f).error()), "nusp: invalid message: stream chunk frame missing payload");

  // A chunk frame without data decodes whole, beside the check's refusal.
  auto b = encode(startFrame());
  // Phase 2 is Chunk, and flags 0x01 set Final without data. The bytes parse, so only the closing
  // check objects and the fields remain readable.
  b[2] = 2;
  b[4] = 0x01;
  auto d = DecodeUSPTransferStreamFrame(b);
  EXPECT_EQ(text(d.Err), "nusp: invalid message: stream chunk frame missing payload");
  EXPECT_EQ(d.Frame.SessionID, 0x1122334455667788u);
  EXPECT_TRUE(d.Frame.Final);
  // The chunk still has no data, but the method is checked first and its error is the one
  // reported.
  b[3] = 1;
  d = DecodeUSPTransferStreamFrame(b);
  EXPECT_EQ(text(d.Err), "nusp: unsupported transport payload: stream method 1");
  EXPECT_EQ(d.Frame.Sequence, 0x0A0B0C0Du);

  // One byte less than the fixed part.
  base::Bytes shortS(44, 0);
  shortS[0] = 'S';
  d = DecodeUSPTransferStreamFrame(shortS);
  EXPECT_EQ(text(d.Err), "nusp: malformed transport payload: transfer stream payload too short");
  EXPECT_TRUE(base::Is(d.Err, ErrMalformedTransportPayload));
  // The first byte is also wrong here; the length error shows that size is checked before the
  // magic.
  d = DecodeUSPTransferStreamFrame(base::Bytes(10, 1));
  EXPECT_EQ(text(d.Err), "nusp: malformed transport payload: transfer stream payload too short");

  // For failures in parsing: besides returning the text, it requires that no partly read field
  // leaks into the frame.
  auto parseErr = [&](base::Bytes bytes) {
    auto dd = DecodeUSPTransferStreamFrame(bytes);
    EXPECT_EQ(dd.Frame, USPTransferStreamFrame{});
    return text(dd.Err);
  };
  b = encode(startFrame());
  b[0] = 1;
  EXPECT_EQ(parseErr(b), "nusp: unsupported transport payload: transfer stream magic 1");
  b = encode(startFrame());
  b[1] = 2;
  EXPECT_EQ(parseErr(b), "nusp: unsupported transport payload: transfer stream version 2");

  b = encode(startFrame());
  // Three zero bytes pass as padding; the 5 pushed after them makes the same tail an error.
  b.insert(b.end(), {0, 0, 0});
  EXPECT_EQ(text(DecodeUSPTransferStreamFrame(b).Err), "ok");
  b.push_back(5);
  EXPECT_EQ(parseErr(b), "nusp: malformed transport payload: trailing transfer stream data");

  b = encode(startFrame());
  b[4] = 0x02;  // path announced, nothing there
  EXPECT_EQ(parseErr(b), "nusp: malformed transport payload: bad varint");
  // The path now claims five bytes, but only four follow.
  b.push_back(5);
  b.insert(b.end(), {'a', 'b', 'c', 'd'});
  EXPECT_EQ(parseErr(b), "nusp: malformed transport payload: short blob");

  // 0x20 without 0x40 and 0x80 are ignored.
  b = encode(startFrame());
  b[4] = 0xA0;
  EXPECT_EQ(text(DecodeUSPTransferStreamFrame(b).Err), "ok");

  // A damaged compressed chunk is the decompressor's error, frame empty.
  f = startFrame();
  f.Phase = USPTransferStreamPhase::Chunk;
  f.Data.assign(1000, 'q');
  b = encode(f);
  ASSERT_EQ(b[4], 0x60);
  // 1000 is encoded as E8 07. With 07 left in place, the changed varint reads 1 + 7 * 128 = 897,
  // which no longer matches the block's 1000 bytes.
  b[45] = 0x81;  // claims 1001 bytes
  EXPECT_NE(parseErr(b), "ok");
  // A declared length beyond 16 MiB is refused before anything is allocated.
  b = encode(f);
  base::Bytes bomb(b.begin(), b.begin() + 45);
  // The varint is 1 + 8 * 2^21 = 16777217. It replaces the two length bytes at 45 and 46, so
  // copying resumes at 47 with the block's own length.
  bomb.insert(bomb.end(), {0x81, 0x80, 0x80, 0x08});  // 16 MiB + 1
  bomb.insert(bomb.end(), b.begin() + 47, b.end());
  EXPECT_EQ(parseErr(bomb), "nusp/lz4: declared raw size out of range");
}

TEST(StreamFrame, DataOutlivesPayload) {
  auto f = startFrame();
  f.Phase = USPTransferStreamPhase::Chunk;
  f.Data = {1, 2, 3, 4, 5};
  auto b = encode(f);
  auto d = DecodeUSPTransferStreamFrame(b);
  // Overwriting and then releasing the payload would expose a frame that kept only a view of it.
  std::fill(b.begin(), b.end(), 0);
  b = base::Bytes();
  EXPECT_EQ(d.Frame.Data, (base::Bytes{1, 2, 3, 4, 5}));
}

TEST(StreamFrame, FinalOnAnyPhaseRoundTrips) {
  for (uint8_t phase = 1; phase <= 5; ++phase) {
    auto f = startFrame();
    f.Method = USPAgentMethod::Download;
    f.Phase = static_cast<USPTransferStreamPhase>(phase);
    f.Final = true;
    // The Chunk phase needs at least one byte; the other phases show that data is allowed there
    // too.
    f.Data = {1};
    auto d = DecodeUSPTransferStreamFrame(encode(f));
    ASSERT_FALSE(d.Err);
    EXPECT_EQ(d.Frame, f);
  }
}

}  // namespace
}  // namespace rodiravo::nusp
