/*
 * Checks how a request's metadata shapes its response and how an outcome is written back as
 * metadata, mostly through tables of inputs and expected values. The small parsers come first,
 * then error texts and operation status, and then FinalizeAgentResponse, which joins the sequence
 * echo with the control result. The closing test sends a finalized response through
 * EncodeUSPAgentResponse and DecodeUSPAgentResponse to see what a controller would receive. Codes
 * and error texts are spelled out as literals rather than taken from the header's constants, so a
 * changed wire string fails here.
 */
#include "internal/nusp/control_result.hpp"

#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/nusp/agent_frame.hpp"

namespace rodiravo::nusp {
namespace {

TEST(ControlResult, DatagramSize) {
  // Too large and too small are treated differently: 5000 is cut to 1200, while 23 is not raised
  // to 24 but gives way to the fallback of 1000. The twenty-digit value does not fit an int64_t
  // and counts as malformed, so it yields the fallback 900 rather than the cap.
  struct Case {
    const char* value;  // nullptr: key absent
    int64_t fallback;
    int64_t want;
  } cases[] = {
      {"24", 1000, 24},   {"1200", 1000, 1200}, {"5000", 1000, 1200}, {"23", 1000, 1000}, {"-5", 1000, 1000},
      {"", 1000, 1000},   {"abc", 1000, 1000},  {nullptr, 0, 1200},   {nullptr, -1, 1200}, {" 600 ", 1000, 600},
      {"+600", 1000, 600}, {"99999999999999999999", 900, 900},
  };
  for (const auto& c : cases) {
    Metadata md;
    if (c.value) md["nusp.response_max_control_payload"] = c.value;
    EXPECT_EQ(RequestedResponseMaxControlPayload(md, c.fallback), c.want) << (c.value ? c.value : "<none>");
  }
}

TEST(ControlResult, Sequence) {
  EXPECT_EQ(ParseMetadataUint({{"k", "007"}}, "k"), 7u);
  // Surrounding spaces are trimmed, and the largest 64-bit value still parses; the last entry of
  // the list below is one higher and must give none instead of wrapping to 0.
  EXPECT_EQ(ParseMetadataUint({{"k", " 18446744073709551615 "}}, "k"), ~uint64_t{0});
  // A sign is refused here even when positive, unlike the datagram size above, where "+600" is
  // read as 600.
  for (const char* bad : {"0", "+5", "-1", "", "x", "18446744073709551616"}) {
    EXPECT_FALSE(ParseMetadataUint({{"k", bad}}, "k")) << bad;
  }
  USPAgentRequest req;
  EXPECT_TRUE(ResponseMetadataForRequest(req).empty());
  req.Metadata = {{"nusp.request_sequence", "+9"}};
  EXPECT_TRUE(ResponseMetadataForRequest(req).empty());
  // The sequence is parsed and printed again, not copied as text, so "007" comes back as "7".
  req.Metadata = {{"nusp.request_sequence", "007"}};
  EXPECT_EQ(ResponseMetadataForRequest(req), (Metadata{{"nusp.response_sequence", "7"}}));
  Metadata base{{"a", "b"}};
  EXPECT_EQ(WithResponseSequence(base, 0), base);
  EXPECT_EQ(WithResponseSequence(base, 3), (Metadata{{"a", "b"}, {"nusp.response_sequence", "3"}}));
  EXPECT_TRUE(WithResponseSequence({}, 0).empty());
}

TEST(ControlResult, OperationTarget) {
  auto target = OperationTarget("Device.Reboot()");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->ObjectPath, "Device.");
  EXPECT_EQ(target->CommandPath, "Device.Reboot()");
  // The object path is returned without the surrounding spaces, and the empty command is a
  // success, not an error.
  target = OperationTarget(" Device.Foo. ");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->ObjectPath, "Device.Foo.");
  EXPECT_EQ(target->CommandPath, "");
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"  ", "nusp: invalid message: operate requires a command path"},
      {"Reboot()", "nusp: invalid Reboot(): operate command path must include an object path"},
      {".Reboot()", "nusp: invalid .Reboot(): operate command path must include an object path"},
      {"Device.()", "nusp: invalid Device.(): operate command path must include an object path"},
      {"Device.Reboot", "nusp: invalid Device.Reboot: operate command path must end with '()'"},
  };
  // The texts are compared whole because they separate two failures: a command with no usable
  // object part, which includes a lone leading dot, and a path ending in neither "." nor "()".
  for (const auto& c : cases) {
    auto r = OperationTarget(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.text);
  }

  // Folds success and failure into one string, so that a command path and an error text can be
  // compared the same way. A null value leaves the key out, which differs from setting it to an
  // object path.
  auto cmd = [](const char* value) {
    Metadata md;
    if (value) md["nusp.operation_command_path"] = value;
    auto r = OperationCommandPath("Device.X.", md);
    return r ? *r : r.error().Text();
  };
  EXPECT_EQ(cmd("Device.X.Reset()"), "Device.X.Reset()");
  // The object part must equal the request's path; sharing its prefix is not enough. Here
  // "Device.X.Y." lies below "Device.X." and is still refused.
  EXPECT_EQ(cmd("Device.X.Y.Reset()"),
            "nusp: invalid Device.X.Y.Reset(): operate command path does not belong to request object path");
  // A key that holds a plain object path yields an empty command; the fallback to the request's
  // object path applies only when the key is absent, as in the next check.
  EXPECT_EQ(cmd("Device.X."), "");
  EXPECT_EQ(cmd(nullptr), "Device.X.");
  EXPECT_EQ(cmd("Device.X.Reset"), "nusp: invalid Device.X.Reset: operate command path must end with '()'");
}

