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
#include "tools/testhub/control.hpp"

namespace rodiravo::tools::testhub {

std::optional<base::Result<Reply>> handleControllerVerb(Node& node, const Request& r);
void observeControllerMessage(const InboundMessage& m);
std::optional<base::Result<Reply>> handleAgentVerb(Node& node, const Request& r);
void closeAgentRuntime(Node& node);

}  // namespace rodiravo::tools::testhub
