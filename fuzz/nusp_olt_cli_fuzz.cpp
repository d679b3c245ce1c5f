// The OLT command-line parsers and value readers: never crash on any output;
// listing rows always carry an id with "/" and an uptime. The Telnet filter
// gives the same text and answers however the stream is cut, never more text
// than came, and only refusals (IAC DONT or IAC WONT and an option).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/nusp/fiberolt/cli.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"

using namespace rodiravo::nusp::fiberolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (const auto& r : ParseONUInfos(s)) {
    if (r.ID.find('/') == std::string::npos || r.UpTime.empty()) std::abort();
    (void)ParseUpTime(r.UpTime);
    (void)IsCLIONUID(r.ID);
  }
  std::string whole, wholeReplies;
  TelnetFilter{}.Feed(s, whole, wholeReplies);
  if (whole.size() > s.size() || wholeReplies.size() % 3 != 0) std::abort();
  for (size_t i = 0; i < wholeReplies.size(); i += 3) {
    const auto v = static_cast<unsigned char>(wholeReplies[i + 1]);
    if (static_cast<unsigned char>(wholeReplies[i]) != 255 || (v != 254 && v != 252)) std::abort();
  }
  if (!s.empty()) {
    const size_t cut = static_cast<unsigned char>(s[0]) % (s.size() + 1);
    TelnetFilter f;
    std::string text, replies;
    f.Feed(s.substr(0, cut), text, replies);
    f.Feed(s.substr(cut), text, replies);
    if (text != whole || replies != wholeReplies) std::abort();
  }
  (void)ParseONUInfos(whole);
  auto o = ParseONUOptical(s);
  if (o.EthUp && !o.EthKnown) std::abort();
  (void)ParseTempAlarm(s);
  (void)ParsePercent(s);
  (void)ParseFanRPM(s);
  (void)ParseUpTime(s);
  return 0;
}
