// The SMBIOS firmware-table reader: any raw buffer, never a read outside it;
// a serial it returns is trimmed and never a filler text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/desktop.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"

using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (auto table : {in, rawSMBIOSTable(in)}) {
    std::string s = parseSMBIOSSerial(table);
    if (s.empty()) continue;
    if (smbiosPlaceholder(s) || rodiravo::base::TrimSpace(s) != s || s.size() > table.size()) std::abort();
  }
  return 0;
}
