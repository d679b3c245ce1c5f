/*
 * Holds the tray's translated texts and settles which language the process speaks. The rows pulled
 * in from the table include become, on first use, a map from language to key to text that is only
 * read afterwards. formatTrayText sits on top of that lookup: it falls back to English and then to
 * the key itself, and compares a text's verbs with the arguments before formatting. The language
 * comes from environment variables through resolveLang and is kept in langCached, guarded by
 * langMu.
 */
#include "pkg/runner/tray_texts.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/env.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::pkg::runner {

namespace {

struct row {
  const char *key, *en, *fr, *ar, *es, *de;
};
// The columns in the order of kTrayLangs.
constexpr const char* row::*kColumns[] = {&row::en, &row::fr, &row::ar, &row::es, &row::de};

const row kRows[] = {
#include "pkg/runner/tray_texts_table.inc"
};

using langTable = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Built on the first call; C++ makes the initialization of a local static thread-safe, so readers
// need no lock. std::less<> lets find take a string_view without building a string.
const langTable& table() {
  static const langTable t = [] {
    langTable m;
    for (const row& r : kRows)
      for (size_t i = 0; i < kTrayLangs.size(); ++i) m[kTrayLangs[i]][r.key] = r.*kColumns[i];
    // A key that occurs twice in the rows keeps the text of its later row here.
    return m;
  }();
  return t;
}

base::SharedMutex langMu;
// Empty means not resolved yet. That works because resolveLang has "en" as its last resort and so
// does not return an empty string.
std::string langCached;

}  // namespace

// Compares a whole field, not a prefix: "fr_CA.UTF-8" is lowercased, cut at the "_" and matches
// "fr", while "french" gives "".
std::string normalizeLang(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  // Leading separators give empty fields, which are dropped.
  size_t start = 0;
  while (start < s.size() && std::string_view("-_.@ ").find(s[start]) != std::string_view::npos) ++start;
  size_t end = s.find_first_of("-_.@ ", start);
  std::string first = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
  for (const char* l : kTrayLangs)
    if (first == l) return first;
  return "";
}

std::string detectLocaleFrom(const std::vector<std::string>& user, const std::vector<std::string>& system) {
  for (const std::string& u : user)
    if (!normalizeLang(u).empty()) return u;
  return system.empty() ? "" : system.front();
}

std::vector<std::string> userUILanguages() {
  std::vector<std::string> out;
  // LANGUAGE is a colon-separated list in order of preference and goes ahead of the single-valued
  // variables.
  for (const std::string& l : base::Split(base::Getenv("LANGUAGE"), ":"))
    if (!l.empty()) out.push_back(l);
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string l = base::Getenv(v);
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// No separate machine-wide list on a desktop session: the user's list is it.
std::vector<std::string> systemUILanguages() { return {}; }

std::string resolveLang() {
  std::string l = normalizeLang(base::Getenv("NORVALE_LANG"));
  if (!l.empty()) return l;
  // detectLocaleFrom returns a full locale name, possibly an unsupported one, so its result has to
  // be normalized again.
  l = normalizeLang(detectLocaleFrom(userUILanguages(), systemUILanguages()));
  return l.empty() ? "en" : l;
}

std::string currentLang() {
  {
    std::shared_lock lk(langMu);
    if (!langCached.empty()) return langCached;
  }
  std::unique_lock lk(langMu);
  // Checked again because another thread may have filled the cache between the release of the
  // shared lock and this one.
  if (langCached.empty()) langCached = resolveLang();
  return langCached;
}

const std::string* lookupTrayText(std::string_view lang, std::string_view key) {
  auto l = table().find(lang);
  if (l == table().end()) return nullptr;
  auto k = l->second.find(key);
  // An empty text counts as missing, so the caller falls back to English rather than showing a
  // blank.
  if (k == l->second.end() || k->second.empty()) return nullptr;
  return &k->second;
}

std::vector<std::string> trayTextKeys() {
  std::vector<std::string> keys;
  for (const row& r : kRows) keys.emplace_back(r.key);
  return keys;
}

std::string textVerbs(std::string_view text) {
  std::string verbs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    while (j < text.size() && std::string_view("+-# 0123456789.*").find(text[j]) != std::string_view::npos) ++j;
    // The text ended inside a verb, which therefore counts for nothing.
    if (j >= text.size()) break;
    if (text[j] != '%') verbs += text[j];
    // Moves past the verb letter, so the second "%" of "%%" does not start a new verb.
    i = j;
  }
  return verbs;
}

namespace detail {

bool verbsFit(std::string_view text, std::span<const base::detail::FmtArg> args) {
  using base::detail::ArgKind;
  std::string verbs = textVerbs(text);
  if (verbs.size() != args.size()) return false;
  for (size_t i = 0; i < verbs.size(); ++i) {
    ArgKind k = args[i].kind;
    bool ok = false;
    switch (verbs[i]) {
      case 's': case 'q': ok = k == ArgKind::String || k == ArgKind::Text || k == ArgKind::Error; break;
      case 'd': ok = k == ArgKind::Int || k == ArgKind::Uint; break;
      case 'f': ok = k == ArgKind::Float; break;
      case 'v': ok = true; break;
      default: ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

std::string formatTrayText(std::string_view lang, std::string_view key, std::span<const base::detail::FmtArg> args) {
  const std::string* text = lookupTrayText(lang, key);
  if (text == nullptr) text = lookupTrayText("en", key);
  if (text == nullptr) return std::string(key);
  // Without arguments the text is returned raw: verbs and "%%" stay as written in the table.
  if (args.empty()) return *text;
  // A text whose verbs do not fit falls back to English; when neither fits,
  // the formatter marks the misfit in the text (it never fails).
  if (!verbsFit(*text, args)) {
    const std::string* en = lookupTrayText("en", key);
    if (en != nullptr && verbsFit(*en, args)) text = en;
  }
  std::string out;
  base::detail::Format(out, *text, args, nullptr);
  return out;
}

}  // namespace detail

}  // namespace rodiravo::pkg::runner
