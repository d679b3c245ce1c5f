// UTF-8 to UTF-16 and back for the Windows calls (mingw-w64's old C runtime
// reads narrow paths in the ANSI code page, so every path and command line
// goes through the wide calls), and Windows' own error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rodiravo::base {

// Invalid UTF-8 becomes U+FFFD, as Windows converts it.
std::wstring Utf16(std::string_view s);
std::string Utf8(std::wstring_view s);

// The system's text for a GetLastError code, without its trailing newline.
std::string WindowsErrorText(uint32_t code);

// Whether this process runs under wine, which exports some calls (the IP
// Helper's writes, WlanSetInterface) as stubs that end the process when
// called: callers answer "not supported" there instead.
bool UnderWine();

}  // namespace rodiravo::base
