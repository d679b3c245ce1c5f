// The replay table: kept answers of repeated requests, and how every control
// answer is finalised, cut into fragments and sent.
#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "internal/agent/runtime.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_result.hpp"

namespace rodiravo::agent {

using namespace std::chrono_literals;

// One shared instance, so callers can recognise this error by identity.
const base::Error& ErrReadReplayUnavailable() {
  static const base::Error& e = base::Error::Sentinel("read replay unavailable");
  return e;
}
using nusp::USPAgentMethod;
using nusp::USPAgentRequest;

namespace {

// Methods outside this list get no ticket, so a repeat of one simply runs again.
bool isKeptMethod(USPAgentMethod m) {
  switch (m) {
    case USPAgentMethod::Get:
    case USPAgentMethod::Set:
    case USPAgentMethod::Add:
    case USPAgentMethod::Delete:
    case USPAgentMethod::GetInstances:
    case USPAgentMethod::Operate:
    case USPAgentMethod::Notify:
      return true;
    default:
      return false;
  }
}

// Read answers are kept under tighter limits than the others: a shorter life after completion and
// caps on their size.
bool isRead(USPAgentMethod m) { return m == USPAgentMethod::Get || m == USPAgentMethod::GetInstances; }

}  // namespace

// Hashes the encoded request without the two metadata entries that concern how the answer is
// delivered. A repeat that asks for another payload size or for a resend therefore still matches
// the first request.
base::Result<Fingerprint> nuspControlRequestFingerprint(const USPAgentRequest& request) {
  USPAgentRequest copy = request;
  copy.Metadata.erase(std::string(nusp::kMetaResponseMaxControlPayload));
  copy.Metadata.erase(std::string(nusp::kMetaResendFragments));
  // The encoder clears the nested message's ids in place; it is shared.
  if (copy.Message) copy.Message = std::make_shared<nusp::Message>(*copy.Message);
  auto bytes = nusp::EncodeUSPAgentRequest(std::move(copy));
  if (!bytes) return base::Unexpected(base::Errorf("fingerprint NUSP request: %w", bytes.error()));
  Fingerprint out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes->data(), bytes->size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    return base::Unexpected(base::Error::New("fingerprint NUSP request: sha256 failed"));
  }
  return out;
}

size_t uspRuntime::ReplayEntries() {
  std::lock_guard l(controlReplayMu_);
  return controlReplay_.size();
}

