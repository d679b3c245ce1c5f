// In-tunnel transfers through the runtime's frame handler, with a fake hub
// as controller: downloads in a window with resends, uploads in order, the
// idle limit, the per-peer cap, other peers' frames and the transfer folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <thread>

#include "internal/agent/fakes_test.hpp"
#include "internal/agent/transfer_testing.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/threads_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nusp::USPAgentMethod;
using nusp::USPTransferStreamFrame;
using Phase = nusp::USPTransferStreamPhase;
using ::testing::HasSubstr;

using transfertest::Pattern;
using transfertest::Sha256Hex;
using transfertest::Slurp;

// The controller's side: opens sessions and exchanges stream frames.
class hub {
 public:
  hub(std::shared_ptr<uspRuntime> rt, std::string peer = keyHex(0xc0)) : rt_(std::move(rt)), peer_(std::move(peer)) {}
  // Set this before open: a download's frames can reach it from the runtime's threads, and no lock
  // guards the field.
  std::function<void(const USPTransferStreamFrame&)> onFrame;

  // Everything the runtime sends back comes through this callback. Bytes that decode as a stream
  // frame go to frames_, the rest are kept as parts of a control response. It captures this, so
  // the hub must outlive every session that still replies through it.
  ReplyFunc reply() {
    return [this](base::ByteView d) -> base::Error {
      auto f = nusp::DecodeUSPTransferStreamFrame(d);
      if (!f.Err) {
        {
          std::lock_guard l(mu_);
          frames_.push_back(f.Frame);
        }
        cv_.notify_all();
        // Called with mu_ released, because a handler may call send, and the runtime's answer to
        // that comes back through this same lambda and takes mu_ again.
        if (onFrame) onFrame(f.Frame);
      } else {
        std::lock_guard l(mu_);
        control_.emplace_back(d.begin(), d.end());
      }
      return {};
    };
  }
  // Sends one control request and returns its joined response. It does not wait: the response must
  // have been delivered in full by the time handleFrameFromPeer returns.
  nusp::USPAgentResponse open(USPAgentMethod m, uint64_t id, nusp::USPTransferRequest t) {
    nusp::USPAgentRequest r;
    r.ID = id;
    r.Method = m;
    if (t.Path.empty()) t.Path = "Device.Test.";  // the wire needs one
    r.Transfer = std::move(t);
    auto bytes = nusp::EncodeUSPAgentRequest(r);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    (void)rt_->handleFrameFromPeer(peer_, *bytes, reply());
    std::vector<base::Bytes> c;
    {
      std::lock_guard l(mu_);
      // Swapping empties control_, so the next open joins only the parts of its own response.
      c.swap(control_);
    }
    return controller::Join(c);
  }
  // Returns the handler's own error, which is how the tests see a refused frame; answers to
  // accepted frames land in frames_. An empty peer means this hub's own key.
  base::Error send(USPTransferStreamFrame f, const std::string& peer = "") {
    auto bytes = nusp::EncodeUSPTransferStreamFrame(f);
    EXPECT_TRUE(bytes);
    return rt_->handleFrameFromPeer(peer.empty() ? peer_ : peer, *bytes, reply());
  }
  // Copies the record and leaves it in place, while take empties it so that later waits and checks
  // see only newer frames.
  std::vector<USPTransferStreamFrame> frames() {
    std::lock_guard l(mu_);
    return frames_;
  }
  std::vector<USPTransferStreamFrame> take() {
    std::lock_guard l(mu_);
    std::vector<USPTransferStreamFrame> out;
    out.swap(frames_);
    return out;
  }
  // The predicate runs with mu_ held, so it must work on the vector it is given and not call
  // frames or take. The result is false if it still does not hold when the time is up.
  bool waitFor(const std::function<bool(const std::vector<USPTransferStreamFrame>&)>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 120s, [&] { return pred(frames_); });  // an upper bound only
  }

 private:
  std::shared_ptr<uspRuntime> rt_;
  std::string peer_;
  // Guards control_ and frames_, which the test thread reads while a sender may be adding to them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Bytes> control_;
  std::vector<USPTransferStreamFrame> frames_;
};

