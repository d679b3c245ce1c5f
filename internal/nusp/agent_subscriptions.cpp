// Subscriptions and events: Subscribe, Unsubscribe, Emit and its sends,
// and the answer to the controller's subscription requests.
#include <mutex>

#include "internal/nusp/agent.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/transport_internal.hpp"

namespace rodiravo::nusp {

using transport_detail::Invalid;
using transport_detail::Trim;

// The blank check looks at the trimmed ID, but the map key keeps the ID exactly as given, so
// Unsubscribe has to be called with the same characters. A second call with a known ID replaces
// the earlier subscription.
base::Error USPAgent::Subscribe(USPSubscription subscription) {
  if (Trim(subscription.ID).empty()) return Invalid("subscription id required");
  std::unique_lock lock(mu_);
  // The key is copied out first because the subscription that owns it is moved in the same call.
  std::string id = subscription.ID;
  subscriptions_.insert_or_assign(std::move(id), std::move(subscription));
  return {};
}

void USPAgent::Unsubscribe(std::string_view id) {
  std::unique_lock lock(mu_);
  if (auto it = subscriptions_.find(id); it != subscriptions_.end()) subscriptions_.erase(it);
}

base::Error USPAgent::Emit(const base::Context& ctx, const USPEvent& event) {
  std::vector<USPSubscription> matched;
  {
    // Matches are copied under the shared lock and used after it is released, so a handler may
    // call Subscribe or Unsubscribe, which take the lock exclusively, without deadlocking.
    std::shared_lock lock(mu_);
    for (const auto& [_, sub] : subscriptions_) {
      if (SubscriptionMatches(sub, event)) matched.push_back(sub);
    }
  }
  for (const USPSubscription& sub : matched) {
    if (!sub.Handler) continue;
    USPEvent tagged = event;
    tagged.SubscriptionID = sub.ID;
    // Handlers run before the first wire send, so a failing handler ends the event with nothing
    // sent.
    if (auto err = sub.Handler(ctx, tagged)) return err;
  }
  if (!eventSender_) return {};
  if (matched.empty()) return sendEventWire(ctx, *eventSender_, event);
  // One send per match, including subscriptions without a Handler; with two matches the peer gets
  // two frames that differ in SubscriptionID and request ID.
  for (const USPSubscription& sub : matched) {
    USPEvent tagged = event;
    tagged.SubscriptionID = sub.ID;
    if (auto err = sendEventWire(ctx, *eventSender_, tagged)) return err;
  }
  return {};
}

base::Error USPAgent::EmitValueChange(const base::Context& ctx, std::string_view path, std::string_view value) {
  USPEvent ev;
  ev.Type = USPEventType::ValueChange;
  ev.ObjPath = std::string(path);
  ev.ParamValue = std::string(value);
  return Emit(ctx, ev);
}

base::Error USPAgent::EmitOnBoardRequest(const base::Context& ctx, const USPOnBoardInfo& info) {
  USPEvent ev;
  ev.Type = USPEventType::OnBoardRequest;
  ev.ObjPath = "Device.";
  ev.OnBoard = info;
  return Emit(ctx, ev);
}

base::Error USPAgent::sendEventWire(const base::Context& ctx, USPEventSender& sender, const USPEvent& event) {
  // fetch_add returns the value before the increment, hence the + 1. Relaxed order is enough
  // because the counter has to give distinct IDs, not order other memory.
  uint64_t id = nextEventID_.fetch_add(1, std::memory_order_relaxed) + 1;
  USPAgentRequest req = EncodeEventToRequest(id, event);
  // The encoder clears field ids in place; the event's message may be
  // shared with other sends running at the same time.
  if (req.Message) req.Message = std::make_shared<Message>(*req.Message);
  auto frame = EncodeUSPAgentRequest(std::move(req));
  if (!frame) return frame.error();
  return sender.SendUSPNotify(ctx, *frame);
}

base::Result<USPAgentResponse> USPAgent::handleSubscriptionRequest(const base::Context&,
                                                                   const USPAgentRequest& request) {
  USPAgentResponse resp;
  resp.ID = request.ID;
  resp.Method = request.Method;
  DecodedSubscription decoded = DecodeSubscriptionFromRequest(request);
  // Copied because the subscribe branch moves decoded.Subscription away, while ok() still needs
  // the ID afterwards.
  const std::string id = decoded.Subscription.ID;
  auto ok = [&] { resp.Metadata = {{std::string(kSubStatus), "ok"}, {std::string(kSubID), id}}; };
  if (decoded.Err) {
    resp.Error = decoded.Err.Text();
  } else if (id.empty()) {
    resp.Error = "subscription id required";
  } else if (decoded.Action == "subscribe") {
    if (auto err = Subscribe(std::move(decoded.Subscription))) {
      resp.Error = err.Text();
    } else {
      ok();
    }
  } else if (decoded.Action == "unsubscribe") {
    Unsubscribe(id);
    ok();
  } else {
    resp.Error = "unknown nusp subscription action";
  }
  return resp;
}

}  // namespace rodiravo::nusp
