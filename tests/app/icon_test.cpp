// The window icons from the embedded picture, decoding of every PNG colour type, the
// _NET_WM_ICON layout, and the two ways icon making stops the program.
#include "app/icon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/lanczos_resize.h"
#include "app/x11_window_icons.h"
#include "sorvane_assets.h"

namespace sorvane {
namespace {

std::vector<unsigned char> read_fixture(const std::string& name) {
  std::ifstream in(std::string(SORVANE_APP_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Icon, EmbeddedPictureIsA876SquareRgbaPng) {
  auto png = assets::embedded_file("icon.png");
  ASSERT_GT(png.size(), 8u);
  // Colour type 6 (RGBA), 8 bits per channel, in the IHDR chunk.
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  Result<RgbaImage> img = decode_png_rgba(png);
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 876u);
  EXPECT_EQ(img->height, 876u);
}

TEST(Icon, ThreeSizesOfTheWholePicture) {
  auto png = assets::embedded_file("icon.png");
  WindowIcons icons = make_window_icons(png);
  RgbaImage source = *decode_png_rgba(png);
  RgbaImage big = resize_lanczos3(source, 64, 64);
  EXPECT_TRUE(std::equal(icons.big.begin(), icons.big.end(), big.pixels.begin()));
  // The picture is a rounded tray on a transparent ground: corners clear, middle opaque.
  auto alpha = [](const auto& px, int side, int x, int y) { return px[(y * side + x) * 4 + 3]; };
  EXPECT_EQ(alpha(icons.small, 16, 0, 0), 0);
  EXPECT_EQ(alpha(icons.medium, 32, 31, 31), 0);
  EXPECT_EQ(alpha(icons.big, 64, 0, 63), 0);
  EXPECT_EQ(alpha(icons.small, 16, 8, 8), 255);
  EXPECT_EQ(alpha(icons.medium, 32, 16, 16), 255);
  EXPECT_EQ(alpha(icons.big, 64, 32, 32), 255);
}

TEST(Icon, DecodesEveryColourTypeToRgba) {
  struct Case {
    const char* file;
    std::vector<uint8_t> rgba;
  };
  const Case cases[] = {
      {"grey8.png", {0x40, 0x40, 0x40, 255, 0xC0, 0xC0, 0xC0, 255}},
      {"grey_alpha8.png", {0x80, 0x80, 0x80, 0x40}},
      {"rgb16.png", {0x12, 0xAB, 0xFF, 255}},
      {"palette.png", {200, 100, 50, 0x20, 10, 20, 30, 255}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = read_fixture(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    Result<RgbaImage> img = decode_png_rgba(bytes);
    ASSERT_TRUE(img.ok()) << c.file << ": " << img.error();
    ASSERT_EQ(img->pixels.size(), c.rgba.size()) << c.file;
    for (size_t i = 0; i < c.rgba.size(); ++i) EXPECT_NEAR(img->pixels[i], c.rgba[i], 1) << c.file << " byte " << i;
  }
}

TEST(Icon, RefusesImagesBeyondTheDecodingLimit) {
  // The 2 x 1 grey fixture with its header rewritten to claim larger sizes: refused from
  // the header alone, before any pixel is decoded.
  struct Case {
    unsigned char dims[8];
    const char* text;
  };
  const Case cases[] = {
      // Just over 512 MiB as RGBA.
      {{0, 0, 0x40, 0, 0, 0, 0x20, 0x01}, "16384 x 8193"},
      // 2^31 x 2^31 x 4 bytes is 2^64: a product taken in 64 bits wraps to 0.
      {{0x80, 0, 0, 0, 0x80, 0, 0, 0}, "2147483648 x 2147483648"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> png = read_fixture("grey8.png");
    ASSERT_GE(png.size(), 24u);
    std::copy(c.dims, c.dims + 8, png.begin() + 16);
    Result<RgbaImage> img = decode_png_rgba(png);
    ASSERT_FALSE(img.ok()) << c.text;
    EXPECT_NE(img.error().find(c.text), std::string::npos) << img.error();
  }
}

TEST(Icon, NetWmIconLayout) {
  WindowIcons icons{};
  icons.small[0] = 0x11, icons.small[1] = 0x22, icons.small[2] = 0x33, icons.small[3] = 0x44;
  icons.big[64 * 64 * 4 - 4] = 0xAA, icons.big[64 * 64 * 4 - 1] = 0xFF;
  std::vector<unsigned long> data = net_wm_icon_data(icons);
  ASSERT_EQ(data.size(), 3u * 2 + 16 * 16 + 32 * 32 + 64 * 64);
  EXPECT_EQ(data[0], 16u);
  EXPECT_EQ(data[1], 16u);
  EXPECT_EQ(data[2], 0x44112233u) << "ARGB";
  EXPECT_EQ(data[2 + 256], 32u);
  EXPECT_EQ(data[2 + 256 + 2 + 1024], 64u);
  EXPECT_EQ(data.back(), 0xFFAA0000u);
}

TEST(IconDeathTest, UndecodablePictureStops) {
  const std::vector<unsigned char> garbage{0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5};
  EXPECT_EXIT(make_window_icons(garbage), testing::ExitedWithCode(1),
              "^failed to decode embedded application icon: .+\n");
  EXPECT_EXIT(make_window_icons({}), testing::ExitedWithCode(1),
              "^failed to decode embedded application icon: ");
}

TEST(IconDeathTest, WrongSizedIconStops) {
  std::array<uint8_t, 32 * 32 * 4> out{};
  RgbaImage wrong{1, 1, {1, 2, 3}};
  EXPECT_EXIT(copy_icon_pixels(wrong, 32, out), testing::ExitedWithCode(1),
              "^32x32 application icon has an invalid size: \\[1, 2, 3\\]\n");
}

}  // namespace
}  // namespace sorvane
