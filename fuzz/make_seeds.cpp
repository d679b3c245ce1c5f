// Writes the seed corpora and dictionaries of the NUSP decoders' fuzz
// targets with the project's own encoders: small valid frames and records
// of every kind a controller sends, so the fuzzer starts where real input
// is. Run from the top of the tree after a format change:
//   build/asan/fuzz/rodiravo_fuzz_seeds fuzz
// Every seed is decoded again before it is written; a seed that no longer
// decodes as intended stops the run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/runtime.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_fragment.hpp"
#include "internal/nusp/control_result.hpp"
#include "internal/nusp/event.hpp"
#include "internal/nusp/lz4.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/schema.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/transport.hpp"

namespace fs = std::filesystem;
using namespace rodiravo::nusp;
using Buf = rodiravo::base::Bytes;

namespace {

// A seed that cannot be made ends the run through main, which reports it.
struct seedFailure {
  std::string what;
};
[[noreturn]] void fail(const std::string& what) { throw seedFailure{what}; }

// One target's corpus: replaced whole, so a seed dropped here leaves it.
class corpus {
 public:
  corpus(const fs::path& top, const std::string& target) : dir_(top / "corpus" / target) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void put(const std::string& name, const Buf& data) {
    if (!names_.insert(name).second) fail("seed named twice: " + name);
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }

 private:
  fs::path dir_;
  std::set<std::string> names_;
};

// A libFuzzer dictionary: one quoted token a line, bytes outside printable
// ASCII as \xNN.
void writeDict(const fs::path& file, const std::vector<std::string>& tokens) {
  std::ofstream out(file);
  out << "# Written by rodiravo_fuzz_seeds (fuzz/make_seeds.cpp); regenerate, do not edit.\n";
  std::set<std::string> written;
  for (const auto& t : tokens) {
    if (!written.insert(t).second) continue;
    out << '"';
    for (unsigned char c : t) {
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        out << c;
      } else {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02X", c);
        out << esc;
      }
    }
    out << "\"\n";
  }
}

