/*
 * Encoding turns known paths into numeric selectors, checks the record, derives the flag byte from
 * what is present, and writes the header and sections in a fixed order. Decoding reads the header,
 * takes the sections in that same order, turns selectors back into text and runs the same checks.
 * A section is recognised by its flag and position alone, so the write and read sequences must be
 * changed together.
 */
#include "internal/nusp/agent_frame.hpp"

#include <string_view>
#include <unordered_set>

#include "internal/nusp/control_result.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/transport_flags.hpp"
#include "internal/nusp/transport_internal.hpp"
#include "internal/nusp/transport_records.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {

using namespace frame_flags;
using transport_detail::Invalid;
using transport_detail::InvalidPath;
using transport_detail::Trim;
using transport_detail::Wrapf;

namespace {

constexpr size_t kCompressFieldCount = 8;
constexpr size_t kCompressSizeThreshold = 512;
// Both limits are inclusive: a path of 512 bytes or a value of 16384 bytes passes, and one byte
// more is refused.
constexpr size_t kMaxOperateInputPath = 512;
constexpr size_t kMaxOperateInputValue = 16384;

const Device* schemaIndex() { return &GetSchema().Index; }

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Text made of whitespace counts as empty, both in the checks and when the encoders decide whether
// to write an object path.
bool blank(std::string_view s) { return Trim(s).empty(); }

// ---- checks ----

base::Error validateUnknownOperateInputField(const Field& f, std::string_view objectPath) {
  const std::string& p = f.Path;
  if (Trim(p) != p) return InvalidPath(p, "operation input path contains surrounding whitespace");
  if (!std::string_view(p).starts_with("Device.")) return InvalidPath(p, "operation input path must be rooted at Device.");
  if (p.find("{i}") != std::string::npos) return InvalidPath(p, "operation input path must use a concrete instance");
  if (endsWith(p, "()")) return InvalidPath(p, "operation input cannot be a command path");
  // The prefix test needs a concrete object path. With "Device.X." the input "Device.Y.In" is
  // refused, but with "Device.X.{i}." it passes here, since a concrete path could never start with
  // the placeholder.
  std::string_view obj = Trim(objectPath);
  if (!obj.empty() && obj.find("{i}") == std::string_view::npos && !std::string_view(p).starts_with(obj)) {
    return InvalidPath(p, "operation input path does not belong to request object path");
  }
  if (p.size() > kMaxOperateInputPath) return InvalidPath(p, "operation input path is too long");
  // The limit applies to the string form of the value, whatever its type.
  if (ValueToString(f.Val).size() > kMaxOperateInputValue) return InvalidPath(p, "operation input value is too large");
  return {};
}

// Command inputs need not be schema parameters, but unknown ones must look
// like concrete paths below the command's object.
base::Error validateOperateInputMessage(const Message& msg, std::string_view objectPath) {
  // The set holds views into the message's own paths, so the fields must not change while the loop
  // runs.
  std::unordered_set<std::string_view> seen;
  const auto& fields = msg.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (f.Path.empty()) return Invalid("field[" + std::to_string(i) + "] has empty path");
    if (!seen.insert(f.Path).second) return InvalidPath(f.Path, "duplicate field path");
    base::Error err = ValidateFieldFast(f);
    if (!err) continue;
    const auto* ve = base::As<ValidationError>(err);
    // Only an unknown path gets the looser check; a known parameter with a wrong value keeps its
    // refusal. The reason is matched by its exact text, so rewording it in the validator would
    // make unknown command inputs fail here.
    if (ve == nullptr || ve->Reason != "unknown parameter path") return err;
    if (auto e = validateUnknownOperateInputField(f, objectPath)) return e;
  }
  return {};
}

// The caller has already tested that Message is set, since the Operate branch dereferences it.
base::Error validateUSPAgentRequestMessage(const USPAgentRequest& r) {
  if (r.Method == USPAgentMethod::Operate) return validateOperateInputMessage(*r.Message, r.ObjectPath);
  return ValidateMessageFast(r.Message.get());
}

