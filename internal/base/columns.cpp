/*
 * Cuts buffered text into lines of cells and pads them into columns. Flush does the cutting, then
 * formatter walks the lines, recursing one column to the right for each run of lines that shares a
 * column. The widths vector acts as a stack holding the columns to the left of the current one.
 */
#include "internal/base/columns.hpp"

#include <vector>

namespace rodiravo::base {

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so a three-byte em dash counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

using Line = std::vector<std::string>;

struct formatter {
  const std::vector<Line>& lines;
  size_t padding;
  std::vector<size_t> widths;
  std::string out;

  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& line = lines[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out += line[j];
        if (j < widths.size() && j + 1 < line.size()) {
          size_t w = codePoints(line[j]);
          if (widths[j] > w) out.append(widths[j] - w, ' ');
        }
      }
      // Flush turns "a\n" into two lines, the second empty, so breaks between lines alone restore
      // the input's own.
      if (i + 1 < lines.size()) out += '\n';
    }
  }

  // Go's tabwriter format(): column blocks found recursively.
  void format(size_t line0, size_t line1) {
    size_t column = widths.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines[cur].size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      for (; cur < line1; ++cur) {
        const Line& line = lines[cur];
        if (column + 1 >= line.size()) break;
        size_t w = codePoints(line[column]) + padding;
        if (w > width) width = w;
      }
      widths.push_back(width);
      format(line0, cur);
      widths.pop_back();
      // The line at cur lacks this column, so the loop may step past it; line0 keeps it for a
      // later writeLines.
      line0 = cur;
      if (cur >= line1) break;
    }
    writeLines(line0, line1);
  }
};

}  // namespace

std::string ColumnWriter::Flush() {
  std::vector<Line> lines(1);
  std::string cell;
  for (char c : buf_) {
    if (c == '\t') {
      lines.back().push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n') {
      lines.back().push_back(std::move(cell));
      cell.clear();
      lines.emplace_back();
    } else {
      cell += c;
    }
  }
  lines.back().push_back(std::move(cell));
  buf_.clear();
  formatter f{lines, padding_, {}, {}};
  f.format(0, lines.size());
  return std::move(f.out);
}

}  // namespace rodiravo::base
