/*
 * Converts between UTF-8 and UTF-16, turns Windows error codes into UTF-8 text by way of Utf8, and
 * tells whether the process runs under Wine.
 */
#include "internal/base/wide_windows.hpp"

#include <windows.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::base {

std::wstring Utf16(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures and the second fills the string. Empty input has returned
  // already, since the API treats a length of 0 as an error.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view s) {
  if (s.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string WindowsErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast; LocalFree below releases it.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Utf8(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  text = std::string(TrimSpace(text));
  // A code without a message still gives text: 12345678 would read "error 12345678".
  if (text.empty()) text = Sprintf("error %d", static_cast<int>(code));
  return text;
}

bool UnderWine() {
  // Worked out once, on the first call; Wine's ntdll exports this function.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace rodiravo::base
