// What the command line and the environment decide at start: the windowed benchmark's
// options, the plain flags and the two environment switches.
//
// There is no general parser: each option is looked for by its exact text when the start-up
// needs it. An option matches only an argument equal to it byte for byte; the first
// occurrence counts; a value is the next argument, whatever it is; anything else is ignored.
// The program path takes part in every scan. Pure functions over the argument list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

using Arguments = std::span<const std::string>;

// The benchmark's options as typed; the profile is checked only when it is applied.
struct BenchmarkOptions {
  std::string scene;
  std::string report_path;
  uint64_t particle_count = 10000;
  double seconds = 20.0;
  double warmup = 5.0;
  std::string profile = "default";
  bool keep_open = false;
};

inline constexpr uint64_t BENCHMARK_DEFAULT_COUNT = 10000;
inline constexpr uint64_t BENCHMARK_MIN_COUNT = 4;
inline constexpr uint64_t BENCHMARK_MAX_COUNT = 100000;

// True when some argument is exactly `option`.
bool has_option(Arguments args, std::string_view option);

// The argument after the first occurrence of `option`; none when the option is absent or
// is the last argument.
std::optional<std::string_view> option_value(Arguments args, std::string_view option);

// An optional '+' and decimal digits only, fitting 64 bits, clamped to [4, 100000];
// any other text (or none) gives 10,000.
uint64_t parse_benchmark_count(std::optional<std::string_view> text);

// A decimal float (sign, fraction, exponent, inf, infinity, nan), at least `floor`; NaN
// gives `floor`, text that does not parse (or none) gives `fallback`.
double parse_benchmark_seconds(std::optional<std::string_view> text, double fallback,
                               double floor);

// None without a scene (absent, or the option is last). A name that is not one of the
// seven scenes stops the program with "unknown benchmark scene".
std::optional<BenchmarkOptions> read_benchmark_options(Arguments args);

// `SORVANE_CPU`: exactly "1" selects CPU mode. `value` null when unset.
bool cpu_mode_from_env(const char* value);
// `SORVANE_GPU_CIRCLES`: exactly "0" turns the request for GPU circles off.
bool gpu_circles_from_env(const char* value);

// CPU mode: the variable, else "--cpu" among the arguments.
bool cpu_mode_requested(Arguments args, const char* env_value);

}  // namespace sorvane
