// The forwarder's host echo on Windows: IcmpCreateFile / IcmpSendEcho /
// IcmpCloseHandle of iphlpapi, reached through a function table so the
// logic builds and is tested everywhere; the Windows build fills the table
// from the DLL.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "internal/device/exit/userspace_exit.hpp"

namespace rodiravo::device::exit {

struct IcmpAPI {
  using Handle = intptr_t;  // 0 and -1 are invalid
  std::function<Handle()> createFile;
  // Destination in network byte order; returns the number of replies.
  std::function<uint32_t(Handle, uint32_t dst, const void* data, uint16_t size, void* reply, uint32_t replySize,
                         uint32_t timeoutMs)>
      sendEcho;
  std::function<void(Handle)> closeHandle;
};

// The host's calls from iphlpapi.dll in the system folder; nullopt when the
// DLL or one of the three procedures is missing (no echoer then).
std::optional<IcmpAPI> hostIcmpAPI();

class windowsEchoer : public icmpEchoer {
 public:
  explicit windowsEchoer(IcmpAPI api) : api_(std::move(api)) {}
  bool echo(const base::netip::Addr& dst, std::span<const uint8_t> data, std::chrono::milliseconds limit) override;

 private:
  IcmpAPI api_;
};

}  // namespace rodiravo::device::exit
