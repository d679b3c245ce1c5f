// In-tunnel transfer sessions: the control request opens a session, the
// file's bytes then travel as stream frames, acknowledged in a window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>

#include "internal/agent/runtime.hpp"
#include "internal/agent/transfer.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

using nusp::USPAgentMethod;
using nusp::USPTransferStreamFrame;
using Phase = nusp::USPTransferStreamPhase;
using Clock = std::chrono::steady_clock;

namespace {
// Runs in-tunnel transfers from the control request to the last frame. A request opens a file,
// enters a session in streams_ and answers with its id. Upload frames are then written on the
// calling thread under the session's mu, while a download is sent by a pool worker that waits for
// acknowledgements under ackMu. An idle thread aborts silent uploads, and Close stops everything.
// mu_ guards streams_ and closed_; it may be taken while a session's mu is held, so a session's mu
// must not be taken while mu_ is held.
constexpr size_t kUploadBuffer = 8960;
// An acknowledgement dropped from a full queue costs time but no data: a later one covers it, or
// the sender resends after its wait.
constexpr size_t kAckQueue = 16;

const char* methodName(USPAgentMethod m) { return m == USPAgentMethod::Upload ? "Upload" : "Download"; }
}  // namespace

// One open transfer, held by shared_ptr so that a thread still using it outlives its entry in the
// table. For a download, transferred and nextSequence belong to the sender thread; for an upload
// they change under mu.
struct uspTransferSession {
  uint64_t id = 0;
  uint64_t requestID = 0;
  USPAgentMethod method = USPAgentMethod::None;
  std::string peerPublicKeyHex;
  Clock::time_point startedAt;
  uspTransferSessions::Reply send;
  std::string path;
  std::string requestPath;
  std::string contentType;
  int64_t totalSize = 0;
  // For an upload, the bytes accepted, including those still in writer; for a download, the bytes
  // the peer has acknowledged.
  int64_t transferred = 0;
  // Sequences start at 1, which leaves acknowledgement 0 to mean that nothing has arrived.
  uint32_t nextSequence = 1;

  // Upload: frames of one session are handled one at a time under mu.
  std::mutex mu;
  int fd = -1;
  std::string writer;  // buffered bytes not yet in the file
  // Set once under mu and never cleared; it decides which of several paths gets to finish the
  // upload.
  bool ended = false;
  Clock::time_point lastFrame;

  // Download: acknowledgements from the frame handler to the sender.
  std::mutex ackMu;
  std::condition_variable ackCv;
  std::deque<uint32_t> acks;
  // Set when the sender's context ends and never reset, so later waits return at once.
  bool wake = false;

  ~uspTransferSession() {
    if (fd >= 0) ::close(fd);
  }
  // Writes until the buffer is empty, since write may take only part of it. On failure the part
  // already written is cut from the front: with 10000 bytes buffered and 4096 written, 5904
  // remain, and a later flush does not write the first 4096 again.
  base::Error flush() {
    std::string_view d = writer;
    while (!d.empty()) {
      const ssize_t n = ::write(fd, d.data(), d.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        writer.erase(0, writer.size() - d.size());
        return base::PathError("write", path, err);
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    writer.clear();
    return {};
  }
  // Gathers small chunks to save system calls. Success may mean only that the data is buffered, so
  // whoever ends the upload must flush.
  base::Error write(base::ByteView data) {
    writer.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (writer.size() >= kUploadBuffer) return flush();
    return {};
  }
  void closeFile() {
    if (fd >= 0) ::close(fd);
    // Marks the file as closed, so neither the destructor nor a second call closes a descriptor
    // number that may have been reused.
    fd = -1;
  }
  USPTransferStreamFrame frame(Phase p) const {
    USPTransferStreamFrame f;
    f.SessionID = id;
    f.RequestID = requestID;
    f.Method = method;
    f.Phase = p;
    return f;
  }
};

std::shared_ptr<uspTransferSessions> uspTransferSessions::New(uspRuntimeStats& stats, std::string transferDir,
                                                              ControlReplyFunc controlReply, TransferLimits limits) {
  std::shared_ptr<uspTransferSessions> s(
      new uspTransferSessions(stats, std::move(transferDir), std::move(controlReply), limits));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // A limit of 0 still gives the pool a valid size of 1.
  const size_t cap = std::max<size_t>(limits.perPeerSessions, 1);
  s->senders_ = std::make_unique<base::WorkPool>("transfer sender", cap, cap);
  return s;
}

uspTransferSessions::~uspTransferSessions() { Close(); }

// Safe to repeat: the second call sees closed_ and returns. The flag is set under mu_ before
// anything is stopped, so no sender is submitted to the pool once it is being taken down.
void uspTransferSessions::Close() {
  std::vector<std::shared_ptr<uspTransferSession>> uploads;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      if (s->method == USPAgentMethod::Upload) uploads.push_back(s);
    }
  }
  cancel_();
  cv_.notify_all();
  // Done after mu_ is released, because abortUpload takes the session's mu and then mu_.
  for (auto& s : uploads) abortUpload(s, base::Error::New("transfer sessions closed"));
  senders_.reset();  // joins the senders, which end on the cancel
  // The idle thread must not be the one to call Close, as it would join itself.
  if (idle_.joinable()) idle_.join();
}

