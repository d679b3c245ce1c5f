// The smallest edit of a UCI package file: every byte not changed stays.
#include <algorithm>
#include <cstdlib>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/openwrt_uci.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using base::Errorf;
using base::HasPrefix;
using base::TrimSpace;

bool isHeader(std::string_view line) {
  // The bare word "config" counts as a header here but not in endsSection. Its type is empty, so
  // no reference matches it, and like in the reader it does not close the section above it.
  const auto t = TrimSpace(line);
  return uciKeywordLine(t, "config") || t == "config";
}
bool endsSection(std::string_view line) { return uciKeywordLine(TrimSpace(line), "config"); }
bool endsWithLF(const std::string& l) { return !l.empty() && l.back() == '\n'; }

std::string_view leadingBlanks(std::string_view l) { return l.substr(0, l.find_first_not_of(" \t")); }

// The first option or list line of the section sets the indent for the lines written into it; a
// section without one gets a tab.
std::string detectSectionIndent(const std::vector<std::string>& lines, int start, int end) {
  for (int i = start + 1; i < end; ++i) {
    const std::string_view l = lines[static_cast<size_t>(i)];
    const auto lead = leadingBlanks(l);
    const auto rest = l.substr(std::min(lead.size(), l.size()));
    if (uciKeywordLine(rest, "option") || uciKeywordLine(rest, "list")) return std::string(lead);
  }
  return "\t";
}

std::string optionLine(std::string_view indent, std::string_view kw, std::string_view name, std::string_view value) {
  std::string out(indent);
  out += kw;
  out += ' ';
  out += name;
  out += ' ';
  out += quoteUCIValue(value);
  out += '\n';
  return out;
}

// One byte of these would add lines (options, sections) to the file.
base::Error refuseLineBreaks(std::string_view what, std::string_view name, std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Errorf("uci: %s %s value holds a line feed, carriage return or NUL", what, name);
  }
  return {};
}

// Each line still carries its own line feed, so joining untouched lines gives back the same bytes.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// Header (and blank separator) of a section that does not exist yet. A
// plain name gets its name as type too, so the next write (which matches
// names) and the next read (names first) find it.
void appendHeader(std::vector<std::string>& lines, const uciSectionRef& p) {
  // Without this line feed the new header would be glued to the last line of the file.
  if (!lines.empty() && !endsWithLF(lines.back())) lines.back() += '\n';
  // One blank line parts the sections, unless the file is empty or already ends with a blank line.
  if (!lines.empty() && !TrimSpace(lines.back()).empty()) lines.push_back("\n");
  if (!p.Positional && !p.Name.empty()) {
    // "lan" gives "config lan 'lan'", while "@system[0]" takes the other branch and gives "config
    // system".
    lines.push_back("config " + p.Name + " " + quoteUCIValue(p.Name) + "\n");
  } else {
    lines.push_back("config " + p.Type + "\n");
  }
}

}  // namespace

