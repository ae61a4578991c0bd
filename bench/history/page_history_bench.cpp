// How the real program's page costs grow with the history a user keeps. The program is started
// signed in against the fake server program (the end-to-end runs' fixtures, tests/e2e/support),
// its stored page state ("state_v1") seeded as the page writes it with N transcripts and N
// recordings (history_seed.hpp), and driven through WebKitWebDriver. Each figure is the median of
// a few rounds, taken with the page's own clock (performance.now()), beside the same action on a
// small history in the same run:
//
//   voice_shown / studio_shown   the page loaded again until the view's list is laid out on
//                                screen (its count says N, an entry lies in the window) and the
//                                page runs its next task; against the empty history
//   delete_transcript            a click on a transcript's delete button until the list no longer
//                                holds it and the count is one less; against the same with 10
//                                items
//   dictation_longest_frame      the longest time between two frames of the page (rAF) while a
//                                dictation records for 10 s in the Voice view; against the empty
//                                history
//   dictation_longest_task       over the same 10 s, the longest wait of a task the page queues
//                                every 5 ms: how long its script thread was busy at a stretch
//                                (WebKit has no long-task observer); against the empty history
//   dictation_start              the click on "Start Dictation" until the program's "started"
//                                event reaches the page; against the empty history
//
// The lists are checked every 5 ms by a task of the page, not on its frames: under Xvfb with
// software rendering the frames come every 100-800 ms, which would hide the page's own cost.
// Between rounds the bench waits for the page's write of its state (the key's updated_at), or 15 s
// without one.
//
// The page is found by what its lists keep whatever their rendering: the views' `data-view`
// sections, `data-testid` "voice-total", "voice-entry", "recordings-shown", "recording-entry" and
// "dictation-button", an entry's time (`span[title]`), the "Delete transcript" button's label,
// the main navigation's buttons and "Start Dictation" / "Stop Dictation" by their text.
//
// Prints `measure <name> <vantrel> <baseline> <ratio>` (milliseconds); no figure fails the run. A
// step that cannot be done (the program does not start, a list never shows, a wait passes its
// bound of 10 minutes) fails the run with its reason, after the lines of what was measured. Run
// it through bench/history/run.sh (a display, a session bus and a keyring of its own).
//   bench_history [rounds] [gtest flags]   (--gtest_filter=-*TenThousand* leaves out 10,000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "dictation_events.hpp"
#include "fake_control.hpp"
#include "history_seed.hpp"
#include "page.hpp"
#include "signed_in_fixture.hpp"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int g_rounds = 3;

// A wait for the page or the program that only guards against a hang: 10,000 items take long
// today.
constexpr std::chrono::milliseconds kBound = 10min;
// How long a round waits for the page's write of its state after a load or a change before it
// takes it that none comes (a page that does not write an unchanged state).
constexpr std::chrono::milliseconds kWriteQuiet = 15s;
constexpr std::chrono::milliseconds kDictation = 10s;

// The figures of the run: history size -> measure -> rounds (ms).
std::map<std::size_t, std::map<std::string, std::vector<double>>>& figures() {
  static std::map<std::size_t, std::map<std::string, std::vector<double>>> all;
  return all;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Waits in the page until the view's list is shown (checked every 5 ms); once it is, the time of
// the next task the page runs (the page is usable again), on its own clock since the document
// began. `view` is "voice" or "studio".
constexpr const char* kShownScript = R"js(
const [view, count, boundMs, done] = arguments;
const kPollMs = 5;
const inWindow = (e) => { const r = e.getBoundingClientRect(); return r.height > 0 && r.bottom > 0 && r.top < innerHeight; };
const shown = () => {
  const section = document.querySelector(`section[data-view='${view}']`);
  if (!section) return false;
  if (view === "voice") {
    const total = section.querySelector("[data-testid='voice-total']");
    if (!total || parseInt(total.textContent, 10) !== count) return false;
    return count === 0 || [...section.querySelectorAll("[data-testid='voice-entry']")].some(inWindow);
  }
  const badge = section.querySelector("[data-testid='recordings-shown']");
  if (!badge || parseInt(badge.textContent, 10) !== count) return false;
  return count === 0 || [...section.querySelectorAll("[data-testid='recording-entry']")].some(inWindow);
};
const check = () => {
  if (shown()) { setTimeout(() => done({ ms: performance.now() }), 0); return; }
  if (performance.now() > boundMs) { done({ error: "not shown", text: document.body.innerText.slice(0, 300) }); return; }
  setTimeout(check, kPollMs);
};
check();
)js";

