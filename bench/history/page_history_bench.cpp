// How the real program's page costs grow with the history a user keeps. The program is started
// signed in against the fake server program (the end-to-end runs' fixtures, tests/e2e/support),
// its stored page state ("state_v1") seeded as the page writes it with N transcripts and N
// recordings (history_seed.hpp; N = 0, 10, 1,000, 10,000 and 30,000), and driven through
// WebKitWebDriver. Each figure is the median of a few rounds, taken with the page's own clock
// (performance.now()), beside the same measure on a small history in the same run:
//
//   voice_shown / studio_shown   the page loaded again until the view's list is laid out on
//                                screen (its count says N, an entry lies in the window) and the
//                                page runs its next task; against the empty history
//   voice_shown_after_start      the program quit and started again, from its start until the
//                                Voice list is shown as above; against the empty history
//   dictation_longest_frame      the longest time between two frames of the page (rAF) while a
//                                dictation records for 10 s in the Voice view; against the empty
//                                history
//   dictation_longest_task       over the same 10 s, the longest wait of a task the page queues
//                                every 5 ms: how long its script thread was busy at a stretch
//                                (WebKit has no long-task observer); against the empty history
//   dictation_start              the click on "Start Dictation" until the program's "started"
//                                event reaches the page; against the empty history (the
//                                microphone's sink is kept rendering in small blocks by a stream
//                                of silence, as a microphone delivers, see run())
//   dictation_start_program      its first part: the click until the program's "started" (the
//                                page's call and FFmpeg's open)
//   dictation_start_delivery     its second: from there until the page has heard it
//   web_pss_after_20_dictations  the web process's memory (PSS, MB) after 20 short dictations, in a
//                                run of its own for each history that does only these (a run
//                                that first did the actions below would hold what they left,
//                                which the empty history, with nothing to act on, cannot match)
//   web_pss_growth_20_dictations  and how much it grew from the first to the 20th; against the
//                                empty history. A run driven by WebKitWebDriver draws with OpenGL
//                                (src/framework/gtk/compositing.hpp): on a machine without a GPU
//                                that is Mesa's llvmpipe, in the web process, whose heaps count in
//                                the figure. The `#` lines give each figure's anonymous memory and
//                                its pages of files (the libraries' code) apart
//   web_pss_after_20_dictations_cpu_drawn, web_pss_growth_20_dictations_cpu_drawn
//                                the same with the page drawn on the CPU, as a user of a machine
//                                without a GPU has it
//
// The actions, each against the same action with 10 items, measured until the page and the
// program's UI loop are free again, not only until the list shows the change:
//
//   delete_transcript            a click on a transcript's delete button until the list no longer
//                                holds it and the count is one less
//   select_transcript            a click on a transcript until it is the selected one
//   view_switch                  a click on Studio (or Voice) in the main navigation until that
//                                view's list is shown
//   dictation_landing            the program's "transcribed" event until the list holds the new
//                                transcript
//   search_keystroke             one keystroke in Studio's search field until the page runs its
//                                next task (the search "recording-1789" typed a character at a
//                                time, at least kSearchRounds times: the median of all their
//                                keystrokes, and the longest keystroke of each typing)
//   <action>_page_longest_task   from the action to 3 s after it shows: the longest wait of a task
//                                the page queues every 5 ms
//   <action>_ui_loop_longest     over the same time, the longest gap between the ticks of a 10 ms
//                                timer on the program's GTK loop (the loop probe of a build with
//                                the benchmarks, VANTREL_BENCH_LOOP_PROBE); no figure without it
//   <action>_written_kb          what the program's UI process wrote to disk (write_bytes of
//                                /proc/<pid>/io) from the action until its write of the state
//                                has landed
//
// The lists are checked every 5 ms by a task of the page, not on its frames: under Xvfb with
// software rendering the frames come every 100-800 ms, which would hide the page's own cost.
// Between rounds the bench waits for the page's write of its state (the key's updated_at), or 15 s
// without one.
//
// The page is found by what its lists keep whatever their rendering: the views' `data-view`
// sections, `data-testid` "voice-total", "voice-entry", "recordings-shown", "recording-entry" and
// "dictation-button", an entry's time (`span[title]`) and `aria-current`, the "Delete transcript"
// button's label, the "Search recordings" field, the main navigation's buttons and
// "Start Dictation" / "Stop Dictation" by their text.
//
// Prints `measure <name> <vantrel> <baseline> <ratio>` (milliseconds, MB or kB as named); no
// figure fails the run. A step that cannot be done (the program does not start, a list never
// shows, a wait passes its bound of 10 minutes) fails the run with its reason, after the lines of
// what was measured. Run it through bench/history/run.sh (a display, a session bus and a keyring
// of its own).
//   bench_history [rounds] [gtest flags]   (--gtest_filter=-*Thirty* leaves out 30,000)

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "dictation_events.hpp"
#include "fake_control.hpp"
#include "history_seed.hpp"
#include "page.hpp"
#include "page_bench.hpp"
#include "signed_in_fixture.hpp"
#include "tray_menu.hpp"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int g_rounds = 3;

