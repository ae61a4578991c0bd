#pragma once
// Scripts standing in for FFmpeg, FFprobe and the macOS clipboard tools, written to a temporary
// folder, a scoped environment variable, and the folders of one test host.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "headless/executable_file.hpp"
#include "headless/scoped_env.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::dictation_test {


// An executable script "#!<shell>" with that body (see executable_file.hpp for how it is written).
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body,
                                          const std::string& shell = "/bin/bash") {
  return vantrel::test_support::write_executable(path, "#!" + shell + "\n" + body);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using vantrel::test_support::ScopedEnv;

// The folders of one test host alone, set while it lives and removed with it: TMPDIR and the data
// folder's parent (XDG_DATA_HOME), beneath a fresh folder; the recording folder is then
// "<data folder>/recordings". A host standing for the next run of an earlier one takes that one's
// XDG_DATA_HOME.
class HostFolders {
 public:
  explicit HostFolders(std::optional<std::filesystem::path> data_home = std::nullopt)
      : data_home_(data_home ? *data_home : root_ / "data"),
        tmpdir_("TMPDIR", (root_ / "tmp").string()),
        xdg_data_("XDG_DATA_HOME", data_home_.string()) {
    std::filesystem::create_directories(root_ / "tmp");
    std::filesystem::create_directories(data_home_);
  }
  HostFolders(const HostFolders&) = delete;
  HostFolders& operator=(const HostFolders&) = delete;

  std::filesystem::path tmp() const { return root_.path() / "tmp"; }
  const std::filesystem::path& data_home() const { return data_home_; }
  std::filesystem::path data_folder() const { return data_home_ / "com.vantrel"; }
  std::filesystem::path recording_folder() const { return data_folder() / "recordings"; }

  // The "vantrel-dictation-*.wav" entries of a folder (none when it is missing).
  static std::vector<std::filesystem::path> recordings_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("vantrel-dictation-") && name.ends_with(".wav")) out.push_back(it->path());
    }
    return out;
  }
  // What is left in the recording folder and in TMPDIR.
  std::vector<std::filesystem::path> left_recordings() const {
    auto out = recordings_in(recording_folder());
    for (auto& p : recordings_in(tmp())) out.push_back(p);
    return out;
  }

 private:
  test_support::TempFolder root_;
  std::filesystem::path data_home_;
  ScopedEnv tmpdir_;
  ScopedEnv xdg_data_;
};

// A stand-in for FFmpeg: "-version" succeeds; otherwise what it does is chosen by the value of
// "-i" (the capture candidate's input). "Opens" means what FFmpeg does once it records: the WAV
// header in the output file and the first progress report ("progress=continue") on standard
// output.
//   exit1        prints an error and exits 1 at once
//   exit0        exits 0 at once
//   mkfile       creates the output file, then exits 1
//   slowfail     exits 1 with an error after 700 ms, never having opened
//   slowopen     opens after 1.5 s, then quits on "q" (a "q" sent before is read then)
//   neveropen    never opens nor reads "q" (sleeps 60 s)
//   ignoreq      writes 1 s of samples behind a header without sizes (as a killed FFmpeg leaves
//                it), opens, never reads "q" (sleeps 60 s)
//   slowquit     opens; on "q" takes 2.5 s to finish a 1 s WAV file, then exits 0
//   vanish       opens; on "q" deletes its output and exits 0
//   chatty       opens, writes 2 MB to standard error, creates $FAKE_SAID_FILE when that is set,
//                then quits on "q"
//   args         writes its arguments, one a line, to $FAKE_ARGS_FILE, opens, then quits on "q"
//   bytes:N      opens; on "q" writes N zero bytes to the output file and exits 0
//   gated        opens once the file $FAKE_OPEN_GATE exists (at once when unset); on "q" waits
//                for $FAKE_QUIT_GATE likewise, then writes a whole 1 s WAV file, appends "quit"
//                to $FAKE_QUIT_FILE when that is set and exits 0
//   failfirst    once the file $FAKE_OPEN_GATE exists (at once when unset): the first run (no
//                file $FAKE_FAILED_FILE yet) creates that file, prints an error and exits 1; a
//                later run opens, then quits on "q"
//   anything else: opens, then quits on "q" without writing more
// Every run that is not "-version" appends its input to $FAKE_RUNS_FILE when that is set.
inline const char* kFakeFfmpeg = R"SH(
if [ "$1" = "-version" ]; then
  [ -n "$FAKE_VERSION_FILE" ] && echo version >> "$FAKE_VERSION_FILE"
  echo "ffmpeg version fake"; exit 0
