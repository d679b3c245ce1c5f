/*
 * Turns the text of a UCI package file into sections and answers lookups on them. parseUCIText
 * walks the lines, gives headers to parseConfigHeader and assignments to parseUCIAssignment, and
 * both cut their words with splitUCIWords. A single value is asked of the uci program first, under
 * a section reference resolved from the file, and the file itself is the second source; lists come
 * from the file alone. The file is loaded again for each of these steps, so two steps of one call
 * may see different content.
 */
#include "internal/nusp/platforms/openwrt_uci.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using base::HasPrefix;
using base::TrimSpace;

// Program runs of the router code never hang the agent's one action slot.
constexpr auto kProgramLimit = std::chrono::seconds(60);

}  // namespace

// Only the view shrinks, so the result lives as long as the caller's text. The quotes need not
// pair up, and text made of quotes alone becomes empty.
std::string_view trimUCIQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

bool uciKeywordLine(std::string_view line, std::string_view keyword) {
  // The size test must stand before the index. "option\tx" passes, "optional x" does not, and a
  // bare "config" has no character after the keyword and fails.
  return HasPrefix(line, keyword) && line.size() > keyword.size() &&
         std::string_view(" \t\v\f\r").find(line[keyword.size()]) != std::string_view::npos;
}

openWrtUCIConfig parseUCIText(std::string_view text) {
  openWrtUCIConfig cfg;
  std::optional<openWrtUCISection> open;
  size_t pos = 0;
  // Each round moves pos past a line feed or past the end, so the loop ends; a text ending in a
  // line feed gives one more empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    if (uciKeywordLine(line, "config")) {
      // A section is stored only when the next header or the end of the text closes it, hence the
      // second push after the loop.
      if (open) cfg.Sections.push_back(std::move(*open));
      open.emplace();
      std::tie(open->Type, open->Name) = parseConfigHeader(line);
      continue;
    }
    // Assignments before the first header belong to no section and are dropped.
    if (!open) continue;
    if (uciKeywordLine(line, "option")) {
      // A repeated option keeps its last value, while repeated list lines add up in file order.
      if (auto kv = parseUCIAssignment(line, "option")) open->Options[kv->first] = std::move(kv->second);
    } else if (uciKeywordLine(line, "list")) {
      if (auto kv = parseUCIAssignment(line, "list")) open->Lists[kv->first].push_back(std::move(kv->second));
    }
  }
  if (open) cfg.Sections.push_back(std::move(*open));
  return cfg;
}

std::vector<uciWord> splitUCIWords(std::string_view line) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  std::vector<uciWord> words;
  size_t i = 0;
  while (i < line.size()) {
    if (kBlank.find(line[i]) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    uciWord w;
    w.begin = i;
    bool open = false;
    while (i < line.size() && !open) {
      const char c = line[i];
      if (kBlank.find(c) != std::string_view::npos || c == '#') break;
      if (c == '\'') {
        const size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) {
          open = true;
          // This break leaves only the inner loop; the open flag then turns the word into the raw
          // rest of the line.
          break;
        }
        w.text.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '"') {
        size_t j = i + 1;
        std::string piece;
        while (j < line.size() && line[j] != '"') {
          // The backslash is skipped and the next character taken as it is, so an escaped quote
          // does not close the piece.
          if (line[j] == '\\' && j + 1 < line.size()) ++j;
          piece += line[j++];
        }
        if (j >= line.size()) {
          open = true;
          break;
        }
        w.text += piece;
        i = j + 1;
      } else if (c == '\\') {
        // A backslash at the line's end would join the next line: dropped.
        if (i + 1 < line.size()) w.text += line[i + 1];
        i += 2;
      } else {
        w.text += c;
        ++i;
      }
    }
    if (open) {
      w.text = std::string(TrimSpace(line.substr(w.begin)));
      w.end = w.begin + w.text.size();
      w.raw = true;
      words.push_back(std::move(w));
      break;
    }
    // The backslash case steps by two and can pass the line's end by one, so end is cut back to
    // the line's size.
    w.end = std::min(i, line.size());
    words.push_back(std::move(w));
  }
  return words;
}

std::optional<std::pair<std::string, std::string>> parseUCIAssignment(std::string_view line,
                                                                      std::string_view keyword) {
  const auto words = splitUCIWords(line);
  // The keyword is compared with the bytes as written, so a quoted 'option' is no keyword. An
  // empty quoted value still counts as a word: "option ssid ''" gives ssid with an empty value.
  if (words.size() < 3 || words[0].raw || line.substr(words[0].begin, words[0].end - words[0].begin) != keyword) {
    return std::nullopt;
  }
  if (words.size() == 3) return std::make_pair(words[1].text, words[2].text);
  // For "option ssid my net # x" this gives "my net": the slice runs from the third word to the
  // last one, and the comment is no word.
  return std::make_pair(words[1].text, std::string(line.substr(words[2].begin, words.back().end - words[2].begin)));
}

