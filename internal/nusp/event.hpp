// Events and subscriptions: the records the agent reports events in, how an
// event becomes a Notify request, how a controller's subscription request
// is read, and when an event matches a subscription. All functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/nusp/transport.hpp"

namespace rodiravo::nusp {

enum class USPEventType : uint8_t {
  Event = 1,
  ValueChange = 2,
  ObjectCreation = 3,
  ObjectDeletion = 4,
  OperationComplete = 5,
  OnBoardRequest = 6,
};

struct USPEventError {
  uint32_t Code = 0;
  std::string Message;
};

// Filled by the agent runtime.
struct USPOnBoardInfo {
  std::string OUI;
  std::string ProductClass;
  std::string SerialNumber;
  std::string Manufacturer;
  std::string SoftwareVersion;
  std::string AgentSupportedProtocolVersions;
};

struct USPEvent {
  USPEventType Type = USPEventType::Event;
  std::string SubscriptionID;  // empty: none
  std::string ObjPath;
  std::string EventName;   // Event and OperationComplete
  std::string CommandKey;  // OperationComplete
  std::map<std::string, std::string> Params;
  MessagePtr ParamMessage;  // typed values of an Event; shared, not copied
  std::string ParamValue;   // new value of a ValueChange, as ValueToString
  std::optional<USPEventError> Err;
  std::optional<USPOnBoardInfo> OnBoard;
};

using USPEventHandler = std::function<base::Error(const base::Context&, const USPEvent&)>;

// Empty lists match everything; EventFilter applies to Event only.
struct USPSubscription {
  std::string ID;
  std::vector<USPEventType> Types;
  std::vector<std::string> PathFilter;
  std::vector<std::string> EventFilter;
  USPEventHandler Handler;  // may be empty
};

// Notify metadata keys of an event notification and of subscriptions.
inline constexpr std::string_view kEventType = "event_type";
inline constexpr std::string_view kEventSubscriptionID = "subscription_id";
inline constexpr std::string_view kEventName = "event_name";
inline constexpr std::string_view kEventParamValue = "param_value";
inline constexpr std::string_view kEventCommandKey = "command_key";
inline constexpr std::string_view kEventErrorCode = "error_code";
inline constexpr std::string_view kEventErrorMessage = "error_message";
inline constexpr std::string_view kSubAction = "nusp_action";
inline constexpr std::string_view kSubID = "nusp_sub_id";
inline constexpr std::string_view kSubTypes = "nusp_sub_types";
inline constexpr std::string_view kSubPaths = "nusp_sub_paths";
inline constexpr std::string_view kSubEvents = "nusp_sub_events";
inline constexpr std::string_view kSubStatus = "nusp_sub_status";

// The Notify request (method 7) that reports the event. The request shares
// the event's ParamMessage.
USPAgentRequest EncodeEventToRequest(uint64_t requestID, const USPEvent& event);

// A Notify whose "nusp_action" is exactly "subscribe" or "unsubscribe".
bool IsSubscriptionRequest(const USPAgentRequest& request);

struct DecodedSubscription {
  USPSubscription Subscription;
  std::string Action;  // "nusp_action", trimmed
  // Set (and the lists left empty) when the lists would pass the decode
  // budget (ErrDecodeBudgetExceeded).
  base::Error Err;
};
DecodedSubscription DecodeSubscriptionFromRequest(const USPAgentRequest& request);

bool SubscriptionMatches(const USPSubscription& sub, const USPEvent& event);

}  // namespace rodiravo::nusp