// A wait for the page or the program that only guards against a hang: 10,000 items take long
// today.
constexpr std::chrono::milliseconds kBound = 10min;
// A dictation's start: FFmpeg's open, each of its inputs bounded, takes seconds at the most.
constexpr std::chrono::milliseconds kStartBound = 2min;
// How long a round waits for the page's write of its state after a load or a change before it
// takes it that none comes (a page that does not write an unchanged state).
constexpr std::chrono::milliseconds kWriteQuiet = 15s;
constexpr std::chrono::milliseconds kDictation = 10s;

using bench::median;
using test_support::web_processes_of;

// The figures of the run (ms unless their measure says otherwise).
bench::PageFigures& figures() {
  static bench::PageFigures all;
  return all;
}

// In the page: whether an element lies in the window, and whether the view's list ("voice" or
// "studio") is laid out on screen for `count` items: its count says so and an entry lies in the
// window.
#define VT_IN_WINDOW \
  "const inWindow = (e) => { const r = e.getBoundingClientRect(); return r.height > 0 && r.bottom > 0 && r.top < innerHeight; };\n"
#define VT_LIST_SHOWN                                                                                               \
  VT_IN_WINDOW                                                                                                      \
  "const listShown = (view, count) => {\n"                                                                          \
  "  const section = document.querySelector(`section[data-view='${view}']`);\n"                                     \
  "  if (!section) return false;\n"                                                                                 \
  "  const [counter, entry] = view === 'voice' ? ['voice-total', 'voice-entry'] : ['recordings-shown', 'recording-entry'];\n" \
  "  const total = section.querySelector(`[data-testid='${counter}']`);\n"                                          \
  "  if (!total || parseInt(total.textContent, 10) !== count) return false;\n"                                      \
  "  return count === 0 || [...section.querySelectorAll(`[data-testid='${entry}']`)].some(inWindow);\n"             \
  "};\n"

// Waits in the page until the view's list is shown (checked every 5 ms); once it is, the time of
// the next task the page runs (the page is usable again), on its own clock since the document
// began. `view` is "voice" or "studio".
constexpr const char* kShownScript = VT_LIST_SHOWN R"js(
const [view, count, boundMs, done] = arguments;
const kPollMs = 5;
const shown = () => listShown(view, count);
const check = () => {
  if (shown()) { setTimeout(() => done({ ms: performance.now() }), 0); return; }
  if (performance.now() > boundMs) { done({ error: "not shown", text: document.body.innerText.slice(0, 300) }); return; }
  setTimeout(check, kPollMs);
};
check();
)js";
// The same, the time given as milliseconds since the epoch.
constexpr const char* kShownAtScript = VT_LIST_SHOWN R"js(
const [view, count, boundMs, done] = arguments;
const check = () => {
  if (listShown(view, count)) { setTimeout(() => done({ at: performance.timeOrigin + performance.now() }), 0); return; }
  if (performance.now() > boundMs) { done({ error: "not shown", text: document.body.innerText.slice(0, 300) }); return; }
  setTimeout(check, 5);
};
check();
)js";

// Keeps the time of every frame of the page, of every run of a task queued every 5 ms (the gaps
// between them are how long the page's script thread was busy) and of the click on the dictation
// button.
constexpr const char* kFrameProbeScript = R"js(
const probe = { frames: [], tasks: [], click: null, running: true };
window.__VT_BENCH_PROBE__ = probe;
const frame = (t) => { if (!probe.running) return; probe.frames.push(t); requestAnimationFrame(frame); };
requestAnimationFrame(frame);
const task = () => { if (!probe.running) return; probe.tasks.push(performance.now()); setTimeout(task, 5); };
task();
document.addEventListener("click", (event) => {
  if (probe.click === null && event.target.closest && event.target.closest("[data-testid='dictation-button']")) probe.click = performance.now();
}, { capture: true });
return true;
)js";
constexpr const char* kFrameReadScript = R"js(
const probe = window.__VT_BENCH_PROBE__;
if (!probe) return null;
probe.running = false;
return { frames: probe.frames, tasks: probe.tasks, click: probe.click };
)js";

// The page's clock as epoch milliseconds (performance.timeOrigin + performance.now()): the same
// clock as the loop probe's ticks and the bench's own wall clock.
#define VT_NOW "const now = () => performance.timeOrigin + performance.now();\n"

// Starts a task the page queues every 5 ms, each run's time kept (epoch ms); the gaps between
// them are how long the page's script thread was busy. Answers the time it started.
constexpr const char* kTaskProbeStartScript = VT_NOW R"js(
const probe = { tasks: [], running: true };
window.__VT_BENCH_TASKS__ = probe;
const task = () => { if (!probe.running) return; probe.tasks.push(now()); setTimeout(task, 5); };
task();
return now();
)js";
constexpr const char* kTaskProbeReadScript = R"js(
const probe = window.__VT_BENCH_TASKS__;
if (!probe) return null;
probe.running = false;
return probe.tasks;
)js";

// The actions. Each answers {clicked, shown} (epoch ms: the action, and the first check that
// found its outcome on screen) or {error}; their outcomes are checked every 5 ms.
constexpr const char* kDeleteActionScript = VT_NOW R"js(
const [boundMs, done] = arguments;
const section = document.querySelector("section[data-view='voice']");
const total = () => parseInt(section.querySelector("[data-testid='voice-total']").textContent, 10);
const entry = [...section.querySelectorAll("[data-testid='voice-entry']")].find((e) => e.getAttribute("aria-current") !== "true");
if (!entry) { done({ error: "no transcript to delete" }); return; }
const time = entry.querySelector("span[title]");
const button = entry.querySelector("[aria-label='Delete transcript']");
if (!time || !button) { done({ error: "the transcript has no time or no delete button" }); return; }
const title = time.getAttribute("title");
const before = total();
const gone = () => total() === before - 1 &&
  ![...section.querySelectorAll("[data-testid='voice-entry'] span[title]")].some((e) => e.getAttribute("title") === title);
