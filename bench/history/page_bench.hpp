#pragma once
// What the benchmarks on the real program's page (bench_history, bench_scroll) share: the figures
// of a run by history size and measure, their medians, and the program's main.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::bench {

// The figures of a run: history size -> measure -> one figure a round.
using PageFigures = std::map<std::size_t, std::map<std::string, std::vector<double>>>;

// The middle figure of a measure's rounds (the mean of the middle two for an even count; 0 for none).
inline double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps a round's figure and prints it at once ("# 100 items, voice_fps: 58.2"), so that a run cut
// short still shows what it measured.
inline void record_figure(PageFigures& figures, std::size_t size, const std::string& measure, double value,
                          std::string_view unit = {}) {
  figures[size][measure].push_back(value);
  std::printf("# %zu items, %s: %.1f%s%.*s\n", size, measure.c_str(), value, unit.empty() ? "" : " ",
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

// The main of a page benchmark `name`: its gtest steps, with argv[1] the rounds of each measure
// (at least 1; `rounds` keeps its value without it), then `print_measures`, which runs after a
// step that could not be done too and prints what was measured. Fails when a step failed.
inline int run_page_bench(const char* name, int argc, char** argv, int& rounds, void (*print_measures)()) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  const int failed = RUN_ALL_TESTS();
  print_measures();
  if (failed) std::fprintf(stderr, "%s: a step could not be done (see above); the figures above are partial\n", name);
  return failed;
}

}  // namespace vantrel::bench