// The result takes one of four forms: frames to send again, an error, a ticket for a first
// request, or nothing at all for a method that is not kept. The holder of a ticket must end it
// with completeControlReplay or abortControlReplay; until then, repeats wait as long as their own
// context allows.
controlReplayBegin uspRuntime::beginControlReplay(const base::Context& ctx, const std::string& peer,
                                                  const USPAgentRequest& request) {
  controlReplayBegin out;
  if (!isKeptMethod(request.Method)) return out;
  auto fp = nuspControlRequestFingerprint(request);
  if (!fp) {
    out.err = fp.error();
    return out;
  }
  // A request without a sequence number counts as sequence 0, so its identity is the peer and the
  // request id.
  const uint64_t seq = nusp::ParseMetadataUint(request.Metadata, nusp::kMetaRequestSequence).value_or(0);
  const uspControlReplayKey key{peer, request.ID, seq};
  const bool read = isRead(request.Method);
  std::unique_lock l(controlReplayMu_);
  const auto now = clock_->Now();
  // Expired entries leave the table here, when the next kept request arrives, so ReplayEntries may
  // still count some of them.
  for (auto it = controlReplay_.begin(); it != controlReplay_.end();) {
    it = it->second->expiresAt < now ? controlReplay_.erase(it) : std::next(it);
  }
  if (auto it = controlReplay_.find(key); it != controlReplay_.end()) {
    auto entry = it->second;
    // The same identity with other content is refused; answering it from the table would return
    // the result of a different action.
    if (entry->fingerprint != *fp) {
      out.err = base::Errorf("request identity %d/%d was reused with different action data", request.ID, seq);
      return out;
    }
    // The wait must happen without the lock, because completeControlReplay and abortControlReplay
    // need it to close this signal. For an answered entry the signal is already closed and the
    // wait ends at once.
    auto ready = entry->ready;
    l.unlock();
    if (!ready->Wait(ctx)) {
      out.err = base::Errorf("wait for original request %d: %w", request.ID, ctx.Err());
      return out;
    }
    l.lock();
    // The entry is looked up again because it may have been aborted, dropped as too large or
    // evicted during the wait.
    if (auto again = controlReplay_.find(key); again != controlReplay_.end() && !again->second->frames.empty()) {
      out.frames = again->second->frames;
      return out;
    }
    out.err = read ? ErrReadReplayUnavailable()
                   : base::Errorf("original request %d completed without a replayable response", request.ID);
    return out;
  }
  // A resend for a read that is no longer kept is refused. Running the read again could give other
  // values, which would not fit the fragments the peer already holds.
  if (read && nusp::ResendFragments(request.Metadata)) {
    out.err = ErrReadReplayUnavailable();
    return out;
  }
  // A full table gives up the answered entry that expires first. Entries without frames are still
  // running and are passed over, since dropping one would let a repeat start the same command
  // twice. If all are running, the new request is refused.
  if (controlReplay_.size() >= kReplayMaxEntries) {
    auto victim = controlReplay_.end();
    for (auto it = controlReplay_.begin(); it != controlReplay_.end(); ++it) {
      if (it->second->frames.empty()) continue;
      if (victim == controlReplay_.end() || it->second->expiresAt < victim->second->expiresAt) victim = it;
    }
    if (victim == controlReplay_.end()) {
      out.err = base::Error::New("reliable control queue is full");
      return out;
    }
    controlReplay_.erase(victim);
  }
  auto entry = std::make_shared<uspControlReplayEntry>();
  entry->fingerprint = *fp;
  entry->read = read;
  // A command allowed longer than that stays joinable until its own end,
  // so a repeat never starts it a second time.
  std::chrono::nanoseconds inFlight = 120s;
  // A deadline 300 s away keeps the entry for 300 s, one 30 s away for 120 s. The deadline is on
  // the steady clock and expiresAt on the system clock, so only the remaining time is carried
  // over.
  if (auto dl = ctx.Deadline()) inFlight = std::max<std::chrono::nanoseconds>(inFlight, *dl - std::chrono::steady_clock::now());
  entry->expiresAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(inFlight);
  controlReplay_.emplace(key, entry);
  // The fingerprint travels with the ticket so that a late completion cannot fill a newer entry
  // under the same key.
  out.ticket = uspControlReplayTicket{key, *fp};
  return out;
}

void uspRuntime::completeControlReplay(const std::optional<uspControlReplayTicket>& ticket,
                                       const std::vector<base::Bytes>& frames) {
  // Empty frames mark an entry as still running, so an empty answer cannot be stored; such a
  // request has to be ended by abortControlReplay.
  if (!ticket || frames.empty()) return;
  std::lock_guard l(controlReplayMu_);
  auto it = controlReplay_.find(ticket->key);
  if (it == controlReplay_.end() || it->second->fingerprint != ticket->fingerprint || !it->second->frames.empty()) return;
  auto entry = it->second;
  size_t sum = 0;
  for (const auto& f : frames) sum += f.size();
  // A read answer above the limit is not kept. Closing the signal wakes the waiting repeats, which
  // find no entry and get ErrReadReplayUnavailable.
  if (entry->read && sum > kReplayMaxReadBytes) {
    controlReplay_.erase(it);
    entry->ready->Close();
    return;
  }
  entry->frames = frames;
  entry->bytes = sum;
  // The lifetime starts anew at completion, replacing the longer or shorter time set for the
  // running request.
  entry->expiresAt = clock_->Now() + (entry->read ? 30s : 120s);
  entry->ready->Close();
  if (entry->read) trimReadReplayLocked(ticket->key);
}

