// The controller's side of in-tunnel transfers: stream frames that peers
// send are kept per session (and not printed as events, a download would
// flood the output), and the verbs drive Upload and Download sessions one
// frame at a time, the way a controller does. Verbs: doc/testhub.md.
#include <openssl/sha.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/nusp/stream_frame.hpp"
#include "tools/testhub/controller.hpp"

namespace rodiravo::tools::testhub {

namespace {

using namespace std::chrono_literals;
using nusp::USPAgentMethod;
using Frame = nusp::USPTransferStreamFrame;
using Phase = nusp::USPTransferStreamPhase;
using Clock = std::chrono::steady_clock;

// The number of file bytes in an upload chunk; the last chunk may be shorter.
constexpr size_t kChunk = 1120;

// Frames that have come in but are not yet taken, oldest first for each session. One mutex and one
// condition variable serve all sessions.
struct streamState {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::deque<Frame>> frames;
};

streamState& streams() {
  static streamState s;
  return s;
}

// Waits for the oldest frame of the session and takes it out of the queue, or returns nothing when
// the time is up. Indexing the map creates an empty queue for an unknown session, so a caller may
// wait before the first frame comes.
std::optional<Frame> nextFrame(uint64_t session, std::chrono::milliseconds wait) {
  auto& st = streams();
  std::unique_lock l(st.mu);
  if (!st.cv.wait_for(l, wait, [&] { return !st.frames[session].empty(); })) return std::nullopt;
  Frame f = std::move(st.frames[session].front());
  st.frames[session].pop_front();
  return f;
}

// Drops the queue with any frames left in it. A frame that comes later starts a new queue.
void forget(uint64_t session) {
  auto& st = streams();
  std::lock_guard l(st.mu);
  st.frames.erase(session);
}

base::Error sendFrame(Node& node, const wg::device::NoisePublicKey& key, const Frame& f) {
  auto b = nusp::EncodeUSPTransferStreamFrame(f);
  if (!b) return b.error();
  return node.SendNUSP(key, *b);
}

std::string frameLine(const Frame& f) {
  std::string line = base::Sprintf("frame phase=%d seq=%d ack=%d offset=%d total=%d final=%t bytes=%d",
                                   static_cast<int>(f.Phase), f.Sequence, f.AckSequence, f.Offset, f.TotalSize,
                                   f.Final, f.Data.size());
  for (const auto& [k, v] : f.Metadata) line += " " + k + "=" + v;
  return line;
}

std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base::HexEncode(base::ByteView(d, sizeof d));
}

std::string option(const Request& r, const std::string& name, std::string fallback = "") {
  auto it = r.options.find(name);
  return it == r.options.end() ? fallback : it->second;
}

// A missing or empty option gives the fallback, and anything left over after the digits is
// refused, so "12x" is an error.
base::Result<uint64_t> number(const Request& r, const std::string& name, uint64_t fallback) {
  const std::string v = option(r, name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (*end != '\0') return base::Unexpected(base::Errorf("bad %s %q", name, v));
  return static_cast<uint64_t>(n);
}

Frame frameOf(uint64_t session, uint64_t request, USPAgentMethod m, Phase p) {
  Frame f;
  f.SessionID = session;
  f.RequestID = request;
  f.Method = m;
  f.Phase = p;
  return f;
}

// 0 stands for no session: the response has no transfer, no session_id, or one that does not begin
// with a number. Upload and download stop there.
uint64_t sessionOf(const nusp::USPAgentResponse& r) {
  if (!r.Transfer) return 0;
  auto it = r.Transfer->Metadata.find("session_id");
  return it == r.Transfer->Metadata.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

// Sends f until a frame of phase want arrives whose acknowledgement reaches
// ack; resends after 2 s, five tries.
base::Result<Frame> exchange(Node& node, const wg::device::NoisePublicKey& key, const Frame& f, Phase want,
                             uint32_t ack) {
  // Each try has its own 2 s, so the exchange gives up after about 10 s.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto e = sendFrame(node, key, f)) return base::Unexpected(e);
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
      auto got = nextFrame(f.SessionID, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      // Frames of another phase or with an older acknowledgement are discarded. A resent chunk 3
      // can bring a second ack for 3 while chunk 4 is pending; 3 < 4, so it does not pass for the
      // answer to 4.
      if (got && got->Phase == want && got->AckSequence >= ack) return *got;
    }
  }
  return base::Unexpected(base::Errorf("no answer to phase %d of session %d", static_cast<int>(f.Phase), f.SessionID));
}

// nusp-upload <key hex> id=<n> src=<file> [path=<p>] [destination=<p>]
//   [size=<text>] [chunks=<n>] [end=complete|abort|vanish]
base::Result<Reply> upload(Node& node, const Request& r) {
  if (r.args.size() != 1 || option(r, "src").empty()) {
    return base::Unexpected(base::Error::New(
        "usage: nusp-upload <key hex> id=<n> src=<file> [path=<p>] [destination=<p>] [size=<text>] [chunks=<n>] "
        "[end=complete|abort|vanish]"));
  }
  auto key = ParseKey(r.args[0]);
  if (!key) return base::Unexpected(key.error());
  auto id = number(r, "id", 1);
  if (!id) return base::Unexpected(id.error());
  auto body = base::ReadFile(option(r, "src"));
  if (!body) return base::Unexpected(body.error());
  // Rounds up: 2500 bytes give (2500 + 1119) / 1120 = 3 chunks. An empty file gives 0, and then
  // the chunk loop does not run at all.
  const size_t total = (body->size() + kChunk - 1) / kChunk;
  auto limit = number(r, "chunks", total);
  if (!limit) return base::Unexpected(limit.error());
  const std::string end = option(r, "end", "complete");

  nusp::USPAgentRequest req;
  req.ID = *id;
  req.Method = USPAgentMethod::Upload;
  nusp::USPTransferRequest t;
  t.Path = option(r, "path", "Device.Test.");
  if (auto d = option(r, "destination"); !d.empty()) t.Metadata["destination"] = d;
  // The size told to the peer is text taken as given, so it can differ from the length of the file
  // that is sent.
  t.Metadata["size"] = option(r, "size", std::to_string(body->size()));
  req.Transfer = t;
  auto resp = callController(node, *key, req, 10s);
  if (!resp) return base::Unexpected(resp.error());
  Reply out;
  describeResponse(*resp, out);
  const uint64_t session = sessionOf(*resp);
  // A refusal is reported through the reply rather than as an error of the verb, and without a
  // session there is nothing to stream.
  if (!resp->Error.empty() || session == 0) return out;

  Frame f = frameOf(session, *id, USPAgentMethod::Upload, Phase::Start);
  auto started = exchange(node, *key, f, Phase::Ack, 0);
  if (!started) return base::Unexpected(started.error());
  f.Phase = Phase::Chunk;
  for (uint32_t seq = 1; seq <= std::min<uint64_t>(*limit, total); ++seq) {
    // Sequence numbers start at 1 and offsets at 0. For 2500 bytes, chunk 3 has offset 2240 and
    // carries the remaining 260 bytes.
    const size_t off = (seq - 1) * kChunk;
    f.Sequence = seq;
    f.Offset = off;
    f.Data.assign(body->begin() + off, body->begin() + std::min(off + kChunk, body->size()));
    // With a chunks option below total, no chunk is marked final, so the peer sees an upload cut
    // short.
    f.Final = seq == total;
    auto acked = exchange(node, *key, f, Phase::Ack, seq);
    if (!acked) return base::Unexpected(acked.error());
  }
  out.lines.push_back(base::Sprintf("sent chunks=%d", std::min<uint64_t>(*limit, total)));
  if (end == "complete") {
    f = frameOf(session, *id, USPAgentMethod::Upload, Phase::Complete);
    auto done = exchange(node, *key, f, Phase::Complete, 0);
    if (!done) return base::Unexpected(done.error());
    out.lines.push_back(frameLine(*done));
  } else if (end == "abort") {
    f = frameOf(session, *id, USPAgentMethod::Upload, Phase::Abort);
    if (auto e = sendFrame(node, *key, f)) return base::Unexpected(e);
  }
  out.value = std::to_string(session);
  // After "vanish" the peer is told nothing more and the session's queue stays, so frames it still
  // sends can be read with nusp-stream.
  if (end != "vanish") forget(session);
  return out;
}

// nusp-download <key hex> id=<n> source=<remote path> out=<file> [path=<p>]
//   [withhold=<ms>]: acknowledges each chunk taken, none until withhold has
//   passed since the first chunk.
base::Result<Reply> download(Node& node, const Request& r) {
  if (r.args.size() != 1 || option(r, "out").empty()) {
    return base::Unexpected(base::Error::New(
        "usage: nusp-download <key hex> id=<n> source=<path> out=<file> [path=<p>] [withhold=<ms>]"));
  }
  auto key = ParseKey(r.args[0]);
  if (!key) return base::Unexpected(key.error());
  auto id = number(r, "id", 1);
  auto withhold = number(r, "withhold", 0);
  if (!id || !withhold) return base::Unexpected(!id ? id.error() : withhold.error());

  nusp::USPAgentRequest req;
  req.ID = *id;
  req.Method = USPAgentMethod::Download;
  nusp::USPTransferRequest t;
  t.Path = option(r, "path", "Device.Test.");
  if (auto s = option(r, "source"); !s.empty()) t.Metadata["source"] = s;
  req.Transfer = t;
  auto resp = callController(node, *key, req, 10s);
  if (!resp) return base::Unexpected(resp.error());
  Reply out;
  describeResponse(*resp, out);
  const uint64_t session = sessionOf(*resp);
  if (!resp->Error.empty() || session == 0) return out;

  std::string data;
  uint32_t expected = 1;
  uint64_t duplicates = 0;
  // Chunks that arrived before their turn, by sequence number. expected is the next one to append,
  // so data holds chunks 1 to expected - 1.
  std::map<uint32_t, base::Bytes> ahead;
  std::optional<Clock::time_point> firstChunk;
  for (;;) {
    // The 10 s start anew with each frame, even one of a phase that is then ignored.
    auto got = nextFrame(session, 10s);
    if (!got) return base::Unexpected(base::Errorf("download session %d stalled at chunk %d", session, expected));
    if (got->Phase == Phase::Start) {
      out.lines.push_back(frameLine(*got));
    } else if (got->Phase == Phase::Chunk) {
      if (!firstChunk) firstChunk = Clock::now();
      // The engine hands payloads to several tasks, so chunks may come out
      // of turn: those ahead wait here until the gap fills.
      if (got->Sequence < expected || ahead.contains(got->Sequence)) {
        ++duplicates;
      } else if (got->Sequence < expected + 64) {
        // Takes numbers from expected to expected + 63. One further on is dropped without being
        // counted, and the acknowledgement does not cover it.
        ahead.emplace(got->Sequence, std::move(got->Data));
      }
      // If chunk 2 comes before chunk 1, it waits and the ack sent is 0. When chunk 1 arrives the
      // loop appends both, expected becomes 3 and the ack is 2.
      for (auto it = ahead.find(expected); it != ahead.end(); it = ahead.find(expected)) {
        data.append(it->second.begin(), it->second.end());
        ahead.erase(it);
        ++expected;
      }
      // Withholding stops only the acknowledgements; chunks are still stored. The first ack after
      // the delay covers all chunks appended so far, but it takes another chunk to trigger it.
      if (Clock::now() - *firstChunk < std::chrono::milliseconds(*withhold)) continue;
      Frame ack = frameOf(session, *id, USPAgentMethod::Download, Phase::Ack);
      // Acknowledgements are cumulative. A duplicate chunk brings the current one again, which
      // helps a sender that missed it.
      ack.AckSequence = expected - 1;
      ack.Offset = data.size();
      if (auto e = sendFrame(node, *key, ack)) return base::Unexpected(e);
    } else if (got->Phase == Phase::Complete) {
      out.lines.push_back(frameLine(*got));
      break;
    }
  }
  forget(session);
  if (auto e = base::WriteFile(option(r, "out"), data, 0600)) return base::Unexpected(e);
  out.lines.push_back(base::Sprintf("bytes=%d sha256=%s duplicates=%d", data.size(), sha256Hex(data), duplicates));
  out.value = std::to_string(session);
  return out;
}

// nusp-stream <key hex> session=<n> phase=<n> [method=<Upload|Download>]
//   [seq=<n>] [data=<text>] [final=1] [wait=<ms>]: one frame, and with
//   wait the next frame of that session.
base::Result<Reply> stream(Node& node, const Request& r) {
  if (r.args.size() != 1) {
    return base::Unexpected(base::Error::New(
        "usage: nusp-stream <key hex> session=<n> phase=<n> [method=<m>] [seq=<n>] [data=<text>] [final=1] "
        "[wait=<ms>]"));
  }
  auto key = ParseKey(r.args[0]);
  if (!key) return base::Unexpected(key.error());
  auto session = number(r, "session", 0);
  auto phase = number(r, "phase", 0);
  auto seq = number(r, "seq", 0);
  auto wait = number(r, "wait", 0);
  if (!session || !phase || !seq || !wait) return base::Unexpected(base::Error::New("bad number"));
  Frame f;
  f.SessionID = *session;
  f.Method = option(r, "method", "Upload") == "Download" ? USPAgentMethod::Download : USPAgentMethod::Upload;
  // The number is not checked against the state of the session, so a frame can be sent out of
  // turn.
  f.Phase = static_cast<Phase>(*phase);
  f.Sequence = static_cast<uint32_t>(*seq);
  const std::string d = option(r, "data");
  f.Data.assign(d.begin(), d.end());
  f.Final = option(r, "final") == "1";
  if (auto e = sendFrame(node, *key, f)) return base::Unexpected(e);
  Reply out;
  if (*wait == 0) return out;
  // This takes the oldest queued frame, which may have come in before the one above was sent.
  auto got = nextFrame(*session, std::chrono::milliseconds(*wait));
  if (!got) return base::Unexpected(base::Errorf("no frame for session %d", *session));
  out.lines.push_back(frameLine(*got));
  return out;
}

}  // namespace

// True means that the payload was a stream frame and is now queued for its session; false leaves
// the message to the caller.
bool observeTransferFrame(const InboundMessage& m) {
  auto f = nusp::DecodeUSPTransferStreamFrame(m.payload);
  if (f.Err) return false;
  auto& st = streams();
  std::lock_guard l(st.mu);
  st.frames[f.Frame.SessionID].push_back(std::move(f.Frame));
  // Waiters for different sessions share the condition variable, so waking just one could wake the
  // wrong one.
  st.cv.notify_all();
  return true;
}

// No value means that the verb is not one of these, which differs from a value that holds an
// error.
std::optional<base::Result<Reply>> handleTransferVerb(Node& node, const Request& r) {
  if (r.verb == "nusp-upload") return upload(node, r);
  if (r.verb == "nusp-download") return download(node, r);
  if (r.verb == "nusp-stream") return stream(node, r);
  return std::nullopt;
}

}  // namespace rodiravo::tools::testhub