// Deletes the first transcript that is not selected with a click on its delete button and waits
// until the list no longer holds it (its time) and its count is one less (checked every 5 ms);
// the time from the click, on the page's clock.
constexpr const char* kDeleteScript = R"js(
const [boundMs, done] = arguments;
const kPollMs = 5;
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
const started = performance.now();
button.click();
const check = () => {
  if (gone()) { done({ ms: performance.now() - started }); return; }
  if (performance.now() - started > boundMs) { done({ error: "still shown" }); return; }
  setTimeout(check, kPollMs);
};
setTimeout(check, 0);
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

const std::string kMainNavigation = "//nav[@aria-label='Main navigation']";
std::string nav_button(const std::string& label) {
  return kMainNavigation + "//button[starts-with(normalize-space(.), " + page::xpath_literal(label) + ")]";
}
const std::string kStartDictation =
    "//button[@data-testid='dictation-button' and starts-with(normalize-space(.), 'Start Dictation')]";
const std::string kStopDictation =
    "//button[@data-testid='dictation-button' and starts-with(normalize-space(.), 'Stop Dictation')]";

struct Steps {
  bool views = false;
  bool deletion = false;
  bool dictation = false;
};

class HistoryBench : public SignedInTest {
 protected:
  void run(std::size_t size, Steps steps);

 private:
  void record(const std::string& measure, double ms) {
    figures()[size_][measure].push_back(ms);
    std::printf("# %zu items, %s: %.1f ms\n", size_, measure.c_str(), ms);
    std::fflush(stdout);
  }
  // The stored state's last write (its updated_at), read beside the running program.
  std::int64_t state_written_at() const;
  std::string stored_view() const;
  // Waits until a write of the state after `since` has landed, or none came for kWriteQuiet.
  void wait_for_state_write(std::int64_t since) const;
  void show_view(const std::string& view, const std::string& label);
  void measure_shown(const std::string& view, std::size_t count);
  void measure_deletion();
  void measure_dictation(int round);

