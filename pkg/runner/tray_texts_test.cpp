/*
 * Checks the text table for completeness and consistency across the languages, then the fallbacks
 * of translate and the handling of locale names. The tests pass the language explicitly, so the
 * environment of the machine that runs them does not matter.
 */
#include "pkg/runner/tray_texts.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/strings.hpp"

namespace rodiravo::pkg::runner {
namespace {

TEST(TrayTexts, EveryLanguageHasEveryKeyWithTheSameVerbs) {
  std::vector<std::string> keys = trayTextKeys();
  // The count is fixed on purpose to the table's size, so adding or removing a row means changing
  // it here too.
  ASSERT_EQ(keys.size(), 146u);
  // trayTextKeys reads the rows, not the map, so a repeated key is still visible here; in the map
  // it would be merged silently.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "duplicate key";
  for (const std::string& k : keys) {
    const std::string* en = lookupTrayText("en", k);
    ASSERT_NE(en, nullptr) << k;
    for (const char* l : kTrayLangs) {
      const std::string* t = lookupTrayText(l, k);
      // lookupTrayText also gives nullptr for an empty text, so this catches blank translations as
      // well as absent ones.
      ASSERT_NE(t, nullptr) << l << " " << k;
      // The order counts too: arguments are matched by position, so a translation cannot swap a
      // number and a name.
      EXPECT_EQ(textVerbs(*t), textVerbs(*en)) << l << " " << k;
      EXPECT_TRUE(base::ValidUTF8(*t)) << l << " " << k;
      // Logical order only: no direction marks.
      for (const char* mark : {"\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u2066", "\u2067", "\u2069"})
        EXPECT_EQ(t->find(mark), std::string::npos) << l << " " << k;
      if (en->find("Norvale") != std::string::npos) {
        EXPECT_NE(t->find("Norvale"), std::string::npos) << l << " " << k;
      }
    }
    // French puts a space before every colon that follows a word.
    const std::string& fr = *lookupTrayText("fr", k);
    for (size_t i = fr.find(':'); i != std::string::npos; i = fr.find(':', i + 1)) {
      EXPECT_TRUE(i > 0 && fr[i - 1] == ' ') << k << ": " << fr;
    }
  }
  for (const char* same : {"latency.ms", "notice.idle"})
    for (const char* l : kTrayLangs) EXPECT_EQ(*lookupTrayText(l, same), *lookupTrayText("en", same)) << l;
}

TEST(TrayTexts, TranslateFallsBackAndNeverMisformats) {
  EXPECT_EQ(translate("en", "peers", 2, 1), "Peers: 2 direct, 1 relay");
  EXPECT_EQ(translate("fr", "peers", 2, 1), "Pairs : 2 directs, 1 relais");
  EXPECT_EQ(translate("xx", "toggle.connect"), "Connect");
  EXPECT_EQ(translate("en", "no.such.key", 5), "no.such.key");
  // No arguments means no formatting, hence the verb comes back as it stands.
  EXPECT_EQ(translate("en", "latency.ms"), "%.0f ms");
  EXPECT_EQ(translate("de", "latency.ms", 12.6), "13 ms");
  // Missing or misfitting arguments are marked, never a crash.
  EXPECT_EQ(translate("en", "peers", 2), "Peers: 2 direct, %!d(MISSING) relay");
  // English is already the last resort, so the formatter marks the integer given to a text verb.
  EXPECT_EQ(translate("en", "addr", 7), "IP: %!s(int=7)");
}

TEST(TrayTexts, NormalizeAndDetect) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"fr_CA.UTF-8", "fr"}, {"FR-fr", "fr"}, {"de@euro", "de"}, {" DE ", "de"},
               {"pt-BR", ""},         {"", ""},         {"ar", "ar"},      {"C.UTF-8", ""}};
  for (auto& c : cases) EXPECT_EQ(normalizeLang(c.in), c.want) << c.in;
  EXPECT_EQ(detectLocaleFrom({"pt-BR", "fr-FR"}, {}), "fr-FR");
  // No user language is supported, so the first system entry is returned although it is
  // unsupported too; "de-DE" behind it is not tried.
  EXPECT_EQ(detectLocaleFrom({"pt-BR"}, {"it-IT", "de-DE"}), "it-IT");
  EXPECT_EQ(normalizeLang(detectLocaleFrom({"pt-BR"}, {"it-IT", "de-DE"})), "");
}

}  // namespace
}  // namespace rodiravo::pkg::runner
