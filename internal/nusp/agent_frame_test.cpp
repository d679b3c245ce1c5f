/*
 * Pins the frame format against byte strings written out by hand, then tests the decoders' errors,
 * the varint and section readers, path compaction, and the checks on requests and responses.
 * Golden cases encode a record, compare the hex and decode the result again, so a failing one
 * means the bytes on the wire have changed. The check tests compare whole error texts, which makes
 * both the wording and the order of the checks part of what is tested. The fixture sets up the
 * schema first, because selectors and path checks depend on it.
 */
#include "internal/nusp/agent_frame.hpp"

#include <gtest/gtest.h>

#include "internal/base/encoding.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/transport_records.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {
namespace {

// Spaces are dropped so the test data can be grouped for reading. The pairs are taken from the
// cleaned text, and a leftover single digit at the end is ignored.
base::Bytes hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  base::Bytes out;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// High half first and in lower case, so 0xAB becomes "ab". The expected strings are compared in
// this form.
std::string toHex(const base::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Gives "ok" for no error, so one string comparison covers both success and refusal.
std::string errText(const base::Error& e) { return e ? e.Text() : "ok"; }

class AgentFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitSchema(); }

  // A nested record as the frame carries it: no device id, no timestamp,
  // one inline field.
  static base::Bytes record(const Message& m) { return encodeMessageValidated(m, false); }
};

constexpr const char* kManufacturer = "Device.DeviceInfo.Manufacturer";
// Path codes in the varint form the frame uses: seven bits per byte, lowest first, with the top
// bit set on all but the last. The low seven bits of the code are 0x7c, which gives the first byte
// fc. A code this large takes ten bytes.
constexpr const char* kManufacturerCode = "fc8299c3e1acd7a2b901";  // 0xb9455d661866417c
constexpr const char* kInterfaceCode = "b0f6b6b0b5cef899a801";     // Device.IP.Interface.{i}.

// The field has id 0, the state the encoder's id reset leaves behind, so a record made directly
// from this message equals the one inside a frame.
MessagePtr oneField() {
  auto m = std::make_shared<Message>();
  m->MutableFields().emplace_back(uint16_t{0}, kManufacturer, String("acme"));
  return m;
}

