// Template filling: process_template on three 1 MiB templates, beside the floor of any filling,
// one linear pass that copies the bytes and counts the "{{" in them. One line a measure:
// `measure <name> <vantrel ms> <baseline ms> <ratio>` (medians of several runs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "job_processors/prompt_template.hpp"

namespace {

using vantrel::job_processors::process_template;
using vantrel::job_processors::UnifiedPromptContext;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 1u << 20;
constexpr int kRuns = 5;

template <typename F>
double median_ms(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto begin = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The floor: every byte looked at once and copied.
std::size_t linear_scan(std::string_view text, std::string& out) {
  out.assign(text);
  std::size_t opens = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) opens += text[i] == '{' && text[i + 1] == '{';
  return opens;
}

}  // namespace

int main() {
  UnifiedPromptContext context;
  context.project_directory = "/home/me/project";
  context.model_name = "openai/gpt-4o";
  context.session_name = "Session";

  std::string braces(kSize, '{');
  braces += "MODEL_NAME}}";
  std::string names;
  while (names.size() < kSize) names += "{{NOT_A_NAME ";
  names += "{{MODEL_NAME}}";
  std::string prose;
  while (prose.size() < kSize) prose += "Use {{MODEL_NAME}} in {{SESSION_NAME}} for {{TASK_TYPE}}.\n\n\n{{LANGUAGE}}\n";

  const struct {
    const char* name;
    const std::string* text;
  } cases[] = {{"prompt_template_brace_run_1mib", &braces},
               {"prompt_template_unknown_names_1mib", &names},
               {"prompt_template_prose_1mib", &prose}};
  std::size_t sink = 0;
  for (const auto& c : cases) {
    std::string copy;
    const double ours = median_ms([&] { sink += process_template(*c.text, context, "2026-01-02").size(); });
    const double floor = median_ms([&] { sink += linear_scan(*c.text, copy); });
    std::printf("measure %s %.3f %.3f %.2f\n", c.name, ours, floor, floor > 0 ? ours / floor : 0.0);
  }
  return sink == 0 ? 1 : 0;
}
