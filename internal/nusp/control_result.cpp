/*
 * Turns an agent's answer into a result state, code and message stored as text in the response
 * metadata, and reads such metadata back. FinalizeAgentResponse ties this together: it drops
 * refused values, stamps the request's id, method and sequence on the response, and adds a result
 * if the metadata holds none. That result comes either from the wording of the error text or from
 * the status fields in the message. The remaining functions check operate command paths, decide
 * what is queued and read limits and sequences from metadata. Nothing is kept between calls.
 */
#include "internal/nusp/control_result.hpp"

#include <charconv>
#include <limits>

#include "internal/base/log.hpp"
#include "internal/nusp/transport_internal.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {

using transport_detail::Invalid;
using transport_detail::InvalidPath;
using transport_detail::Trim;

namespace {

constexpr int64_t kMaxControlPayload = 1200;
constexpr int64_t kMinControlPayload = 24;

// A missing key and an empty value look the same to callers. The view points into the map's own
// string, so it must not outlive the metadata.
std::string_view lookup(const Metadata& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view{} : std::string_view(it->second);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A signed decimal with an optional sign, within 64 bits.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!allDigits(s)) return std::nullopt;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: 2^63 is the magnitude of the
    // smallest int64_t. Subtracting from 0 while still unsigned wraps instead of overflowing, so
    // that value converts correctly too.
    if (u > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - u);
  }
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

enum class UintParse { Ok, Bad, Overflow };

// On Bad and Overflow v keeps its earlier value, so the result has to be looked at first. The two
// are kept apart because ControlResultFromMetadata treats them differently.
UintParse parseUint64(std::string_view s, uint64_t& v) {
  if (!allDigits(s)) return UintParse::Bad;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return UintParse::Overflow;
  if (ec != std::errc() || p != s.data() + s.size()) return UintParse::Bad;
  return UintParse::Ok;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct opStatus {
  std::string status;
  std::string message;
};

// The last status and message fields an operation wrote into its output.
opStatus operationStatus(const Message* msg) {
  opStatus out;
  if (msg == nullptr) return out;
  for (const Field& f : msg->Fields()) {
    // The dot in each suffix demands a whole last path segment: "A.LastCommandStatus" matches,
    // "A.MyLastCommandStatus" does not. Status and message are picked up independently and may
    // come from different objects.
    std::string_view path = Trim(f.Path);
    if (endsWith(path, ".LastOperationStatus") || endsWith(path, ".LastCommandStatus")) {
      out.status = std::string(Trim(ValueToString(f.Val)));
    } else if (endsWith(path, ".LastOperationMessage") || endsWith(path, ".LastCommandOutput")) {
      out.message = std::string(Trim(ValueToString(f.Val)));
    }
  }
  return out;
}

}  // namespace

std::string_view ControlResultStateText(ControlResultState s) {
  switch (s) {
    case ControlResultState::Success: return "success";
    case ControlResultState::Pending: return "pending";
    case ControlResultState::Error: return "error";
  }
  return "error";
}

int64_t RequestedResponseMaxControlPayload(const Metadata& metadata, int64_t fallback) {
  if (fallback <= 0) fallback = kMaxControlPayload;
  // With a fallback of 900, "5000" is cut to 1200, "600" is taken as it is, and "23", "-1" or text
  // that is no number gives 900.
  auto v = parseInt64(Trim(lookup(metadata, kMetaResponseMaxControlPayload)));
  if (v && *v >= kMinControlPayload) return std::min(*v, kMaxControlPayload);
  return fallback;
}

std::optional<uint64_t> ParseMetadataUint(const Metadata& metadata, std::string_view key) {
  uint64_t v = 0;
  // A sequence of 0 counts as absent, which matches WithResponseSequence: it writes nothing for 0.
  if (parseUint64(Trim(lookup(metadata, key)), v) != UintParse::Ok || v == 0) return std::nullopt;
  return v;
}

Metadata WithResponseSequence(const Metadata& metadata, uint64_t sequence) {
  Metadata out = metadata;
  if (sequence != 0) out[std::string(kMetaResponseSequence)] = std::to_string(sequence);
  return out;
}

Metadata ResponseMetadataForRequest(const USPAgentRequest& request) {
  if (auto seq = ParseMetadataUint(request.Metadata, kMetaRequestSequence)) return WithResponseSequence({}, *seq);
  return {};
}