// Checks shared by requests and responses; kind goes into the error text, as in "request contains
// empty path". The method is tested first, so a record without one gets that error whatever else
// is wrong with it.
template <class R>
base::Error validateCommon(const R& r, std::string_view kind) {
  const std::string k(kind);
  if (r.Method == USPAgentMethod::None) return ErrTransportMethodRequired;
  for (const auto& p : r.Paths) {
    if (blank(p)) return Invalid(k + " contains empty path");
  }
  for (uint64_t c : r.PathCodes) {
    if (c == 0) return Invalid(k + " contains zero path code");
  }
  // Instance lists may be left out altogether, but once there is one, each code needs its own. Two
  // codes with one list are refused, because the lists are matched to codes by position.
  if (!r.PathInstances.empty() && r.PathInstances.size() != r.PathCodes.size()) {
    return Invalid(k + " path selector metadata length mismatch");
  }
  std::string_view obj = Trim(r.ObjectPath);
  if (!obj.empty() && obj.back() != '.') return InvalidPath(r.ObjectPath, k + " object path must end with '.'");
  if (r.ObjectCode == 0 && !r.ObjectInstances.empty()) {
    return Invalid(k + " object selector instances without object code");
  }
  return {};
}

// Runs from general to specific: the shared checks, then the nested message, then the transfer
// block, then what the method itself needs. The first refusal is returned, so the order decides
// which error a caller sees when several rules are broken.
base::Error validateUSPAgentRequest(const USPAgentRequest& r) {
  if (auto err = validateCommon(r, "request")) return err;
  const bool noPaths = r.Paths.empty() && r.PathCodes.empty();
  const bool hasObject = !blank(r.ObjectPath) || r.ObjectCode != 0;
  // An object code is enough to pass this test. GetInstances is then accepted, while a Delete with
  // only an object code is refused further down with "delete request missing paths".
  if (r.ObjectCode == 0 && noPaths && (r.Method == USPAgentMethod::Delete || r.Method == USPAgentMethod::GetInstances)) {
    return Invalid("request missing path selector");
  }
  if (r.Message) {
    if (auto err = validateUSPAgentRequestMessage(r)) return err;
  }
  if (r.Transfer) {
    std::string_view path = Trim(r.Transfer->Path);
    if (path.empty()) return Invalid("transfer path is required");
    // A path ending in '.' names an object and is not looked up. Any other path must be a
    // parameter the schema knows, so "Device.Anything." passes and "Device.No.Such" does not.
    if (path.back() != '.' && lookupSafeParam(path).info == nullptr) return InvalidPath(path, "unknown transfer path");
  }
  switch (r.Method) {
    case USPAgentMethod::Set:
      if (!r.Message || r.Message->Fields().empty()) return Invalid("set request missing fields");
      break;
    case USPAgentMethod::Add:
      if (!hasObject) return Invalid("add request missing object path");
      break;
    case USPAgentMethod::Delete:
      if (noPaths) return Invalid("delete request missing paths");
      break;
    case USPAgentMethod::Operate:
    case USPAgentMethod::Notify:
      if (!hasObject) return Invalid("request missing object path");
      // The command path is worked out from the object's text and the metadata. A request that
      // names its object by code alone has no text to work from, so this check is skipped.
      if (r.Method == USPAgentMethod::Operate && !blank(r.ObjectPath)) {
        if (auto cmd = OperationCommandPath(r.ObjectPath, r.Metadata); !cmd) return cmd.error();
      }
      break;
    case USPAgentMethod::Upload:
    case USPAgentMethod::Download:
      if (!r.Transfer) return Invalid("transfer request missing transfer block");
      break;
    // The remaining methods need no section of their own. Method numbers without a name, such as
    // 200, also end up here and pass.
    default:
      break;
  }
  return {};
}

// Responses get the shared checks alone; no method requires a particular section in its answer.
base::Error validateUSPAgentResponse(const USPAgentResponse& r) { return validateCommon(r, "response"); }

// ---- nested message ----

base::Bytes encodeNestedValidatedMessage(const Message& msg) {
  return encodeMessageValidated(msg, ShouldCompressNestedMessage(msg));
}

base::Result<MessagePtr> decodeUSPAgentRequestMessage(USPAgentMethod method, base::ByteView record,
                                                      DecodeBudget& budget) {
  if (method == USPAgentMethod::Operate) {
    // Operate input is checked later against the command's own rules.
    auto msg = SharedDecoder().Decode(record, budget);
    if (!msg) return msg.error();
    return std::make_shared<Message>(std::move(*msg));
  }
  auto msg = DecodeMessage(record, budget);
  if (!msg) return msg.error();
  return std::make_shared<Message>(std::move(*msg));
}

