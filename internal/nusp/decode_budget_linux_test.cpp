#include "internal/nusp/decode_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/event.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/stream_frame.hpp"

namespace rodiravo::nusp {
namespace {

using Buf = std::vector<uint8_t>;

void putUvarint(Buf& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}

// One field (path inline) holding a list of `nulls` nulls, padded with
// nulls so the body is `bodySize` bytes when bodySize is given.
Buf nullListBody(const std::string& path, size_t bodySize) {
  Buf head = {1, 0};  // one field, id 0
  putUvarint(head, path.size());
  head.insert(head.end(), path.begin(), path.end());
  head.push_back(static_cast<uint8_t>(TypeTag::kList));
  // The count's own width depends on the count; 4 bytes for these sizes.
  const uint64_t nulls = bodySize - head.size() - 4;
  putUvarint(head, nulls);
  head.resize(bodySize, 0);
  return head;
}

Buf compressedRecord(const Buf& body) {
  lz4State st;
  auto block = st.compress(body);
  EXPECT_TRUE(block);
  Buf rec = {'N', 'U', kRecordVersion, 0, 0, kFlagCompressed, 0, 0};
  for (int i = 0; i < 4; ++i) rec.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
  rec.insert(rec.end(), block->begin(), block->end());
  return rec;
}

Buf frameHeader(uint8_t kind, USPAgentMethod m, uint8_t flags) {
  Buf b = {1, kind, static_cast<uint8_t>(m), flags};
  for (int i = 0; i < 8; ++i) b.push_back(i == 0 ? 9 : 0);
  return b;
}

// A request (or response) whose path list fills `total` bytes with empty
// strings.
Buf emptyPathsFrame(uint8_t kind, size_t total) {
  Buf b = frameHeader(kind, USPAgentMethod::Get, kind == 2 ? 0x04 : 0);
  if (kind == 2) b.push_back(0);  // the error text
  putUvarint(b, total - b.size() - 4);
  b.resize(total, 0);
  return b;
}

// How far the resident set grows while fn runs in a forked child (KiB).
long peakGrowthKiB(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    fn();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    long grown = after.ru_maxrss - before.ru_maxrss;
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return grown;
}

class DecodeBudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitSchema(); }
};

// The inputs of a hostile peer: each is refused for the budget, and the
// decoder's peak stays near the expanded body (the unbounded decoders
// reached 563 MiB to 2.1 GiB on these).
TEST_F(DecodeBudgetTest, HostileInputsRefusedWithBoundedPeak) {
  const Buf nullsRecord = compressedRecord(nullListBody("Device.DeviceInfo.HostName", kLz4MaxRawSize));
  EXPECT_LT(nullsRecord.size(), 70000u);
  Buf setFrame = frameHeader(1, USPAgentMethod::Set, 0x01);
  setFrame.push_back(0);  // no paths
  putUvarint(setFrame, nullsRecord.size());
  setFrame.insert(setFrame.end(), nullsRecord.begin(), nullsRecord.end());
  const Buf getPaths = emptyPathsFrame(1, kLz4MaxRawSize);
  const Buf respPaths = emptyPathsFrame(2, kLz4MaxRawSize);

  struct Case {
    const char* name;
    std::function<base::Error()> decode;
    bool transport;  // refused as a malformed frame as well
  } cases[] = {
      {"record of 16.7M nulls", [&] { return SharedDecoder().Decode(nullsRecord).error(); }, false},
      {"Set frame carrying it", [&] { return DecodeUSPAgentRequest(setFrame).Err; }, false},
      {"16 MiB of empty request paths", [&] { return DecodeUSPAgentRequest(getPaths).Err; }, true},
      {"16 MiB of empty response paths", [&] { return DecodeUSPAgentResponse(respPaths).Err; }, true},
  };
  const long bound = static_cast<long>((kDecodeMaxBytes + kLz4MaxRawSize) / 1024);
  for (const auto& c : cases) {
    base::Error err = c.decode();
    EXPECT_TRUE(base::Is(err, ErrDecodeBudgetExceeded)) << c.name << ": " << err.Text();
    EXPECT_EQ(base::Is(err, ErrMalformedTransportPayload), c.transport) << c.name;
    long grown = peakGrowthKiB([&] { (void)c.decode(); });
    ASSERT_GE(grown, 0) << c.name;
    EXPECT_LT(grown, bound) << c.name;
  }
}

