// How smoothly the real program's page scrolls under the wheel in its own web view (WebKitGTK,
// software rendering under Xvfb): the program is started signed in against the fake server
// program (the end-to-end runs' fixtures, tests/e2e/support) with N transcripts and N recordings
// seeded in its stored page state (bench/history/history_seed.hpp), its window sized to
// 1400 x 900, and a fast wheel turned with the X pointer (xdotool: 40 notches, 25 ms apart) over
// Voice's list, over Studio's list, and over Settings, whose page is the baseline in the same run.
//
// A probe in the page counts its frames (requestAnimationFrame) from the first wheel event to the
// last frame in which the scrolled box moved, and in each frame over a list looks whether the
// box's visible part is covered by drawn entries (an empty band is an uncovered run of over 8 px).
//
//   scroll_<view>_fps_<N>          frames a second while the wheel scrolls the list; against
//                                  Settings' frames a second under the same wheel
//   scroll_<view>_band_pct_<N>     the share of those frames that showed an empty band (percent);
//                                  against Settings (0: it draws all it holds)
//
// Prints `measure <name> <vantrel> <baseline> <ratio>`; no figure fails the run. A step that
// cannot be done (the program does not start, a view never shows, nothing scrolls) fails the run
// with its reason. Run it through bench/scroll/run.sh (a display, a session bus and a keyring).
//   bench_scroll [rounds] [gtest flags]   (--gtest_filter=*Hundred* for the small history alone)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_tools.hpp"
#include "history_seed.hpp"
#include "page.hpp"
#include "page_bench.hpp"
#include "signed_in_fixture.hpp"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;

int g_rounds = 3;
constexpr std::chrono::milliseconds kBound = 10min;
constexpr int kWidth = 1400;
constexpr int kHeight = 900;
constexpr int kNotches = 40;
constexpr int kNotchMs = 25;

using bench::median;

bench::PageFigures& figures() {
  static bench::PageFigures all;
  return all;
}

// The box the wheel scrolls in a view (a list's own box, else the main area), scrolled back to
// its top; the centre of its visible part and its height, in page coordinates.
constexpr const char* kTargetScript = R"js(
const view = arguments[0];
const section = document.querySelector(`section[data-view='${view}']`);
if (!section) return null;
const box = section.querySelector("[data-testid='list-box']") || document.querySelector("main");
box.scrollTop = 0;
const r = box.getBoundingClientRect();
const bottom = Math.min(r.bottom, innerHeight);
return { x: Math.round(r.left + r.width / 2), y: Math.round((r.top + bottom) / 2), scrollable: box.scrollHeight - box.clientHeight };
)js";

// Counts the page's frames and, over a list, the frames whose visible part of the box holds an
// uncovered band; notes the first wheel event and every frame in which the box had moved.
constexpr const char* kProbeScript = R"js(
const view = arguments[0];
const section = document.querySelector(`section[data-view='${view}']`);
const box = section.querySelector("[data-testid='list-box']") || document.querySelector("main");
const list = box.matches("[data-testid='list-box']");
const probe = { frames: [], moved: [], bands: [], wheel: null, wheels: 0, running: true };
window.__VT_SCROLL_PROBE__ = probe;
box.addEventListener("wheel", () => { probe.wheels += 1; if (probe.wheel === null) probe.wheel = performance.now(); }, { capture: true, passive: true });
let last = box.scrollTop;
const band = () => {
  const r = box.getBoundingClientRect();
  const top = Math.max(r.top, 0), bottom = Math.min(r.bottom, innerHeight);
  const spans = [...box.querySelectorAll(":scope > ul > li")].map((e) => e.getBoundingClientRect())
    .filter((e) => e.bottom > top && e.top < bottom).sort((a, b) => a.top - b.top);
  let covered = top;
  for (const s of spans) {
    if (s.top - covered > 8) return true;
    covered = Math.max(covered, s.bottom);
  }
  // The end of the list may leave the rest of the box empty.
  return bottom - covered > 8 && box.scrollTop + box.clientHeight < box.scrollHeight - 1;
};
const frame = (t) => {
  if (!probe.running) return;
  probe.frames.push(t);
  if (box.scrollTop !== last) { probe.moved.push(t); last = box.scrollTop; }
  if (list && probe.wheel !== null && band()) probe.bands.push(t);
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return true;
)js";
constexpr const char* kReadScript = R"js(
const probe = window.__VT_SCROLL_PROBE__;
if (!probe) return null;
probe.running = false;
return { frames: probe.frames, moved: probe.moved, bands: probe.bands, wheel: probe.wheel, wheels: probe.wheels,
  top: (document.querySelector("section [data-testid='list-box']") || document.querySelector("main")).scrollTop };
)js";

