#pragma once
// Scripts standing in for FFmpeg, FFprobe and the macOS clipboard tools, written to a temporary
// folder, and a scoped environment variable.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include "headless/scoped_env.hpp"

namespace vantrel::dictation_test {

// A fresh temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vantrel-dictation-test-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body,
                                          const std::string& shell = "/bin/bash") {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!" << shell << "\n" << body;
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using vantrel::testing::ScopedEnv;

// A stand-in for FFmpeg: "-version" succeeds; otherwise what it does is chosen by the value of
// "-i" (the capture candidate's input):
//   exit1        prints an error and exits 1 at once
//   exit0        exits 0 at once
//   mkfile       creates the output file, then exits 1
//   ignoreq      never reads "q" (sleeps 30 s)
//   chatty       writes 2 MB to standard error, then quits on "q"
//   args         writes its arguments, one a line, to $FAKE_ARGS_FILE, then quits on "q"
//   bytes:N      on "q" writes N zero bytes to the output file and exits 0
//   anything else: quits on "q" without writing
inline const char* kFakeFfmpeg = R"(
if [ "$1" = "-version" ]; then echo "ffmpeg version fake"; exit 0; fi
out="${@: -1}"
in=""; prev=""
for a in "$@"; do if [ "$prev" = "-i" ]; then in="$a"; fi; prev="$a"; done
case "$in" in
  exit1) echo "[in#0] Error opening input $in: No such device" >&2; exit 1;;
  exit0) exit 0;;
  mkfile) echo partial > "$out"; echo "device busy" >&2; exit 1;;
  ignoreq) exec sleep 30;;
  chatty) head -c 2000000 /dev/zero | tr '\0' 'x' >&2; read -r line; exit 0;;
  args) printf '%s\n' "$@" > "$FAKE_ARGS_FILE"; read -r line; exit 0;;
  bytes:*) n="${in#bytes:}"; read -r line; head -c "$n" /dev/zero > "$out"; exit 0;;
  *) read -r line; exit 0;;
esac
)";

}  // namespace vantrel::dictation_test