const clicked = now();
button.click();
const check = () => {
  if (gone()) { done({ clicked, shown: now() }); return; }
  if (now() - clicked > boundMs) { done({ error: "still shown" }); return; }
  setTimeout(check, 5);
};
setTimeout(check, 0);
)js";

constexpr const char* kSelectActionScript = VT_NOW VT_IN_WINDOW R"js(
const [boundMs, done] = arguments;
const section = document.querySelector("section[data-view='voice']");
const entries = [...section.querySelectorAll("[data-testid='voice-entry']")];
const entry = entries.find((e) => e.getAttribute("aria-current") !== "true" && inWindow(e));
if (!entry) { done({ error: "no other transcript in view to select" }); return; }
const title = entry.querySelector("span[title]")?.getAttribute("title");
if (!title) { done({ error: "the transcript has no time" }); return; }
const selected = () => [...section.querySelectorAll("[data-testid='voice-entry']")].some(
  (e) => e.getAttribute("aria-current") === "true" && e.querySelector("span[title]")?.getAttribute("title") === title);
// The entry selects through its own control (the element with the button role inside it).
const control = entry.querySelector("[role='button']") ?? entry;
const clicked = now();
control.click();
const check = () => {
  if (selected()) { done({ clicked, shown: now() }); return; }
  if (now() - clicked > boundMs) { done({ error: "not selected" }); return; }
  setTimeout(check, 5);
};
setTimeout(check, 0);
)js";

// Clicks the view's button in the main navigation (its label) until the view's list is shown
// as kShownScript sees it.
constexpr const char* kSwitchActionScript = VT_NOW VT_LIST_SHOWN R"js(
const [view, label, count, boundMs, done] = arguments;
const button = [...document.querySelectorAll("nav[aria-label='Main navigation'] button")].find(
  (b) => b.textContent.trim().startsWith(label) && b.getBoundingClientRect().height > 0);
if (!button) { done({ error: "no navigation button " + label }); return; }
const shown = () => listShown(view, count);
const clicked = now();
button.click();
const check = () => {
  if (shown()) { done({ clicked, shown: now() }); return; }
  if (now() - clicked > boundMs) { done({ error: view + " not shown", text: document.body.innerText.slice(0, 300) }); return; }
  setTimeout(check, 5);
};
setTimeout(check, 0);
)js";

// Waits until the Voice list's count says `count` (a transcript has landed); answers {shown}.
constexpr const char* kLandingScript = VT_NOW R"js(
const [count, boundMs, done] = arguments;
const started = now();
const check = () => {
  const total = document.querySelector("section[data-view='voice'] [data-testid='voice-total']");
  if (total && parseInt(total.textContent, 10) === count) { done({ shown: now() }); return; }
  if (now() - started > boundMs) { done({ error: "the transcript did not land", text: total ? total.textContent : null }); return; }
  setTimeout(check, 5);
};
check();
)js";

// Types `needle` into Studio's search field a character at a time, as the field's input events
// do; each keystroke's time runs to the next task the page runs after it. Then empties the field.
// Answers {clicked, shown, keystrokes, count}.
constexpr const char* kSearchActionScript = VT_NOW R"js(
const [needle, boundMs, done] = arguments;
const input = document.querySelector("section[data-view='studio'] input[aria-label='Search recordings']");
if (!input) { done({ error: "no search field" }); return; }
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
const type = (text) => { setValue.call(input, text); input.dispatchEvent(new Event("input", { bubbles: true })); };
const badge = () => document.querySelector("section[data-view='studio'] [data-testid='recordings-shown']")?.textContent ?? "";
const keystrokes = [];
const clicked = now();
const next = (i) => {
  if (i > needle.length) {
    const count = parseInt(badge(), 10);
    const shown = now();
    type("");
    setTimeout(() => done({ clicked, shown, keystrokes, count }), 0);
    return;
  }
  const t = now();
  type(needle.slice(0, i));
  setTimeout(() => { keystrokes.push(now() - t); next(i + 1); }, 0);
};
next(1);
)js";
#undef VT_NOW
#undef VT_LIST_SHOWN
#undef VT_IN_WINDOW

const std::string kMainNavigation = "//nav[@aria-label='Main navigation']";
std::string nav_button(const std::string& label) {
  return kMainNavigation + "//button[starts-with(normalize-space(.), " + page::xpath_literal(label) + ")]";
}
const std::string kStartDictation =
    "//button[@data-testid='dictation-button' and starts-with(normalize-space(.), 'Start Dictation')]";
const std::string kStopDictation =
    "//button[@data-testid='dictation-button' and starts-with(normalize-space(.), 'Stop Dictation')]";

struct Steps {
  bool views = false;      // Voice and Studio shown after a load
  bool actions = false;    // deletion, selection, view switch and search, each with what follows it
  bool dictation = false;  // the 10 s dictations: start, frames and tasks while recording
  // Short dictations (kOneARound: one a round), the first rounds of them measured as landings.
  int landings = 0;
  // The web process's memory across the landings (give 20 of them), which are then not measured.
  bool memory = false;
  // The page drawn on the CPU, as on a machine without a GPU outside a WebDriver run (a memory
  // run: its figures have names of their own).
  bool cpu_drawn = false;
};