// Waits for two frames of the page: it is drawn (a web view that is not shown runs none).
constexpr const char* kFramesRunScript = R"js(
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
)js";

std::string nav_button(const std::string& label) {
  return "//nav[@aria-label='Main navigation']//button[starts-with(normalize-space(.), " + page::xpath_literal(label) + ")]";
}

class ScrollBench : public SignedInTest {
 protected:
  void run(std::size_t size);

 private:
  void record(const std::string& measure, double value) { bench::record_figure(figures(), size_, measure, value); }
  // Finds the web view's place in the window: the pointer moved over the page, where the page sees it.
  void find_offset();
  void measure_wheel(const std::string& view, const std::string& label);

  std::size_t size_ = 0;
  std::string window_;
  std::pair<int, int> offset_{0, 0};
};

void ScrollBench::find_offset() {
  WebDriverSession& s = *session;
  ASSERT_TRUE(s.execute(R"js(window.__VT_POINTER__ = null;
document.addEventListener("mousemove", (e) => { window.__VT_POINTER__ = [e.clientX, e.clientY]; }, true); return true;)js"));
  const int px = kWidth / 4, py = kHeight / 2;
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "--window", window_, std::to_string(px), std::to_string(py)}, scratch));
  Json pointer;
  ASSERT_TRUE(within(kBound, [&] {
    auto at = s.execute("return window.__VT_POINTER__;");
    if (at) pointer = *at;
    return pointer.is_array();
  })) << "the page saw no pointer";
  std::this_thread::sleep_for(300ms);
  if (auto at = s.execute("return window.__VT_POINTER__;"); at && at->is_array()) pointer = *at;
  offset_ = {px - pointer[0].get<int>(), py - pointer[1].get<int>()};
}

void ScrollBench::measure_wheel(const std::string& view, const std::string& label) {
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::click(s, nav_button(label), kBound));
  ASSERT_PAGE(page::wait_present(s, "//section[@data-view='" + view + "']", kBound));
  std::this_thread::sleep_for(1s);  // the view's first frames
  auto target = s.execute(kTargetScript, Json::array({view}));
  ASSERT_TRUE(target && target->is_object()) << view << " has no box to scroll";
  ASSERT_GT((*target)["scrollable"].get<double>(), 0) << view << " does not scroll at " << kWidth << " x " << kHeight;
  const int x = (*target)["x"].get<int>() + offset_.first, y = (*target)["y"].get<int>() + offset_.second;
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "--window", window_, std::to_string(x), std::to_string(y)}, scratch));
  std::this_thread::sleep_for(500ms);  // the scroll back to the top drawn
  auto drawn = s.execute_async(kFramesRunScript, Json::array(), kBound + 15s);
  ASSERT_TRUE(drawn && *drawn == true) << "the page draws no frame: " << (drawn ? drawn->dump() : drawn.error());
  ASSERT_TRUE(s.execute(kProbeScript, Json::array({view})));
  ASSERT_TRUE(xdotool({"click", "--repeat", std::to_string(kNotches), "--delay", std::to_string(kNotchMs), "5"}, scratch));
  std::this_thread::sleep_for(1500ms);  // a scroll still moving after the last notch
  auto read = s.execute(kReadScript);
  ASSERT_TRUE(read && read->is_object()) << "the probe was lost";
  ASSERT_TRUE((*read)["wheel"].is_number()) << "the page saw no wheel event over " << view;
  const auto moved = (*read)["moved"].get<std::vector<double>>();
  ASSERT_FALSE(moved.empty()) << view << " did not scroll: " << (*read)["frames"].size() << " frames, "
                              << (*read)["wheels"] << " wheel events, scrolled to " << (*read)["top"];
  const double from = (*read)["wheel"].get<double>(), to = moved.back();
  const auto frames = (*read)["frames"].get<std::vector<double>>();
  const auto bands = (*read)["bands"].get<std::vector<double>>();
  const auto in = [&](double t) { return t >= from && t <= to; };
  const double count = static_cast<double>(std::ranges::count_if(frames, in));
  const double banded = static_cast<double>(std::ranges::count_if(bands, in));
  const double seconds = std::max(to - from, 1.0) / 1000.0;
  record(view + "_fps", count / seconds);
  record(view + "_band_pct", count > 0 ? 100.0 * banded / count : 0.0);
}