TEST(ControlResult, Queue) {
  USPAgentRequest req;
  req.Method = USPAgentMethod::Get;
  EXPECT_FALSE(ShouldQueueUSPRequest(req));
  req.Metadata = {{"nusp.queue_policy", " action "}};
  EXPECT_TRUE(ShouldQueueUSPRequest(req));
  req.Metadata = {{"nusp.queue_policy", "Action"}};
  EXPECT_FALSE(ShouldQueueUSPRequest(req));
  // Walks the methods by number with no metadata, so the method alone decides. The seven numbers
  // are tied to the enum's values: renumbering USPAgentMethod means updating this list.
  for (int m = 0; m <= 12; ++m) {
    USPAgentRequest r;
    r.Method = static_cast<USPAgentMethod>(m);
    bool queued = m == 2 || m == 3 || m == 4 || m == 6 || m == 7 || m == 10 || m == 11;
    EXPECT_EQ(ShouldQueueUSPRequest(r), queued) << m;
  }
}

TEST(ControlResult, Classification) {
  struct Case {
    const char* text;
    USPAgentMethod method;
    ControlResultState state;
    const char* code;
    bool retryable;
  } cases[] = {
      {"context deadline exceeded", USPAgentMethod::Set, ControlResultState::Pending, "NUSP_AGENT_TIMEOUT", true},
      {"context deadline exceeded", USPAgentMethod::Get, ControlResultState::Error, "NUSP_AGENT_TIMEOUT", true},
      {"Operation TIMED OUT", USPAgentMethod::Get, ControlResultState::Error, "NUSP_AGENT_TIMEOUT", true},
      {"read timeout", USPAgentMethod::Download, ControlResultState::Pending, "NUSP_AGENT_TIMEOUT", true},
      {"nusp: path unsupported", USPAgentMethod::Get, ControlResultState::Error, "NUSP_UNSUPPORTED", false},
      {"unsupported value: invalid", USPAgentMethod::Set, ControlResultState::Error, "NUSP_UNSUPPORTED", false},
      {"field required", USPAgentMethod::Add, ControlResultState::Error, "NUSP_INVALID_REQUEST", false},
      {"nusp: invalid message: x", USPAgentMethod::Set, ControlResultState::Error, "NUSP_INVALID_REQUEST", false},
      {"Missing thing", USPAgentMethod::Get, ControlResultState::Error, "NUSP_INVALID_REQUEST", false},
      {"disk full", USPAgentMethod::Set, ControlResultState::Error, "NUSP_AGENT_ERROR", false},
  };
  for (const auto& c : cases) {
    // The added spaces and newline must be gone from Message, while its letter case stays as
    // given, even though "TIMED OUT" and "Missing" are matched regardless of case. The order of
    // the checks matters too: "unsupported value: invalid" fits two classes and must take the
    // earlier one. A timeout is Pending for Set and Download but Error for Get, and retryable in
    // each case.
    auto r = ClassifyAgentError(42, c.method, std::string("  ") + c.text + "\n");
    EXPECT_EQ(r.State, c.state) << c.text;
    EXPECT_EQ(r.Code, c.code) << c.text;
    EXPECT_EQ(r.Retryable, c.retryable) << c.text;
    EXPECT_EQ(r.Message, c.text);
    EXPECT_EQ(r.RequestID, 42u);
  }
}

// Builds an Operate answer; a null argument leaves that field out altogether, which is not the
// same as an empty string.
MessagePtr opOutput(const char* status, const char* message) {
  auto m = std::make_shared<Message>();
  if (status) m->MutableFields().emplace_back("Device.X.LastOperationStatus", String(status));
  if (message) m->MutableFields().emplace_back("Device.X.LastOperationMessage", String(message));
  return m;
}