size_t uspTransferSessions::Open() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void uspTransferSessions::remove(uint64_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
}

void uspTransferSessions::idleLoop() {
  // A quarter of the idle limit, held between 10 ms and 1 s: a limit of 2 s is checked each 500
  // ms, one of 60 s each second and not each 15 s.
  const auto step = std::max<std::chrono::nanoseconds>(limits_.uploadIdle / 4, std::chrono::milliseconds(10));
  std::unique_lock lk(mu_);
  while (!closed_) {
    cv_.wait_for(lk, std::min<std::chrono::nanoseconds>(step, std::chrono::seconds(1)));
    // Close may have run during the wait, and it aborts the uploads itself.
    if (closed_) break;
    std::vector<std::shared_ptr<uspTransferSession>> uploads;
    for (auto& [id, s] : streams_) {
      if (s->method == USPAgentMethod::Upload) uploads.push_back(s);
    }
    // The copied pointers keep the sessions alive while mu_ is free, so the checks below can take
    // each session's mu.
    lk.unlock();
    const auto now = Clock::now();
    for (auto& s : uploads) {
      bool idle = false;
      {
        std::lock_guard sl(s->mu);
        idle = !s->ended && now - s->lastFrame >= limits_.uploadIdle;
      }
      if (idle) {
        abortUpload(s, base::Errorf("upload session idle for %v", limits_.uploadIdle));
      }
    }
    lk.lock();
  }
}

// Ends an upload and deletes its partial file. Close, the idle thread and the peer's abort frame
// may all arrive here; the first to set ended does the work and the others return, so the abort is
// counted once. The caller must hold neither the session's mu nor mu_.
void uspTransferSessions::abortUpload(const std::shared_ptr<uspTransferSession>& s, const base::Error& why) {
  {
    std::lock_guard sl(s->mu);
    if (s->ended) return;
    s->ended = true;
    if (s->fd >= 0) (void)s->flush();
    s->closeFile();
    ::unlink(s->path.c_str());
  }
  remove(s->id);
  recordTransferSessionAbort(*s, why);
}