constexpr std::chrono::milliseconds kAfterAction = 3s;
constexpr std::chrono::milliseconds kShortDictation = 1200ms;
constexpr int kMemoryDictations = 20;
constexpr int kOneARound = -1;
const std::string kSearchNeedle = "recording-1789";
constexpr int kSearchRounds = 5;

double epoch_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The longest part of a gap between consecutive times (ascending, `scale` per millisecond) that
// lies within [from_ms, until_ms]; a gap still open at the end counts up to `until_ms`.
double longest_gap_within(const std::vector<double>& times, double scale, double from_ms, double until_ms) {
  double longest = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double a = std::max(times[i - 1] / scale, from_ms), b = std::min(times[i] / scale, until_ms);
    if (b > a) longest = std::max(longest, b - a);
  }
  if (!times.empty() && times.back() / scale < until_ms)
    longest = std::max(longest, until_ms - std::max(times.back() / scale, from_ms));
  return longest;
}

// /proc/<pid>/<file>'s value of `field` ("write_bytes:", "Pss:"), or nothing.
std::optional<long long> proc_field(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  return std::nullopt;
}

class HistoryBench : public SignedInTest {
 protected:
  void run(std::size_t size, Steps steps);

 private:
  void record(const std::string& measure, double value, const char* unit = "ms") {
    bench::record_figure(figures(), size_, measure, value, unit);
  }
  // The stored state's last write (its updated_at), read beside the running program.
  std::int64_t state_written_at() const;
  std::string stored_view() const;
  // Waits until a write of the state after `since` has landed, or none came for kWriteQuiet.
  void wait_for_state_write(std::int64_t since) const;
  void show_view(const std::string& view, const std::string& label);
  void measure_shown(const std::string& view, std::size_t count);
  void measure_start(std::size_t count, const LaunchOptions& options);
  void measure_dictation(int round);
  // One action by `script` (it answers {clicked, shown}), then what follows it.
  void measure_action(const std::string& name, const char* script, const Json& args, bool writes = true);
  // What follows an action from `clicked` to kAfterAction after `shown` (epoch ms): the page's
  // longest task, the UI loop's longest gap, and the bytes written until the state's write.
  void measure_after(const std::string& name, double clicked, double shown, std::int64_t written,
                     std::optional<long long> bytes_before, bool writes);
  void measure_search();
  // A short dictation that lands a transcript; measured as a landing when `measured`.
  void short_dictation(int index, bool measured);
  // What a dictation that did not go on left to see: the events heard, the button and the status
  // line, and the threads of the program and its children.
  std::string dictation_scene();

  std::optional<long long> ui_written_bytes() const { return proc_field(program.pid(), "io", "write_bytes:"); }
  // The web process's memory (PSS, MB): in all, anonymous (the heaps), and of files (the pages of
  // the libraries it has run).
  struct WebPss {
    double all = 0, anonymous = 0, files = 0;
  };
  std::optional<WebPss> web_pss_mb() const;
  std::filesystem::path loop_probe_file() const { return scratch / "loop-probe.txt"; }

  std::size_t size_ = 0;
  std::size_t transcripts_ = 0;
  // Silence played into the microphone's sink while the program runs (see run()).
  std::optional<ChildProcess> silence_;
};

