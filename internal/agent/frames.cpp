// Controller frame handling: what a payload is, who may ask, running a
// request under its deadline, and building the answer.
#include <algorithm>

#include "internal/agent/cache_file.hpp"
#include "internal/agent/operate.hpp"
#include "internal/agent/runtime.hpp"
#include "internal/agent/task_pool.hpp"
#include "internal/base/cancel_guard.hpp"
#include "internal/base/channel.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/log_limiter.hpp"
#include "internal/base/strings.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_result.hpp"
#include "internal/nusp/stream_frame.hpp"

namespace rodiravo::agent {

using nusp::USPAgentMethod;
using nusp::USPAgentRequest;
using nusp::USPAgentResponse;

namespace {

// The first bytes for a log line. The minimum keeps the range inside a payload shorter than four
// bytes.
std::vector<uint8_t> head4(base::ByteView payload) {
  return {payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, payload.size()))};
}

// Repeats the request's ID and method, by which the asker can match the error to its request.
USPAgentResponse errorResponse(const USPAgentRequest& req, std::string text, nusp::Metadata meta) {
  USPAgentResponse r;
  r.ID = req.ID;
  r.Method = req.Method;
  r.Metadata = std::move(meta);
  r.Error = std::move(text);
  return r;
}

// Wraps the handler's result so that the receiver can tell two failures apart: no result arrived
// at all, or one arrived and holds an error.
struct requestResult {
  base::Result<USPAgentResponse> resp;
};

}  // namespace

// Picks frames by position and keeps their order. Of three frames, the indices 0, 2 and 9 select
// the first and the third; an index past the end selects nothing.
std::vector<base::Bytes> selectControlFrames(const std::vector<base::Bytes>& frames,
                                             const nusp::FragmentIndexSet& indices) {
  std::vector<base::Bytes> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The bound is tested before the cast, so a large position cannot wrap round to a small index.
    if (i <= nusp::kMaxResendIndex && indices.Contains(static_cast<uint32_t>(i))) out.push_back(frames[i]);
  }
  return out;
}

bool uspRuntime::isControllerPeer(std::string_view peer) const {
  // Without this test an empty configured key would equal an empty peer name and so accept it as
  // the controller.
  if (controllerPublicKeyHex_.empty()) return false;
  return base::EqualFold(base::TrimSpace(peer), controllerPublicKeyHex_);
}

bool uspRuntime::dispatchResponse(const USPAgentResponse&) {
  // Nothing waits for the controller's answers (Notify requests are not
  // awaited), so there is never a pending entry.
  return false;
}

namespace {

// The reply function may outlive the packet, since a long command keeps it until its answer is
// ready. The weak pointer avoids holding the peer alive for that time; a peer that is gone gives
// an error instead.
ReplyFunc replyTo(const wg::device::PeerPtr& peer, const std::string& name) {
  std::weak_ptr<wg::device::Peer> weak = peer;
  return [weak, name](base::ByteView datagram) -> base::Error {
    diaglog::Printf("[USP] Sending NUSP response: peer=%s bytes=%d", name, datagram.size());
    auto p = weak.lock();
    if (!p) return base::Error::New("peer not running");
    return p->SendNUSPDatagram(datagram);
  };
}

// The agent frame header: version 1, kind, method, flags, 8-byte id.
constexpr size_t kFrameHeaderSize = 12;
// True for a version 1 request. The length test also guarantees the eight id bytes at offsets 4 to
// 11, which handleRefusedFrame reads without a check of its own.
bool isRequestHeader(base::ByteView head) { return head.size() >= kFrameHeaderSize && head[0] == 1 && head[1] == 1; }

}  // namespace

// The peer's name is its static public key in hex, the form isControllerPeer compares against.
// Errors end here as a log line limited per peer.
void uspRuntime::HandlePeerPacket(const wg::device::PeerPtr& peer, std::span<const uint8_t> payload) {
  if (!peer) return;
  const std::string name = peer->handshake.remoteStatic.Hex();
  diaglog::Printf("[USP] HandlePeerPacket: peer=%s bytes=%d", name, payload.size());
  if (auto e = handleFrameFromPeer(name, payload, replyTo(peer, name))) {
    base::LimitedLogf(name, "[USP] NUSP frame handling failed: peer=%s err=%v", name, e);
  }
}