// Adds the finished transfer to the shared counters, which other threads may update at the same
// time.
void uspTransferSessions::recordTransferSessionComplete(const uspTransferSession& s) {
  stats_.transferSessionsCompleted.fetch_add(1);
  stats_.transferPayloadBytes.fetch_add(static_cast<uint64_t>(std::max<int64_t>(s.transferred, 0)));
  const auto d = Clock::now() - s.startedAt;
  if (d.count() > 0) {
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    stats_.transferDurationNS.fetch_add(ns);
    uint64_t cur = stats_.transferDurationMaxNS.load();
    // A failed exchange reloads cur, so the loop ends when ns is stored or a larger value is
    // found: with ns 50 and cur 40, another thread storing 60 makes cur 60 and stops it.
    while (ns > cur && !stats_.transferDurationMaxNS.compare_exchange_weak(cur, ns)) {
    }
  }
  base::Logf("[USP] transfer session completed: peer=%s session=%d method=%s bytes=%d duration=%s",
             s.peerPublicKeyHex, s.id, methodName(s.method), s.transferred,
             std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Adds to the durations as a completed transfer does, but leaves transferPayloadBytes alone.
void uspTransferSessions::recordTransferSessionAbort(const uspTransferSession& s, const base::Error& err) {
  stats_.transferSessionsAborted.fetch_add(1);
  const auto d = Clock::now() - s.startedAt;
  if (d.count() > 0) {
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    stats_.transferDurationNS.fetch_add(ns);
    uint64_t cur = stats_.transferDurationMaxNS.load();
    while (ns > cur && !stats_.transferDurationMaxNS.compare_exchange_weak(cur, ns)) {
    }
  }
  const auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  if (err) {
    base::Logf("[USP] transfer session aborted: peer=%s session=%d method=%s bytes=%d duration=%s err=%v",
               s.peerPublicKeyHex, s.id, methodName(s.method), s.transferred, dur, err);
  } else {
    base::Logf("[USP] transfer session aborted: peer=%s session=%d method=%s bytes=%d duration=%s",
               s.peerPublicKeyHex, s.id, methodName(s.method), s.transferred, dur);
  }
}

// Encodes and sends one frame. The counters go up before the send, so they count attempts,
// including those that the transport then refuses.
base::Error uspTransferSessions::sendStream(uspTransferSession* s, USPTransferStreamFrame frame) {
  if (!s || !s->send) return base::Error::New("transfer stream transport unavailable");
  auto enc = nusp::EncodeUSPTransferStreamFrame(frame);
  if (!enc) return enc.error();
  stats_.transferFramesSent.fetch_add(1);
  stats_.transferFrameBytesSent.fetch_add(enc->size());
  return s->send(*enc);
}

// Picks the target from the URI, then the "destination" metadata, then Filename, and opens it at
// once, so a bad target is reported in the control response. Only with none of these does it use
// the checked transfer folder, under a name made from Path.
base::Result<std::shared_ptr<uspTransferSession>> uspTransferSessions::startUploadSession(
    const std::string& peer, const Reply& reply, const nusp::USPAgentRequest& request) {
  const auto& t = *request.Transfer;
  std::string target = localPathFromURI(t.URI);
  if (target.empty()) target = transferMeta(t.Metadata, "destination");
  if (target.empty()) target = std::string(base::TrimSpace(t.Filename));
  int fd = -1;
  if (target.empty()) {
    const std::string name = sanitizeTransferName(t.Path) + ".upload";
    target = (std::filesystem::path(dir_) / name).string();
    auto r = createInTransferDirectory(dir_, name, 0666);
    if (!r) return r.error();
    fd = *r;
  } else {
    const std::string parent = std::filesystem::path(target).parent_path().string();
    if (!parent.empty()) {
      // A bare file name has no parent and skips this step.
      if (auto e = base::EnsureDir(parent, 0755)) return e;
    }
    fd = base::CreateFileFd(target, 0666);
    if (fd < 0) return base::PathError("open", target, errno);
  }
  auto s = std::make_shared<uspTransferSession>();
  s->fd = fd;
  s->id = nextID_.fetch_add(1) + 1;
  s->requestID = request.ID;
  s->method = USPAgentMethod::Upload;
  s->peerPublicKeyHex = peer;
  s->startedAt = s->lastFrame = Clock::now();
  s->send = reply;
  s->path = target;
  s->requestPath = t.Path;
  // Only the size the peer announced; it is reported back in frames and does not limit what is
  // written. Missing or malformed text gives 0.
  s->totalSize = parseTransferSize(transferMeta(t.Metadata, "size"));
  return s;
}

// Looks for the source in the same order as an upload looks for its target, but has no default. It
// only checks that the path exists and notes its size; the sender opens the file later and aborts
// the session if it has gone by then.
base::Result<std::shared_ptr<uspTransferSession>> uspTransferSessions::startDownloadSession(
    const std::string& peer, const Reply& reply, const nusp::USPAgentRequest& request) {
  const auto& t = *request.Transfer;
  std::string src = localPathFromURI(t.URI);
  if (src.empty()) src = transferMeta(t.Metadata, "source");
  if (src.empty()) src = std::string(base::TrimSpace(t.Filename));
  if (src.empty()) return base::Error::New("download source not provided for tunnel transfer");
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return base::PathError("stat", src, errno);
  auto s = std::make_shared<uspTransferSession>();
  s->id = nextID_.fetch_add(1) + 1;
  s->requestID = request.ID;
  s->method = USPAgentMethod::Download;
  s->peerPublicKeyHex = peer;
  s->startedAt = s->lastFrame = Clock::now();
  s->send = reply;
  s->path = src;
  s->requestPath = t.Path;
  s->contentType = t.ContentType;
  s->totalSize = static_cast<int64_t>(st.st_size);
  return s;
}

// Checks the request, registers the session, replies, and only then starts a download's sender.
// Failures before registration are answered through controlReply_ when a reply path and a valid
// method exist.
base::Error uspTransferSessions::handleTransferControlRequest(const base::Context&, const std::string& peer,
                                                             const Reply& reply, const nusp::USPAgentRequest& request) {
  nusp::USPAgentResponse resp;
  resp.ID = request.ID;
  resp.Method = request.Method;
  if (!request.Transfer) {
    resp.Error = "transfer request missing transfer block";
    if (!reply) return base::Errorf("missing reply transport for transfer request %d", request.ID);
    return controlReply_(reply, request, std::move(resp));
  }
  if (!reply) return base::Errorf("missing reply transport for transfer request %d", request.ID);
  if (request.Method != USPAgentMethod::Upload && request.Method != USPAgentMethod::Download) {
    return base::Errorf("unsupported transfer method %d", static_cast<int>(request.Method));
  }
  // One peer cannot hold more than its share of open files and senders.
  size_t mine = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      resp.Error = "transfer sessions closed";
      return controlReply_(reply, request, std::move(resp));
    }
    for (const auto& [id, s] : streams_) {
      // Keys are hex text, so the same peer may be spelled in either case.
      if (base::EqualFold(s->peerPublicKeyHex, peer)) ++mine;
    }
  }
  // With a limit of 4, a peer holding 3 sessions may open one more and a peer holding 4 is
  // refused.
  if (mine >= limits_.perPeerSessions) {
    resp.Error = base::Sprintf("too many open transfer sessions (%d)", mine);
    return controlReply_(reply, request, std::move(resp));
  }
  auto started = request.Method == USPAgentMethod::Upload ? startUploadSession(peer, reply, request)
                                                          : startDownloadSession(peer, reply, request);
  if (!started) {
    resp.Error = started.error().Text();
    return controlReply_(reply, request, std::move(resp));
  }
  std::shared_ptr<uspTransferSession> s = *started;
  {
    std::lock_guard lk(mu_);
    // Entered before the reply goes out, because the peer may send its first frame as soon as it
    // learns the id.
    streams_[s->id] = s;
    // The idle watch starts with the first upload: most agents never get one.
    // No ownership: Close (the destructor's too) joins it, so the table is
    // never destroyed on its own thread.
    if (s->method == USPAgentMethod::Upload && !closed_ && !idle_.joinable()) {
      try {
        idle_ = std::thread([this] { idleLoop(); });
      } catch (const std::system_error&) {
        // unwatched; the next upload tries again
      }
    }
  }
  stats_.transferSessionsStarted.fetch_add(1);
  nusp::USPTransferResult tr;
  tr.Path = request.Transfer->Path;
  tr.URI = "file://" + s->path;
  // An upload has received nothing yet, so it reports 0.
  tr.Bytes = s->method == USPAgentMethod::Download ? s->totalSize : 0;
  tr.Metadata = {{"transport", "wg-stream"},
                 {"session_id", std::to_string(s->id)},
                 {"chunk_size", std::to_string(limits_.chunkSize)},
                 {s->method == USPAgentMethod::Upload ? "destination" : "source", s->path}};
  resp.Transfer = tr;
  // Without the reply the peer does not know the session id, so the session is ended here and does
  // not wait for the idle limit.
  if (auto e = controlReply_(reply, request, std::move(resp))) {
    {
      std::lock_guard sl(s->mu);
      s->ended = true;
      s->closeFile();
    }
    remove(s->id);
    recordTransferSessionAbort(*s, e);
    return e;
  }
  if (s->method == USPAgentMethod::Download) {
    bool running = false;
    {
      std::lock_guard lk(mu_);
      // Checked under mu_, as Close sets the flag under it before it resets senders_.
      if (closed_) {
        streams_.erase(s->id);
        return {};
      }
      // Close waits for every sender before the table goes.
      running = senders_->TrySubmit([this, s] { streamDownloadSession(s); });
      // TrySubmit does not queue beyond the pool's limit; a refused session must leave the table,
      // as no sender will remove it.
      if (!running) streams_.erase(s->id);
    }
    if (!running) {
      {
        std::lock_guard sl(s->mu);
        s->ended = true;
        s->closeFile();
      }
      recordTransferSessionAbort(*s, base::Error::New("too many open transfer sessions"));
    }
  }
  return {};
}

