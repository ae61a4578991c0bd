#pragma once
// The one process-wide dictation: Idle → Starting (a start is queued: FFmpeg is being opened) →
// Recording (the start made a recorder) → Processing (a finalize took the recording and is
// stopping, collecting and transcribing it) → Idle. Starting lasts from the moment a start is
// issued while Idle until that start has ended (recording, or failed); a finalize issued in it
// runs after the start, so it finds the recording.
//
// Every start and finalize, whatever its source (the commands, the tray's items, the shortcut
// handlers), goes through one serial queue in the order it was issued (`dictation_queue()`): a
// start runs whole in the queue (checks, FFmpeg's spawn until it reports that it records, then the
// options; the sidecar check is made once at start-up, the recording folder made ready at start-up
// and checked again by every start, which costs a few system calls); a finalize
// takes the recording in the queue and processes it outside, so later starts are refused ("still
// processing") and later finalizes return at once.
//
// Progress goes out as "native_dictation_event" (five keys, in order, absent ones null) and as
// "vantrel:tray-state": a start issued while Idle announces "voice_starting" and "starting" at
// once (a shortcut or the tray is not silent while FFmpeg opens), then "voice_recording" and
// "started" once it records. A refused start (a dictation records or is processed, a screen
// recording runs, nothing delivers transcripts) changes nothing: it sends only a "refused" event
// with its text, whose `startedAt` is the running recording's start when one records, so that
// nothing that shows the dictation takes the refusal for its end. A start that fails ends as
// "error" with "idle". A dictation that ends during a screen recording does not announce "idle"
// (that would clear the screen-recording guard and the tray's status).
//
// A finalize first tells FFmpeg to quit; beside that it reads the window that has the keyboard
// focus, at most kPasteTargetWait (a display that does not answer holds neither FFmpeg's stop nor
// the dictation): the dictation's transcript is pasted there only (`paste_transcript`), and not
// at all when that window is not known.
//
// A finalize ends as "stopped" with the too-short text when the recording is shorter than the
// minimum, holds too few bytes, or left no file at all (FFmpeg ended before writing one); only a
// file that is there and cannot be read is an "error".

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ffmpeg_utils.hpp"
#include "dictation/microphone.hpp"
#include "db_utils/stored_voice_preferences.hpp"
#include "dictation/serial_queue.hpp"
#include "framework/app_handle.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {
class SettingsRepository;
}  // namespace vantrel::db_utils

namespace vantrel::platform {
class Clipboard;
}