base::Result<MessagePtr> decodeResponseMessage(base::ByteView record, DecodeBudget& budget) {
  auto msg = DecodeMessage(record, budget);
  if (!msg) return msg.error();
  return std::make_shared<Message>(std::move(*msg));
}

// Byte 0 is the version, 1 the kind, 2 the method, 3 the flags, and 4 to 11 the id with its low
// byte first. A Get request with id 7 and no flags starts 01 01 01 00 07, followed by seven zero
// bytes.
void writeHeader(TransportWriter& w, uint8_t kind, USPAgentMethod method, uint8_t flags, uint64_t id) {
  w.WriteByte(kFrameVersion);
  w.WriteByte(kind);
  w.WriteByte(static_cast<uint8_t>(method));
  w.WriteByte(flags);
  w.WriteU64LE(id);
}

struct header {
  USPAgentMethod method;
  uint8_t flags;
  uint64_t id;
};

// The length is tested before any byte is read. The version comes before the kind, so a frame of
// another version is reported as unsupported even if its kind is wrong too. The header is filled
// on success alone, and the method byte is taken as it is, with no range check.
base::Error readHeader(base::ByteView b, uint8_t wantKind, std::string_view kindName, header& h) {
  if (b.size() < kFrameHeaderSize) return Wrapf(ErrMalformedTransportPayload, "payload too short");
  if (b[0] != kFrameVersion) return Wrapf(ErrUnsupportedTransportPayload, "version " + std::to_string(b[0]));
  if (b[1] != wantKind) {
    return Wrapf(ErrMalformedTransportPayload,
                 "unexpected " + std::string(kindName) + " kind " + std::to_string(b[1]));
  }
  h.method = static_cast<USPAgentMethod>(b[2]);
  h.flags = b[3];
  h.id = 0;
  // Each byte is widened to 64 bits before the shift, because shifting a plain int by 32 or more
  // is undefined. Bytes 00 01 followed by zeros give 256.
  for (int i = 0; i < 8; ++i) h.id |= static_cast<uint64_t>(b[4 + i]) << (8 * i);
  return {};
}

}  // namespace

// The estimate starts at 16 plus the device id and adds path, value and 3 for each field. One null
// under a 492-byte path gives 16 + 492 + 1 + 3 = 512, which stays uncompressed because the limit
// must be exceeded. The loop stops as soon as the answer is known.
bool ShouldCompressNestedMessage(const Message& msg) {
  const auto& fields = msg.Fields();
  if (fields.size() >= kCompressFieldCount) return true;
  size_t size = 16 + msg.DeviceID.size();
  for (const Field& f : fields) {
    size += f.Path.size() + EstimateValueEncodedSize(f.Val) + 3;
    if (size > kCompressSizeThreshold) return true;
  }
  return false;
}

base::Result<base::Bytes> EncodeUSPAgentRequest(USPAgentRequest r) {
  // Must run before the checks and the flags, since it moves known paths out of the text fields
  // and into codes, and the flags are taken from the result.
  CompactRequestSelectors(schemaIndex(), r);
  // Done before the checks, so a refused request has lost its field ids as well.
  if (r.Message) r.Message->ResetAllFieldIDs();
  if (auto err = validateUSPAgentRequest(r)) return err;
  uint8_t flags = 0;
  base::Bytes nested;
  if (r.Message) {
    flags |= kReqMessage;
    nested = encodeNestedValidatedMessage(*r.Message);
  }
  if (r.Transfer) flags |= kReqTransfer;
  // An object path of blanks is treated as absent and not written, so the receiver sees an empty
  // one.
  if (!blank(r.ObjectPath)) flags |= kReqObjectPath;
  if (!r.Metadata.empty()) flags |= kReqMetadata;
  if (!r.PathCodes.empty()) flags |= kReqPathSelectors;
  if (r.ObjectCode != 0) flags |= kReqObjectSelector;

  TransportWriter w;
  w.Reserve(std::max(EstimateUSPAgentRequestSize(nested.size(), r), kFrameMinReserve));
  writeHeader(w, kKindRequest, r.Method, flags, r.ID);
  // The path list has no flag and is written even when empty, as a zero count. The smallest
  // request is therefore 13 bytes: the header and one zero.
  w.WriteStringList(r.Paths);
  if (flags & kReqObjectPath) w.WriteString(r.ObjectPath);
  if (flags & kReqPathSelectors) w.WritePathSelectors(r.PathCodes, r.PathInstances);
  if (flags & kReqObjectSelector) w.WritePathSelector(r.ObjectCode, r.ObjectInstances);
  if (flags & kReqMessage) w.WriteBytes(nested);
  if (flags & kReqTransfer) w.WriteTransferRequest(*r.Transfer);
  if (flags & kReqMetadata) w.WriteMetadata(r.Metadata);
  return w.Take();
}

