// File transfers of the NUSP runtime: Upload and Download over HTTP(S) or
// local paths, and the in-tunnel transfer sessions whose bytes travel as
// stream frames between the device and the controller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/task_pool.hpp"
#include "internal/base/context.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/stream_frame.hpp"
#include "internal/nusp/transport.hpp"

namespace rodiravo::agent {

struct uspRuntimeStats;

// Lower-case scheme of a URI reference; "" when it has none or does not parse.
std::string schemeFromURI(std::string_view uri);
// The local path a URI names: the text itself without a scheme, the path of
// a file: URI, "" for any other scheme.
std::string localPathFromURI(std::string_view uri);
std::string sanitizeTransferName(std::string_view name);
base::Error copyFile(const std::string& src, const std::string& dst);
std::string joinDir(const std::string& dir, const std::string& name);
// The value of key in a transfer's metadata, trimmed; "" when absent.
std::string transferMeta(const nusp::Metadata& m, const char* key);
// The "size" metadata: a base-10 signed integer, 0 when blank or not one.
int64_t parseTransferSize(std::string_view text);

// The transfer folder is shared with every local user through the temporary
// directory: it is made private (0700), must be a real directory owned by us,
// and is entered without following links. Returns an open directory fd.
base::Result<int> openTransferDirectory(const std::string& dir);
// Creates (or truncates) name inside the folder, never through a link.
// Both in transfer_dir_<platform>.cpp.
base::Result<int> createInTransferDirectory(const std::string& dir, const std::string& name, mode_t mode);

// Sends one control response (encoded and fragmented by the runtime).
using ControlReplyFunc = std::function<base::Error(const std::function<base::Error(base::ByteView)>& reply,
                                                   const nusp::USPAgentRequest& request, nusp::USPAgentResponse response)>;

struct TransferLimits {
  size_t chunkSize = 1120;
  size_t window = 8;
  std::chrono::nanoseconds ackWait = std::chrono::seconds(2);
  std::chrono::nanoseconds senderLimit = std::chrono::seconds(600);
  std::chrono::nanoseconds startPause = std::chrono::milliseconds(25);
  // An upload that receives no frame for this long is aborted.
  std::chrono::nanoseconds uploadIdle = std::chrono::seconds(120);
  // Open sessions one peer may hold at once.
  size_t perPeerSessions = 8;
};

struct uspTransferSession;

// The session table and everything that runs the sessions. Thread-safe.
class uspTransferSessions : public std::enable_shared_from_this<uspTransferSessions> {
 public:
  using Reply = std::function<base::Error(base::ByteView)>;
  static std::shared_ptr<uspTransferSessions> New(uspRuntimeStats& stats, std::string transferDir,
                                                  ControlReplyFunc controlReply, TransferLimits limits = {});
  ~uspTransferSessions();
  // Stops the download senders and the idle watch and waits for them;
  // open uploads are aborted.
  void Close();

  base::Error handleTransferControlRequest(const base::Context& ctx, const std::string& peer, const Reply& reply,
                                           const nusp::USPAgentRequest& request);
  base::Error handleTransferStreamFrame(const std::string& peer, const nusp::USPTransferStreamFrame& frame);

  size_t Open() const;
  const std::string& TransferDirectory() const { return dir_; }

 private:
  uspTransferSessions(uspRuntimeStats& stats, std::string dir, ControlReplyFunc controlReply, TransferLimits limits)
      : stats_(stats), dir_(std::move(dir)), controlReply_(std::move(controlReply)), limits_(limits) {}
  base::Result<std::shared_ptr<uspTransferSession>> startUploadSession(const std::string& peer, const Reply& reply,
                                                                       const nusp::USPAgentRequest& request);
  base::Result<std::shared_ptr<uspTransferSession>> startDownloadSession(const std::string& peer, const Reply& reply,
                                                                         const nusp::USPAgentRequest& request);
  base::Error handleUploadStreamFrame(const std::shared_ptr<uspTransferSession>& s,
                                      const nusp::USPTransferStreamFrame& frame);
  void streamDownloadSession(const std::shared_ptr<uspTransferSession>& s);
  base::Error sendStream(uspTransferSession* s, nusp::USPTransferStreamFrame frame);
  void remove(uint64_t id);
  void recordTransferSessionComplete(const uspTransferSession& s);
  void recordTransferSessionAbort(const uspTransferSession& s, const base::Error& err);
  void idleLoop();
  // Aborts an upload: its file is closed and deleted, the session removed.
  void abortUpload(const std::shared_ptr<uspTransferSession>& s, const base::Error& why);

  uspRuntimeStats& stats_;
  const std::string dir_;
  const ControlReplyFunc controlReply_;
  const TransferLimits limits_;
  std::atomic<uint64_t> nextID_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<uspTransferSession>> streams_;
  // The downloads' senders: one task per open session on workers that
  // stay, as many as the per-peer cap lets sessions be open; a sender ends
  // with its session. Close joins them (the pool goes first).
  std::unique_ptr<base::WorkPool> senders_;
  std::thread idle_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Upload and Download run by the NUSP agent itself.
struct uspHttpTransfers {
  std::string transferDir;
  std::shared_ptr<base::HttpClient> client;
  base::Result<nusp::USPTransferResult> handleUpload(const base::Context& ctx, const nusp::USPTransferRequest& req) const;
  base::Result<nusp::USPTransferResult> handleDownload(const base::Context& ctx,
                                                       const nusp::USPTransferRequest& req) const;
  base::Result<std::string> uploadBody(const nusp::USPTransferRequest& req) const;
};

}  // namespace rodiravo::agent
