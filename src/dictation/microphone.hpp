#pragma once
// Recording the microphone for a dictation through FFmpeg into a temporary 16 kHz mono WAV file.
//
// The capture candidates are tried in order; the first FFmpeg still running 220 ms after its
// start is the recorder. FFmpeg's error output is drained while it runs and its last lines are
// kept for the failure texts. A file that a failed candidate left at the path is deleted. The
// recorder is registered with the registry of recording children (it dies with the program) and
// asked by the kernel to die with the thread that started it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_setup/child_registry.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"

namespace vantrel::dictation {

struct MicrophoneCaptureCandidate {
  std::string label;   // shown in failure texts
  std::string format;  // FFmpeg's "-f"
  std::string input;   // FFmpeg's "-i"
  friend bool operator==(const MicrophoneCaptureCandidate&, const MicrophoneCaptureCandidate&) = default;
};

// The platform's list: PulseAudio "default" (also served by PipeWire), then ALSA "default" on
// Linux; AVFoundation ":0", "none:0", ":1" on macOS.
std::vector<MicrophoneCaptureCandidate> default_capture_candidates();

struct RecorderTimings {
  std::chrono::milliseconds probe{220};      // a candidate must still run after this
  std::chrono::milliseconds quit_wait{900};  // after "q\n"
  std::chrono::milliseconds kill_wait{700};  // after the kill
};

// The error output kept of a recorder (its last bytes).
inline constexpr std::size_t kStderrTail = 4096;

// FFmpeg with "-hide_banner -loglevel error -y -f <format> -i <input> -ac 1 -ar 16000 -c:a
// pcm_s16le <output>"; standard input a pipe, output to the null device, error output a pipe
// (drained, its tail kept).
runtime::ProcessOptions build_ffmpeg_command_for_candidate(const std::filesystem::path& output,
                                                           const MicrophoneCaptureCandidate& candidate);

// A running recorder.
struct Recorder {
  runtime::Process process;
  app_setup::RegisteredChild registration;
  MicrophoneCaptureCandidate candidate;
};

// Tries the candidates in order. The failure text is "Failed to start microphone recording with
// available ffmpeg backends: {}" with the last candidate's failure (or the variant ending in "."
// when the list is empty).
runtime::Task<std::expected<Recorder, std::string>> spawn_microphone_recording(
    std::filesystem::path output, std::vector<MicrophoneCaptureCandidate> candidates,
    RecorderTimings timings = {});

// "q\n" on standard input (then closed), up to quit_wait for the exit, else a kill and up to
// kill_wait more. "Failed while finalizing microphone recording: {}" when waiting fails.
runtime::Task<std::expected<void, std::string>> stop_ffmpeg_recording(Recorder& recorder,
                                                                      RecorderTimings timings = {});

// Reads the whole file, then deletes it (whatever the read gave; a failed deletion is ignored).
// The read error's text on failure.
runtime::Task<std::expected<std::string, std::string>> collect_recording(std::filesystem::path path);

// "<temp dir>/vantrel-dictation-<uuid v4>.wav".
std::filesystem::path new_recording_path();

}  // namespace vantrel::dictation
