// Byte fixtures of the Windows tables the probe reads, and a fake layer
// that answers from them and records what the probe changes.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms::testing {

// Writes the low n bytes of v, lowest first, growing b with zeros if it is too short: 0x1234 with
// n = 2 gives 34 12. n may be at most 8, the width of v.
inline void putLE(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t n) {
  if (b.size() < off + n) b.resize(off + n);
  for (size_t k = 0; k < n; ++k) b[off + k] = uint8_t(v >> (8 * k));
}

// Widens each byte to one code unit, which is right for ASCII only. "A" becomes 41 00, then 00 00
// when nul is set.
inline std::vector<uint8_t> utf16(const std::string& s, bool nul = true) {
  std::vector<uint8_t> out;
  for (unsigned char c : s) {
    out.push_back(c);
    out.push_back(0);
  }
  if (nul) out.insert(out.end(), {0, 0});
  return out;
}

// Type 1 is REG_SZ; the data includes the terminating zero unit.
inline regValue sz(const std::string& s) { return {1, utf16(s)}; }
// Type 4 is REG_DWORD, stored little-endian: 2 becomes 02 00 00 00.
inline regValue dword(uint32_t v) {
  regValue r{4, {}};
  putLE(r.data, 0, v, 4);
  return r;
}

// One SMBIOS structure: type, formatted length, the string number at offset 7, its strings.
inline std::vector<uint8_t> smbiosStruct(uint8_t type, uint8_t len, uint8_t serialIndex,
                                         const std::vector<std::string>& strings) {
  // At least eight bytes are allocated so that the write to b[7] stays in bounds; the resize to
  // len then drops that byte again when len is below 8.
  std::vector<uint8_t> b(len < 8 ? 8 : len, 0);
  b[0] = type;
  b[1] = len;
  b[7] = serialIndex;
  b.resize(len);
  for (const auto& s : strings) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  // The string area closes with an extra zero after the last string's own, so {"A"} gives 41 00
  // 00. Without strings it is still two zeros, which takes this additional one.
  if (strings.empty()) b.push_back(0);
  b.push_back(0);
  return b;
}

// The raw firmware-table buffer: the 8-byte header, then the table.
inline std::vector<uint8_t> rawSMBIOS(const std::vector<std::vector<uint8_t>>& structs) {
  std::vector<uint8_t> table;
  for (const auto& s : structs) table.insert(table.end(), s.begin(), s.end());
  std::vector<uint8_t> b = {0, 3, 4, 0};
  // The length covers the table alone, without the eight header bytes.
  putLE(b, 4, table.size(), 4);
  b.insert(b.end(), table.begin(), table.end());
  return b;
}

// The first three GUID fields are little-endian and the last eight bytes stand in order, so 78 56
// 34 12 reads as 12345678 in the text form below.
inline const guidBytes kWiFiGUID = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                                    0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78};
inline const char* kWiFiGUIDText = "{12345678-1234-5678-9ABC-DEF012345678}";

struct adapterFixture {
  std::string name, guid;
  std::vector<uint8_t> mac;
  uint32_t ifType = 6;
  uint64_t speed = 0;
  uint64_t luid = 0;
  uint32_t index = 0, ipv6Index = 0;
  // When empty, adapterTable leaves the record's description pointer null.
  std::string description{};
  // Gateway socket addresses (family first), in chain order; the length
  // each record claims is its size unless given.
  std::vector<std::pair<std::vector<uint8_t>, int32_t>> gateways{};
};

// A SOCKADDR_INET-sized socket address: IPv4 (family 2) or IPv6 (family 23).
inline std::vector<uint8_t> sockaddr4(std::array<uint8_t, 4> a) {
  std::vector<uint8_t> b(28, 0);
  putLE(b, 0, 2, 2);
  std::copy(a.begin(), a.end(), b.begin() + 4);
  return b;
}
inline std::vector<uint8_t> sockaddr6(std::array<uint8_t, 16> a) {
  std::vector<uint8_t> b(28, 0);
  putLE(b, 0, 23, 2);
  std::copy(a.begin(), a.end(), b.begin() + 8);
  return b;
}