// Finds the session under mu_ and handles the frame outside it. The shared pointer keeps the
// session valid even if another thread removes the entry meanwhile.
base::Error uspTransferSessions::handleTransferStreamFrame(const std::string& peer, const USPTransferStreamFrame& frame) {
  std::shared_ptr<uspTransferSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(frame.SessionID);
    if (it != streams_.end()) s = it->second;
  }
  if (!s) {
    stats_.transferUnknownSessions.fetch_add(1);
    return base::Errorf("unknown transfer stream session %d", frame.SessionID);
  }
  // Knowing an id is not enough: the frame must come from the peer that opened the session.
  if (!base::EqualFold(base::TrimSpace(peer), s->peerPublicKeyHex)) {
    stats_.transferUnknownSessions.fetch_add(1);
    return base::Errorf("transfer stream session %d from unauthorized peer", frame.SessionID);
  }
  if (s->method == USPAgentMethod::Upload) return handleUploadStreamFrame(s, frame);
  if (s->method == USPAgentMethod::Download) {
    if (frame.Phase == Phase::Ack) {
      std::lock_guard al(s->ackMu);
      if (s->acks.size() < kAckQueue) s->acks.push_back(frame.AckSequence);  // full: dropped
      s->ackCv.notify_one();
    }
    return {};
  }
  return base::Errorf("unsupported session method %d", static_cast<int>(s->method));
}

