// The tray's texts: one table of keys in five languages and T, the only way
// the tray gets a text. The language is chosen once per process
// (NORVALE_LANG, else the desktop's languages, else English). T formats a
// text only when its verbs fit the arguments, so no table text can
// misformat. Everything here is thread-safe; the table is read only.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.hpp"

namespace rodiravo::pkg::runner {

inline constexpr std::array<const char*, 5> kTrayLangs = {"en", "fr", "ar", "es", "de"};

// The first field of a locale name when it is one of the five, else "".
std::string normalizeLang(std::string_view text);
// The first user language that normalizes, else the first system language
// as it stands (only the first one is considered), else "".
std::string detectLocaleFrom(const std::vector<std::string>& user, const std::vector<std::string>& system);
// This desktop's language lists (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::vector<std::string> userUILanguages();
std::vector<std::string> systemUILanguages();
std::string resolveLang();
// The process's language, resolved on first use and then fixed.
std::string currentLang();

// The table text of key in lang, or nullptr (missing language, key or text).
const std::string* lookupTrayText(std::string_view lang, std::string_view key);
std::vector<std::string> trayTextKeys();  // in table order
// The verb letters of a text in order ("%d/%d … %.0f" gives "ddf"); "%%" is none.
std::string textVerbs(std::string_view text);

namespace detail {
// Whether each verb takes its argument's kind (s: text, d: integer, f: float).
bool verbsFit(std::string_view text, std::span<const base::detail::FmtArg> args);
std::string formatTrayText(std::string_view lang, std::string_view key, std::span<const base::detail::FmtArg> args);
}  // namespace detail

template <class... A>
std::string translate(std::string_view lang, std::string_view key, const A&... args) {
  const base::detail::FmtArg list[] = {base::detail::MakeArg(args)..., base::detail::FmtArg{}};
  return detail::formatTrayText(lang, key, std::span<const base::detail::FmtArg>(list, sizeof...(A)));
}

template <class... A>
std::string T(std::string_view key, const A&... args) {
  return translate(currentLang(), key, args...);
}

}  // namespace rodiravo::pkg::runner