bool hasPhase(const std::vector<USPTransferStreamFrame>& fs, Phase p) {
  return std::any_of(fs.begin(), fs.end(), [&](const auto& f) { return f.Phase == p; });
}

// Builds controller frames for upload sessions. Acknowledgements for downloads are made from a
// copy of the received chunk instead, which keeps its session and request fields.
USPTransferStreamFrame streamFrame(uint64_t session, Phase p, uint32_t seq = 0, std::string data = "") {
  USPTransferStreamFrame f;
  f.SessionID = session;
  f.Method = USPAgentMethod::Upload;
  f.Phase = p;
  f.Sequence = seq;
  f.Data.assign(data.begin(), data.end());
  return f;
}

// Gives 0 when the response carries no transfer block, so a refused open shows up as session 0. A
// block without session_id makes at() throw.
uint64_t sessionOf(const nusp::USPAgentResponse& r) {
  if (!r.Transfer) return 0;
  return std::stoull(r.Transfer->Metadata.at("session_id"));
}

class TransferSessionTest : public ::testing::Test {
 protected:
  // The ASSERT leaves only this helper, so after a failed start the test body goes on with rt_
  // unset.
  void start(TransferLimits limits = {}) {
    backend_ = std::make_shared<memBackend>();
    config::Config cfg = testConfig();
    RuntimeOptions o = testOptions(dir_, backend_);
    // Only the path is set here. The folder does not exist yet, which lets the tests check how the
    // first upload creates it or plant something in its place.
    o.TransferDir = dir_.File("norvale-usp");
    o.Transfers = limits;
    auto rt = uspRuntime::newUSPRuntime(&cfg, std::make_shared<fakeTransport>(), "v", o);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = *rt;
  }
  void TearDown() override {
    // The check covers a start that failed. Close may run a second time here, as one test already
    // closes the runtime in its body.
    if (rt_) rt_->Close();
  }
  // Declared first and so destroyed last, after the fixture has let go of the runtime that uses
  // files in it.
  tempDir dir_;
  std::shared_ptr<memBackend> backend_;
  std::shared_ptr<uspRuntime> rt_;
};