// An IP_ADAPTER_ADDRESSES list (64-bit layout) as Windows would lay it out at base.
inline std::vector<uint8_t> adapterTable(const std::vector<adapterFixture>& list, uint64_t base) {
  constexpr size_t kRec = 376;
  // All fixed records come first, back to back. Strings and gateways are appended behind them, so
  // b.size() is the offset of the next item. Offsets are used throughout because each append may
  // move the vector's storage.
  std::vector<uint8_t> b(kRec * list.size(), 0);
  for (size_t k = 0; k < list.size(); ++k) {
    const auto& a = list[k];
    size_t off = k * kRec;
    putLE(b, off, kRec, 4);
    // With base 0x10000 and two adapters, the first record points to 0x10000 + 376 = 0x10178 and
    // the last holds 0, which ends the list.
    putLE(b, off + 8, k + 1 < list.size() ? base + off + kRec : 0, 8);
    size_t name = b.size();
    b.insert(b.end(), a.guid.begin(), a.guid.end());
    b.push_back(0);
    putLE(b, off + 16, base + name, 8);
    size_t friendly = b.size();
    auto w = utf16(a.name);
    b.insert(b.end(), w.begin(), w.end());
    putLE(b, off + 72, base + friendly, 8);
    // The address field has room for eight bytes. A longer mac is cut here, while the length
    // written next still states its full size.
    for (size_t m = 0; m < a.mac.size() && m < 8; ++m) b[off + 80 + m] = a.mac[m];
    putLE(b, off + 88, a.mac.size(), 4);
    putLE(b, off + 100, a.ifType, 4);
    putLE(b, off + 184, a.speed, 8);
    putLE(b, off + 224, a.luid, 8);
    putLE(b, off + 4, a.index, 4);
    putLE(b, off + 108, a.ipv6Index, 4);
    if (!a.description.empty()) {
      size_t d = b.size();
      auto dw = utf16(a.description);
      b.insert(b.end(), dw.begin(), dw.end());
      putLE(b, off + 64, base + d, 8);
    }
    // link is the offset of the pointer to fill next: first the adapter's list head, then the next
    // field of the gateway record just written. The last one stays zero and ends the chain.
    size_t link = off + 208;
    for (const auto& [sa, len] : a.gateways) {
      size_t rec = b.size();
      b.resize(rec + 32, 0);
      size_t addr = b.size();
      b.insert(b.end(), sa.begin(), sa.end());
      putLE(b, rec, 32, 4);
      putLE(b, rec + 16, base + addr, 8);
      putLE(b, rec + 24, uint64_t(uint32_t(len)), 4);
      putLE(b, link, base + rec, 8);
      link = rec + 8;
    }
  }
  return b;
}

// A MIB_IF_ROW2 whose counters count up from first.
inline std::vector<uint8_t> ifRow2(uint64_t first) {
  std::vector<uint8_t> b(1352, 0);
  // Each counter gets its own value, so a mixed-up offset shows. With first = 100, offset 1208
  // holds 100, 1240 holds 104, 1280 holds 105 and 1312 holds 109.
  for (size_t off : {1208, 1216, 1224, 1232, 1240, 1280, 1288, 1296, 1304, 1312}) putLE(b, off, first++, 8);
  return b;
}

inline std::vector<uint8_t> wlanList(const std::vector<std::tuple<guidBytes, std::string, uint32_t>>& items) {
  std::vector<uint8_t> b(8 + 532 * items.size(), 0);
  putLE(b, 0, items.size(), 4);
  for (size_t k = 0; k < items.size(); ++k) {
    // Entries of 532 bytes follow an eight-byte header, so the second starts at 540. Its
    // description has 512 bytes between the GUID and the state, enough for 255 characters and the
    // terminating zero.
    size_t off = 8 + 532 * k;
    std::copy(std::get<0>(items[k]).begin(), std::get<0>(items[k]).end(), b.begin() + off);
    auto d = utf16(std::get<1>(items[k]));
    std::copy(d.begin(), d.end(), b.begin() + off + 16);
    putLE(b, off + 528, std::get<2>(items[k]), 4);
  }
  return b;
}

