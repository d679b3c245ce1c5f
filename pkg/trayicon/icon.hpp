// Icon bytes as the platforms take them: the PNG inside a one-image ICO
// file and its pixels. Pure functions; bad input is an error.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "internal/base/result.hpp"

namespace rodiravo::pkg::trayicon {

// The PNG inside an ICO file whose first image is a PNG.
base::Result<std::vector<uint8_t>> PNGFromICO(const std::vector<uint8_t>& ico);
// A PNG (up to 1024 pixels a side) as straight RGBA rows, with width and height.
base::Result<std::pair<std::vector<uint8_t>, std::pair<int, int>>> DecodePNG(const std::vector<uint8_t>& png);

}  // namespace rodiravo::pkg::trayicon