TEST_F(TransferSessionTest, DownloadsInTheWindowChunkLayoutAndEmptyFile) {
  start();
  struct Case {
    size_t size;
    std::vector<size_t> chunks;  // expected sizes, empty: not checked
  };
  // With 1120 bytes a chunk, 2 MiB takes 1873 chunks, the last of 512 bytes, and so runs through
  // many windows. 2500 splits into 1120 + 1120 + 260, and an empty file has no chunks at all.
  const Case cases[] = {{2 << 20, {}}, {2500, {1120, 1120, 260}}, {0, {}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string src = dir_.File("src" + std::to_string(n++));
    const std::string data = Pattern(c.size);
    ASSERT_FALSE(base::WriteFile(src, data, 0644));
    hub h(rt_);
    size_t maxInFlight = 0;
    std::mutex mu;
    uint32_t acked = 0, highest = 0;
    h.onFrame = [&](const USPTransferStreamFrame& f) {
      if (f.Phase != Phase::Chunk) return;
      uint32_t ack;
      {
        std::lock_guard l(mu);
        highest = std::max(highest, f.Sequence);
        // Computed before acked moves on, so the chunk in hand still counts as outstanding: for
        // the first one, 1 - 0 = 1.
        maxInFlight = std::max<size_t>(maxInFlight, highest - acked);
        acked = f.Sequence;
        ack = f.Sequence;
      }
      // The acknowledgement goes out from inside the callback, so send re-enters the runtime while
      // it is still delivering this chunk.
      USPTransferStreamFrame a = f;
      a.Phase = Phase::Ack;
      a.AckSequence = ack;
      a.Data.clear();
      EXPECT_FALSE(h.send(a));
    };
    nusp::USPTransferRequest t;
    t.Path = "Device.DeviceInfo.VendorLogFile.1.";
    t.URI = "file://" + src;
    // n has already moved on when the source was named, so the request IDs are 41, 42 and 43, and
    // the filename check below uses n - 1.
    auto resp = h.open(USPAgentMethod::Download, 40 + n, t);
    ASSERT_EQ(resp.Error, "");
    ASSERT_TRUE(resp.Transfer);
    EXPECT_EQ(resp.Transfer->Bytes, static_cast<int64_t>(c.size));
    EXPECT_EQ(resp.Transfer->Metadata.at("chunk_size"), "1120");
    EXPECT_EQ(resp.Transfer->Metadata.at("transport"), "wg-stream");
    ASSERT_TRUE(h.waitFor([](const auto& fs) { return hasPhase(fs, Phase::Complete); }));
    const auto fs = h.frames();
    ASSERT_EQ(fs.front().Phase, Phase::Start);
    EXPECT_EQ(fs.front().TotalSize, c.size);
    EXPECT_EQ(fs.front().Filename, "src" + std::to_string(n - 1));
    std::string got;
    std::vector<size_t> sizes;
    for (const auto& f : fs) {
      if (f.Phase != Phase::Chunk) continue;
      // Each offset must equal the bytes gathered so far, 0, 1120, 2240 for the 2500-byte file, so
      // a gap, a repeat or a swapped chunk fails here.
      EXPECT_EQ(f.Offset, got.size());
      got.append(reinterpret_cast<const char*>(f.Data.data()), f.Data.size());
      sizes.push_back(f.Data.size());
    }
    EXPECT_TRUE(Sha256Hex(got) == Sha256Hex(data));
    if (!c.chunks.empty()) {
      EXPECT_EQ(sizes, c.chunks);
    }
    EXPECT_LE(maxInFlight, 8u);
    const auto& done = fs.back();
    EXPECT_EQ(done.Phase, Phase::Complete);
    // The closing frame carries the last sequence acknowledged. Sequences start at 1, so that
    // equals the number of chunks: 3 for 2500 bytes, 0 for the empty file.
    EXPECT_EQ(done.AckSequence, sizes.size());
    EXPECT_EQ(done.Offset, c.size);
    EXPECT_EQ(done.Metadata.at("source"), src);
    // The sender ends before its hub does: it replies through h.
    for (int i = 0; i < 2000 && rt_->Transfers()->Open() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 2000 && rt_->Transfers()->Open() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt_->Transfers()->Open(), 0u);
  EXPECT_EQ(rt_->Stats().transferSessionsCompleted.load(), 3u);
  EXPECT_EQ(rt_->Stats().transferChunkResends.load(), 0u);
}

TEST_F(TransferSessionTest, WithheldAcknowledgementsAreResentThenTheLimitEndsTheSender) {
  TransferLimits l;
  // A short wait makes resends come quickly, while the 60s limit keeps the sender from being
  // aborted during this first half.
  l.ackWait = 30ms;
  l.senderLimit = 60s;
  start(l);
  const std::string src = dir_.File("src");
  // 20000 bytes make 18 chunks, more than two windows of 8, so the first window is full and the
  // sender has to stop for an acknowledgement.
  ASSERT_FALSE(base::WriteFile(src, Pattern(20000), 0644));
  hub h(rt_);
  // Atomic because the test thread sets it while the callback may be reading it on a sender's
  // thread.
  std::atomic<bool> ackNow{false};
  h.onFrame = [&](const USPTransferStreamFrame& f) {
    if (f.Phase != Phase::Chunk || !ackNow) return;
    USPTransferStreamFrame a = f;
    a.Phase = Phase::Ack;
    a.AckSequence = f.Sequence;
    a.Data.clear();
    (void)h.send(a);
  };
  nusp::USPTransferRequest t;
  t.URI = src;
  ASSERT_EQ(h.open(USPAgentMethod::Download, 1, t).Error, "");
  // The first window goes out, then again unchanged on every wait that ends.
  ASSERT_TRUE(h.waitFor([](const auto& fs) {
    // 32 seen: the third round has begun, so the second is counted.
    return std::count_if(fs.begin(), fs.end(), [](const auto& f) { return f.Phase == Phase::Chunk; }) >= 32;
  }));
  auto fs = h.frames();
  std::vector<uint32_t> seqs;
  for (const auto& f : fs) {
    if (f.Phase == Phase::Chunk) seqs.push_back(f.Sequence);
  }
  // Three rounds of the same window: i = 0 to 7 gives 1 to 8, i = 8 starts again at 1, and i = 23
  // ends at 8. Chunk 9 must not appear before an acknowledgement.
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(seqs[i], i % 8 + 1) << i;
  // Rounds two and three resend 8 chunks each, hence 16, after two waits that ran out. More rounds
  // may have passed by now, so these are lower bounds.
  EXPECT_GE(rt_->Stats().transferChunkResends.load(), 16u);
  EXPECT_GE(rt_->Stats().transferAckTimeouts.load(), 2u);
  // From here the next resent chunks are acknowledged, which must be enough to get the stalled
  // transfer moving to its end.
  ackNow = true;
  ASSERT_TRUE(h.waitFor([](const auto& fs) { return hasPhase(fs, Phase::Complete); }));

  // A controller that never answers: the sender's limit aborts it.
  TearDown();
  // The second half needs a new runtime for the shorter limit, and its counters start from zero,
  // so exactly one abort can be expected below.
  rt_.reset();
  l.senderLimit = 200ms;
  start(l);
  // No onFrame is set, so this hub records the chunks and never acknowledges one.
  hub h2(rt_);
  ASSERT_EQ(h2.open(USPAgentMethod::Download, 2, t).Error, "");
  for (int i = 0; i < 10000 && rt_->Stats().transferSessionsAborted.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt_->Stats().transferSessionsAborted.load(), 1u);
  // Read without a further wait, so the session's entry must already be gone when the abort is
  // counted.
  EXPECT_EQ(rt_->Transfers()->Open(), 0u);
  EXPECT_FALSE(hasPhase(h2.frames(), Phase::Complete));
  EXPECT_EQ(Slurp(src).size(), 20000u) << "the source is left alone";
}

TEST_F(TransferSessionTest, UploadTakesChunksInOrderAndAnswersEachFrame) {
  start();
  hub h(rt_);
  // Neither sub nor dir exists yet, so opening the upload has to create the parent folders.
  const std::string target = dir_.File("sub/dir/up.bin");
  nusp::USPTransferRequest t;
  t.Metadata = {{"destination", target}, {"size", "12abc"}};
  auto resp = h.open(USPAgentMethod::Upload, 5, t);
  ASSERT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Transfer->URI, "file://" + target);
  EXPECT_EQ(resp.Transfer->Metadata.at("destination"), target);
  const uint64_t id = sessionOf(resp);
  const std::string a = Pattern(1120, 1), b = Pattern(1120, 2), c = Pattern(500, 3);
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Start)));
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Chunk, 1, a)));
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Chunk, 3, c)));  // gap: dropped
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Chunk, 1, a)));  // duplicate: dropped
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Chunk, 2, b)));
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Chunk, 3, c)));
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Complete)));
  const auto fs = h.take();
  ASSERT_EQ(fs.size(), 7u);
  // Each answer names the last chunk taken in order: 0 after Start, 1 after the first chunk, still
  // 1 after the gap and the duplicate, then 2 and 3.
  const uint32_t wantAck[] = {0, 1, 1, 1, 2, 3};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(fs[i].Phase, Phase::Ack);
    EXPECT_EQ(fs[i].AckSequence, wantAck[i]) << i;
    EXPECT_EQ(fs[i].TotalSize, 0u) << "size with letters counts as 0";
    EXPECT_EQ(fs[i].SessionID, id);
    EXPECT_EQ(fs[i].RequestID, 5u);
  }
  EXPECT_EQ(fs[6].Phase, Phase::Complete);
  EXPECT_TRUE(fs[6].Final);
  EXPECT_EQ(fs[6].AckSequence, 3u);
  EXPECT_EQ(fs[6].Offset, 2740u);
  EXPECT_EQ(fs[6].TotalSize, 2740u);
  EXPECT_EQ(fs[6].Metadata.at("destination"), target);
  EXPECT_TRUE(Slurp(target) == a + b + c);
  // The session has ended: late frames are unknown.
  EXPECT_EQ(h.send(streamFrame(id, Phase::Chunk, 3, c)).Text(),
            "unknown transfer stream session " + std::to_string(id));
  EXPECT_EQ(rt_->Stats().transferSessionsCompleted.load(), 1u);
  // Only stored bytes count: 1120 + 1120 + 500 = 2740. The dropped copies of chunks 3 and 1 add
  // nothing.
  EXPECT_EQ(rt_->Stats().transferPayloadBytes.load(), 2740u);

  // A negative size is kept but reported as 0.
  t.Metadata = {{"destination", dir_.File("neg")}, {"size", "-5"}};
  const uint64_t id2 = sessionOf(h.open(USPAgentMethod::Upload, 6, t));
  EXPECT_FALSE(h.send(streamFrame(id2, Phase::Start)));
  EXPECT_EQ(h.take().at(0).TotalSize, 0u);
}