base::Result<base::Bytes> EncodeUSPAgentResponse(USPAgentResponse r) {
  CompactResponseSelectors(schemaIndex(), r);
  if (auto err = validateUSPAgentResponse(r)) return err;
  // Unlike in the request encoder, this follows the checks, so a refused response keeps its field
  // ids.
  if (r.Message) r.Message->ResetAllFieldIDs();
  uint8_t flags = 0;
  base::Bytes nested;
  if (r.Message) {
    flags |= kRespMessage;
    nested = encodeNestedValidatedMessage(*r.Message);
  }
  if (r.Transfer) flags |= kRespTransfer;
  if (!r.Paths.empty()) flags |= kRespPaths;
  if (!blank(r.ObjectPath)) flags |= kRespObjectPath;
  if (!r.Metadata.empty()) flags |= kRespMetadata;
  // One flag covers both the path selectors and the object selector. If either is present both are
  // written, the missing one in its empty form: a response with only an object code starts this
  // section with a zero path count.
  if (!r.PathCodes.empty() || r.ObjectCode != 0 || !r.ObjectInstances.empty()) flags |= kRespSelectors;
  if (r.SupportedDataModel) flags |= kRespSupportedDM;
  if (r.Protocol) flags |= kRespProtocol;

  TransportWriter w;
  w.Reserve(std::max(EstimateUSPAgentResponseSize(nested.size(), r), kFrameMinReserve));
  writeHeader(w, kKindResponse, r.Method, flags, r.ID);
  // The error text has no flag. A response without an error carries it as a zero length, and the
  // reader counts on that byte being there.
  w.WriteString(r.Error);
  if (flags & kRespPaths) w.WriteStringList(r.Paths);
  if (flags & kRespObjectPath) w.WriteString(r.ObjectPath);
  if (flags & kRespMessage) w.WriteBytes(nested);
  if (flags & kRespTransfer) w.WriteTransferResult(*r.Transfer);
  if (flags & kRespMetadata) w.WriteMetadata(r.Metadata);
  if (flags & kRespSelectors) {
    w.WritePathSelectors(r.PathCodes, r.PathInstances);
    w.WritePathSelector(r.ObjectCode, r.ObjectInstances);
  }
  if (flags & kRespSupportedDM) w.WriteSupportedDataModel(*r.SupportedDataModel);
  if (flags & kRespProtocol) w.WriteProtocolInfo(*r.Protocol);
  return w.Take();
}