base::Result<OperationTargetPaths> OperationTarget(std::string_view path) {
  path = Trim(path);
  if (path.empty()) return Invalid("operate requires a command path");
  if (path.back() == '.') return OperationTargetPaths{std::string(path), ""};
  if (!endsWith(path, "()")) return InvalidPath(path, "operate command path must end with '()'");
  std::string_view head = path.substr(0, path.size() - 2);
  size_t dot = head.rfind('.');
  // The command needs a name after its last dot and an object before it, so "Reboot()",
  // ".Reboot()" and "Device.()" are refused. "Device.Reboot()" gives the object path "Device." and
  // keeps the whole path as the command.
  if (dot == std::string_view::npos || dot == 0 || dot == head.size() - 1) {
    return InvalidPath(path, "operate command path must include an object path");
  }
  return OperationTargetPaths{std::string(head.substr(0, dot + 1)), std::string(path)};
}

base::Result<std::string> OperationCommandPath(std::string_view objectPath, const Metadata& metadata) {
  objectPath = Trim(objectPath);
  std::string_view command = Trim(lookup(metadata, kMetaOperationCommandPath));
  if (command.empty()) return std::string(objectPath);
  auto target = OperationTarget(command);
  if (!target) return target.error();
  // The object path from OperationTarget ends in a dot and the comparison is exact, so a request
  // for "Device.IP" does not match the command "Device.IP.Run()", while "Device.IP." does.
  if (target->ObjectPath != objectPath) {
    return InvalidPath(command, "operate command path does not belong to request object path");
  }
  return std::move(target->CommandPath);
}

// Also decides in ClassifyAgentError whether a timeout is pending or an error, so adding a method
// here changes both queueing and results.
bool IsQueuedMethod(USPAgentMethod m) {
  switch (m) {
    case USPAgentMethod::Set:
    case USPAgentMethod::Add:
    case USPAgentMethod::Delete:
    case USPAgentMethod::Operate:
    case USPAgentMethod::Notify:
    case USPAgentMethod::Upload:
    case USPAgentMethod::Download:
      return true;
    default:
      return false;
  }
}

bool ShouldQueueUSPRequest(const USPAgentRequest& request) {
  if (IsQueuedMethod(request.Method)) return true;
  return Trim(lookup(request.Metadata, kMetaQueuePolicy)) == "action";
}

Metadata WithControlResult(const Metadata& metadata, const ControlResult& result) {
  // All five result keys are written even when a value is empty, so nothing of an earlier result
  // in the copied metadata survives beside the new one.
  Metadata out = metadata;
  out[std::string(kMetaResultState)] = std::string(ControlResultStateText(result.State));
  out[std::string(kMetaResultCode)] = std::string(Trim(result.Code));
  out[std::string(kMetaResultMessage)] = std::string(Trim(result.Message));
  out[std::string(kMetaResultRequestID)] = std::to_string(result.RequestID);
  out[std::string(kMetaResultRetryable)] = result.Retryable ? "true" : "false";
  return out;
}

std::optional<ControlResult> ControlResultFromMetadata(const Metadata& metadata) {
  ControlResult r;
  std::string_view state = Trim(lookup(metadata, kMetaResultState));
  if (state == "success") {
    r.State = ControlResultState::Success;
  } else if (state == "pending") {
    r.State = ControlResultState::Pending;
  } else if (state == "error") {
    r.State = ControlResultState::Error;
  } else {
    // The state alone decides whether there is a result; the other keys may be missing or
    // malformed and then take plain defaults.
    return std::nullopt;
  }
  uint64_t id = 0;
  switch (parseUint64(Trim(lookup(metadata, kMetaResultRequestID)), id)) {
    case UintParse::Ok: r.RequestID = id; break;
    // An id too large for 64 bits becomes the maximum rather than 0, so it stays distinct from an
    // unreadable one.
    case UintParse::Overflow: r.RequestID = std::numeric_limits<uint64_t>::max(); break;
    case UintParse::Bad: r.RequestID = 0; break;
  }
  std::string_view retry = Trim(lookup(metadata, kMetaResultRetryable));
  r.Retryable = retry == "1" || retry == "t" || retry == "T" || retry == "TRUE" || retry == "true" || retry == "True";
  r.Code = std::string(Trim(lookup(metadata, kMetaResultCode)));
  r.Message = std::string(Trim(lookup(metadata, kMetaResultMessage)));
  return r;
}