fi
out="${@: -1}"
in=""; prev=""
for a in "$@"; do if [ "$prev" = "-i" ]; then in="$a"; fi; prev="$a"; done
[ -n "$FAKE_RUNS_FILE" ] && echo "$in" >> "$FAKE_RUNS_FILE"
# A 16 kHz mono 16-bit WAV header; $1 the data size ("" for the sizes a killed FFmpeg leaves: 0).
header() {
  local d=${1:-0} r=0
  [ "$d" != 0 ] && r=$((d + 36))
  le() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
  printf "RIFF$(le $r)WAVEfmt \\x10\\x00\\x00\\x00\\x01\\x00\\x01\\x00\\x80\\x3e\\x00\\x00\\x00\\x7d\\x00\\x00\\x02\\x00\\x10\\x00data$(le $d)"
}
opens() { header > "$out"; echo "out_time_us=0"; echo "progress=continue"; }
case "$in" in
  exit1) echo "[in#0] Error opening input $in: No such device" >&2; exit 1;;
  exit0) exit 0;;
  mkfile) echo partial > "$out"; echo "device busy" >&2; exit 1;;
  slowfail) sleep 0.7; echo "[pulse] Connection refused" >&2; exit 1;;
  slowopen) sleep 1.5; opens; read -r line; exit 0;;
  neveropen) exec sleep 60;;
  ignoreq) { header; head -c 32000 /dev/urandom; } > "$out"; echo "progress=continue"; exec sleep 60;;
  slowquit) opens; read -r line; sleep 2.5; { header 32000; head -c 32000 /dev/urandom; } > "$out"; exit 0;;
  vanish) opens; read -r line; rm -f "$out"; exit 0;;
  chatty) opens; head -c 2000000 /dev/zero | tr '\0' 'x' >&2; [ -n "$FAKE_SAID_FILE" ] && : > "$FAKE_SAID_FILE"
    read -r line; exit 0;;
  args) printf '%s\n' "$@" > "$FAKE_ARGS_FILE"; opens; read -r line; exit 0;;
  bytes:*) n="${in#bytes:}"; opens; read -r line; head -c "$n" /dev/zero > "$out"; exit 0;;
  gated)
    [ -n "$FAKE_OPEN_GATE" ] && while [ ! -e "$FAKE_OPEN_GATE" ]; do sleep 0.05; done
    opens; read -r line
    [ -n "$FAKE_QUIT_GATE" ] && while [ ! -e "$FAKE_QUIT_GATE" ]; do sleep 0.05; done
    { header 32000; head -c 32000 /dev/urandom; } > "$out"
    [ -n "$FAKE_QUIT_FILE" ] && echo quit >> "$FAKE_QUIT_FILE"
    exit 0;;
  failfirst)
    [ -n "$FAKE_OPEN_GATE" ] && while [ ! -e "$FAKE_OPEN_GATE" ]; do sleep 0.05; done
    if [ ! -e "$FAKE_FAILED_FILE" ]; then
      : > "$FAKE_FAILED_FILE"; echo "[in#0] Error opening input $in: Device or resource busy" >&2; exit 1
    fi
    opens; read -r line; exit 0;;
  *) opens; read -r line; exit 0;;
esac
)SH";

}  // namespace vantrel::dictation_test
