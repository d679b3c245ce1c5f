// The IP Helper layer on Windows: the library comes from the system folder
// only, the neighbour table is copied out and freed at once.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <mutex>

#include "internal/base/files.hpp"
#include "internal/base/env.hpp"
#include "internal/nusp/platforms/windows/osneighbors.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using getTableFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PMIB_IPNET_TABLE2*);
using freeTableFn = void(WINAPI*)(PVOID);

// once guards the other three fields: loadIPHelper fills them inside call_once, so a caller that
// has been through it reads them without a lock. The two pointers are usable only when err is
// empty.
struct ipHelper {
  std::once_flag once;
  base::Error err;
  getTableFn getTable = nullptr;
  freeTableFn freeTable = nullptr;
};

// A function-local static is built on first use, even with several threads calling, and lives
// until the process ends. Every lambda below therefore sees the same pointers.
ipHelper& helper() {
  static ipHelper h;
  return h;
}

// Converts in two passes, the first with no output buffer to learn the byte count. n is passed
// explicitly, so no terminating zero is counted; "é" is one wchar_t but gives a two-byte string.
// Empty or failed input gives an empty string.
std::string fromWide(const wchar_t* w, size_t n) {
  int len = WideCharToMultiByte(CP_UTF8, 0, w, int(n), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, int(n), s.data(), len, nullptr, nullptr);
  return s;
}

std::wstring toWide(const std::string& s) {
  int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(len > 0 ? len : 0), L'\0');
  if (len > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), len);
  return w;
}

}  // namespace

neighborLayer systemNeighborLayer() {
  neighborLayer l;
  l.systemDirectory = [] {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    // On success n excludes the terminating zero. When the buffer is too small, n is the size
    // needed instead and buf holds no path, hence the second test.
    return n == 0 || n >= MAX_PATH ? std::string() : fromWide(buf, n);
  };
  l.loadIPHelper = [](const std::string& path) {
    auto& h = helper();
    // Only the first call's path counts. Its outcome, failure included, is what later calls
    // return, without another load.
    std::call_once(h.once, [&] {
      HMODULE m = LoadLibraryExW(toWide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (!m) {
        h.err = base::Error::New("load " + path + " failed");
        return;
      }
      h.getTable = reinterpret_cast<getTableFn>(reinterpret_cast<void*>(GetProcAddress(m, "GetIpNetTable2")));
      h.freeTable = reinterpret_cast<freeTableFn>(reinterpret_cast<void*>(GetProcAddress(m, "FreeMibTable")));
      if (!h.getTable || !h.freeTable) h.err = base::Error::New("GetIpNetTable2 unavailable");
    });
    return h.err;
  };
  l.ipNetTable2 = []() -> std::pair<uint32_t, std::optional<std::vector<uint8_t>>> {
    auto& h = helper();
    PMIB_IPNET_TABLE2 t = nullptr;
    // getTable is null until loadIPHelper has succeeded, so that call must come first.
    DWORD rc = h.getTable(AF_UNSPEC, &t);
    if (rc != NO_ERROR) return {uint32_t(rc), std::nullopt};
    if (!t) return {0, std::nullopt};
    size_t n = t->NumEntries;
    auto first = reinterpret_cast<const uint8_t*>(t);
    // The copy starts at the header, not at the first row, so rows keep the offsets they had in
    // the system's table. It must be finished before freeTable releases t.
    std::vector<uint8_t> bytes(first, reinterpret_cast<const uint8_t*>(&t->Table[n]));
    h.freeTable(t);
    return {0, std::move(bytes)};
  };
  l.errorText = [](uint32_t code) {
    wchar_t* msg = nullptr;
    // ALLOCATE_BUFFER makes the system allocate the text, which LocalFree below releases.
    // IGNORE_INSERTS is needed because no arguments are supplied for placeholders such as %1.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
    std::string s = n ? fromWide(msg, n) : "error " + std::to_string(code);
    if (msg) LocalFree(msg);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  };
  l.adaptersAddresses = [](uint32_t flags, std::vector<uint8_t>& buf, uint32_t& size, uint64_t& base) {
    ULONG sz = ULONG(buf.size());
    // The records link to each other by absolute address, so a reader needs base to turn a pointer
    // into an offset in buf. It holds only while buf keeps its storage.
    base = uint64_t(reinterpret_cast<uintptr_t>(buf.data()));
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &sz);
    size = uint32_t(sz);
    return uint32_t(rc);
  };
  l.getenv = [](const std::string& name) { return base::Getenv(name); };
  l.readFile = [](const std::string& path) {
    auto t = base::ReadFile(path, {.max_size = 64 << 20});
    // A file that can't be read and an empty one both come back as an empty string.
    return t ? *t : std::string();
  };
  l.listInterfaces = listOSInterfaces;
  return l;
}

}  // namespace rodiravo::nusp::platforms
