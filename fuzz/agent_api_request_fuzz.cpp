// The local control API's handling of a request from a local program: the
// HTTP head as the server parses it (header and body limits), the query,
// the headers and every route's parameter parsing, over a stand-in agent;
// and the /proc/net/tcp reader behind the caller check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/agent/api_caller.hpp"
#include "internal/agent/api_server.hpp"
#include "internal/base/log.hpp"

namespace {

using namespace rodiravo;

class standIn : public agent::APIBackend {
 public:
  config::Config ConfigSnapshot() override { return {}; }
  bool IsRunning() override { return true; }
  bool DeviceRunning() override { return true; }
  std::string PublicKey() override { return "k"; }
  base::Result<std::pair<uint64_t, uint64_t>> TransferStats() override { return std::pair<uint64_t, uint64_t>{1, 2}; }
  std::optional<std::vector<device::PeerInfo>> Peers() override {
    device::PeerInfo a;
    a.PublicKey = std::string(64, 'a');
    a.AssignedIP = "10.0.0.3";
    a.Hostname = "laptop";
    a.IsP2P = true;
    device::PeerInfo hub;
    return std::vector<device::PeerInfo>{hub, a};
  }
  base::Error Connect() override { return {}; }
  base::Error Disconnect() override { return {}; }
  base::Error SetLocalAccess(bool) override { return {}; }
  std::shared_ptr<agent::ExitController> Exit() override { return nullptr; }
};

agent::APIServer& server() {
  static std::unique_ptr<agent::APIServer> s = [] {
    base::SetLogSink([](std::string_view) {});  // the routes' request lines
    agent::APIServerOptions o;
    o.CallerUID = [](const agent::tcpFourTuple&) -> base::Result<uint32_t> { return 0u; };
    o.Hostname = [] { return std::string("fuzz"); };
    return agent::APIServer::NewAPIServer(std::make_shared<standIn>(), o);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)agent::procNetTCPOwner(text, agent::tcpFourTuple{0x7f000001, 9034, 0x7f000001, 50000});
  (void)agent::procNetListeners(text, text, 9034);

  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& msg = parser.get();
  agent::apiRequest r;
  r.Method = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  size_t q = target.find('?');
  r.Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.Query = agent::parseQuery(target.substr(q + 1));
  for (const auto& f : msg) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // The stand-in has no configuration file and no probe: no route writes
  // a file or sends a packet.
  auto reply = server().Handle(r);
  if (reply.Status < 100 || reply.Status > 599) __builtin_trap();
  if (!reply.ContentType.empty() && (reply.Body.empty() || reply.Body.back() != '\n')) __builtin_trap();
  return 0;
}