TEST_F(DecodeBudgetTest, RecordElementsAndBytesCounted) {
  // Field count, list items and string bytes all draw on the one budget.
  Message m;
  m.MutableFields().emplace_back(uint16_t{0}, "A", List({Value{}, Value{}, List({Value{}})}));
  m.MutableFields().emplace_back(uint16_t{0}, "B", String(std::string(100, 'x')));
  const auto rec = NewEncoder({}).Encode(m);
  const Decoder keep(DecodeOptions{});
  struct Case {
    uint64_t elements, bytes;
    bool ok;
  } cases[] = {
      {6, kDecodeMaxBytes, true},   // 2 fields + 3 items + 1 nested item
      {5, kDecodeMaxBytes, false},  // one element short
      {100, 2 * sizeof(Field) + 4 * sizeof(Value) + 400 + 102, true},
      {100, 2 * sizeof(Field) + 4 * sizeof(Value) + 100, false},  // no room for the text
  };
  for (const auto& c : cases) {
    DecodeBudget budget(c.elements, c.bytes);
    auto got = keep.Decode(rec, budget);
    EXPECT_EQ(got.has_value(), c.ok) << c.elements << "/" << c.bytes;
    if (!c.ok) {
      EXPECT_EQ(got.error().Text(), "nusp: decode budget exceeded");
    }
  }
  // A message well inside the budget decodes whole.
  Message big;
  for (int i = 0; i < 50000; ++i) big.MutableFields().emplace_back(uint16_t{0}, "P." + std::to_string(i), Uint(i));
  auto back = keep.Decode(SharedCompressingEncoder().Encode(big));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Fields().size(), 50000u);
}

TEST_F(DecodeBudgetTest, FrameSectionsShareTheBudgetWithTheNestedRecord) {
  // 900k empty paths and a record of 200k nulls: each alone fits the
  // element budget, together they do not.
  auto frameWith = [](size_t paths, size_t nulls) {
    Buf f = frameHeader(1, USPAgentMethod::Operate, 0x01);
    putUvarint(f, paths);
    f.resize(f.size() + paths, 0);
    Buf body = nullListBody("Device.X.", nulls + 16);
    Buf rec = {'N', 'U', kRecordVersion, 0, 0, 0, 0, 0};
    rec.insert(rec.end(), body.begin(), body.end());
    putUvarint(f, rec.size());
    f.insert(f.end(), rec.begin(), rec.end());
    return f;
  };
  auto budgetErr = [](const Buf& f) { return base::Is(DecodeUSPAgentRequest(f).Err, ErrDecodeBudgetExceeded); };
  EXPECT_FALSE(budgetErr(frameWith(900000, 10)));
  EXPECT_FALSE(budgetErr(frameWith(10, 200000)));
  EXPECT_TRUE(budgetErr(frameWith(900000, 200000)));
}

TEST_F(DecodeBudgetTest, StreamFramesAndSubscriptions) {
  // Stream frame metadata announcing 4M entries (empty keys and values,
  // two bytes each): the count alone passes the budget.
  USPTransferStreamFrame f;
  f.Method = USPAgentMethod::Upload;
  f.Phase = USPTransferStreamPhase::Start;
  f.Metadata["k"] = "v";
  auto enc = EncodeUSPTransferStreamFrame(f);
  ASSERT_TRUE(enc);
  Buf b(enc->begin(), enc->end());
  const size_t at = b.size() - 5;  // count, "k", "v"
  b.resize(at);
  const uint64_t pairs = 4'000'000;
  putUvarint(b, pairs);
  b.resize(b.size() + 2 * pairs, 0);
  auto d = DecodeUSPTransferStreamFrame(b);
  EXPECT_TRUE(base::Is(d.Err, ErrDecodeBudgetExceeded)) << d.Err.Text();
  EXPECT_TRUE(base::Is(d.Err, ErrMalformedTransportPayload));

  // A subscription path list of more items than the element budget.
  USPAgentRequest req;
  req.Method = USPAgentMethod::Notify;
  req.Metadata[std::string(kSubAction)] = "subscribe";
  req.Metadata[std::string(kSubID)] = "s";
  std::string many(2 * (kDecodeMaxElements + 1000), ',');
  for (size_t i = 0; i < many.size(); i += 2) many[i] = 'a';
  req.Metadata[std::string(kSubPaths)] = many;
  auto sub = DecodeSubscriptionFromRequest(req);
  EXPECT_TRUE(base::Is(sub.Err, ErrDecodeBudgetExceeded));
  EXPECT_TRUE(sub.Subscription.PathFilter.empty());
  req.Metadata[std::string(kSubPaths)] = "Device.IP.,Device.WiFi.";
  sub = DecodeSubscriptionFromRequest(req);
  EXPECT_FALSE(sub.Err);
  EXPECT_EQ(sub.Subscription.PathFilter.size(), 2u);
}

}  // namespace
}  // namespace rodiravo::nusp