std::int64_t HistoryBench::state_written_at() const {
  SQLite::Database db((data_home / "com.vantrel" / "appdata.db").string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(10'000);
  SQLite::Statement q(db, "SELECT updated_at FROM key_value_store WHERE key = 'state_v1'");
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

std::string HistoryBench::stored_view() const {
  SQLite::Database db((data_home / "com.vantrel" / "appdata.db").string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(10'000);
  SQLite::Statement q(db, "SELECT json_extract(value, '$.activeView') FROM key_value_store WHERE key = 'state_v1'");
  return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getString() : std::string();
}

void HistoryBench::wait_for_state_write(std::int64_t since) const {
  within(kWriteQuiet, [&] { return state_written_at() != since; }, 100ms);
}

std::optional<HistoryBench::WebPss> HistoryBench::web_pss_mb() const {
  const auto pids = web_processes_of(program.pid());
  if (pids.empty()) return std::nullopt;
  const auto mb = [&](const char* field) {
    double kb = 0;
    for (pid_t pid : pids) kb += static_cast<double>(proc_field(pid, "smaps_rollup", field).value_or(0));
    return kb / 1024.0;
  };
  return WebPss{mb("Pss:"), mb("Pss_Anon:"), mb("Pss_File:")};
}

void HistoryBench::show_view(const std::string& view, const std::string& label) {
  ASSERT_PAGE(page::click(*session, nav_button(label), kBound));
  ASSERT_TRUE(within(kBound, [&] { return stored_view() == view; }, 200ms))
      << "the page did not store the " << view << " view";
}

void HistoryBench::measure_shown(const std::string& view, std::size_t count) {
  // Each round measures a load, not a load behind the last page's write still being stored (the
  // first load's, or the view's choice): the rounds start once it has landed.
  wait_for_state_write(state_written_at());
  for (int round = 0; round < g_rounds; ++round) {
    const std::int64_t written = state_written_at();
    ASSERT_PAGE(session->refresh());
    auto shown = session->execute_async(kShownScript, Json::array({view, count, kBound.count()}), kBound + 30s);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(shown->contains("ms")) << view << " was not shown: " << shown->dump();
    record(view + "_shown", (*shown)["ms"].get<double>());
    // The load's write of the state (the page writes what it read) before the next round.
    wait_for_state_write(written);
  }
}

void HistoryBench::measure_start(std::size_t count, const LaunchOptions& options) {
  for (int round = 0; round < g_rounds; ++round) {
    auto quit = click_tray_item(program.pid(), "Quit", kBound);
    ASSERT_TRUE(quit) << quit.error();
    auto code = program.wait_exit(kBound);
    ASSERT_TRUE(code && *code == 0) << "the program did not end after Quit";
    const double started = epoch_ms_now();
    ASSERT_NO_FATAL_FAILURE(launch(options));
    auto timeouts = session->set_script_timeout(kBound + 15s);
    ASSERT_TRUE(timeouts) << timeouts.error();
    auto shown = session->execute_async(kShownAtScript, Json::array({"voice", count, kBound.count()}), kBound + 30s);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(shown->contains("at")) << "Voice was not shown after a start: " << shown->dump();
    record("voice_shown_after_start", (*shown)["at"].get<double>() - started);
  }
}

void HistoryBench::measure_after(const std::string& name, double clicked, double shown, std::int64_t written,
                                 std::optional<long long> bytes_before, bool writes) {
  const double until = shown + static_cast<double>(kAfterAction.count());
  while (epoch_ms_now() < until + 20) std::this_thread::sleep_for(20ms);
  auto tasks = session->execute(kTaskProbeReadScript);
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_TRUE(tasks->is_array() && !tasks->empty()) << "the task probe did not run: " << tasks->dump();
  record(name + "_page_longest_task", longest_gap_within(tasks->get<std::vector<double>>(), 1, clicked, until));
  std::vector<double> ticks;
  {
    std::ifstream in(loop_probe_file());
    for (double tick; in >> tick;) ticks.push_back(tick);
  }
  if (ticks.size() > 1) record(name + "_ui_loop_longest", longest_gap_within(ticks, 1000, clicked, until));
  if (writes) wait_for_state_write(written);
  const auto bytes_after = ui_written_bytes();
  if (bytes_before && bytes_after)
    record(name + "_written_kb", static_cast<double>(*bytes_after - *bytes_before) / 1024.0, "kB");
}

void HistoryBench::measure_action(const std::string& name, const char* script, const Json& args, bool writes) {
  const std::int64_t written = state_written_at();
  const auto bytes_before = ui_written_bytes();
  auto probe = session->execute(kTaskProbeStartScript);
  ASSERT_TRUE(probe) << probe.error();
  auto done = session->execute_async(script, args, kBound + 30s);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->contains("clicked") && done->contains("shown")) << name << " was not done: " << done->dump();
  const double clicked = (*done)["clicked"].get<double>(), shown = (*done)["shown"].get<double>();
  record(name, shown - clicked);
  ASSERT_NO_FATAL_FAILURE(measure_after(name, clicked, shown, written, bytes_before, writes));
}

void HistoryBench::measure_search() {
  // A keystroke takes a few milliseconds, on a clock of whole ones: one median of many keystrokes
  // is steadier than a median of a few typings' medians.
  for (int round = 0; round < std::max(g_rounds, kSearchRounds); ++round) {
    const auto bytes_before = ui_written_bytes();
    auto probe = session->execute(kTaskProbeStartScript);
    ASSERT_TRUE(probe) << probe.error();
    auto done = session->execute_async(kSearchActionScript, Json::array({kSearchNeedle, kBound.count()}), kBound + 30s);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->contains("keystrokes")) << "the search was not typed: " << done->dump();
    const auto keystrokes = (*done)["keystrokes"].get<std::vector<double>>();
    ASSERT_FALSE(keystrokes.empty());
    std::printf("# %zu items, search \"%s\": %s shown, keystrokes (ms) %s\n", size_, kSearchNeedle.c_str(),
                (*done)["count"].dump().c_str(), (*done)["keystrokes"].dump().c_str());
    auto& all_keystrokes = figures()[size_]["search_keystroke"];
    all_keystrokes.insert(all_keystrokes.end(), keystrokes.begin(), keystrokes.end());
    record("search_longest_keystroke", *std::ranges::max_element(keystrokes));
    ASSERT_NO_FATAL_FAILURE(measure_after("search", (*done)["clicked"].get<double>(), (*done)["shown"].get<double>(),
                                          0, bytes_before, false));
  }
}

void HistoryBench::measure_dictation(int round) {
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, kStartDictation, kBound));
  ASSERT_NO_FATAL_FAILURE(script_transcript("Dictated in the history benchmark, round " + std::to_string(round)));
  ASSERT_PAGE(forget_dictation_events(s));
  auto probe = s.execute(kFrameProbeScript);
  ASSERT_TRUE(probe) << probe.error();

  const std::int64_t written = state_written_at();
  ASSERT_PAGE(page::click(s, kStartDictation, kBound));
  std::optional<double> started;
  ASSERT_TRUE(within(kStartBound, [&] {
    auto heard = heard_dictation_events(s);
    if (!heard) return false;
    for (const auto& e : *heard)
      if (e.kind == "started") started = e.page_ms;
    return started.has_value() || std::ranges::any_of(*heard, [](const HeardEvent& e) { return e.kind == "error"; });
  })) << "no \"started\" event" << dictation_scene() << logs();
  ASSERT_TRUE(started) << "the dictation did not start: " << dictation_events(s).dump() << logs();
  const auto recording_since = Clock::now();
  // Something to hear, so the fake has a recording to transcribe.
  ASSERT_TRUE(pulse->play(tone())) << pulse->play_log();
  std::this_thread::sleep_until(recording_since + kDictation);
  ASSERT_PAGE(page::click(s, kStopDictation, kBound));
  ASSERT_TRUE(within(kBound, [&] {
    const auto kinds = dictation_kinds(s);
    return std::ranges::any_of(kinds, [](const std::string& k) { return k == "transcribed" || k == "stopped" || k == "error"; });
  })) << "the dictation did not end: " << ::testing::PrintToString(dictation_kinds(s)) << logs();
  ASSERT_PAGE(page::wait_for(s, kStartDictation, kBound));

  auto read = s.execute(kFrameReadScript);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->is_object() && (*read)["click"].is_number()) << "the click was not seen: " << read->dump();
  record("dictation_start", *started - (*read)["click"].get<double>());
  // The same start in its two parts, on the wall clock the page and the program share: up to the
  // program's "started" (the page's call, FFmpeg's open), and from there until the page heard it.
  auto origin = s.execute("return performance.timeOrigin;");
  ASSERT_TRUE(origin && origin->is_number()) << (origin ? origin->dump() : origin.error());
  for (const auto& e : dictation_events(s))
    if (e.is_object() && e.value("eventType", "") == "started" && e["startedAt"].is_number()) {
      const double at = e["startedAt"].get<double>() - origin->get<double>();
      record("dictation_start_program", at - (*read)["click"].get<double>());
      record("dictation_start_delivery", *started - at);
    }
  // The longest gaps between frames and between the probe's tasks that overlap the 10 s from
  // "started".
  const double until = *started + static_cast<double>(kDictation.count());
  const auto longest_gap = [&](const Json& times) {
    const auto t = times.get<std::vector<double>>();
    double longest = 0;
    for (std::size_t i = 1; i < t.size(); ++i)
      if (t[i] > *started && t[i - 1] < until) longest = std::max(longest, t[i] - t[i - 1]);
    return longest;
  };
  const double frame = longest_gap((*read)["frames"]);
  const double task = longest_gap((*read)["tasks"]);
  ASSERT_GT(frame, 0) << "no frame of the page during the dictation";
  ASSERT_GT(task, 0) << "no task of the probe ran during the dictation";
  record("dictation_longest_frame", frame);
  record("dictation_longest_task", task);
  const auto kinds = dictation_kinds(s);
  if (std::ranges::find(kinds, std::string("transcribed")) != kinds.end()) ++transcripts_;
  wait_for_state_write(written);
}

