/*
 * Checks how command-line arguments and environment values become benchmark settings, flags and
 * mode switches. The argument tests build their list with argv and pass it to the reader under
 * test, while the number parsers and environment switches are called directly with single texts.
 * Bad numbers fall back to a default or are clamped, and only an unknown scene name ends the
 * process.
 */
#include "app/launch_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// The program name goes first, as in a real argument vector, so a test lists only what follows it.
std::vector<std::string> argv(std::initializer_list<const char*> rest) {
  std::vector<std::string> a{"sorvane"};
  for (const char* s : rest) a.emplace_back(s);
  return a;
}

TEST(LaunchOptions, CountAcceptsOnlyPlainDigitsAndClamps) {
  struct Case {
    const char* text;
    uint64_t expected;
  };
  // Numbers out of range are clamped: 3 rises to 4 and 250000 drops to 100000. Text that is not a
  // number gives 10000, and so does the 25-digit one, which is not clamped to the maximum. One
  // leading plus is accepted, two are not.
  const Case cases[] = {
      {"3", 4},           {"250000", 100000},  {"+12000", 12000}, {"-5", 10000},
      {"12k", 10000},     {"", 10000},         {"+", 10000},      {" 12", 10000},
      {"1234567890123456789012345", 10000},    {"++5", 10000},    {"00042", 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_benchmark_count(std::string_view(c.text)), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(parse_benchmark_count(std::nullopt), 10000u);
}

TEST(LaunchOptions, SecondsParseLikeAFloatWithFloorAndFallback) {
  struct Case {
    const char* text;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A parsed value below the floor is raised to it, as 0.5 becomes 1.0, and NaN ends at the floor
  // too. Only text that does not parse as a whole, such as "3s", takes the fallback of 20.
  const Case seconds[] = {
      {"0.5", 1.0}, {"2.5e1", 25.0}, {"+7", 7.0}, {"inf", inf}, {"infinity", inf},
      {"NaN", 1.0}, {"abc", 20.0},   {"", 20.0},  {"1e999", inf}, {"3s", 20.0},
  };
  for (const Case& c : seconds) {
    EXPECT_EQ(parse_benchmark_seconds(std::string_view(c.text), 20.0, 1.0), c.expected)
        << '"' << c.text << '"';
  }
  // With the floor at 0 and the fallback at 5, the result shows which one applied: -3 parses, so
  // it gets the floor.
  EXPECT_EQ(parse_benchmark_seconds(std::string_view("-3"), 5.0, 0.0), 0.0);
  EXPECT_EQ(parse_benchmark_seconds(std::string_view("nan"), 5.0, 0.0), 0.0);
}

TEST(LaunchOptions, BenchmarkOptionsTakeFirstOccurrenceAndNextArgument) {
  auto a = argv({"--benchmark-scene", "gas", "--benchmark-scene", "solid", "--benchmark-report",
                 "--benchmark-count", "77", "--benchmark-keep-open"});
  auto o = read_benchmark_options(a);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->scene, "gas");
  // The report's value is the next argument even though it looks like an option, and
  // that same argument is still seen as the count option.
  EXPECT_EQ(o->report_path, "--benchmark-count");
  EXPECT_EQ(o->particle_count, 77u);
  EXPECT_TRUE(o->keep_open);
  EXPECT_EQ(o->profile, "default");
  EXPECT_EQ(o->seconds, 20.0);
  EXPECT_EQ(o->warmup, 5.0);

  // Without a report option the path is built from the scene name.
  auto d = read_benchmark_options(argv({"--benchmark-scene", "liquid"}));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->report_path, "target/windowed-liquid.json");
}

TEST(LaunchOptions, NoBenchmarkWithoutAScene) {
  EXPECT_FALSE(read_benchmark_options(argv({"--benchmark-count", "12"})).has_value());
  EXPECT_FALSE(read_benchmark_options(argv({"--benchmark-scene"})).has_value());
  // The value must be a separate argument; the form with an equals sign is not recognised.
  EXPECT_FALSE(read_benchmark_options(argv({"--benchmark-scene=gas"})).has_value());
}

TEST(LaunchOptionsDeathTest, UnknownSceneStops) {
  // Scene names are case-sensitive. The call ends its process, so EXPECT_EXIT runs it in a child
  // process and the other tests go on.
  EXPECT_EXIT(read_benchmark_options(argv({"--benchmark-scene", "Gas"})),
              testing::ExitedWithCode(1), "unknown benchmark scene");
}

TEST(LaunchOptions, FlagsMatchWholeArgumentsOnly) {
  auto a = argv({"--CPU", "--cpu=1", "--smoke-test"});
  EXPECT_FALSE(has_option(a, "--cpu"));
  EXPECT_TRUE(has_option(a, "--smoke-test"));
  EXPECT_TRUE(has_option(a, "sorvane"));  // the program path is scanned like the rest
  EXPECT_EQ(option_value(a, "--smoke-test"), std::nullopt);
}

TEST(LaunchOptions, EnvironmentSwitchesNeedTheirExactValue) {
  struct Case {
    const char* value;
    bool cpu;
    bool circles;
  };
  // The defaults are opposite: only "1" turns CPU mode on and only "0" turns circles off, so unset
  // or unknown text leaves CPU off and circles on.
  const Case cases[] = {{nullptr, false, true}, {"1", true, true},     {"0", false, false},
                        {"true", false, true},  {"01", false, true},   {"00", false, true},
                        {"", false, true},      {"false", false, true}};
  for (const Case& c : cases) {
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(cpu_mode_from_env(c.value), c.cpu) << shown;
    EXPECT_EQ(gpu_circles_from_env(c.value), c.circles) << shown;
  }
  EXPECT_TRUE(cpu_mode_requested(argv({"--cpu"}), "true"));
  EXPECT_FALSE(cpu_mode_requested(argv({}), "01"));
}

}  // namespace
}  // namespace sorvane