// Each expected string reads as version, kind, method and flags, then the id, then the sections.
// The case names give the flag bit under test.
TEST_F(AgentFrame, RequestGoldenBytes) {
  const std::string head = "0700000000000000";  // id 7
  const base::Bytes nested = record(*oneField());
  const std::string nestedRun = "2f" + toHex(nested);
  // The record is 47 bytes long. That is below 128, so its length prefix is the single byte 2f
  // used above.
  ASSERT_EQ(nested.size(), 0x2fu);
  struct Case {
    const char* name;
    USPAgentRequest req;
    std::string want;
  };
  auto req = [](USPAgentMethod m) {
    USPAgentRequest r;
    r.ID = 7;
    r.Method = m;
    return r;
  };
  std::vector<Case> cases;
  {
    auto r = req(USPAgentMethod::Get);
    // Version 1, kind 1 for a request, method 1 for Get, no flags; the last 00 is the empty path
    // list.
    cases.push_back({"smallest", r, "01010100" + head + "00"});
  }
  {
    auto r = req(USPAgentMethod::Get);
    r.Paths = {"A.b"};  // outside the schema: stays text
    // One path, three bytes long, then the letters of "A.b".
    cases.push_back({"text paths", r, "01010100" + head + "0103412e62"});
  }
  {
    auto r = req(USPAgentMethod::Get);
    r.Paths = {kManufacturer};
    // The text list is now empty (00). The selector section follows with one code and zero
    // instances.
    cases.push_back({"path selectors 0x10", r, "01010110" + head + "00" + "01" + kManufacturerCode + "00"});
  }
  {
    auto r = req(USPAgentMethod::Get);
    r.Paths = {kManufacturer, "A.b"};  // one outside: all text
    // One path outside the schema keeps the whole list as text, and flag 0x10 stays clear. The
    // prefix 1e is 30, the length of the first path.
    cases.push_back({"mixed paths stay text", r,
                     "01010100" + head + "02" + "1e" + toHex(base::Bytes(kManufacturer, kManufacturer + 30)) +
                         "03412e62"});
  }
  {
    auto r = req(USPAgentMethod::Add);
    r.ObjectPath = "Device.X.";
    cases.push_back({"object path 0x04", r, "01010304" + head + "00" + "09446576696365" + "2e582e"});
  }
  {
    auto r = req(USPAgentMethod::Add);
    r.ObjectPath = "Device.IP.Interface.3.";
    // The instance number leaves the path: the code stands for "Device.IP.Interface.{i}." and 01
    // 03 is one instance with the value 3.
    cases.push_back({"object selector 0x20", r, "01010320" + head + "00" + kInterfaceCode + "0103"});
  }
  {
    auto r = req(USPAgentMethod::Set);
    r.Message = oneField();
    cases.push_back({"message 0x01", r, "01010201" + head + "00" + nestedRun});
  }
  {
    auto r = req(USPAgentMethod::Upload);
    r.Transfer = USPTransferRequest{"Device.", "u", "f", "t", {0xAB}, {{"k", "v"}}};
    // Each string and the payload have a length in front, so 01ab is a payload of one byte. The
    // closing 01 016b 0176 is a metadata map with one pair, k and v.
    cases.push_back({"transfer 0x02", r,
                     "01010a02" + head + "00" + "07446576696365" + "2e" + "0175" + "0166" + "0174" + "01ab" +
                         "01016b0176"});
  }
  {
    auto r = req(USPAgentMethod::Get);
    // Inserted as b, a but expected as a, b: metadata is written in key order, so the bytes do not
    // depend on how the map was filled.
    r.Metadata = {{"b", "2"}, {"a", "1"}};
    cases.push_back({"metadata 0x08", r, "01010108" + head + "00" + "02" + "01610131" + "01620132"});
  }
  {
    auto r = req(USPAgentMethod::Operate);
    r.ObjectPath = "Device.IP.Interface.3.";  // Operate keeps its object path as text
    // The flags are 0x04 for the object path plus 0x08 for metadata, together 0c. The lengths are
    // 22 (16) for the object path, 27 (1b) for the key and 29 (1d) for the command path.
    r.Metadata = {{"nusp.operation_command_path", "Device.IP.Interface.3.Reset()"}};
    std::string obj = "16" + toHex(base::Bytes(r.ObjectPath.begin(), r.ObjectPath.end()));
    std::string cmd = "1d" + toHex(base::Bytes(r.Metadata.begin()->second.begin(), r.Metadata.begin()->second.end()));
    cases.push_back({"operate object path", r,
                     "0101060c" + head + "00" + obj + "01" + "1b" +
                         toHex(base::Bytes(r.Metadata.begin()->first.begin(), r.Metadata.begin()->first.end())) + cmd});
  }
  {
    // Every section at once; a record with path codes keeps its text paths.
    auto r = req(USPAgentMethod::Upload);
    // With all six flags set the byte is 3f, and the string shows the full section order: paths,
    // object path, path selectors, object selector, message, transfer, metadata. The selectors
    // read 01 05 02 01 02, one code 5 with instances 1 and 2, and then 09 01 04 for the object.
    r.Paths = {"A.b"};
    r.PathCodes = {5};
    r.PathInstances = {{1, 2}};
    r.ObjectPath = "Device.X.";
    r.ObjectCode = 9;
    r.ObjectInstances = {4};
    r.Message = oneField();
    r.Transfer = USPTransferRequest{"Device.", "", "", "", {}, {}};
    r.Metadata = {{"a", ""}};
    cases.push_back({"all sections 0x3f", r,
                     "01010a3f" + head + "0103412e62" + "09446576696365" + "2e582e" + "0105020102" + "090104" +
                         nestedRun + "07446576696365" + "2e" + "000000" + "0000" + "01016100"});
  }
  for (auto& c : cases) {
    auto got = EncodeUSPAgentRequest(c.req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // The expected text is passed through hex and back, so spacing and letter case do not matter.
    EXPECT_EQ(toHex(*got), toHex(hex(c.want))) << c.name;
    auto back = DecodeUSPAgentRequest(*got);
    EXPECT_EQ(errText(back.Err), "ok") << c.name;
  }
}

// Same scheme as the request cases, but with kind 2 in the second byte and different flag bits for
// the sections.
TEST_F(AgentFrame, ResponseGoldenBytes) {
  const std::string head = "0900000000000000";  // id 9
  const base::Bytes nested = record(*oneField());
  auto resp = [](USPAgentMethod m) {
    USPAgentResponse r;
    r.ID = 9;
    r.Method = m;
    return r;
  };
  struct Case {
    const char* name;
    USPAgentResponse resp;
    std::string want;
  };
  std::vector<Case> cases;
  // The last 00 is the empty error text. An empty path list is not written at all in a response,
  // since it has its own flag here.
  cases.push_back({"smallest", resp(USPAgentMethod::Get), "01020100" + head + "00"});
  {
    auto r = resp(USPAgentMethod::Get);
    r.Error = "boom";
    r.Paths = {"A.b"};
    cases.push_back({"error and paths 0x04", r, "01020104" + head + "04626f6f6d" + "0103412e62"});
  }
  {
    auto r = resp(USPAgentMethod::Add);
    r.ObjectPath = "Device.X.";
    cases.push_back({"object path 0x08", r, "01020308" + head + "00" + "09446576696365" + "2e582e"});
  }
  {
    auto r = resp(USPAgentMethod::Get);
    r.Paths = {kManufacturer};
    // The path selectors are followed by 0000, an object code of zero with zero instances, because
    // the one flag covers both parts.
    cases.push_back({"selectors 0x80", r, "01020180" + head + "00" + "01" + kManufacturerCode + "00" + "0000"});
  }
  {
    auto r = resp(USPAgentMethod::Operate);  // an Operate response compacts its object path
    r.ObjectPath = "Device.IP.Interface.3.";
    // The reverse case: a zero path count comes first, then the object code with its instance 3.
    cases.push_back({"object selector 0x80", r, "01020680" + head + "00" + "00" + kInterfaceCode + "0103"});
  }
  {
    auto r = resp(USPAgentMethod::Get);
    r.PathCodes = {5, 6};
    r.PathInstances = {{1}, {}};
    // Each code carries its own instance count: 05 01 01 is code 5 with instance 1, and 06 00 is
    // code 6 with none.
    cases.push_back({"short instance list", r, "01020180" + head + "00" + "02" + "050101" + "0600" + "0000"});
  }
  {
    auto r = resp(USPAgentMethod::Get);
    r.Message = oneField();
    cases.push_back({"message 0x01", r, "01020101" + head + "00" + "2f" + toHex(nested)});
  }
  {
    auto r = resp(USPAgentMethod::Download);
    r.Transfer = USPTransferResult{"Device.", "u", 300, {}};
    // 300 as a varint is ac 02: the low seven bits are 44 (2c) with the continue bit set, and the
    // remaining 2 follows.
    cases.push_back({"transfer 0x02", r, "01020b02" + head + "00" + "07446576696365" + "2e" + "0175" + "ac02" + "00"});
  }
  {
    auto r = resp(USPAgentMethod::Get);
    r.Metadata = {{"nusp.result.state", "success"}};
    cases.push_back({"metadata 0x10", r,
                     "01020110" + head + "00" + "01" + "116e7573702e726573756c742e7374617465" + "0773756363657373"});
  }
  {
    auto r = resp(USPAgentMethod::GetSupportedDM);
    USPSupportedDataModel dm;
    dm.RootDataModelVersion = "2.20";
    // Each of the three lists starts with its count, even with a single entry. Booleans take one
    // byte, as in the 01 after the object path "O.".
    dm.Models = {BroadbandDataModel{"d", "D", "2", "1", "3", "s", "u", 2, 300}};
    dm.Objects = {USPSupportedObject{"O.", true, "1"}};
    dm.Params = {USPSupportedParam{"O.p", "string", "readOnly", "2"}};
    r.SupportedDataModel = dm;
    cases.push_back({"supported data model 0x20", r,
                     "01020820" + head + "00" + "04322e3230" + "01" + "0164" + "0144" + "0132" + "0131" + "0133" +
                         "0173" + "0175" + "02" + "ac02" + "01" + "024f2e" + "01" + "0131" + "01" + "034f2e70" +
                         "06737472696e67" + "08726561644f6e6c79" + "0132"});
  }
  for (auto& c : cases) {
    auto got = EncodeUSPAgentResponse(c.resp);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(toHex(*got), toHex(hex(c.want))) << c.name;
    auto back = DecodeUSPAgentResponse(*got);
    EXPECT_EQ(errText(back.Err), "ok") << c.name;
  }
}

USPProtocolInfo agentProtocol() {
  USPProtocolInfo p;
  p.Name = "norvale-nusp-over-wireguard";
  p.Version = 1;
  p.Methods = {"Get",    "Set",    "Add",           "Delete",               "GetInstances", "Operate",
               "Notify", "GetSupportedDM", "GetSupportedProtocol", "Upload", "Download"};
  p.Compression = {"nested-message-lz4", "stream-chunk-lz4"};
  p.ControlTransport = "wireguard-noise-fragmented-datagram";
  p.TransferTransport = "wireguard-noise-stream-packets";
  p.MaxControlPayload = 1200;
  p.RecommendedChunkSize = 1120;
  p.TunnelOnly = true;
  p.ReliableTransfer = true;
  return p;
}

// The decoder is given the written-out bytes rather than the encoder's output, so an error made
// the same way on both sides would still be found. The tail of the string can be read by hand:
// b009 is 48 + 9 * 128 = 1200, e008 is 96 + 8 * 128 = 1120, and 01 01 are the two booleans.
TEST_F(AgentFrame, GetSupportedProtocolResponse) {
  USPAgentResponse r;
  r.ID = 7;
  r.Method = USPAgentMethod::GetSupportedProtocol;
  r.Protocol = agentProtocol();
  const base::Bytes want = hex(
      "010209400700000000000000001b6e6f7276616c652d6e7573702d6f7665722d"
      "776972656775617264010b0347657403536574034164640644656c6574650c47"
      "6574496e7374616e636573074f706572617465064e6f746966790e4765745375"
      "70706f72746564444d14476574537570706f7274656450726f746f636f6c0655"
      "706c6f616408446f776e6c6f616402126e65737465642d6d6573736167652d6c"
      "7a341073747265616d2d6368756e6b2d6c7a34237769726567756172642d6e6f"
      "6973652d667261676d656e7465642d646174616772616d1e7769726567756172"
      "642d6e6f6973652d73747265616d2d7061636b657473b009e0080101");
  auto got = EncodeUSPAgentResponse(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(toHex(*got), toHex(want));
  EXPECT_EQ(got->size(), 252u);
  auto back = DecodeUSPAgentResponse(want);
  ASSERT_FALSE(back.Err);
  ASSERT_TRUE(back.Response.Protocol);
  EXPECT_EQ(*back.Response.Protocol, agentProtocol());
  EXPECT_EQ(back.Response.ID, 7u);
  EXPECT_EQ(back.Response.Method, USPAgentMethod::GetSupportedProtocol);
}

// Starts from the smallest valid frame of 13 bytes and spoils one thing at a time, so each error
// text belongs to one cause.
TEST_F(AgentFrame, HeaderAndTrailingErrors) {
  auto req = [](base::Bytes b) { return errText(DecodeUSPAgentRequest(b).Err); };
  auto resp = [](base::Bytes b) { return errText(DecodeUSPAgentResponse(b).Err); };
  base::Bytes smallest = hex("010101000000000000000000 00");
  EXPECT_EQ(req(smallest), "ok");
  // Eleven bytes do not hold a header. With twelve the header is complete, but the path count
  // after it is missing, which the next check expects as a bad varint.
  EXPECT_EQ(req(base::Bytes(smallest.begin(), smallest.begin() + 11)),
            "nusp: malformed transport payload: payload too short");
  EXPECT_EQ(req(base::Bytes(smallest.begin(), smallest.begin() + 12)), "nusp: malformed transport payload: bad varint");
  auto v2 = smallest;
  v2[0] = 2;
  EXPECT_EQ(req(v2), "nusp: unsupported transport payload: version 2");
  EXPECT_TRUE(base::Is(DecodeUSPAgentRequest(v2).Err, ErrUnsupportedTransportPayload));
  EXPECT_EQ(resp(smallest), "nusp: malformed transport payload: unexpected response kind 1");
  auto asResp = smallest;
  // Changing the kind byte is enough to get a valid response, as the final zero then reads as an
  // empty error text instead of an empty path list.
  asResp[1] = 2;
  EXPECT_EQ(resp(asResp), "ok");
  EXPECT_EQ(req(asResp), "nusp: malformed transport payload: unexpected request kind 2");
  auto zeros = smallest;
  // Five zero bytes after the sections pass as padding; the 01 added next makes the same frame
  // malformed.
  zeros.insert(zeros.end(), 5, 0);
  EXPECT_EQ(req(zeros), "ok");
  zeros.push_back(1);
  EXPECT_EQ(req(zeros), "nusp: malformed transport payload: trailing request data");
  auto rz = asResp;
  rz.insert(rz.end(), {0, 0, 7});
  EXPECT_EQ(resp(rz), "nusp: malformed transport payload: trailing response data");
  EXPECT_TRUE(base::Is(DecodeUSPAgentResponse(rz).Err, ErrMalformedTransportPayload));
  // Unknown request bits 0x40 and 0x80 are ignored.
  auto bits = smallest;
  bits[3] = 0xC0;
  EXPECT_EQ(req(bits), "ok");
  // Method 0 parses but is refused, unwrapped.
  auto none = smallest;
  none[2] = 0;
  auto d = DecodeUSPAgentRequest(none);
  // SameAs asks for the error itself, not one that wraps it, which is stricter than the base::Is
  // checks above.
  EXPECT_TRUE(d.Err.SameAs(ErrTransportMethodRequired));
  // A billion paths with three bytes left: refused without reserving them.
  base::Bytes huge = hex("010101000000000000000000 80a8d6b903 000000");
  // The three zero bytes are read as three empty paths, and the fourth read finds no length byte
  // left.
  EXPECT_EQ(req(huge), "nusp: malformed transport payload: bad varint");
  // Here the first path claims five bytes while two remain, so the failure is in the content and
  // not in the length.
  huge = hex("010101000000000000000000 80a8d6b903 054142");
  EXPECT_EQ(req(huge), "nusp: malformed transport payload: short blob");
  // A parse failure leaves the request empty.
  auto partial = DecodeUSPAgentRequest(huge);
  EXPECT_EQ(partial.Request.ID, 0u);
  EXPECT_EQ(partial.Request.Method, USPAgentMethod::None);
}

// Values are chosen at the size limits: 127 is the largest in one byte, 128 needs two, and the
// largest 64-bit value takes ten. Nine bytes hold 63 bits, which leaves a single bit for the
// tenth.
TEST_F(AgentFrame, Varints) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {{0, "00"}, {127, "7f"}, {128, "8001"}, {~uint64_t{0}, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    TransportWriter w;
    w.WriteUvarint(c.v);
    EXPECT_EQ(toHex(w.Take()), c.hex);
    base::Bytes b = hex(c.hex);
    TransportReader r(b);
    uint64_t got = 0;
    ASSERT_TRUE(r.ReadUvarint(got));
    EXPECT_EQ(got, c.v);
  }
  // In order: ten bytes that all ask for another, a tenth byte whose value needs a 65th bit, a
  // continue bit with no byte after it, and no input at all.
  for (const char* bad : {"ffffffffffffffffffff", "ffffffffffffffffff02", "80", ""}) {
    base::Bytes b = hex(bad);
    TransportReader r(b);
    uint64_t got = 0;
    EXPECT_FALSE(r.ReadUvarint(got));
    EXPECT_EQ(errText(r.Err()), "nusp: malformed transport payload: bad varint") << bad;
  }
  // The first promises five bytes and has four. The second promises 2^63 - 1 with a single byte
  // left and must end in the same error.
  for (const char* bad : {"0561626364", "ffffffffffffffff7f61"}) {
    base::Bytes b = hex(bad);
    TransportReader r(b);
    std::string s;
    EXPECT_FALSE(r.ReadString(s));
    EXPECT_EQ(errText(r.Err()), "nusp: malformed transport payload: short blob") << bad;
  }
  // Two empty strings, then a size of 2^63, one more than a signed 64-bit integer can hold. This
  // failure has its own text, without the usual malformed prefix.
  base::Bytes big = hex("0000 8080808080808080 8001 00");  // transfer result, 2^63 bytes
  TransportReader r(big);
  USPTransferResult t;
  EXPECT_FALSE(r.ReadTransferResult(t));
  EXPECT_EQ(errText(r.Err()), "unexpected EOF");

  TransportWriter sel;
  // The writer adds an empty list for a code that has none, so the section reads 02, then 05 01
  // 01, then 06 00.
  sel.WritePathSelectors(std::vector<uint64_t>{5, 6}, {{1}});  // second code has no instance list
  EXPECT_EQ(toHex(sel.Take()), "020501010600");

  // The key a appears twice, with 1 and then 3. The later value wins and the map ends with two
  // entries.
  base::Bytes md = hex("03 016101 31 016201 32 016101 33");
  TransportReader mr(md);
  Metadata m;
  ASSERT_TRUE(mr.ReadMetadata(m));
  EXPECT_EQ(m, (Metadata{{"a", "3"}, {"b", "2"}}));
  USPSupportedDataModel dm;
  // An empty version, zero models, and one object whose flag byte is 02. Any non-zero value like
  // this one must read as true.
  base::Bytes dmBytes = hex("00 00 01 00 02 00 00");
  TransportReader dr(dmBytes);
  ASSERT_TRUE(dr.ReadSupportedDataModel(dm));
  ASSERT_EQ(dm.Objects.size(), 1u);
  EXPECT_TRUE(dm.Objects[0].MultiInstance);
}

TEST_F(AgentFrame, CompactionAndResolution) {
  const Device& idx = GetSchema().Index;
  USPAgentRequest r;
  r.Method = USPAgentMethod::Get;
  // Both paths are in the schema, so the text list is emptied. The radio number is kept as
  // instance 1 beside the code of the template path, and resolving puts the original texts back in
  // the same order.
  r.Paths = {"Device.WiFi.Radio.1.", kManufacturer};
  CompactRequestSelectors(&idx, r);
  ASSERT_TRUE(r.Paths.empty());
  ASSERT_EQ(r.PathCodes.size(), 2u);
  EXPECT_EQ(r.PathCodes[0], EncodePathCode("Device.WiFi.Radio.{i}."));
  EXPECT_EQ(r.PathInstances[0], std::vector<uint64_t>{1});
  EXPECT_TRUE(r.PathInstances[1].empty());
  ResolveFastRequestPaths(&idx, r);
  EXPECT_EQ(r.Paths, (std::vector<std::string>{"Device.WiFi.Radio.1.", kManufacturer}));

  USPAgentRequest unknown;
  unknown.Method = USPAgentMethod::Get;
  // A code the schema does not know is left out without an error, so two codes give one path, and
  // an unknown object code gives an empty object path.
  unknown.PathCodes = {12345, EncodePathCode(kManufacturer)};
  unknown.ObjectCode = 999;
  ResolveFastRequestPaths(&idx, unknown);
  EXPECT_EQ(unknown.Paths, std::vector<std::string>{kManufacturer});
  EXPECT_EQ(unknown.ObjectPath, "");

  USPAgentRequest both;
  // Text that is already there wins: the codes are not expanded over it.
  both.Paths = {"Kept.as.text"};
  both.PathCodes = {EncodePathCode(kManufacturer)};
  ResolveFastRequestPaths(&idx, both);
  EXPECT_EQ(both.Paths, std::vector<std::string>{"Kept.as.text"});

  USPAgentRequest op;
  op.Method = USPAgentMethod::Operate;
  // An Operate request keeps its object path as text, which the command check of the encoder
  // reads. The response to one has no such check, and its object path is turned into a code.
  op.ObjectPath = "Device.WiFi.Radio.1.";
  CompactRequestSelectors(&idx, op);
  EXPECT_EQ(op.ObjectCode, 0u);
  USPAgentResponse opr;
  opr.Method = USPAgentMethod::Operate;
  opr.ObjectPath = "Device.WiFi.Radio.1.";
  CompactResponseSelectors(&idx, opr);
  EXPECT_EQ(opr.ObjectCode, EncodePathCode("Device.WiFi.Radio.{i}."));
  EXPECT_EQ(opr.ObjectInstances, std::vector<uint64_t>{1});
  EXPECT_EQ(opr.ObjectPath, "");

  // Through a frame: the decoded request carries text and selectors.
  USPAgentRequest del;
  del.ID = 1;
  del.Method = USPAgentMethod::Delete;
  del.Paths = {"Device.WiFi.Radio.2."};
  auto frame = EncodeUSPAgentRequest(del);
  ASSERT_TRUE(frame) << frame.error().Text();
  auto d = DecodeUSPAgentRequest(*frame);
  ASSERT_FALSE(d.Err) << d.Err.Text();
  // The decoded request holds both forms: the path as text and, beside it, the instance number 2.
  EXPECT_EQ(d.Request.Paths, std::vector<std::string>{"Device.WiFi.Radio.2."});
  EXPECT_EQ(d.Request.PathInstances, std::vector<std::vector<uint64_t>>{{2}});
}

// The cases follow the order of the checks. Where a record breaks two rules, the expected text
// shows which one is tested first.
TEST_F(AgentFrame, RequestChecks) {
  auto check = [](USPAgentRequest r) {
    auto b = EncodeUSPAgentRequest(std::move(r));
    return b ? std::string("ok") : b.error().Text();
  };
  auto make = [](USPAgentMethod m) {
    USPAgentRequest r;
    r.ID = 1;
    r.Method = m;
    return r;
  };
  auto r = make(USPAgentMethod::None);
  // The blank path would be refused too, but the missing method is reported before it.
  r.Paths = {" "};
  EXPECT_EQ(check(r), "nusp: transport method required");
  r = make(USPAgentMethod::Get);
  r.Paths = {" "};
  EXPECT_EQ(check(r), "nusp: invalid message: request contains empty path");
  r = make(USPAgentMethod::Get);
  r.PathCodes = {0};
  EXPECT_EQ(check(r), "nusp: invalid message: request contains zero path code");
  r = make(USPAgentMethod::Get);
  r.PathCodes = {5, 6};
  // Two codes with one instance list, even an empty one, cannot be matched up by position.
  r.PathInstances = {{}};
  EXPECT_EQ(check(r), "nusp: invalid message: request path selector metadata length mismatch");
  r = make(USPAgentMethod::Add);
  r.ObjectPath = "Device.X";
  EXPECT_EQ(check(r), "nusp: invalid Device.X: request object path must end with '.'");
  r = make(USPAgentMethod::Get);
  r.ObjectInstances = {1};
  EXPECT_EQ(check(r), "nusp: invalid message: request object selector instances without object code");
  r = make(USPAgentMethod::Delete);
  EXPECT_EQ(check(r), "nusp: invalid message: request missing path selector");
  r = make(USPAgentMethod::GetInstances);
  EXPECT_EQ(check(r), "nusp: invalid message: request missing path selector");
  r = make(USPAgentMethod::Delete);
  // The object code gets the request past the missing selector check, and the Delete rule then
  // asks for paths, hence the different text.
  r.ObjectCode = 5;
  EXPECT_EQ(check(r), "nusp: invalid message: delete request missing paths");
  r = make(USPAgentMethod::Set);
  EXPECT_EQ(check(r), "nusp: invalid message: set request missing fields");
  // An empty message is refused in the same words as a missing one.
  r.Message = std::make_shared<Message>();
  EXPECT_EQ(check(r), "nusp: invalid message: set request missing fields");
  r = make(USPAgentMethod::Add);
  EXPECT_EQ(check(r), "nusp: invalid message: add request missing object path");
  r = make(USPAgentMethod::Notify);
  EXPECT_EQ(check(r), "nusp: invalid message: request missing object path");
  r = make(USPAgentMethod::Operate);
  r.ObjectPath = "Device.X.";
  // The command lies under Device.Y. while the request names Device.X., so the two contradict each
  // other.
  r.Metadata = {{"nusp.operation_command_path", "Device.Y.Reset()"}};
  EXPECT_EQ(check(r), "nusp: invalid Device.Y.Reset(): operate command path does not belong to request object path");
  r = make(USPAgentMethod::Upload);
  EXPECT_EQ(check(r), "nusp: invalid message: transfer request missing transfer block");
  r.Transfer = USPTransferRequest{};
  r.Transfer->Path = "  ";
  EXPECT_EQ(check(r), "nusp: invalid message: transfer path is required");
  // A parameter path must be known to the schema, and a concrete instance such as 4 is accepted
  // for a known template. The path ending in '.' further down is not looked up.
  r.Transfer->Path = "Device.No.Such";
  EXPECT_EQ(check(r), "nusp: invalid Device.No.Such: unknown transfer path");
  r.Transfer->Path = "Device.IP.Interface.4.Enable";
  EXPECT_EQ(check(r), "ok");
  r.Transfer->Path = "Device.Anything.";
  EXPECT_EQ(check(r), "ok");
  r = make(USPAgentMethod::Set);
  r.Message = std::make_shared<Message>();
  // The field is added directly, so the unknown path is first met by the encoder's own check. For
  // Set there is no leniency as there is for Operate inputs.
  r.Message->MutableFields().emplace_back(uint16_t{0}, "Device.Nope", String("x"));
  EXPECT_EQ(check(r), "nusp: invalid Device.Nope: unknown parameter path");
  // Methods that need no section, including 12 and 200, which have no name. They pass with an
  // otherwise empty request.
  for (uint8_t m : {1, 8, 9, 12, 200}) {
    EXPECT_EQ(check(make(static_cast<USPAgentMethod>(m))), "ok") << int(m);
  }

  // A decoded frame that fails the checks comes back whole with the refusal.
  base::Bytes del = hex("010104000500000000000000 00");
  // The frame is a Delete with id 5 and no paths. It parses cleanly, so the id and method are
  // there for the caller to answer with.
  auto d = DecodeUSPAgentRequest(del);
  EXPECT_EQ(errText(d.Err), "nusp: invalid message: request missing path selector");
  EXPECT_EQ(d.Request.ID, 5u);
  EXPECT_EQ(d.Request.Method, USPAgentMethod::Delete);
}

// One response is changed from step to step. Each fault is removed before the next is added, as an
// earlier check would otherwise hide the later one.
TEST_F(AgentFrame, ResponseChecks) {
  auto check = [](USPAgentResponse r) {
    auto b = EncodeUSPAgentResponse(std::move(r));
    return b ? std::string("ok") : b.error().Text();
  };
  USPAgentResponse r;
  EXPECT_EQ(check(r), "nusp: transport method required");
  r.Method = USPAgentMethod::Get;
  r.Paths = {""};
  EXPECT_EQ(check(r), "nusp: invalid message: response contains empty path");
  r.Paths.clear();
  r.PathCodes = {0};
  EXPECT_EQ(check(r), "nusp: invalid message: response contains zero path code");
  r.PathCodes = {1};
  r.PathInstances = {{}, {}};
  EXPECT_EQ(check(r), "nusp: invalid message: response path selector metadata length mismatch");
  r.PathCodes.clear();
  r.PathInstances.clear();
  r.ObjectPath = "Device.X";
  EXPECT_EQ(check(r), "nusp: invalid Device.X: response object path must end with '.'");
  r.ObjectPath.clear();
  r.ObjectInstances = {3};
  EXPECT_EQ(check(r), "nusp: invalid message: response object selector instances without object code");
}

// Covers command inputs the schema does not know, which pass as long as they look like concrete
// paths below the object. Each refused case breaks one of those rules.
TEST_F(AgentFrame, OperateInput) {
  auto run = [](std::string objectPath, std::vector<Field> fields) {
    USPAgentRequest r;
    r.ID = 1;
    r.Method = USPAgentMethod::Operate;
    r.ObjectPath = std::move(objectPath);
    r.Message = std::make_shared<Message>();
    r.Message->MutableFields() = std::move(fields);
    auto b = EncodeUSPAgentRequest(std::move(r));
    return b ? std::string("ok") : b.error().Text();
  };
  const std::string obj = "Device.X.";
  EXPECT_EQ(run(obj, {Field("Device.X.In", String("v"))}), "ok");
  // The number in the error counts from zero, so the second field is field[1].
  EXPECT_EQ(run(obj, {Field("Device.X.In", String("v")), Field("", String("v"))}),
            "nusp: invalid message: field[1] has empty path");
  // The same path twice is refused even though the values differ.
  EXPECT_EQ(run(obj, {Field("Device.X.In", String("v")), Field("Device.X.In", String("w"))}),
            "nusp: invalid Device.X.In: duplicate field path");
  // The expected text has two spaces because the path is quoted with its own leading blank.
  EXPECT_EQ(run(obj, {Field(" Device.X.In", String("v"))}),
            "nusp: invalid  Device.X.In: operation input path contains surrounding whitespace");
  EXPECT_EQ(run(obj, {Field("Other.X.In", String("v"))}),
            "nusp: invalid Other.X.In: operation input path must be rooted at Device.");
  EXPECT_EQ(run(obj, {Field("Device.X.{i}.In", String("v"))}),
            "nusp: invalid Device.X.{i}.In: operation input path must use a concrete instance");
  EXPECT_EQ(run(obj, {Field("Device.X.Do()", String("v"))}),
            "nusp: invalid Device.X.Do(): operation input cannot be a command path");
  EXPECT_EQ(run(obj, {Field("Device.Y.In", String("v"))}),
            "nusp: invalid Device.Y.In: operation input path does not belong to request object path");
  // With a placeholder in the object path the test for belonging to it is skipped, so an input
  // under another object passes.
  EXPECT_EQ(run("Device.X.{i}.", {Field("Device.Y.In", String("v"))}), "ok");
  // "Device.X." is 9 characters long, so 503 more reach the limit of 512 exactly.
  std::string p512 = "Device.X." + std::string(512 - 9, 'a');
  EXPECT_EQ(run(obj, {Field(p512, String("v"))}), "ok");
  EXPECT_EQ(run(obj, {Field(p512 + "a", String("v"))}),
            "nusp: invalid " + p512 + "a: operation input path is too long");
  EXPECT_EQ(run(obj, {Field("Device.X.In", String(std::string(16384, 'v')))}), "ok");
  EXPECT_EQ(run(obj, {Field("Device.X.In", String(std::string(16385, 'v')))}),
            "nusp: invalid Device.X.In: operation input value is too large");
  // A known parameter is checked against its row.
  EXPECT_EQ(run("Device.IP.Interface.1.", {Field("Device.IP.Interface.1.Enable", String("yes"))}),
            "nusp: invalid Device.IP.Interface.1.Enable: tag string does not match parameter type boolean");
}

TEST_F(AgentFrame, NestedMessageCompressionAndIDs) {
  auto msg = std::make_shared<Message>();
  // Seven nulls under one-letter paths are estimated at 16 + 7 * 5 = 51, far below 512. When the
  // eighth field changes the answer it is therefore the count that decides.
  for (int i = 0; i < 7; ++i) msg->MutableFields().emplace_back(uint16_t{0}, "P", Value());
  EXPECT_FALSE(ShouldCompressNestedMessage(*msg));
  msg->MutableFields().emplace_back(uint16_t{0}, "P", Value());
  EXPECT_TRUE(ShouldCompressNestedMessage(*msg));  // 8 nulls
  // 16 + path + value size + 3 per field: a null under a 492-byte path
  // reaches 512 exactly, one byte more asks for compression.
  Message at;
  at.MutableFields().emplace_back(uint16_t{0}, std::string(492, 'a'), Value());
  EXPECT_FALSE(ShouldCompressNestedMessage(at));
  Message past;
  past.MutableFields().emplace_back(uint16_t{0}, std::string(493, 'a'), Value());
  EXPECT_TRUE(ShouldCompressNestedMessage(past));
  // The path is back to 492 bytes, which alone would stay at the limit. The one-letter device id
  // makes it 513.
  past.MutableFields()[0].Path.pop_back();
  past.DeviceID = "d";
  EXPECT_TRUE(ShouldCompressNestedMessage(past));

  // Compressed nested records round-trip through a frame.
  USPAgentResponse big;
  big.ID = 3;
  big.Method = USPAgentMethod::Get;
  big.Message = std::make_shared<Message>();
  // Forty fields make the nested record compressed. The value at index 39 then shows that the
  // order of the fields survives the round trip.
  for (int i = 1; i <= 40; ++i) {
    big.Message->SetString("Device.IP.Interface." + std::to_string(i) + ".Name", "eth" + std::to_string(i));
  }
  auto frame = EncodeUSPAgentResponse(big);
  ASSERT_TRUE(frame);
  auto d = DecodeUSPAgentResponse(*frame);
  ASSERT_FALSE(d.Err) << d.Err.Text();
  ASSERT_EQ(d.Response.Message->Fields().size(), 40u);
  EXPECT_EQ(d.Response.Message->Fields()[39].Val.AsString(), "eth40");

  // Ids are cleared in the caller's message, also when the request is refused.
  auto withIDs = std::make_shared<Message>();
  withIDs->MutableFields().emplace_back(uint16_t{4242}, kManufacturer, String("x"));
  USPAgentRequest set;
  set.ID = 1;
  set.Method = USPAgentMethod::Set;
  set.Message = withIDs;
  // The encoder receives a copy of the request, but the copy points to the same message, so the
  // reset is visible here.
  EXPECT_TRUE(EncodeUSPAgentRequest(set));
  EXPECT_EQ(withIDs->Fields()[0].ID(), 0);
  // The first call cleared the id, so it is set again before the refused request. Without this the
  // last check would pass whatever the encoder did.
  withIDs->MutableFields()[0] = Field(uint16_t{4242}, kManufacturer, String("x"));
  set.Paths = {""};
  EXPECT_FALSE(EncodeUSPAgentRequest(set));
  EXPECT_EQ(withIDs->Fields()[0].ID(), 0);
}

// Two requests with equal metadata, filled in a different order, must give identical frames.
TEST_F(AgentFrame, DeterministicAndOwning) {
  USPAgentRequest a;
  a.ID = 11;
  a.Method = USPAgentMethod::Upload;
  a.Transfer = USPTransferRequest{"Device.", "https://x/", "f.bin", "application/octet-stream", {1, 2, 3}, {}};
  a.Metadata["z"] = "1";
  a.Metadata["a"] = "2";
  a.Metadata["m"] = "3";
  USPAgentRequest b = a;
  b.Metadata.clear();
  b.Metadata["m"] = "3";
  b.Metadata["a"] = "2";
  b.Metadata["z"] = "1";
  auto fa = EncodeUSPAgentRequest(a);
  auto fb = EncodeUSPAgentRequest(b);
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(*fa, *fb);
  auto d = DecodeUSPAgentRequest(*fa);
  // The frame is wiped and released after decoding. The payload and strings read below must
  // therefore be copies, not views into it.
  std::fill(fa->begin(), fa->end(), 0);
  *fa = base::Bytes();
  ASSERT_TRUE(d.Request.Transfer);
  EXPECT_EQ(d.Request.Transfer->Payload, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(d.Request.Transfer->ContentType, "application/octet-stream");
}

// Numbers without a name, 0 and 12 here, are printed as Method(n) instead of failing.
TEST(Transport, MethodNames) {
  EXPECT_EQ(String(USPAgentMethod::None), "Method(0)");
  EXPECT_EQ(String(static_cast<USPAgentMethod>(12)), "Method(12)");
  EXPECT_EQ(String(USPAgentMethod::GetSupportedProtocol), "GetSupportedProtocol");
  EXPECT_EQ(String(USPAgentMethod::Get), "Get");
  EXPECT_EQ(String(USPAgentMethod::Download), "Download");
}

}  // namespace
}  // namespace rodiravo::nusp
