// The desktop probe's IP Helper calls: the adapter list and each adapter's
// counters, as the bytes Windows wrote.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {

// parseIfRow2 works on fixed offsets, so a header with another structure size must stop the build
// instead of yielding wrong counters.
static_assert(sizeof(MIB_IF_ROW2) == 1352, "the MIB_IF_ROW2 layout parseIfRow2 reads");

void fillIPHelperLayer(windowsLayer& l) {
  l.adaptersAddresses = [](std::vector<uint8_t>& buf, uint32_t& size, uint64_t& base) -> uint32_t {
    ULONG n = static_cast<ULONG>(buf.size());
    base = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf.data()));
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &n);
    // After ERROR_BUFFER_OVERFLOW this is the size needed, with which the caller can enlarge buf
    // and ask again.
    size = n;
    return rc;
  };
  l.ifEntry2 = [](uint64_t luid) -> std::optional<std::vector<uint8_t>> {
    MIB_IF_ROW2 row{};
    // GetIfEntry2 finds the row by this LUID; the rest starts zeroed.
    row.InterfaceLuid.Value = luid;
    if (::GetIfEntry2(&row) != NO_ERROR) return std::nullopt;
    const auto* b = reinterpret_cast<const uint8_t*>(&row);
    // Copied out because row ends with the call.
    return std::vector<uint8_t>(b, b + sizeof row);
  };
}

}  // namespace rodiravo::nusp::platforms