const openWrtUCISection* openWrtUCIConfig::findSection(std::string_view ref) const {
  ref = TrimSpace(ref);
  if (ref.empty()) return nullptr;
  // Two passes, so a name match late in the file wins over a type match before it.
  for (const auto& s : Sections) {
    if (s.Name == ref) return &s;
  }
  for (const auto& s : Sections) {
    if (s.Type == ref) return &s;
  }
  return nullptr;
}

std::string openWrtUCIConfig::sectionRef(std::string_view ref) const {
  ref = TrimSpace(ref);
  if (ref.empty()) return "";
  std::map<std::string, int> seen;
  for (const auto& s : Sections) {
    if (s.Name == ref) return s.Name;
    if (s.Type == ref) return s.Name.empty() ? base::Sprintf("@%s[%d]", s.Type, seen[s.Type]) : s.Name;
    ++seen[s.Type];
  }
  return "";
}

std::string fallbackUCISectionRef(std::string_view ref) {
  ref = TrimSpace(ref);
  // These three types get their first section by position, "system" becoming "@system[0]"; other
  // references pass through trimmed.
  if (ref == "system" || ref == "defaults" || ref == "timeserver") return base::Sprintf("@%s[0]", ref);
  return std::string(ref);
}

bool parseOpenWrtBool(std::string_view text, bool fallback) {
  const std::string t = base::ToLower(TrimSpace(text));
  if (t == "1" || t == "yes" || t == "on" || t == "true" || t == "enabled") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false" || t == "disabled") return false;
  // Empty or unknown words leave the decision to the caller's default.
  return fallback;
}

base::Result<openWrtUCIConfig> openWrtUCIReader::readUCIConfig(const std::string& package) const {
  std::string path = uciDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += package;
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  return parseUCIText(*text);
}

std::string openWrtUCIReader::resolveUCISectionRef(const std::string& package, std::string_view ref) const {
  if (auto cfg = readUCIConfig(package)) {
    if (auto r = cfg->sectionRef(ref); !r.empty()) return r;
  }
  // Also reached when the file has no match, so a reference already written as "@type[n]" goes on
  // unchanged.
  return fallbackUCISectionRef(ref);
}

std::pair<std::string, bool> openWrtUCIReader::readUCIValueCLI(const base::Context& ctx, const std::string& package,
                                                               const std::string& section,
                                                               const std::string& option) const {
  const std::string ref = resolveUCISectionRef(package, section);
  if (ref.empty() || !commandRunner) return {"", false};
  base::CommandOptions opts;
  opts.timeout = kProgramLimit;
  auto out = commandRunner(ctx, "uci", {"-q", "get", base::Sprintf("%s.%s.%s", package, ref, option)}, opts);
  if (!out) return {"", false};
  std::string v(trimUCIQuotes(TrimSpace(out->stdout_text)));
  // An empty answer counts as not found, which sends readUCIValue on to the file.
  if (v.empty()) return {"", false};
  return {v, true};
}

std::string openWrtUCIReader::readUCIValue(const base::Context& ctx, const std::string& package,
                                           const std::string& section, const std::string& option) const {
  if (auto [v, ok] = readUCIValueCLI(ctx, package, section, option); ok) return v;
  auto cfg = readUCIConfig(package);
  if (!cfg) return "";
  const openWrtUCISection* s = cfg->findSection(section);
  if (!s) return "";
  auto it = s->Options.find(option);
  return it == s->Options.end() ? "" : std::string(TrimSpace(it->second));
}

std::vector<std::string> openWrtUCIReader::readUCIList(const std::string& package, const std::string& section,
                                                       const std::string& list) const {
  auto cfg = readUCIConfig(package);
  if (!cfg) return {};
  const openWrtUCISection* s = cfg->findSection(section);
  if (!s) return {};
  if (auto it = s->Lists.find(list); it != s->Lists.end() && !it->second.empty()) return it->second;
  // A plain option of that name stands in for a missing or empty list as one element; "a b" is not
  // split.
  if (auto it = s->Options.find(list); it != s->Options.end()) {
    if (auto v = TrimSpace(it->second); !v.empty()) return {std::string(v)};
  }
  return {};
}

}  // namespace rodiravo::nusp::platforms
