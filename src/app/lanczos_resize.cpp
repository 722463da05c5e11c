// Lanczos-3 resampling in two passes. For each output row (then column) a weight table is
// built once: the source index range under the widened kernel and one normalised weight
// per index. The vertical pass keeps floats so the image is rounded only once, at the end.
#include "app/lanczos_resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/numbers.h"

namespace sorvane {
namespace {

constexpr double LOBES = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

struct Taps {
  uint32_t first = 0;           // first source index
  std::vector<float> weights;   // one per source index from `first` on, summing to 1
};

// Weights of every output index along one axis of `src_len` -> `dst_len` samples.
std::vector<Taps> make_taps(uint32_t src_len, uint32_t dst_len) {
  std::vector<Taps> taps(dst_len);
  double scale = static_cast<double>(src_len) / dst_len;
  // Shrinking widens the kernel so it averages over all covered source pixels.
  double stretch = std::max(scale, 1.0);
  double support = LOBES * stretch;
  for (uint32_t o = 0; o < dst_len; ++o) {
    double centre = (o + 0.5) * scale;  // in source pixel units, pixel i spans [i, i + 1)
    int64_t lo = std::max<int64_t>(to_i64(std::floor(centre - support)), 0);
    int64_t hi = std::min<int64_t>(to_i64(std::ceil(centre + support)), src_len);
    std::vector<double> w;
    double sum = 0.0;
    for (int64_t i = lo; i < hi; ++i) {
      double v = lanczos3((i + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    Taps& t = taps[o];
    t.first = static_cast<uint32_t>(lo);
    t.weights.resize(w.size());
    // The sum is at least the centre tap's weight near 1 for any sensible size; guard
    // anyway so a degenerate table cannot divide by zero.
    double norm = sum != 0.0 ? 1.0 / sum : 0.0;
    for (size_t k = 0; k < w.size(); ++k) t.weights[k] = static_cast<float>(w[k] * norm);
  }
  return taps;
}

uint8_t to_channel(float v) {
  return static_cast<uint8_t>(std::clamp(to_i32(std::round(v)), 0, 255));
}

}  // namespace

double lanczos3(double x) {
  if (std::abs(x) >= LOBES) return 0.0;
  return sinc(x) * sinc(x / LOBES);
}

RgbaImage resize_lanczos3(const RgbaImage& source, uint32_t width, uint32_t height) {
  RgbaImage out;
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return out;
  // The passes index rows by the declared size; a short buffer would be read past its end.
  if (source.pixels.size() != static_cast<size_t>(source.width) * source.height * 4) return out;
  const uint32_t sw = source.width;
  const std::vector<Taps> rows = make_taps(source.height, height);
  const std::vector<Taps> cols = make_taps(sw, width);

  // Vertical pass: source width x target height, floats.
  std::vector<float> mid(static_cast<size_t>(sw) * height * 4, 0.0f);
  for (uint32_t y = 0; y < height; ++y) {
    const Taps& t = rows[y];
    float* dst = &mid[static_cast<size_t>(y) * sw * 4];
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const uint8_t* src = &source.pixels[static_cast<size_t>(t.first + k) * sw * 4];
      for (size_t i = 0; i < static_cast<size_t>(sw) * 4; ++i) dst[i] += w * src[i];
    }
  }

  // Horizontal pass: target width x target height, rounded to bytes.
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const float* src_row = &mid[static_cast<size_t>(y) * sw * 4];
    uint8_t* dst_row = &out.pixels[static_cast<size_t>(y) * width * 4];
    for (uint32_t x = 0; x < width; ++x) {
      const Taps& t = cols[x];
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float w = t.weights[k];
        const float* p = &src_row[(t.first + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
      }
      for (int c = 0; c < 4; ++c) dst_row[x * 4 + c] = to_channel(acc[c]);
    }
  }
  return out;
}

}  // namespace sorvane
