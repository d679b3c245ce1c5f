/*
 * Turns text into a QR module matrix with libqrencode and draws it as half blocks or as coloured
 * blanks. printDeviceAuthUI builds the login screen: boxedLine cuts each text with wrapRunes and
 * pads the pieces with centerPad, so the rows keep one width, and the QR code follows below the
 * box. Widths are counted in code points, as split by splitRunes, and not in bytes or terminal
 * columns.
 */
#include "internal/auth/terminal_qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

namespace rodiravo::auth {

namespace {

constexpr std::size_t kBoxInner = 54;
// Two less than kBoxInner, so even a full piece keeps one blank on each side.
constexpr std::size_t kBoxPiece = 52;
constexpr std::string_view kRule = "\u2501";

// Code points of UTF-8 text, each kept as its bytes; a malformed byte becomes
// U+FFFD, as a rune conversion would.
std::vector<std::string> splitRunes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Stays 0 for a byte that cannot start a sequence, such as a stray continuation byte, which
    // marks it malformed below.
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      n = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      cp = c & 0x07;
    }
    // The length test comes first, so a sequence cut off at the end of the text is not read past
    // it.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (ok) {
      static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // The minimum for each length rejects overlong forms: C0 80 decodes to 0, below the 0x80
      // that two bytes must reach. Surrogates and values above U+10FFFF are rejected too.
      if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) ok = false;
    }
    if (!ok) {
      out.emplace_back("\xef\xbf\xbd");
      // Only one byte is skipped, so the following bytes are looked at afresh: E2 94 at the end of
      // the text gives two replacement characters.
      i += 1;
      continue;
    }
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

void boxedLine(std::ostream& out, std::string_view text) {
  // Empty text still draws one blank row, because wrapRunes returns a single empty piece for it.
  for (const std::string& piece : wrapRunes(text, kBoxPiece)) {
    out << "  \u2503" << centerPad(piece, kBoxInner) << "\u2503\n";
  }
}

}  // namespace

namespace {
base::Result<QRMatrix> encodeQR(std::string_view text, QRecLevel level) {
  const std::string s(text);
  // Version 0 lets the library pick the smallest symbol that fits. The pointer frees the result on
  // each return path.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(s.c_str(), 0, level), QRcode_free);
  if (!code) {
    return base::Error::New(std::string("encode qr code: ") + std::strerror(errno));
  }
  QRMatrix m;
  m.size = code->width;
  m.modules.resize(static_cast<std::size_t>(m.size) * m.size);
  // The lowest bit of a libqrencode module byte is its colour; the other bits describe its role
  // and must be masked off.
  for (std::size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = (code->data[i] & 1) != 0;
  return m;
}
}  // namespace

base::Result<QRMatrix> EncodeQR(std::string_view text) { return encodeQR(text, QR_ECLEVEL_M); }
base::Result<QRMatrix> EncodeQRLevelL(std::string_view text) { return encodeQR(text, QR_ECLEVEL_L); }

std::string RenderHalfBlockQR(const QRMatrix& m, int quiet, bool inverted) {
  auto inked = [&](int x, int y) {
    // The range test must precede Dark, which indexes unchecked. Positions outside the matrix
    // count as light, which forms the quiet zone.
    const bool dark = x >= 0 && y >= 0 && x < m.size && y < m.size && m.Dark(x, y);
    return dark != inverted;
  };
  std::string out;
  // Takes two rows per line: 21 modules with a quiet zone of 2 make 25 rows, so 13 lines.
  for (int y = -quiet; y < m.size + quiet; y += 2) {
    for (int x = -quiet; x < m.size + quiet; ++x) {
      const bool top = inked(x, y);
      // The last line of an odd count has no lower row: nothing is drawn there.
      const bool bottom = y + 1 < m.size + quiet && inked(x, y + 1);
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out.push_back('\n');
  }
  return out;
}

std::string RenderTerminalQR(const QRMatrix& m, int quiet) {
  // Two blanks make a module roughly square, as terminal cells are taller than wide. Each module
  // resets the colour itself, so none spills past the line end.
  static constexpr std::string_view kDark = "\x1b[40m  \x1b[0m";
  static constexpr std::string_view kLight = "\x1b[47m  \x1b[0m";
  std::string out;
  for (int y = -quiet; y < m.size + quiet; ++y) {
    for (int x = -quiet; x < m.size + quiet; ++x) {
      const bool inside = x >= 0 && y >= 0 && x < m.size && y < m.size;
      out.append(inside && m.Dark(x, y) ? kDark : kLight);
    }
    out.push_back('\n');
  }
  return out;
}

std::vector<std::string> wrapRunes(std::string_view text, std::size_t width) {
  const std::vector<std::string> runes = splitRunes(text);
  std::vector<std::string> out;
  // Width 0 must be caught here, as the loop below would never advance. The text is still rebuilt
  // from its runes, so malformed bytes are replaced on this path too.
  if (width == 0 || runes.size() <= width) {
    std::string all;
    for (const auto& r : runes) all.append(r);
    out.push_back(std::move(all));
    return out;
  }
  for (std::size_t i = 0; i < runes.size(); i += width) {
    std::string piece;
    for (std::size_t k = i; k < runes.size() && k < i + width; ++k) piece.append(runes[k]);
    out.push_back(std::move(piece));
  }
  return out;
}

std::string centerPad(std::string_view text, std::size_t width) {
  const std::vector<std::string> runes = splitRunes(text);
  const std::size_t n = runes.size();
  std::string out;
  if (n < width) {
    // An odd blank goes to the right: "ab" in 7 gets 2 on the left and 3 on the right.
    const std::size_t left = (width - n) / 2;
    out.append(left, ' ');
    for (const auto& r : runes) out.append(r);
    out.append(width - n - left, ' ');
    return out;
  }
  // There are at least `width` runes here, so the index stays in range.
  for (std::size_t i = 0; i < width; ++i) out.append(runes[i]);
  return out;
}

void printDeviceAuthUI(std::ostream& out, std::string_view url, std::string_view userCode) {
  const std::string rule = repeat(kRule, kBoxInner);
  out << "\n";
  out << "  \u250f" << rule << "\u2513\n";
  boxedLine(out, "  Norvale Device Authorization  ");
  out << "  \u2523" << rule << "\u252b\n";
  boxedLine(out, "");
  boxedLine(out, "Scan the QR code or open the URL below:");
  boxedLine(out, "");
  boxedLine(out, url);
  if (!userCode.empty()) {
    boxedLine(out, "");
    boxedLine(out, "Your device code:");
    boxedLine(out, "");
    boxedLine(out, std::string("  ").append(userCode).append("  "));
  }
  boxedLine(out, "");
  out << "  \u2517" << rule << "\u251b\n";
  out << "\n";
  // A failed encoding only leaves out the picture; the URL and the waiting line still follow.
  if (auto qr = EncodeQR(url)) out << RenderTerminalQR(*qr, 2);
  out << "\n";
  // The box splits a URL longer than 52 code points, while this line keeps it in one piece.
  out << "  URL: " << url << "\n";
  out << "\n";
  out << "  Waiting for authorization\u2026\n";
  out << "\n";
  out.flush();
}

void printDeviceAuthUI(std::string_view url, std::string_view userCode) {
  printDeviceAuthUI(std::cerr, url, userCode);
}

}  // namespace rodiravo::auth
