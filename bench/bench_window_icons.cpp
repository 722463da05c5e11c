// Start-up cost of the window icons: decoding the embedded 876 x 876 picture and the
// three Lanczos-3 resamplings, which all run before the window opens.
#include <benchmark/benchmark.h>

#include "app/icon.h"
#include "app/lanczos_resize.h"
#include "sorvane_assets.h"

namespace {

void BM_DecodeIconPng(benchmark::State& state) {
  auto png = sorvane::assets::embedded_file("icon.png");
  for (auto _ : state) benchmark::DoNotOptimize(sorvane::decode_png_rgba(png));
}
BENCHMARK(BM_DecodeIconPng)->Unit(benchmark::kMillisecond);

void BM_ResizeIcon(benchmark::State& state) {
  sorvane::RgbaImage source = *sorvane::decode_png_rgba(sorvane::assets::embedded_file("icon.png"));
  const auto side = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sorvane::resize_lanczos3(source, side, side));
}
BENCHMARK(BM_ResizeIcon)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_MakeWindowIcons(benchmark::State& state) {
  auto png = sorvane::assets::embedded_file("icon.png");
  for (auto _ : state) benchmark::DoNotOptimize(sorvane::make_window_icons(png));
}
BENCHMARK(BM_MakeWindowIcons)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