void ScrollBench::run(std::size_t size) {
  size_ = size;
  LaunchOptions options;
  options.env = {{"VANTREL_SERVER_URL", fake_url}};
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell_with_texts(bench::seeded_state_text({size, size}),
                                                          R"({"videoShortcut":"Control+Shift+R","voiceShortcut":"Control+Shift+D"})",
                                                          options));
  auto timeouts = session->set_script_timeout(kBound);
  ASSERT_TRUE(timeouts) << timeouts.error();
  auto found = main_window(program.pid(), scratch);
  ASSERT_TRUE(found) << "no window of the program on the display";
  window_ = *found;
  ASSERT_TRUE(xdotool({"windowsize", "--sync", window_, std::to_string(kWidth), std::to_string(kHeight)}, scratch));
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", window_}, scratch) || xdotool({"windowfocus", "--sync", window_}, scratch));
  ASSERT_TRUE(within(kBound, [&] {
    auto w = session->execute("return window.innerWidth;");
    return w && w->is_number() && w->get<int>() == kWidth;
  })) << "the page is not " << kWidth << " px wide";
  ASSERT_NO_FATAL_FAILURE(find_offset());
  // A round turns the wheel over each view in turn, so a change of the machine's load between
  // rounds reaches the baseline and the lists alike.
  for (int round = 0; round < g_rounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(measure_wheel("settings", "Settings"));
    ASSERT_NO_FATAL_FAILURE(measure_wheel("voice", "Voice"));
    ASSERT_NO_FATAL_FAILURE(measure_wheel("studio", "Studio"));
  }
  EXPECT_TRUE(program.running()) << logs();
}

TEST_F(ScrollBench, HundredItems) { run(100); }
TEST_F(ScrollBench, TenThousandItems) { run(10'000); }

void print_measures() {
  for (auto& [size, by] : figures()) {
    const double settings = median(by["settings_fps"]);
    for (const std::string view : {"voice", "studio"}) {
      if (!by.contains(view + "_fps")) continue;
      const double fps = median(by[view + "_fps"]);
      std::printf("measure scroll_%s_fps_%zu %.1f %.1f %.2f\n", view.c_str(), size, fps, settings, settings > 0 ? fps / settings : 0.0);
      const double band = median(by[view + "_band_pct"]);
      std::printf("measure scroll_%s_band_pct_%zu %.1f %.1f %.2f\n", view.c_str(), size, band, 0.0, 0.0);
    }
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace vantrel::e2e

int main(int argc, char** argv) {
  return vantrel::bench::run_page_bench("bench_scroll", argc, argv, vantrel::e2e::g_rounds, vantrel::e2e::print_measures);
}