ControlResult ClassifyAgentError(uint64_t requestID, USPAgentMethod method, std::string_view errorText) {
  ControlResult r;
  r.RequestID = requestID;
  r.Message = std::string(Trim(errorText));
  std::string lower = lowerASCII(r.Message);
  r.State = ControlResultState::Error;
  // The order of the tests matters, since a text can match several: "invalid reply: timed out" is
  // a retryable timeout, not an invalid request. Matching uses the lower-case copy, while the
  // message keeps its original case.
  if (contains(lower, "deadline exceeded") || contains(lower, "timed out") || contains(lower, "timeout")) {
    r.Code = std::string(kResultAgentTimeout);
    r.Retryable = true;
    if (IsQueuedMethod(method)) r.State = ControlResultState::Pending;
  } else if (contains(lower, "unsupported")) {
    r.Code = std::string(kResultUnsupported);
  } else if (contains(lower, "invalid") || contains(lower, "missing") || contains(lower, "required")) {
    r.Code = std::string(kResultInvalidRequest);
  } else {
    r.Code = std::string(kResultAgentError);
  }
  return r;
}

ControlResult AgentControlResult(uint64_t requestID, const USPAgentResponse& response) {
  if (!Trim(response.Error).empty()) return ClassifyAgentError(requestID, response.Method, response.Error);
  opStatus op = operationStatus(response.Message.get());
  std::string status = lowerASCII(op.status);
  ControlResult r;
  r.RequestID = requestID;
  if (status == "error") {
    r.State = ControlResultState::Error;
    r.Code = std::string(kResultDeviceRejected);
    r.Message = op.message;
  } else if (status == "pending") {
    r.State = ControlResultState::Pending;
    r.Code = std::string(kResultOperationAccepted);
    r.Message = op.message;
  } else if (status == "success") {
    r.State = ControlResultState::Success;
    r.Code = std::string(kResultOperationSucceeded);
    r.Message = op.message;
  } else {
    // No status, or an unknown one, counts as success when there was no error text; a message
    // found beside it is not passed on.
    r.State = ControlResultState::Success;
    r.Code = std::string(kResultOK);
  }
  return r;
}

namespace {

// The controller refuses a whole answer for one value its schema refuses:
// such a value is left out here, named in the log, and the rest is sent.
void dropInvalidValues(USPAgentResponse& response) {
  if (!response.Message) return;
  const auto& fields = response.Message->Fields();
  std::vector<size_t> bad;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Works on a copy, so that ResetID does not alter a message others may hold.
    Field f = fields[i];
    f.ResetID();  // the encoder writes every path afresh
    base::Error err = ValidateFieldFast(f);
    if (!err) continue;
    // Only values of known parameters: the path itself is not judged here.
    const auto* ve = base::As<ValidationError>(err);
    if (ve == nullptr || ve->Reason == "unknown parameter path") continue;
    bad.push_back(i);
    base::Logf("[USP] Value left out of the response: path=%s err=%v", fields[i].Path, err);
  }
  if (bad.empty()) return;
  // The message may be shared (a cache): the response gets its own copy.
  auto kept = std::make_shared<Message>();
  // Only these two members and the fields are carried over; a member added to Message has to be
  // copied here as well.
  kept->DeviceID = response.Message->DeviceID;
  kept->Timestamp = response.Message->Timestamp;
  auto& out = kept->MutableFields();
  out.reserve(fields.size() - bad.size());
  // The indices in bad are ascending, so one cursor is enough: with bad = {1, 3} and five fields,
  // fields 0, 2 and 4 are kept.
  for (size_t i = 0, b = 0; i < fields.size(); ++i) {
    if (b < bad.size() && bad[b] == i) {
      ++b;
      continue;
    }
    out.push_back(fields[i]);
  }
  // May release the old message, and with it the list behind fields, so fields must not be used
  // after this.
  response.Message = std::move(kept);
}

}  // namespace

USPAgentResponse FinalizeAgentResponse(const USPAgentRequest& request, USPAgentResponse response) {
  // Runs first, so that the status is read from the fields that are really sent.
  dropInvalidValues(response);
  response.ID = request.ID;
  // Must be set before the result is worked out, because AgentControlResult passes response.Method
  // on to classify a timeout.
  response.Method = request.Method;
  Metadata md = response.Metadata;
  if (auto seq = ParseMetadataUint(request.Metadata, kMetaRequestSequence)) {
    md[std::string(kMetaResponseSequence)] = std::to_string(*seq);
  }
  // A result the response already carries is kept as it is, including its own request id.
  if (!ControlResultFromMetadata(md)) md = WithControlResult(md, AgentControlResult(request.ID, response));
  response.Metadata = std::move(md);
  return response;
}

}  // namespace rodiravo::nusp