TEST(ControlResult, OperationStatus) {
  USPAgentResponse resp;
  resp.Method = USPAgentMethod::Operate;
  resp.Message = opOutput("Success", "  done ");
  auto r = AgentControlResult(5, resp);
  EXPECT_EQ(r, (ControlResult{ControlResultState::Success, "NUSP_OPERATION_SUCCEEDED", "done", 5, false}));
  resp.Message = opOutput("Pending", nullptr);
  EXPECT_EQ(AgentControlResult(5, resp).Code, "NUSP_OPERATION_ACCEPTED");
  EXPECT_EQ(AgentControlResult(5, resp).State, ControlResultState::Pending);
  resp.Message = opOutput("ERROR", "bad");
  EXPECT_EQ(AgentControlResult(5, resp),
            (ControlResult{ControlResultState::Error, "NUSP_DEVICE_REJECTED", "bad", 5, false}));
  // An unknown status word is ignored along with its message: "Failed" gives a plain NUSP_OK with
  // an empty text, not a rejection.
  resp.Message = opOutput("Failed", "x");
  EXPECT_EQ(AgentControlResult(5, resp), (ControlResult{ControlResultState::Success, "NUSP_OK", "", 5, false}));
  resp.Message = nullptr;
  EXPECT_EQ(AgentControlResult(5, resp).Code, "NUSP_OK");
  // The last matching field counts; command fields count too.
  auto m = std::make_shared<Message>();
  // The later " success " overrides this "error", which also shows that field paths and status
  // words are trimmed. The unsigned 12 becomes the message "12", so the output need not be a
  // string.
  m->MutableFields().emplace_back("Device.A.LastCommandStatus", String("error"));
  m->MutableFields().emplace_back(" Device.B.LastOperationStatus ", String(" success "));
  m->MutableFields().emplace_back("Device.B.LastCommandOutput", Uint(12));
  resp.Message = m;
  EXPECT_EQ(AgentControlResult(5, resp),
            (ControlResult{ControlResultState::Success, "NUSP_OPERATION_SUCCEEDED", "12", 5, false}));
  // The message still reports success here, so this proves that the error text is looked at first.
  resp.Error = "boom timeout";
  EXPECT_EQ(AgentControlResult(5, resp).Code, "NUSP_AGENT_TIMEOUT");
}

TEST(ControlResult, MetadataRoundTrip) {
  // The padded code and message are trimmed when written, so the result read back differs from
  // this one in those spaces. The request id is the largest 64-bit value, which must survive the
  // trip through decimal text.
  ControlResult in{ControlResultState::Pending, " NUSP_X ", " msg ", 18446744073709551615u, true};
  Metadata base{{"other", "kept"}};
  auto md = WithControlResult(base, in);
  EXPECT_EQ(base.size(), 1u);
  EXPECT_EQ(md, (Metadata{{"nusp.result.code", "NUSP_X"},
                          {"nusp.result.message", "msg"},
                          {"nusp.result.request_id", "18446744073709551615"},
                          {"nusp.result.retryable", "true"},
                          {"nusp.result.state", "pending"},
                          {"other", "kept"}}));
  auto out = ControlResultFromMetadata(md);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (ControlResult{ControlResultState::Pending, "NUSP_X", "msg", 18446744073709551615u, true}));

  // The state word is case-sensitive, though spaces around it are accepted, as " error " below
  // shows.
  EXPECT_FALSE(ControlResultFromMetadata({{"nusp.result.state", "Error"}}));
  EXPECT_FALSE(ControlResultFromMetadata({}));
  // Dereferences the optional unchecked, which holds because the state given is always readable;
  // the flag and the id never make the whole result unreadable.
  auto read = [](const char* retry, const char* id) {
    return *ControlResultFromMetadata(
        {{"nusp.result.state", " error "}, {"nusp.result.retryable", retry}, {"nusp.result.request_id", id}});
  };
  EXPECT_FALSE(read("yes", "1").Retryable);
  EXPECT_TRUE(read("T", "1").Retryable);
  EXPECT_TRUE(read(" True ", "1").Retryable);
  EXPECT_FALSE(read("tRUE", "1").Retryable);
  EXPECT_EQ(read("0", "x").RequestID, 0u);
  // An id that is too large saturates at the maximum, whereas ParseMetadataUint returns none for
  // one; text and negative numbers become 0.
  EXPECT_EQ(read("0", "99999999999999999999").RequestID, ~uint64_t{0});
  EXPECT_EQ(read("0", "-1").RequestID, 0u);
}

