/*
 * Turns an event into a Notify request and reads a subscription out of one, both by way of string
 * metadata. The encoder fills the metadata, picks a message by event type, then sorts the trimmed
 * path into Paths and ObjectPath. In the other direction IsSubscriptionRequest is the gate on
 * method and action; DecodeSubscriptionFromRequest checks neither, so callers ask the gate first.
 * Its result is what SubscriptionMatches tests events against.
 */
#include "internal/nusp/event.hpp"

#include <algorithm>
#include <charconv>

#include "internal/nusp/decode_budget.hpp"
#include "internal/nusp/transport_internal.hpp"

namespace rodiravo::nusp {

using transport_detail::Trim;

namespace {

// The view points into the map's own string, so it holds only while that entry is left alone. A
// missing key reads the same as an empty value.
std::string_view eventLookup(const Metadata& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view{} : std::string_view(it->second);
}

void put(Metadata& m, std::string_view key, std::string value) { m[std::string(key)] = std::move(value); }

void putIfSet(Metadata& m, std::string_view key, const std::string& value) {
  if (!value.empty()) put(m, key, value);
}

// The message of an event's text arguments: string values, every path
// inline, no device id, no timestamp. Fields come in key order.
MessagePtr messageFromParams(const std::map<std::string, std::string>& params) {
  // No parameters gives a null message, not an empty one.
  if (params.empty()) return nullptr;
  auto msg = std::make_shared<Message>();
  auto& fields = msg->MutableFields();
  fields.reserve(params.size());
  for (const auto& [k, v] : params) fields.emplace_back(uint16_t{0}, k, String(v));
  return msg;
}

// Up to and including the last "." of the trimmed path; empty without one.
std::string parentObjectPath(std::string_view path) {
  // "Device.X.Y" gives "Device.X."; a path that already ends in "." comes back whole.
  path = Trim(path);
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(path.substr(0, dot + 1));
}

// The non-empty parts; false when they would pass the budget.
bool splitList(std::string_view text, DecodeBudget& budget, std::vector<std::string>& out) {
  out.clear();
  while (true) {
    // Without a further comma, npos makes substr take the whole rest, so the last part runs
    // through the same code before the loop ends.
    size_t comma = text.find(',');
    std::string_view part = Trim(text.substr(0, comma));
    if (!part.empty()) {
      // Charged before the copy, so the part that breaks the limit is never stored.
      if (!budget.Take(1, sizeof(std::string), part.size())) {
        out.clear();
        return false;
      }
      out.emplace_back(part);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

// A signed decimal (optional sign) within 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars reads a leading "-" but no "+", so the plus is taken off by hand. "+-5" is refused
  // here, as it would otherwise read as -5.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "2x" stops at the "x" and is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

USPAgentRequest EncodeEventToRequest(uint64_t requestID, const USPEvent& ev) {
  USPAgentRequest req;
  req.ID = requestID;
  req.Method = USPAgentMethod::Notify;
  Metadata& md = req.Metadata;
  put(md, kEventType, std::to_string(static_cast<unsigned>(ev.Type)));
  putIfSet(md, kEventSubscriptionID, ev.SubscriptionID);
  switch (ev.Type) {
    case USPEventType::Event:
      putIfSet(md, kEventName, ev.EventName);
      // Typed values win over the text arguments, even when Params is filled too.
      req.Message = ev.ParamMessage ? ev.ParamMessage : messageFromParams(ev.Params);
      break;
    case USPEventType::ValueChange:
      // Written even when empty, since an empty string can be the parameter's new value.
      put(md, kEventParamValue, ev.ParamValue);
      break;
    case USPEventType::ObjectCreation:
      req.Message = messageFromParams(ev.Params);
      break;
    case USPEventType::ObjectDeletion:
      break;
    case USPEventType::OperationComplete:
      putIfSet(md, kEventName, ev.EventName);
      putIfSet(md, kEventCommandKey, ev.CommandKey);
      // Error and output arguments exclude each other: with Err set, Params is not sent and
      // Message stays null.
      if (ev.Err) {
        put(md, kEventErrorCode, std::to_string(ev.Err->Code));
        putIfSet(md, kEventErrorMessage, ev.Err->Message);
      } else {
        req.Message = messageFromParams(ev.Params);
      }
      break;
    case USPEventType::OnBoardRequest:
      if (ev.OnBoard) {
        putIfSet(md, "oui", ev.OnBoard->OUI);
        putIfSet(md, "product_class", ev.OnBoard->ProductClass);
        putIfSet(md, "serial_number", ev.OnBoard->SerialNumber);
        putIfSet(md, "manufacturer", ev.OnBoard->Manufacturer);
        putIfSet(md, "software_version", ev.OnBoard->SoftwareVersion);
        putIfSet(md, "protocol_versions", ev.OnBoard->AgentSupportedProtocolVersions);
      }
      break;
    // An unknown type still goes out with its number, subscription ID and path, but without name
    // or arguments.
    default:
      break;
  }
  std::string_view p = Trim(ev.ObjPath);
  // A ValueChange on "Device.X.Y" fills Paths with it and ObjectPath with "Device.X.". For the
  // other cases the last character decides: a final "." means ObjectPath alone, anything else,
  // such as "Device.X.Reset()", means Paths alone. An empty path sets neither.
  if (ev.Type == USPEventType::ValueChange && !p.empty() && p.back() != '.') {
    req.Paths.emplace_back(p);
    req.ObjectPath = parentObjectPath(p);
  } else if (!p.empty() && p.back() == '.') {
    req.ObjectPath = std::string(p);
  } else if (!p.empty()) {
    req.Paths.emplace_back(p);
  }
  return req;
}

bool IsSubscriptionRequest(const USPAgentRequest& request) {
  if (request.Method != USPAgentMethod::Notify) return false;
  std::string_view action = Trim(eventLookup(request.Metadata, kSubAction));
  return action == "subscribe" || action == "unsubscribe";
}

DecodedSubscription DecodeSubscriptionFromRequest(const USPAgentRequest& request) {
  DecodedSubscription out;
  const Metadata& md = request.Metadata;
  out.Action = std::string(Trim(eventLookup(md, kSubAction)));
  out.Subscription.ID = std::string(Trim(eventLookup(md, kSubID)));
  DecodeBudget budget;
  std::vector<std::string> types;
  // One budget covers all three lists together. A later list can fail after an earlier one was
  // filled, so both filters are cleared by hand; Types is still empty at this point.
  if (!splitList(eventLookup(md, kSubTypes), budget, types) ||
      !splitList(eventLookup(md, kSubPaths), budget, out.Subscription.PathFilter) ||
      !splitList(eventLookup(md, kSubEvents), budget, out.Subscription.EventFilter)) {
    out.Subscription.PathFilter.clear();
    out.Subscription.EventFilter.clear();
    out.Err = ErrDecodeBudgetExceeded;
    return out;
  }
  // Unreadable or out-of-range numbers are skipped without an error, and duplicates stay: "1,
  // 2,9,x,2" gives 1, 2, 2.
  for (const auto& part : types) {
    auto n = parseInt(part);
    if (n && *n >= 1 && *n <= 6) out.Subscription.Types.push_back(static_cast<USPEventType>(*n));
  }
  return out;
}

bool SubscriptionMatches(const USPSubscription& sub, const USPEvent& ev) {
  if (!sub.Types.empty() && std::find(sub.Types.begin(), sub.Types.end(), ev.Type) == sub.Types.end()) return false;
  if (!sub.PathFilter.empty()) {
    bool any = false;
    for (const auto& prefix : sub.PathFilter) {
      // A plain text prefix that knows no path segments: "Device.WiFi" also takes "Device.WiFiX.".
      // ObjPath is compared untrimmed, unlike in the encoder.
      if (std::string_view(ev.ObjPath).starts_with(prefix)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (ev.Type == USPEventType::Event && !sub.EventFilter.empty()) {
    return std::find(sub.EventFilter.begin(), sub.EventFilter.end(), ev.EventName) != sub.EventFilter.end();
  }
  return true;
}

}  // namespace rodiravo::nusp