// A single quote cannot stand inside '...', so the piece is closed, an escaped quote is added and
// a new piece opened: it's becomes 'it'\''s'. splitUCIWords joins these pieces back into one word.
std::string quoteUCIValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// "a\nb" gives "a\n" and "b"; "a\n" gives one line and an empty text none. Only the last line can
// lack its line feed, which is why the edits check for it before adding lines.
std::vector<std::string> splitLinesPreserving(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

uciSectionRef parseUCISectionRef(std::string_view ref) {
  uciSectionRef p;
  if (ref.empty() || ref.front() != '@') {
    // A plain reference fills both fields: Name is what the search compares, Type shows
    // appendHeader's callers that a section can be created.
    p.Type = p.Name = std::string(ref);
    return p;
  }
  const size_t a = ref.find('['), b = ref.find(']');
  // a > 1 asks for at least one character of type between "@" and "[".
  if (a != std::string_view::npos && b != std::string_view::npos && a > 1 && b > a) {
    const std::string num(ref.substr(a + 1, b - a - 1));
    char* endp = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // must be reset first.
    errno = 0;
    const long n = num.empty() ? 0 : std::strtol(num.c_str(), &endp, 10);
    // strtol skips leading white space, so that is refused apart, and endp must reach the end of
    // the number. When a check fails, the whole text after "@" is taken as the type.
    const bool digitsOnly = !num.empty() && endp == num.c_str() + num.size() &&
                            num.find_first_of(" \t\n\r\f\v") == std::string::npos && errno == 0 &&
                            n >= INT32_MIN && n <= INT32_MAX;
    if (digitsOnly) {
      p.Type = std::string(ref.substr(1, a - 1));
      p.Position = static_cast<int>(n);
      p.Positional = true;
      return p;
    }
  }
  p.Type = std::string(ref.substr(1));
  return p;
}

std::pair<std::string, std::string> parseConfigHeader(std::string_view line) {
  const auto words = splitUCIWords(line);
  if (words.size() < 2 || line.substr(words[0].begin, words[0].end - words[0].begin) != "config") return {};
  std::string name;
  // Words after the type are joined with one blank each: "config a b c" has type a and name "b c".
  for (size_t i = 2; i < words.size(); ++i) {
    if (i > 2) name += ' ';
    name += words[i].text;
  }
  // A quote left open reaches this point inside the raw word, so "config interface 'lan" still
  // yields the name lan.
  return {std::string(trimUCIQuotes(words[1].text)), std::string(trimUCIQuotes(name))};
}

base::Result<std::pair<int, int>> findUCISection(const std::vector<std::string>& lines, std::string_view ref) {
  ref = TrimSpace(ref);
  // An empty reference is an error, whereas a section that is not there is a normal result, which
  // the rewrites answer by creating it.
  if (ref.empty()) return Errorf("uci: empty section ref");
  const uciSectionRef p = parseUCISectionRef(ref);
  std::map<std::string, int> seen;
  int start = -1;
  for (size_t i = 0; i < lines.size() && start < 0; ++i) {
    if (!isHeader(lines[i])) continue;
    const auto [type, name] = parseConfigHeader(lines[i]);
    // Positions count from 0 within one type, so the counter must move on for each header,
    // matching or not: "@wifi-iface[1]" is the second wifi-iface.
    const int n = seen[type]++;
    bool match = false;
    if (p.Positional) {
      match = type == p.Type && n == p.Position;
    } else if (!p.Name.empty()) {
      // A plain reference matches names only; an unnamed section is reached through "@type" or
      // "@type[n]".
      match = name == p.Name;
    } else if (!p.Type.empty()) {
      match = type == p.Type;
    }
    if (match) start = static_cast<int>(i);
  }
  if (start < 0) return std::make_pair(-1, -1);
  // The end is exclusive: the next header's index, or the line count for the last section. Blank
  // lines before that header are inside the range.
  int end = static_cast<int>(lines.size());
  for (size_t i = static_cast<size_t>(start) + 1; i < lines.size(); ++i) {
    if (endsSection(lines[i])) {
      end = static_cast<int>(i);
      break;
    }
  }
  return std::make_pair(start, end);
}

base::Result<std::string> uciRewrite(std::string_view text, std::string_view ref, std::string_view optionIn,
                                     std::string_view value) {
  const std::string option(TrimSpace(optionIn));
  if (option.empty()) return Errorf("uci: empty option name");
  // The value is checked before the text is touched, so a refusal gives an error and no partly
  // changed text.
  if (auto err = refuseLineBreaks("option", option, value)) return err;
  auto lines = splitLinesPreserving(text);
  auto found = findUCISection(lines, ref);
  if (!found) return found.error();
  auto [start, end] = *found;
  if (start < 0) {
    const uciSectionRef p = parseUCISectionRef(TrimSpace(ref));
    // "@" alone names no type: a header without one would be unreadable.
    if (p.Type.empty()) return Errorf("uci: cannot create section %q", ref);
    appendHeader(lines, p);
    if (!value.empty()) lines.push_back(optionLine("\t", "option", option, value));
    return joinLines(lines);
  }
  const std::string indent = detectSectionIndent(lines, start, end);
  for (int i = start + 1; i < end; ++i) {
    auto& l = lines[static_cast<size_t>(i)];
    if (!uciKeywordLine(TrimSpace(l), "option")) continue;
    auto kv = parseUCIAssignment(l, "option");
    if (!kv || kv->first != option) continue;
    if (value.empty()) {
      // Erasing shifts the later lines and makes end stale, so the function must return right
      // after it.
      lines.erase(lines.begin() + i);
    } else {
      // The whole line is rebuilt with the section's indent, and a comment behind the old value
      // goes with it.
      l = optionLine(indent, "option", option, value);
    }
    return joinLines(lines);
  }
  // Removing an option that is not there gives the text back unchanged.
  if (value.empty()) return joinLines(lines);
  // The new line goes before the blank lines that close the section. With the header at 0, an
  // option at 1, a blank at 2 and the next header at 3, at moves from 3 to 2.
  int at = end;
  while (at > start + 1 && TrimSpace(lines[static_cast<size_t>(at - 1)]).empty()) --at;
  // A section that ends the file may lack the last line feed; the new option would otherwise
  // continue that line.
  if (!endsWithLF(lines[static_cast<size_t>(at - 1)])) lines[static_cast<size_t>(at - 1)] += '\n';
  lines.insert(lines.begin() + at, optionLine(indent, "option", option, value));
  return joinLines(lines);
}

base::Result<std::string> uciRewriteList(std::string_view text, std::string_view ref, std::string_view listIn,
                                         const std::vector<std::string>& values) {
  const std::string list(TrimSpace(listIn));
  if (list.empty()) return Errorf("uci: empty list option name");
  for (const auto& v : values) {
    if (auto err = refuseLineBreaks("list", list, v)) return err;
  }
  auto lines = splitLinesPreserving(text);
  auto found = findUCISection(lines, ref);
  if (!found) return found.error();
  auto [start, end] = *found;
  if (start < 0) {
    const uciSectionRef p = parseUCISectionRef(TrimSpace(ref));
    if (p.Type.empty()) return Errorf("uci: cannot create section %q", ref);
    appendHeader(lines, p);
    // The header just added is the last line, so the section is an empty range and the code below
    // serves new and old sections alike.
    start = static_cast<int>(lines.size()) - 1;
    end = static_cast<int>(lines.size());
  }
  const std::string indent = detectSectionIndent(lines, start, end);
  std::vector<std::string> out(lines.begin(), lines.begin() + start + 1);
  for (int i = start + 1; i < end; ++i) {
    const auto& l = lines[static_cast<size_t>(i)];
    const auto t = TrimSpace(l);
    auto kv = parseUCIAssignment(t, "list");
    // Lines of both kinds are dropped under this name, so a former single option does not stay
    // beside the new list.
    if (!kv) kv = parseUCIAssignment(t, "option");
    if (kv && kv->first == list) continue;
    out.push_back(l);
  }
  bool first = true;
  for (const auto& raw : values) {
    const auto v = TrimSpace(raw);
    // Blank values are skipped, so an empty or all-blank vector simply removes the list.
    if (v.empty()) continue;
    // out holds at least the header, so back() is valid. The line feed is added only when a value
    // follows, which keeps a pure removal from changing the last line.
    if (first && !endsWithLF(out.back())) out.back() += '\n';
    first = false;
    out.push_back(optionLine(indent, "list", list, v));
  }
  out.insert(out.end(), lines.begin() + end, lines.end());
  return joinLines(out);
}

}  // namespace rodiravo::nusp::platforms
