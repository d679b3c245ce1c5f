/*
 * Takes the first image out of an ICO file and decodes PNG bytes into RGBA rows through libpng.
 * The two steps are separate: PNGFromICO checks the container and its bounds but not the image
 * format, which DecodePNG tests by signature. Both report bad input as an error value.
 */
#include "pkg/trayicon/icon.hpp"

#include <png.h>

#include <cstring>

namespace rodiravo::pkg::trayicon {

namespace {
struct pngReader {
  const std::vector<uint8_t>* in;
  size_t pos = 0;
};
// Feeds libpng from memory. png_error does not return; it jumps back to the setjmp in DecodePNG.
void pngRead(png_structp png, png_bytep data, png_size_t len) {
  auto* r = static_cast<pngReader*>(png_get_io_ptr(png));
  if (r->pos + len > r->in->size()) png_error(png, "short PNG");
  std::memcpy(data, r->in->data() + r->pos, len);
  r->pos += len;
}
}  // namespace

base::Result<std::vector<uint8_t>> PNGFromICO(const std::vector<uint8_t>& ico) {
  auto rd16 = [&](size_t o) { return static_cast<uint32_t>(ico[o] | (ico[o + 1] << 8)); };
  auto rd32 = [&](size_t o) { return rd16(o) | (rd16(o + 2) << 16); };
  if (ico.size() < 22 || rd16(0) != 0 || rd16(2) != 1 || rd16(4) < 1) return base::Unexpected(base::Error::New("not an icon file"));
  const uint64_t len = rd32(14), off = rd32(18);
  // The offset is tested first so that the subtraction cannot wrap, as a sum of the two might in
  // 32 bits.
  if (off > ico.size() || len > ico.size() - off) return base::Unexpected(base::Error::New("icon image out of bounds"));
  return std::vector<uint8_t>(ico.begin() + static_cast<std::ptrdiff_t>(off),
                              ico.begin() + static_cast<std::ptrdiff_t>(off + len));
}

base::Result<std::pair<std::vector<uint8_t>, std::pair<int, int>>> DecodePNG(const std::vector<uint8_t>& data) {
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return base::Unexpected(base::Error::New("not a PNG"));
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return base::Unexpected(base::Error::New("png: out of memory"));
  png_infop info = png_create_info_struct(png);
  pngReader rd{&data};
  std::vector<uint8_t> px;
  // Volatile across longjmp.
  volatile int w = 0, h = 0;
  // Any png_error below lands here a second time, so its own text ("size", "layout") is replaced
  // by "bad PNG" for the caller.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return base::Unexpected(base::Error::New("bad PNG"));
  }
  png_set_read_fn(png, &rd, pngRead);
  png_read_info(png, info);
  w = static_cast<int>(png_get_image_width(png, info));
  h = static_cast<int>(png_get_image_height(png, info));
  // Checked before the buffer is sized, which caps it at 1024 * 1024 * 4 bytes, 4 MiB.
  if (w <= 0 || h <= 0 || w > 1024 || h > 1024) png_error(png, "size");
  // Together these bring palette, grey, 16-bit and alpha-less images to four 8-bit channels,
  // opaque where the file has no alpha. The row size is checked against that after the update
  // call.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "layout");
  px.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) png_read_row(png, px.data() + static_cast<size_t>(y) * w * 4, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::make_pair(std::move(px), std::make_pair(int(w), int(h)));
}

}  // namespace rodiravo::pkg::trayicon
