// The configuration text with any content: it never crashes, fails only
// with the known codes, and what IpcGet then shows (without its counters)
// is itself a text a second device accepts and shows back the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/ipc/ipc.hpp"

namespace {

using namespace rodiravo::wg::device;

struct Devices {
  testing::MemNet net;
  std::shared_ptr<Device> a, b;
  Devices() {
    auto make = [&](const char* ip) {
      return NewDevice(std::make_shared<testing::MemTUN>(),
                       std::make_shared<testing::MemBind>(&net, *rodiravo::base::netip::ParseAddr(ip)), Logger{},
                       nullptr);
    };
    a = make("192.0.2.1");
    b = make("192.0.2.2");
  }
};

// Both devices start each run with the same key, so a peer that is the
// device's own key on one is so on the other.
const std::string kReset = "private_key=08" + std::string(60, '1') + "48\nlisten_port=0\nfwmark=0\nreplace_peers=true\n";

// The settable lines of an IpcGet output, and the output's lines as a
// set (peers come in no fixed order).
std::string settable(const std::string& got, std::multiset<std::string>* lines) {
  std::string out;
  size_t start = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    if (end == std::string::npos) std::abort();  // every line ends with a line feed
    const std::string line = got.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("last_handshake_time_") || line.starts_with("tx_bytes=") ||
        line.starts_with("rx_bytes=")) {
      continue;
    }
    out += line + "\n";
    if (lines) lines->insert(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Devices* d = new Devices;  // lives for the process
  if (d->a->IpcSet(kReset) || d->b->IpcSet(kReset)) std::abort();

  const std::string text(reinterpret_cast<const char*>(data), size);
  rodiravo::base::Error err = d->a->IpcSet(text);
  if (err) {
    const int64_t code = rodiravo::wg::ipc::ErrorCode(err);
    if (code != -5 && code != -22 && code != -71 && code != -98) std::abort();
  }

  auto got = d->a->IpcGet();
  if (!got) std::abort();
  std::multiset<std::string> want;
  const std::string again = settable(*got, &want);
  if (d->b->IpcSet(again)) std::abort();
  auto got2 = d->b->IpcGet();
  if (!got2) std::abort();
  std::multiset<std::string> seen;
  settable(*got2, &seen);
  if (seen != want) std::abort();
  return 0;
}