// Evicts kept reads, earliest expiry first, until their sum fits; the caller holds
// controlReplayMu_. The entry just stored is exempt, so its waiters can still find it. With sizes
// 3, 4 and 5, a cap of 8 and the 5 just stored, the sum 12 drops the 3, then 9 drops the 4, if
// they expire in that order.
void uspRuntime::trimReadReplayLocked(const uspControlReplayKey& key) {
  for (;;) {
    size_t total = 0;
    auto victim = controlReplay_.end();
    for (auto it = controlReplay_.begin(); it != controlReplay_.end(); ++it) {
      const auto& e = *it->second;
      if (!e.read || e.frames.empty()) continue;
      total += e.bytes;
      if (it->first == key) continue;
      if (victim == controlReplay_.end() || e.expiresAt < victim->second->expiresAt) victim = it;
    }
    if (total <= kReplayMaxReadTotal || victim == controlReplay_.end()) return;
    controlReplay_.erase(victim);
  }
}

// Removes a request that ended without an answer, so a later repeat can run afresh. Repeats
// already waiting are woken and get an error. An entry that has its answer is left alone.
void uspRuntime::abortControlReplay(const std::optional<uspControlReplayTicket>& ticket) {
  if (!ticket) return;
  std::lock_guard l(controlReplayMu_);
  auto it = controlReplay_.find(ticket->key);
  if (it == controlReplay_.end() || it->second->fingerprint != ticket->fingerprint || !it->second->frames.empty()) return;
  auto entry = it->second;
  controlReplay_.erase(it);
  entry->ready->Close();
}

base::Result<std::vector<base::Bytes>> uspRuntime::fragmentControlPayload(base::ByteView payload,
                                                                          const USPAgentRequest& request) {
  int64_t size = nusp::RequestedResponseMaxControlPayload(request.Metadata, nusp::kDefaultControlDatagramSize);
  // A fragment carries no length, and the tunnel pads each datagram to 16
  // bytes: padding inside a middle fragment would corrupt the joined answer,
  // so every datagram but the last is a whole number of 16-byte blocks.
  size -= size % 16;
  // A requested size of 1000 becomes 992, which is 62 blocks. A size of 20 becomes 16 and is then
  // raised to 32, still a whole number of blocks.
  return nusp::FragmentUSPControlPayload(payload, request.ID, std::max<int64_t>(size, 32));
}

base::Error uspRuntime::sendControlFrames(const ReplyFunc& reply, const std::vector<base::Bytes>& frames,
                                          const USPAgentRequest& request) {
  if (!reply) return base::Errorf("missing reply transport for request %d", request.ID);
  // A closed runtime's answers would leave through a tunnel it no longer owns.
  if (closed_) return base::Errorf("runtime closed: answer to request %d not sent", request.ID);
  // Counted before sending, so an answer that fails on the way is included.
  stats_.outboundResponses.fetch_add(1);
  stats_.responseFragmentsSent.fetch_add(frames.size());
  if (frames.size() > 1) {
    stats_.fragmentedResponses.fetch_add(1);
    size_t wire = 0;
    for (const auto& f : frames) wire += f.size();
    base::Logf("[USP] fragmented control response: request=%d method=%s budget=%d fragments=%d wire_bytes=%d",
               request.ID, nusp::String(request.Method),
               nusp::RequestedResponseMaxControlPayload(request.Metadata, nusp::kDefaultControlDatagramSize),
               frames.size(), wire);
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (auto e = reply(frames[i])) return e;
    // Long answers pause for 1 ms after every 16th frame: 40 frames pause after the 16th and the
    // 32nd, while 16 frames or fewer go out without a pause.
    if (frames.size() > 16 && (i + 1) % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  return {};
}

}  // namespace rodiravo::agent
