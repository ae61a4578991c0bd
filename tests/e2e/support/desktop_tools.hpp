#pragma once
// Desktop tools for the end-to-end runs: bounded runs of system tools, a private PulseAudio
// daemon whose microphone hears what the test plays, the display's clipboard and key presses.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless/hang_guard.hpp"
#include "process/child_process.hpp"
#include "within.hpp"

namespace vantrel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::kHangGuard;

// Runs a tool to its end within `timeout`, its output in `log`; its exit code, or none when it
// had to be ended.
inline std::optional<int> run_tool(const std::vector<std::string>& argv, const fs::path& log, std::chrono::milliseconds timeout,
                            std::map<std::string, std::optional<std::string>> env = {}) {
  ChildProcess::Options o;
  o.argv = argv;
  o.log = log;
  o.env = std::move(env);
  auto started = ChildProcess::start(o);
  if (!started) return std::nullopt;
  auto code = started->wait_exit(timeout);
  if (!code) started->stop(2s);
  return code;
}

// Sets a variable of this process (which the program inherits) while it lives.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A PulseAudio daemon of this test whose default source is the monitor of a null sink; a tone
// played into the sink is what the microphone hears. Ended with the test.
class PrivatePulse {
 public:
  explicit PrivatePulse(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    socket_ = (dir_ / "native").string();
    ChildProcess::Options o;
    o.argv = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=true",
              "--use-pid-file=false", "-L", "module-null-sink sink_name=vantrel_e2e_sink", "-L",
              "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
    o.env = {{"HOME", (dir_ / "home").string()},
             {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
             {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()}};
    o.log = dir_ / "pulseaudio.log";
    auto started = ChildProcess::start(o);
    if (!started) {
      failure_ = started.error();
      return;
    }
    daemon_ = std::move(*started);
    ok_ = within(kHangGuard, [&] {
      if (!daemon_.running()) return false;
      return run_tool({"/usr/bin/pactl", "info"}, dir_ / "pactl.log", kHangGuard, client_env()) == 0 &&
             test_support::read_file(dir_ / "pactl.log").find("Default Source: vantrel_e2e_sink.monitor") !=
                 std::string::npos;
    }, 200ms);
    if (!ok_) failure_ = test_support::read_file(dir_ / "pulseaudio.log") + test_support::read_file(dir_ / "pactl.log");
  }
  ~PrivatePulse() { daemon_.stop(3s); }

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }
  std::string server() const { return "unix:" + socket_; }
  fs::path runtime_path() const { return dir_ / "runtime"; }
  std::map<std::string, std::optional<std::string>> client_env() const {
    return {{"PULSE_SERVER", server()}, {"PULSE_RUNTIME_PATH", runtime_path().string()}};
  }
  bool play(const fs::path& wav) {
    return run_tool({"/usr/bin/paplay", "--device=vantrel_e2e_sink", wav.string()}, dir_ / "paplay.log", kHangGuard,
                    client_env()) == 0;
  }
  std::string play_log() const { return test_support::read_file(dir_ / "paplay.log"); }

 private:
  fs::path dir_;
  std::string socket_;
  ChildProcess daemon_;
  bool ok_ = false;
  std::string failure_;
};

// The clipboard of the display, as another application reads it.
inline std::string read_clipboard(const fs::path& scratch) {
  const fs::path out = scratch / "xclip.log";
  if (run_tool({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, out, kHangGuard) != 0) return {};
  return test_support::read_file(out);
}

// xdotool on the test's display, which is the program's.
inline bool xdotool(const std::vector<std::string>& args, const fs::path& scratch) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv, scratch / "xdotool.log", kHangGuard) == 0;
}

// The X window of a program's main window (titled "Vantrel"), once it is shown.
inline std::optional<std::string> main_window(pid_t pid, const fs::path& scratch) {
  const fs::path out = scratch / "search.log";
  if (run_tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Vantrel$"}, out,
               kHangGuard) != 0)
    return std::nullopt;
  const std::string found = test_support::read_file(out);
  const std::string id = found.substr(0, found.find('\n'));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace vantrel::e2e
