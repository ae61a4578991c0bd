#include "dictation/microphone.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "media/ffmpeg_utils.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/path_utils.hpp"
#include "utils/text_utils.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const log::Logger* logger() { return log::get("app::dictation::microphone"); }

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < b.size()) {  // getrandom cannot fail on a supported kernel; never leave zeros
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// The last non-empty lines of FFmpeg's error output, on one line.
std::string tail_text(std::string_view raw) {
  std::string text = utils::to_utf8_lossy(raw);
  std::string_view trimmed = utils::trim_unicode_whitespace(text);
  std::string out;
  for (char c : trimmed) out += (c == '\n' || c == '\r') ? ' ' : c;
  constexpr std::size_t kShown = 400;
  if (out.size() > kShown) out = "..." + out.substr(out.size() - kShown);
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// What the ended child left on its error output. A grandchild that inherited the pipe could keep
// it open: the read is bounded.
runtime::Task<std::string> stderr_tail(runtime::Process& process) {
  auto read = process.read_stderr_to_end();
  auto text = co_await runtime::with_timeout(std::chrono::milliseconds(300), std::move(read));
  co_return text ? tail_text(*text) : std::string();
}

std::string describe(const MicrophoneCaptureCandidate& c) { return fmt::format("{} ({})", c.label, c.input); }

std::string system_text(int error) { return std::generic_category().message(error); }

// Makes the recording file at `path` (0600, never through a link) and takes its exclusive lock,
// held as long as the descriptor lives. A file that a sweep removed between the making and the
// lock (the sweep unlinks under the lock) is made again.
std::expected<utils::UniqueFd, std::string> claim_recording_file(const fs::path& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("the recording file {} could not be made: {}", path.string(), system_text(errno)));
    int locked = 0;
    do locked = ::flock(fd.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0)
      return std::unexpected(fmt::format("the recording file {} could not be locked: {}", path.string(), system_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(fmt::format("the recording file {}: {}", path.string(), system_text(errno)));
    if (st.st_nlink > 0) return fd;
  }
  return std::unexpected(fmt::format("the recording file {} was removed each time it was made", path.string()));
}

}  // namespace

std::vector<MicrophoneCaptureCandidate> default_capture_candidates() {
#if defined(__APPLE__)
  return {{"avfoundation", "avfoundation", ":0"},
          {"avfoundation", "avfoundation", "none:0"},
          {"avfoundation", "avfoundation", ":1"}};
#else
  return {{"pulse", "pulse", "default"}, {"alsa", "alsa", "default"}};
#endif
}

runtime::ProcessOptions build_ffmpeg_command_for_candidate(const fs::path& output,
                                                           const MicrophoneCaptureCandidate& candidate,
                                                           const fs::path& program) {
  runtime::ProcessOptions options = media::ffmpeg_command();
  if (!program.empty()) options.program = program;
  options.args = {"-hide_banner", "-loglevel", "error",          "-progress", "pipe:1", "-y",
                  "-f",           candidate.format, "-i",       candidate.input, "-ac", "1",
                  "-ar",          "16000",          "-c:a",     "pcm_s16le",     output.string()};
  options.stdin_mode = runtime::Stdio::pipe;
  options.stdout_mode = runtime::Stdio::pipe;  // the progress reports; drained, the tail kept
  options.stderr_mode = runtime::Stdio::pipe;  // drained by the runtime; the tail is kept
  options.max_buffered = kStderrTail;
  // A recorder handle that is lost (an abandoned session, the program's end) takes its FFmpeg
  // with it; a recording must never outlive the one who can stop it.
  options.kill_on_drop = true;
  options.end_with_parent = true;
  return options;
}

namespace {

enum class Opening { recording, exited, silent };

// FFmpeg's first progress report ends with "progress=continue"; "progress=end" is its last one (it
// has finished already). The end of its standard output means that it has exited.
runtime::Task<Opening> first_progress_report(runtime::Process& process) {
  for (;;) {
    std::optional<std::string> line = co_await process.read_stdout_line();
    if (!line) co_return Opening::exited;
    if (line->starts_with("progress=")) co_return *line == "progress=continue" ? Opening::recording : Opening::exited;
  }
}

}  // namespace

runtime::Task<std::expected<Recorder, std::string>> spawn_microphone_recording(
    fs::path output, std::vector<MicrophoneCaptureCandidate> candidates, RecorderTimings timings,
    fs::path program) {
  std::string last_failure;
  for (const auto& candidate : candidates) {
    auto claim = claim_recording_file(output);
    if (!claim) {
      last_failure = fmt::format("{} could not be started: {}", describe(candidate), claim.error());
      continue;
    }
    auto started = runtime::Process::start(build_ffmpeg_command_for_candidate(output, candidate, program));
    if (!started) {
      last_failure =
          fmt::format("{} could not be started: {}", describe(candidate), started.error().message());
      remove_quietly(output);
      continue;
    }
    Recorder recorder{std::move(*started), {}, candidate, std::move(*claim)};
    recorder.registration = app_state::RegisteredChild("ffmpeg-dictation", recorder.process.pid());
    std::optional<Opening> opening =
        co_await runtime::with_timeout(timings.open_wait, first_progress_report(recorder.process));
    if (opening == Opening::recording) {
      logger()->info("Microphone recording started with {}", describe(candidate));
      co_return std::move(recorder);
    }
    if (!opening) {
      (void)recorder.process.kill();
      (void)co_await recorder.process.wait_for(timings.kill_wait);
      last_failure = fmt::format("{} did not begin recording within {} ms", describe(candidate),
                                 timings.open_wait.count());
    } else {
      // Its standard output has ended: it exits, or has exited.
      std::optional<runtime::ExitStatus> exited = co_await recorder.process.wait_for(timings.kill_wait);
      if (!exited) {
        (void)recorder.process.kill();
        exited = co_await recorder.process.wait_for(timings.kill_wait);
      }
      last_failure = fmt::format("{} exited immediately with status {}", describe(candidate),
                                 exited ? exited->to_string() : std::string("unknown"));
    }
    std::string tail = co_await stderr_tail(recorder.process);
    if (!tail.empty()) last_failure += ": " + tail;
    logger()->warn("Microphone capture candidate failed: {}", last_failure);
    remove_quietly(output);
  }
  if (last_failure.empty())
    co_return std::unexpected(
        std::string("Failed to start microphone recording with available ffmpeg backends."));
  co_return std::unexpected(
      fmt::format("Failed to start microphone recording with available ffmpeg backends: {}", last_failure));
}

runtime::Task<std::expected<RecorderEnd, std::string>> stop_ffmpeg_recording(Recorder& recorder,
                                                                            RecorderTimings timings) {
  RecorderEnd end;
  auto written = co_await recorder.process.write_stdin("q\n");
  (void)written;  // a closed or missing standard input is ignored
  recorder.process.close_stdin();
  end.status = co_await recorder.process.wait_for(timings.quit_wait);
  if (!end.status) {
    logger()->warn("FFmpeg did not quit within {} ms; killing it and keeping what it wrote",
                   timings.quit_wait.count());
    (void)recorder.process.kill();
    end.killed = true;
    end.status = co_await recorder.process.wait_for(timings.kill_wait);
  }
  end.error_output = co_await stderr_tail(recorder.process);
  if (!end.error_output.empty()) logger()->warn("FFmpeg reported while recording: {}", end.error_output);
  recorder.registration.reset();
  co_return end;
}

namespace {

std::uint32_t read_u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
void write_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

namespace {

// The "data" chunk of a WAV file: where its bytes begin and its declared size. None when the file
// is not a WAV file or its chunks cannot be walked to a "data" chunk.
struct DataChunk {
  std::size_t body = 0;
  std::uint32_t size = 0;
};
std::optional<DataChunk> find_data_chunk(std::string_view b) {
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(b[at + 4 + static_cast<std::size_t>(i)]);
    const std::size_t body = at + 8;
    if (b.substr(at, 4) == "data") return DataChunk{body, size};
    if (size > b.size() - body) return std::nullopt;
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

bool is_wav(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE"; }

}  // namespace

bool wav_sizes_match_length(std::string_view bytes) {
  if (!is_wav(bytes)) return true;
  auto data = find_data_chunk(bytes);
  if (data && data->body == bytes.size()) return true;  // the header alone: no samples to lose
  std::uint32_t riff = 0;
  for (int i = 3; i >= 0; --i) riff = riff << 8 | static_cast<unsigned char>(bytes[4 + static_cast<std::size_t>(i)]);
  if (riff != bytes.size() - 8 || !data) return false;
  const std::size_t available = bytes.size() - data->body;
  return data->size == available || data->size + 1 == available;  // a pad byte after odd data
}

std::optional<std::string> recording_write_failure(const RecorderEnd& end, std::string_view file) {
  const std::string_view said = end.error_output;
  if (said.find("No space left on device") != std::string_view::npos) return std::string(kDiskFullMessage);
  const std::string shown = said.empty() ? std::string() : fmt::format(": {}", said);
  if (said.find("Error writing trailer") != std::string_view::npos ||
      said.find("Error closing file") != std::string_view::npos)
    return fmt::format("Dictation failed: the recording could not be written{}", shown);
  if (!end.killed && end.status && !end.status->success())
    return fmt::format("Dictation failed: the recorder ended with {}{}", end.status->to_string(), shown);
  if (!end.killed && !wav_sizes_match_length(file))
    return fmt::format("Dictation failed: the recording was not written whole (its header does not match the "
                       "file's {} bytes)",
                       file.size());
  return std::nullopt;
}

void repair_wav_sizes(std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return;
  if (bytes.size() - 8 > 0xFFFFFFFFu) return;
  const auto riff = static_cast<std::uint32_t>(bytes.size() - 8);
  const std::uint32_t declared_riff = read_u32(bytes, 4);
  if (declared_riff == 0 || declared_riff > riff) write_u32(bytes, 4, riff);
  std::uint32_t block_align = 1;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = read_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16 && body + 16 <= bytes.size()) {
      const auto align = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[body + 12]) |
                                                    static_cast<unsigned char>(bytes[body + 13]) << 8);
      if (align > 0) block_align = align;
    }
    if (bytes.compare(at, 4, "data") == 0) {
      const std::size_t available = bytes.size() - body;
      if (size == 0 || size > available)
        write_u32(bytes, at + 4, static_cast<std::uint32_t>(available - available % block_align));
      return;
    }
    if (size > bytes.size() - body) return;  // a damaged chunk: leave the rest alone
    at = body + size + (size & 1);
  }
}