std::string HistoryBench::dictation_scene() {
  std::string out = "\nevents heard: " + dictation_events(*session).dump();
  auto shown = session->execute(R"js(
const button = document.querySelector("[data-testid='dictation-button']");
const status = document.querySelector("[data-testid='dictation-status']");
return { button: button ? button.outerHTML : null, status: status ? status.textContent : null,
         listening: window.__VT_E2E_DICTATION__ !== undefined };
)js");
  out += "\nthe page: " + (shown ? shown->dump() : shown.error());
  const auto text_of = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::ranges::replace(text, '\0', ' ');
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // Each thread's state and where it waits in the kernel, of the program and of its children.
  const auto threads_of = [&](const std::string& pid) {
    std::string lines;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
      const std::string stat = text_of(task.path() / "stat");
      const auto close = stat.rfind(')');
      const std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
      lines += "\n    " + task.path().filename().string() + " " + text_of(task.path() / "comm") + " " + state + " " +
               text_of(task.path() / "wchan");
    }
    return lines;
  };
  const std::string pid = std::to_string(program.pid());
  out += "\nthe program's threads:" + threads_of(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (std::string child; in >> child;)
      out += "\nits child " + child + ": " + text_of("/proc/" + child + "/cmdline") + threads_of(child);
  }
  return out + "\n";
}

