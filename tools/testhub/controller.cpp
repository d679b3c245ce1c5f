#include "tools/testhub/controller.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/netip.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/control_fragment.hpp"
#include "internal/nusp/lz4.hpp"
#include "internal/nusp/control_result.hpp"
#include "internal/nusp/transport.hpp"
#include "tools/testhub/local_access_hub.hpp"

namespace rodiravo::tools::testhub {

namespace {

using nusp::USPAgentMethod;

struct controllerState {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::vector<nusp::USPAgentResponse>> responses;
  std::vector<std::string> notifies;  // one summary line each
};

controllerState& controllerStateOf() {
  static controllerState s;
  return s;
}

base::Result<USPAgentMethod> parseMethod(std::string_view name) {
  for (int m = 1; m <= 11; ++m) {
    if (nusp::String(static_cast<USPAgentMethod>(m)) == name) return static_cast<USPAgentMethod>(m);
  }
  return base::Unexpected(base::Errorf("unknown method %q", name));
}

base::Result<uint64_t> parseUint(const std::string& s, const char* what) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') return base::Unexpected(base::Errorf("bad %s %q", what, s));
  return static_cast<uint64_t>(v);
}

}  // namespace

// The answer as lines: its error, metadata, fields, paths and blocks.
void describeResponse(const nusp::USPAgentResponse& r, Reply& out) {
  if (!r.Error.empty()) out.lines.push_back("error " + r.Error);
  for (const auto& [k, v] : r.Metadata) out.lines.push_back("meta " + k + "=" + v);
  if (r.Message) {
    for (const auto& f : r.Message->Fields()) out.lines.push_back("field " + f.Path + "=" + nusp::ValueToString(f.Val));
  }
  for (const auto& p : r.Paths) out.lines.push_back("path " + p);
  if (r.Protocol) out.lines.push_back("protocol " + r.Protocol->Name);
  if (r.SupportedDataModel) out.lines.push_back(base::Sprintf("dm params=%d", r.SupportedDataModel->Params.size()));
  if (r.Transfer) {
    out.lines.push_back(base::Sprintf("transfer uri=%s bytes=%d", r.Transfer->URI, r.Transfer->Bytes));
    for (const auto& [k, v] : r.Transfer->Metadata) out.lines.push_back("transfer " + k + "=" + v);
  }
}

base::Result<nusp::USPAgentResponse> callController(Node& node, const wg::device::NoisePublicKey& key,
                                                   const nusp::USPAgentRequest& req, std::chrono::milliseconds wait,
                                                   size_t* count) {
  auto frame = nusp::EncodeUSPAgentRequest(req);
  if (!frame) return base::Unexpected(frame.error());
  auto& st = controllerStateOf();
  size_t before;
  {
    std::lock_guard l(st.mu);
    before = st.responses[req.ID].size();
  }
  if (auto e = node.SendNUSP(key, *frame)) return base::Unexpected(e);
  if (wait.count() == 0) return nusp::USPAgentResponse{};
  std::unique_lock l(st.mu);
  if (!st.cv.wait_for(l, wait, [&] { return st.responses[req.ID].size() > before; })) {
    return base::Unexpected(base::Errorf("no answer to request %d", req.ID));
  }
  if (count) *count = st.responses[req.ID].size();
  return st.responses[req.ID][before];
}