TEST(ControlResult, Finalize) {
  USPAgentRequest req;
  req.ID = 77;
  req.Method = USPAgentMethod::Set;
  req.Metadata = {{"nusp.request_sequence", "12"}};
  USPAgentResponse resp;
  // The stale 99 must be replaced by the request's own 12, while the unrelated key is kept.
  resp.Metadata = {{"nusp.response_sequence", "99"}, {"x", "y"}};
  resp.Error = "context deadline exceeded";
  Metadata before = resp.Metadata;
  auto out = FinalizeAgentResponse(req, resp);
  EXPECT_EQ(resp.Metadata, before);
  EXPECT_EQ(out.ID, 77u);
  EXPECT_EQ(out.Method, USPAgentMethod::Set);
  EXPECT_EQ(out.Metadata, (Metadata{{"nusp.response_sequence", "12"},
                                    {"nusp.result.code", "NUSP_AGENT_TIMEOUT"},
                                    {"nusp.result.message", "context deadline exceeded"},
                                    {"nusp.result.request_id", "77"},
                                    {"nusp.result.retryable", "true"},
                                    {"nusp.result.state", "pending"},
                                    {"x", "y"}}));
  // A readable result already present is kept, whatever the error says.
  USPAgentResponse own;
  // Only the state is present, and no code, message or id is filled in around it: a readable state
  // alone marks the result as already made.
  own.Metadata = {{"nusp.result.state", "error"}};
  out = FinalizeAgentResponse(req, own);
  EXPECT_EQ(out.Metadata, (Metadata{{"nusp.response_sequence", "12"}, {"nusp.result.state", "error"}}));
  // "Error" with a capital is not a readable state, so a fresh result replaces it; with no error
  // text and no message that result is success.
  own.Metadata = {{"nusp.result.state", "Error"}};
  out = FinalizeAgentResponse(req, own);
  EXPECT_EQ(out.Metadata.at("nusp.result.state"), "success");
  EXPECT_EQ(out.Metadata.at("nusp.result.code"), "NUSP_OK");
}

// A Get answer with values its schema refuses still reaches the controller,
// without them; a kernel's congestion-control names are values it takes.
TEST(ControlResult, InvalidValuesLeftOutOfTheAnswer) {
  // Must exist before the response is finalized and encoded, since the log lines checked further
  // down are written during those calls.
  base::LogCapture log;
  USPAgentRequest req;
  req.ID = 5;
  req.Method = USPAgentMethod::Get;
  req.Paths = {"Device."};
  auto m = std::make_shared<Message>();
  const std::string tcp = "Device.DeviceInfo.NetworkProperties.TCPImplementation";
  m->Set(tcp, List({String("BBR")}));
  m->Set("Device.NUSP.Status", String("Bad"));
  m->Set("Device.DeviceInfo.FriendlyName", String("host"));
  m->Set("Device.Firewall.Chain.1.Rule.1.Protocol", String("tcp"));  // a string where an int belongs
  USPAgentResponse resp;
  resp.Message = m;
  auto out = FinalizeAgentResponse(req, resp);
  ASSERT_EQ(m->Fields().size(), 4u) << "the caller's message is not changed";
  auto bytes = EncodeUSPAgentResponse(out);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto got = DecodeUSPAgentResponse(*bytes);
  ASSERT_FALSE(got.Err) << got.Err.Text();
  ASSERT_TRUE(got.Response.Message);
  std::vector<std::string> paths;
  for (const auto& f : got.Response.Message->Fields()) paths.push_back(f.Path);
  // Compares the full list, so the two accepted fields must arrive in their original order and
  // both refused ones must be gone.
  EXPECT_EQ(paths, (std::vector<std::string>{tcp, "Device.DeviceInfo.FriendlyName"}));
  EXPECT_TRUE(log.Contains("path=Device.NUSP.Status"));
  EXPECT_TRUE(log.Contains("path=Device.Firewall.Chain.1.Rule.1.Protocol"));
  for (const char* name : {"BBR", "BIC", "CUBIC", "Hybla", "LP", "Reno", "Scalable", "Vegas", "Veno", "Westwood", "Other"}) {
    // A false result means the field is accepted, as the function returns an error when it refuses
    // one. Names are matched by exact case: "CUBIC" passes and "cubic" below does not.
    EXPECT_FALSE(ValidateFieldFast(Field(tcp, List({String(name)})))) << name;
  }
  EXPECT_TRUE(ValidateFieldFast(Field(tcp, List({String("cubic")}))));
}

}  // namespace
}  // namespace rodiravo::nusp