void uspRuntime::HandleRefusedPacket(const wg::device::PeerPtr& peer, std::span<const uint8_t> head, uint64_t size) {
  if (!peer) return;
  const std::string name = peer->handshake.remoteStatic.Hex();
  handleRefusedFrame(name, head, size, replyTo(peer, name));
}

// Counts the request as received and dropped together, which keeps received equal to run plus
// dropped once nothing is in progress.
void uspRuntime::NoteDroppedPacket(std::span<const uint8_t> head) {
  if (!isRequestHeader(head)) return;
  stats_.requestsReceived.fetch_add(1);
  stats_.droppedRequests.fetch_add(1);
}

// Sorts a refused frame by its head alone, as the body is not at hand. A request is answered
// "unauthorized"; a response or a stream frame is only counted. The byte counters take size, not
// the length of head.
void uspRuntime::handleRefusedFrame(const std::string& peer, base::ByteView head, uint64_t size,
                                    const ReplyFunc& reply) {
  // A later fragment of a message whose first was dealt with, or none.
  if (head.empty()) return;
  stats_.inboundFrames.fetch_add(1);
  stats_.inboundBytes.fetch_add(size);
  // Zero marks a head too short to hold a method byte.
  const auto method = head.size() >= 3 ? head[2] : 0;
  if (isRequestHeader(head) && method >= static_cast<uint8_t>(USPAgentMethod::Get) &&
      method <= static_cast<uint8_t>(USPAgentMethod::Download)) {
    USPAgentRequest req;
    req.Method = static_cast<USPAgentMethod>(method);
    // The id is little-endian: bytes 01 02 followed by six zeros give 0x0201, which is 513.
    for (size_t i = 0; i < 8; ++i) req.ID |= uint64_t{head[4 + i]} << (8 * i);
    stats_.inboundRequests.fetch_add(1);
    stats_.unauthorizedRequests.fetch_add(1);
    base::LimitedLogf(peer, "[USP] Rejected request method=%d id=%d from peer %s (configured controller=%q)",
                      static_cast<int>(req.Method), req.ID, peer, controllerPublicKeyHex_);
    if (reply) {
      if (auto e = replyControlResponse(reply, req, errorResponse(req, "unauthorized", {}))) {
        base::LimitedLogf(peer, "[USP] failed to encode unauthorized reply: %v", e);
      }
    }
    return;
  }
  if (head.size() >= 2 && head[0] == 1 && head[1] == 2) {
    stats_.inboundResponses.fetch_add(1);
    return;
  }
  // Stream frames belong to sessions the controller opened: to this peer
  // they name no session of its own.
  if (head[0] == 'S') {
    stats_.transferFramesReceived.fetch_add(1);
    stats_.transferFrameBytesReceived.fetch_add(size);
    stats_.transferUnknownSessions.fetch_add(1);
    return;
  }
  base::LimitedLogf(peer,
                    "[USP] handleFrameFromPeer: ignoring non-NUSP type-8 from non-controller peer=%s bytes=%d "
                    "data[0:4]=%x (isController=false)",
                    peer, size, head4(head));
}