TEST_F(TransferSessionTest, AbortIdleOtherPeersAndThePerPeerCap) {
  TransferLimits l;
  // The idle time is short so the last part ends quickly, but the steps before it have to finish
  // within it.
  l.uploadIdle = 150ms;
  l.perPeerSessions = 2;
  start(l);
  hub h(rt_);
  // Abort deletes the partial file.
  nusp::USPTransferRequest t;
  t.Filename = dir_.File("partial");
  const uint64_t id = sessionOf(h.open(USPAgentMethod::Upload, 1, t));
  ASSERT_NE(id, 0u);
  // Another peer's frames are refused and change nothing.
  hub other(rt_, keyHex(0x77));
  EXPECT_EQ(other.send(streamFrame(id, Phase::Abort)).Text(),
            "transfer stream session " + std::to_string(id) + " from unauthorized peer");
  // Chunk 1 is taken without a Start frame before it, and with 20000 bytes it may be larger than
  // the 1120 used for downloads.
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Chunk, 1, std::string(20000, 'x'))));
  EXPECT_TRUE(base::FileExists(t.Filename));
  EXPECT_FALSE(h.send(streamFrame(id, Phase::Abort)));
  EXPECT_FALSE(base::FileExists(t.Filename));
  EXPECT_THAT(h.send(streamFrame(id, Phase::Chunk, 2, "y")).Text(), HasSubstr("unknown transfer stream session"));
  EXPECT_EQ(rt_->Stats().transferSessionsAborted.load(), 1u);

  // The cap: two open sessions per peer, the third is refused; another peer is not.
  t.Filename = dir_.File("one");
  // The aborted session no longer counts towards the cap, otherwise the second open below would
  // already be refused.
  const uint64_t one = sessionOf(h.open(USPAgentMethod::Upload, 2, t));
  t.Filename = dir_.File("two");
  ASSERT_NE(sessionOf(h.open(USPAgentMethod::Upload, 3, t)), 0u);
  t.Filename = dir_.File("three");
  EXPECT_THAT(h.open(USPAgentMethod::Upload, 4, t).Error, HasSubstr("too many open transfer sessions"));
  // The refusal must come before the destination is created, so no empty file is left behind.
  EXPECT_FALSE(base::FileExists(t.Filename));
  // A controller that vanishes: the idle limit ends both sessions and frees their entries.
  EXPECT_FALSE(h.send(streamFrame(one, Phase::Chunk, 1, "abc")));
  for (int i = 0; i < 10000 && rt_->Transfers()->Open() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt_->Transfers()->Open(), 0u);
  EXPECT_FALSE(base::FileExists(dir_.File("one")));
  // One from the Abort frame and two from the idle limit.
  EXPECT_EQ(rt_->Stats().transferSessionsAborted.load(), 3u);
  EXPECT_NE(sessionOf(h.open(USPAgentMethod::Upload, 5, t)), 0u) << "room again after the idle sessions ended";
}