runtime::Task<std::expected<std::string, CollectFailure>> collect_recording(fs::path path) {
  auto read = [path]() -> std::expected<std::string, CollectFailure> {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::error_code ec(errno, std::generic_category());
      remove_quietly(path);
      return std::unexpected(CollectFailure{fmt::format("{} (os error {})", ec.message(), ec.value()),
                                            ec.value() == ENOENT});
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool bad = in.bad();
    in.close();
    remove_quietly(path);
    if (bad) return std::unexpected(CollectFailure{"Input/output error (os error 5)", false});
    return bytes;
  };
  co_return co_await runtime::blocking(std::move(read));
}

namespace {

// The folder made ready last, and the folders whose left-over recordings are gone (never
// destroyed: a start may run while the program ends).
struct RecordingFolders {
  std::mutex mutex;
  fs::path prepared;
  std::vector<fs::path> swept;
};
RecordingFolders& recording_folders() {
  static auto* folders = new RecordingFolders();
  return *folders;
}

// The opened directory must be this user's; a mode wider than 0700 is narrowed. An empty text
// when it is, else what is wrong.
std::string make_private(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fmt::format("{}: {}", path.string(), system_text(errno));
  if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", path.string());
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return fmt::format("{} cannot be made private: {}", path.string(), system_text(errno));
  return {};
}

bool is_recording_name(std::string_view name) {
  return name.size() > kRecordingFilePrefix.size() + kRecordingFileSuffix.size() &&
         name.starts_with(kRecordingFilePrefix) && name.ends_with(kRecordingFileSuffix);
}

struct Swept {
  std::size_t removed = 0;
  std::size_t in_use = 0;  // locked: a run records into them
};

// Removes the left-over recordings in the opened folder (see prepare_recording_folder). Each is
// unlinked while this holds its lock and only when the name still leads to the file locked.
Swept remove_recordings_in(int folder_fd) {
  Swept swept;
  int listed = ::dup(folder_fd);
  if (listed < 0) return swept;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return swept;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (is_recording_name(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const auto& name : names) {
    utils::UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;  // a link, or gone
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      ++swept.in_use;
      continue;
    }
    struct stat named {};
    if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
      continue;
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0) ++swept.removed;
  }
  return swept;
}

}  // namespace

