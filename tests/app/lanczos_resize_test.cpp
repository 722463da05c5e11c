// The icon resampler: the kernel's shape, exactness where no resampling is needed,
// normalised weights, a kernel widened when shrinking, and clamping of ringing.
#include "app/lanczos_resize.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane {
namespace {

RgbaImage filled(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  RgbaImage img{w, h, {}};
  for (uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, a});
  return img;
}

uint8_t channel(const RgbaImage& img, uint32_t x, uint32_t y, int c) {
  return img.pixels[(static_cast<size_t>(y) * img.width + x) * 4 + c];
}

TEST(Lanczos3, KernelShape) {
  EXPECT_DOUBLE_EQ(lanczos3(0.0), 1.0);
  for (double x : {1.0, 2.0, -1.0, -2.0}) EXPECT_NEAR(lanczos3(x), 0.0, 1e-12) << x;
  for (double x : {3.0, -3.0, 3.5, 100.0}) EXPECT_EQ(lanczos3(x), 0.0) << x;
  EXPECT_LT(lanczos3(1.5), 0.0) << "second lobe is negative";
  EXPECT_GT(lanczos3(2.5), 0.0) << "third lobe is positive";
  EXPECT_DOUBLE_EQ(lanczos3(0.7), lanczos3(-0.7));
  // sinc(0.5) * sinc(0.5 / 3)
  double pi = 3.14159265358979323846;
  EXPECT_NEAR(lanczos3(0.5), (std::sin(pi * 0.5) / (pi * 0.5)) * (std::sin(pi / 6) / (pi / 6)), 1e-12);
}

TEST(LanczosResize, ConstantImagesStayConstant) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  // Shrinking by large and odd factors, enlarging, and changing the aspect.
  const Case cases[] = {{876, 876, 16, 16}, {876, 876, 64, 64}, {7, 5, 3, 2}, {4, 4, 13, 9}, {1, 1, 5, 5}, {9, 1, 2, 1}};
  for (const Case& c : cases) {
    RgbaImage out = resize_lanczos3(filled(c.sw, c.sh, 10, 128, 250, 77), c.dw, c.dh);
    ASSERT_EQ(out.width, c.dw);
    ASSERT_EQ(out.height, c.dh);
    ASSERT_EQ(out.pixels.size(), size_t{c.dw} * c.dh * 4);
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], 10) << c.sw << "->" << c.dw;
      ASSERT_EQ(out.pixels[i + 1], 128) << c.sw << "->" << c.dw;
      ASSERT_EQ(out.pixels[i + 2], 250) << c.sw << "->" << c.dw;
      ASSERT_EQ(out.pixels[i + 3], 77) << c.sw << "->" << c.dw;
    }
  }
}

TEST(LanczosResize, SameSizeIsExact) {
  RgbaImage img{5, 3, {}};
  for (uint32_t i = 0; i < 5 * 3 * 4; ++i) img.pixels.push_back(static_cast<uint8_t>(i * 37 + 11));
  RgbaImage out = resize_lanczos3(img, 5, 3);
  EXPECT_EQ(out.pixels, img.pixels);
}

TEST(LanczosResize, ShrinkingAveragesEverySourcePixel) {
  // Two bright columns (x = 39 and 40) of an 80-wide image shrunk to 8: output centres fall
  // at 35 and 45, 4.5 and 5.5 source pixels from them. An unwidened kernel (reach 3) would
  // miss them entirely; the widened one (reach 30) sees them from both sides alike.
  RgbaImage img = filled(80, 1, 0, 0, 0, 255);
  for (uint32_t x : {39u, 40u})
    for (int c = 0; c < 3; ++c) img.pixels[x * 4 + c] = 255;
  RgbaImage out = resize_lanczos3(img, 8, 1);
  EXPECT_GE(channel(out, 3, 0, 0), 20);
  EXPECT_EQ(channel(out, 3, 0, 0), channel(out, 4, 0, 0)) << "symmetric about the columns";
  EXPECT_EQ(channel(out, 0, 0, 0), 0) << "34.5 source pixels away: beyond the widened reach";
  EXPECT_EQ(channel(out, 7, 0, 0), 0);

  // A one-pixel checkerboard shrinks to even grey.
  RgbaImage checker{64, 64, {}};
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      uint8_t v = (x + y) % 2 ? 255 : 0;
      checker.pixels.insert(checker.pixels.end(), {v, v, v, 255});
    }
  RgbaImage grey = resize_lanczos3(checker, 16, 16);
  for (size_t i = 0; i < grey.pixels.size(); i += 4) ASSERT_NEAR(grey.pixels[i], 128, 1) << i / 4;
}

TEST(LanczosResize, RingingIsClampedNotWrapped) {
  // A hard black-to-white edge enlarged 4x overshoots past 255 just after the edge and
  // below 0 just before it. Clamped, the bright side stays bright and the dark side dark;
  // a wrapped value would turn an overshoot into a near-black pixel on the bright side.
  RgbaImage edge = filled(8, 1, 0, 0, 0, 255);
  for (uint32_t x = 4; x < 8; ++x)
    for (int c = 0; c < 3; ++c) edge.pixels[x * 4 + c] = 255;
  RgbaImage out = resize_lanczos3(edge, 32, 4);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 12; ++x) EXPECT_LE(channel(out, x, y, 0), 12) << x;
    for (uint32_t x = 18; x < 32; ++x) EXPECT_GE(channel(out, x, y, 0), 240) << x;
    EXPECT_EQ(channel(out, 31, y, 0), 255);
  }
}

TEST(LanczosResize, EmptyMalformedInputOrZeroTargetGivesNoPixels) {
  EXPECT_TRUE(resize_lanczos3(RgbaImage{}, 16, 16).pixels.empty());
  EXPECT_TRUE(resize_lanczos3(filled(4, 4, 1, 2, 3, 4), 0, 16).pixels.empty());
  // A buffer shorter than its declared size must not be read past its end.
  RgbaImage short_rows = filled(64, 64, 1, 2, 3, 4);
  short_rows.pixels.resize(64 * 4);
  EXPECT_TRUE(resize_lanczos3(short_rows, 16, 16).pixels.empty());
}

}  // namespace
}  // namespace sorvane
