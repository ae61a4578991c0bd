#pragma once
// Recording the microphone for a dictation through FFmpeg into a 16 kHz mono WAV file in the
// recording folder, "<data folder>/recordings".
//
// The recording folder is 0700 and this user's, beneath the data folder (itself this user's and
// 0700): no other user can enter it, so a recording is private from its first byte whatever mode
// FFmpeg gives the file (0666 less the umask). A recording that an ended run left there (the
// program was killed, or ended while it recorded) is removed the first time the folder is made
// ready in a process. The run that records holds an exclusive flock on its file from before
// FFmpeg starts until the recording is collected (or the process ends), and the sweep removes
// only files whose lock it can take: whatever became of the instance lock, another run's start
// never removes a recording that is still being written.
//
// The capture candidates are tried in order; a candidate is the recorder once its FFmpeg reports
// that it records: FFmpeg prints its first progress report ("-progress pipe:1") only after it has
// opened the device, captured the first samples and written the file's header. An FFmpeg that
// exits before that report fails its candidate, and so does one that gives no report within the
// open bound (it is killed). FFmpeg's error output is drained while it runs and its last lines are
// kept for the failure texts. A file that a failed candidate left at the path is deleted. The
// recorder is registered with the registry of recording children (it dies with the program) and
// asked by the kernel to die with the thread that started it.
//
// The file is made (0600) and locked before each candidate's FFmpeg starts; FFmpeg writes into
// that same file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/child_registry.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"
#include "utils/unique_fd.hpp"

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

// The bounds only guard against a hung FFmpeg: each fits a machine busy with other work, where
// FFmpeg alone needs most of a second to start and open a device.
struct RecorderTimings {
  std::chrono::milliseconds open_wait{12000};  // per candidate, until FFmpeg's first progress report
  std::chrono::milliseconds quit_wait{8000};   // after "q\n", until FFmpeg has finished the file
  std::chrono::milliseconds kill_wait{3000};   // after the kill
};

// The error output kept of a recorder (its last bytes).
inline constexpr std::size_t kStderrTail = 4096;

// FFmpeg with "-hide_banner -loglevel error -progress pipe:1 -y -f <format> -i <input> -ac 1 -ar
// 16000 -c:a pcm_s16le <output>"; standard input a pipe, standard output a pipe (the progress
// reports), error output a pipe (drained, its tail kept). `program`: the FFmpeg to run, resolved
// once beforehand; empty: resolved now.
runtime::ProcessOptions build_ffmpeg_command_for_candidate(const std::filesystem::path& output,
                                                           const MicrophoneCaptureCandidate& candidate,
                                                           const std::filesystem::path& program = {});

// A running recorder.
struct Recorder {
  runtime::Process process;
  app_state::RegisteredChild registration;
  MicrophoneCaptureCandidate candidate;
  utils::UniqueFd claim;  // holds the output file's lock while the recorder lives
};

// Tries the candidates in order. The failure text is "Failed to start microphone recording with
// available ffmpeg backends: {}" with the last candidate's failure (or the variant ending in "."
// when the list is empty). `program` as for build_ffmpeg_command_for_candidate.
runtime::Task<std::expected<Recorder, std::string>> spawn_microphone_recording(
    std::filesystem::path output, std::vector<MicrophoneCaptureCandidate> candidates,
    RecorderTimings timings = {}, std::filesystem::path program = {});

// How a recorder ended at its stop.
struct RecorderEnd {
  std::optional<runtime::ExitStatus> status;  // none: it had not ended even after the kill
  bool killed = false;                         // it did not quit in time and was killed
  std::string error_output;                    // the last lines of its error output, on one line
};

// "q\n" on standard input (then closed), up to quit_wait for the exit, else a kill and up to
// kill_wait more. What FFmpeg wrote before a kill stays in the file. "Failed while finalizing
// microphone recording: {}" when waiting fails.
runtime::Task<std::expected<RecorderEnd, std::string>> stop_ffmpeg_recording(Recorder& recorder,
                                                                            RecorderTimings timings = {});

inline constexpr std::string_view kDiskFullMessage =
    "Dictation failed: the disk is full, so the recording could not be saved. Free some space and try again.";

// Why a collected recording is not whole, as the text the user reads, or none when it is: the
// recorder reported that the disk is full ("No space left on device"), could not finish the file
// ("Error writing trailer", or it ended with a failure status of its own), or left a WAV whose
// header sizes disagree with the file's length (FFmpeg sets them when it finishes the file; a
// recorder that had to be killed leaves them unset, and its file is repaired instead).
std::optional<std::string> recording_write_failure(const RecorderEnd& end, std::string_view file);

// Whether a WAV file's RIFF size and "data" chunk size both match its length (the data chunk
// last). Unset sizes (0, or FFmpeg's placeholder 0xFFFFFFFF) disagree. A file that is not a WAV
// file, or a header with no samples after it, has nothing to disagree: true.
bool wav_sizes_match_length(std::string_view bytes);

struct CollectFailure {
  std::string text;      // the read error's text
  bool missing = false;  // there was no file at all
};

// Reads the whole file, then deletes it (whatever the read gave; a failed deletion is ignored).
// The bytes come back as they are; a caller whose FFmpeg was killed before it could write the
// header's sizes sets them with repair_wav_sizes.
runtime::Task<std::expected<std::string, CollectFailure>> collect_recording(std::filesystem::path path);

// Sets the RIFF size and the "data" chunk size of a WAV file from its length when they are unset
// or larger than the file, the data cut to whole sample frames. Other bytes are left alone.
void repair_wav_sizes(std::string& bytes);

inline constexpr std::string_view kRecordingFilePrefix = "vantrel-dictation-";
inline constexpr std::string_view kRecordingFileSuffix = ".wav";

// "<data folder>/recordings", the data folder as the database finds it; none when it is unknown.
std::optional<std::filesystem::path> recording_folder_location();

// Makes the recording folder ready and returns it: the data folder and the recording folder are
// made 0700 when missing; each must then be a directory that belongs to this user (the recording
// folder is opened without following a link) and is narrowed to 0700 when wider. The first time
// a folder is made ready in the process, the recordings left in it are removed: the regular
// files of this user named "vantrel-dictation-*.wav" whose lock nobody holds; links (never
// followed), other entries and the files of a recording in progress stay. The error is what is
// wrong, with the folder's path. Blocking.
std::expected<std::filesystem::path, std::string> prepare_recording_folder();

// Tests only: no folder made ready yet, none cleared of left-over recordings (a test host stands
// for a new run of the program).
void reset_recording_folders_for_tests();

// "<recording folder>/vantrel-dictation-<uuid v4>.wav", in the folder that
// prepare_recording_folder made ready last (before any, it is made ready now).
std::filesystem::path new_recording_path();

}  // namespace vantrel::dictation