  std::size_t size_ = 0;
  std::size_t transcripts_ = 0;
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

void HistoryBench::show_view(const std::string& view, const std::string& label) {
  ASSERT_PAGE(page::click(*session, nav_button(label), kBound));
  ASSERT_TRUE(within(kBound, [&] { return stored_view() == view; }, 200ms))
      << "the page did not store the " << view << " view";
}

void HistoryBench::measure_shown(const std::string& view, std::size_t count) {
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

void HistoryBench::measure_deletion() {
  for (int round = 0; round < g_rounds; ++round) {
    const std::int64_t written = state_written_at();
    auto deleted = session->execute_async(kDeleteScript, Json::array({kBound.count()}), kBound + 30s);
    ASSERT_TRUE(deleted) << deleted.error();
    ASSERT_TRUE(deleted->contains("ms")) << "the deletion was not shown: " << deleted->dump();
    record("delete_transcript", (*deleted)["ms"].get<double>());
    --transcripts_;
    wait_for_state_write(written);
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
  ASSERT_TRUE(within(kBound, [&] {
    auto heard = heard_dictation_events(s);
    if (!heard) return false;
    for (const auto& e : *heard)
      if (e.kind == "started") started = e.page_ms;
    return started.has_value() || std::ranges::any_of(*heard, [](const HeardEvent& e) { return e.kind == "error"; });
  })) << "no \"started\" event: " << ::testing::PrintToString(dictation_kinds(s)) << logs();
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

void HistoryBench::run(std::size_t size, Steps steps) {
  size_ = size;
  transcripts_ = size;
  if (steps.dictation) {
    ASSERT_NO_FATAL_FAILURE(start_microphone());
  }
  // The seeded state as the page writes it, in the Voice view.
  std::string state = bench::seeded_state_text({size, size});
  const std::string studio = R"("activeView":"studio")";
  const auto at = state.find(studio);
  ASSERT_NE(at, std::string::npos) << "the seeded state names no active view";
  state.replace(at, studio.size(), R"("activeView":"voice")");
  LaunchOptions options;
  // A release build reads the server's address from here (the development addresses are
  // development builds' only).
  options.env = {{"VANTREL_SERVER_URL", fake_url}};
  ASSERT_NO_FATAL_FAILURE(open_signed_in_shell_with_texts(
      state, R"({"videoShortcut":"Control+Shift+R","voiceShortcut":"Control+Shift+D"})", options));
  auto timeouts = session->set_script_timeout(kBound + 15s);
  ASSERT_TRUE(timeouts) << timeouts.error();

  if (steps.views) {
    ASSERT_NO_FATAL_FAILURE(measure_shown("voice", transcripts_));
    ASSERT_NO_FATAL_FAILURE(show_view("studio", "Studio"));
    ASSERT_NO_FATAL_FAILURE(measure_shown("studio", size));
    ASSERT_NO_FATAL_FAILURE(show_view("voice", "Voice"));
  }
  ASSERT_PAGE(page::wait_present(*session, "//section[@data-view='voice']", kBound));
  if (steps.deletion) {
    ASSERT_NO_FATAL_FAILURE(measure_deletion());
  }
  if (steps.dictation) {
    ASSERT_PAGE(listen_for_dictation_events(*session));
    for (int round = 0; round < g_rounds; ++round) ASSERT_NO_FATAL_FAILURE(measure_dictation(round));
  }
  EXPECT_TRUE(program.running()) << logs();
}

constexpr Steps kEverything{true, true, true};

TEST_F(HistoryBench, EmptyHistory) { run(0, {true, false, true}); }
TEST_F(HistoryBench, TenItems) { run(10, {false, true, false}); }
TEST_F(HistoryBench, ThousandItems) { run(1'000, kEverything); }
TEST_F(HistoryBench, TenThousandItems) { run(10'000, kEverything); }

// One line a measure and size, against its baseline's size.
void print_measures() {
  struct Line {
    const char* measure;
    std::size_t baseline;
  };
  const Line lines[] = {{"voice_shown", 0},
                        {"studio_shown", 0},
                        {"delete_transcript", 10},
                        {"dictation_longest_frame", 0},
                        {"dictation_longest_task", 0},
                        {"dictation_start", 0}};
  auto& all = figures();
  for (const auto& [measure, baseline] : lines) {
    auto base = all.find(baseline);
    if (base == all.end() || !base->second.contains(measure)) continue;
    const double b = median(base->second[measure]);
    for (auto& [size, by_measure] : all) {
      if (size <= baseline || !by_measure.contains(measure)) continue;
      const double v = median(by_measure[measure]);
      std::printf("measure history_%s_%zu_ms %.1f %.1f %.2f\n", measure, size, v, b, b > 0 ? v / b : 0.0);
    }
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace vantrel::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) vantrel::e2e::g_rounds = std::max(1, std::atoi(argv[1]));
  const int failed = RUN_ALL_TESTS();
  vantrel::e2e::print_measures();
  if (failed) std::fprintf(stderr, "bench_history: a step could not be done (see above); the figures above are partial\n");
  return failed;
}
