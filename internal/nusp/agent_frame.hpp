// Agent frames: the binary form of one NUSP request or response as it
// crosses the tunnel (12-byte header, then the sections its flags announce).
// Layout and flag tables: doc/nusp_frames.md and transport_flags.hpp.
//
// The four operations keep no state and may run on many tasks at once. The
// encoders clear the field ids of the nested message in place (the message
// is shared with the caller), so one message must not be encoded by two
// tasks at once. Path selectors and checks use the process schema.
#pragma once

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/transport.hpp"

namespace rodiravo::nusp {

// A decoded request beside the verdict: when the frame parsed but failed
// the request checks, Request is whole and Err the refusal; when it did not
// parse, Request is empty.
struct AgentRequestDecoding {
  USPAgentRequest Request;
  base::Error Err;
};

struct AgentResponseDecoding {
  USPAgentResponse Response;
  base::Error Err;
};

// The frame bytes, or the first refusal (and no bytes).
base::Result<base::Bytes> EncodeUSPAgentRequest(USPAgentRequest request);
AgentRequestDecoding DecodeUSPAgentRequest(base::ByteView frame);

base::Result<base::Bytes> EncodeUSPAgentResponse(USPAgentResponse response);
AgentResponseDecoding DecodeUSPAgentResponse(base::ByteView frame);

// Whether the nested record of msg is written LZ4-compressed: 8 fields or
// more, or a running size estimate above 512 bytes.
bool ShouldCompressNestedMessage(const Message& msg);

}  // namespace rodiravo::nusp
