// Request execution: HandleRequest with the action slot, and the methods
// only requests reach (Operate, Notify, GetSupportedDM,
// GetSupportedProtocol, Upload, Download).
#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/nusp/agent.hpp"
#include "internal/nusp/control_result.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/transport_internal.hpp"
#include "internal/nusp/transport_records.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {

using transport_detail::Invalid;
using transport_detail::InvalidPath;
using transport_detail::Trim;

namespace {

// Gates both directions before a handler sees the request. A path ending in "." passes without a
// schema lookup, so an unknown object gets through here, while other paths must name a known
// parameter. The trimmed text serves this check only: the handler receives t.Path as it came.
base::Error validateTransferRequest(const USPTransferRequest& t) {
  std::string_view path = Trim(t.Path);
  if (path.empty()) return Invalid("transfer path is required");
  if (path.back() != '.' && lookupSafeParam(path).info == nullptr) return InvalidPath(path, "unknown transfer path");
  return {};
}

// Runs the release when the request is done, whichever way it returns.
struct SlotGuard {
  // An empty release means no slot was taken, so nothing is given back. Don't copy a guard holding
  // a release: each copy would run it, taking two entries off the queue for one request.
  USPAgent::Release release;
  ~SlotGuard() {
    if (release) release();
  }
};

}  // namespace

// A slot is one entry in actionQueue_: Send waits for room until ctx ends, and the release takes
// one entry out again. Entries are interchangeable, so it doesn't matter whose comes out, only
// that each successful Send is matched by one release. The release holds this and must not outlive
// the agent.
base::Result<USPAgent::Release> USPAgent::acquireActionQueue(const base::Context& ctx) {
  if (auto err = actionQueue_.Send(ctx, 0)) return err;
  return Release([this] { (void)actionQueue_.TryRecv(); });
}

// Failures here mostly come back as a response with Error set, still carrying the request's ID,
// method and metadata, so a caller must check Error as well as the Result.
base::Result<USPAgentResponse> USPAgent::HandleRequest(const base::Context& ctx, USPAgentRequest req) {
  ResolveFastRequestPaths(&GetSchema().Index, req);
  USPAgentResponse resp;
  resp.ID = req.ID;
  resp.Method = req.Method;
  resp.Metadata = ResponseMetadataForRequest(req);

  // Declared before the wait so that every later return, errors included, gives the slot back, and
  // only after the switch has finished its work.
  SlotGuard slot;
  bool queued = ShouldQueueUSPRequest(req);
  if (queued && req.Method == USPAgentMethod::Operate && unqueuedOperate_) {
    // A command path that can't be worked out leaves the request queued; the same call in the
    // Operate case then reports the error. The path is trimmed because Operate trims it too, so
    // the predicate and the handler judge the same text.
    auto command = OperationCommandPath(req.ObjectPath, req.Metadata);
    if (command && unqueuedOperate_(Trim(*command))) queued = false;
  }
  if (queued) {
    auto release = acquireActionQueue(ctx);
    if (!release) {
      resp.Error = "action queue wait: " + release.error().Text();
      return resp;
    }
    slot.release = std::move(*release);
  }

  // Returns a copy of resp, with the fields set so far kept beside the error text.
  auto fail = [&](const base::Error& err) {
    resp.Error = err.Text();
    return resp;
  };
  switch (req.Method) {
    case USPAgentMethod::Get: {
      auto got = GetContext(ctx, req.Paths);
      if (!got) return fail(got.error());
      resp.Message = std::make_shared<Message>(std::move(*got));
      return resp;
    }
    case USPAgentMethod::Set: {
      // storeFields treats an empty list as success, so without this test a Set carrying nothing
      // would be answered as done.
      if (!req.Message || req.Message->Fields().empty()) {
        resp.Error = "set request missing fields";
        return resp;
      }
      // True skips ValidateMessageFast, which the public Set runs. A setter error returns before
      // the store is written, though the setter may already have taken earlier fields of the same
      // request.
      if (auto err = storeFields(req.Message->Fields(), true)) return fail(err);
      return resp;
    }
    case USPAgentMethod::Add: {
      auto added = Add(req.ObjectPath, req.Message);
      if (!added) return fail(added.error());
      resp.ObjectPath = req.ObjectPath;
      resp.Paths = std::move(*added);
      return resp;
    }
    case USPAgentMethod::Delete: {
      // Delete also reports success for an empty list, hence the test here. When a later path is
      // not found, the paths before it stay deleted.
      if (req.Paths.empty()) {
        resp.Error = "delete request missing paths";
        return resp;
      }
      if (auto err = Delete(req.Paths)) return fail(err);
      return resp;
    }
    case USPAgentMethod::GetInstances: {
      auto found = GetInstancesContext(ctx, req.Paths);
      if (!found) return fail(found.error());
      resp.Paths = std::move(*found);
      return resp;
    }
    case USPAgentMethod::Operate: {
      auto command = OperationCommandPath(req.ObjectPath, req.Metadata);
      if (!command) return fail(command.error());
      auto out = Operate(ctx, *command, req.Message, req.Metadata);
      if (!out) return fail(out.error());
      resp.ObjectPath = req.ObjectPath;
      resp.Message = std::move(*out);
      return resp;
    }
    case USPAgentMethod::Notify: {
      // Subscription requests share the Notify method but build their own result; resp is dropped
      // and notifyHandler_ is not called from here.
      if (IsSubscriptionRequest(req)) return handleSubscriptionRequest(ctx, req);
      if (auto err = Notify(ctx, req.ObjectPath, req.Message, req.Metadata)) return fail(err);
      resp.ObjectPath = req.ObjectPath;
      return resp;
    }
    case USPAgentMethod::GetSupportedDM:
      resp.SupportedDataModel = GetSupportedDM(req.Paths);
      return resp;
    case USPAgentMethod::GetSupportedProtocol:
      resp.Protocol = GetSupportedProtocol();
      return resp;
    case USPAgentMethod::Upload:
    case USPAgentMethod::Download: {
      const bool up = req.Method == USPAgentMethod::Upload;
      if (!req.Transfer) {
        resp.Error = up ? "upload request missing transfer" : "download request missing transfer";
        return resp;
      }
      auto done = up ? upload(ctx, *req.Transfer) : download(ctx, *req.Transfer);
      if (!done) return fail(done.error());
      resp.Transfer = std::move(*done);
      return resp;
    }
    default:
      // Unlike the failures above, an unknown method gives an error Result, so no response with
      // the request's ID exists.
      return base::Errorf("%w: method %d", ErrUnsupportedTransportPayload, static_cast<unsigned>(req.Method));
  }
}

