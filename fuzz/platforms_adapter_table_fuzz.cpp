// The IP Helper adapter list (both its readers, the probe's and the DNS
// adapter choice's), the interface-row readers and the WLAN records: any
// bytes and any base address, never a read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "internal/nusp/platforms/windows_probe.hpp"
#include "internal/platform/dns/dns.hpp"

using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t base = 0;
  std::memcpy(&base, data, 8);
  std::span<const uint8_t> buf(data + 8, size - 8);
  // The low bits of the base choose between pointers the buffer can hold and any at all.
  if (base & 1) base = 0x10000;
  auto list = parseAdapterAddresses(buf, base);
  // Records never overlap, and each is at least 232 bytes.
  if (list.size() > buf.size() / 232) std::abort();
  for (const auto& a : list) {
    if (a.mac.size() > 8) std::abort();
  }
  // The DNS reader needs 224 bytes of a record, and 32 of an address record.
  auto dnsList = rodiravo::platform::dns::parseAdapterAddresses(buf, base);
  if (dnsList.size() > buf.size() / 224) std::abort();
  for (const auto& a : dnsList) {
    if (size_t(a.gateways) > buf.size() / 32 || a.dnsServers.size() > buf.size() / 32) std::abort();
  }
  (void)parseIfRow2(buf);
  (void)parseWlanInterfaceList(buf);
  if (buf.size() >= kWlanConnectionSize) (void)parseWlanConnection(buf.first<kWlanConnectionSize>());
  if (buf.size() >= kWlanRadioStateSize) (void)wlanRadioOn(buf.first<kWlanRadioStateSize>());
  (void)regText(regValue{uint32_t(data[0] & 3), std::vector<uint8_t>(buf.begin(), buf.end())});
  return 0;
}