// Fills a local request and moves it into the result at the very end, so each early return on a
// parse failure leaves the result's request empty.
AgentRequestDecoding DecodeUSPAgentRequest(base::ByteView b) {
  AgentRequestDecoding out;
  header h{};
  if (auto err = readHeader(b, kKindRequest, "request", h)) {
    out.Err = err;
    return out;
  }
  USPAgentRequest r;
  r.ID = h.id;
  r.Method = h.method;
  // The sections and the nested record share one budget.
  DecodeBudget budget;
  TransportReader rd(b, kFrameHeaderSize, budget);
  auto fail = [&](base::Error err) {
    out.Err = std::move(err);
    return out;
  };
  // From here on the reads mirror the writes in EncodeUSPAgentRequest one for one. A read out of
  // turn would take one section's bytes for another's.
  if (!rd.ReadStringList(r.Paths)) return fail(rd.Err());
  if ((h.flags & kReqObjectPath) && !rd.ReadString(r.ObjectPath)) return fail(rd.Err());
  if ((h.flags & kReqPathSelectors) && !rd.ReadPathSelectors(r.PathCodes, r.PathInstances)) return fail(rd.Err());
  if ((h.flags & kReqObjectSelector) && !rd.ReadPathSelector(r.ObjectCode, r.ObjectInstances)) return fail(rd.Err());
  if (h.flags & kReqMessage) {
    base::ByteView record;
    // The record is a view into the frame, not a copy, so the frame's bytes must stay in place
    // until the nested message is decoded.
    if (!rd.ReadBytesView(record)) return fail(rd.Err());
    auto msg = decodeUSPAgentRequestMessage(r.Method, record, budget);
    if (!msg) return fail(msg.error());
    r.Message = std::move(*msg);
  }
  if (h.flags & kReqTransfer) {
    r.Transfer.emplace();
    if (!rd.ReadTransferRequest(*r.Transfer)) return fail(rd.Err());
  }
  if ((h.flags & kReqMetadata) && !rd.ReadMetadata(r.Metadata)) return fail(rd.Err());
  // Zero bytes after the last section are accepted as padding; a single non-zero byte there makes
  // the frame malformed.
  if (!rd.OnlyZerosLeft()) return fail(Wrapf(ErrMalformedTransportPayload, "trailing request data"));
  // Comes before the checks because some of them, such as the Operate command check, look at the
  // text paths.
  ResolveFastRequestPaths(schemaIndex(), r);
  // A refusal does not return early here, so the caller still gets the id and method of the
  // request it has to answer.
  out.Err = validateUSPAgentRequest(r);
  out.Request = std::move(r);
  return out;
}

// Follows the request decoder's pattern, with the sections in the order EncodeUSPAgentResponse
// writes them.
AgentResponseDecoding DecodeUSPAgentResponse(base::ByteView b) {
  AgentResponseDecoding out;
  header h{};
  if (auto err = readHeader(b, kKindResponse, "response", h)) {
    out.Err = err;
    return out;
  }
  USPAgentResponse r;
  r.ID = h.id;
  r.Method = h.method;
  // The sections and the nested record share one budget.
  DecodeBudget budget;
  TransportReader rd(b, kFrameHeaderSize, budget);
  auto fail = [&](base::Error err) {
    out.Err = std::move(err);
    return out;
  };
  // This is the error text carried inside the response. Whether the frame itself could be read and
  // passed the checks is reported separately in out.Err.
  if (!rd.ReadString(r.Error)) return fail(rd.Err());
  if ((h.flags & kRespPaths) && !rd.ReadStringList(r.Paths)) return fail(rd.Err());
  if ((h.flags & kRespObjectPath) && !rd.ReadString(r.ObjectPath)) return fail(rd.Err());
  if (h.flags & kRespMessage) {
    base::ByteView record;
    if (!rd.ReadBytesView(record)) return fail(rd.Err());
    auto msg = decodeResponseMessage(record, budget);
    if (!msg) return fail(msg.error());
    r.Message = std::move(*msg);
  }
  if (h.flags & kRespTransfer) {
    r.Transfer.emplace();
    if (!rd.ReadTransferResult(*r.Transfer)) return fail(rd.Err());
  }
  if ((h.flags & kRespMetadata) && !rd.ReadMetadata(r.Metadata)) return fail(rd.Err());
  // Both selector parts must be read under this one flag, as the encoder writes both even if one
  // is empty.
  if (h.flags & kRespSelectors) {
    if (!rd.ReadPathSelectors(r.PathCodes, r.PathInstances) || !rd.ReadPathSelector(r.ObjectCode, r.ObjectInstances)) {
      return fail(rd.Err());
    }
  }
  if (h.flags & kRespSupportedDM) {
    r.SupportedDataModel.emplace();
    if (!rd.ReadSupportedDataModel(*r.SupportedDataModel)) return fail(rd.Err());
  }
  if (h.flags & kRespProtocol) {
    r.Protocol.emplace();
    if (!rd.ReadProtocolInfo(*r.Protocol)) return fail(rd.Err());
  }
  if (!rd.OnlyZerosLeft()) return fail(Wrapf(ErrMalformedTransportPayload, "trailing response data"));
  ResolveFastResponsePaths(schemaIndex(), r);
  out.Err = validateUSPAgentResponse(r);
  out.Response = std::move(r);
  return out;
}

}  // namespace rodiravo::nusp
