#include "internal/nusp/platforms/openwrt_uci.hpp"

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

std::string_view trimUCIQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

bool uciKeywordLine(std::string_view line, std::string_view keyword) {
  return HasPrefix(line, keyword) && line.size() > keyword.size() &&
         std::string_view(" \t\v\f\r").find(line[keyword.size()]) != std::string_view::npos;
}

openWrtUCIConfig parseUCIText(std::string_view text) {
  openWrtUCIConfig cfg;
  std::optional<openWrtUCISection> open;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    if (uciKeywordLine(line, "config")) {
      if (open) cfg.Sections.push_back(std::move(*open));
      open.emplace();
      std::tie(open->Type, open->Name) = parseConfigHeader(line);
      continue;
    }
    if (!open) continue;
    if (uciKeywordLine(line, "option")) {
      if (auto kv = parseUCIAssignment(line, "option")) open->Options[kv->first] = std::move(kv->second);
    } else if (uciKeywordLine(line, "list")) {
      if (auto kv = parseUCIAssignment(line, "list")) open->Lists[kv->first].push_back(std::move(kv->second));
    }
  }
  if (open) cfg.Sections.push_back(std::move(*open));
  return cfg;
}

std::optional<std::pair<std::string, std::string>> parseUCIAssignment(std::string_view line,
                                                                      std::string_view keyword) {
  line = TrimSpace(line);
  if (!HasPrefix(line, keyword)) return std::nullopt;
  const std::string_view rest = TrimSpace(line.substr(keyword.size()));
  const size_t cut = rest.find_first_of(" \t");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string key(TrimSpace(rest.substr(0, cut)));
  std::string_view v = TrimSpace(rest.substr(cut + 1));
  std::string value;
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    // The writer quotes an apostrophe as '\''; read it back as one.
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size();) {
      if (v.substr(i, 4) == "'\\''") {
        value += '\'';
        i += 4;
      } else {
        value += v[i++];
      }
    }
  } else if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    value = std::string(v.substr(1, v.size() - 2));
  } else {
    value = std::string(v);
  }
  return std::make_pair(std::move(key), std::move(value));
}

const openWrtUCISection* openWrtUCIConfig::findSection(std::string_view ref) const {
  ref = TrimSpace(ref);
  if (ref.empty()) return nullptr;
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
  if (ref == "system" || ref == "defaults" || ref == "timeserver") return base::Sprintf("@%s[0]", ref);
  return std::string(ref);
}

bool parseOpenWrtBool(std::string_view text, bool fallback) {
  const std::string t = base::ToLower(TrimSpace(text));
  if (t == "1" || t == "yes" || t == "on" || t == "true" || t == "enabled") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false" || t == "disabled") return false;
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
  if (auto it = s->Options.find(list); it != s->Options.end()) {
    if (auto v = TrimSpace(it->second); !v.empty()) return {std::string(v)};
  }
  return {};
}

}  // namespace rodiravo::nusp::platforms
