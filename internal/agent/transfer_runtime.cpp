// The runtime's side of file transfers: building the pieces and handing
// requests and frames to them.
#include "internal/agent/runtime.hpp"
#include "internal/agent/transfer.hpp"
#include "internal/agent/operate.hpp"

#include <filesystem>

namespace rodiravo::agent {

// Builds the runtime's transfer parts and connects them to the agent. initTransfers must run
// first, on a runtime already owned by a shared_ptr: it creates the session table for in-tunnel
// transfers, the HTTP client side and the operator. registerTransferHandlers then hands the last
// two to the agent's options, and the remaining methods pass calls on to those parts. Callbacks
// that lead back into the runtime hold it weakly, since the runtime owns the objects that store
// them and a strong pointer would keep it alive for good.
void uspRuntime::initTransfers(const RuntimeOptions& opts, const std::string& configFile) {
  std::weak_ptr<uspRuntime> weak = weak_from_this();
  transfers_ = uspTransferSessions::New(
      stats_, transferDir_,
      [weak](const ReplyFunc& reply, const nusp::USPAgentRequest& req, nusp::USPAgentResponse resp) -> base::Error {
        auto rt = weak.lock();
        if (!rt) return base::Error::New("runtime closed");
        return rt->replyControlResponse(reply, req, std::move(resp));
      },
      opts.Transfers);
  base::HttpClientOptions ho;
  ho.ca_file = opts.TransferCAFile;
  httpTransfers_ = std::make_shared<uspHttpTransfers>();
  httpTransfers_->transferDir = transferDirectory();
  httpTransfers_->client = std::make_shared<base::HttpClient>(ho);
  OperateOptions oo;
  oo.backend = rawBackend_;
  oo.transferDir = transferDirectory();
  oo.cache = cache_;
  oo.exit = opts.Exit;
  oo.configFile = configFile;
  oo.emit = [weak](const base::Context& ctx, const nusp::USPEvent& ev) -> base::Error {
    auto rt = weak.lock();
    // An event raised while the runtime is going away, or before there is an agent, is dropped and
    // reported as success.
    if (!rt || !rt->agent_) return {};
    return rt->agent_->Emit(ctx, ev);
  };
  operator_ = std::make_shared<uspOperator>(std::move(oo));
}

void uspRuntime::registerTransferHandlers(nusp::USPAgentOptions& ao) {
  // Copied into the handlers, so they keep the object alive without the runtime. The copy is taken
  // now, so a call before initTransfers would capture null pointers.
  auto http = httpTransfers_;
  ao.UploadHandler = [http](const base::Context& ctx, const nusp::USPTransferRequest& r) {
    return http->handleUpload(ctx, r);
  };
  ao.DownloadHandler = [http](const base::Context& ctx, const nusp::USPTransferRequest& r) {
    return http->handleDownload(ctx, r);
  };
  // Long commands keep themselves from running twice (the operator's
  // exclusive slots); holding the agent's slot would stall every Set.
  ao.UnqueuedOperate = [](std::string_view cmd) { return operateRequestLimit(cmd).count() > 0; };
  auto op = operator_;
  ao.OperateHandler = [op](const base::Context& ctx, std::string_view cmd, nusp::MessagePtr in, nusp::Metadata) {
    return op->handleOperate(ctx, cmd, std::move(in));
  };
}

// The configured folder wins; otherwise the system's temporary folder is used. The error_code
// overload does not throw, and on failure it gives an empty path.
std::string uspRuntime::transferDirectory() const {
  if (!transferDir_.empty()) return transferDir_;
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec).string();
}

// Needs the session table made by initTransfers, as does the stream frame method below.
base::Error uspRuntime::handleTransferControlRequest(const base::Context& ctx, const std::string& peer,
                                                     const ReplyFunc& reply, const nusp::USPAgentRequest& request) {
  return transfers_->handleTransferControlRequest(ctx, peer, reply, request);
}

base::Error uspRuntime::handleTransferStreamFrame(const std::string& peer, const nusp::USPTransferStreamFrame& frame) {
  return transfers_->handleTransferStreamFrame(peer, frame);
}

base::Result<nusp::USPTransferResult> uspRuntime::handleUpload(const base::Context& ctx,
                                                               const nusp::USPTransferRequest& req) {
  return httpTransfers_->handleUpload(ctx, req);
}

base::Result<nusp::USPTransferResult> uspRuntime::handleDownload(const base::Context& ctx,
                                                                 const nusp::USPTransferRequest& req) {
  return httpTransfers_->handleDownload(ctx, req);
}

}  // namespace rodiravo::agent
