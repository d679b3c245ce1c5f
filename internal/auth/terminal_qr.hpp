// The device-login box drawn on the terminal: the verification URL, its QR
// code and the user code. Stateless; the caller owns the stream.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace rodiravo::auth {

// A QR code as a square of modules, row by row; true is dark. No quiet zone.
struct QRMatrix {
  int size = 0;
  std::vector<bool> modules;  // size*size
  bool Dark(int x, int y) const { return modules[static_cast<size_t>(y) * size + x]; }
};

// Encodes text at error-correction level M.
base::Result<QRMatrix> EncodeQR(std::string_view text);

// Encodes text at error-correction level L (the claim link's code).
base::Result<QRMatrix> EncodeQRLevelL(std::string_view text);

// The matrix in half blocks, two module rows per line, with a quiet zone of
// `quiet` light modules: dark modules drawn as blocks, or with `inverted`
// light modules drawn as blocks and dark ones as blanks (dark terminals).
std::string RenderHalfBlockQR(const QRMatrix& m, int quiet, bool inverted);

// The matrix as terminal text: a quiet zone of `quiet` light modules, one
// line per row, each module two blanks on a black or white background.
std::string RenderTerminalQR(const QRMatrix& m, int quiet = 2);

// Cuts text into pieces of `width` code points; the last holds the rest.
std::vector<std::string> wrapRunes(std::string_view text, std::size_t width);

// Centres text in `width` code points, or keeps its first `width` ones.
std::string centerPad(std::string_view text, std::size_t width);

// Draws the whole box, the QR code of the URL and the waiting line.
void printDeviceAuthUI(std::ostream& out, std::string_view url, std::string_view userCode);
// The same on standard error.
void printDeviceAuthUI(std::string_view url, std::string_view userCode);

}  // namespace rodiravo::auth