namespace vantrel::dictation {

enum class DictationRuntime { Idle, Starting, Recording, Processing };

inline constexpr std::string_view kDefaultLanguage = "en";
inline constexpr std::string_view kDefaultTranscriptionModel = "google/gemini-3-flash-preview-transcribe";
inline constexpr std::string_view kTooShortMessage = "Recording too short. Try speaking longer.";
inline constexpr std::int64_t kMinRecordingMs = 500;
inline constexpr std::string_view kNoDeliveryMessage = "Sign in to use voice dictation.";
// How long a finalize waits for the window in front (then it is unknown).
inline constexpr std::chrono::milliseconds kPasteTargetWait{5000};

struct DictationStartOptions {
  std::optional<std::string> language = std::string(kDefaultLanguage);
  std::optional<std::string> prompt;
  std::optional<std::string> model = std::string(kDefaultTranscriptionModel);
  friend bool operator==(const DictationStartOptions&, const DictationStartOptions&) = default;
};

// The three texts of `state_v1`.`voicePreferences` (each optional).
using PersistedVoicePreferences = db_utils::StoredVoicePreferences;
// None when the text is not JSON of the stored shape (a member of the wrong kind, a key given
// twice, text after the value) or holds no `voicePreferences`.
std::optional<PersistedVoicePreferences> parse_persisted_voice_preferences(std::string_view state_v1);
// What a start reads of the settings: the value under `state_v1`, read now, and its preferences.
// None without a row, on a failed read, or when the text holds none (as above).
runtime::Task<std::optional<PersistedVoicePreferences>> read_stored_voice_preferences(
    const db_utils::SettingsRepository& settings);
// The defaults, then the stored preferences (trimmed, non-empty), then the arguments (trimmed;
// an empty `prompt` clears it, empty `language` / `model` leave them).
DictationStartOptions merge_start_options(const std::optional<PersistedVoicePreferences>& stored,
                                          const std::optional<std::string>& language,
                                          const std::optional<std::string>& prompt,
                                          const std::optional<std::string>& model);

// What the program may register to change how dictation records (tests give a lavfi source).
struct DictationConfig {
  std::vector<MicrophoneCaptureCandidate> candidates = default_capture_candidates();
  RecorderTimings timings;
  runtime::Duration sidecar_timeout = media::kSidecarRunTimeout;
};

using DictationOutcome = std::expected<void, std::string>;

// The queue every dictation operation goes through.
SerialQueue& dictation_queue();

// Issue a start / a finalize now (its place in the queue is taken before this returns) and await
// its outcome. Dropping the returned task loses nothing: the operation runs to its end anyway.
runtime::Task<DictationOutcome> start_native_dictation_with_fallbacks(
    framework::AppHandle app, std::optional<std::string> language = {},
    std::optional<std::string> prompt = {}, std::optional<std::string> model = {});
runtime::Task<DictationOutcome> finalize_native_dictation_internal(framework::AppHandle app);
// The same without waiting, for the tray and the shortcut handlers (the outcome is dropped). A
// start while nothing delivers transcripts is refused with only the "refused" event
// (kNoDeliveryMessage); nothing is recorded.
void submit_start(const framework::AppHandle& app);
void submit_finalize(const framework::AppHandle& app);

// Whether something delivers a transcript to the user (copies, pastes and keeps it): the page's
// dictation provider announces it while it is mounted. Off at the program's start.
void set_transcript_delivery(bool listening);
bool transcript_delivery_ready();

// The paste of a delivered transcript: only into the window that had the keyboard focus when the
// dictation of the transcript delivered last stopped (platform::Clipboard::paste_into; another
// window in front by now fails with platform::kNotPastedMessage and sends nothing). On a platform
// that reads the focus, a window that was not known then (none focused, the display did not
// answer in time), or no transcript delivered yet, fails with platform::kTargetUnknownMessage and
// sends nothing; on one that does not, the paste goes to the focused window.
runtime::Task<DictationOutcome> paste_transcript(std::shared_ptr<platform::Clipboard> clipboard);

// The state now.
DictationRuntime current_dictation_state();

// The program ends: a recording dictation's FFmpeg is asked to quit ("q", as a finalize asks it)
// and awaited up to the recorder's quit bound, then killed; the caller's own bound cuts that short
// (a cancelled wait kills it). The file stays whole in the recording folder, neither collected
// nor transcribed, and the next run removes it; the dictation ends idle. Nothing when none
// records.
runtime::Task<void> stop_recording_for_exit(framework::AppHandle app);

// "vantrel:tray-state" {"state": state}.
void emit_tray_state(const framework::AppHandle& app, std::string_view state);

// The JSON text of a "native_dictation_event" payload.
std::string native_dictation_event_json(std::string_view event_type, std::optional<std::int64_t> started_at,
                                        std::optional<std::int64_t> duration_ms,
                                        std::optional<std::string> text, std::optional<std::string> message);

// Start-up: installs the screen-recording activity listener (once per process), registers the
// clipboard that the clipboard and paste commands use, when one is given, and prepares what a
// start needs before FFmpeg's spawn (the sidecar check, the recording folder) in the background.
void install(const framework::AppHandle& app, std::shared_ptr<platform::Clipboard> clipboard = nullptr);

}  // namespace vantrel::dictation
