// One native bus call through the client against a bare unix-socket round
// trip of the same frames (hello, lookup, invoke) to the same fake daemon:
// what the client's task, slot, encoding and JSON work cost on top.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.hpp"
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"
#include "internal/nusp/platforms/ubus/native.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"
#include "internal/nusp/platforms/ubus/wire.hpp"

namespace {

using namespace rodiravo::nusp::platforms::ubus;
using namespace std::chrono_literals;

// Times the same "system board" call three ways against one in-process fake bus: raw socket I/O
// with ready-made frames, a NativeConn opened for each iteration, and the full Client. The bus is
// a function-local static, started by whichever benchmark first asks for it and shared by the
// others. Its socket lives in a temporary folder that is removed at exit. The printed ratio sets
// the Client against the raw socket run; the NativeConn run shows how much of the gap lies in the
// connection layer.
struct Fixture {
  std::string dir;
  std::unique_ptr<testing::FakeBus> bus;
  Fixture() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/ubus-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    bus = std::make_unique<testing::FakeBus>(dir + "/ubus.sock");
    bus->Reply("system", "board", {{{"model", "Bench Router"}, {"kernel", "6.6.0"}, {"cores", 4}}});
  }
  ~Fixture() {
    // The bus goes first, so its socket's folder is not deleted under a running bus.
    bus.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const nlohmann::json& args() {
  static const nlohmann::json a = {{"verbose", true}};
  return a;
}

// Reads the fixed-size head first, since it holds the total length, then the rest. With
// MSG_WAITALL a short count means the peer closed, an error or an interrupted call, and all of
// these give false.
bool readMsg(int fd, std::vector<uint8_t>& buf) {
  buf.resize(kMsgHeaderBytes + kBlobHeaderBytes);
  if (::recv(fd, buf.data(), buf.size(), MSG_WAITALL) != static_cast<ssize_t>(buf.size())) return false;
  auto len = MessageLength(buf);
  if (!len) return false;
  const size_t have = buf.size();
  buf.resize(*len);
  // A message that is nothing but its head is complete already and needs no second recv.
  return *len == have || ::recv(fd, buf.data() + have, *len - have, MSG_WAITALL) == static_cast<ssize_t>(*len - have);
}

// Reads messages until the status message; its type byte is at offset 1.
bool readUntilStatus(int fd, std::vector<uint8_t>& buf) {
  for (;;) {
    if (!readMsg(fd, buf)) return false;
    if (buf[1] == kMsgStatus) return true;
  }
}

void BM_BareRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  // Both frames are encoded ahead of the loop, so the reference pays for socket work only.
  const auto lookup = EncodeMessage({0, kMsgLookup, 1, 0, {StringAttr(kAttrObjPath, "system")}});
  // The fake's first object id.
  WireMessage inv{0, kMsgInvoke, 2, 0x1000, {U32Attr(kAttrObjID, 0x1000), StringAttr(kAttrMethod, "board")}};
  inv.attrs.push_back({kAttrData, *EncodeTable(args())});
  const auto invoke = EncodeMessage(inv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, f.bus->Path().c_str(), sizeof(addr.sun_path) - 1);
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The chain stops at the first step that fails. The hello is taken by readMsg before the
    // lookup goes out.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !readMsg(fd, buf) ||
        ::send(fd, lookup.data(), lookup.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lookup.size()) ||
        !readUntilStatus(fd, buf) ||
        ::send(fd, invoke.data(), invoke.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(invoke.size()) ||
        !readUntilStatus(fd, buf)) {
      state.SkipWithError("bare round trip failed");
    }
    ::close(fd);
  }
}
// CPU time would leave out the waiting for the bus, so wall time is used.
BENCHMARK(BM_BareRoundTrip)->UseRealTime();

// The connection alone, on the caller's thread: no task, slot or JSON text.
void BM_NativeConnCall(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // One 2 s deadline covers both the opening and the call.
    auto [ctx, cancel] = rodiravo::base::WithTimeout(rodiravo::base::Background(), 2s);
    auto c = NativeConn::Open(ctx, f.bus->Path());
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    auto r = (*c)->Call(ctx, "system", "board", args());
    if (!r) state.SkipWithError(r.error().Text().c_str());
    cancel();
  }
}
BENCHMARK(BM_NativeConnCall)->UseRealTime();

void BM_ClientNativeCall(benchmark::State& state) {
  auto& f = fixture();
  // Built outside the loop, so constructing the client is not timed.
  Client c(ClientOptions{"", "", nullptr, false, {f.bus->Path()}});
  for (auto _ : state) {
    auto r = c.Call(rodiravo::base::Background(), "system", "board", args(), 2s);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientNativeCall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // UseRealTime appends "/real_time" to a benchmark's name, and the names here must include it.
  rodiravo::bench::RunWithRatios({{"ubus_native_call", "BM_BareRoundTrip/real_time", "BM_ClientNativeCall/real_time"}});
  return 0;
}