void HistoryBench::short_dictation(int index, bool measured) {
  WebDriverSession& s = *session;
  ASSERT_PAGE(page::wait_for(s, kStartDictation, kBound));
  ASSERT_NO_FATAL_FAILURE(script_transcript("A short dictation of the history benchmark, number " + std::to_string(index)));
  ASSERT_PAGE(forget_dictation_events(s));
  ASSERT_PAGE(page::click(s, kStartDictation, kBound));
  ASSERT_TRUE(within(kStartBound, [&] {
    const auto kinds = dictation_kinds(s);
    return std::ranges::any_of(kinds, [](const std::string& k) { return k == "started" || k == "error"; });
  })) << "no \"started\" event" << dictation_scene() << logs();
  ASSERT_TRUE(pulse->play(tone())) << pulse->play_log();
  std::this_thread::sleep_for(kShortDictation);

  const std::int64_t written = state_written_at();
  const auto bytes_before = ui_written_bytes();
  if (measured) {
    auto probe = s.execute(kTaskProbeStartScript);
    ASSERT_TRUE(probe) << probe.error();
  }
  ASSERT_PAGE(page::click(s, kStopDictation, kBound));
  std::optional<double> transcribed;
  ASSERT_TRUE(within(kBound, [&] {
    auto heard = heard_dictation_events(s);
    if (!heard) return false;
    for (const auto& e : *heard)
      if (e.kind == "transcribed") transcribed = e.page_ms;
    return transcribed.has_value() ||
           std::ranges::any_of(*heard, [](const HeardEvent& e) { return e.kind == "stopped" || e.kind == "error"; });
  })) << "the dictation did not end" << dictation_scene() << logs();
  ASSERT_TRUE(transcribed) << "the dictation was not transcribed: " << dictation_events(s).dump() << logs();
  ++transcripts_;
  auto landed = s.execute_async(kLandingScript, Json::array({transcripts_, kBound.count()}), kBound + 30s);
  ASSERT_TRUE(landed) << landed.error();
  ASSERT_TRUE(landed->contains("shown")) << landed->dump();
  if (!measured) {
    wait_for_state_write(written);
    return;
  }
  auto origin = s.execute("return performance.timeOrigin;");
  ASSERT_TRUE(origin && origin->is_number()) << (origin ? origin->dump() : origin.error());
  const double clicked = origin->get<double>() + *transcribed, shown = (*landed)["shown"].get<double>();
  record("dictation_landing", shown - clicked);
  ASSERT_NO_FATAL_FAILURE(measure_after("dictation_landing", clicked, shown, written, bytes_before, true));
}

void HistoryBench::run(std::size_t size, Steps steps) {
  size_ = size;
  transcripts_ = size;
  if (steps.dictation || steps.landings != 0) {
    ASSERT_NO_FATAL_FAILURE(start_microphone());
    // The microphone is the monitor of a null sink, which renders two seconds at a time while no
    // stream asks for less, and a recorder's ask takes effect only at its next turn: FFmpeg's first
    // samples, and so the dictation's start, would come anywhere within those two seconds. A
    // stream of silence at a short latency keeps the sink rendering in small blocks, as a
    // microphone delivers its samples.
    ChildProcess::Options silence;
    silence.argv = {"/usr/bin/pacat", "--playback", "--device=vantrel_e2e_sink", "--latency-msec=20", "--raw", "/dev/zero"};
    silence.env = pulse->client_env();
    silence.log = scratch / "silence.log";
    auto started = ChildProcess::start(silence);
    ASSERT_TRUE(started) << "the silence could not be played: " << started.error();
    silence_ = std::move(*started);
  }
  // The seeded state as the page writes it, in the Voice view.
  std::string state = bench::seeded_state_text({size, size});
  std::printf("# %zu items: the stored state is %.1f MB\n", size, static_cast<double>(state.size()) / 1e6);
  const std::string studio = R"("activeView":"studio")";
  const auto at = state.find(studio);
  ASSERT_NE(at, std::string::npos) << "the seeded state names no active view";
  state.replace(at, studio.size(), R"("activeView":"voice")");
  LaunchOptions options;
  // A release build reads the server's address from here (the development addresses are
  // development builds' only); a build with the benchmarks ticks its loop probe into the file.
  options.env = {{"VANTREL_SERVER_URL", fake_url}, {"VANTREL_BENCH_LOOP_PROBE", loop_probe_file().string()}};
  if (steps.cpu_drawn) options.env.emplace_back("VANTREL_HARDWARE_ACCELERATION", "0");
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell_with_texts(
      state, R"({"videoShortcut":"Control+Shift+R","voiceShortcut":"Control+Shift+D"})", options));
  auto timeouts = session->set_script_timeout(kBound + 15s);
  ASSERT_TRUE(timeouts) << timeouts.error();

  if (steps.views) {
    ASSERT_NO_FATAL_FAILURE(measure_shown("voice", transcripts_));
    ASSERT_NO_FATAL_FAILURE(show_view("studio", "Studio"));
    ASSERT_NO_FATAL_FAILURE(measure_shown("studio", size));
    ASSERT_NO_FATAL_FAILURE(show_view("voice", "Voice"));
    ASSERT_NO_FATAL_FAILURE(measure_start(transcripts_, options));
  }
  ASSERT_PAGE(page::wait_present(*session, "//section[@data-view='voice']", kBound));
  if (steps.actions) {
    for (int round = 0; round < g_rounds; ++round) {
      ASSERT_NO_FATAL_FAILURE(measure_action("delete_transcript", kDeleteActionScript, Json::array({kBound.count()})));
      --transcripts_;
    }
    for (int round = 0; round < g_rounds; ++round)
      ASSERT_NO_FATAL_FAILURE(measure_action("select_transcript", kSelectActionScript, Json::array({kBound.count()})));
    for (int round = 0; round < g_rounds; ++round) {
      ASSERT_NO_FATAL_FAILURE(measure_action("view_switch", kSwitchActionScript,
                                             Json::array({"studio", "Studio", size, kBound.count()})));
      if (round == 0) {
        ASSERT_NO_FATAL_FAILURE(measure_search());
      }
      ASSERT_NO_FATAL_FAILURE(measure_action("view_switch", kSwitchActionScript,
                                             Json::array({"voice", "Voice", transcripts_, kBound.count()})));
    }
  }
  if (steps.dictation || steps.landings != 0) ASSERT_PAGE(listen_for_dictation_events(*session));
  if (steps.dictation) {
    for (int round = 0; round < g_rounds; ++round) ASSERT_NO_FATAL_FAILURE(measure_dictation(round));
  }
  std::optional<WebPss> first_pss;
  const int landings = steps.landings == kOneARound ? g_rounds : steps.landings;
  for (int i = 0; i < landings; ++i) {
    ASSERT_NO_FATAL_FAILURE(short_dictation(i, i < g_rounds && !steps.memory));
    if (!steps.memory) continue;
    const auto pss = web_pss_mb();
    ASSERT_TRUE(pss) << "no web process of the program was found";
    const char* drawn = steps.cpu_drawn ? "_cpu_drawn" : "";
    std::printf("# %zu items%s, web process PSS after dictation %d: %.1f MB (anonymous %.1f, files %.1f)\n", size,
                steps.cpu_drawn ? ", drawn on the CPU" : "", i + 1, pss->all, pss->anonymous, pss->files);
    if (i == 0) first_pss = pss;
    if (i + 1 == landings) {
      record(std::string("web_pss_after_20_dictations") + drawn, pss->all, "MB");
      record(std::string("web_pss_growth_20_dictations") + drawn, pss->all - first_pss->all, "MB");
    }
  }
  EXPECT_TRUE(program.running()) << logs();
}

