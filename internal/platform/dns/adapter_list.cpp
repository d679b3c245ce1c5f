// The IP Helper's adapter list (GetAdaptersAddresses) read over a function
// table, so the buffer growth and the byte layout of the 64-bit Windows
// records are built and tested here. The list's records point at each
// other with absolute addresses inside the buffer the call filled; every
// pointer is checked to lie inside that buffer before it is followed.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/platform/dns/dns.hpp"
#include "internal/platform/dns/record_chain.hpp"

namespace rodiravo::platform::dns {

namespace {

// Offsets in IP_ADAPTER_ADDRESSES_LH (64-bit).
constexpr size_t kAdIfIndex = 4, kAdName = 16, kAdFirstDns = 48, kAdOperStatus = 104,
                 kAdFirstGateway = 208, kAdIpv4Metric = 216, kAdMinSize = 224;
// IP_ADAPTER_DNS_SERVER_ADDRESS_XP and IP_ADAPTER_GATEWAY_ADDRESS_LH share
// this shape: Length, Reserved, Next, SOCKET_ADDRESS {lpSockaddr, iSockaddrLength}.
constexpr size_t kAddrSockaddr = 16, kAddrSockaddrLen = 24, kAddrSize = 32;
constexpr uint16_t kAfInet = 2, kAfInet6 = 23;
constexpr uint32_t kIfOperStatusUp = 1;

struct view {
  std::span<const uint8_t> buf;
  uint64_t base;  // where Windows saw buf
  // The offset of a pointer into the buffer with n bytes behind it, or none.
  std::optional<size_t> at(uint64_t ptr, size_t n) const { return bufferOffset(buf, base, ptr, n); }
  template <class T>
  T read(size_t off) const {
    T v;
    std::memcpy(&v, buf.data() + off, sizeof v);
    return v;
  }
};

std::optional<std::string> sockaddrText(const view& v, uint64_t ptr, int32_t len) {
  if (len < 2) return std::nullopt;
  auto off = v.at(ptr, static_cast<size_t>(len));
  if (!off) return std::nullopt;
  const uint16_t family = v.read<uint16_t>(*off);
  if (family == kAfInet && len >= 16) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), v.buf.data() + *off + 4, 4);
    return base::netip::AddrFrom4(a).String();
  }
  if (family == kAfInet6 && len >= 28) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), v.buf.data() + *off + 8, 16);
    return base::netip::AddrFrom16(a).String();
  }
  return std::nullopt;
}

}  // namespace

std::vector<Adapter> parseAdapterAddresses(std::span<const uint8_t> buf, uint64_t base) {
  const view v{buf, base};
  std::vector<Adapter> out;
  for (size_t off : chainAtStart(buf, base, {kAdMinSize, true})) {
    Adapter a;
    a.ifIndex = static_cast<int>(v.read<uint32_t>(off + kAdIfIndex));
    a.up = v.read<uint32_t>(off + kAdOperStatus) == kIfOperStatusUp;
    a.ipv4Metric = static_cast<int>(v.read<uint32_t>(off + kAdIpv4Metric));
    if (auto name = v.at(v.read<uint64_t>(off + kAdName), 1)) {
      const auto* s = reinterpret_cast<const char*>(buf.data() + *name);
      a.name.assign(s, strnlen(s, buf.size() - *name));
    }
    const auto gateways = chainFrom(buf, base, v.read<uint64_t>(off + kAdFirstGateway), {kAddrSize});
    a.gateways = static_cast<int>(gateways.size());
    for (size_t r : chainFrom(buf, base, v.read<uint64_t>(off + kAdFirstDns), {kAddrSize})) {
      if (auto t = sockaddrText(v, v.read<uint64_t>(r + kAddrSockaddr), v.read<int32_t>(r + kAddrSockaddrLen))) {
        a.dnsServers.push_back(*t);
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<std::vector<Adapter>> readAdapterList(const IPHelper& h) {
  if (!h.getAdaptersAddresses) return base::Error::New("no default route adapter");
  uint32_t size = kAdapterListFirstSize;
  for (int call = 0; call < 3; ++call) {
    // 8-byte aligned, as the records need.
    std::vector<uint64_t> words((size + 7) / 8);
    auto* buf = reinterpret_cast<uint8_t*>(words.data());
    uint32_t want = size;
    const uint32_t rc = h.getAdaptersAddresses(kAfUnspec, kGaaFlagIncludeGateways, buf, &want);
    if (rc == kErrorBufferOverflow) {
      if (want <= size) want = size * 2;  // a size that does not grow would loop to the same answer
      size = want;
      continue;
    }
    if (rc == kErrorNoData) return std::vector<Adapter>{};
    if (rc != 0) return base::Errorf("GetAdaptersAddresses: Windows error %d", rc);
    return parseAdapterAddresses(std::span<const uint8_t>(buf, std::min<size_t>(size, words.size() * 8)),
                                 reinterpret_cast<uintptr_t>(buf));
  }
  return base::Error::New("adapter list kept growing");
}

}  // namespace rodiravo::platform::dns
