// UCI configuration: the reader of package files (sections, options,
// lists, section references, truth words) and the text rewrite that
// changes one option or list with the smallest edit. No state is kept
// between calls: every read parses the file again. Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtUCISection {
  std::string Type;
  std::string Name;  // empty for an unnamed section
  std::map<std::string, std::string> Options;
  std::map<std::string, std::vector<std::string>> Lists;
};

struct openWrtUCIConfig {
  std::vector<openWrtUCISection> Sections;  // file order

  // By name first, then by type; the element itself, or nullptr.
  const openWrtUCISection* findSection(std::string_view ref) const;
  // The reference the uci program understands: the name, or "@type[0]"
  // for an unnamed section found by type; "" when nothing matches.
  std::string sectionRef(std::string_view ref) const;
};

// Whether a trimmed line begins with the keyword as a word of its own:
// OpenWrt's parser ends a keyword at any white space (a tab, a blank, ...).
bool uciKeywordLine(std::string_view line, std::string_view keyword);

// The parser of one package file's text.
openWrtUCIConfig parseUCIText(std::string_view text);

// The words of a UCI line as OpenWrt's parser reads them: any blank
// separates; '...' is taken as it stands, "..." and bare text take a
// backslash as "the next character"; quoted and bare pieces next to each
// other make one word; a "#" outside quotes starts a comment. begin and end
// are the word's bytes in the line. A quote left open ends the words: the
// last one is then the rest of the line as written (raw is set).
struct uciWord {
  std::string text;
  size_t begin = 0, end = 0;
  bool raw = false;
};
std::vector<uciWord> splitUCIWords(std::string_view line);

// "option key value" / "list key value": key and value as OpenWrt reads
// them. A value of several bare words (which OpenWrt refuses) is kept as
// written, from its first word to its last.
std::optional<std::pair<std::string, std::string>> parseUCIAssignment(std::string_view line,
                                                                      std::string_view keyword);

std::string fallbackUCISectionRef(std::string_view ref);
bool parseOpenWrtBool(std::string_view text, bool fallback);

// The file and program side of the reader: the UCI folder and the runner
// the router backend uses.
struct openWrtUCIReader {
  std::string uciDir = "/etc/config";
  base::CommandRunner commandRunner;

  base::Result<openWrtUCIConfig> readUCIConfig(const std::string& package) const;
  std::string resolveUCISectionRef(const std::string& package, std::string_view ref) const;
  std::pair<std::string, bool> readUCIValueCLI(const base::Context& ctx, const std::string& package,
                                               const std::string& section, const std::string& option) const;
  std::string readUCIValue(const base::Context& ctx, const std::string& package, const std::string& section,
                           const std::string& option) const;
  std::vector<std::string> readUCIList(const std::string& package, const std::string& section,
                                       const std::string& list) const;
};

// Text rewrite: pure functions from a file's bytes to new bytes.
// An empty value removes the option line. Values holding a line feed,
// carriage return or NUL are refused: they would add lines to the file.
base::Result<std::string> uciRewrite(std::string_view text, std::string_view ref, std::string_view option,
                                     std::string_view value);
base::Result<std::string> uciRewriteList(std::string_view text, std::string_view ref, std::string_view list,
                                         const std::vector<std::string>& values);

// Helpers of the rewrite, exposed for tests.
std::vector<std::string> splitLinesPreserving(std::string_view text);
struct uciSectionRef {
  std::string Type;
  std::string Name;
  int Position = 0;
  bool Positional = false;
};
uciSectionRef parseUCISectionRef(std::string_view ref);
std::pair<std::string, std::string> parseConfigHeader(std::string_view line);
// Start and end line of the section (-1, -1 when absent).
base::Result<std::pair<int, int>> findUCISection(const std::vector<std::string>& lines, std::string_view ref);
std::string quoteUCIValue(std::string_view value);
// Every leading and trailing quote character, single or double, removed.
std::string_view trimUCIQuotes(std::string_view s);

}  // namespace rodiravo::nusp::platforms
