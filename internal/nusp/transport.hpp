// In-memory records of the NUSP protocol: methods, requests, responses and
// the blocks they carry, plus the protocol's metadata keys. Records are plain
// data, copied by value; a decoded record belongs to its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/nusp/schema_tables.hpp"  // BroadbandDataModel
#include "internal/nusp/transport_errors.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp {

// Request and response metadata; std::string orders keys by unsigned bytes,
// which is the order the wire form needs.
using Metadata = std::map<std::string, std::string, std::less<>>;

// Protocol metadata keys (requests and responses).
inline constexpr std::string_view kMetaRequestSequence = "nusp.request_sequence";
inline constexpr std::string_view kMetaResponseSequence = "nusp.response_sequence";
inline constexpr std::string_view kMetaResponseMaxControlPayload = "nusp.response_max_control_payload";
inline constexpr std::string_view kMetaOperationCommandPath = "nusp.operation_command_path";
inline constexpr std::string_view kMetaQueuePolicy = "nusp.queue_policy";
inline constexpr std::string_view kMetaResendFragments = "nusp.resend_fragments";
inline constexpr std::string_view kMetaResultState = "nusp.result.state";
inline constexpr std::string_view kMetaResultCode = "nusp.result.code";
inline constexpr std::string_view kMetaResultMessage = "nusp.result.message";
inline constexpr std::string_view kMetaResultRequestID = "nusp.result.request_id";
inline constexpr std::string_view kMetaResultRetryable = "nusp.result.retryable";
inline constexpr std::string_view kMetaReadReplay = "nusp.read_replay";

// The methods; 0 is no method.
enum class USPAgentMethod : uint8_t {
  None = 0,
  Get = 1,
  Set = 2,
  Add = 3,
  Delete = 4,
  GetInstances = 5,
  Operate = 6,
  Notify = 7,
  GetSupportedDM = 8,
  GetSupportedProtocol = 9,
  Upload = 10,
  Download = 11,
};

// "Get" .. "Download"; any other value "Method(<n>)".
std::string String(USPAgentMethod m);

// The transfer block of an Upload or Download request. Payload is the
// record's own copy of the bytes.
struct USPTransferRequest {
  std::string Path;
  std::string URI;
  std::string Filename;
  std::string ContentType;
  base::Bytes Payload;
  nusp::Metadata Metadata;

  bool operator==(const USPTransferRequest&) const = default;
};

// The transfer block of an Upload or Download response.
struct USPTransferResult {
  std::string Path;
  std::string URI;
  int64_t Bytes = 0;  // bytes transferred
  nusp::Metadata Metadata;

  bool operator==(const USPTransferResult&) const = default;
};

struct USPSupportedObject {
  std::string Path;
  bool MultiInstance = false;
  std::string SinceVersion;

  bool operator==(const USPSupportedObject&) const = default;
};

struct USPSupportedParam {
  std::string Path;
  std::string Type;    // schema type text
  std::string Access;  // "readOnly", "readWrite" or "writeOnly"
  std::string SinceVersion;

  bool operator==(const USPSupportedParam&) const = default;
};

// The answer of GetSupportedDM.
struct USPSupportedDataModel {
  std::string RootDataModelVersion;
  std::vector<BroadbandDataModel> Models;
  std::vector<USPSupportedObject> Objects;
  std::vector<USPSupportedParam> Params;

  bool operator==(const USPSupportedDataModel&) const = default;
};

// The answer of GetSupportedProtocol.
struct USPProtocolInfo {
  std::string Name;
  uint64_t Version = 0;
  std::vector<std::string> Methods;
  std::vector<std::string> Compression;
  std::string ControlTransport;
  std::string TransferTransport;
  uint64_t MaxControlPayload = 0;
  uint64_t RecommendedChunkSize = 0;
  bool TunnelOnly = false;
  bool ReliableTransfer = false;

  bool operator==(const USPProtocolInfo&) const = default;
};

// A message is shared, not copied, between a record and its maker: the
// frame encoders clear its field ids in place, so one message must not be
// encoded by two tasks at once.
using MessagePtr = std::shared_ptr<nusp::Message>;

// One request. A path travels as text (Paths, ObjectPath) or as a path
// selector: a path code plus one instance number per "{i}" of its schema
// form (PathCodes/PathInstances, ObjectCode/ObjectInstances).
struct USPAgentRequest {
  uint64_t ID = 0;
  USPAgentMethod Method = USPAgentMethod::None;
  std::vector<std::string> Paths;
  std::vector<uint64_t> PathCodes;
  std::vector<std::vector<uint64_t>> PathInstances;
  std::string ObjectPath;
  uint64_t ObjectCode = 0;  // 0: none
  std::vector<uint64_t> ObjectInstances;
  MessagePtr Message;  // null: none
  std::optional<USPTransferRequest> Transfer;
  nusp::Metadata Metadata;
};

// One response; Error is empty when the request succeeded.
struct USPAgentResponse {
  uint64_t ID = 0;
  USPAgentMethod Method = USPAgentMethod::None;
  std::vector<std::string> Paths;
  std::vector<uint64_t> PathCodes;
  std::vector<std::vector<uint64_t>> PathInstances;
  std::string ObjectPath;
  uint64_t ObjectCode = 0;
  std::vector<uint64_t> ObjectInstances;
  MessagePtr Message;
  std::optional<USPTransferResult> Transfer;
  nusp::Metadata Metadata;
  std::optional<USPSupportedDataModel> SupportedDataModel;
  std::optional<USPProtocolInfo> Protocol;
  std::string Error;
};

}  // namespace rodiravo::nusp
