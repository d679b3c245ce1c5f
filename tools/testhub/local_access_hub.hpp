// The hub's side of local access on a hub node: an owner's advertisement
// (TUN-control action 6) gives its routes to that member's peer on the hub
// and goes to every other member as a route update (7), or a removal (8)
// when it is empty; on request the hub sends a snapshot (9) of what it
// holds, as a restarted hub would. Members are the peers added by `peer`
// requests, whose allowed IPs there are the base the owner's routes join.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/node.hpp"

namespace rodiravo::tools::testhub {

void RememberMember(const wg::device::NoisePublicKey& key, const std::vector<std::string>& allowedIPs);
void ObserveLocalAccess(Node& node, const InboundMessage& m);
// "local-access-snapshot <key hex>" and "local-access-owners"; none for other verbs.
std::optional<base::Result<Reply>> HandleLocalAccessVerb(Node& node, const Request& r);

}  // namespace rodiravo::tools::testhub
