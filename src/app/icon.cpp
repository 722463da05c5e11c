// Icon pipeline: PNG bytes -> SFML's decoder (always yields RGBA) -> Lanczos-3 resampling
// to 16, 32 and 64 pixels -> size check -> the fixed arrays the window system takes.
#include "app/icon.h"

#include <SFML/Graphics/Image.hpp>
#include <SFML/System/Err.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <sstream>
#include <string>

#include "app/lanczos_resize.h"
#include "base/stop.h"

namespace sorvane {
namespace {

// SFML reports decoding failures on its error stream; capture them as the error's text.
class ErrCapture {
 public:
  ErrCapture() : old_(sf::err().rdbuf(text_.rdbuf())) {}
  ~ErrCapture() { sf::err().rdbuf(old_); }
  ErrCapture(const ErrCapture&) = delete;
  ErrCapture& operator=(const ErrCapture&) = delete;
  std::string text() const {
    std::string s = text_.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

// Decoding never allocates more than this for the pixels; a PNG whose header asks for
// more is refused before any pixel is read.
constexpr uint64_t DECODE_LIMIT_BYTES = 512ull * 1024 * 1024;

uint32_t big_endian_u32(std::span<const unsigned char> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

Result<RgbaImage> decode_png_rgba(std::span<const unsigned char> png) {
  // Signature (8 bytes), IHDR length and type (8), then width and height.
  constexpr unsigned char IHDR[4] = {'I', 'H', 'D', 'R'};
  if (png.size() >= 24 && std::memcmp(png.data() + 12, IHDR, 4) == 0) {
    uint64_t w = big_endian_u32(png, 16);
    uint64_t h = big_endian_u32(png, 20);
    // w * h fits in 64 bits for any two 32-bit sides; w * h * 4 might not, and a product
    // that wrapped to a small value would let a huge image through.
    if (w * h > DECODE_LIMIT_BYTES / 4) {
      return error(fmt::format("a {} x {} image exceeds the decoder's memory limit of {} bytes", w,
                               h, DECODE_LIMIT_BYTES));
    }
  }
  sf::Image image;
  ErrCapture capture;
  if (png.empty() || !image.loadFromMemory(png.data(), png.size())) {
    std::string why = capture.text();
    return error(why.empty() ? std::string("image could not be decoded") : why);
  }
  RgbaImage out;
  out.width = image.getSize().x;
  out.height = image.getSize().y;
  const size_t bytes = static_cast<size_t>(out.width) * out.height * 4;
  out.pixels.resize(bytes);
  if (bytes != 0) std::memcpy(out.pixels.data(), image.getPixelsPtr(), bytes);
  return out;
}

void copy_icon_pixels(const RgbaImage& image, uint32_t side, std::span<uint8_t> out) {
  const size_t expected = static_cast<size_t>(side) * side * 4;
  if (image.pixels.size() != expected || out.size() != expected) {
    stop(fmt::format("{}x{} application icon has an invalid size: [{}]", side, side,
                     fmt::join(image.pixels, ", ")));
  }
  std::memcpy(out.data(), image.pixels.data(), expected);
}

WindowIcons make_window_icons(std::span<const unsigned char> png) {
  Result<RgbaImage> source = decode_png_rgba(png);
  if (!source) stop("failed to decode embedded application icon: " + source.error());
  WindowIcons icons{};
  copy_icon_pixels(resize_lanczos3(*source, 16, 16), 16, icons.small);
  copy_icon_pixels(resize_lanczos3(*source, 32, 32), 32, icons.medium);
  copy_icon_pixels(resize_lanczos3(*source, 64, 64), 64, icons.big);
  return icons;
}

}  // namespace sorvane