inline std::vector<uint8_t> wlanConnectionRecord(const std::string& ssid, std::vector<uint8_t> bssid, uint32_t phy,
                                                 uint32_t quality, uint32_t rx, uint32_t tx, uint32_t auth,
                                                 bool security) {
  std::vector<uint8_t> b(kWlanConnectionSize, 0);
  putLE(b, 0, 1, 4);
  putLE(b, 520, ssid.size(), 4);
  // The SSID field is 32 bytes long, 524 to 555, and std::copy doesn't check that; ssid must fit,
  // as must the six-byte bssid at 560.
  std::copy(ssid.begin(), ssid.end(), b.begin() + 524);
  std::copy(bssid.begin(), bssid.end(), b.begin() + 560);
  putLE(b, 568, phy, 4);
  putLE(b, 576, quality, 4);
  putLE(b, 580, rx, 4);
  putLE(b, 584, tx, 4);
  putLE(b, 588, security ? 1 : 0, 4);
  putLE(b, 596, auth, 4);
  return b;
}

// A count, then twelve-byte entries of index, software state and hardware state; the second entry
// starts at offset 16.
inline std::vector<uint8_t> radioState(const std::vector<std::pair<uint32_t, uint32_t>>& phys) {
  std::vector<uint8_t> b(kWlanRadioStateSize, 0);
  putLE(b, 0, phys.size(), 4);
  for (size_t k = 0; k < phys.size(); ++k) {
    putLE(b, 4 + 12 * k, k, 4);
    putLE(b, 8 + 12 * k, phys[k].first, 4);
    putLE(b, 12 + 12 * k, phys[k].second, 4);
  }
  return b;
}

inline std::vector<uint8_t> le32(uint32_t v) {
  std::vector<uint8_t> b;
  putLE(b, 0, v, 4);
  return b;
}

// The lambdas from layer() hold this object's address, so it must outlive the layer and stay in
// place. Most fields are read at call time and may be changed after layer() has run.
class fakeWindows {
 public:
  std::map<std::pair<std::string, std::string>, regValue> reg;
  // Consulted by regKeyExists alone; a value in reg doesn't make its key exist here.
  std::set<std::string> keys;
  // Read when layer() runs; false leaves firmwareTable unset, so later changes have no effect.
  bool hasFirmware = true;
  std::vector<uint8_t> firmware;
  std::optional<uint32_t> reportedSize;  // overrides the firmware's size
  std::vector<uint8_t> adapters;
  // Must be the base that adapterTable was given, or the pointers in adapters won't resolve.
  uint64_t base = 0x10000;
  int overflows = 0;  // answers 111 this many times first
  std::map<uint64_t, std::vector<uint8_t>> rows;
  std::optional<std::string> zoneKey;  // GetDynamicTimeZoneInformation's key name
  bool wlanFails = false;
  const char* wlanSetError = nullptr;  // WlanSetInterface's failure, if any
  std::vector<uint8_t> wlan;
  std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>> queries;  // (GUID text, opcode)
  std::optional<uint32_t> startType = 2;
  uint32_t startCode = 0;
  std::map<std::string, std::string> env;
  std::vector<std::string> calls;  // what the probe asked of the layer, in order
  int firmwareCalls = 0, adapterCalls = 0;

  // The W32Time service as the fake manager opens it.
  struct service : w32timeService {
    fakeWindows& w;
    explicit service(fakeWindows& f) : w(f) {}
    // Logged on destruction, so calls shows whether the session was closed after the other steps.
    ~service() override { w.calls.push_back("scm close"); }
    std::optional<uint32_t> startType() override { return w.startType; }
    base::Error setAutoStart() override {
      w.calls.push_back("scm auto-start");
      return {};
    }
    std::pair<uint32_t, base::Error> start() override {
      w.calls.push_back("scm start");
      if (w.startCode == 0) return {0, {}};
      return {w.startCode, base::Errorf("Windows error %d", w.startCode)};
    }
  };