namespace {

// Words carry no blanks or line feeds: %20 stands for a blank, %0A for a
// line feed.
std::string unescapeWord(std::string text) {
  for (const auto& [code, c] : {std::pair<const char*, const char*>{"%20", " "}, {"%0A", "\n"}}) {
    for (auto at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) text.replace(at, 3, c);
  }
  return text;
}

// Request fields "in.<path>=<text>" (a string), "in-bool.<path>=<true|false>"
// and "in-uint.<path>=<n>" (typed as the data model types them):
// a path not rooted at "Device." is relative to the request's object path
// (a command's input names).
base::Error addFields(const Request& r, nusp::USPAgentRequest& req) {
  for (const auto& [k, v] : r.options) {
    const bool text = base::HasPrefix(k, "in."), flag = base::HasPrefix(k, "in-bool."),
               number = base::HasPrefix(k, "in-uint.");
    if (!text && !flag && !number) continue;
    std::string path = k.substr(k.find('.') + 1);
    if (path.empty()) return base::Errorf("bad field %q", k);
    if (!base::HasPrefix(path, "Device.")) path = req.ObjectPath + path;
    if (!req.Message) req.Message = std::make_shared<nusp::Message>();
    if (text) {
      req.Message->SetString(path, unescapeWord(v));
    } else if (flag) {
      req.Message->SetBool(path, v == "true");
    } else {
      auto n = parseUint(v, "number");
      if (!n) return n.error();
      req.Message->SetUint(path, *n);
    }
  }
  return {};
}

base::Result<Reply> request(Node& node, const Request& r, bool operate) {
  const int64_t defaultWait = operate ? 15000 : 5000;
  if (r.args.size() != 1) {
    if (operate) {
      return base::Unexpected(base::Error::New(
          "usage: nusp-operate <key hex> id=<n> command=<path()> [seq=<n>] [in.<name>=<text>] "
          "[in-bool.<name>=<true|false>] [in-uint.<name>=<n>] [wait=<ms>]"));
    }
    return base::Unexpected(base::Error::New(
        "usage: nusp-request <key hex> method=<name> id=<n> [seq=<n>] [paths=a,b] [object=<path>] "
        "[set=<path>=<text>] [set-bool=<path>=<true|false>] [set-uint=<path>=<n>] [in.<path>=<text>] "
        "[in-bool.<path>=<true|false>] [in-uint.<path>=<n>] "
        "[max=<n>] [resend=<set>] [wait=<ms>]"));
  }
  auto key = ParseKey(r.args[0]);
  if (!key) return base::Unexpected(key.error());
  nusp::USPAgentRequest req;
  int64_t waitMs = defaultWait;
  if (operate) {
    // The object part goes as the object path, the whole command as the
    // command metadata, as a controller sends them.
    auto it = r.options.find("command");
    if (it == r.options.end()) return base::Unexpected(base::Error::New("nusp-operate needs command=<path()>"));
    auto target = nusp::OperationTarget(it->second);
    if (!target) return base::Unexpected(target.error());
    if (target->CommandPath.empty()) return base::Unexpected(base::Errorf("not a command path: %q", it->second));
    req.Method = USPAgentMethod::Operate;
    req.ObjectPath = target->ObjectPath;
    req.Metadata[std::string(nusp::kMetaOperationCommandPath)] = target->CommandPath;
  }
  for (const auto& [k, v] : r.options) {
    if (base::HasPrefix(k, "in.") || base::HasPrefix(k, "in-bool.") || base::HasPrefix(k, "in-uint.") ||
        (operate && k == "command")) {
      continue;
    }
    if (operate && (k == "method" || k == "object")) return base::Unexpected(base::Errorf("unknown option %q", k));
    if (k == "method") {
      auto m = parseMethod(v);
      if (!m) return base::Unexpected(m.error());
      req.Method = *m;
    } else if (k == "id") {
      auto id = parseUint(v, "id");
      if (!id) return base::Unexpected(id.error());
      req.ID = *id;
    } else if (k == "seq") {
      req.Metadata[std::string(nusp::kMetaRequestSequence)] = v;
    } else if (k == "max") {
      req.Metadata[std::string(nusp::kMetaResponseMaxControlPayload)] = v;
    } else if (k == "resend") {
      req.Metadata[std::string(nusp::kMetaResendFragments)] = v;
    } else if (k == "paths") {
      req.Paths = base::Split(v, ",");
    } else if (k == "object") {
      req.ObjectPath = v;
    } else if (k == "set" || k == "set-bool" || k == "set-uint") {
      const auto eq = v.find('=');
      if (eq == std::string::npos) return base::Unexpected(base::Errorf("bad set %q", v));
      if (!req.Message) req.Message = std::make_shared<nusp::Message>();
      std::string text = unescapeWord(v.substr(eq + 1));
      if (k == "set") {
        req.Message->SetString(v.substr(0, eq), text);
      } else if (k == "set-uint") {
        auto n = parseUint(text, "number");
        if (!n) return base::Unexpected(n.error());
        req.Message->SetUint(v.substr(0, eq), *n);
      } else {
        req.Message->SetBool(v.substr(0, eq), text == "true");
      }
    } else if (k == "wait") {
      auto w = parseUint(v, "wait");
      if (!w) return base::Unexpected(w.error());
      waitMs = static_cast<int64_t>(*w);
    } else {
      return base::Unexpected(base::Errorf("unknown option %q", k));
    }
  }
  if (auto e = addFields(r, req)) return base::Unexpected(e);
  size_t count = 0;
  auto resp = callController(node, *key, req, std::chrono::milliseconds(waitMs), &count);
  if (!resp) return base::Unexpected(resp.error());
  Reply out;
  if (waitMs == 0) return out;
  describeResponse(*resp, out);
  out.value = std::to_string(count);
  return out;
}

// A misbehaving member: "nusp-flood <key hex> kind=<requests|garbage|bombs>
// count=<n> [first-id=<n>] [wait=<ms>]" sends n Get requests (distinct ids,
// not waiting between them), n junk type-8 datagrams, or n LZ4 bombs (a
// 16 MiB request that compresses to about 57 fragments); with wait, it then
// waits that long for answers to the requests and says how many came.
// "udp-flood <addr:port> count=<n>" sends n junk datagrams of the kinds that
// nobody needs a session for, from this node's namespace.
base::Result<Reply> flood(Node& node, const Request& r) {
  if (r.args.size() != 1) return base::Unexpected(base::Error::New("usage: nusp-flood <key hex> kind=... count=<n>"));
  auto opt = [&](const char* k, const char* def) {
    auto it = r.options.find(k);
    return it == r.options.end() ? std::string(def) : it->second;
  };
  auto count = parseUint(opt("count", "1"), "count");
  auto first = parseUint(opt("first-id", "1"), "first-id");
  auto wait = parseUint(opt("wait", "0"), "wait");
  if (!count || !first || !wait) return base::Unexpected(base::Error::New("bad number"));
  auto key = ParseKey(r.args[0]);
  if (!key) return base::Unexpected(key.error());
  const std::string kind = opt("kind", "requests");
  Reply out;
  if (kind == "requests") {
    for (uint64_t i = 0; i < *count; ++i) {
      nusp::USPAgentRequest req;
      req.Method = USPAgentMethod::Get;
      req.ID = *first + i;
      req.Paths = {"Device.DeviceInfo.Manufacturer"};
      auto frame = nusp::EncodeUSPAgentRequest(req);
      if (!frame) return base::Unexpected(frame.error());
      if (auto e = node.SendNUSP(*key, *frame)) return base::Unexpected(e);
    }
    auto& st = controllerStateOf();
    auto answered = [&] {
      uint64_t n = 0;
      for (uint64_t i = 0; i < *count; ++i) n += st.responses.count(*first + i) && !st.responses[*first + i].empty();
      return n;
    };
    std::unique_lock l(st.mu);
    st.cv.wait_for(l, std::chrono::milliseconds(*wait), [&] { return answered() == *count; });
    uint64_t unauthorized = 0, multi = 0;
    for (uint64_t i = 0; i < *count; ++i) {
      const auto& got = st.responses[*first + i];
      for (const auto& a : got) unauthorized += a.Error == "unauthorized";
      multi += got.size() > 1;
    }
    out.value = std::to_string(answered());
    out.lines.push_back("unauthorized=" + std::to_string(unauthorized));
    out.lines.push_back("answered-twice=" + std::to_string(multi));
    return out;
  }
  if (kind == "garbage") {
    for (uint64_t i = 0; i < *count; ++i) {
      std::string junk = base::Sprintf("garbage-%d-", i);
      junk.resize(40 + i % 200, static_cast<char>('a' + i % 26));
      if (auto e = node.SendNUSPDatagram(*key, std::vector<uint8_t>(junk.begin(), junk.end()))) {
        return base::Unexpected(e);
      }
    }
    return out;
  }
  if (kind == "bombs") {
    // One request header, then zeros up to the 16 MiB limit.
    nusp::USPAgentRequest req;
    req.Method = USPAgentMethod::Get;
    req.ID = *first;
    req.Paths = {"Device."};
    auto frame = nusp::EncodeUSPAgentRequest(req);
    if (!frame) return base::Unexpected(frame.error());
    std::vector<uint8_t> raw = *frame;
    raw.resize(static_cast<size_t>(nusp::kLz4MaxRawSize), 0);
    nusp::lz4State lz;
    auto block = lz.compress(raw);
    if (!block) return base::Unexpected(base::Error::New("bomb does not compress"));
    const size_t chunk = wg::device::MaxNUSPDatagramSize - nusp::kControlFragmentHeaderSize;
    const auto parts = static_cast<uint32_t>((block->size() + chunk - 1) / chunk);
    for (uint64_t b = 0; b < *count; ++b) {
      // Message ids far from the engine's own, one per bomb.
      const uint64_t messageID = (uint64_t{1} << 40) + *first * 100000 + b;
      for (uint32_t i = 0; i < parts; ++i) {
        const size_t lo = i * chunk;
        auto dg = nusp::EncodeUSPControlFragment(
            messageID, i, parts, static_cast<uint32_t>(raw.size()), true,
            std::span<const uint8_t>(*block).subspan(lo, std::min(chunk, block->size() - lo)));
        if (!dg) return base::Unexpected(dg.error());
        if (auto e = node.SendNUSPDatagram(*key, *dg)) return base::Unexpected(e);
      }
    }
    out.value = std::to_string(parts);
    out.lines.push_back(base::Sprintf("wire_bytes=%d", block->size() * *count));
    return out;
  }
  return base::Unexpected(base::Errorf("unknown kind %q", kind));
}

base::Result<Reply> udpFlood(const Request& r) {
  if (r.args.size() != 1) return base::Unexpected(base::Error::New("usage: udp-flood <addr:port> count=<n>"));
  auto to = base::netip::ParseAddrPort(r.args[0]);
  if (!to || !to->Addr().Is4()) return base::Unexpected(base::Error::New("udp-flood needs an IPv4 addr:port"));
  auto it = r.options.find("count");
  auto count = parseUint(it == r.options.end() ? "1" : it->second, "count");
  if (!count) return base::Unexpected(count.error());
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return base::Unexpected(base::Error::New("socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to->Port());
  const auto a4 = to->Addr().As4();
  std::memcpy(&sa.sin_addr, a4.data(), 4);
  uint64_t sent = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    // Unknown type, stray type 6, initiation without a valid MAC, data
    // for no session: what anyone can send to the port.
    static const std::pair<uint8_t, size_t> kinds[] = {{5, 40}, {6, 56}, {1, 148}, {4, 64}};
    const auto [type, size] = kinds[i % 4];
    std::vector<uint8_t> d(size, static_cast<uint8_t>(i * 7));
    d[0] = type;
    d[1] = d[2] = d[3] = 0;
    if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) > 0) ++sent;
    // Let the receiver keep up now and then: a socket buffer overflow would
    // only hide datagrams from the test.
    if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(fd);
  Reply out;
  out.value = std::to_string(sent);
  return out;
}

}  // namespace