std::optional<fs::path> recording_folder_location() {
  auto data = utils::app_local_data_dir();
  if (!data) return std::nullopt;
  return *data / "recordings";
}

std::expected<fs::path, std::string> prepare_recording_folder() {
  auto data = utils::app_local_data_dir();
  if (!data) return std::unexpected(fmt::format("no data folder: {}", data.error().message()));
  const fs::path folder = *data / "recordings";
  std::error_code ec;
  if (data->has_parent_path()) fs::create_directories(data->parent_path(), ec);
  if (::mkdir(data->c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", data->string(), system_text(errno)));
  // The data folder may be a link the user made; what it leads to must be this user's.
  utils::UniqueFd data_fd(::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data_fd) return std::unexpected(fmt::format("{}: {}", data->string(), system_text(errno)));
  if (std::string why = make_private(data_fd.get(), *data); !why.empty()) return std::unexpected(why);
  if (::mkdirat(data_fd.get(), "recordings", 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", folder.string(), system_text(errno)));
  utils::UniqueFd folder_fd(::openat(data_fd.get(), "recordings", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_fd) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(fmt::format("{} is not a folder of its own (a link or a file)", folder.string()));
    return std::unexpected(fmt::format("{}: {}", folder.string(), system_text(errno)));
  }
  if (std::string why = make_private(folder_fd.get(), folder); !why.empty()) return std::unexpected(why);
  auto& folders = recording_folders();
  std::lock_guard guard(folders.mutex);
  if (std::ranges::find(folders.swept, folder) == folders.swept.end()) {
    const Swept swept = remove_recordings_in(folder_fd.get());
    if (swept.removed > 0)
      logger()->info("Removed {} recording(s) that an ended run left in {}", swept.removed, folder.string());
    if (swept.in_use > 0)
      logger()->info("Kept {} recording(s) in {} that another run is still writing", swept.in_use, folder.string());
    folders.swept.push_back(folder);
  }
  folders.prepared = folder;
  return folder;
}

void reset_recording_folders_for_tests() {
  auto& folders = recording_folders();
  std::lock_guard guard(folders.mutex);
  folders.prepared.clear();
  folders.swept.clear();
}

namespace {

fs::path prepared_recording_folder() {
  {
    auto& folders = recording_folders();
    std::lock_guard guard(folders.mutex);
    if (!folders.prepared.empty()) return folders.prepared;
  }
  // Nothing made ready yet: now. A folder that cannot be made leaves a path where FFmpeg fails to
  // write, never one in a shared folder.
  if (auto made = prepare_recording_folder()) return *made;
  return recording_folder_location().value_or(fs::path("/nonexistent/vantrel/recordings"));
}

}  // namespace

fs::path new_recording_path() {
  return prepared_recording_folder() / fmt::format("vantrel-dictation-{}.wav", random_uuid_v4());
}

}  // namespace vantrel::dictation