// Takes one upload frame under the session's mu, so sequence, buffer and counters move together.
// Chunks are accepted strictly in order.
base::Error uspTransferSessions::handleUploadStreamFrame(const std::shared_ptr<uspTransferSession>& sp,
                                                         const USPTransferStreamFrame& frame) {
  uspTransferSession* s = sp.get();
  std::unique_lock sl(s->mu);
  // The session may have ended between the lookup and this lock.
  if (s->ended) {
    stats_.transferUnknownSessions.fetch_add(1);
    return base::Errorf("unknown transfer stream session %d", frame.SessionID);
  }
  // Any frame counts as activity, even a chunk that is out of order.
  s->lastFrame = Clock::now();
  auto ack = [&](uint32_t seq, bool final) {
    USPTransferStreamFrame a = s->frame(Phase::Ack);
    a.Offset = static_cast<uint64_t>(s->transferred);
    a.TotalSize = static_cast<uint64_t>(std::max<int64_t>(s->totalSize, 0));
    a.AckSequence = seq;
    a.Final = final;
    return a;
  };
  switch (frame.Phase) {
    case Phase::Start:
      return sendStream(s, ack(0, false));
    case Phase::Chunk: {
      // Repeats the last acknowledgement and discards the data: when 5 is expected, both a
      // repeated 4 and an early 7 are answered with 4.
      if (frame.Sequence != s->nextSequence) return sendStream(s, ack(s->nextSequence - 1, false));
      if (s->fd < 0) return base::Errorf("upload session %d missing target file", s->id);
      if (auto e = s->write(frame.Data)) return e;
      if (frame.Final) {
        // The final chunk is acknowledged only after all buffered bytes have been written to the
        // file.
        if (auto e = s->flush()) return e;
      }
      s->transferred += static_cast<int64_t>(frame.Data.size());
      s->nextSequence++;
      return sendStream(s, ack(frame.Sequence, frame.Final));
    }
    case Phase::Complete: {
      if (s->fd >= 0) {
        if (auto e = s->flush()) return e;
      }
      s->closeFile();
      // Set while mu is still held, so the idle thread cannot abort the upload and delete the
      // finished file.
      s->ended = true;
      remove(s->id);
      USPTransferStreamFrame done = s->frame(Phase::Complete);
      done.Final = true;
      done.AckSequence = s->nextSequence - 1;
      done.Offset = static_cast<uint64_t>(s->transferred);
      // The announced size may be 0 or too small: with 0 announced and 300 received, the total is
      // 300.
      done.TotalSize = static_cast<uint64_t>(std::max(s->totalSize, s->transferred));
      done.Metadata = {{"destination", s->path}};
      auto e = sendStream(s, done);
      sl.unlock();
      if (e) {
        recordTransferSessionAbort(*s, e);
        return e;
      }
      recordTransferSessionComplete(*s);
      return {};
    }
    case Phase::Abort:
      // abortUpload locks mu itself, and a std::mutex cannot be locked twice by one thread.
      sl.unlock();
      abortUpload(sp, base::Error::New("upload stream aborted by peer"));
      return {};
    default:
      return {};
  }
}

