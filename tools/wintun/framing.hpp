// The wire between the wintun.dll test double (Windows tree) and its bridge
// (Linux tree), one TCP connection on loopback per Wintun session: the
// double opens with the preface "WTB1", then both sides send frames of a
// 16-bit big-endian length (1 to 65535) followed by one IP packet. The
// double's first frame carries the adapter's name (UTF-8) instead of a
// packet. No OS headers here: both trees include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rodiravo::tools::wintun {

inline constexpr std::string_view kPreface = "WTB1";
inline constexpr size_t kFrameHeader = 2;
// Wintun's largest packet; also the most a frame can say.
inline constexpr size_t kMaxPacket = 0xFFFF;
// The variable that gives the double its bridge: "127.0.0.1:port".
inline constexpr const char* kEndpointVariable = "RODIRAVO_TEST_WINTUN";

inline void PutFrameHeader(uint8_t* out, size_t length) {
  out[0] = static_cast<uint8_t>(length >> 8);
  out[1] = static_cast<uint8_t>(length);
}

inline size_t FrameLength(const uint8_t* in) { return static_cast<size_t>(in[0]) << 8 | in[1]; }

}  // namespace rodiravo::tools::wintun