// Tries the payload as a stream frame, then as a response, then as a request, and takes the first
// that decodes. Requests from the controller go on to one of three routes: a direct answer, the
// transfer handler, or serveControlRequest, which long operations reach by way of a task pool.
base::Error uspRuntime::handleFrameFromPeer(const std::string& peer, base::ByteView payload, const ReplyFunc& reply) {
  // A closed runtime neither answers nor touches its backend again.
  if (payload.empty() || closed_) return {};
  stats_.inboundFrames.fetch_add(1);
  stats_.inboundBytes.fetch_add(payload.size());

  if (auto frame = nusp::DecodeUSPTransferStreamFrame(payload); !frame.Err) {
    stats_.transferFramesReceived.fetch_add(1);
    stats_.transferFrameBytesReceived.fetch_add(payload.size());
    diaglog::Printf("[USP] handleFrameFromPeer: stream frame from peer=%s phase=%d", peer,
                    static_cast<int>(frame.Frame.Phase));
    return handleTransferStreamFrame(peer, frame.Frame);
  }
  if (auto resp = nusp::DecodeUSPAgentResponse(payload); !resp.Err) {
    stats_.inboundResponses.fetch_add(1);
    diaglog::Printf("[USP] handleFrameFromPeer: response id=%d method=%d from peer=%s", resp.Response.ID,
                    static_cast<int>(resp.Response.Method), peer);
    // A response from another peer is counted above but goes no further, and is not treated as an
    // error.
    if (isControllerPeer(peer)) (void)dispatchResponse(resp.Response);
    return {};
  }
  auto dec = nusp::DecodeUSPAgentRequest(payload);
  const bool controller = isControllerPeer(peer);
  // Nothing is answered here, since without a decoded request there is no id to answer to. The
  // caller gets no error either, as the log line has been written.
  if (dec.Err) {
    if (controller) {
      base::LimitedLogf(peer,
                        "[USP] handleFrameFromPeer: failed to decode controller request peer=%s bytes=%d err=%v "
                        "data[0:4]=%x",
                        peer, payload.size(), dec.Err, head4(payload));
    } else {
      base::LimitedLogf(
          peer, "[USP] handleFrameFromPeer: ignoring non-NUSP type-8 from non-controller peer=%s bytes=%d data[0:4]=%x "
          "(isController=false)",
          peer, payload.size(), head4(payload));
    }
    return {};
  }
  USPAgentRequest& req = dec.Request;
  stats_.inboundRequests.fetch_add(1);
  diaglog::Printf("[USP] handleFrameFromPeer: request id=%d method=%d from peer=%s isController=%v", req.ID,
                  static_cast<int>(req.Method), peer, controller);
  // An Operate waits as long as its command's own limit allows.
  std::chrono::nanoseconds timeout = requestTimeout_;
  if (req.Method == USPAgentMethod::Operate) {
    auto cmd = nusp::OperationCommandPath(req.ObjectPath, req.Metadata);
    // A command's limit can only lengthen the wait: with a 60 s request timeout, a limit of 30 s
    // still gives 60 s, and one of 300 s gives 300 s. If no command path is found, the default
    // stays.
    if (cmd) timeout = std::max(timeout, operateRequestLimit(*cmd));
    auto it = req.Metadata.find(nusp::kMetaOperationCommandPath);
    const bool hasMeta = it != req.Metadata.end() && !base::TrimSpace(it->second).empty();
    base::LimitedLogf(peer, "[USP] handleFrameFromPeer: operate id=%d object=%q command=%q command_metadata=%t err=%v", req.ID,
               req.ObjectPath, cmd ? *cmd : std::string(), hasMeta, cmd ? base::Error{} : cmd.error());
  }
  // Comes before requestsReceived is raised, so refused requests stay out of the received, run and
  // dropped balance.
  if (!controller) {
    stats_.unauthorizedRequests.fetch_add(1);
    base::LimitedLogf(peer, "[USP] Rejected request method=%d id=%d from peer %s (configured controller=%q)",
               static_cast<int>(req.Method), req.ID, peer, controllerPublicKeyHex_);
    if (reply) {
      if (auto e = replyControlResponse(reply, req, errorResponse(req, "unauthorized", {}))) {
        base::LimitedLogf(peer, "[USP] failed to encode unauthorized reply: %v", e);
      }
    }
    return base::Errorf("nusp request from unauthorized peer %s", peer);
  }
  if (!reply) return base::Errorf("missing reply transport for request %d", req.ID);
  stats_.requestsReceived.fetch_add(1);
  // Every request counted as received is counted once more: run or dropped.
  struct countRun {
    uspRuntimeStats& s;
    bool dropped = false;
    ~countRun() {
      if (!dropped) s.requestsRun.fetch_add(1);
    }
  } run{stats_};

  // Only an Operate whose command limit exceeds the request timeout gets here, as no other method
  // changes timeout.
  if (timeout > requestTimeout_) {
    // Minutes of a command must not hold one of the peer's few handler
    // lanes; its repeats wait for it in the replay table on this pool too.
    run.dropped = true;  // counted by serveLongOperate, once it knows
    // Worked out before the call below, because the argument list moves req away.
    auto cmd = nusp::OperationCommandPath(req.ObjectPath, req.Metadata);
    return serveLongOperate(peer, reply, std::move(req), cmd ? std::string(base::TrimSpace(*cmd)) : std::string(),
                            timeout);
  }
  auto [rctx, rcancel] = base::WithTimeout(base::Background(), timeout);
  // Cancels on each way out, so a handler that still runs after its wait was given up sees its
  // context end.
  base::CancelOnExit release(rcancel);

  switch (req.Method) {
    // Answered here without the replay table or the agent, so it works even while the request pool
    // is full.
    case USPAgentMethod::GetSupportedProtocol: {
      diaglog::Printf("[USP] Replying GetSupportedProtocol directly: id=%d", req.ID);
      USPAgentResponse r;
      r.ID = req.ID;
      r.Method = req.Method;
      r.Protocol = runtimeProtocolInfo();
      return replyControlResponse(reply, req, std::move(r));
    }
    case USPAgentMethod::Upload:
    case USPAgentMethod::Download:
      return handleTransferControlRequest(rctx, peer, reply, req);
    default:
      break;
  }
  return serveControlRequest(rctx, peer, reply, req, timeout, run.dropped);
}

