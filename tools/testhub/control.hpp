// The line protocol between a test and a node process (doc/testhub.md).
// The node reads one request per line on standard input and answers on
// standard output, each answer ending with "ok [value]" or "error <text>",
// data lines before it starting with "| ". Messages that peers send appear
// between answers as "event <kind> <peer key hex> <payload hex>". On start
// the node writes "ready <public key hex> <listen port>".
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/node.hpp"
#include "tools/testhub/process.hpp"

namespace rodiravo::tools::testhub {

// One request: words separated by blanks; "key=value" words are options,
// the others positional arguments after the verb.
struct Request {
  std::string verb;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
};
base::Result<Request> ParseRequest(std::string_view line);

struct Reply {
  std::string value;               // after "ok"
  std::vector<std::string> lines;  // the "| " lines, without the mark
};

// Requests beyond the node's own (the fake controller's "nusp-" verbs, the
// agent runtime's "agent-" verbs, controller.hpp; the hub's "local-access-"
// verbs, local_access_hub.hpp): none when the verb is
// not theirs. Observe sees every message before it is printed (and keeps
// from the output those it took: true); Close ends what the extensions run.
std::optional<base::Result<Reply>> HandleExtension(Node& node, const Request& r);
bool ObserveExtension(Node& node, const InboundMessage& m);
void CloseExtensions(Node& node);

// Serves requests from in until "quit" or the end of input.
void ServeControl(Node& node, std::FILE* in, std::FILE* out);

// The test's side: a node process in a namespace, spoken to by Call.
class NodeClient {
 public:
  // Starts argv (a node command line) in the child and waits for "ready".
  static base::Result<std::unique_ptr<NodeClient>> Start(ChildProcess child, std::string logPath);
  ~NodeClient();
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  const wg::device::NoisePublicKey& PublicKey() const { return key_; }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return child_.Pid(); }

  // Sends one request and reads its answer; "error <text>" becomes an error
  // with that text. Events read meanwhile are kept.
  base::Result<Reply> Call(const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first kept or new event line starting with prefix (taken out of
  // the kept events).
  base::Result<std::string> WaitEvent(std::string_view prefix, std::chrono::milliseconds timeout);

  // The node's standard error so far (engine log lines).
  std::string Log() const;
  // Asks the node to quit and reaps it; returns its exit code.
  int Stop();

 private:
  NodeClient() = default;
  ChildProcess child_;
  std::string logPath_;
  wg::device::NoisePublicKey key_;
  uint16_t port_ = 0;
  std::deque<std::string> events_;
};

}  // namespace rodiravo::tools::testhub
