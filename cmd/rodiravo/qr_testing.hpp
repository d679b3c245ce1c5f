// A QR code drawn in half blocks, read back by zbarimg: the text's block
// lines are drawn into a PBM image (6 pixels a module, 4 light modules of
// margin). Lines holding anything but blanks and blocks are not part of the
// code and are skipped. inverted: a block is a light module.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::cli::testing {

inline std::string ReadQR(const std::string& text, bool inverted, const std::string& dir) {
  static const std::string kFull = "█", kUpper = "▀", kLower = "▄";
  std::vector<std::vector<bool>> rows;  // true: dark
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::vector<bool> top, bottom;
    bool code = !l.empty();
    for (size_t i = 0; code && i < l.size();) {
      bool t = false, b = false;
      if (l.compare(i, 3, kFull) == 0) {
        t = b = true, i += 3;
      } else if (l.compare(i, 3, kUpper) == 0) {
        t = true, i += 3;
      } else if (l.compare(i, 3, kLower) == 0) {
        b = true, i += 3;
      } else if (l[i] == ' ') {
        i += 1;
      } else {
        code = false;
      }
      top.push_back(t != inverted);
      bottom.push_back(b != inverted);
    }
    if (!code) continue;
    rows.push_back(top);
    rows.push_back(bottom);
  }
  if (rows.empty()) return "no QR lines";
  rows.pop_back();  // the missing lower half of the last line
  const int scale = 6, margin = 4;
  const size_t w = rows[0].size();
  std::ostringstream pbm;
  pbm << "P1\n" << (w + 2 * margin) * scale << " " << (rows.size() + 2 * margin) * scale << "\n";
  for (size_t y = 0; y < rows.size() + 2 * margin; ++y) {
    for (int sy = 0; sy < scale; ++sy) {
      for (size_t x = 0; x < w + 2 * margin; ++x) {
        const bool inside = y >= margin && y < rows.size() + margin && x >= margin && x < w + margin;
        const bool dark = inside && x - margin < rows[y - margin].size() && rows[y - margin][x - margin];
        for (int sx = 0; sx < scale; ++sx) pbm << (dark ? "1 " : "0 ");
      }
      pbm << "\n";
    }
  }
  const std::string img = dir + "/qr.pbm";
  std::ofstream(img) << pbm.str();
  auto r = base::RunCommand(base::Background(), "zbarimg", {"--quiet", "--raw", img});
  return r ? std::string(base::TrimSpace(r->stdout_text)) : "zbarimg failed: " + r.error().Text();
}

}  // namespace rodiravo::cli::testing