// Queues the command and returns at once; the answer is sent later from the pool. Each early
// refusal is both counted as dropped and answered, so the controller learns of it without waiting
// for its own time-out.
base::Error uspRuntime::serveLongOperate(const std::string& peer, const ReplyFunc& reply, USPAgentRequest req,
                                         const std::string& command, std::chrono::nanoseconds timeout) {
  // The task holds this strong reference, so the runtime lives until the task is done. A lock that
  // fails is answered as a stop.
  auto self = weak_from_this().lock();
  // Shared because two parties need the request: the queued task, and refuse when the pool does
  // not take it.
  auto shared = std::make_shared<USPAgentRequest>(std::move(req));
  auto refuse = [&](const base::Error& why) {
    stats_.droppedRequests.fetch_add(1);
    return replyControlResponse(reply, *shared,
                                errorResponse(*shared, why.Text(), nusp::ResponseMetadataForRequest(*shared)));
  };
  if (!self) return refuse(canceledByStop(command));
  // The task captures the ticket and so holds it while queued and while running.
  auto ticket = longCommands::Begin(long_, command, timeout, operateMustNotBeCut(command));
  if (!ticket) return refuse(canceledByStop(command));
  // Long and short commands have separate pools, so a backlog of one class does not use up the
  // room of the other.
  const bool longClass = operateIsLong(command);
  TaskPool& pool = longClass ? operateTasks() : shortOperateTasks();
  if (pool.TrySubmit([self, peer, reply, shared, timeout, ticket] {
        bool dropped = false;
        const longCommands::Command& cmd = **ticket;
        base::Error e;
        if (base::Is(cmd.RunContext().Err(), base::ErrCanceled)) {
          // Still queued when the stop came: answered without running.
          e = self->replyControlResponse(reply, *shared,
                                         errorResponse(*shared, canceledByStop(cmd.Name()).Text(),
                                                       nusp::ResponseMetadataForRequest(*shared)));
        } else {
          e = self->serveControlRequest(cmd.RunContext(), peer, reply, *shared, timeout, dropped, &cmd);
        }
        // Logged here because handleFrameFromPeer has long returned and cannot pass the error on.
        if (e) {
          base::Logf("[USP] NUSP frame handling failed: peer=%s err=%v", peer, e);
        }
        // A command answered as cancelled while still queued counts as run too; only a full
        // request pool sets dropped here.
        if (!dropped) self->stats_.requestsRun.fetch_add(1);
      })) {
    return {};
  }
  // The reason names the class whose pool is full: the other still has room.
  auto [running, waiting] = pool.Load();
  return refuse(base::Errorf("request pool full: dropped request %d: %d %s commands running, %d waiting", shared->ID,
                             running, longClass ? "long" : "short", waiting));
}

