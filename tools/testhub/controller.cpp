#include "tools/testhub/controller.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/agent_frame.hpp"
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

controllerState& state() {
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
  auto& st = state();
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

base::Result<Reply> request(Node& node, const Request& r) {
  if (r.args.size() != 1) {
    return base::Unexpected(base::Error::New(
        "usage: nusp-request <key hex> method=<name> id=<n> [seq=<n>] [paths=a,b] [object=<path>] "
        "[set=<path>=<text>] [set-bool=<path>=<true|false>] [max=<n>] [resend=<set>] [wait=<ms>]"));
  }
  auto key = ParseKey(r.args[0]);
  if (!key) return base::Unexpected(key.error());
  nusp::USPAgentRequest req;
  int64_t waitMs = 5000;
  for (const auto& [k, v] : r.options) {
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
    } else if (k == "set" || k == "set-bool") {
      const auto eq = v.find('=');
      if (eq == std::string::npos) return base::Unexpected(base::Errorf("bad set %q", v));
      req.Message = std::make_shared<nusp::Message>();
      // Words carry no blanks: %20 stands for one.
      std::string text = v.substr(eq + 1);
      for (auto at = text.find("%20"); at != std::string::npos; at = text.find("%20", at + 1)) text.replace(at, 3, " ");
      if (k == "set") {
        req.Message->SetString(v.substr(0, eq), text);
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
  size_t count = 0;
  auto resp = callController(node, *key, req, std::chrono::milliseconds(waitMs), &count);
  if (!resp) return base::Unexpected(resp.error());
  Reply out;
  if (waitMs == 0) return out;
  describeResponse(*resp, out);
  out.value = std::to_string(count);
  return out;
}

}  // namespace

bool observeControllerMessage(const InboundMessage& m) {
  if (m.kind != "nusp") return false;
  if (observeTransferFrame(m)) return true;
  auto& st = state();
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
  std::lock_guard l(st.mu);
  st.notifies.push_back(std::move(line));
  return false;
}

std::optional<base::Result<Reply>> handleControllerVerb(Node& node, const Request& r) {
  if (r.verb == "nusp-request") return request(node, r);
  if (r.verb == "nusp-responses") {
    if (r.args.size() != 1) return base::Result<Reply>(base::Unexpected(base::Error::New("usage: nusp-responses <id>")));
    auto id = parseUint(r.args[0], "id");
    if (!id) return base::Result<Reply>(base::Unexpected(id.error()));
    auto& st = state();
    std::lock_guard l(st.mu);
    Reply out;
    out.value = std::to_string(st.responses[*id].size());
    return base::Result<Reply>(out);
  }
  if (r.verb == "nusp-notifies") {
    auto& st = state();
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
