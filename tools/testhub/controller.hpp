// The node extensions behind HandleExtension (control.hpp).
//
// The fake controller (any node, the hub in the tests): it sends NUSP
// requests with ids and sequences, decodes the answers with the project's
// codec and records the Notify requests (OnBoardRequest among them) that
// peers send it. The agent runtime (a member): the NUSP runtime over this
// node's engine, with a small in-memory data model. Verbs: doc/testhub.md.
#pragma once

#include <optional>

#include "internal/base/result.hpp"
#include "internal/nusp/transport.hpp"
#include "tools/testhub/control.hpp"

namespace rodiravo::tools::testhub {

std::optional<base::Result<Reply>> handleControllerVerb(Node& node, const Request& r);
// True when the message was taken (a transfer stream frame), so it is not printed.
bool observeControllerMessage(const InboundMessage& m);
// Sends req and waits for its next answer (none waited for when wait is 0);
// count gets how many answers that id has had.
base::Result<nusp::USPAgentResponse> callController(Node& node, const wg::device::NoisePublicKey& key,
                                                   const nusp::USPAgentRequest& req, std::chrono::milliseconds wait,
                                                   size_t* count = nullptr);
void describeResponse(const nusp::USPAgentResponse& r, Reply& out);
// The controller's side of in-tunnel transfers (transfer_controller.cpp).
std::optional<base::Result<Reply>> handleTransferVerb(Node& node, const Request& r);
bool observeTransferFrame(const InboundMessage& m);
std::optional<base::Result<Reply>> handleAgentVerb(Node& node, const Request& r);
void closeAgentRuntime(Node& node);

}  // namespace rodiravo::tools::testhub