std::string bytesText(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

const uint8_t kAddr4[4] = {192, 168, 1, 20};
const uint8_t kAddr6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kMask4[4] = {255, 255, 255, 0};
const uint8_t kMask6[16] = {255, 255, 255, 255, 255, 255, 255, 255};
const uint8_t kHW[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

MessagePtr fields(std::vector<Field> f) {
  auto m = std::make_shared<Message>();
  m->MutableFields() = std::move(f);
  return m;
}

// A value of every type tag, under schema paths where the schema has one.
Message everyTag() {
  Message m;
  m.DeviceID = "dev-1";
  m.Timestamp = Instant(std::chrono::seconds(1767000000));
  auto& f = m.MutableFields();
  f.emplace_back("Device.DeviceInfo.HostName", String("gw"));
  f.emplace_back("Device.DeviceInfo.UpTime", Uint(86400));
  f.emplace_back("Device.WiFi.Radio.1.Enable", Bool(true));
  f.emplace_back("Device.X.Off", Bool(false));
  f.emplace_back("Device.X.Null", Value{});
  f.emplace_back("Device.X.Int", Int(-40));
  f.emplace_back("Device.X.Float", Float(2.5));
  f.emplace_back("Device.X.Bytes", Bytes(std::string_view("\x01\x02\x03", 3)));
  f.emplace_back("Device.X.Time", Time(Instant(std::chrono::seconds(1767000000))));
  f.emplace_back("Device.X.IP4", IP4(kAddr4));
  f.emplace_back("Device.X.IP6", IP6(kAddr6));
  f.emplace_back("Device.X.Net4", IP4Prefix(kAddr4, kMask4));
  f.emplace_back("Device.X.Net6", IP6Prefix(kAddr6, kMask6));
  f.emplace_back("Device.X.MAC", MAC(kHW));
  f.emplace_back("Device.X.List", List({Uint(1), String("a"), List({Bool(true)})}));
  return m;
}

// Many rows of one table, as a Get of a subtree answers: compressed, and
// with names that do not repeat, still cut into several datagrams.
MessagePtr interfaceTable(int rows) {
  auto m = std::make_shared<Message>();
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (int i = 1; i <= rows; ++i) {
    std::string p = "Device.IP.Interface." + std::to_string(i) + ".";
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    char name[24];
    std::snprintf(name, sizeof name, "if%016llx", static_cast<unsigned long long>(x));
    m->MutableFields().emplace_back(p + "Enable", Bool(i % 3 != 0));
    m->MutableFields().emplace_back(p + "Name", String(name));
    m->MutableFields().emplace_back(p + "Status", String(i % 3 ? "Up" : "Down"));
  }
  return m;
}

USPAgentRequest request(uint64_t id, USPAgentMethod m) {
  USPAgentRequest r;
  r.ID = id;
  r.Method = m;
  r.Metadata[std::string(kMetaRequestSequence)] = std::to_string(id);
  return r;
}

USPAgentResponse response(uint64_t id, USPAgentMethod m) {
  USPAgentResponse r;
  r.ID = id;
  r.Method = m;
  r.Metadata[std::string(kMetaResponseSequence)] = std::to_string(id);
  return r;
}

template <class Record>
struct seed {
  std::string name;
  Record record;
};

// The requests a controller sends.
std::vector<seed<USPAgentRequest>> requests() {
  std::vector<seed<USPAgentRequest>> out;
  auto add = [&](std::string name, USPAgentRequest r) { out.push_back({std::move(name), std::move(r)}); };
  {
    auto r = request(1, USPAgentMethod::Get);
    r.Paths = {"Device.DeviceInfo.HostName", "Device.DeviceInfo.UpTime"};  // path selectors
    add("get-selectors", r);
    r.Paths = {"Device.DeviceInfo.", "Device.Vendor.Thing"};  // one outside the schema: text
    r.Metadata[std::string(kMetaResponseMaxControlPayload)] = "600";
    r.Metadata[std::string(kMetaResendFragments)] = "0,2-3";
    add("get-text-paths", r);
    r.Paths = {"Device.IP.Interface.2.Name", "Device.WiFi.Radio.1.Enable"};
    r.Metadata = {{std::string(kMetaReadReplay), "1"}};
    add("get-instances-in-selectors", r);
  }
  {
    auto r = request(2, USPAgentMethod::Set);
    r.Message = fields({{"Device.DeviceInfo.HostName", String("gw")}, {"Device.WiFi.Radio.1.Enable", Bool(false)}});
    add("set", r);
  }
  {
    auto r = request(3, USPAgentMethod::Add);
    r.ObjectPath = "Device.IP.Interface.";
    r.Message = fields({{"Device.IP.Interface.{i}.Enable", Bool(true)}});
    add("add", r);
  }
  {
    auto r = request(4, USPAgentMethod::Delete);
    r.Paths = {"Device.IP.Interface.3."};
    add("delete", r);
  }
  {
    auto r = request(5, USPAgentMethod::GetInstances);
    r.Paths = {"Device.IP.Interface."};
    add("get-instances", r);
  }
  {
    auto r = request(6, USPAgentMethod::Operate);
    r.ObjectPath = "Device.IP.Interface.3.";
    r.Metadata[std::string(kMetaOperationCommandPath)] = "Device.IP.Interface.3.Reset()";
    r.Metadata[std::string(kMetaQueuePolicy)] = "queue";
    r.Message = fields({{"Device.IP.Interface.3.Reset().Delay", Uint(5)}});
    add("operate-command-path", r);
    auto o = request(7, USPAgentMethod::Operate);
    o.ObjectPath = "Device.";
    o.Metadata[std::string(kMetaOperationCommandPath)] = "Device.Reboot()";
    add("operate-reboot", o);
  }
  {
    USPEvent ev;
    ev.Type = USPEventType::ValueChange;
    ev.SubscriptionID = "sub-1";
    ev.ObjPath = "Device.DeviceInfo.HostName";
    ev.ParamValue = "gw";
    add("notify-value-change", EncodeEventToRequest(8, ev));
    USPEvent done;
    done.Type = USPEventType::OperationComplete;
    done.ObjPath = "Device.IP.Interface.3.";
    done.EventName = "Reset()";
    done.CommandKey = "k1";
    done.Err = USPEventError{7002, "failed"};
    add("notify-operation-failed", EncodeEventToRequest(9, done));
    USPEvent boot;
    boot.Type = USPEventType::Event;
    boot.ObjPath = "Device.";
    boot.EventName = "Boot!";
    boot.ParamMessage = fields({{"Device.DeviceInfo.UpTime", Uint(3)}});
    add("notify-event-params", EncodeEventToRequest(10, boot));
    auto sub = request(11, USPAgentMethod::Notify);
    sub.ObjectPath = "Device.";
    sub.Metadata[std::string(kSubAction)] = "subscribe";
    sub.Metadata[std::string(kSubID)] = "sub-1";
    sub.Metadata[std::string(kSubTypes)] = "ValueChange,ObjectCreation";
    sub.Metadata[std::string(kSubPaths)] = "Device.DeviceInfo.,Device.WiFi.";
    add("notify-subscribe", sub);
    sub.Metadata = {{std::string(kSubAction), "unsubscribe"}, {std::string(kSubID), "sub-1"}};
    add("notify-unsubscribe", sub);
  }
  {
    auto r = request(12, USPAgentMethod::GetSupportedDM);
    r.Paths = {"Device.DeviceInfo."};
    add("get-supported-dm", r);
    add("get-supported-protocol", request(13, USPAgentMethod::GetSupportedProtocol));
  }
  {
    auto r = request(14, USPAgentMethod::Upload);
    r.Transfer = USPTransferRequest{"Device.DeviceInfo.", "nusp-stream://14", "log.txt", "text/plain", {}, {{"chunk", "1120"}}};
    add("upload", r);
    auto d = request(15, USPAgentMethod::Download);
    d.Transfer = USPTransferRequest{"Device.DeviceInfo.", "", "fw.bin", "application/octet-stream", {1, 2, 3, 4}, {}};
    add("download-inline", d);
  }
  {
    auto r = request(16, USPAgentMethod::Set);
    r.Message = interfaceTable(40);  // compressed nested record, several datagrams
    add("set-compressed-large", r);
  }
  return out;
}

// Frames of a faulty controller, which the encoder would refuse: written
// section by section, each refused by one check of the decoder.
void putUvarint(Buf& b, uint64_t v) {
  for (; v >= 0x80; v >>= 7) b.push_back(uint8_t(v | 0x80));
  b.push_back(uint8_t(v));
}
void putText(Buf& b, std::string_view s) {
  putUvarint(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}
Buf requestHeader(USPAgentMethod m, uint8_t flags, uint64_t id) {
  Buf b = {1, 1, uint8_t(m), flags};
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(id >> (8 * i)));
  return b;
}
Buf nestedRun(const Message& m) {
  Buf b;
  auto rec = SharedPlainEncoder().Encode(m);
  putUvarint(b, rec.size());
  b.insert(b.end(), rec.begin(), rec.end());
  return b;
}

std::vector<std::pair<std::string, Buf>> refusedRequests() {
  std::vector<std::pair<std::string, Buf>> out;
  auto frame = [](USPAgentMethod m, uint8_t flags, uint64_t id, std::initializer_list<Buf> sections) {
    Buf f = requestHeader(m, flags, id);
    f.push_back(0);  // no text paths
    for (const auto& s : sections) f.insert(f.end(), s.begin(), s.end());
    return f;
  };
  auto text = [](std::string_view s) {
    Buf b;
    putText(b, s);
    return b;
  };
  out.emplace_back("refused-no-method", frame(USPAgentMethod::None, 0, 20, {}));
  out.emplace_back("refused-delete-no-paths", frame(USPAgentMethod::Delete, 0, 21, {}));
  out.emplace_back("refused-add-object-path", frame(USPAgentMethod::Add, 0x04, 22, {text("Device.IP.Interface")}));
  Message badType;
  badType.MutableFields().emplace_back("Device.DeviceInfo.UpTime", String("not a number"));
  out.emplace_back("refused-set-type", frame(USPAgentMethod::Set, 0x01, 23, {nestedRun(badType)}));
  Message abstract;
  abstract.MutableFields().emplace_back("Device.{i}.X", String("x"));
  Buf command = {1};  // metadata of one pair
  putText(command, kMetaOperationCommandPath);
  putText(command, "Device.Reboot()");
  out.emplace_back("refused-operate-input",
                   frame(USPAgentMethod::Operate, 0x0D, 24, {text("Device."), nestedRun(abstract), command}));
  Buf trailing = frame(USPAgentMethod::Get, 0, 25, {});
  trailing.insert(trailing.end(), {0, 0, 7});
  out.emplace_back("refused-trailing-data", trailing);
  return out;
}

USPSupportedDataModel supportedDM() {
  USPSupportedDataModel dm;
  dm.RootDataModelVersion = std::string(kRootDataModelVersion);
  const auto& models = GetSchema().Models;
  if (!models.empty()) dm.Models.push_back(models.front());
  dm.Objects = {{"Device.DeviceInfo.", false, "2.12"}, {"Device.IP.Interface.{i}.", true, "2.12"}};
  dm.Params = {{"Device.DeviceInfo.HostName", "string", "readWrite", "2.16"},
               {"Device.DeviceInfo.UpTime", "unsignedInt", "readOnly", "2.12"}};
  return dm;
}

std::vector<seed<USPAgentResponse>> responses() {
  std::vector<seed<USPAgentResponse>> out;
  auto add = [&](std::string name, USPAgentResponse r) { out.push_back({std::move(name), std::move(r)}); };
  {
    auto r = response(1, USPAgentMethod::Get);
    r.Paths = {"Device.DeviceInfo.HostName", "Device.DeviceInfo.UpTime"};
    r.Message = fields({{"Device.DeviceInfo.HostName", String("gw")}, {"Device.DeviceInfo.UpTime", Uint(86400)}});
    add("get", r);
    auto big = response(2, USPAgentMethod::Get);
    big.Paths = {"Device.IP.Interface."};
    big.Message = interfaceTable(40);
    add("get-compressed-large", big);
    auto e = response(3, USPAgentMethod::Get);
    e.Paths = {"Device.Nope."};
    e.Error = "nusp: path unsupported";
    e.Metadata[std::string(kMetaResultState)] = "failed";
    e.Metadata[std::string(kMetaResultCode)] = "NUSP_INVALID_REQUEST";
    e.Metadata[std::string(kMetaResultMessage)] = "nusp: path unsupported";
    e.Metadata[std::string(kMetaResultRequestID)] = "3";
    e.Metadata[std::string(kMetaResultRetryable)] = "false";
    add("get-error", e);
  }
  {
    auto r = response(4, USPAgentMethod::Set);
    r.Paths = {"Device.DeviceInfo.HostName"};
    add("set", r);
    r.Error = "nusp: invalid Device.DeviceInfo.UpTime: read-only parameter";
    add("set-error", r);
  }
  {
    auto r = response(5, USPAgentMethod::Add);
    r.ObjectPath = "Device.IP.Interface.4.";  // travels as the object selector
    r.Message = fields({{"Device.IP.Interface.4.Enable", Bool(true)}});
    add("add", r);
    auto d = response(6, USPAgentMethod::Delete);
    d.Paths = {"Device.IP.Interface.3."};
    add("delete", d);
    auto g = response(7, USPAgentMethod::GetInstances);
    g.Paths = {"Device.IP.Interface.1.", "Device.IP.Interface.2."};
    add("get-instances", g);
  }
  {
    auto r = response(8, USPAgentMethod::Operate);
    r.ObjectPath = "Device.IP.Interface.3.";
    r.Message = fields({{"Device.IP.Interface.3.Status", String("Up")}});
    r.Metadata[std::string(kMetaResultState)] = "succeeded";
    r.Metadata[std::string(kMetaResultCode)] = std::string(kResultOperationSucceeded);
    add("operate", r);
    auto a = response(9, USPAgentMethod::Operate);
    a.Metadata[std::string(kMetaResultState)] = "accepted";
    a.Metadata[std::string(kMetaResultCode)] = std::string(kResultOperationAccepted);
    add("operate-accepted", a);
  }
  {
    auto n = response(10, USPAgentMethod::Notify);
    add("notify-ack", n);
    n.Metadata[std::string(kSubStatus)] = "subscribed";
    n.Metadata[std::string(kSubID)] = "sub-1";
    add("notify-subscribed", n);
    n.Error = "nusp: unknown subscription";
    add("notify-error", n);
  }
  {
    auto r = response(11, USPAgentMethod::GetSupportedDM);
    r.SupportedDataModel = supportedDM();
    add("get-supported-dm", r);
    auto p = response(12, USPAgentMethod::GetSupportedProtocol);
    p.Protocol = rodiravo::agent::runtimeProtocolInfo();  // what the agent answers
    add("get-supported-protocol", p);
  }
  {
    auto u = response(13, USPAgentMethod::Upload);
    u.Transfer = USPTransferResult{"Device.DeviceInfo.", "nusp-stream://13", 4096, {{"sha256", "ab"}}};
    add("upload", u);
    auto d = response(14, USPAgentMethod::Download);
    d.Transfer = USPTransferResult{"Device.DeviceInfo.", "", 4, {}};
    d.Error = "download: refused";
    add("download-error", d);
  }
  return out;
}

// Records as frames nest them and as the data-model cache keeps them.
std::vector<std::pair<std::string, Buf>> records() {
  std::vector<std::pair<std::string, Buf>> out;
  const Encoder plain(EncodeOptions{.Compress = false, .IncludeDeviceID = true, .IncludeTimestamp = true});
  const Encoder bare(EncodeOptions{});
  Message tags = everyTag();
  out.emplace_back("every-tag-inline", plain.Encode(tags));
  // Registry ids in place of paths for the schema's parameters.
  Message ids;
  for (const auto& f : tags.Fields()) ids.Set(f.Path, f.Val);
  out.emplace_back("registry-ids", bare.Encode(ids));
  out.emplace_back("empty", bare.Encode(Message{}));
  Message deep;
  Value v = Uint(1);
  for (int i = 0; i < 8; ++i) v = List({v});  // the deepest the decoder reads
  deep.MutableFields().emplace_back("Device.X.Deep", v);
  out.emplace_back("nested-lists", bare.Encode(deep));
  Message table = *interfaceTable(40);
  table.ResetAllFieldIDs();
  out.emplace_back("compressed", SharedCompressingEncoder().Encode(table));
  return out;
}

void need(const std::string& name, bool ok) {
  if (!ok) fail("seed does not decode as intended: " + name);
}

void writeFrames(const fs::path& top) {
  corpus req(top, "nusp_request_frame_fuzz");
  corpus resp(top, "nusp_response_frame_fuzz");
  corpus frag(top, "nusp_fragment_fuzz");
  uint64_t messageID = 100;
  // The datagrams a joined payload came in: every fragment of a frame that
  // needed several, and the frame as one LZ4-compressed fragment when that
  // fits a datagram.
  auto fragments = [&](const std::string& name, const Buf& frame) {
    auto parts = FragmentUSPControlPayload(frame, ++messageID, kDefaultControlDatagramSize);
    if (!parts) fail(name + ": " + parts.error().Text());
    if (parts->size() > 1) {
      for (size_t i = 0; i < parts->size(); ++i) frag.put(name + "-" + std::to_string(i), (*parts)[i]);
    }
    lz4State lz;
    if (auto block = lz.compress(frame); block && block->size() + kControlFragmentHeaderSize <= kDefaultControlDatagramSize) {
      auto one = EncodeUSPControlFragment(++messageID, 0, 1, uint32_t(frame.size()), true, *block);
      if (!one) fail(name + ": " + one.error().Text());
      frag.put(name + "-lz4", *one);
    }
  };
  for (auto& s : requests()) {
    auto frame = EncodeUSPAgentRequest(s.record);
    if (!frame) fail(s.name + ": " + frame.error().Text());
    need(s.name, !DecodeUSPAgentRequest(*frame).Err);
    req.put(s.name, *frame);
    if (s.name.find("large") != std::string::npos) fragments("request-" + s.name, *frame);
  }
  for (const auto& [name, frame] : refusedRequests()) {
    need(name, bool(DecodeUSPAgentRequest(frame).Err));
    req.put(name, frame);
  }
  for (auto& s : responses()) {
    auto frame = EncodeUSPAgentResponse(s.record);
    if (!frame) fail(s.name + ": " + frame.error().Text());
    need(s.name, !DecodeUSPAgentResponse(*frame).Err);
    resp.put(s.name, *frame);
    if (s.name.find("large") != std::string::npos || s.name == "get") fragments("response-" + s.name, *frame);
  }
}

std::string uvarintText(uint64_t v) {
  Buf b;
  putUvarint(b, v);
  return std::string(b.begin(), b.end());
}

// The record's pieces: magic and version, and a tag byte with the start of
// its payload for every tag.
std::vector<std::string> recordTokens() {
  std::vector<std::string> t = {"NU\x01", bytesText({0x4E, 0x55, 0x01, 0, 0, 0x07}), bytesText({0x4E, 0x55, 0x01, 0, 0, 0x01})};
  for (uint8_t tag = 0; tag <= 14; ++tag) t.push_back(bytesText({tag}));
  t.push_back(bytesText({3, 0xAC, 0x02}));   // uint 300
  t.push_back(bytesText({4, 0x01}));         // int -1
  t.push_back(bytesText({14, 0x02, 0, 0}));  // list of two nulls
  t.push_back(bytesText({0xFF, 0xFF, 0x03}));  // the largest registry id
  t.push_back("Device.");
  t.push_back("Device.DeviceInfo.HostName");
  return t;
}

// The frame's pieces: version, kind and method of every header, the flag
// bytes, the metadata keys and words, and the path codes the selectors
// carry.
std::vector<std::string> frameTokens() {
  std::vector<std::string> t;
  for (uint8_t kind = 1; kind <= 2; ++kind) {
    for (uint8_t m = 0; m <= 11; ++m) t.push_back(bytesText({1, kind, m}));
  }
  for (uint8_t flags : {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x3F, 0xFF}) t.push_back(bytesText({flags}));
  t.push_back("NU\x01");
  for (std::string_view k : {kMetaRequestSequence, kMetaResponseSequence, kMetaResponseMaxControlPayload,
                             kMetaOperationCommandPath, kMetaQueuePolicy, kMetaResendFragments, kMetaResultState,
                             kMetaResultCode, kMetaResultMessage, kMetaResultRequestID, kMetaResultRetryable,
                             kMetaReadReplay, kEventType, kEventSubscriptionID, kEventName, kEventParamValue,
                             kEventCommandKey, kEventErrorCode, kEventErrorMessage, kSubAction, kSubID, kSubTypes,
                             kSubPaths, kSubEvents, kSubStatus}) {
    t.push_back(uvarintText(k.size()) + std::string(k));
  }
  for (std::string_view w : {"subscribe", "unsubscribe", "Device.", "Device.DeviceInfo.", "Device.IP.Interface.",
                             "Device.IP.Interface.3.Reset()", "Device.Reboot()", "()", "{i}", "0,2-3"}) {
    t.push_back(uvarintText(w.size()) + std::string(w));
  }
  for (std::string_view p : {"Device.DeviceInfo.HostName", "Device.DeviceInfo.UpTime", "Device.IP.Interface.{i}.",
                             "Device.IP.Interface.{i}.Name", "Device.WiFi.Radio.{i}.Enable"}) {
    t.push_back(uvarintText(EncodePathCode(p)));
  }
  return t;
}

}  // namespace

int makeSeeds(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return makeSeeds(argc, argv);
  } catch (const seedFailure& f) {
    std::fprintf(stderr, "rodiravo_fuzz_seeds: %s\n", f.what.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rodiravo_fuzz_seeds: %s\n", e.what());
  }
  return 1;
}

int makeSeeds(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rodiravo_fuzz_seeds <fuzz folder of the tree>\n");
    return 2;
  }
  const fs::path top = argv[1];
  if (!fs::is_directory(top / "corpus")) fail(top.string() + " has no corpus folder");
  InitSchema();
  writeFrames(top);
  corpus rec(top, "nusp_record_fuzz");
  for (const auto& [name, bytes] : records()) {
    need(name, SharedDecoder().Decode(bytes).has_value());
    rec.put(name, bytes);
  }
  writeDict(top / "nusp_record_fuzz.dict", recordTokens());
  auto frame = frameTokens();
  const auto rt = recordTokens();
  frame.insert(frame.end(), rt.begin() + 3, rt.end());
  writeDict(top / "nusp_request_frame_fuzz.dict", frame);
  writeDict(top / "nusp_response_frame_fuzz.dict", frame);
  return 0;
}