// Takes one request through the replay table, the agent, encoding and fragmenting, then sends the
// frames. Sets dropped when the request pool refuses the work, and the caller must then leave
// requestsRun alone. The command pointer is null for requests that do not come from
// serveLongOperate.
base::Error uspRuntime::serveControlRequest(const base::Context& rctx, const std::string& peer, const ReplyFunc& reply,
                                            const USPAgentRequest& req, std::chrono::nanoseconds timeout,
                                            bool& dropped, const longCommands::Command* command) {
  // A long command's answer, and a repeat's wait for the first, last until
  // the command ends or its stop gives up on it.
  const base::Context& actx = command ? command->AnswerContext() : rctx;
  // Three outcomes: an error to answer with, frames recorded for an earlier copy of this request,
  // or a ticket that makes this call the one to run it.
  controlReplayBegin begin = beginControlReplay(actx, peer, req);
  if (begin.err) {
    nusp::Metadata meta = nusp::ResponseMetadataForRequest(req);
    // The case is recognised by the error's exact text, so a change of that wording has to be made
    // here as well.
    if (begin.err.Text() == "read replay unavailable") meta[std::string(nusp::kMetaReadReplay)] = "miss";
    return replyControlResponse(reply, req, errorResponse(req, begin.err.Text(), std::move(meta)));
  }
  // A repeat is served from the recorded frames and does not reach the agent, so a repeated write
  // or command does not run twice. If the request names missing fragments, just those are sent.
  if (begin.frames) {
    stats_.controlResponseReplays.fetch_add(1);
    auto resend = nusp::ResendFragments(req.Metadata);
    diaglog::Printf("[USP] replaying cached control response: method=%s id=%d fragments=%d partial=%t",
                    nusp::String(req.Method), req.ID, begin.frames->size(), resend.has_value());
    if (resend) return sendControlFrames(reply, selectControlFrames(*begin.frames, *resend), req);
    return sendControlFrames(reply, *begin.frames, req);
  }
  // Gives the ticket back on each return before kept is set. Otherwise repeats of this request
  // would go on waiting for an answer that is never recorded.
  struct abortTicket {
    uspRuntime* rt;
    std::optional<uspControlReplayTicket> ticket;
    bool kept = false;
    ~abortTicket() {
      if (!kept) rt->abortControlReplay(ticket);
    }
  } ticket{this, begin.ticket};

  // Placed after the replay check, so a Get served from recorded frames does not mark the cache.
  if (req.Method == USPAgentMethod::Get && cache_) cache_->MarkWatched();
  diaglog::Printf("[USP] Calling agent.HandleRequest method=%d id=%d", static_cast<int>(req.Method), req.ID);

  // Room for one result lets a handler that finishes late deliver and leave without blocking. The
  // channel is shared, so it still exists after this call has given up.
  auto results = std::make_shared<base::Channel<requestResult>>(1);
  std::shared_ptr<nusp::USPAgent> agent = agent_;
  // The handler may outlive this call, so it gets its own request. Message is a pointer, which a
  // plain copy would share with req, so its content is copied separately.
  auto copy = std::make_shared<USPAgentRequest>(req);
  if (req.Message) copy->Message = std::make_shared<nusp::Message>(*req.Message);
  std::shared_ptr<oneShotSignal> finished = command ? command->HandOff() : nullptr;
  if (!requestTasks().TrySubmit([agent, copy, results, ctx = rctx, finished] {
        (void)results->TrySend(requestResult{agent->HandleRequest(ctx, *copy)});
        // Closed after the result is posted, so whoever waits on it finds the result already in
        // the channel.
        if (finished) finished->Close();
      })) {
    // No answer goes out on this path. The ticket is given back by its destructor, which lets a
    // repeat of the request run later.
    stats_.droppedRequests.fetch_add(1);
    dropped = true;
    base::OutsideLines().Note(
        "request pool full", peer, [](const std::string& line) { base::LogLine(line); },
        [](uint64_t n) { return base::Sprintf("[USP] Dropped %d request(s): request pool full", n); });
    return base::Errorf("request pool full: dropped request %d", req.ID);
  }
  USPAgentResponse resp;
  base::Error err;
  // Waits on the answer context, which for a long command is separate from the context the handler
  // runs under.
  auto got = results->Recv(actx);
  // The stop's own report is preferred, because the time-out text below would give the wrong
  // reason for a command that was stopped.
  if (!got && command && command->StopReport()) {
    err = command->StopReport();
  } else if (!got) {
    err = base::Errorf("USP %s request exceeded %s: %w", nusp::String(req.Method), timeout, rctx.Err());
  } else if (!got->resp) {
    err = got->resp.error();
  } else {
    resp = std::move(*got->resp);
  }
  // The failure becomes an ordinary response and takes the normal way out, so it is recorded as
  // well and a repeat gets the same error.
  if (err) {
    base::LimitedLogf(peer, "[USP] agent.HandleRequest failed: method=%d id=%d err=%v", static_cast<int>(req.Method), req.ID, err);
    resp = errorResponse(req, err.Text(), nusp::ResponseMetadataForRequest(req));
  }
  if (resp.Message && diaglog::Enabled()) {
    auto [objects, values] = dataModelMessageCounts(resp.Message.get());
    diaglog::Printf("[USP] DataModel message collected: method=%s objects=%d values=%d requested_paths=%d",
                    nusp::String(req.Method), objects, values, req.Paths.size());
  }
  if (resp.SupportedDataModel) {
    diaglog::Printf("[USP] DataModel schema: models=%d objects=%d parameters=%d", resp.SupportedDataModel->Models.size(),
                    resp.SupportedDataModel->Objects.size(), resp.SupportedDataModel->Params.size());
  }

  USPAgentResponse fin = nusp::FinalizeAgentResponse(req, std::move(resp));
  // Set on the finalized response, just before encoding, so it is part of the recorded frames and
  // a replay carries it too.
  fin.Metadata[std::string(nusp::kMetaReadReplay)] = "1";
  auto encoded = nusp::EncodeUSPAgentResponse(fin);
  if (!encoded) {
    base::Logf("[USP] EncodeUSPAgentResponse failed: method=%d id=%d err=%v — sending error response",
               static_cast<int>(req.Method), req.ID, encoded.error());
    nusp::Metadata meta = nusp::ResponseMetadataForRequest(req);
    meta[std::string(nusp::kMetaReadReplay)] = "1";
    // A response that cannot be encoded is replaced by a small one that carries the reason. Only
    // if that fails too does the controller get no answer, and the ticket is given back.
    fin = nusp::FinalizeAgentResponse(req, errorResponse(req, encoded.error().Text(), std::move(meta)));
    encoded = nusp::EncodeUSPAgentResponse(fin);
    if (!encoded) return encoded.error();
  }
  auto frames = fragmentControlPayload(*encoded, req);
  if (!frames) return frames.error();
  // Recorded before sending, so that if datagrams are lost or the send fails, a repeat can fetch
  // the frames without running the request again.
  completeControlReplay(ticket.ticket, *frames);
  // From here on the ticket is settled, and its destructor must not abort the recorded answer.
  ticket.kept = true;
  if (diaglog::Enabled()) {
    auto result = nusp::ControlResultFromMetadata(fin.Metadata);
    diaglog::Printf("[USP] HandleRequest done: method=%d id=%d state=%s code=%s response_bytes=%d",
                    static_cast<int>(req.Method), req.ID,
                    result ? std::string(nusp::ControlResultStateText(result->State)) : std::string(),
                    result ? result->Code : std::string(), encoded->size());
  }
  return sendControlFrames(reply, *frames, req);
}

}  // namespace rodiravo::agent
