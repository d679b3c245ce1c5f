// Request and control-result metadata: the "nusp." keys a controller sets on
// a request (sequence, datagram size for the response, Operate command path,
// queue policy) and the control result every response carries (state, code,
// message, request id, retryable), with the classification of error texts.
// All functions are pure; returned maps are new and belong to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"
#include "internal/nusp/transport.hpp"

namespace rodiravo::nusp {

enum class ControlResultState : uint8_t { Success, Pending, Error };

// "success", "pending", "error".
std::string_view ControlResultStateText(ControlResultState s);

// Result codes.
inline constexpr std::string_view kResultOK = "NUSP_OK";
inline constexpr std::string_view kResultOperationSucceeded = "NUSP_OPERATION_SUCCEEDED";
inline constexpr std::string_view kResultOperationAccepted = "NUSP_OPERATION_ACCEPTED";
inline constexpr std::string_view kResultDeviceRejected = "NUSP_DEVICE_REJECTED";
inline constexpr std::string_view kResultAgentTimeout = "NUSP_AGENT_TIMEOUT";
inline constexpr std::string_view kResultUnsupported = "NUSP_UNSUPPORTED";
inline constexpr std::string_view kResultInvalidRequest = "NUSP_INVALID_REQUEST";
inline constexpr std::string_view kResultAgentError = "NUSP_AGENT_ERROR";

struct ControlResult {
  ControlResultState State = ControlResultState::Success;
  std::string Code;
  std::string Message;
  uint64_t RequestID = 0;
  bool Retryable = false;

  bool operator==(const ControlResult&) const = default;
};

// The datagram size for the response's fragments: the request's
// "nusp.response_max_control_payload" when it is a number of at least 24
// (capped at 1200), else the fallback (1200 when the fallback is 0 or less).
int64_t RequestedResponseMaxControlPayload(const Metadata& metadata, int64_t fallback);

// The key's value as an unsigned decimal; none when missing, malformed or 0.
std::optional<uint64_t> ParseMetadataUint(const Metadata& metadata, std::string_view key);

// A copy of metadata plus "nusp.response_sequence" when sequence is not 0.
Metadata WithResponseSequence(const Metadata& metadata, uint64_t sequence);

// Only "nusp.response_sequence" when the request carries a sequence.
Metadata ResponseMetadataForRequest(const USPAgentRequest& request);

struct OperationTargetPaths {
  std::string ObjectPath;   // ends with "."
  std::string CommandPath;  // ends with "()"; empty for a plain object path
};

// Splits "Device.X.Reset()" into "Device.X." and the command path; an
// object path ("Device.X.") gives itself and no command.
base::Result<OperationTargetPaths> OperationTarget(std::string_view path);

// The command an Operate runs: "nusp.operation_command_path" when set (its
// object part must be the request's object path), else the object path.
base::Result<std::string> OperationCommandPath(std::string_view objectPath, const Metadata& metadata);

// True for the state-changing methods, and for any request whose
// "nusp.queue_policy" is exactly "action".
bool ShouldQueueUSPRequest(const USPAgentRequest& request);

// True for Set, Add, Delete, Operate, Notify, Upload and Download.
bool IsQueuedMethod(USPAgentMethod m);

// A copy of metadata with the five result keys set.
Metadata WithControlResult(const Metadata& metadata, const ControlResult& result);

// The result a map carries; none unless "nusp.result.state" is one of the
// three words exactly.
std::optional<ControlResult> ControlResultFromMetadata(const Metadata& metadata);

// The result of an error text: timeouts, "unsupported", then
// "invalid"/"missing"/"required", else a generic agent error.
ControlResult ClassifyAgentError(uint64_t requestID, USPAgentMethod method, std::string_view errorText);

// The result of a whole response (error text first, then the operation
// status its message reports).
ControlResult AgentControlResult(uint64_t requestID, const USPAgentResponse& response);

// The response completed for sending: the request's id and method, the
// echoed sequence, and a control result unless one is already present.
USPAgentResponse FinalizeAgentResponse(const USPAgentRequest& request, USPAgentResponse response);

}  // namespace rodiravo::nusp
