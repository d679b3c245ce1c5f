// Aligned text columns in the manner of Go's text/tabwriter with padding 2
// and blanks: text is cut into cells at tabs; every cell but the last of its
// line is padded to the widest cell of its column block plus two; widths
// count code points. A block is a run of lines that all have that column.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace rodiravo::base {

class ColumnWriter {
 public:
  explicit ColumnWriter(size_t padding = 2) : padding_(padding) {}
  void Write(std::string_view text) { buf_ += text; }
  // The aligned text of everything written so far; the buffer is emptied.
  std::string Flush();
  void FlushTo(std::ostream& out) { out << Flush(); }

 private:
  size_t padding_;
  std::string buf_;
};

}  // namespace rodiravo::base
