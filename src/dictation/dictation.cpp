#include "dictation/dictation.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/core.h>

#include "db_utils/settings_repository.hpp"
#include "db_utils/stored_voice_preferences.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "dictation/transcription.hpp"
#include "platform/clipboard.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/timeout.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::dictation {
namespace {

namespace fs = std::filesystem;
namespace rj = runtime::json;

const log::Logger* logger() { return log::get("app::commands::dictation_commands"); }

constexpr std::string_view kEvent = "native_dictation_event";

struct RecordingSession {
  Recorder recorder;
  fs::path output_path;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::int64_t started_at_ms = 0;     // the wall clock, for the user (`startedAt`)
  std::int64_t started_steady_ms = 0;  // the steady clock: the length is measured on it
  std::int64_t stopped_steady_ms = 0;  // when the finalize took it: the end of what the user said
};

struct RuntimeCell {
  std::mutex mutex;
  DictationRuntime state = DictationRuntime::Idle;  // never Starting: that is pending_starts
  std::optional<RecordingSession> session;
  int pending_starts = 0;  // issued and not ended yet; while Idle, the dictation is Starting
};

// Never destroyed: a recorder still held at the program's end is ended by the registry of
// recording children (and by the kernel, since it dies with its parent).
RuntimeCell& cell() {
  static RuntimeCell* c = new RuntimeCell();
  return *c;
}

// A start issued and not yet ended: counted once, forgotten once (whichever way it ends).
using PendingStart = std::shared_ptr<std::atomic<bool>>;

// Counts a start that is issued now; true when it turns an idle dictation into a starting one.
bool begin_pending_start() {
  auto& c = cell();
  std::lock_guard guard(c.mutex);
  const bool first = c.pending_starts++ == 0;
  return first && c.state == DictationRuntime::Idle;
}

// Nothing records nor is processed (a start may be on its way).
bool dictation_idle() {
  auto& c = cell();
  std::lock_guard guard(c.mutex);
  return c.state == DictationRuntime::Idle;
}

void end_pending_start(const PendingStart& pending) {
  if (!pending->exchange(false)) return;
  auto& c = cell();
  std::lock_guard guard(c.mutex);
  --c.pending_starts;
}

void set_idle() {
  auto& c = cell();
  std::lock_guard guard(c.mutex);
  c.state = DictationRuntime::Idle;
  c.session.reset();
}

const DictationConfig& config_of(const framework::AppHandle& app, std::shared_ptr<DictationConfig>& keep) {
  static const DictationConfig& defaults = *new const DictationConfig();  // lives to the process's end
  keep = app.try_state<DictationConfig>();
  return keep ? *keep : defaults;
}

// The dictation's own tray announcements, left out while a screen recording runs (they would
// clear the screen-recording guard and replace the tray's "Recording Screen").
void announce_tray_state(const framework::AppHandle& app, std::string_view state) {
  if (screen_recording_active().value_or(false)) return;
  emit_tray_state(app, state);
}

void emit_event(const framework::AppHandle& app, std::string_view type,
                std::optional<std::int64_t> started_at, std::optional<std::int64_t> duration,
                std::optional<std::string> text, std::optional<std::string> message) {
  app.emit_text(kEvent,
                native_dictation_event_json(type, started_at, duration, std::move(text), std::move(message)));
}

// A start on its way: the tray shows it and the page shows "Preparing microphone..." while FFmpeg
// opens.
void announce_starting(const framework::AppHandle& app) {
  emit_tray_state(app, "voice_starting");
  emit_event(app, "starting", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

std::string trim(std::string_view s) { return std::string(utils::trim_unicode_whitespace(s)); }

runtime::Task<DictationStartOptions> load_default_start_options(const framework::AppHandle& app,
                                                                const std::optional<std::string>& language,
                                                                const std::optional<std::string>& prompt,
                                                                const std::optional<std::string>& model) {
  // The preferences of the last state the store took, checked when it was written: a start does not
  // read the page's whole history again.
  std::optional<PersistedVoicePreferences> stored;
  if (auto settings = app.try_state<db_utils::SettingsRepository>())
    stored = co_await db_utils::stored_voice_preferences(*settings);
  co_return merge_start_options(stored, language, prompt, model);
}

// What a start needs before FFmpeg's spawn, made ready once (at start-up) instead of on every
// trigger: the FFmpeg and FFprobe paths with the outcome of their check, and the capture candidate
// that worked last (tried first).
struct Preparation {
  std::mutex mutex;
  fs::path ffmpeg, ffprobe;
  bool checked = false;  // both ran with "-version" at these paths
  std::optional<MicrophoneCaptureCandidate> last_working;
};
Preparation& preparation() {
  static auto* p = new Preparation();  // lives to the process's end
  return *p;
}

std::atomic<bool> g_delivery_ready{false};

// What a dictation's stop learnt about the window in front: its transcript is pasted there or
// nowhere. `told` is false on a platform that does not read the focus (the paste then goes to
// whatever is in front); told without a window, the window is unknown and nothing is pasted.
struct PasteTarget {
  bool told = false;
  std::optional<platform::WindowId> window;
};

// The target of the dictation whose transcript went out last: the page's paste follows its
// "transcribed" event, and the clipboard holds that transcript.
struct DeliveredTarget {
  std::mutex mutex;
  std::optional<PasteTarget> target;
};
DeliveredTarget& delivered_target() {
  static auto* t = new DeliveredTarget();  // lives to the process's end
  return *t;
}

runtime::Task<void> read_focus(std::shared_ptr<platform::Clipboard> clipboard, OneShot<PasteTarget> found) {
  std::optional<std::optional<platform::WindowId>> window;
  try {
    window = co_await runtime::with_timeout(kPasteTargetWait, clipboard->focused_window());
    if (!window) logger()->warn("The window in front is not known: its read did not end in time");
  } catch (const std::exception& e) {
    logger()->warn("The window in front could not be read: {}", e.what());
  }
  found.set(PasteTarget{true, window ? *window : std::nullopt});
}

// Starts reading the window in front, beside whatever the caller does next; at most
// kPasteTargetWait, after which it is unknown.
runtime::Task<PasteTarget> read_paste_target(const framework::AppHandle& app) {
  OneShot<PasteTarget> found;
  auto clipboard = app.try_state<platform::Clipboard>();
  if (!clipboard || !clipboard->reads_focus())
    found.set(PasteTarget{});
  else
    runtime::spawn([clipboard, found] { return read_focus(clipboard, found); }, "dictation-paste-target");
  return found.get();
}

// The FFmpeg to run: checked once per path (a failed check is repeated at the next start, so a
// sidecar installed later is found).
runtime::Task<std::expected<fs::path, std::string>> checked_ffmpeg(runtime::Duration timeout) {
  // One check at a time: a start that comes while the start-up check runs waits for its outcome.
  static auto* checking = new runtime::AsyncMutex();  // lives to the process's end
  auto one = co_await checking->lock();
  const fs::path ffmpeg = media::resolve_binary_path("ffmpeg");
  const fs::path ffprobe = media::resolve_binary_path("ffprobe");
  {
    auto& p = preparation();
    std::lock_guard guard(p.mutex);
    if (p.checked && p.ffmpeg == ffmpeg && p.ffprobe == ffprobe) co_return ffmpeg;
  }
  auto sidecars = co_await media::verify_sidecars_available(timeout);
  if (!sidecars)
    co_return std::unexpected(
        fmt::format("Microphone recording backend unavailable: {}", sidecars.error().display()));
  auto& p = preparation();
  std::lock_guard guard(p.mutex);
  p.ffmpeg = ffmpeg;
  p.ffprobe = ffprobe;
  p.checked = true;
  co_return ffmpeg;
}

// The configured candidates, the one that worked last first.
std::vector<MicrophoneCaptureCandidate> ordered_candidates(std::vector<MicrophoneCaptureCandidate> list) {
  auto& p = preparation();
  std::lock_guard guard(p.mutex);
  if (!p.last_working) return list;
  auto it = std::find(list.begin(), list.end(), *p.last_working);
  if (it != list.end()) std::rotate(list.begin(), it, it + 1);
  return list;
}

void remember_working(const MicrophoneCaptureCandidate& candidate) {
  auto& p = preparation();
  std::lock_guard guard(p.mutex);
  p.last_working = candidate;
}

// The recording folder made ready (and what an ended run left in it removed), off the runtime's
// threads.
runtime::Task<std::expected<fs::path, std::string>> ready_recording_folder() {
  auto prepare = [] { return prepare_recording_folder(); };
  co_return co_await runtime::blocking(std::move(prepare));
}

runtime::Task<void> prepare_recording(framework::AppHandle app) {
  auto folder = co_await ready_recording_folder();
  if (!folder) logger()->warn("The recording folder is not usable: {}", folder.error());
  std::shared_ptr<DictationConfig> keep;
  const runtime::Duration timeout = config_of(app, keep).sidecar_timeout;
  auto checked = co_await checked_ffmpeg(timeout);
  if (!checked) logger()->warn("{}", checked.error());
}

struct StartFailure {
  std::string text;
  bool refused = false;  // a refusal leaves everything as it is, the tray included
  std::optional<std::int64_t> recording_since;  // refused because a dictation records since then
};

// The start: the guards, FFmpeg's spawn and its first progress report, then the options (they
// matter only to the transcription, so their read is not on the way to the recording).
runtime::Task<std::expected<void, StartFailure>> start_native_dictation_internal(
    framework::AppHandle app, std::optional<std::string> language, std::optional<std::string> prompt,
    std::optional<std::string> model) {
  if (screen_recording_active().value_or(false))
    co_return std::unexpected(StartFailure{"Stop screen recording before starting dictation.", true});
  {
    auto& c = cell();
    std::lock_guard guard(c.mutex);
    if (c.state == DictationRuntime::Recording)
      co_return std::unexpected(StartFailure{"Dictation is already recording.", true,
                                             c.session ? std::optional(c.session->started_at_ms) : std::nullopt});
    if (c.state == DictationRuntime::Processing)
      co_return std::unexpected(StartFailure{"Dictation is still processing. Please wait.", true});
  }
  std::shared_ptr<DictationConfig> keep;
  const DictationConfig& config = config_of(app, keep);
  auto ffmpeg = co_await checked_ffmpeg(config.sidecar_timeout);
  if (!ffmpeg) co_return std::unexpected(StartFailure{std::move(ffmpeg).error()});
  auto folder = co_await ready_recording_folder();
  if (!folder)
    co_return std::unexpected(
        StartFailure{fmt::format("Failed to start microphone recording: the recording folder is not usable: {}",
                                 folder.error())});
  fs::path path = new_recording_path();
  auto recorder =
      co_await spawn_microphone_recording(path, ordered_candidates(config.candidates), config.timings, *ffmpeg);
  if (!recorder) co_return std::unexpected(StartFailure{std::move(recorder).error()});
  const std::int64_t started_at = now_ms();
  const std::int64_t started_steady = steady_ms();
  remember_working(recorder->candidate);
  DictationStartOptions options = co_await load_default_start_options(app, language, prompt, model);
  {
    auto& c = cell();
    std::lock_guard guard(c.mutex);
    c.session.emplace(RecordingSession{std::move(*recorder), path,
                                       options.model.value_or(std::string(kDefaultTranscriptionModel)),
                                       options.language, options.prompt, started_at, started_steady});
    c.state = DictationRuntime::Recording;
  }
  announce_tray_state(app, "voice_recording");
  emit_event(app, "started", started_at, std::nullopt, std::nullopt, std::nullopt);
  co_return std::expected<void, StartFailure>{};
}

runtime::Task<DictationOutcome> run_start(framework::AppHandle app, std::optional<std::string> language,
                                          std::optional<std::string> prompt,
                                          std::optional<std::string> model, PendingStart pending) {
  auto started = co_await start_native_dictation_internal(app, std::move(language), std::move(prompt),
                                                         std::move(model));
  // Recording by now, or failed: either way no longer starting (before the failure's events).
  end_pending_start(pending);
  if (started) co_return DictationOutcome{};
  const StartFailure& failure = started.error();
  if (failure.refused) {
    logger()->warn("Dictation start refused: {}", failure.text);
    emit_event(app, "refused", failure.recording_since, std::nullopt, std::nullopt, failure.text);
    co_return std::unexpected(failure.text);
  }
  logger()->warn("Dictation start failed: {}", failure.text);
  announce_tray_state(app, "idle");
  emit_event(app, "error", std::nullopt, std::nullopt, std::nullopt, failure.text);
  co_return std::unexpected(failure.text);
}

runtime::Task<void> process_recording(framework::AppHandle app, std::shared_ptr<RecordingSession> session,
                                      OneShot<DictationOutcome> done) {
  DictationOutcome outcome;
  try {
    announce_tray_state(app, "voice_processing");
    emit_event(app, "processing", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // Where the user was when the dictation stopped, read beside FFmpeg's stop (a slow display
    // never lets FFmpeg record on after the user's stop): its transcript is pasted there or
    // nowhere.
    auto paste_target = read_paste_target(app);
    std::shared_ptr<DictationConfig> keep;
    const RecorderTimings timings = config_of(app, keep).timings;
    auto stopped = co_await stop_ffmpeg_recording(session->recorder, timings);
    if (!stopped) logger()->warn("{}", stopped.error());
    // A stop that could not wait for FFmpeg knows nothing of how it ended: as for a killed one,
    // what it wrote is kept.
    const RecorderEnd end = stopped ? *stopped : RecorderEnd{std::nullopt, true, {}};
    const PasteTarget target = co_await std::move(paste_target);
    // The length of what the user said, up to the finalize, on the steady clock (a wall clock set
    // back or forward meanwhile changes nothing); FFmpeg's own time to quit (long on a busy
    // machine) does not make a tap a dictation.
    const std::int64_t duration =
        std::max<std::int64_t>(0, session->stopped_steady_ms - session->started_steady_ms);
    auto bytes = co_await collect_recording(session->output_path);
    // Too short, or nothing written at all (FFmpeg ended before its file), is the user's too-short
    // case; a file that is there and cannot be read, or that the recorder could not write whole
    // (a full disk), is a failure: a cut recording is never sent as if it were all that was said.
    std::optional<std::string> failure;
    if (duration >= kMinRecordingMs) failure = recording_write_failure(end, bytes ? std::string_view(*bytes) : "");
    const bool too_short = !failure && (duration < kMinRecordingMs || (!bytes && bytes.error().missing) ||
                                        (bytes && bytes->size() < kMinAudioBytes));
    if (!too_short && !bytes) failure = fmt::format("Failed to read recorded audio: {}", bytes.error().text);
    if (failure) {
      logger()->warn("Dictation ended without a transcript: {}", *failure);
      announce_tray_state(app, "idle");
      emit_event(app, "error", std::nullopt, std::nullopt, std::nullopt, *failure);
      outcome = std::unexpected(*failure);
    } else if (too_short) {
      announce_tray_state(app, "idle");
      emit_event(app, "stopped", std::nullopt, duration, std::nullopt, std::string(kTooShortMessage));
    } else {
      if (end.killed) repair_wav_sizes(*bytes);  // FFmpeg could not set the sizes: from the length
      TranscriptionRequest request;
      request.audio = std::move(*bytes);
      request.duration_ms = duration;
      request.mime_type = "audio/wav";
      request.filename = "dictation.wav";
      request.language = session->language;
      request.prompt = session->prompt;
      request.model = session->model;
      auto text = co_await transcribe_audio(app, std::move(request));
      if (text) {
        {
          auto& delivered = delivered_target();
          std::lock_guard guard(delivered.mutex);
          delivered.target = target;
        }
        announce_tray_state(app, "idle");
        emit_event(app, "transcribed", std::nullopt, duration, *text, std::nullopt);
      } else {
        std::string message = text.error().display();
        announce_tray_state(app, "idle");
        emit_event(app, "error", std::nullopt, duration, std::nullopt, message);
        outcome = std::unexpected(message);
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Dictation finalize failed: {}", e.what());
    outcome = std::unexpected(std::string("Internal error: ") + e.what());
  }
  set_idle();
  done.set(outcome);
}

}  // namespace

std::optional<PersistedVoicePreferences> parse_persisted_voice_preferences(std::string_view state_v1) {
  return db_utils::parse_stored_voice_preferences(state_v1);
}

runtime::Task<std::optional<PersistedVoicePreferences>> read_stored_voice_preferences(
    const db_utils::SettingsRepository& settings) {
  auto value = co_await settings.get_value(std::string(db_utils::kStateKey));
  if (!value || !*value) co_return std::nullopt;
  co_return parse_persisted_voice_preferences(**value);
}

DictationStartOptions merge_start_options(const std::optional<PersistedVoicePreferences>& stored,
                                          const std::optional<std::string>& language,
                                          const std::optional<std::string>& prompt,
                                          const std::optional<std::string>& model) {
  DictationStartOptions options;
  auto replace_if_text = [](std::optional<std::string>& target, const std::optional<std::string>& value) {
    if (!value) return;
    std::string t = trim(*value);
    if (!t.empty()) target = std::move(t);
  };
  if (stored) {
    replace_if_text(options.language, stored->language_code);
    replace_if_text(options.prompt, stored->vocabulary_hints);
    replace_if_text(options.model, stored->transcription_model);
  }
  replace_if_text(options.language, language);
  replace_if_text(options.model, model);
  if (prompt) {
    std::string t = trim(*prompt);
    if (t.empty())
      options.prompt.reset();
    else
      options.prompt = std::move(t);
  }
  return options;
}

SerialQueue& dictation_queue() {
  static SerialQueue* queue = new SerialQueue();  // lives to the process's end
  return *queue;
}

runtime::Task<DictationOutcome> start_native_dictation_with_fallbacks(framework::AppHandle app,
                                                                      std::optional<std::string> language,
                                                                      std::optional<std::string> prompt,
                                                                      std::optional<std::string> model) {
  OneShot<DictationOutcome> done;
  // Starting from now: the shortcuts' next toggle finalizes, and the tray and the page show it
  // while FFmpeg opens. A start that a screen recording refuses announces nothing but its error.
  PendingStart pending = std::make_shared<std::atomic<bool>>(true);
  const bool announced = begin_pending_start() && !screen_recording_active().value_or(false);
  if (announced) announce_starting(app);
  dictation_queue().post([app, language, prompt, model, done, pending, announced]() -> runtime::Task<void> {
    DictationOutcome outcome;
    try {
      // A start queued behind another one that has ended without a recording (it failed) is the
      // one starting now: it says so as any start does, after the first one's error.
      if (!announced && dictation_idle() && !screen_recording_active().value_or(false)) announce_starting(app);
      outcome = co_await run_start(app, language, prompt, model, pending);
    } catch (const std::exception& e) {
      logger()->error("Dictation start failed: {}", e.what());
      outcome = std::unexpected(std::string("Internal error: ") + e.what());
    }
    end_pending_start(pending);
    done.set(std::move(outcome));
  });
  return done.get();
}

runtime::Task<DictationOutcome> finalize_native_dictation_internal(framework::AppHandle app) {
  OneShot<DictationOutcome> done;
  dictation_queue().post([app, done]() -> runtime::Task<void> {
    std::shared_ptr<RecordingSession> session;
    {
      auto& c = cell();
      std::lock_guard guard(c.mutex);
      if (c.state == DictationRuntime::Recording && c.session) {
        session = std::make_shared<RecordingSession>(std::move(*c.session));
        session->stopped_steady_ms = steady_ms();
        c.session.reset();
        c.state = DictationRuntime::Processing;
      }
    }
    if (!session) {
      done.set(DictationOutcome{});
      co_return;
    }
    // The processing runs outside the queue: starts meanwhile are refused, finalizes return.
    runtime::spawn([app, session, done] { return process_recording(app, session, done); },
                   "dictation-finalize");
  });
  return done.get();
}

// The operation is queued when it is issued and runs to its end without anybody awaiting it. A
// native start with nobody to deliver its transcript is refused before anything is recorded.
void submit_start(const framework::AppHandle& app) {
  if (!transcript_delivery_ready()) {
    logger()->warn("Dictation start refused: {}", kNoDeliveryMessage);
    emit_event(app, "refused", std::nullopt, std::nullopt, std::nullopt, std::string(kNoDeliveryMessage));
    return;
  }
  (void)start_native_dictation_with_fallbacks(app);
}

void set_transcript_delivery(bool listening) { g_delivery_ready = listening; }

bool transcript_delivery_ready() { return g_delivery_ready.load(); }

runtime::Task<DictationOutcome> paste_transcript(std::shared_ptr<platform::Clipboard> clipboard) {
  std::optional<PasteTarget> target;
  {
    auto& delivered = delivered_target();
    std::lock_guard guard(delivered.mutex);
    target = delivered.target;
  }
  // No transcript delivered yet: there is no dictation's window to paste into.
  if (!target) target = PasteTarget{clipboard->reads_focus(), std::nullopt};
  if (!target->told) co_return co_await clipboard->paste();
  if (!target->window) {
    logger()->info("The transcript was not pasted: the window in front at its stop is not known");
    co_return std::unexpected(std::string(platform::kTargetUnknownMessage));
  }
  auto pasted = co_await clipboard->paste_into(*target->window);
  if (!pasted && pasted.error() == platform::kNotPastedMessage)
    logger()->info("The transcript was not pasted: another window came to the front after the dictation stopped");
  co_return pasted;
}

void submit_finalize(const framework::AppHandle& app) { (void)finalize_native_dictation_internal(app); }

DictationRuntime current_dictation_state() {
  auto& c = cell();
  std::lock_guard guard(c.mutex);
  if (c.state == DictationRuntime::Idle && c.pending_starts > 0) return DictationRuntime::Starting;
  return c.state;
}

runtime::Task<void> stop_recording_for_exit(framework::AppHandle app) {
  std::optional<RecordingSession> session;
  {
    auto& c = cell();
    std::lock_guard guard(c.mutex);
    if (c.state == DictationRuntime::Recording && c.session) {
      session.emplace(std::move(*c.session));
      c.session.reset();
      c.state = DictationRuntime::Processing;  // a finalize meanwhile finds nothing to take
    }
  }
  if (!session) co_return;
  logger()->info("The program ends while a dictation records: FFmpeg is asked to finish {}",
                 session->output_path.string());
  std::shared_ptr<DictationConfig> keep;
  const RecorderTimings timings = config_of(app, keep).timings;
  auto stopped = co_await stop_ffmpeg_recording(session->recorder, timings);
  if (!stopped) logger()->warn("{}", stopped.error());
  set_idle();
}

void emit_tray_state(const framework::AppHandle& app, std::string_view state) {
  rj::OrderedValue payload = rj::OrderedValue::object();
  payload["state"] = std::string(state);
  app.emit_text("vantrel:tray-state", payload.dump());
}

std::string native_dictation_event_json(std::string_view event_type, std::optional<std::int64_t> started_at,
                                        std::optional<std::int64_t> duration_ms,
                                        std::optional<std::string> text, std::optional<std::string> message) {
  rj::OrderedValue payload = rj::OrderedValue::object();
  payload["eventType"] = std::string(event_type);
  payload["startedAt"] = started_at ? rj::OrderedValue(*started_at) : rj::OrderedValue(nullptr);
  payload["durationMs"] = duration_ms ? rj::OrderedValue(*duration_ms) : rj::OrderedValue(nullptr);
  payload["text"] = text ? rj::OrderedValue(*text) : rj::OrderedValue(nullptr);
  payload["message"] = message ? rj::OrderedValue(*message) : rj::OrderedValue(nullptr);
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void install(const framework::AppHandle& app, std::shared_ptr<platform::Clipboard> clipboard) {
  ensure_activity_listener(app);
  if (clipboard) app.manage(std::move(clipboard));
  runtime::spawn([app] { return prepare_recording(app); }, "dictation-prepare");
}

}  // namespace vantrel::dictation
