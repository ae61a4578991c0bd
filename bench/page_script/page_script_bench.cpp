// The page script as a request gets it: the embedded table's lookup and the copy handed to the
// web view, beside a plain memcpy of the same bytes (the floor of any answer that hands over its
// own copy). Only the memcpy is timed: its buffer is allocated and written to beforehand, outside
// the timed region, so the baseline pays neither for zero-filling nor for first touches of pages. The first request, which decodes the Brotli stream once,
// is measured beside one bare Brotli decode of the same stream. Prints measure lines:
//   measure <name> <vantrel> <baseline> <ratio>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "assets/frontend_assets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::assets::FrontendAssetTable;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Keeps the optimiser from dropping a copy nobody reads.
volatile std::uint8_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  const auto& table = FrontendAssetTable::embedded();
  const vantrel::assets::AssetEntry* script = nullptr;
  // The largest script: the entry script that index.html loads; the views' chunks are smaller.
  for (const auto& entry : table.entries())
    if (entry.content_type.starts_with("text/javascript") && (!script || entry.brotli.size() > script->brotli.size()))
      script = &entry;
  if (script == nullptr) {
    std::fprintf(stderr, "the embedded table holds no script\n");
    return 1;
  }

  // The first request decodes; one bare decode of the same stream beside it.
  auto start = Clock::now();
  const auto first = table.get(script->path);
  const double first_us = micros(Clock::now() - start);
  if (!first) {
    std::fprintf(stderr, "the embedded script does not decode\n");
    return 1;
  }
  start = Clock::now();
  const auto decoded = vantrel::assets::brotli_decompress(script->brotli);
  const double decode_us = micros(Clock::now() - start);
  if (!decoded || *decoded != *first) {
    std::fprintf(stderr, "the served script differs from its stream\n");
    return 1;
  }
  const std::size_t size = first->size();

  // Interleaved: one request, one memcpy, so both see the same load; the minimum and the median.
  std::vector<double> served(static_cast<std::size_t>(rounds));
  std::vector<double> copied(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    start = Clock::now();
    const auto bytes = table.get(script->path);
    served[static_cast<std::size_t>(i)] = micros(Clock::now() - start);
    g_sink = g_sink + (*bytes)[static_cast<std::size_t>(i) % size];

    std::vector<std::uint8_t> copy(size, static_cast<std::uint8_t>(i));
    start = Clock::now();
    std::memcpy(copy.data(), first->data(), size);
    copied[static_cast<std::size_t>(i)] = micros(Clock::now() - start);
    g_sink = g_sink + copy[static_cast<std::size_t>(i) % size];
  }
  std::sort(served.begin(), served.end());
  std::sort(copied.begin(), copied.end());
  const double served_median = served[served.size() / 2];
  const double copied_median = copied[copied.size() / 2];

  std::printf("page script: %zu bytes, %zu Brotli; %d requests; request min %.1f us, memcpy min %.1f us\n", size,
              script->brotli.size(), rounds, served.front(), copied.front());
  std::printf("measure page_script_request_us %.1f %.1f %.2f\n", served_median, copied_median,
              served_median / copied_median);
  std::printf("measure page_script_first_request_us %.1f %.1f %.2f\n", first_us, decode_us, first_us / decode_us);
  return 0;
}