  windowsLayer layer() {
    windowsLayer w;
    w.regQuery = [this](const std::string& k, const std::string& n) -> std::optional<regValue> {
      // The match is exact, including case, unlike the real registry.
      auto it = reg.find({k, n});
      if (it == reg.end()) return std::nullopt;
      return it->second;
    };
    w.regKeyExists = [this](const std::string& k) {
      calls.push_back("regKey " + k);
      return keys.count(k) > 0;
    };
    if (hasFirmware) {
      w.firmwareTable = [this](std::span<uint8_t> buf) -> std::optional<uint32_t> {
        ++firmwareCalls;
        // The size is returned whether or not buf could hold the table, so an empty buf serves as
        // the size query. reportedSize changes only this answer, not the bytes copied.
        uint32_t n = reportedSize.value_or(uint32_t(firmware.size()));
        if (!buf.empty()) std::copy_n(firmware.begin(), std::min(buf.size(), firmware.size()), buf.begin());
        return n;
      };
    }
    w.memoryStatus = [](std::span<uint8_t, 64> rec) {
      // As with GlobalMemoryStatusEx, the caller must put the structure's size in the first field
      // beforehand.
      if (rec[0] != 64) return false;
      std::vector<uint8_t> b(64);
      putLE(b, 8, 16ull << 30, 8);
      putLE(b, 16, 6ull << 30, 8);
      std::copy(b.begin() + 8, b.end(), rec.begin() + 8);
      return true;
    };
    // 3,725,999 ms is 1 h 2 min 5.999 s: whole seconds are 3725 when cut and 3726 when rounded.
    w.tickCount64 = [] { return uint64_t(3725999); };
    w.computerName = [] { return std::optional<std::string>("DESK-7"); };
    w.setComputerName = [this](const std::u16string& n) {
      calls.push_back("setComputerName " + std::string(n.begin(), n.end()));
      return base::Error();
    };
    w.timeZoneKeyName = [this] { return zoneKey; };
    // count comes first because env[n] alone would insert an empty entry.
    w.getenv = [this](const std::string& n) { return env.count(n) ? env[n] : std::string(); };
    w.adaptersAddresses = [this](std::vector<uint8_t>& buf, uint32_t& size, uint64_t& b) -> uint32_t {
      ++adapterCalls;
      // size is the capacity on entry and the need on return. With overflows = 2 the first two
      // calls answer 111 (ERROR_BUFFER_OVERFLOW) however large the buffer is, and the third
      // succeeds if size suffices.
      if (overflows > 0 || size < adapters.size()) {
        --overflows;
        size = uint32_t(adapters.size());
        return 111;
      }
      std::copy(adapters.begin(), adapters.end(), buf.begin());
      // Gives the address the fixture was built for, not that of buf, so a reader must subtract it
      // before indexing.
      b = base;
      return 0;
    };
    w.ifEntry2 = [this](uint64_t luid) -> std::optional<std::vector<uint8_t>> {
      auto it = rows.find(luid);
      if (it == rows.end()) return std::nullopt;
      return it->second;
    };
    w.wlanOpen = [this]() -> base::Result<uint64_t> {
      if (wlanFails) {
        return base::Unexpected(base::Error::New(
            "WLAN service not available: WlanOpenHandle: The service has not been started. (error 1062)"));
      }
      calls.push_back("wlanOpen");
      return uint64_t(7);
    };
    w.wlanClose = [this](uint64_t h) { calls.push_back(base::Sprintf("wlanClose %d", h)); };
    w.wlanEnum = [this](uint64_t) -> std::optional<std::vector<uint8_t>> { return wlan; };
    w.wlanQuery = [this](uint64_t, const guidBytes& g, uint32_t op) -> std::optional<std::vector<uint8_t>> {
      auto it = queries.find({guidText(g), op});
      if (it == queries.end()) return std::nullopt;
      return it->second;
    };
    w.wlanSet = [this](uint64_t, const guidBytes& g, uint32_t op, std::span<const uint8_t> d) {
      std::string s = base::Sprintf("wlanSet %s %d", guidText(g), op);
      // Logs the data as little-endian words, low 16 bits only: 01 00 00 00 02 00 00 00 adds " 1
      // 2". The length must be a multiple of four.
      for (size_t k = 0; k < d.size(); k += 4) s += base::Sprintf(" %d", uint32_t(d[k]) | uint32_t(d[k + 1]) << 8);
      // Recorded before the result is chosen, so a failing set appears in calls too.
      calls.push_back(s);
      return wlanSetError ? base::Error::New(wlanSetError) : base::Error();
    };
    w.w32timeOpen = [this]() -> base::Result<std::unique_ptr<w32timeService>> {
      calls.push_back("scm open");
      return std::make_unique<service>(*this);
    };
    return w;
  }
};

}  // namespace rodiravo::nusp::platforms::testing
