// Option matching and value parsing for the start-up.
#include "app/launch_options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/stop.h"

namespace sorvane {

namespace {

constexpr std::array<std::string_view, 7> BENCHMARK_SCENES = {
    "gas", "solid", "mixed", "liquid", "organic", "biology", "granular"};

}  // namespace

// Looks at every argument, also one that stands as the value of another option.
bool has_option(Arguments args, std::string_view option) {
  for (const std::string& a : args) {
    if (a == option) return true;
  }
  return false;
}

// The returned view points into the argument strings and is valid only while they live;
// read_benchmark_options copies what it keeps.
std::optional<std::string_view> option_value(Arguments args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      // Only the first occurrence counts, even when it has no value.
      if (i + 1 >= args.size()) return std::nullopt;
      return std::string_view(args[i + 1]);
    }
  }
  return std::nullopt;
}

// Numbers outside the range are clamped, while text that fails to parse falls back: "0" gives 4,
// "200000" gives 100000, but a number too large for 64 bits gives the default of 10000, not the
// maximum.
uint64_t parse_benchmark_count(std::optional<std::string_view> text) {
  if (!text) return BENCHMARK_DEFAULT_COUNT;
  std::string_view s = *text;
  // Only one sign is removed, so "++5" still starts with '+' and is refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return BENCHMARK_DEFAULT_COUNT;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // from_chars would take a '-' for signed types only, but check every byte anyway: the
  // whole text must be digits.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() < '0' || s.front() > '9') {
    return BENCHMARK_DEFAULT_COUNT;
  }
  if (value < BENCHMARK_MIN_COUNT) return BENCHMARK_MIN_COUNT;
  if (value > BENCHMARK_MAX_COUNT) return BENCHMARK_MAX_COUNT;
  return value;
}

double parse_benchmark_seconds(std::optional<std::string_view> text, double fallback,
                               double floor) {
  if (!text) return fallback;
  std::string_view s = *text;
  // from_chars takes a leading '-' but not '+'; a float parser takes either, once.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-3" would be read as -3 once its plus is gone.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return fallback;
  }
  if (s.empty()) return fallback;
  double value = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value,
                                   std::chars_format::general);
  // Trailing text such as in "20s" gives the fallback. This is tested before the range error, for
  // which from_chars still reports where the number ended.
  if (end != s.data() + s.size()) return fallback;
  if (ec == std::errc::result_out_of_range) {
    // Too large a magnitude reads as infinity, too small as zero, as a float parser does.
    bool negative = s.front() == '-';
    // On a range error from_chars leaves the value untouched, so the sign of the exponent decides:
    // "1e999" becomes infinity, "1e-999" becomes zero and is then raised to the floor if that is
    // higher.
    std::size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    value = tiny ? (negative ? -0.0 : 0.0) : (negative ? -INFINITY : INFINITY);
  } else if (ec != std::errc()) {
    return fallback;
  }
  // A NaN compares false with everything, so the comparison below would let it through.
  if (std::isnan(value)) return floor;
  return value < floor ? floor : value;
}

std::optional<BenchmarkOptions> read_benchmark_options(Arguments args) {
  std::optional<std::string_view> scene = option_value(args, "--benchmark-scene");
  if (!scene) return std::nullopt;
  bool known = false;
  for (std::string_view name : BENCHMARK_SCENES) known = known || name == *scene;
  // Tested before any other option is read, so a wrong name ends the start-up whatever else was
  // given.
  if (!known) stop("unknown benchmark scene");

  BenchmarkOptions o;
  o.scene = std::string(*scene);
  if (auto report = option_value(args, "--benchmark-report")) {
    o.report_path = std::string(*report);
  } else {
    // For the scene "gas" this gives "target/windowed-gas.json".
    o.report_path = fmt::format("target/windowed-{}.json", o.scene);
  }
  o.particle_count = parse_benchmark_count(option_value(args, "--benchmark-count"));
  // The run lasts at least one second, so "0.2" becomes 1.0, while the warm-up may be zero.
  o.seconds = parse_benchmark_seconds(option_value(args, "--benchmark-seconds"), 20.0, 1.0);
  o.warmup = parse_benchmark_seconds(option_value(args, "--benchmark-warmup"), 5.0, 0.0);
  if (auto profile = option_value(args, "--benchmark-profile")) o.profile = std::string(*profile);
  o.keep_open = has_option(args, "--benchmark-keep-open");
  return o;
}

// The null test must come first, because a string_view cannot be built from a null pointer. Values
// such as "true" or "01" do not count.
bool cpu_mode_from_env(const char* value) {
  return value != nullptr && std::string_view(value) == "1";
}

// On by default: unset, empty or any text but "0" keeps the request.
bool gpu_circles_from_env(const char* value) {
  return value == nullptr || std::string_view(value) != "0";
}

// Either source is enough; a variable set to "0" does not cancel "--cpu".
bool cpu_mode_requested(Arguments args, const char* env_value) {
  return cpu_mode_from_env(env_value) || has_option(args, "--cpu");
}

}  // namespace sorvane