TEST_F(TransferSessionTest, StartErrorsAndDefaultNames) {
  start();
  hub h(rt_);
  nusp::USPTransferRequest t;
  t.URI = "http://example.test/x";
  EXPECT_EQ(h.open(USPAgentMethod::Download, 1, t).Error, "download source not provided for tunnel transfer");
  t = {};
  t.Filename = dir_.File("missing");
  EXPECT_THAT(h.open(USPAgentMethod::Download, 2, t).Error, HasSubstr("no such file or directory"));
  nusp::USPAgentRequest noBlock;
  noBlock.ID = 3;
  noBlock.Method = USPAgentMethod::Upload;
  std::vector<base::Bytes> out;
  // Called directly because hub::open always fills in a transfer block. The handler itself returns
  // no error; the failure travels in the response.
  EXPECT_FALSE(rt_->handleTransferControlRequest(base::Background(), keyHex(0xc0), [&](base::ByteView d) {
    out.emplace_back(d.begin(), d.end());
    return base::Error{};
  }, noBlock));
  EXPECT_EQ(controller::Join(out).Error, "transfer request missing transfer block");
  EXPECT_EQ(rt_->Stats().transferSessionsStarted.load(), 0u);

  // No destination: the transfer folder, created private.
  t = {};
  auto resp = h.open(USPAgentMethod::Upload, 4, t);
  ASSERT_EQ(resp.Error, "");
  // The name comes from the path that open fills in: the dots of Device.Test. become underscores,
  // then .upload is added.
  EXPECT_EQ(resp.Transfer->Metadata.at("destination"), dir_.File("norvale-usp") + "/Device_Test_.upload");
  struct stat st {};
  // lstat looks at the entry itself, so a link in place of the folder would not pass for a private
  // directory.
  ASSERT_EQ(::lstat(dir_.File("norvale-usp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A run of characters that cannot stay becomes one underscore: ".{" and "}." each give a single
  // one, so the name ends in _i_.
  t.Path = "Device.DeviceInfo.VendorLogFile.{i}.";
  resp = h.open(USPAgentMethod::Upload, 5, t);
  EXPECT_EQ(resp.Transfer->Metadata.at("destination"),
            dir_.File("norvale-usp") + "/Device_DeviceInfo_VendorLogFile_i_.upload");
}

TEST_F(TransferSessionTest, PlantedTransferFolderIsRefusedAndNothingIsWrittenThroughIt) {
  const std::string folder = dir_.File("norvale-usp");
  const std::string elsewhere = dir_.File("elsewhere");
  // Open to writing, so if a link were followed the upload would succeed and leave a file for the
  // checks to find.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
  // Starts before anything is planted: the folder is checked on each upload, not once when the
  // runtime is made.
  start();
  hub h(rt_);
  nusp::USPTransferRequest t;
  // A link in place of the folder.
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  EXPECT_THAT(h.open(USPAgentMethod::Upload, 1, t).Error, HasSubstr("not a directory of its own"));
  EXPECT_FALSE(base::FileExists(elsewhere + "/Device_Test_.upload"));
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  // A folder another user made (and a link they planted in it).
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // The link's target does not exist, so a file appearing there later can only have been created
  // through the link.
  ASSERT_EQ(::symlink((elsewhere + "/victim").c_str(), (folder + "/Device_Test_.upload").c_str()), 0);
  // Giving the folder to another user takes root, so other users skip this part. Ownership is
  // handed back afterwards so that the last case reaches the link inside.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
    EXPECT_THAT(h.open(USPAgentMethod::Upload, 2, t).Error, HasSubstr("not owned by this user"));
    ASSERT_EQ(::lchown(folder.c_str(), 0, 0), 0);
  }
  // Ours, but a link inside: not followed.
  EXPECT_THAT(h.open(USPAgentMethod::Upload, 3, t).Error, HasSubstr("too many levels of symbolic links"));
  EXPECT_FALSE(base::FileExists(elsewhere + "/victim"));
  EXPECT_EQ(rt_->Stats().transferSessionsStarted.load(), 0u);
}

namespace {
// A line of /proc/self/status ("Threads", "VmSize") as a number.
long rdvStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the whole key match. stol skips the blanks after it and stops before a unit,
    // so "VmSize:  1234 kB" gives 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}
}  // namespace

TEST_F(TransferSessionTest, FiveHundredDownloadsLeaveThreadsAndAddressSpaceFlat) {
  TransferLimits limits;
  limits.startPause = 1ms;
  // It also means a download can only be opened once the one before has left the table.
  limits.perPeerSessions = 1;  // one sender worker: any growth is per download
  start(limits);
  const std::string src = dir_.File("small");
  ASSERT_FALSE(base::WriteFile(src, Pattern(2500), 0644));
  hub h(rt_);
  h.onFrame = [&](const USPTransferStreamFrame& f) {
    if (f.Phase != Phase::Chunk) return;
    USPTransferStreamFrame a = f;
    a.Phase = Phase::Ack;
    a.AckSequence = f.Sequence;
    a.Data.clear();
    EXPECT_FALSE(h.send(a));
  };
  // An ASSERT in here returns from the lambda only, which is why the long loop asks
  // HasFatalFailure after each call.
  auto download = [&](uint64_t id) {
    nusp::USPTransferRequest t;
    t.URI = "file://" + src;
    auto resp = h.open(USPAgentMethod::Download, id, t);
    ASSERT_EQ(resp.Error, "") << id;
    ASSERT_TRUE(h.waitFor([](const auto& fs) { return hasPhase(fs, Phase::Complete); })) << id;
    (void)h.take();
    // Complete arrives before the session's entry is freed. Without this wait the next open could
    // hit the cap of one, and the take above keeps the old Complete from satisfying the next
    // waitFor.
    ASSERT_TRUE(base::testing::Eventually([&] { return rt_->Transfers()->Open() == 0; })) << id;
  };
  uint64_t id = 1000;
  for (int i = 0; i < 20; ++i) download(id++);  // pools and arenas settle
  const long threads0 = base::testing::ProcessThreads(), vm0 = rdvStatus("VmSize");
  for (int i = 0; i < 500; ++i) {
    download(id++);
    if (HasFatalFailure()) return;
  }
  // The last download's threads may still be on the count a moment after their join.
  const long threads1 = base::testing::ProcessThreadsWhen([&](int n) { return n <= threads0; });
  const long vm1 = rdvStatus("VmSize");
  std::cout << "500 downloads: threads " << threads0 << " -> " << threads1 << ", VmSize " << vm0 << " kB -> " << vm1
            << " kB\n";
  EXPECT_LE(threads1, threads0);
  // VmSize is in kB, so the bound is 64 MiB over 500 downloads, about 131 kB each. At the usual 8
  // MiB of stack per thread, eight threads left unjoined would already reach it.
  EXPECT_LT(vm1 - vm0, 64 * 1024) << "address space grew by " << (vm1 - vm0) << " kB";
  // The 20 warm-up downloads count too: 20 + 500.
  EXPECT_EQ(rt_->Stats().transferSessionsCompleted.load(), 520u);
  // Closed here because h and its callback are locals, gone before TearDown runs.
  rt_->Close();
}

}  // namespace
}  // namespace rodiravo::agent