bool observeControllerMessage(const InboundMessage& m) {
  if (m.kind != "nusp") return false;
  if (observeTransferFrame(m)) return true;
  auto& st = controllerStateOf();
  // The payload carries the encryption's zero padding; the decoders allow it.
  if (auto resp = nusp::DecodeUSPAgentResponse(m.payload); !resp.Err) {
    std::lock_guard l(st.mu);
    st.responses[resp.Response.ID].push_back(std::move(resp.Response));
    st.cv.notify_all();
    return false;
  }
  auto req = nusp::DecodeUSPAgentRequest(m.payload);
  if (req.Err || req.Request.Method != USPAgentMethod::Notify) return false;
  std::string line = base::Sprintf("notify from=%s id=%d fields=%d", m.peer.Hex(), req.Request.ID,
                                   req.Request.Message ? req.Request.Message->Fields().size() : 0);
  for (const auto& [k, v] : req.Request.Metadata) line += " " + k + "=" + v;
  if (req.Request.Message) {
    for (const auto& f : req.Request.Message->Fields()) line += " " + f.Path + "=" + base::Quote(nusp::ValueToString(f.Val));
  }
  std::lock_guard l(st.mu);
  st.notifies.push_back(std::move(line));
  return false;
}

std::optional<base::Result<Reply>> handleControllerVerb(Node& node, const Request& r) {
  if (r.verb == "nusp-request") return request(node, r, false);
  if (r.verb == "nusp-flood") return flood(node, r);
  if (r.verb == "udp-flood") return udpFlood(r);
  if (r.verb == "nusp-operate") return request(node, r, true);
  if (r.verb == "nusp-responses") {
    if (r.args.size() != 1) return base::Result<Reply>(base::Unexpected(base::Error::New("usage: nusp-responses <id>")));
    auto id = parseUint(r.args[0], "id");
    if (!id) return base::Result<Reply>(base::Unexpected(id.error()));
    auto& st = controllerStateOf();
    std::lock_guard l(st.mu);
    Reply out;
    const auto& all = st.responses[*id];
    out.value = std::to_string(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      Reply one;
      describeResponse(all[i], one);
      out.lines.push_back("answer " + std::to_string(i + 1));
      out.lines.insert(out.lines.end(), one.lines.begin(), one.lines.end());
    }
    return base::Result<Reply>(out);
  }
  if (r.verb == "nusp-notifies") {
    auto& st = controllerStateOf();
    std::lock_guard l(st.mu);
    Reply out;
    out.lines = st.notifies;
    out.value = std::to_string(st.notifies.size());
    return base::Result<Reply>(out);
  }
  return std::nullopt;
}

std::optional<base::Result<Reply>> HandleExtension(Node& node, const Request& r) {
  if (auto c = handleControllerVerb(node, r)) return c;
  if (auto c = handleTransferVerb(node, r)) return c;
  if (auto c = HandleLocalAccessVerb(node, r)) return c;
  return handleAgentVerb(node, r);
}

bool ObserveExtension(Node& node, const InboundMessage& m) {
  if (observeControllerMessage(m)) return true;
  ObserveLocalAccess(node, m);
  return false;
}

void CloseExtensions(Node& node) { closeAgentRuntime(node); }

}  // namespace rodiravo::tools::testhub