// Sends a file with a sliding window on a pool thread: fill the window, wait for an
// acknowledgement, drop what it covers, and resend the rest when none comes in time. senderLimit
// bounds the whole run, and cancelling ctx_ ends it early.
void uspTransferSessions::streamDownloadSession(const std::shared_ptr<uspTransferSession>& s) {
  auto [ctx, cancel] = base::WithTimeout(ctx_, limits_.senderLimit);
  struct release {
    base::CancelFunc c;
    ~release() { c(); }
  } rel{cancel};
  // Wakes the sender when the context ends. The flag is set under ackMu, so it cannot slip in
  // between a waiter's check and its sleep.
  auto reg = ctx.OnDone([s] {
    std::lock_guard al(s->ackMu);
    s->wake = true;
    s->ackCv.notify_all();
  });
  struct stopReg {
    base::DoneRegistration& r;
    // sr is destroyed before rel, so the registration is stopped before the context is cancelled.
    ~stopReg() { r.Stop(); }
  } sr{reg};
  {
    std::unique_lock al(s->ackMu);
    // A pause between the control reply and the first frame; only the end of the context cuts it
    // short, not an early acknowledgement.
    s->ackCv.wait_for(al, limits_.startPause, [&] { return s->wake; });
  }
  const int fd = base::OpenFileFd(s->path);
  if (fd < 0) {
    const base::Error e = base::PathError("open", s->path, errno);
    // closer does not exist yet, so the entry is removed by hand.
    remove(s->id);
    recordTransferSessionAbort(*s, e);
    return;
  }
  struct closer {
    int fd;
    uspTransferSessions* self;
    uint64_t id;
    // Covers each return below. Where the entry is already gone, the second remove finds nothing
    // and does no harm.
    ~closer() {
      ::close(fd);
      self->remove(id);
    }
  } cl{fd, this, s->id};
  // The entry goes before the end is recorded, so a count seen means a free slot.
  auto abort = [&](const base::Error& e) {
    remove(s->id);
    recordTransferSessionAbort(*s, e);
  };

  USPTransferStreamFrame start = s->frame(Phase::Start);
  start.Path = s->requestPath;
  start.Filename = std::filesystem::path(s->path).filename().string();
  start.ContentType = s->contentType;
  start.TotalSize = static_cast<uint64_t>(std::max<int64_t>(s->totalSize, 0));
  (void)sendStream(s.get(), start);

  struct pending {
    uint32_t seq;
    USPTransferStreamFrame frame;
    size_t size;
  };
  std::deque<pending> window;  // ascending sequences
  bool eof = false;
  std::vector<uint8_t> buf(limits_.chunkSize);
  for (;;) {
    // Reads ahead only as far as the window allows, so at most window times chunkSize bytes are
    // held for resending.
    while (!eof && window.size() < limits_.window) {
      ssize_t r;
      do {
        r = ::read(fd, buf.data(), buf.size());
      } while (r < 0 && errno == EINTR);
      if (r < 0) return abort(base::PathError("read", s->path, errno));
      const size_t n = static_cast<size_t>(r);
      // A file read gives its end as a read of nothing, never with data.
      if (n == 0) eof = true;
      if (n == 0) break;
      uint64_t off = static_cast<uint64_t>(s->transferred);
      // transferred counts acknowledged bytes only, so those in flight are added: 2000
      // acknowledged and two chunks of 1000 waiting put the next one at 4000.
      for (const auto& p : window) off += p.size;
      USPTransferStreamFrame c = s->frame(Phase::Chunk);
      c.Sequence = s->nextSequence;
      c.Offset = off;
      c.TotalSize = static_cast<uint64_t>(std::max<int64_t>(s->totalSize, 0));
      c.Data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // The whole frame is kept, so a resend needs no second read and carries the same sequence
      // and offset.
      window.push_back({c.Sequence, c, n});
      if (auto e = sendStream(s.get(), c)) return abort(e);
      s->nextSequence++;
    }
    // The end of the file is not enough; each chunk must have been acknowledged too.
    if (window.empty() && eof) break;
    // Wait for an acknowledgement; those queued meanwhile are taken at once
    // (they are cumulative: the highest counts), so the window refills in
    // one go and not one wake-up per chunk.
    std::optional<uint32_t> got;
    {
      std::unique_lock al(s->ackMu);
      s->ackCv.wait_for(al, limits_.ackWait, [&] { return !s->acks.empty() || s->wake; });
      // Queued values 3, 5 and 4 give 5.
      for (uint32_t a : s->acks) got = std::max(got.value_or(a), a);
      s->acks.clear();
    }
    if (got) {
      // With 4, 5 and 6 in the window, an acknowledgement of 5 drops 4 and 5 and keeps 6. An old
      // value such as 3 drops nothing.
      while (!window.empty() && window.front().seq <= *got) {
        s->transferred += static_cast<int64_t>(window.front().size);
        window.pop_front();
      }
      continue;
    }
    stats_.transferAckTimeouts.fetch_add(1);
    // The wait also ends without an acknowledgement when the context does; that must abort and not
    // resend.
    if (base::Error e = ctx.Err()) return abort(e);
    size_t resent = 0;
    base::Error sendErr;
    // Resends the whole window in order, since a receiver that takes chunks only in sequence
    // discards those after a gap.
    for (const auto& p : window) {
      if ((sendErr = sendStream(s.get(), p.frame))) break;
      ++resent;
    }
    if (resent > 0) {
      stats_.transferChunkResends.fetch_add(resent);
      base::Logf("[USP] resending pending transfer chunks: peer=%s session=%d method=%s chunks=%d",
                 s->peerPublicKeyHex, s->id, methodName(s->method), resent);
    }
    if (sendErr) return abort(base::Errorf("timed out waiting for transfer acknowledgement: %v", sendErr));
  }
  USPTransferStreamFrame done = s->frame(Phase::Complete);
  done.Final = true;
  // The last sequence sent, or 0 for an empty file, which has no chunks.
  done.AckSequence = s->nextSequence - 1;
  done.Offset = static_cast<uint64_t>(s->transferred);
  // The file may have grown since its size was taken, so the larger count is reported.
  done.TotalSize = static_cast<uint64_t>(std::max(s->totalSize, s->transferred));
  done.Metadata = {{"source", s->path}};
  if (auto e = sendStream(s.get(), done)) return abort(e);
  remove(s->id);
  recordTransferSessionComplete(*s);
}

}  // namespace rodiravo::agent
