/*
 * Checks the terminal drawing by reading it back: the QR rows are parsed into modules, painted
 * into a grey image and decoded by the external zbarimg program, which must return the same URL.
 * That test skips itself where the program is not installed. The box tests cover wrapping and
 * padding on fixed strings first, and then the line order of the whole screen, whose expected rows
 * are built with centerPad.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/auth/terminal_qr.hpp"

namespace rodiravo::auth {
namespace {

using ::testing::HasSubstr;

// These must equal the sequences in RenderTerminalQR byte for byte, since parseTerminal recognises
// nothing else.
const std::string kDark = "\x1b[40m  \x1b[0m";
const std::string kLight = "\x1b[47m  \x1b[0m";

// Blank lines are kept, but the final newline does not add an empty line after it.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The terminal rows read back into modules (true = dark).
std::vector<std::vector<bool>> parseTerminal(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  for (const std::string& l : lines(text)) {
    std::vector<bool> row;
    for (std::size_t i = 0; i < l.size();) {
      if (l.compare(i, kDark.size(), kDark) == 0) {
        row.push_back(true);
        i += kDark.size();
      } else if (l.compare(i, kLight.size(), kLight) == 0) {
        row.push_back(false);
        i += kLight.size();
      } else {
        ADD_FAILURE() << "unexpected text in QR row at " << i;
        // The empty result also makes the caller's row count check fail, so the decoding stops
        // there.
        return {};
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string findZbarimg() {
  for (const char* p : {"/usr/bin/zbarimg", "/usr/local/bin/zbarimg"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

TEST(TerminalQR, DecodesBackToTheURL) {
#if defined(_WIN32)
  GTEST_SKIP() << "compares with zbarimg, a Linux program";
#endif
  const std::string zbar = findZbarimg();
  if (zbar.empty()) GTEST_SKIP() << "zbarimg not installed (apt-get install zbar-tools)";
  // A short and a long URL give symbols of different sizes; the "%2F" must come back undecoded.
  for (const std::string& url :
       {std::string("https://console.example.test/device?code=WXYZ-1234"),
        "https://console.example.test/activate?user_code=" + std::string(150, 'Q') + "&x=%2F"}) {
    auto qr = EncodeQR(url);
    ASSERT_TRUE(qr) << qr.error().Text();
    const auto rows = parseTerminal(RenderTerminalQR(*qr, 2));
    // Two light modules on both sides add 4, so a symbol of size 21 gives 25 rows.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(qr->size + 4));
    for (const auto& r : rows) ASSERT_EQ(r.size(), rows.size());
    // Quiet zone of two light modules on every side.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Swapping the indices checks the left and right columns and the top and bottom rows in one
      // pass.
      for (std::size_t k : {std::size_t{0}, std::size_t{1}, rows.size() - 2, rows.size() - 1}) {
        EXPECT_FALSE(rows[i][k]);
        EXPECT_FALSE(rows[k][i]);
      }
    }
    // The terminal picture as a grey image, 6 pixels per module, plus margin.
    constexpr int kScale = 6, kMargin = 24;
    // For example, 25 rows give 25 * 6 + 2 * 24 = 198 pixels a side.
    const int w = static_cast<int>(rows.size()) * kScale + 2 * kMargin;
    // Starts all white, so only dark modules need painting and the margin stays light.
    std::string pix(static_cast<std::size_t>(w) * w, static_cast<char>(255));
    for (std::size_t y = 0; y < rows.size(); ++y) {
      for (std::size_t x = 0; x < rows.size(); ++x) {
        if (!rows[y][x]) continue;
        for (int dy = 0; dy < kScale; ++dy) {
          for (int dx = 0; dx < kScale; ++dx) {
            // Row times width plus column: the first pixel of module (0, 0) lies at row 24, column
            // 24.
            pix[static_cast<std::size_t>(kMargin + y * kScale + dy) * w + kMargin + x * kScale + dx] = 0;
          }
        }
      }
    }
    char path[] = "/tmp/rodiravo-qr-XXXXXX";
    // Creates the file to obtain a unique name; the rename below then adds the image suffix to it.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string pgm = std::string(path) + ".pgm";
    std::rename(path, pgm.c_str());
    // The header gives binary grey, width, height and the maximum value. The unnamed stream closes
    // at the end of the statement, so the image is fully written before zbarimg opens it.
    std::ofstream(pgm, std::ios::binary) << "P5 " << w << " " << w << " 255\n" << pix;
    FILE* p = popen((zbar + " --raw -q " + pgm + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Waits for zbarimg to exit, so the image is removed only once it has been read.
    const int rc = pclose(p);
    std::remove(pgm.c_str());
    EXPECT_EQ(rc, 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, url);
  }
}

TEST(TerminalBox, WrapAndCentre) {
  EXPECT_EQ(wrapRunes("", 52), std::vector<std::string>{""});
  EXPECT_EQ(wrapRunes("abcdef", 4), (std::vector<std::string>{"abcd", "ef"}));
  // Each character here takes two bytes, so cutting by bytes would give other pieces.
  EXPECT_EQ(wrapRunes("\u00e9\u00e9\u00e9", 2), (std::vector<std::string>{"\u00e9\u00e9", "\u00e9"}));
  EXPECT_EQ(centerPad("ab", 7), "  ab   ");
  EXPECT_EQ(centerPad("abcdefgh", 4), "abcd");
  EXPECT_EQ(centerPad("\u2501", 3), " \u2501 ");
  // Checks the even split: (54 - 16) / 2 = 19 blanks on each side.
  EXPECT_EQ(centerPad(std::string(16, 'x'), 54), std::string(19, ' ') + std::string(16, 'x') + std::string(19, ' '));
}

TEST(TerminalBox, Layout) {
  std::string rule;
  for (int i = 0; i < 54; ++i) rule += "\u2501";
  const auto boxed = [](const std::string& s) { return "  \u2503" + centerPad(s, 54) + "\u2503"; };

  // The prefix has 18 characters and the box takes 52 a row, so the URL splits into 52, 52 and 16,
  // the last with 19 blanks on each side.
  const std::string url = "https://c.example/" + std::string(102, 'u');  // 120 characters
  ASSERT_EQ(url.size(), 120u);
  std::ostringstream out;
  printDeviceAuthUI(out, url, "ABCD-EFGH");
  const auto l = lines(out.str());
  const std::vector<std::string> head = {
      "",
      "  \u250f" + rule + "\u2513",
      boxed("  Norvale Device Authorization  "),
      "  \u2523" + rule + "\u252b",
      boxed(""),
      boxed("Scan the QR code or open the URL below:"),
      boxed(""),
      boxed(url.substr(0, 52)),
      boxed(url.substr(52, 52)),
      "  \u2503" + std::string(19, ' ') + url.substr(104) + std::string(19, ' ') + "\u2503",
      boxed(""),
      boxed("Your device code:"),
      boxed(""),
      boxed("  ABCD-EFGH  "),
      boxed(""),
      "  \u2517" + rule + "\u251b",
      "",
  };
  // Stops the test if the output is short, as the loop and the QR row check below index into it.
  ASSERT_GT(l.size(), head.size());
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(l[i], head[i]) << "line " << i;
  const std::vector<std::string> tail = {"", "  URL: " + url, "", "  Waiting for authorization\u2026", ""};
  // Counted from the end, so the number of QR rows need not be known.
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(l[l.size() - tail.size() + i], tail[i]);
  // Between them: the QR rows.
  EXPECT_THAT(l[head.size()], HasSubstr(kLight));

  std::ostringstream noCode;
  // An empty user code must drop its whole section while the URL line stays.
  printDeviceAuthUI(noCode, "https://c.example/d", "");
  EXPECT_THAT(noCode.str(), ::testing::Not(HasSubstr("Your device code:")));
  EXPECT_THAT(noCode.str(), HasSubstr("  URL: https://c.example/d\n"));
}

}  // namespace
}  // namespace rodiravo::auth