base::Result<MessagePtr> USPAgent::Operate(const base::Context& ctx, std::string_view commandPath,
                                           const MessagePtr& input, const Metadata& metadata) {
  std::string_view path = Trim(commandPath);
  if (path.empty()) return Invalid("operate requires a command path");
  if (!operateHandler_) return ErrPathUnsupported;
  // The handler gets its own copy of the message, so changes it makes don't reach the caller's. A
  // null input stays null and the handler must expect it.
  MessagePtr in = input ? std::make_shared<Message>(*input) : nullptr;
  return operateHandler_(ctx, path, std::move(in), metadata);
}

base::Error USPAgent::Notify(const base::Context& ctx, std::string_view eventPath, const MessagePtr& message,
                             const Metadata& metadata) {
  // Same order as Operate: a blank path is reported as invalid even when no handler is set, and
  // path is a view of the caller's text, good for this call only.
  std::string_view path = Trim(eventPath);
  if (path.empty()) return Invalid("notify requires an event path");
  if (!notifyHandler_) return ErrPathUnsupported;
  MessagePtr in = message ? std::make_shared<Message>(*message) : nullptr;
  return notifyHandler_(ctx, path, std::move(in), metadata);
}

// Answers from the schema alone, so it takes no lock and stored values play no part. Rows keep
// schema order and appear once however many filters match. Blank filters are dropped, so a list of
// only blanks selects the whole model, as an empty list does.
USPSupportedDataModel USPAgent::GetSupportedDM(PathList rawFilters) const {
  std::vector<std::string> filters;
  for (const std::string& f : rawFilters) {
    std::string_view t = Trim(f);
    if (!t.empty()) filters.push_back(canonicalParamPath(t));
  }
  std::sort(filters.begin(), filters.end());
  filters.erase(std::unique(filters.begin(), filters.end()), filters.end());
  auto taken = [&](std::string_view row) {
    if (filters.empty()) return true;
    // Prefixes count both ways, so a filter brings the rows below it and the objects above it.
    // "Device.IP.Interface." takes "Device.IP.Interface.{i}." and also "Device.IP.". The match is
    // on text, not on path parts: a filter without its final "." also takes longer names that
    // begin the same.
    return std::any_of(filters.begin(), filters.end(),
                       [&](const std::string& f) { return row.starts_with(f) || std::string_view(f).starts_with(row); });
  };
  const Schema& s = GetSchema();
  USPSupportedDataModel dm;
  dm.RootDataModelVersion = std::string(kRootDataModelVersion);
  dm.Models = s.Models;
  for (const Object& o : s.Objects) {
    if (taken(o.Path)) dm.Objects.push_back({o.Path, o.MultiInstance, normalizeModelVersion(o.SinceVersion)});
  }
  for (const Param& p : s.Params) {
    if (taken(p.Path)) dm.Params.push_back({p.Path, p.Type, p.Access, normalizeModelVersion(p.SinceVersion)});
  }
  return dm;
}

USPProtocolInfo USPAgent::GetSupportedProtocol() const {
  USPProtocolInfo p;
  p.Name = "norvale-nusp-over-wireguard";
  p.Version = 1;
  // These names match the cases of the switch in HandleRequest; a method added there needs its
  // entry here, or peers won't see it offered.
  p.Methods = {"Get",    "Set",           "Add",    "Delete",         "GetInstances", "Operate",
               "Notify", "GetSupportedDM", "GetSupportedProtocol", "Upload", "Download"};
  p.Compression = {"nested-message-lz4", "stream-chunk-lz4"};
  p.ControlTransport = "wireguard-noise-fragmented-datagram";
  p.TransferTransport = "wireguard-noise-stream-packets";
  p.MaxControlPayload = 1200;
  p.RecommendedChunkSize = 1120;
  p.TunnelOnly = true;
  p.ReliableTransfer = true;
  return p;
}

base::Result<USPTransferResult> USPAgent::upload(const base::Context& ctx, const USPTransferRequest& t) {
  // Checked before the handler, so a bad path is reported as such even on an agent with no upload
  // handler.
  if (auto err = validateTransferRequest(t)) return err;
  if (!uploadHandler_) return ErrTransferHandlerNotConfigured;
  return uploadHandler_(ctx, t);
}

base::Result<USPTransferResult> USPAgent::download(const base::Context& ctx, const USPTransferRequest& t) {
  if (auto err = validateTransferRequest(t)) return err;
  if (!downloadHandler_) return ErrTransferHandlerNotConfigured;
  return downloadHandler_(ctx, t);
}

}  // namespace rodiravo::nusp