// Every step but the memory's; the landings are as many as the rounds can measure.
constexpr Steps kEverything{.views = true, .actions = true, .dictation = true, .landings = kOneARound};
constexpr Steps kMemory{.landings = kMemoryDictations, .memory = true};
constexpr Steps kMemoryCpuDrawn{.landings = kMemoryDictations, .memory = true, .cpu_drawn = true};

TEST_F(HistoryBench, EmptyHistory) { run(0, {.views = true, .dictation = true}); }
TEST_F(HistoryBench, TenItems) { run(10, {.views = true, .actions = true, .landings = kOneARound}); }
TEST_F(HistoryBench, ThousandItems) { run(1'000, kEverything); }
TEST_F(HistoryBench, TenThousandItems) { run(10'000, kEverything); }
TEST_F(HistoryBench, ThirtyThousandItems) { run(30'000, kEverything); }
TEST_F(HistoryBench, EmptyHistoryMemory) { run(0, kMemory); }
TEST_F(HistoryBench, ThousandItemsMemory) { run(1'000, kMemory); }
TEST_F(HistoryBench, TenThousandItemsMemory) { run(10'000, kMemory); }
TEST_F(HistoryBench, ThirtyThousandItemsMemory) { run(30'000, kMemory); }
TEST_F(HistoryBench, EmptyHistoryMemoryDrawnOnTheCpu) { run(0, kMemoryCpuDrawn); }
TEST_F(HistoryBench, ThirtyThousandItemsMemoryDrawnOnTheCpu) { run(30'000, kMemoryCpuDrawn); }

// One line a measure and size, against its baseline's size.
void print_measures() {
  struct Line {
    const char* measure;
    std::size_t baseline;
    const char* unit;
  };
  std::vector<Line> lines = {{"voice_shown", 0, "ms"},
                             {"voice_shown_after_start", 0, "ms"},
                             {"studio_shown", 0, "ms"},
                             {"dictation_longest_frame", 0, "ms"},
                             {"dictation_longest_task", 0, "ms"},
                             {"dictation_start", 0, "ms"},
                             {"dictation_start_program", 0, "ms"},
                             {"dictation_start_delivery", 0, "ms"},
                             {"web_pss_after_20_dictations", 0, "mb"},
                             {"web_pss_growth_20_dictations", 0, "mb"},
                             {"web_pss_after_20_dictations_cpu_drawn", 0, "mb"},
                             {"web_pss_growth_20_dictations_cpu_drawn", 0, "mb"},
                             {"search_keystroke", 10, "ms"},
                             {"search_longest_keystroke", 10, "ms"}};
  std::vector<std::string> action_names;  // the lines point into these
  for (const char* action : {"delete_transcript", "select_transcript", "view_switch", "dictation_landing", "search"}) {
    if (std::string(action) != "search") action_names.push_back(action);
    action_names.push_back(std::string(action) + "_page_longest_task");
    action_names.push_back(std::string(action) + "_ui_loop_longest");
    action_names.push_back(std::string(action) + "_written_kb");
  }
  for (const auto& name : action_names)
    lines.push_back({name.c_str(), 10, name.ends_with("_kb") ? "" : "ms"});
  auto& all = figures();
  for (const auto& [measure, baseline, unit] : lines) {
    auto base = all.find(baseline);
    if (base == all.end() || !base->second.contains(measure)) continue;
    const double b = median(base->second[measure]);
    for (auto& [size, by_measure] : all) {
      if (size <= baseline || !by_measure.contains(measure)) continue;
      const double v = median(by_measure[measure]);
      const std::string suffix = *unit ? std::string("_") + unit : std::string();
      std::printf("measure history_%s_%zu%s %.1f %.1f %.2f\n", measure, size, suffix.c_str(), v, b, b > 0 ? v / b : 0.0);
    }
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace vantrel::e2e

int main(int argc, char** argv) {
  return vantrel::bench::run_page_bench("bench_history", argc, argv, vantrel::e2e::g_rounds, vantrel::e2e::print_measures);
}
